#pragma once

// HTTP/1.x messages read incrementally from one direction of a connection,
// without I/O: bytes in, heads, body pieces and ends out through a sink.
// Pipelined messages follow each other in the same byte run; the parser
// stops at a protocol switch (a 101 answer, an accepted CONNECT) and at
// anything that is not HTTP/1.x.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvantis::inspect {

enum class Side { request, response };

struct Header {
  std::string name;
  std::string value;
};

using Headers = std::vector<Header>;

// Calls `visit` with each item of a comma-separated list (blanks around it
// trimmed, empty items skipped) until it returns false; false then.
template <class Visit>
bool ForEachListItem(std::string_view list, Visit visit) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty() && !visit(item)) return false;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return true;
}

// The value of the first header of that name (ASCII case-insensitive).
const std::string* FindHeader(const Headers& headers, std::string_view name);
// Whether a comma-separated header of that name lists `token`.
bool HeaderHasToken(const Headers& headers, std::string_view name, std::string_view token);

struct Head {
  // Requests: method and target; responses: status and reason.
  std::string method;
  std::string target;
  int status{0};
  std::string reason;
  std::string proto;  // "HTTP/1.1"
  Headers headers;
  std::string raw;  // the head's bytes as they came, blank line included
  bool chunked{false};
};

// What a response's head means for its body, told by the capture, which
// knows the request it answers.
struct ResponseContext {
  bool head_request{false};  // a HEAD request: no body whatever the headers say
  bool connect{false};       // CONNECT: a 2xx answer switches to raw bytes
};

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // A complete head. For a response the return value says what it answers.
  virtual ResponseContext on_head(Side side, Head&& head) = 0;
  // De-chunked body bytes of the current message.
  virtual void on_body(Side side, std::string_view data) = 0;
  // Every byte of the current message after its head, framing included.
  virtual void on_wire(Side side, std::string_view bytes) = 0;
  // The current message is complete (trailers of a chunked body, if any).
  virtual void on_end(Side side, Headers trailers) = 0;
  // The direction is not HTTP/1.x, or broke its framing: nothing more is
  // parsed on it.
  virtual void on_error(Side side, std::string reason) = 0;
};

class MessageParser {
 public:
  enum class State {
    head,        // waiting for (the rest of) a start line and headers
    body,        // a body of known length
    chunk_size,  // the size line of a chunk
    chunk_data,
    chunk_end,  // the line break after a chunk's data
    trailers,
    until_eof,  // a response body that ends with the connection
    switched,   // the connection carries another protocol from here on
    held,       // a request asked to switch; waiting for the answer
    failed,
  };

  MessageParser(Side side, std::size_t head_cap);

  // Parses as much of `bytes` as belongs to HTTP/1.x and returns how many
  // bytes were consumed: all of them, unless the parser has switched, is
  // held or has failed, after which the rest is not HTTP.
  std::size_t feed(std::string_view bytes, MessageSink& sink);
  // End of the direction: ends a body that runs until EOF; a message cut
  // short is reported through on_error.
  void finish(MessageSink& sink);
  // A held request side goes on as HTTP (the switch was refused) or
  // switches (accepted).
  void resume();
  void switch_protocol() { state_ = State::switched; }

  State state() const { return state_; }
  // Bytes consumed so far.
  std::uint64_t consumed() const { return consumed_; }

 private:
  std::size_t feed_head(std::string_view bytes, MessageSink& sink);
  bool finish_head(std::string raw, MessageSink& sink);
  std::size_t feed_line(std::string_view bytes, MessageSink& sink);
  void end_message(MessageSink& sink, Headers trailers);
  void fail(MessageSink& sink, std::string reason);

  Side side_;
  std::size_t head_cap_;
  State state_{State::head};
  std::string buffer_;  // the head, a chunk-size line or trailers in progress
  std::uint64_t remaining_{0};
  bool hold_after_end_{false};
  bool switch_after_end_{false};
  std::uint64_t consumed_{0};
};

}  // namespace quorvantis::inspect
