// Errors as values.
//
// An Error is either empty ("no error") or carries a text and an optional cause. Wrapping adds
// context: Wrap(cause, "make s3 client") reads "make s3 client: <cause text>" and keeps the cause
// retrievable. Fixed error values (sentinels) are made once with New() and recognised by identity
// through any depth of wrapping with Is(), never by comparing texts.
//
// An error may also carry typed payloads (as absl::Status does): structured detail for code, never
// shown in the text. WithPayload(err, value) attaches one; FindPayload<T>(err) finds the outermost
// payload of exactly type T anywhere in err's cause chain, so payloads survive any wrapping.
//
// ok() tells the two apart: true for the empty error. Error has no conversion to bool, so a test
// reads the same way as on Result<T>, where ok() is also true on success; write `if (!err.ok())`,
// never `if (err)`.
//
// Error is a cheap, immutable, thread-safe value (a shared pointer to a const node). Payloads are
// immutable too and shared by every copy of the error that carries them.
//
// Example:
//
//   const errors::Error ErrNotFound = errors::Error::New("not found");  // a sentinel
//
//   errors::Error Load(const std::string& path) {
//     if (auto err = Open(path); !err.ok()) return errors::Wrap(err, "load " + path);
//     return errors::Error();  // no error
//   }
//
//   errors::Result<Config> Read(const std::string& path) {
//     if (auto err = Load(path); !err.ok()) {
//       if (errors::Is(err, ErrNotFound)) return Config{};  // a missing file means the defaults
//       return err;
//     }
//     return Parse(path);
//   }
//
//   errors::Result<Config> config = Read("/etc/rc.env");
//   if (!config.ok()) return config.error();
//   Use(*config);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace rc::errors {

class Error;

// Attaches payload to err: the result has err's text and err as its cause, so Is(result, err) holds
// and every payload already in err's chain stays findable. Attaching to the empty error gives the
// empty error ("no error" carries nothing). T is stored decayed (no references, no const).
template <typename T>
Error WithPayload(const Error& err, T payload);

// The outermost payload of type T in err's cause chain; null when there is none (or err is empty).
// A payload of another type is never returned, whatever its layout. The pointer shares ownership
// with the error, so it stays valid after err is gone.
template <typename T>
std::shared_ptr<const T> FindPayload(const Error& err);

// [[nodiscard]]: an error that is dropped unread is a failure that nobody hears of. Where one is
// meant to be ignored, say so with a (void) cast and a comment giving the reason.
class [[nodiscard]] Error {
 public:
  // The empty error: "no error".
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string text);
  // An error with a full text of its own whose cause stays retrievable (Go's %w): use it when the
  // text is formatted around the cause rather than prefixed to it.
  static Error WithCause(std::string text, Error cause);

  // True for the empty error ("no error"). There is deliberately no conversion to bool.
  bool ok() const { return node_ == nullptr; }

  // The full text; empty for the empty error.
  const std::string& text() const;
  // The wrapped cause; empty when there is none.
  Error cause() const;

  // Same identity (not same text).
  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  // Payload types are told apart by the address of a variable made once per type: no RTTI needed.
  using TypeKey = const void*;
  template <typename T>
  static constexpr char kTypeKeyOf = 0;

  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    TypeKey payload_type = nullptr;
    std::shared_ptr<const void> payload;  // its deleter knows the real type
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  static Error Attach(const Error& err, TypeKey type, std::shared_ptr<const void> payload);
  static std::shared_ptr<const void> Find(const Error& err, TypeKey type);

  template <typename T>
  friend Error WithPayload(const Error& err, T payload);
  template <typename T>
  friend std::shared_ptr<const T> FindPayload(const Error& err);

  std::shared_ptr<const Node> node_;
};

template <typename T>
Error WithPayload(const Error& err, T payload) {
  using V = std::decay_t<T>;
  if (err.ok()) return Error();
  return Error::Attach(err, &Error::kTypeKeyOf<V>, std::make_shared<const V>(std::move(payload)));
}

template <typename T>
std::shared_ptr<const T> FindPayload(const Error& err) {
  using V = std::remove_cvref_t<T>;
  return std::static_pointer_cast<const T>(Error::Find(err, &Error::kTypeKeyOf<V>));
}

// "context: cause". Wrapping the empty error gives the empty error.
Error Wrap(const Error& cause, std::string_view context);

// True when err or anything in its cause chain has the identity of target.
bool Is(const Error& err, const Error& target);

// A value or an error. Accessing value() of a failed Result is a programming error (asserted).
template <typename T>
class [[nodiscard]] Result {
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

}  // namespace rc::errors
