/*
 * Builds error chains and searches them: wrapping puts the cause behind a shared pointer to const,
 * so copies of an outer error share one cause.
 */
#include "base/error.h"

#include <cstring>

namespace vormel {

Error Error::wrap(std::string_view context, Error cause) {
  std::string msg(context);
  msg += ": ";
  msg += cause.message_;
  return withCause(std::move(msg), std::move(cause));
}

Error Error::withCause(std::string message, Error cause) {
  // The outer error has no tag and code 0; find() reaches the cause's own.
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

const Error* Error::find(const ErrorTag& tag) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->tag_ == &tag) return e;
  }
  return nullptr;
}

Error posixError(std::string_view op, int err) {
  std::string msg(op);
  msg += ": ";
  msg += std::strerror(err);
  return Error(std::move(msg), &kPosixError, err);
}

}  // namespace vormel
