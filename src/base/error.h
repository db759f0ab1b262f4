// Errors as values. An Error carries a message and, optionally, the error it
// wraps; callers add context by wrapping ("enumerate displays: <cause>") and
// retry decisions test the cause through tags and codes, never the text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vormel {

// Identity of a class of errors. Compared by address: declare one
// `inline constexpr ErrorTag kSomething{"something"};` per class.
struct ErrorTag {
  const char* name;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, const ErrorTag* tag = nullptr, int code = 0)
      : message_(std::move(message)), tag_(tag), code_(code) {}

  // "<context>: <cause message>", keeping cause retrievable.
  static Error wrap(std::string_view context, Error cause);
  // A message that already embeds the cause's text (a %w in the middle of a
  // format); cause stays retrievable.
  static Error withCause(std::string message, Error cause);

  const std::string& message() const { return message_; }
  const ErrorTag* tag() const { return tag_; }
  int code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // The first error in the chain (this one included) carrying tag, or null.
  const Error* find(const ErrorTag& tag) const;
  bool is(const ErrorTag& tag) const { return find(tag) != nullptr; }

 private:
  std::string message_;
  const ErrorTag* tag_ = nullptr;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Errors of the operating system: "<op>: <strerror(err)>", code = errno.
inline constexpr ErrorTag kPosixError{"posix"};
Error posixError(std::string_view op, int err);

}  // namespace vormel
