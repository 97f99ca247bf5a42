#include "inspect/capture.hpp"

#include <charconv>
#include <new>

#include "support/strings.hpp"

namespace quorvantis::inspect {

namespace {

using Clock = std::chrono::steady_clock;

// Made in its place in the store's memory: a record is large, and moving
// it would copy every short string in it.
ExchangePtr new_exchange(const std::string& tunnel_name, std::uint64_t connection) {
  auto exchange = std::make_shared<Exchange>();
  exchange->tunnel_name = tunnel_name;
  exchange->connection = connection;
  exchange->start = std::chrono::system_clock::now();
  exchange->started = Clock::now();
  return exchange;
}

// The declared body length, when there is one that is plain digits.
std::optional<std::uint64_t> declared_length(const Head& head) {
  const std::string* value = FindHeader(head.headers, "content-length");
  if (value == nullptr || head.chunked) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (ec != std::errc{} || end != value->data() + value->size()) return std::nullopt;
  return length;
}

std::string_view view_of(boost::asio::const_buffer bytes) {
  return {static_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

HttpCapture::HttpCapture(std::shared_ptr<Store> store, CaptureLimits limits,
                         std::string tunnel_name, std::string replay_of)
    : store_(std::move(store)),
      limits_(limits),
      tunnel_name_(std::move(tunnel_name)),
      replay_of_(std::move(replay_of)),
      connection_(store_->next_connection()),
      requests_(Side::request, limits.head_cap),
      responses_(Side::response, limits.head_cap),
      client_frames_(true, limits.frame_payload_cap),
      server_frames_(false, limits.frame_payload_cap),
      opened_(Clock::now()) {}

HttpCapture::~HttpCapture() {
  if (!closed_) closed();
}

bool HttpCapture::answered() const { return pending_.empty() && !receiving_request_; }

void HttpCapture::to_backend(std::span<const boost::asio::const_buffer> pieces) {
  for (const boost::asio::const_buffer& piece : pieces) request_bytes(view_of(piece));
}

void HttpCapture::from_backend(boost::asio::const_buffer bytes) { response_bytes(view_of(bytes)); }

void HttpCapture::request_bytes(std::string_view bytes) { take(Side::request, bytes); }

void HttpCapture::response_bytes(std::string_view bytes) { take(Side::response, bytes); }

void HttpCapture::take(Side side, std::string_view bytes) {
  (side == Side::request ? to_backend_ : from_backend_) += bytes.size();
  if (mode_ == Mode::stopped || mode_ == Mode::opaque || bytes.empty()) return;
  try {
    if (side == Side::request) {
      feed_request(bytes);
    } else {
      feed_response(bytes);
    }
  } catch (const std::bad_alloc&) {
    stop("the inspector ran out of memory");
  }
}

void HttpCapture::feed_frames(FrameReader& reader, std::string_view bytes) {
  std::vector<FrameRecord> frames;
  const bool ok = reader.feed(bytes, frames);
  add_frames(frames);
  if (!ok) stop("not WebSocket frames");
}

void HttpCapture::feed_request(std::string_view bytes) {
  if (mode_ == Mode::websocket) {
    feed_frames(client_frames_, bytes);
    return;
  }
  if (requests_.state() == MessageParser::State::held) {
    hold(bytes);
    return;
  }
  const std::size_t used = requests_.feed(bytes, *this);
  if (used < bytes.size() && mode_ == Mode::http &&
      requests_.state() == MessageParser::State::held) {
    hold(bytes.substr(used));
  }
}

void HttpCapture::feed_response(std::string_view bytes) {
  if (mode_ == Mode::websocket) {
    feed_frames(server_frames_, bytes);
    return;
  }
  const std::size_t used = responses_.feed(bytes, *this);
  // The answer that switched protocols may arrive with the first frames.
  if (used < bytes.size() && mode_ == Mode::websocket) feed_response(bytes.substr(used));
}

void HttpCapture::hold(std::string_view bytes) {
  if (held_.size() + bytes.size() > limits_.head_cap) {
    stop("too many bytes sent before the answer to an upgrade request");
    return;
  }
  held_.append(bytes);
}

void HttpCapture::keep(Exchange& exchange, std::string& into, std::string_view data,
                       bool& truncated) {
  if (truncated) return;
  const std::size_t room = limits_.body_cap - std::min(limits_.body_cap, into.size());
  const std::size_t n = std::min(room, data.size());
  if (n < data.size()) truncated = true;
  if (n == 0) return;
  // Charged by what the string holds, growth included: the budget is memory.
  const std::size_t before = into.capacity();
  const std::size_t wanted = into.size() + n;
  const std::size_t after =
      wanted <= before ? before : std::min(std::max(wanted, before * 2), limits_.body_cap);
  if (after > before && !store_->charge(exchange, after - before)) {
    truncated = true;
    return;
  }
  if (after > before) into.reserve(after);
  into.append(data.substr(0, n));
}

void HttpCapture::reserve_body(Exchange& exchange, Message& message) {
  // A body of known length is stored in one allocation of its size (up to
  // the cap), charged at once, instead of growing by doubling.
  const auto length = declared_length(message.head);
  if (!length || *length == 0) return;
  const std::size_t size =
      static_cast<std::size_t>(std::min<std::uint64_t>(*length, limits_.body_cap));
  if (store_->charge(exchange, size)) message.body.reserve(size);
}

Message* HttpCapture::message_of(Side side) {
  if (side == Side::request) return receiving_request_ ? &receiving_request_->request : nullptr;
  return receiving_response_ && receiving_response_->response ? &*receiving_response_->response
                                                              : nullptr;
}

ResponseContext HttpCapture::on_head(Side side, Head&& head) {
  if (side == Side::request) {
    ExchangePtr exchange = new_exchange(tunnel_name_, connection_);
    exchange->replay_of = replay_of_;
    exchange->request.head = std::move(head);
    receiving_request_ = store_->add(std::move(exchange));
    reserve_body(*receiving_request_, receiving_request_->request);
    pending_.push_back(receiving_request_);
    if (!first_) first_ = receiving_request_;
    last_ = receiving_request_;
    return {};
  }
  if (pending_.empty()) {
    stop("an answer without a request");
    return {};
  }
  const ExchangePtr& exchange = pending_.front();
  const ResponseContext context{.head_request = exchange->request.head.method == "HEAD",
                                .connect = exchange->request.head.method == "CONNECT"};
  interim_ = head.status / 100 == 1 && head.status != 101;
  if (interim_) {
    if (store_->charge(*exchange, sizeof(Head) + HeadCost(head))) {
      exchange->informational.push_back(std::move(head));
    }
    return context;
  }
  const std::size_t cost = sizeof(Message) + HeadCost(head);
  exchange->response.emplace();
  exchange->response->head = std::move(head);
  (void)store_->charge(*exchange, cost);
  if (!context.head_request) reserve_body(*exchange, *exchange->response);
  receiving_response_ = exchange;
  store_->updated(exchange);
  return context;
}

void HttpCapture::on_body(Side side, std::string_view data) {
  Message* message = message_of(side);
  if (message == nullptr || mode_ == Mode::stopped) return;
  message->body_size += data.size();
  Exchange& exchange = side == Side::request ? *receiving_request_ : *receiving_response_;
  keep(exchange, message->body, data, message->truncated);
}

void HttpCapture::on_wire(Side side, std::string_view bytes) {
  Message* message = message_of(side);
  if (message == nullptr || !message->head.chunked || mode_ == Mode::stopped) return;
  Exchange& exchange = side == Side::request ? *receiving_request_ : *receiving_response_;
  bool wire_truncated = message->wire.size() >= limits_.body_cap;
  keep(exchange, message->wire, bytes, wire_truncated);
}

void HttpCapture::on_end(Side side, Headers trailers) {
  if (side == Side::request) {
    if (!receiving_request_) return;
    receiving_request_->request.complete = true;
    receiving_request_->request.trailers = std::move(trailers);
    store_->updated(receiving_request_);
    receiving_request_.reset();
    return;
  }
  if (interim_) {
    interim_ = false;
    store_->updated(pending_.front());
    return;
  }
  if (pending_.empty()) return;
  ExchangePtr exchange = pending_.front();
  pending_.pop_front();
  receiving_response_.reset();
  Message& response = *exchange->response;
  response.complete = true;
  response.trailers = std::move(trailers);
  exchange->duration = Clock::now() - exchange->started;

  const bool switched = responses_.state() == MessageParser::State::switched;
  const bool was_held = requests_.state() == MessageParser::State::held;
  store_->updated(exchange);
  if (switched) {
    requests_.switch_protocol();
    upgraded_ = exchange;
    if (exchange->request.head.method != "CONNECT" &&
        HeaderHasToken(response.head.headers, "upgrade", "websocket")) {
      mode_ = Mode::websocket;
      std::string held = std::move(held_);
      held_.clear();
      if (!held.empty()) feed_request(held);
    } else {
      const std::string* protocol = FindHeader(response.head.headers, "upgrade");
      stop(exchange->request.head.method == "CONNECT"
               ? std::string("switched to a tunnel (CONNECT)")
               : "switched to " +
                     (protocol != nullptr ? *protocol : std::string("another protocol")));
      mode_ = Mode::opaque;
    }
    return;
  }
  if (was_held) {
    // The switch was refused: what the client sent meanwhile is HTTP again.
    requests_.resume();
    std::string held = std::move(held_);
    held_.clear();
    if (!held.empty()) feed_request(held);
  }
}

void HttpCapture::on_error(Side side, std::string reason) {
  (void)side;
  stop(std::move(reason));
}

void HttpCapture::add_frames(std::vector<FrameRecord>& frames) {
  if (!upgraded_) return;
  for (FrameRecord& frame : frames) {
    if (upgraded_->frames.size() >= limits_.frames_per_connection ||
        !store_->charge(*upgraded_, frame.payload.size() + sizeof(FrameRecord))) {
      ++upgraded_->frames_dropped;
      continue;
    }
    upgraded_->frames.push_back(std::move(frame));
  }
  if (!frames.empty()) store_->updated(upgraded_);
}

void HttpCapture::stop(std::string reason) {
  if (mode_ == Mode::stopped || mode_ == Mode::opaque) return;
  mode_ = Mode::stopped;
  stop_reason_ = std::move(reason);
  held_.clear();
  held_.shrink_to_fit();
  if (!last_) {
    // Nothing was HTTP: one row says so, with the bytes counted at the end.
    ExchangePtr row = new_exchange(tunnel_name_, connection_);
    row->inspectable = false;
    row->replay_of = replay_of_;
    row->note = stop_reason_;
    last_ = store_->add(std::move(row));
    first_ = last_;
    return;
  }
  last_->note = "capture stopped: " + stop_reason_;
  store_->updated(last_);
}

void HttpCapture::closed() {
  if (closed_) return;
  closed_ = true;
  if (mode_ == Mode::http) {
    try {
      responses_.finish(*this);
      if (mode_ == Mode::http) requests_.finish(*this);
    } catch (const std::bad_alloc&) {
      stop("the inspector ran out of memory");
    }
  }
  for (const ExchangePtr& waiting : pending_) {
    if (waiting->note.empty()) waiting->note = "the connection ended without an answer";
    store_->updated(waiting);
  }
  pending_.clear();
  const auto lifetime = Clock::now() - opened_;
  if (upgraded_) {
    upgraded_->duration = lifetime;
    upgraded_->bytes_to_backend = to_backend_;
    upgraded_->bytes_from_backend = from_backend_;
    store_->updated(upgraded_);
  }
  if (last_ && !stop_reason_.empty() && mode_ != Mode::opaque) {
    last_->bytes_to_backend = to_backend_;
    last_->bytes_from_backend = from_backend_;
    const std::uint64_t total = to_backend_ + from_backend_;
    if (!last_->inspectable) {
      last_->duration = lifetime;
      last_->note = stop_reason_ + ": " + std::to_string(total) + " bytes passed";
    } else {
      last_->note = "capture stopped: " + stop_reason_ + "; " + std::to_string(total) +
                    " bytes passed in all";
    }
    store_->updated(last_);
  }
}

ConnectionRow::ConnectionRow(std::shared_ptr<Store> store, std::string tunnel_name)
    : store_(std::move(store)) {
  ExchangePtr row = new_exchange(tunnel_name, store_->next_connection());
  row->inspectable = false;
  row->note = "not inspectable";
  row_ = store_->add(std::move(row));
}

void ConnectionRow::to_backend(std::span<const boost::asio::const_buffer> pieces) {
  for (const boost::asio::const_buffer& piece : pieces) row_->bytes_to_backend += piece.size();
}

void ConnectionRow::from_backend(boost::asio::const_buffer bytes) {
  row_->bytes_from_backend += bytes.size();
}

void ConnectionRow::closed() {
  row_->duration = Clock::now() - row_->started;
  store_->updated(row_);
}

dataplane::StreamTapFactory MakeTapFactory(std::shared_ptr<Store> store, CaptureLimits limits,
                                           std::string tunnel_name, std::string proto) {
  const bool http = support::EqualFold(proto, "http");
  return [store = std::move(store), limits, tunnel_name = std::move(tunnel_name),
          http](const std::string&) -> std::unique_ptr<dataplane::StreamTap> {
    if (http) return std::make_unique<HttpCapture>(store, limits, tunnel_name);
    return std::make_unique<ConnectionRow>(store, tunnel_name);
  };
}

}  // namespace quorvantis::inspect
