#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <set>

#include "dataplane/bridge.hpp"
#include "dataplane/descriptor_backoff.hpp"
#include "dataplane/incoming.hpp"
#include "dataplane/preface.hpp"
#include "dataplane/stream_tap.hpp"
#include "dataplane/udp.hpp"
#include "metrics/registry.hpp"
#include "net/websocket_dial.hpp"
#include "support/strings.hpp"
#include "unit/dataplane/relay_peer.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace quorvantis::dataplane {
namespace {

using namespace quorvantis::testing;
using std::chrono::milliseconds;

// A local service with a scripted coroutine per connection.
class Backend {
 public:
  using Script = std::function<asio::awaitable<void>(tcp::socket&)>;
  // The acceptor listens once constructed, on a port the system picks, so address() is valid at
  // once and clients can connect before the loop first runs. The loop refers to this object, so
  // the object must live as long as io is run.
  Backend(asio::io_context& io, Script script)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        script_(std::move(script)) {
    asio::co_spawn(io, loop(), asio::detached);
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  asio::awaitable<void> loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets its own coroutine, so a slow script does not hold up accepting; the
      // shared pointer keeps the socket alive until that script is done.
      auto owned = std::make_shared<tcp::socket>(std::move(socket));
      asio::co_spawn(
          acceptor_.get_executor(),
          [owned, this]() -> asio::awaitable<void> { co_await script_(*owned); }, asio::detached);
    }
  }
  tcp::acceptor acceptor_;
  Script script_;
};

asio::awaitable<std::string> read_until_eof(tcp::socket& socket) {
  std::string all;
  char buffer[4096];
  for (;;) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    all.append(buffer, n);
    if (ec) co_return all;
  }
}

// The text is taken by value because it must stay alive while the write is suspended. A write
// error is dropped; the test then sees missing bytes.
asio::awaitable<void> write_text(tcp::socket& socket, std::string text) {
  co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
}

std::string preface_for(const std::string& dst) {
  return "{\"dst\":\"" + dst + "\",\"proto\":\"tcp\",\"tunnel_id\":\"x\"}\n";
}

// Runs the service against a relay stand-in and `scenario` on the relay side.
template <class Scenario>
bool RunService(asio::io_context& io, RelayPeer& relay, BackendStateReporter reporter,
                Scenario scenario, DataPlaneTimings timings = {}) {
  // Shortens closing, replacing whatever value the caller passed.
  timings.close_timeout = milliseconds(100);
  asio::co_spawn(io, ServeIncoming(relay.server_url(), "x", std::move(reporter), "", {}, timings),
                 asio::detached);
  return RunClient(io, [&]() -> asio::awaitable<void> {
    // This copy of the pointer keeps the session alive for the whole scenario, which gets only a
    // reference.
    auto session = co_await relay.wait_session();
    co_await scenario(*session);
  });
}

TEST(ServeIncoming, EarlyBytesFirstAndRelayFinLetsTheBackendAnswer) {
  asio::io_context io;
  RelayPeer relay(io);
  Backend backend(io, [](tcp::socket& s) -> asio::awaitable<void> {
    std::string request = co_await read_until_eof(s);  // ends at the relay's FIN
    co_await write_text(s, "answer:" + request);
    s.close();
  });
  std::string reply, answer;
  bool clean_end = false;
  std::vector<std::string> reported;
  auto reporter = [&](const std::string& target, const support::Error* e) {
    reported.push_back(target + (e ? " down" : " up"));
  };
  ASSERT_TRUE(
      RunService(io, relay, reporter, [&](streammux::Session& session) -> asio::awaitable<void> {
        auto stream = std::move(*co_await session.open());
        // One write carries blank lines, the preface and the first request bytes. The blank lines
        // are skipped, and GET /early has to reach the backend ahead of what is written later,
        // although it arrived along with the preface.
        std::string first = "\n  \r\n" + preface_for(backend.address()) + "GET /early";
        co_await stream->write(asio::buffer(first));
        // Reading exactly the reply's size leaves any answer bytes in the stream for ReadAll.
        reply = co_await ReadN(*stream, kSetupOK.size());
        co_await stream->write(asio::buffer(std::string(" more")));
        // Closes only the relay's writing side. The backend reads until this FIN and answers after
        // it, so ending both directions here would lose the answer.
        co_await stream->close_write();
        answer = co_await ReadAll(*stream, &clean_end);
      }));
  EXPECT_EQ(reply, kSetupOK);
  EXPECT_EQ(answer, "answer:GET /early more");
  EXPECT_TRUE(clean_end);
  EXPECT_EQ(reported, std::vector<std::string>{backend.address() + " up"});
}

