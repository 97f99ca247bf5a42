#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "dataplane/reverse/strategy.hpp"
#include "dataplane/reverse/websocket_start.hpp"
#include "unit/common/memory_stream.hpp"

namespace quorvantis::dataplane {
namespace {

namespace asio = boost::asio;
using testing::RunSync;

// Stand-in transports that record how they were called and fail with their name.
struct Recorder {
  std::vector<std::string> calls;
  UDPTransports transports() {
    UDPTransports t;
    t.websocket = [this](std::string url, std::string id, std::string dst, std::string listen,
                         config::RuntimeSettings, bool encrypt, std::string psk,
                         std::string token) -> asio::awaitable<support::Status> {
      calls.push_back("ws " + url + " " + id + " " + dst + " " + listen + " " +
                      (encrypt ? "enc " : "plain ") + psk + " " + token);
      co_return support::fail("ws failed");
    };
    t.quic = [this](std::string url, std::string port, std::string id, std::string token,
                    std::string dst, std::string listen) -> asio::awaitable<support::Status> {
      calls.push_back("quic " + url + " " + port + " " + id + " " + token + " " + dst + " " +
                      listen);
      co_return support::fail("quic failed");
    };
    t.dtls = [this](std::string url, std::string port, std::string id, std::string token,
                    std::string dst, std::string listen) -> asio::awaitable<support::Status> {
      calls.push_back("dtls " + url + " " + port + " " + id + " " + token + " " + dst + " " +
                      listen);
      co_return support::fail("dtls failed");
    };
    return t;
  }
};

TEST(Strategy, VariantsTable) {
  struct Case {
    std::string data_plane;
    std::string description, running, label, call;
  };
  const std::string ws_desc =
      "\n📡 UDP mode: listening on 127.0.0.1:5000 and forwarding to 10.0.0.5:53 over WS→smux "
      "(preface proto=udp) ...\n";
  const std::string ws_call = "ws http://r:1 t1 10.0.0.5:53 127.0.0.1:5000 enc k tok";
  const std::vector<Case> cases = {
      {"dtls",
       "\n📡 UDP over DTLS: listening on 127.0.0.1:5000 and forwarding to 10.0.0.5:53 via DTLS "
       "...\n",
       "🔌 UDP DTLS tunnel running. Press Ctrl+C to stop.", "udp dtls mode error",
       "dtls http://r:1 443 t1 tok 10.0.0.5:53 127.0.0.1:5000"},
      {"quic",
       "\n📡 UDP over QUIC: listening on 127.0.0.1:5000 and forwarding to 10.0.0.5:53 via QUIC "
       "datagrams ...\n",
       "🔌 UDP QUIC tunnel running. Press Ctrl+C to stop.", "udp quic mode error",
       "quic http://r:1 8443 t1 tok 10.0.0.5:53 127.0.0.1:5000"},
      {"ws", ws_desc, "🔌 UDP tunnel running. Press Ctrl+C to stop.", "udp mode error", ws_call},
      {" dtls ", ws_desc, "🔌 UDP tunnel running. Press Ctrl+C to stop.", "udp mode error", ws_call},
      {"tcp", ws_desc, "🔌 UDP tunnel running. Press Ctrl+C to stop.", "udp mode error", ws_call},
  };
  config::RuntimeSettings settings;
  settings.QUICPort = 0;  // not set: the default ports
  settings.DTLSPort = 0;
  for (const auto& c : cases) {
    Recorder recorder;
    Strategy s =
        NewStrategy(c.data_plane, "http://r:1", "t1", "tok", "10.0.0.5:53", "127.0.0.1:5000",
                    settings, {.Enabled = true, .PSK = "k"}, recorder.transports());
    EXPECT_EQ(s.Description, c.description) << c.data_plane;
    EXPECT_EQ(s.RunningMessage, c.running) << c.data_plane;
    EXPECT_EQ(s.ErrLabel, c.label) << c.data_plane;
    EXPECT_TRUE(recorder.calls.empty()) << "building starts nothing";
    asio::io_context io;
    auto ran = RunSync(io, s.Run());
    ASSERT_FALSE(ran);
    ASSERT_EQ(recorder.calls, std::vector<std::string>{c.call}) << c.data_plane;
  }
}

TEST(Strategy, ConfiguredPortsAndNoRunner) {
  Recorder recorder;
  config::RuntimeSettings settings;
  settings.QUICPort = 9443;
  Strategy s =
      NewStrategy("quic", "https://r", "t", "", "d:1", ":2", settings, {}, recorder.transports());
  asio::io_context io;
  (void)RunSync(io, s.Run());
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"quic https://r 9443 t  d:1 :2"});

  Strategy empty = simpleStrategy("d", "r", "l", nullptr);
  EXPECT_TRUE(RunSync(io, empty.Run()));
}

TEST(UDPPreface, ExactLine) {
  asio::io_context io;
  testing::MemoryStream out(io.get_executor());
  ASSERT_TRUE(RunSync(io, sendUDPPreface(out, "10.0.0.5:53", "t1")));
  ASSERT_EQ(out.writes.size(), 1u);
  EXPECT_EQ(out.writes[0], "{\"dst\":\"10.0.0.5:53\",\"proto\":\"udp\",\"tunnel_id\":\"t1\"}\n");
  EXPECT_EQ(out.writes[0].size(), 53u);

  testing::MemoryStream broken(io.get_executor());
  broken.fail_write_at = 0;
  auto failed = RunSync(io, sendUDPPreface(broken, "d:1", "t"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "write preface: write failed");
}

}  // namespace
}  // namespace quorvantis::dataplane
