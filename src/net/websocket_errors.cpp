#include "net/websocket_errors.hpp"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "net/websocket_dial.hpp"
#include "support/condition.hpp"
#include "support/strings.hpp"

namespace quorvantis::net {

namespace asio = boost::asio;

namespace {

class WsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "websocket"; }
  std::string message(int value) const override {
    switch (static_cast<WsErrc>(value)) {
      case WsErrc::close_received:
        return "websocket: close received";
      case WsErrc::close_sent:
        return "websocket: close sent";
      case WsErrc::closed_connection:
        return "use of closed network connection";
      case WsErrc::connection_lost:
        return "connection closed";
      case WsErrc::bad_handshake:
        return "websocket: bad handshake";
      case WsErrc::message_too_big:
        return "websocket: read limit exceeded";
      case WsErrc::busy:
        return "websocket: operation already in progress";
      case WsErrc::connect_timeout:
        return "i/o timeout";
    }
    return "websocket: unknown error";
  }
  // Every way of the connection being closed or lost is a closed connection
  // to callers, whichever side ended it.
  bool equivalent(int value, const std::error_condition& condition) const noexcept override {
    if (condition == support::Cond::connection_closed) {
      switch (static_cast<WsErrc>(value)) {
        case WsErrc::close_received:
        case WsErrc::close_sent:
        case WsErrc::closed_connection:
        case WsErrc::connection_lost:
          return true;
        default:
          return false;
      }
    }
    if (condition == support::Cond::timed_out || condition == support::Cond::unreachable) {
      return static_cast<WsErrc>(value) == WsErrc::connect_timeout;
    }
    return std::error_category::equivalent(value, condition);
  }
};

// RFC 6455 names of the close codes, as shown in close errors.
const char* close_code_name(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1015:
      return "TLS handshake";
  }
  // Codes without a name here, such as 4001, give null, so callers must test the result before
  // formatting it.
  return nullptr;
}

}  // namespace

namespace detail {

// Name and reason are each left out when absent: 1000 with no reason gives "websocket: close 1000
// (normal)", and 4001 with "bye" gives "websocket: close 4001: bye".
std::string close_text(int code, std::string_view reason) {
  std::string text = fmt::format("websocket: close {}", code);
  if (const char* name = close_code_name(code)) text += fmt::format(" ({})", name);
  // The reason is the peer's text: shown with control characters escaped,
  // since it may end up on the user's terminal.
  if (!reason.empty()) text += fmt::format(": {}", support::EscapeControl(reason));
  return text;
}

// End of data is not included; is_end_of_data covers it separately.
bool is_connection_lost(const boost::system::error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == asio::error::not_connected ||
         ec == asio::error::shut_down;
}

// A plain socket reports the peer's end as eof, while TLS reports stream_truncated when the link
// ends without a TLS shutdown.
bool is_end_of_data(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace detail

const std::error_category& websocket_category() noexcept {
  // Error categories are compared by address, so there must be just this one instance; a second
  // would make equal codes differ.
  static const WsCategory category;
  return category;
}

// Found by argument-dependent lookup when a WsErrc converts to std::error_code, so it has to stay
// in the enum's namespace.
std::error_code make_error_code(WsErrc e) noexcept {
  return {static_cast<int>(e), websocket_category()};
}

bool IsConnClosed(const support::Error& error) {
  return support::has_condition(error, support::Cond::connection_closed);
}

}  // namespace quorvantis::net