TEST(ServeIncoming, BackendFinReachesTheRelayWhileRelayDataStillFlows) {
  asio::io_context io;
  RelayPeer relay(io);
  std::string backend_got;
  Backend backend(io, [&](tcp::socket& s) -> asio::awaitable<void> {
    co_await write_text(s, "hello");
    s.shutdown(tcp::socket::shutdown_send);
    // Assigned in one go at the relay's FIN, so its size jumps from 0 to 100000, and the
    // scenario's wait for it ends only when the data and the FIN have both arrived.
    backend_got = co_await read_until_eof(s);
  });
  std::string from_backend;
  bool clean_end = false;
  ASSERT_TRUE(
      RunService(io, relay, nullptr, [&](streammux::Session& session) -> asio::awaitable<void> {
        auto stream = std::move(*co_await session.open());
        co_await stream->write(asio::buffer(preface_for(backend.address())));
        auto reply = co_await ReadN(*stream, kSetupOK.size());
        // Returns at the backend's FIN while this side can still write; the 100000 bytes sent
        // after it must not be cut off.
        from_backend = co_await ReadAll(*stream, &clean_end);
        std::string late(100000, 'z');
        co_await stream->write(asio::buffer(late));
        co_await stream->close_write();
        while (backend_got.size() < late.size()) co_await Sleep(milliseconds(5));
      }));
  EXPECT_EQ(from_backend, "hello");
  EXPECT_TRUE(clean_end);
  EXPECT_EQ(backend_got, std::string(100000, 'z'));
}

// Writes of sizes at and around the copy buffers' borders reach an echoing
// backend and come back while the stream stays open: no piece waits for
// more data before it is passed on.
TEST(ServeIncoming, EveryWriteReachesTheBackendWithoutWaitingForMore) {
  asio::io_context io;
  RelayPeer relay(io);
  Backend backend(io, [](tcp::socket& s) -> asio::awaitable<void> {
    char buffer[8192];
    for (;;) {
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buffer, n),
                                                 asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  });
  // Around the multiplexer's smallest queue block (256 bytes), a full block
  // (16 KiB), the copy buffers, and more queued blocks than one write takes.
  const std::vector<std::size_t> sizes = {
      1,          255, 256, 257, 3 * 1024, 16 * 1024, kCopyBufferSize, kCopyBufferSize + 1,
      200 * 1024, 100, 1024};
  std::vector<std::string> echoed;
  ASSERT_TRUE(
      RunService(io, relay, nullptr, [&](streammux::Session& session) -> asio::awaitable<void> {
        auto stream = std::move(*co_await session.open());
        co_await stream->write(asio::buffer(preface_for(backend.address())));
        auto reply = co_await ReadN(*stream, kSetupOK.size());
        char fill = 'a';
        for (std::size_t size : sizes) {
          // Each piece has a letter of its own, a to k for the eleven sizes, so bytes from another
          // piece show up in the comparison.
          std::string piece(size, fill++);
          co_await stream->write(asio::buffer(piece));
          // Waits for the full echo before the next write. A piece held back until more data came
          // would stall here, since nothing more is sent.
          echoed.push_back(co_await ReadN(*stream, size));
        }
        co_await stream->close_write();
      }));
  ASSERT_EQ(echoed.size(), sizes.size());
  char fill = 'a';
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(echoed[i], std::string(sizes[i], fill++)) << "write of " << sizes[i] << " bytes";
  }
}

// Records what a stream's tap is shown on its way to the backend.
class RecordingTap final : public StreamTap {
 public:
  explicit RecordingTap(std::string& seen) : seen_(seen) {}
  void to_backend(std::span<const asio::const_buffer> pieces) override {
    for (const asio::const_buffer& piece : pieces)
      seen_.append(static_cast<const char*>(piece.data()), piece.size());
  }
  void from_backend(asio::const_buffer) override {}
  void closed() override {}

 private:
  std::string& seen_;
};

