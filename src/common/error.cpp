/*
 * Builds errors as chains of immutable shared nodes: Wrap copies the cause's text but shares its
 * node, so Is can walk the chain comparing addresses, not messages.
 */
#include "common/error.h"

namespace mapkeeper {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string message(prefix);
  message += cause.message();
  return Error(std::make_shared<const Node>(Node{std::move(message), cause.node_}));
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace mapkeeper
