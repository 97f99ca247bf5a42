#include "app/workflow.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "net/http_client.hpp"

namespace quorvantis::app {
namespace {

// The code sits in the inner error, below the wrap, so a row built with this passes only if the
// classifiers look through the chain of causes.
support::Error Transport(std::string text, std::error_code code) {
  return support::wrap("Post \"http://127.0.0.1:1/api/tunnels\"",
                       support::Error(std::move(text), code));
}

TEST(FailureClassification, Table) {
  struct Case {
    support::Error error;
    bool refused;
    bool timeout;
  };
  // The same condition appears under several categories: a refusal as std::errc and as an asio
  // code converted to std::error_code, a timeout as support::Errc and as std::errc. Curl's own
  // connect code counts as neither, even with the same text as the first row.
  const Case cases[] = {
      {Transport("Failed to connect", std::make_error_code(std::errc::connection_refused)), true,
       false},
      {Transport(
           "x", std::error_code(boost::system::error_code(boost::asio::error::connection_refused))),
       true, false},
      // A code decides without looking at the text.
      {Transport("Failed to connect", std::error_code(CURLE_COULDNT_CONNECT, net::curl_category())),
       false, false},
      {support::Error("dial tcp: connect", std::make_error_code(std::errc::connection_refused)),
       true, false},
      // Text alone decides nothing: only codes classify.
      {support::Error("dial tcp: Connection Refused"), false, false},
      {Transport("Operation timed out after 10000 ms",
                 support::make_error_code(support::Errc::timeout)),
       false, true},
      {Transport("x", std::make_error_code(std::errc::timed_out)), false, true},
      {support::wrap("dial", support::Error("i/o timeout", support::Errc::timeout)), false, true},
      {support::Error("i/o Timeout"), false, false},
      {support::Error("server returned status 500"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsConnRefused(&c.error), c.refused) << c.error.message();
    EXPECT_EQ(IsDialTimeout(&c.error), c.timeout) << c.error.message();
  }
  // A null pointer is valid input and means there is no error to classify, so both answers are
  // false.
  EXPECT_FALSE(IsConnRefused(nullptr));
  EXPECT_FALSE(IsDialTimeout(nullptr));
}

TEST(FailureClassification, CreationErrorTexts) {
  const auto printed = [](const support::Error* err, std::string_view server) {
    return printed_failure(tunnel_creation_error(err, server), "❌ ");
  };
  const auto refused =
      Transport("Failed to connect", std::make_error_code(std::errc::connection_refused));
  EXPECT_EQ(printed(&refused, "http://127.0.0.1:1").message(),
            "❌ Unable to connect to server: http://127.0.0.1:1\n"
            "   Make sure the server is running. Hint: make run-dev");
  const support::Error other("server returned status 500: boom");
  const auto wrapped = printed(&other, "http://h");
  EXPECT_EQ(wrapped.message(), "❌ Failed to create tunnel: server returned status 500: boom");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), other.message());
  EXPECT_EQ(printed(nullptr, "http://h").message(), "❌ Failed to create tunnel: unknown error");
}

}  // namespace
}  // namespace quorvantis::app

// ---- the serve wait, with a stand-in data plane and a small API server ----

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <thread>