// A backend that reads slowly takes the stream's bytes in short writes; the
// tap sees each byte once, in order, however the writes fall.
TEST(ServeIncoming, TapSeesEveryByteOnceWhenTheBackendTakesShortWrites) {
  asio::io_context io;
  RelayPeer relay(io);
  std::string backend_got;
  Backend backend(io, [&](tcp::socket& s) -> asio::awaitable<void> {
    s.set_option(asio::socket_base::receive_buffer_size(65536));
    asio::steady_timer pause(s.get_executor());
    std::vector<char> buffer(65536);
    for (;;) {
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      backend_got.append(buffer.data(), n);
      if (ec) co_return;
      pause.expires_after(milliseconds(1));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  });
  std::string tapped;
  SetStreamTapSource(
      [&](std::string_view, const std::string&) { return std::make_unique<RecordingTap>(tapped); });
  std::string sent;
  for (int i = 0; sent.size() < 12 * 1024 * 1024; ++i) sent += std::to_string(i) + ",";
  ASSERT_TRUE(
      RunService(io, relay, nullptr, [&](streammux::Session& session) -> asio::awaitable<void> {
        auto stream = std::move(*co_await session.open());
        co_await stream->write(asio::buffer(preface_for(backend.address())));
        auto reply = co_await ReadN(*stream, kSetupOK.size());
        co_await stream->write(asio::buffer(sent));
        co_await stream->close_write();
        while (backend_got.size() < sent.size()) co_await Sleep(milliseconds(5));
      }));
  SetStreamTapSource({});
  EXPECT_EQ(backend_got.size(), sent.size());
  EXPECT_TRUE(tapped == sent) << "tap saw " << tapped.size() << " bytes of " << sent.size();
}

TEST(ServeIncoming, UnreachableBackendGetsTheFailureReply) {
  asio::io_context io;
  RelayPeer relay(io);
  std::string dst;
  {
    tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    dst = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  }
  std::string all;
  bool clean_end = false;
  std::vector<std::string> errors;
  auto reporter = [&](const std::string& target, const support::Error* e) {
    errors.push_back(target + ": " + (e ? e->message() : "ok"));
  };
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(
      RunService(io, relay, reporter, [&](streammux::Session& session) -> asio::awaitable<void> {
        auto stream = std::move(*co_await session.open());
        co_await stream->write(asio::buffer(preface_for(dst)));
        all = co_await ReadAll(*stream, &clean_end);
      }));
  std::string log = ::testing::internal::GetCapturedStderr();
  std::string error = "dial tcp " + dst + ": connect: connection refused";
  EXPECT_EQ(all, "{\"error\":\"" + error + "\",\"ok\":false}\n");
  EXPECT_TRUE(clean_end);
  EXPECT_EQ(errors, std::vector<std::string>{dst + ": " + error});
  EXPECT_NE(log.find("incoming stream error: " + error), std::string::npos) << log;
}

#ifndef _WIN32
// With no descriptor left the stream's error says so, the backend is not
// reported unreachable, and streams are served again once descriptors free up.
TEST(ServeIncoming, NoDescriptorLeftIsNotADeadBackend) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime itself needs descriptors (for its reports and
  // checks) and aborts the process when none is left.
  GTEST_SKIP() << "needs every descriptor used up, which the sanitizer runtime cannot survive";
#endif
  asio::io_context io;
  RelayPeer relay(io);
  Backend backend(io, [](tcp::socket& s) -> asio::awaitable<void> {
    co_await write_text(s, "hi");
    s.close();
  });
  std::vector<std::string> reported;
  auto reporter = [&](const std::string& target, const support::Error* e) {
    reported.push_back(target + (e ? " down" : " up"));
  };
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  std::vector<int> filler;
  auto use_up_descriptors = [&] {
    rlimit low = before;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; filler.size() < 256 && (fd = dup(0)) >= 0;) filler.push_back(fd);
  };
  auto free_descriptors = [&] {
    for (int fd : filler) close(fd);
    filler.clear();
    setrlimit(RLIMIT_NOFILE, &before);
  };
  std::string refused, served;
  ::testing::internal::CaptureStderr();
  const bool ran =
      RunService(io, relay, reporter, [&](streammux::Session& session) -> asio::awaitable<void> {
        use_up_descriptors();
        auto first = std::move(*co_await session.open());
        co_await first->write(asio::buffer(preface_for(backend.address())));
        refused = co_await ReadAll(*first);
        free_descriptors();
        auto second = std::move(*co_await session.open());
        co_await second->write(asio::buffer(preface_for(backend.address())));
        served = co_await ReadAll(*second);
      });
  free_descriptors();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran);
  EXPECT_NE(refused.find("too many open files"), std::string::npos) << refused << "|" << served;
  EXPECT_NE(refused.find("\"ok\":false"), std::string::npos) << refused;
  EXPECT_EQ(served, std::string(kSetupOK) + "hi");
  EXPECT_EQ(reported, std::vector<std::string>{backend.address() + " up"});
  EXPECT_NE(log.find("too many open files"), std::string::npos) << log;
}
#endif

