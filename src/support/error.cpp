// Error values: identity-carrying nodes with an optional cause.
#include "support/error.h"

namespace talvane::support {

// The shared, immutable body of an error; every copy of an Error points at the same Node, and that
// shared pointer is the identity that Is compares.
struct Error::Node {
  std::string message;
  std::optional<Error> cause;
};

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), std::nullopt}));
}

Error Error::Wrapping(std::string message, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), cause}));
}

// Reserves the exact length first; Wrap("open") on an error reading "closed" gives "open: closed",
// whose cause is this error.
Error Error::Wrap(std::string_view context) const {
  std::string message;
  message.reserve(context.size() + 2 + Message().size());
  message.append(context).append(": ").append(Message());
  return Wrapping(std::move(message), *this);
}

bool Error::Is(const Error& target) const {
  // Walks the cause chain outward from this error, comparing node pointers rather than messages,
  // so two errors with equal text stay distinct.
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

const std::string& Error::Message() const { return node_->message; }

const Error* Error::Cause() const { return node_->cause ? &*node_->cause : nullptr; }

}  // namespace talvane::support
