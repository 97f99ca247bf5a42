#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvantis::support {

// Conditions that callers branch on without looking at message text.
enum class Errc {
  ok = 0,
  end_of_stream,             // orderly end of a byte stream
  closed_pipe,               // "io: read/write on closed pipe"
  timeout,                   // a deadline of ours ran out
  invalid_protocol,          // peer spoke something we do not understand
  stopped,                   // the owner was shut down
  canceled,                  // the operation was cancelled by its owner
  unexpected_end_of_stream,  // "unexpected EOF": a stream ended inside a unit
  peer_silent,               // the peer sent nothing for a whole keepalive timeout
  stream_reset,              // a stream that stalled its session was reset
};

const std::error_category& quorvantis_category() noexcept;
std::error_code make_error_code(Errc e) noexcept;

// An error value: a message, an optional classifying code and an optional
// cause. `wrap` builds "prefix: cause" and keeps the cause reachable, so a
// caller can ask whether any link of the chain carries a given code.
class Error {
 public:
  explicit Error(std::string message, std::error_code code = {});
  Error(const Error& other);
  Error& operator=(const Error& other);
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  ~Error() = default;

  // Text of the whole chain, as a user sees it.
  const std::string& message() const noexcept { return message_; }
  std::error_code code() const noexcept { return code_; }
  const Error* cause() const noexcept { return cause_.get(); }

  // True when this error or any cause carries `code`.
  bool has(std::error_code code) const noexcept;
  bool has(Errc e) const noexcept { return has(make_error_code(e)); }
  // The first non-empty code along the chain.
  std::error_code find_code() const noexcept;

  friend Error wrap(std::string_view prefix, Error cause);

 private:
  std::string message_;
  std::error_code code_;
  std::unique_ptr<Error> cause_;
};

// "prefix: cause", with the cause kept in the chain.
Error wrap(std::string_view prefix, Error cause);

// An error built from a system or library code, worded as the code's message.
Error from_code(std::error_code code);
inline Error from_code(Errc e) { return from_code(make_error_code(e)); }

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message, std::error_code code = {}) {
  return std::unexpected<Error>(Error(std::move(message), code));
}

}  // namespace quorvantis::support

namespace std {
template <>
struct is_error_code_enum<quorvantis::support::Errc> : true_type {};
}  // namespace std
