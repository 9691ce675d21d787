#pragma once
// Lenient JSON reading into plain records, the way the front end's bodies are read:
// members match fields by name (exact first, otherwise ignoring letter case), unknown
// members are ignored, absent members and null leave a field as it is, a JSON type that
// does not fit the field fails, and only the first JSON value of the text is read.
//
// A record describes its fields once:
//   template <> struct api::Fields<LoginUser> {
//       static constexpr auto kList = std::make_tuple(api::Field("username", &LoginUser::Username),
//                                                    api::Field("password", &LoginUser::Password));
//   };
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/result.hpp"
#include "common/text.hpp"

namespace api {

template <class T>
struct Fields;  // specialise for every record that is read from or written to JSON

template <class R, class M>
struct FieldDef {
    std::string_view name;
    M R::*member;
};
template <class R, class M>
constexpr FieldDef<R, M> Field(std::string_view name, M R::*member) {
    return {name, member};
}

namespace detail {

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(Fields<T>::kList)>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

std::string JsonTypeName(const nlohmann::json& j);

template <class T>
std::string TypeName() {
    if constexpr (std::is_same_v<T, std::string>) {
        return "string";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "bool";
    } else if constexpr (std::is_same_v<T, int32_t>) {
        return "int32";
    } else if constexpr (std::is_same_v<T, int64_t>) {
        return "int64";
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        return "uint64";
    } else if constexpr (std::is_same_v<T, double>) {
        return "float64";
    } else if constexpr (IsVector<T>::value) {
        return "[]" + TypeName<typename T::value_type>();
    } else {
        return "record";
    }
}

template <class T>
common::Status Assign(const nlohmann::json& j, T& out, std::string_view where);

template <class R>
common::Status AssignRecord(const nlohmann::json& j, R& out) {
    common::Status status;
    for (auto it = j.begin(); it != j.end() && status.ok(); ++it) {
        const std::string& key = it.key();
        // Exact name first, then a match that ignores letter case.
        bool done = false;
        auto tryField = [&](auto& field, bool exact) {
            if (done) {
                return;
            }
            if (exact ? field.name == key : common::IEquals(field.name, key)) {
                done = true;
                status = Assign(it.value(), out.*(field.member), field.name);
            }
        };
        std::apply([&](auto&... f) { (tryField(f, true), ...); }, Fields<R>::kList);
        std::apply([&](auto&... f) { (tryField(f, false), ...); }, Fields<R>::kList);
    }
    return status;
}

template <class T>
common::Status Assign(const nlohmann::json& j, T& out, std::string_view where) {
    if (j.is_null()) {
        return {};  // null leaves the field as it is
    }
    auto mismatch = [&]() {
        return common::Fail("json: cannot unmarshal " + JsonTypeName(j) + " into field " +
                            std::string(where) + " of type " + TypeName<T>());
    };
    if constexpr (std::is_same_v<T, std::string>) {
        if (!j.is_string()) {
            return mismatch();
        }
        out = j.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!j.is_boolean()) {
            return mismatch();
        }
        out = j.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        if (j.is_number_unsigned()) {
            auto v = j.get<uint64_t>();
            if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
                return mismatch();
            }
            out = static_cast<T>(v);
        } else if (j.is_number_integer()) {
            auto v = j.get<int64_t>();
            if constexpr (std::is_signed_v<T>) {
                if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
                    return mismatch();
                }
            } else {
                if (v < 0) {
                    return mismatch();
                }
            }
            out = static_cast<T>(v);
        } else {
            return mismatch();
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!j.is_number()) {
            return mismatch();
        }
        out = j.get<T>();
    } else if constexpr (IsVector<T>::value) {
        if (!j.is_array()) {
            return mismatch();
        }
        T items;
        items.reserve(j.size());
        for (const auto& e : j) {
            typename T::value_type item{};
            if (auto s = Assign(e, item, where); !s.ok()) {
                return s;
            }
            items.push_back(std::move(item));
        }
        out = std::move(items);
    } else if constexpr (IsRecord<T>::value) {
        if (!j.is_object()) {
            return mismatch();
        }
        return AssignRecord(j, out);
    } else {
        static_assert(IsRecord<T>::value, "type has no JSON form");
    }
    return {};
}

template <class T>
nlohmann::ordered_json ToJsonValue(const T& v);

template <class R>
nlohmann::ordered_json RecordToJson(const R& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    std::apply([&](auto&... f) { ((j[std::string(f.name)] = ToJsonValue(r.*(f.member))), ...); },
               Fields<R>::kList);
    return j;
}

template <class T>
nlohmann::ordered_json ToJsonValue(const T& v) {
    if constexpr (IsRecord<T>::value) {
        return RecordToJson(v);
    } else if constexpr (IsVector<T>::value) {
        nlohmann::ordered_json a = nlohmann::ordered_json::array();
        for (const auto& e : v) {
            a.push_back(ToJsonValue(e));
        }
        return a;
    } else {
        return nlohmann::ordered_json(v);
    }
}

}  // namespace detail

// Bounds of a request's JSON document: values (keys included) and nesting depth.
inline constexpr size_t kMaxJsonValues = 20000;
inline constexpr size_t kMaxJsonDepth = 64;

// Parses the first JSON value of the text; "EOF" for an empty text; fails for a document
// beyond the bounds above.
common::Result<nlohmann::json> ParseFirstValue(std::string_view text);

// Reads text (a request body) into out. Only the first JSON value counts; null leaves out as
// it is; an empty text fails with "EOF".
template <class T>
common::Status DecodeLenient(std::string_view text, T& out) {
    auto parsed = ParseFirstValue(text);
    if (!parsed.ok()) {
        return common::Fail(parsed.error());
    }
    return detail::Assign(parsed.value(), out, "body");
}

// A record (or list of records) as JSON, members in the order of its Fields.
template <class T>
nlohmann::ordered_json ToJson(const T& v) {
    return detail::ToJsonValue(v);
}

}  // namespace api
