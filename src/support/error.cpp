/*
 * Gives the library's own codes their texts and implements the chained error value. Each Error
 * owns its cause, so a chain is a linked list from the outermost message down to the root: wrap
 * adds a link in front, while has and find_code walk from the outside in.
 */
#include "support/error.hpp"

namespace quorvantis::support {

namespace {
class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quorvantis"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::ok:
        return "ok";
      case Errc::end_of_stream:
        return "EOF";
      case Errc::closed_pipe:
        return "io: read/write on closed pipe";
      case Errc::timeout:
        return "timeout";
      case Errc::invalid_protocol:
        return "invalid protocol";
      case Errc::stopped:
        return "stopped";
      case Errc::canceled:
        return "canceled";
      case Errc::unexpected_end_of_stream:
        return "unexpected EOF";
      case Errc::peer_silent:
        return "keepalive timeout";
      case Errc::stream_reset:
        return "stream reset: its reader took no data";
    }
    return "unknown error";
  }
};
}  // namespace

// Error codes compare equal only when their categories are the same object, so every code must
// refer to this one static instance.
const std::error_category& quorvantis_category() noexcept {
  static const Category category;
  return category;
}

std::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), quorvantis_category()};
}

Error::Error(std::string message, std::error_code code)
    : message_(std::move(message)), code_(code) {}

Error::Error(const Error& other)
    : message_(other.message_),
      code_(other.code_),
      cause_(other.cause_ ? std::make_unique<Error>(*other.cause_) : nullptr) {}

// The copy is complete before the old value goes, so an allocation that throws leaves the target
// unchanged, and assigning an error from its own cause works.
Error& Error::operator=(const Error& other) {
  if (this != &other) {
    Error copy(other);
    *this = std::move(copy);
  }
  return *this;
}

bool Error::has(std::error_code code) const noexcept {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ == code) return true;
  }
  return false;
}

std::error_code Error::find_code() const noexcept {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_) return e->code_;
  }
  return {};
}

// The outer link carries no code, so find_code goes on to the cause's.
Error wrap(std::string_view prefix, Error cause) {
  Error outer(std::string(prefix) + ": " + cause.message());
  outer.cause_ = std::make_unique<Error>(std::move(cause));
  return outer;
}

Error from_code(std::error_code code) { return Error(code.message(), code); }

}  // namespace quorvantis::support
