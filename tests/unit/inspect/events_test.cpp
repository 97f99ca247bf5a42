// The inspector's server-sent events over loopback: after a quiet spell a
// change goes out at once; changes within one interval go out together,
// each exchange once in its latest state; more exchanges in one interval
// than the queue holds end the stream.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <regex>

#include "inspect/capture.hpp"
#include "inspect/inspector.hpp"

namespace qi = quorvantis::inspect;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct Event {
  std::string kind;
  std::string uri;
  bool answered;
};

std::vector<Event> events_in(const std::string& text) {
  static const std::regex kEvent(
      "event: (created|updated)\ndata: \\{[^\n]*?\"uri\":\"(/[a-z0-9]*)\"[^\n]*\n\n");
  std::vector<Event> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kEvent);
       it != std::sregex_iterator(); ++it) {
    const std::string whole = (*it)[0];
    out.push_back({(*it)[1], (*it)[2], whole.find("\"response\":null") == std::string::npos});
  }
  return out;
}

asio::awaitable<void> pause(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

TEST(InspectorEvents, BatchedPerIntervalAndAFloodEndsTheStream) {
  asio::io_context io;
  qi::Settings settings;
  settings.port = 0;
  settings.events_interval = std::chrono::milliseconds(1000);
  settings.events_queue_limit = 8;
  auto inspector = qi::Inspector::Start(io.get_executor(), settings, "test");
  ASSERT_TRUE(inspector) << inspector.error().message();
  qi::Store& store = (*inspector)->store();
  const std::string host = (*inspector)->url().substr(std::string("http://").size());
  const auto port = static_cast<std::uint16_t>(std::stoi(host.substr(host.find(':') + 1)));

  std::string got;
  bool ended = false;
  asio::cancellation_signal stop;
  asio::co_spawn(io, (*inspector)->run(),
                 asio::bind_cancellation_slot(stop.slot(), asio::detached));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket(co_await asio::this_coro::executor);
        co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                      asio::use_awaitable);
        const std::string request = "GET /api/events HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
        char buffer[65536];
        auto read_until = [&](auto done) -> asio::awaitable<bool> {
          while (!done()) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                           asio::as_tuple(asio::use_awaitable));
            got.append(buffer, n);
            if (ec) co_return false;
          }
          co_return true;
        };
        co_await read_until([&] { return got.find("retry: 1000\n\n") != std::string::npos; });

        qi::HttpCapture a(std::shared_ptr<qi::Store>(&store, [](qi::Store*) {}), {}, "t");
        a.request_bytes("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
        // Quiet until now: the first change goes out at once, unanswered.
        EXPECT_TRUE(co_await read_until([&] { return events_in(got).size() == 1; }));
        a.response_bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        qi::HttpCapture b(std::shared_ptr<qi::Store>(&store, [](qi::Store*) {}), {}, "t");
        b.request_bytes("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
        co_await pause(std::chrono::milliseconds(20));
        b.response_bytes("HTTP/1.1 204 No Content\r\n\r\n");
        EXPECT_TRUE(co_await read_until([&] { return events_in(got).size() >= 3; }));

        // A flood: more new exchanges in one interval than the queue holds.
        std::vector<std::unique_ptr<qi::HttpCapture>> flood;
        for (int i = 0; i < 20; ++i) {
          flood.push_back(std::make_unique<qi::HttpCapture>(
              std::shared_ptr<qi::Store>(&store, [](qi::Store*) {}), qi::CaptureLimits{}, "t"));
          flood.back()->request_bytes("GET /f" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
        }
        ended = !co_await read_until([] { return false; });
        flood.clear();
        stop.emit(asio::cancellation_type::terminal);
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));

  const std::vector<Event> events = events_in(got);
  ASSERT_GE(events.size(), 3u) << got;
  EXPECT_EQ(events[0].kind, "created");
  EXPECT_EQ(events[0].uri, "/a");
  EXPECT_FALSE(events[0].answered);
  // The next batch: /a's answer, and /b once, made and answered meanwhile.
  EXPECT_EQ(events[1].kind, "updated");
  EXPECT_EQ(events[1].uri, "/a");
  EXPECT_TRUE(events[1].answered);
  EXPECT_EQ(events[2].kind, "created");
  EXPECT_EQ(events[2].uri, "/b");
  EXPECT_TRUE(events[2].answered);
  EXPECT_EQ(std::ranges::count_if(events, [](const Event& e) { return e.uri == "/b"; }), 1);
  // The flood was not sent: the stream ended instead.
  EXPECT_TRUE(ended);
  EXPECT_EQ(std::ranges::count_if(events, [](const Event& e) { return e.uri.starts_with("/f"); }),
            0);
}
