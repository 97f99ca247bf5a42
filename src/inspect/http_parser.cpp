#include "inspect/http_parser.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "support/strings.hpp"

namespace quorvantis::inspect {

namespace {

// Longest chunk-size line (extensions included).
constexpr std::size_t kChunkLineCap = 4096;
// Longest method token before the first blank.
constexpr std::size_t kMethodCap = 32;

// Token characters, looked up once per byte of every method and field name.
constexpr std::array<bool, 256> kTchar = [] {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool is_tchar(char c) { return kTchar[static_cast<unsigned char>(c)]; }

// The length of the run of token characters at the start of `text`.
std::size_t token_prefix(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_tchar(text[n])) ++n;
  return n;
}

bool is_token(std::string_view text) { return !text.empty() && token_prefix(text) == text.size(); }

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Header lines (up to the empty line that ends them) into name/value pairs;
// obsolete line folding is joined.
bool parse_fields(std::string_view block, Headers& out) {
  // One line a field; the last line break ends the block.
  const auto lines = static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n'));
  out.reserve(lines > 1 ? lines - 1 : lines);
  while (!block.empty()) {
    const std::size_t nl = block.find('\n');
    const std::string_view line = strip_cr(block.substr(0, nl));
    block.remove_prefix(nl == std::string_view::npos ? block.size() : nl + 1);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      if (out.empty()) return false;
      out.back().value += ' ';
      out.back().value += trim_ows(line);
      continue;
    }
    // The name is the token before the first colon (a colon is no token
    // character, so the run of them ends at the first one, or earlier).
    const std::size_t colon = token_prefix(line);
    if (colon == 0 || colon == line.size() || line[colon] != ':') return false;
    out.push_back(
        Header{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  }
  return true;
}

bool is_http1(std::string_view proto) { return proto == "HTTP/1.1" || proto == "HTTP/1.0"; }

// The start line alone, checked as soon as it is complete, so that a
// connection that is not HTTP/1.x is recognised before a whole head.
bool start_line_ok(Side side, std::string_view line) {
  if (side == Side::request) {
    const std::size_t a = line.find(' ');
    const std::size_t b = line.rfind(' ');
    if (a == std::string_view::npos || a == b || a > kMethodCap) return false;
    return is_token(line.substr(0, a)) && b > a + 1 && is_http1(line.substr(b + 1));
  }
  if (line.size() < 12 || !is_http1(line.substr(0, 8)) || line[8] != ' ') return false;
  return std::all_of(line.begin() + 9, line.begin() + 12,
                     [](char c) { return c >= '0' && c <= '9'; }) &&
         (line.size() == 12 || line[12] == ' ');
}

// A start line still being received: can it still become HTTP/1.x?
bool prefix_ok(Side side, std::string_view prefix) {
  if (side == Side::request) {
    const std::size_t blank = prefix.find(' ');
    const std::string_view method = prefix.substr(0, blank);
    if (token_prefix(method) != method.size()) return false;
    return blank != std::string_view::npos ? blank > 0 : method.size() <= kMethodCap;
  }
  constexpr std::string_view kProto = "HTTP/1.";
  const std::size_t n = std::min(prefix.size(), kProto.size());
  return prefix.substr(0, n) == kProto.substr(0, n);
}

enum class Length { none, valid, invalid };

// What the framing of a message depends on, gathered in one pass over its
// fields.
struct Framing {
  Length length{Length::none};
  std::uint64_t content_length{0};
  bool has_te{false};
  std::string last_coding;  // the last transfer coding named, lower case
  bool upgrade{false};      // an Upgrade field
  bool connection_upgrade{false};
};

// One Content-Length field: "5, 5" is one length said twice; differing
// values are not a length.
void add_content_length(const std::string& value, Framing& out) {
  if (out.length == Length::invalid) return;
  const bool valid = ForEachListItem(value, [&](std::string_view item) {
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), length);
    if (ec != std::errc{} || end != item.data() + item.size()) return false;
    if (out.length == Length::valid && length != out.content_length) return false;
    out.content_length = length;
    out.length = Length::valid;
    return true;
  });
  if (!valid || value.find_first_not_of(" \t,") == std::string::npos) out.length = Length::invalid;
}

Framing framing_of(const Headers& headers) {
  Framing out;
  for (const Header& h : headers) {
    // The names that matter here have different lengths.
    switch (h.name.size()) {
      case 14:
        if (support::EqualFold(h.name, "content-length")) add_content_length(h.value, out);
        break;
      case 17:
        if (support::EqualFold(h.name, "transfer-encoding")) {
          out.has_te = true;
          ForEachListItem(h.value, [&](std::string_view item) {
            out.last_coding = support::ToLower(item);
            return true;
          });
        }
        break;
      case 7:
        if (support::EqualFold(h.name, "upgrade")) out.upgrade = true;
        break;
      case 10:
        if (!out.connection_upgrade && support::EqualFold(h.name, "connection")) {
          out.connection_upgrade = !ForEachListItem(
              h.value, [](std::string_view item) { return !support::EqualFold(item, "upgrade"); });
        }
        break;
      default:
        break;
    }
  }
  return out;
}

// Where a head ends in `text` (just past its empty line), searched from
// `from`; npos while it has not ended.
std::size_t head_end(std::string_view text, std::size_t from) {
  while (from + 1 < text.size()) {
    const void* nl = std::memchr(text.data() + from, '\n', text.size() - from - 1);
    if (nl == nullptr) return std::string_view::npos;
    const std::size_t i = static_cast<const char*>(nl) - text.data();
    if (text[i + 1] == '\n') return i + 2;
    if (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n') return i + 3;
    from = i + 1;
  }
  return std::string_view::npos;
}

}  // namespace

const std::string* FindHeader(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (support::EqualFold(h.name, name)) return &h.value;
  }
  return nullptr;
}