TEST(ServeIncoming, BadPrefacesCloseTheStreamWithoutReply) {
  struct Case {
    std::string sent;
    bool close_write;
    std::string logged;  // empty: no log line at all
  };
  std::vector<Case> cases = {
      {"{\"proto\":\"tcp\"}\n", false,
       "incoming stream error: stream preface missing or empty dst"},
      {"{\"dst\":\"\"}\n", false, "incoming stream error: stream preface missing or empty dst"},
      {"{\"dst\":\"127.0.0.1:1\",\"proto\":7}\n", false,
       "incoming stream error: decode stream preface: member \"proto\" is not a string"},
      {std::string(300, 'a') + "\n", false,
       "incoming stream error: stream preface line exceeds 200 bytes"},
      {"{\"dst\":\"127.0.0.1:1\"", true, ""},  // the relay gave up before a full line
  };
  for (const auto& c : cases) {
    asio::io_context io;
    RelayPeer relay(io);
    DataPlaneTimings timings;
    timings.preface_limit = 200;
    // Differs from an empty answer, so a scenario that did not get through ReadAll is noticed.
    std::string all = "unset";
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(RunService(
        io, relay, nullptr,
        [&](streammux::Session& session) -> asio::awaitable<void> {
          auto stream = std::move(*co_await session.open());
          co_await stream->write(asio::buffer(c.sent));
          // Only the cut-off row ends its side. In the others the service has to close the stream
          // by itself, or ReadAll would not return.
          if (c.close_write) co_await stream->close_write();
          all = co_await ReadAll(*stream);
          co_await Sleep(milliseconds(20));  // let the service write its log line
        },
        timings));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(all, "") << c.sent;
    if (c.logged.empty()) {
      EXPECT_EQ(log.find("incoming stream error"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
  }
}

// A relay naming a destination that is not a strict host:port must not get a
// connection anywhere: not to the port the number wraps to, nor to the address
// before a NUL. Each gets the failure reply; the log line shows no raw control
// character.
TEST(ServeIncoming, DestinationsThatAreNotStrictAddressesConnectNowhere) {
  // Each names the backend's port p in a way that must be refused; JSON
  // escapes carry the NUL and the terminal controls.
  using Dst = std::string (*)(int p);
  // A 16-bit conversion would turn the first two back into p: with p = 40000, 105536 - 65536 =
  // 40000, and 131072 is twice 65536. The rest add characters that a lenient parser could skip or
  // stop at, or name port 0.
  const Dst dsts[] = {
      [](int p) { return "127.0.0.1:" + std::to_string(p + 65536); },
      [](int p) { return "127.0.0.1:" + std::to_string(p + 131072); },
      [](int p) { return "127.0.0.1:" + std::to_string(p) + "\\u0000junk"; },
      [](int p) { return "127.0.0.1: " + std::to_string(p); },
      [](int p) { return "127.0.0.1:+" + std::to_string(p); },
      [](int p) { return "127.0.0.1:" + std::to_string(p) + "\\u001b]0;title\\u0007"; },
      [](int) { return std::string("127.0.0.1:0"); },
  };
  for (Dst make_dst : dsts) {
    asio::io_context io;
    RelayPeer relay(io);
    int accepted = 0;
    Backend backend(io, [&](tcp::socket&) -> asio::awaitable<void> {
      // Counts connections on the real port p, so a destination read too leniently shows up as 1.
      ++accepted;
      co_return;
    });
    const std::string address = backend.address();
    const std::string dst = make_dst(std::stoi(address.substr(address.rfind(':') + 1)));
    std::string all;
    std::vector<std::string> reported;
    auto reporter = [&](const std::string&, const support::Error* e) {
      reported.push_back(e ? e->message() : "ok");
    };
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(
        RunService(io, relay, reporter, [&](streammux::Session& session) -> asio::awaitable<void> {
          auto stream = std::move(*co_await session.open());
          co_await stream->write(asio::buffer(preface_for(dst)));
          all = co_await ReadAll(*stream);
          co_await Sleep(milliseconds(20));  // let the service write its log line
        }));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(accepted, 0) << dst;
    EXPECT_TRUE(all.starts_with("{\"error\":\"dial tcp")) << dst << " -> " << all;
    EXPECT_TRUE(all.ends_with("\"ok\":false}\n")) << dst << " -> " << all;
    ASSERT_EQ(reported.size(), 1u) << dst;
    EXPECT_NE(reported[0], "ok") << dst;
    EXPECT_NE(log.find("incoming stream error: dial tcp"), std::string::npos) << log;
    std::string lines = log;
    // Line ends are control characters themselves, so they go first; what is left must hold none,
    // even for the row with terminal controls.
    std::erase(lines, '\n');
    EXPECT_FALSE(support::HasControl(lines)) << support::Quote(log);
  }
}

std::string udp_packet(std::string_view payload) {
  std::string out{static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size() & 0xff)};
  return out.append(payload);
}

// The TCP and the UDP services share one accept loop: a failed stream is
// logged under the service's own name, without a raw control character from
// the relay's text, and every stream is counted, whichever kind it is.
TEST(ServeStreams, BothServicesLogAndCountTheirStreamsAlike) {
  struct Case {
    const char* tunnel;
    bool udp;
    std::string name;
  };
  for (const Case& c : {Case{"loop-tcp", false, "incoming stream"},
                        Case{"loop-udp", true, "incoming udp stream"}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RelayPeer relay(io);
    DataPlaneTimings timings;
    timings.close_timeout = milliseconds(100);
    const metrics::TunnelMetrics& counted = metrics::Global().tunnel(c.tunnel);
    const std::uint64_t before = counted.streams_total;
    asio::co_spawn(io,
                   c.udp ? ServeIncomingUDP(relay.server_url(), c.tunnel, nullptr, "", {}, timings)
                         : ServeIncoming(relay.server_url(), c.tunnel, nullptr, "", {}, timings),
                   asio::detached);
    const std::string proto = c.udp ? "udp" : "tcp";
    const std::vector<std::string> prefaces = {
        "{\"proto\":\"" + proto + "\"}\n",
        "{\"dst\":\"127.0.0.1:1\\u001b]0;title\\u0007\",\"proto\":\"" + proto + "\"}\n",
    };
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
      auto session = co_await relay.wait_session();
      for (const std::string& preface : prefaces) {
        auto stream = std::move(*co_await session->open());
        co_await stream->write(asio::buffer(preface));
        (void)co_await ReadAll(*stream);
      }
      co_await Sleep(milliseconds(20));  // let the service write its log lines
    }));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.name + " error: stream preface missing or empty dst"), std::string::npos)
        << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    std::erase(log, '\n');
    EXPECT_FALSE(support::HasControl(log)) << support::Quote(log);
    EXPECT_EQ(counted.streams_total - before, 2u);
    EXPECT_EQ(counted.streams_active, 0u);
  }
}

