// Error values with a chain of causes; sentinel errors are recognised by identity through any wrapping.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace talvane::support {

// An immutable, cheaply copied error. Copies share identity: `Is` compares the
// node a sentinel was created with, so a shared value such as ErrConnectionClosed
// is recognised however deeply it has been wrapped.
class [[nodiscard]] Error {
 public:
  // A new error with its own identity.
  static Error New(std::string message);
  // An error whose text is `message` and whose cause is `cause` (Go's "%w").
  static Error Wrapping(std::string message, const Error& cause);

  // "context: <message>", keeping this error reachable as the cause.
  Error Wrap(std::string_view context) const;

  // True when this error or any of its causes is `target` (same identity).
  bool Is(const Error& target) const;

  const std::string& Message() const;
  // The wrapped cause, or nullptr.
  const Error* Cause() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// The outcome of an operation that returns nothing: empty on success.
// `if (auto err = step()) return err;` passes an error up in one line.
using Status = std::optional<Error>;

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }
  // The error as a Status (empty when ok).
  Status status() const { return ok() ? Status{} : Status{error()}; }

 private:
  std::variant<T, Error> v_;
};

}  // namespace talvane::support
