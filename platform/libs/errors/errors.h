// Errors as values.
//
// An Error is either empty ("no error") or carries a text and an optional cause. Wrapping adds
// context: Wrap(cause, "make s3 client") reads "make s3 client: <cause text>" and keeps the cause
// retrievable. Fixed error values (sentinels) are made once with New() and recognised by identity
// through any depth of wrapping with Is(), never by comparing texts.
//
// Error is a cheap, immutable, thread-safe value (a shared pointer to a const node).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace errors {

class Error {
 public:
  // The empty error: "no error".
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string text);
  // An error with a full text of its own whose cause stays retrievable (Go's %w): use it when the
  // text is formatted around the cause rather than prefixed to it.
  static Error WithCause(std::string text, Error cause);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text; empty for the empty error.
  const std::string& text() const;
  // The wrapped cause; empty when there is none.
  Error cause() const;

  // Same identity (not same text).
  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// "context: cause". Wrapping the empty error gives the empty error.
Error Wrap(const Error& cause, std::string_view context);

// True when err or anything in its cause chain has the identity of target.
bool Is(const Error& err, const Error& target);

// A value or an error. Accessing value() of a failed Result is a programming error (asserted).
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }
  // The error; empty when ok().
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace errors
