/*
 * Each Error shares one immutable Rep, and a cause is the wrapped error's own Rep. Is therefore
 * compares pointers along the chain, never text, and copies keep identity. An unwrapped error's
 * null cause gives an empty Error from Cause.
 */
#include "platform/error.h"

namespace platform {

namespace {
// Message returns a reference, so the no-error case needs a string that outlives every call.
const std::string kEmpty;
}

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr})) {}

Error::Error(std::string message, const Error& cause)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), cause.rep_})) {}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  return Error(std::string(prefix) + cause.Message(), cause);
}

const std::string& Error::Message() const { return rep_ ? rep_->message : kEmpty; }

Error Error::Cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

}  // namespace platform