bool HeaderHasToken(const Headers& headers, std::string_view name, std::string_view token) {
  for (const Header& h : headers) {
    if (!support::EqualFold(h.name, name)) continue;
    const bool missing = ForEachListItem(
        h.value, [&](std::string_view item) { return !support::EqualFold(item, token); });
    if (!missing) return true;
  }
  return false;
}

MessageParser::MessageParser(Side side, std::size_t head_cap) : side_(side), head_cap_(head_cap) {}

void MessageParser::fail(MessageSink& sink, std::string reason) {
  state_ = State::failed;
  buffer_.clear();
  sink.on_error(side_, std::move(reason));
}

void MessageParser::end_message(MessageSink& sink, Headers trailers) {
  buffer_.clear();
  state_ = State::head;
  if (hold_after_end_) state_ = State::held;
  if (switch_after_end_) state_ = State::switched;
  hold_after_end_ = false;
  switch_after_end_ = false;
  sink.on_end(side_, std::move(trailers));
}

void MessageParser::resume() {
  if (state_ == State::held) state_ = State::head;
}

std::size_t MessageParser::feed(std::string_view bytes, MessageSink& sink) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::string_view rest = bytes.substr(pos);
    switch (state_) {
      case State::head:
        pos += feed_head(rest, sink);
        break;
      case State::body:
      case State::chunk_data: {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest.size()));
        const std::string_view piece = rest.substr(0, n);
        sink.on_wire(side_, piece);
        sink.on_body(side_, piece);
        remaining_ -= n;
        pos += n;
        if (remaining_ == 0) {
          if (state_ == State::body) {
            end_message(sink, {});
          } else {
            state_ = State::chunk_end;
          }
        }
        break;
      }
      case State::chunk_size:
      case State::chunk_end:
      case State::trailers:
        pos += feed_line(rest, sink);
        break;
      case State::until_eof:
        sink.on_wire(side_, rest);
        sink.on_body(side_, rest);
        pos = bytes.size();
        break;
      case State::switched:
      case State::held:
      case State::failed:
        consumed_ += pos;
        return pos;
    }
  }
  consumed_ += pos;
  return pos;
}

std::size_t MessageParser::feed_head(std::string_view bytes, MessageSink& sink) {
  std::size_t skipped = 0;
  // Line breaks between messages are tolerated.
  if (buffer_.empty()) {
    while (skipped < bytes.size() && (bytes[skipped] == '\r' || bytes[skipped] == '\n')) {
      ++skipped;
    }
    bytes.remove_prefix(skipped);
    if (bytes.empty()) return skipped;
  }
  if (buffer_.empty()) {
    // The usual case: the whole head is in this piece, and is copied once,
    // into its own string of its size.
    const std::size_t end = head_end(bytes.substr(0, std::min(bytes.size(), head_cap_ + 3)), 0);
    if (end != std::string_view::npos && end <= head_cap_) {
      finish_head(std::string(bytes.substr(0, end)), sink);
      return skipped + end;
    }
  }
  const std::size_t old_size = buffer_.size();
  const std::size_t room = head_cap_ + 3 - std::min(old_size, head_cap_ + 3);
  buffer_.append(bytes.substr(0, std::min(room, bytes.size())));
  // The end of the head: a line break followed by an empty line.
  const std::size_t end = head_end(buffer_, old_size >= 2 ? old_size - 2 : 0);
  if (end == std::string::npos || end > head_cap_) {
    const std::size_t nl = buffer_.find('\n');
    const bool plausible =
        nl == std::string::npos
            ? prefix_ok(side_, buffer_)
            : start_line_ok(side_, strip_cr(std::string_view(buffer_).substr(0, nl)));
    if (!plausible) {
      fail(sink, "not HTTP/1.x");
    } else if (buffer_.size() > head_cap_) {
      fail(sink, "head larger than " + std::to_string(head_cap_ / 1024) + " KiB");
    }
    return skipped + bytes.size();
  }
  buffer_.resize(end);
  const std::size_t used = end - old_size;
  std::string head = std::move(buffer_);
  buffer_ = std::string();
  finish_head(std::move(head), sink);
  return skipped + used;
}

