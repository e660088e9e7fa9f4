// Error values. An Error carries the exact text the system shows to users
// and, when it wraps another error, that cause too: the text of a wrapping
// error is its fixed prefix followed by the cause's text ("HTTP request
// failed: " + cause), and the cause stays reachable through Is().
//
// Errors are immutable and cheap to copy (a shared, read-only node), so they
// may be passed between threads freely.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace mapkeeper {

class Error {
 public:
  // An error whose text is "message".
  static Error New(std::string message);
  // An error whose text is "prefix" followed by the cause's text; Is() of the
  // result also finds "cause" and everything it wraps.
  static Error Wrap(std::string_view prefix, const Error& cause);

  const std::string& message() const { return node_->message; }

  // True if this error is "target" or wraps it (at any depth). Identity is
  // that of the value made by New()/Wrap(), kept by copies, so a named
  // constant error can serve as a sentinel.
  bool Is(const Error& target) const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// Either a value of type T or an Error. Callers test ok() and return early.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  // REQUIRES: ok()
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // REQUIRES: !ok()
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error, for operations that return nothing else.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  // REQUIRES: !ok()
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace mapkeeper