namespace quorvantis::app {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Answers tunnel creation (201), status polls (exists) and deletion (204),
// and records each request line.
class FakeAPI {
 public:
  // `exists`: what status polls say about the tunnel.
  explicit FakeAPI(bool exists = true)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), exists_(exists) {
    // The accept loop is queued before the thread starts; with no work pending, run() would return
    // at once. The acceptor already listens by then, so a client may connect as soon as the
    // constructor returns.
    asio::co_spawn(io_, Serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeAPI() {
    // Serve() loops forever, so run() returns only after stop(). The join must come before the
    // members go away, because the coroutines use them on that thread.
    io_.stop();
    thread_.join();
  }
  // The acceptor was bound to port 0, so the system picked a free port and it has to be asked for
  // here.
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Returns a copy made under the lock, since the server thread may append while a test reads.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  asio::awaitable<void> Serve() {
    while (true) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      // Each connection gets its own coroutine, so one that is slow to send its request does not
      // hold up the next accept.
      asio::co_spawn(io_, Answer(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> Answer(tcp::socket socket) {
    asio::streambuf buf;
    co_await asio::async_read_until(socket, buf, "\r\n\r\n", asio::use_awaitable);
    // async_read_until may read past the blank line, so the buffer can hold part of a body as
    // well. Only the text before the first line break is used.
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    std::string line = head.substr(0, head.find("\r\n"));
    {
      // The line is recorded before the answer is sent, so a request whose answer the client has
      // received is already in the list. The block releases the lock before the next co_await,
      // which could suspend with it held.
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    }
    std::string answer;
    // The method alone picks the answer; the path is only recorded. The fixed id t-1 is what the
    // tests later look for in the DELETE line.
    if (line.rfind("POST", 0) == 0) {
      const std::string body =
          R"({"id":"t-1","user_id":0,"status":"active","public_url":"http://x"})";
      // One connection carries one request: the header announces the close, and the socket closes
      // when this coroutine ends.
      answer = "HTTP/1.1 201 Created\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    } else if (line.rfind("GET", 0) == 0) {
      const std::string body =
          exists_ ? R"({"exists":true,"status":"active"})" : R"({"exists":false})";
      answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    } else {
      answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    }
    co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
  }

  // Declared before the acceptor that uses it, so it is built first and destroyed last.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  bool exists_;
  std::thread thread_;
  std::mutex mutex_;
  // Guarded by mutex_: written on the server thread, read by the test through lines().
  std::vector<std::string> lines_;
};

TEST(ServeWait, DataPlaneFailureDeletesTheTunnel) {
  FakeAPI api;
  config::Config cfg;
  cfg.ServerURL = api.url();
  cfg.TargetAddr = "127.0.0.1:9";
  WorkflowSettings settings;
  std::string seen;
  settings.data_plane = [&](std::string serverURL, std::string tunnelID,
                            dataplane::BackendStateReporter, std::string token,
                            config::RuntimeSettings) -> asio::awaitable<support::Status> {
    // The brackets make an empty token visible. No DPAuthSecret is set here, so "[]" is expected.
    seen = serverURL + " " + tunnelID + " [" + token + "]";
    co_return support::fail("invalid websocket url");
  };
  auto result = RunClientWorkflow(cfg, settings);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "❌ Data-plane serve stopped: invalid websocket url");
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(seen, api.url() + " t-1 []");
  auto lines = api.lines();
  // Exactly two requests: a status poll would add a GET between creation and deletion.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "POST /api/tunnels HTTP/1.1");
  EXPECT_EQ(lines[1], "DELETE /api/tunnels?id=t-1 HTTP/1.1");
}

TEST(ServeWait, DataPlaneEndingWithoutErrorEndsTheRun) {
  FakeAPI api;
  config::Config cfg;
  cfg.ServerURL = api.url();
  cfg.Protocol = "TCP";  // the tcp serve run compares without regard to case
  cfg.TargetAddr = "127.0.0.1:9";
  cfg.DPAuthSecret = "s";
  WorkflowSettings settings;
  std::string token;
  settings.data_plane = [&](std::string, std::string, dataplane::BackendStateReporter,
                            std::string t,
                            config::RuntimeSettings) -> asio::awaitable<support::Status> {
    token = t;
    co_return support::Status{};
  };
  EXPECT_TRUE(RunClientWorkflow(cfg, settings));
  // With a secret set, the token is the HMAC of the tunnel id under that secret, so it can only be
  // computed after creation has returned the id.
  EXPECT_EQ(token, auth::computeHMAC("s", "t-1"));
  // A data plane that ends without error leaves the tunnel in place, so there is no DELETE.
  EXPECT_EQ(api.lines(), (std::vector<std::string>{"POST /api/tunnels HTTP/1.1"}));
}

// Reverse mode: the data-plane option picks the transport (lower-cased, not
// trimmed); a failing transport deletes the tunnel and its error comes back
// under the variant's label.
TEST(UDPMode, ReverseModeSelectsTransportAndLabelsItsFailure) {
  struct Case {
    std::string data_plane;
    std::string called;
    std::string error;
    std::string description;
  };
  // The last row shows the fallback: " DTLS " becomes " dtls " with its spaces kept, matches no
  // transport name, and so runs the websocket one with the plain UDP label.
  const std::vector<Case> cases = {
      {"ws", "ws", "udp mode error: ws down", "📡 UDP mode: listening on"},
      {"QUIC", "quic", "udp quic mode error: quic down", "📡 UDP over QUIC: listening on"},
      {"dtls", "dtls", "udp dtls mode error: dtls down", "📡 UDP over DTLS: listening on"},
      {" DTLS ", "ws", "udp mode error: ws down", "📡 UDP mode: listening on"},
  };
  for (const auto& c : cases) {
    FakeAPI api;
    config::Config cfg;
    cfg.ServerURL = api.url();
    cfg.Protocol = "udp";
    cfg.UDPListen = "127.0.0.1:5000";
    cfg.UDPDst = "10.0.0.5:53";
    cfg.DataPlane = c.data_plane;
    WorkflowSettings settings;
    std::string called;
    settings.udp_transports.websocket = [&](std::string, std::string, std::string, std::string,
                                            config::RuntimeSettings, bool, std::string,
                                            std::string) -> asio::awaitable<support::Status> {
      called = "ws";
      co_return support::fail("ws down");
    };
    settings.udp_transports.quic = [&](std::string, std::string, std::string, std::string,
                                       std::string,
                                       std::string) -> asio::awaitable<support::Status> {
      called = "quic";
      co_return support::fail("quic down");
    };
    settings.udp_transports.dtls = [&](std::string, std::string, std::string, std::string,
                                       std::string,
                                       std::string) -> asio::awaitable<support::Status> {
      called = "dtls";
      co_return support::fail("dtls down");
    };
    ::testing::internal::CaptureStdout();
    auto result = RunClientWorkflow(cfg, settings);
    // The capture ends before the first ASSERT, which returns from the test on failure and would
    // leave stdout redirected.
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(result) << c.data_plane;
    EXPECT_EQ(result.error().message(), c.error);
    ASSERT_NE(result.error().cause(), nullptr);
    EXPECT_EQ(called, c.called);
    const auto described =
        out.find("\n" + c.description + " 127.0.0.1:5000 and forwarding to 10.0.0.5:53");
    const auto press = out.find("\n\n🔌 Press Ctrl+C to stop.\n");
    const auto running = out.find("tunnel running. Press Ctrl+C to stop.\n");
    // npos is the largest value, so a missing description must be ruled out on its own. A missing
    // "press" text fails the last comparison, as nothing is greater than npos.
    EXPECT_NE(described, std::string::npos) << out;
    EXPECT_LT(described, press) << out;
    EXPECT_LT(press, running) << out;
    const auto lines = api.lines();
    // Other requests may lie between the two, so only the last line is compared; the size check
    // also keeps back() off an empty list.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "DELETE /api/tunnels?id=t-1 HTTP/1.1") << c.data_plane;
  }
}

TEST(UDPMode, ExposeLocalFailureDeletesTheTunnel) {
  FakeAPI api;
  config::Config cfg;
  cfg.ServerURL = api.url();
  cfg.Protocol = "UDP";
  cfg.TargetAddr = "127.0.0.1:9000";
  WorkflowSettings settings;
  // Both data planes are supplied, so this flag proves that a UDP run with a target address, and
  // no listen address, picks the UDP one.
  bool tcp_started = false;
  settings.data_plane = [&](std::string, std::string, dataplane::BackendStateReporter, std::string,
                            config::RuntimeSettings) -> asio::awaitable<support::Status> {
    tcp_started = true;
    co_return support::Status{};
  };
  settings.udp_data_plane = [&](std::string, std::string, dataplane::BackendStateReporter,
                                std::string,
                                config::RuntimeSettings) -> asio::awaitable<support::Status> {
    co_return support::fail("stopped");
  };
  ::testing::internal::CaptureStdout();
  auto result = RunClientWorkflow(cfg, settings);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "❌ Data-plane serve stopped: stopped");
  EXPECT_FALSE(tcp_started);
  EXPECT_NE(out.find("\n🔌 Serving UDP over data-plane (expose-local). Backend: 127.0.0.1:9000\n"
                     "💡 Tip: If you see 'Backend unreachable', start your backend on the target "
                     "address.\n\n🔌 Press Ctrl+C to stop.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(api.lines().back(), "DELETE /api/tunnels?id=t-1 HTTP/1.1");
}

TEST(UDPMode, TransportEndingWithoutErrorKeepsTheTunnel) {
  FakeAPI api;
  config::Config cfg;
  cfg.ServerURL = api.url();
  cfg.Protocol = "udp";
  cfg.UDPListen = ":5000";
  cfg.UDPDst = "d:1";
  WorkflowSettings settings;
  settings.udp_transports.websocket = [&](std::string, std::string, std::string, std::string,
                                          config::RuntimeSettings, bool, std::string,
                                          std::string) -> asio::awaitable<support::Status> {
    co_return support::Status{};
  };
  ::testing::internal::CaptureStdout();
  auto result = RunClientWorkflow(cfg, settings);
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(result);
  // As with the data plane, only a failure deletes the tunnel.
  EXPECT_EQ(api.lines(), (std::vector<std::string>{"POST /api/tunnels HTTP/1.1"}));
}

}  // namespace
}  // namespace quorvantis::app

// ---- the end of a run stops what the run started ----

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <csignal>

#include "dataplane/incoming.hpp"
#include "dataplane/preface.hpp"
#include "support/task_group.hpp"
#include "unit/dataplane/relay_peer.hpp"

namespace quorvantis::app {
namespace {

using namespace asio::experimental::awaitable_operators;

// The real accept loop serves a stream the relay stand-in opened towards a
// backend, and the run ends in each of its three ways. Before its io_context
// stops, no task of the run is left: not the data plane's accept loop, the
// stream and its second direction, the multiplexer's loops, the ping loop or
// the poller. The stream was ended towards both sides.
TEST(ServeWait, TheEndOfARunStopsEveryTaskItStarted) {
  enum class End { signal, removal, data_plane_failure };
  for (End end : {End::signal, End::removal, End::data_plane_failure}) {
    SCOPED_TRACE(static_cast<int>(end));
    FakeAPI api(/*exists=*/end != End::removal);

    // Relay stand-in and backend on a thread of their own: their tasks are
    // not the run's.
    asio::io_context relay_io;
    testing::RelayPeer relay(relay_io);
    tcp::acceptor backend(relay_io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string backend_address =
        "127.0.0.1:" + std::to_string(backend.local_endpoint().port());
    // Set on the relay thread and read on the test's thread, hence atomic.
    std::atomic<bool> stream_up{false}, backend_saw_end{false}, relay_saw_end{false};
    asio::co_spawn(
        relay_io,
        [&]() -> asio::awaitable<void> {
          auto socket = co_await backend.async_accept(asio::use_awaitable);
          char buffer[256];
          for (;;) {
            // as_tuple returns the error as a value. As an exception, the end of the stream would
            // skip the line that sets the flag.
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                           asio::as_tuple(asio::use_awaitable));
            if (ec) break;
          }
          backend_saw_end = true;
        },
        asio::detached);
    asio::co_spawn(
        relay_io,
        [&]() -> asio::awaitable<void> {
          auto session = co_await relay.wait_session();
          auto opened = co_await session->open();
          if (!opened) co_return;
          auto stream = std::move(*opened);
          // The preface names the backend's own port, not cfg.TargetAddr, so the stream reaches
          // the acceptor above. The newline ends the preface.
          const std::string preface =
              R"({"dst":")" + backend_address + R"(","proto":"tcp","tunnel_id":"t-1"})" + "\n";
          co_await stream->write(asio::buffer(preface));
          // Awaited into a local: g++ 12 mishandles co_await inside conditions.
          const std::string reply = co_await testing::ReadN(*stream, dataplane::kSetupOK.size());
          if (reply != dataplane::kSetupOK) co_return;
          stream_up = true;
          (void)co_await testing::ReadAll(*stream);
          relay_saw_end = true;
        },
        asio::detached);
    // The time limit lets this thread finish even if an awaited event never comes.
    std::thread relay_thread([&] { relay_io.run_for(std::chrono::seconds(20)); });

    config::Config cfg;
    cfg.ServerURL = api.url();
    cfg.TargetAddr = "127.0.0.1:9";
    // Removal is noticed by polling, so that case polls every 50 ms. In the others one minute
    // keeps the poller from taking part.
    cfg.WatchInterval = std::chrono::milliseconds(end == End::removal ? 50 : 60000);
    WorkflowSettings settings;
    const std::string relay_url = relay.server_url();
    settings.data_plane = [&](std::string, std::string tunnelID, dataplane::BackendStateReporter,
                              std::string token,
                              config::RuntimeSettings runtime) -> asio::awaitable<support::Status> {
      dataplane::DataPlaneTimings timings;
      timings.close_timeout = std::chrono::milliseconds(100);
      auto ending = [&]() -> asio::awaitable<support::Status> {
        asio::steady_timer wait(co_await asio::this_coro::executor);
        // The flag changes on another thread, so it is polled every 5 ms. The signal and the
        // failure are triggered only once a stream is open.
        while (!stream_up) {
          wait.expires_after(std::chrono::milliseconds(5));
          co_await wait.async_wait(asio::use_awaitable);
        }
        if (end == End::data_plane_failure) co_return support::fail("boom");
        if (end == End::signal) std::raise(SIGINT);
        // This timer never expires. For a signal or a removal, the run itself has to cancel the
        // wait.
        wait.expires_at(asio::steady_timer::time_point::max());
        co_await wait.async_wait(asio::use_awaitable);
        co_return support::Status{};
      };
      // The operator cancels the other branch once one returns. A failed Status is a returned
      // value, not an exception, so "boom" ends the wait too. Both alternatives have the same
      // type, so the result is picked by index.
      auto first = co_await (
          dataplane::ServeIncoming(relay_url, tunnelID, nullptr, token, runtime, timings) ||
          ending());
      co_return first.index() == 0 ? std::get<0>(std::move(first)) : std::get<1>(std::move(first));
    };
    // Left empty until the hook runs, which tells "never called" from "called with zero tasks
    // left".
    std::optional<std::size_t> run_tasks_left, thread_tasks_left;
    settings.on_stopped = [&](std::size_t left) {
      run_tasks_left = left;
      thread_tasks_left = support::TaskGroup::running_total();
    };

    auto result = RunClientWorkflow(cfg, settings);
    // Stopped and joined before any ASSERT: an early return would destroy a joinable thread, which
    // terminates the program.
    relay_io.stop();
    relay_thread.join();

    if (end == End::data_plane_failure) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "❌ Data-plane serve stopped: boom");
    } else {
      // A signal and a removed tunnel are normal ends, so the run reports success for both.
      EXPECT_TRUE(result) << result.error().message();
    }
    EXPECT_TRUE(stream_up);
    ASSERT_TRUE(run_tasks_left.has_value());
    EXPECT_EQ(*run_tasks_left, 0u);
    EXPECT_EQ(*thread_tasks_left, 0u);
    EXPECT_TRUE(backend_saw_end);
    EXPECT_TRUE(relay_saw_end);
  }
}

}  // namespace
}  // namespace quorvantis::app
