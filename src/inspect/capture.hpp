#pragma once

// Taps that turn a bridged stream's bytes into exchanges in the store: HTTP
// parsed on both sides for http tunnels, one row per connection otherwise.

#include <memory>
#include <optional>
#include <string>

#include "dataplane/stream_tap.hpp"
#include "inspect/http_parser.hpp"
#include "inspect/settings.hpp"
#include "inspect/store.hpp"
#include "inspect/ws_frames.hpp"

namespace quorvantis::inspect {

// Parses both directions of one connection. It only reads what it is shown;
// when it cannot go on (not HTTP, a head over the cap, memory) it stops for
// this connection, notes why on the row, and counts the rest.
class HttpCapture final : public dataplane::StreamTap, private MessageSink {
 public:
  HttpCapture(std::shared_ptr<Store> store, CaptureLimits limits, std::string tunnel_name,
              std::string replay_of = {});
  ~HttpCapture() override;

  void to_backend(std::span<const boost::asio::const_buffer> pieces) override;
  void from_backend(boost::asio::const_buffer bytes) override;
  void closed() override;

  // Plain views of the same (tests, replay).
  void request_bytes(std::string_view bytes);
  void response_bytes(std::string_view bytes);

  // The first exchange of the connection (a replay has one), if any.
  ExchangePtr first() const { return first_; }
  // Whether nothing more will be parsed (stopped, or switched protocol).
  bool stopped() const { return mode_ != Mode::http; }
  // Whether every request seen so far has its complete answer.
  bool answered() const;

 private:
  enum class Mode { http, websocket, opaque, stopped };

  ResponseContext on_head(Side side, Head&& head) override;
  void on_body(Side side, std::string_view data) override;
  void on_wire(Side side, std::string_view bytes) override;
  void on_end(Side side, Headers trailers) override;
  void on_error(Side side, std::string reason) override;

  void take(Side side, std::string_view bytes);
  void feed_frames(FrameReader& reader, std::string_view bytes);
  void feed_request(std::string_view bytes);
  void feed_response(std::string_view bytes);
  void hold(std::string_view bytes);
  void add_frames(std::vector<FrameRecord>& frames);
  void stop(std::string reason);
  void keep(Exchange& exchange, std::string& into, std::string_view data, bool& truncated);
  Message* message_of(Side side);
  void reserve_body(Exchange& exchange, Message& message);

  std::shared_ptr<Store> store_;
  CaptureLimits limits_;
  std::string tunnel_name_;
  std::string replay_of_;
  std::uint64_t connection_;
  Mode mode_{Mode::http};
  MessageParser requests_;
  MessageParser responses_;
  std::deque<ExchangePtr> pending_;  // requests waiting for their answer, oldest first
  ExchangePtr receiving_request_;
  ExchangePtr receiving_response_;
  bool interim_{false};
  std::string held_;  // request bytes after an upgrade request, until its answer
  ExchangePtr upgraded_;
  FrameReader client_frames_;
  FrameReader server_frames_;
  ExchangePtr first_;
  ExchangePtr last_;
  std::uint64_t to_backend_{0};
  std::uint64_t from_backend_{0};
  std::string stop_reason_;
  std::chrono::steady_clock::time_point opened_;
  bool closed_{false};
};

// One row for a connection whose bytes are not inspected (https, tcp).
class ConnectionRow final : public dataplane::StreamTap {
 public:
  ConnectionRow(std::shared_ptr<Store> store, std::string tunnel_name);
  void to_backend(std::span<const boost::asio::const_buffer> pieces) override;
  void from_backend(boost::asio::const_buffer bytes) override;
  void closed() override;

 private:
  std::shared_ptr<Store> store_;
  ExchangePtr row_;
};

// The taps of a tunnel: HTTP capture for "http", connection rows otherwise.
dataplane::StreamTapFactory MakeTapFactory(std::shared_ptr<Store> store, CaptureLimits limits,
                                           std::string tunnel_name, std::string proto);

}  // namespace quorvantis::inspect
