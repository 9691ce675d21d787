/*
 * Holds either a value or an error text in a std::variant, with a separate value-less
 * specialization for void.
 */
#pragma once
// Result<T>: a value or an error text. Functions that can fail return one of these
// instead of throwing; Status is the value-less form ("an error or nothing").
#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace common {

struct Error {
    std::string message;
};

template <class T>
class [[nodiscard]] Result {
  public:
    // Both constructors are implicit, so a function can return a plain value or Fail(...)
    // directly.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Precondition: ok(). The rvalue overload below moves the value out of the variant.
    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // Precondition: !ok(); returns the message held in the Error alternative.
    const std::string& error() const {
        assert(!ok());
        return std::get<1>(v_).message;
    }

  private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    // Only an Error sets failed_; a default-constructed Status means success, which is what
    // `return {};` produces.
    Result(Error error) : failed_(true), error_(std::move(error.message)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const {
        assert(failed_);
        return error_;
    }

  private:
    bool failed_ = false;
    std::string error_;
};

using Status = Result<void>;

inline Error Fail(std::string message) {
    return Error{std::move(message)};
}

}  // namespace common
