#pragma once

// Families of failures that callers branch on, whichever layer's code
// carries them: `code == Cond::refused`, or has_condition(error, ...) for a
// whole error chain. System codes and Errc are mapped here; a layer with
// codes of its own declares their family in its category (the WebSocket
// category maps its closed codes to connection_closed). Texts never take part.

#include <system_error>

#include "support/error.hpp"

namespace quorvantis::support {

enum class Cond {
  connection_closed = 1,  // closed on either side, reset, broken pipe, end of data
  timed_out,              // a deadline ran out (ours or the system's)
  refused,                // the peer refused the connection
  out_of_descriptors,     // this process or the system has no file descriptor left
  unreachable,            // the peer was never reached: no route, host or network unreachable
};

const std::error_category& condition_category() noexcept;
std::error_condition make_error_condition(Cond c) noexcept;

// True when `error` or any of its causes carries a code of the family `c`.
bool has_condition(const Error& error, Cond c) noexcept;

}  // namespace quorvantis::support

namespace std {
template <>
struct is_error_condition_enum<quorvantis::support::Cond> : true_type {};
}  // namespace std
