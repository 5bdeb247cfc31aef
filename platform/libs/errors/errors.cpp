#include "platform/libs/errors/errors.h"

namespace rc::errors {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, nullptr, nullptr}));
}

Error Error::WithCause(std::string text, Error cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(text), std::move(cause.node_), nullptr, nullptr}));
}

const std::string& Error::text() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

Error Error::Attach(const Error& err, TypeKey type, std::shared_ptr<const void> payload) {
  return Error(std::make_shared<const Node>(Node{err.text(), err.node_, type, std::move(payload)}));
}

std::shared_ptr<const void> Error::Find(const Error& err, TypeKey type) {
  for (const Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->payload_type == type) return n->payload;
  }
  return nullptr;
}

Error Wrap(const Error& cause, std::string_view context) {
  if (cause.ok()) return Error();
  std::string text;
  text.reserve(context.size() + 2 + cause.text().size());
  text.append(context).append(": ").append(cause.text());
  return Error::WithCause(std::move(text), cause);
}

bool Is(const Error& err, const Error& target) {
  if (target.ok()) return err.ok();
  for (Error e = err; !e.ok(); e = e.cause()) {
    if (e == target) return true;
  }
  return false;
}

}  // namespace rc::errors
