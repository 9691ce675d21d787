/*
 * Computes a value's packed size and decides when compiling which types have one. HasPackedSize<T>
 * is the trait behind SizeStruct's constraint. It calls size_detail::Sized, which classifies T as
 * a number or string, a sequence, a pointer-like holder, a map or a record, and recurses into the
 * contained types through HasPackedSize again. SizeStruct follows the same classification at run
 * time, in the same order, and sums the sizes.
 */
#pragma once
// SizeStruct: the packed size of a value in bytes, summed field by field without alignment
// padding. For the daemon records it equals their wire size.
//
// A kind that has no packed size (bool, long double, void*, functions, queues, ...) is
// refused when the code is compiled: SizeStruct does not accept it, instead of answering -1
// at run time. Records take part by listing their fields in PackedFields<T>.
#include <array>
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace camera {

// Specialise for a record: static constexpr auto kMembers = std::make_tuple(&T::A, &T::B);
template <class T>
struct PackedFields;

// Declared ahead of size_detail because Sized and AllMembersSized refer to it; it is defined only
// after Sized.
template <class T>
struct HasPackedSize;

namespace size_detail {

// bool is excluded although it is integral; char and the other integer kinds count by sizeof.
template <class T>
inline constexpr bool kIsNumber =
    (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_same_v<T, float> ||
    std::is_same_v<T, double> || std::is_same_v<T, std::complex<float>> ||
    std::is_same_v<T, std::complex<double>>;

template <class T, class = void>
struct IsRecord : std::false_type {};
// True only when PackedFields<T> has been specialised with kMembers; the primary template is never
// defined, so for other types the substitution fails.
template <class T>
struct IsRecord<T, std::void_t<decltype(PackedFields<T>::kMembers)>> : std::true_type {};

template <class T>
struct Element {
    static constexpr bool kSized = false;
};
// Only std::array and std::vector count as sequences; other containers fall through to false.
template <class T, size_t N>
struct Element<std::array<T, N>> {
    using type = T;
    static constexpr bool kSized = true;
};
template <class T, class A>
struct Element<std::vector<T, A>> {
    using type = T;
    static constexpr bool kSized = true;
};

template <class T>
struct Pointee {
    static constexpr bool kSized = false;
};
template <class T>
struct Pointee<T*> {
    using type = T;
    // void* and function pointers are refused; a null pointer or empty optional later measures 0.
    static constexpr bool kSized = !std::is_void_v<T> && !std::is_function_v<T>;
};
template <class T>
struct Pointee<std::shared_ptr<T>> {
    using type = T;
    static constexpr bool kSized = true;
};
template <class T, class D>
struct Pointee<std::unique_ptr<T, D>> {
    using type = T;
    static constexpr bool kSized = true;
};
template <class T>
struct Pointee<std::optional<T>> {
    using type = T;
    static constexpr bool kSized = true;
};

template <class T>
struct Mapping {
    static constexpr bool kSized = false;
};
template <class K, class V, class C, class A>
struct Mapping<std::map<K, V, C, A>> {
    using key = K;
    using value = V;
    static constexpr bool kSized = true;
};
template <class K, class V, class H, class E, class A>
struct Mapping<std::unordered_map<K, V, H, E, A>> {
    using key = K;
    using value = V;
    static constexpr bool kSized = true;
};

template <class Tuple>
struct AllMembersSized;
template <class... M>
struct AllMembersSized<std::tuple<M...>> {
    template <class P>
    struct MemberType;
    // Turns a pointer to member into the field's type; an empty member tuple gives true.
    template <class R, class F>
    struct MemberType<F R::*> {
        using type = F;
    };
    static constexpr bool value =
        (HasPackedSize<std::remove_cv_t<typename MemberType<M>::type>>::value && ...);
};

template <class T>
constexpr bool Sized() {
    // The checks run in the same order as in SizeStruct, so a type is measured the way it was
    // accepted.
    if constexpr (kIsNumber<T> || std::is_same_v<T, std::string>) {
        return true;
    } else if constexpr (Element<T>::kSized) {
        return HasPackedSize<typename Element<T>::type>::value;
    } else if constexpr (Pointee<T>::kSized) {
        return HasPackedSize<std::remove_cv_t<typename Pointee<T>::type>>::value;
    } else if constexpr (Mapping<T>::kSized) {
        return HasPackedSize<typename Mapping<T>::key>::value &&
               HasPackedSize<typename Mapping<T>::value>::value;
    } else if constexpr (IsRecord<T>::value) {
        return AllMembersSized<std::remove_cv_t<decltype(PackedFields<T>::kMembers)>>::value;
    } else {
        return false;
    }
}

}  // namespace size_detail

template <class T>
struct HasPackedSize : std::bool_constant<size_detail::Sized<T>()> {};

template <class T>
requires HasPackedSize<T>::value constexpr int64_t SizeStruct(const T& value) {
    using namespace size_detail;
    if constexpr (kIsNumber<T>) {
        return static_cast<int64_t>(sizeof(T));
    } else if constexpr (std::is_same_v<T, std::string>) {
        // A string counts its characters only, with no terminator: "ab" is 2.
        return static_cast<int64_t>(value.size());
    } else if constexpr (Element<T>::kSized) {
        // Example: a vector of three int32_t is 12, and an std::array<int32_t, 4> is 16 whatever
        // its values.
        int64_t total = 0;
        for (const auto& e : value) {
            total += SizeStruct(e);
        }
        return total;
    } else if constexpr (Pointee<T>::kSized) {
        return value ? SizeStruct(*value) : 0;
    } else if constexpr (Mapping<T>::kSized) {
        int64_t total = 0;
        for (const auto& [k, v] : value) {
            // Example: a map from int32_t to std::string holding {1, "ab"} is 4 + 2 = 6.
            total += SizeStruct(k) + SizeStruct(v);
        }
        return total;
    } else {
        // The fold starts at int64_t{0}, so a record with no listed fields measures 0; dataR5's
        // five int32_t give 20.
        return std::apply([&](auto... m) { return (int64_t{0} + ... + SizeStruct(value.*m)); },
                          PackedFields<T>::kMembers);
    }
}

}  // namespace camera