// Packets that came with the preface and later ones reach the local service
// from one socket of the stream's own; its answers come back on the stream
// as packets, and the stream's end leaves no log line.
TEST(ServeIncomingUDP, PacketsReachTheLocalServiceAndItsAnswersComeBack) {
  asio::io_context io;
  RelayPeer relay(io);
  asio::ip::udp::socket backend(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<std::string> heard;
  std::set<unsigned short> sources;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char buffer[2048];
        asio::ip::udp::endpoint from;
        for (;;) {
          auto [ec, n] = co_await backend.async_receive_from(asio::buffer(buffer), from,
                                                             asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          heard.emplace_back(buffer, n);
          sources.insert(from.port());
          const std::string answer = "re:" + heard.back();
          co_await backend.async_send_to(asio::buffer(answer), from,
                                         asio::as_tuple(asio::use_awaitable));
        }
      },
      asio::detached);
  DataPlaneTimings timings;
  timings.close_timeout = milliseconds(100);
  asio::co_spawn(io, ServeIncomingUDP(relay.server_url(), "udp-x", nullptr, "", {}, timings),
                 asio::detached);
  const std::string dst = "127.0.0.1:" + std::to_string(backend.local_endpoint().port());
  std::string answers;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
    auto session = co_await relay.wait_session();
    auto stream = std::move(*co_await session->open());
    co_await stream->write(
        asio::buffer("{\"dst\":\"" + dst + "\",\"proto\":\"UDP\"}\n" + udp_packet("one")));
    answers = co_await ReadN(*stream, udp_packet("re:one").size());
    co_await stream->write(asio::buffer(udp_packet("two")));
    answers += co_await ReadN(*stream, udp_packet("re:two").size());
    (void)co_await stream->close();
    co_await Sleep(milliseconds(20));
  }));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answers, udp_packet("re:one") + udp_packet("re:two"));
  EXPECT_EQ(heard, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(sources.size(), 1u);
#ifndef _WIN32
  EXPECT_EQ(log, "");
#else
  // Under wine the receive left pending on the closed socket ends with
  // "unknown error (676)", which is logged as a stream error: not yet
  // understood, so not asserted here.
  (void)log;
#endif
}

}  // namespace
}  // namespace quorvantis::dataplane
