// Error values and Result<T>: every fallible operation returns one of these; nothing throws across
// a module boundary.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace kesti::base {

// What a caller may test an error for, whatever context was wrapped around it.
enum class ErrorKind {
  kNone,
  kNotFound,   // a file, program or entry that does not exist
  kTimeout,    // a time limit passed
  kCancelled,  // the stop token fired
  kInvalid,    // malformed input
  kTooLarge,   // more than a size limit allows
};

// An error message with an optional cause. Wrap("resolve host info", cause) prints
// "resolve host info: <cause>"; the cause stays reachable and its kind is kept.
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kNone)
      : message_(std::move(message)), kind_(kind) {}

  static Error Wrap(std::string_view context, const Error& cause) {
    Error e(std::string(context) + ": " + cause.message_, cause.kind_);
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  // The whole text, contexts included.
  const std::string& Message() const { return message_; }
  // The kind of the innermost error that had one.
  ErrorKind Kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }
  const Error* Cause() const { return cause_.get(); }

 private:
  std::string message_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

// A value or an Error, shaped like std::expected.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::make_shared<const Error>(std::move(error))) {}  // NOLINT

  bool has_value() const { return error_ == nullptr; }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { return *error_; }

 private:
  std::shared_ptr<const Error> error_;
};

using Status = Result<void>;

// An Error from the current errno, as "<context>: <strerror>".
Error ErrnoError(std::string_view context, int err);

}  // namespace kesti::base