bool MessageParser::finish_head(std::string raw, MessageSink& sink) {
  const std::string_view text(raw);
  const std::size_t first_break = text.find('\n');
  const std::string_view start = strip_cr(text.substr(0, first_break));
  if (!start_line_ok(side_, start)) {
    fail(sink, "not HTTP/1.x");
    return false;
  }
  Head head;
  if (side_ == Side::request) {
    const std::size_t a = start.find(' ');
    const std::size_t b = start.rfind(' ');
    head.method = std::string(start.substr(0, a));
    head.target = std::string(start.substr(a + 1, b - a - 1));
    head.proto = std::string(start.substr(b + 1));
  } else {
    head.proto = std::string(start.substr(0, 8));
    head.status = (start[9] - '0') * 100 + (start[10] - '0') * 10 + (start[11] - '0');
    if (start.size() > 13) head.reason = std::string(start.substr(13));
  }
  if (!parse_fields(text.substr(std::min(text.size(), first_break + 1)), head.headers)) {
    fail(sink, "malformed header line");
    return false;
  }

  const Framing framing = framing_of(head.headers);
  const std::uint64_t length = framing.content_length;
  const Length length_kind = framing.length;
  const bool has_te = framing.has_te;
  const bool chunked = has_te && framing.last_coding == "chunked";
  head.chunked = chunked;
  if (length_kind == Length::invalid && !has_te) {
    fail(sink, "invalid Content-Length");
    return false;
  }

  if (side_ == Side::request) {
    if (has_te && !chunked) {
      fail(sink, "request with a transfer coding other than chunked");
      return false;
    }
    if (head.method == "CONNECT" || (framing.upgrade && framing.connection_upgrade)) {
      hold_after_end_ = true;
    }
    head.raw = std::move(raw);
    sink.on_head(side_, std::move(head));
    if (chunked) {
      state_ = State::chunk_size;
    } else if (length_kind == Length::valid && length > 0) {
      state_ = State::body;
      remaining_ = length;
    } else {
      end_message(sink, {});
    }
    return true;
  }

  const int status = head.status;
  head.raw = std::move(raw);
  const ResponseContext context = sink.on_head(side_, std::move(head));
  if (status == 101 || (context.connect && status / 100 == 2)) {
    switch_after_end_ = true;
    end_message(sink, {});
  } else if (status / 100 == 1 || status == 204 || status == 304 || context.head_request) {
    end_message(sink, {});
  } else if (chunked) {
    state_ = State::chunk_size;
  } else if (has_te) {
    state_ = State::until_eof;
  } else if (length_kind == Length::valid) {
    if (length == 0) {
      end_message(sink, {});
    } else {
      state_ = State::body;
      remaining_ = length;
    }
  } else {
    state_ = State::until_eof;
  }
  return true;
}

std::size_t MessageParser::feed_line(std::string_view bytes, MessageSink& sink) {
  const std::size_t nl = bytes.find('\n');
  const std::size_t take = nl == std::string_view::npos ? bytes.size() : nl + 1;
  const std::size_t cap = state_ == State::trailers ? head_cap_ : kChunkLineCap;
  if (buffer_.size() + take > cap) {
    fail(sink, state_ == State::trailers ? "trailers too large" : "chunk size line too long");
    return bytes.size();
  }
  buffer_.append(bytes.substr(0, take));
  sink.on_wire(side_, bytes.substr(0, take));
  if (nl == std::string_view::npos) return take;

  if (state_ == State::chunk_end) {
    if (!strip_cr(std::string_view(buffer_).substr(0, buffer_.size() - 1)).empty()) {
      fail(sink, "missing line break after chunk data");
      return take;
    }
    buffer_.clear();
    state_ = State::chunk_size;
    return take;
  }
  if (state_ == State::chunk_size) {
    std::string_view line = strip_cr(std::string_view(buffer_).substr(0, buffer_.size() - 1));
    line = line.substr(0, line.find(';'));
    line = trim_ows(line);
    std::uint64_t size = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    if (line.empty() || ec != std::errc{} || end != line.data() + line.size() ||
        size > (std::uint64_t{1} << 62)) {
      fail(sink, "invalid chunk size");
      return take;
    }
    buffer_.clear();
    if (size == 0) {
      state_ = State::trailers;
    } else {
      remaining_ = size;
      state_ = State::chunk_data;
    }
    return take;
  }
  // Trailers end with an empty line.
  const std::string_view block(buffer_);
  const bool empty_line =
      block == "\n" || block == "\r\n" || block.ends_with("\n\n") || block.ends_with("\n\r\n");
  if (!empty_line) return take;
  Headers trailers;
  if (!parse_fields(block, trailers)) {
    fail(sink, "malformed trailer line");
    return take;
  }
  end_message(sink, std::move(trailers));
  return take;
}

void MessageParser::finish(MessageSink& sink) {
  switch (state_) {
    case State::until_eof:
      end_message(sink, {});
      break;
    case State::head:
      if (!buffer_.empty()) fail(sink, "the connection ended inside a head");
      break;
    case State::body:
    case State::chunk_size:
    case State::chunk_data:
    case State::chunk_end:
    case State::trailers:
      fail(sink, "the connection ended before the body was complete");
      break;
    case State::switched:
    case State::held:
    case State::failed:
      break;
  }
}

}  // namespace quorvantis::inspect
