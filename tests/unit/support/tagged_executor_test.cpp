#include "support/tagged_executor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/output.hpp"

namespace quorvantis::support {
namespace {

namespace asio = boost::asio;

std::string Current() {
  const std::string* tag = current_line_tag();
  return tag == nullptr ? "(none)" : *tag;
}

TEST(LineTag, GoesInFrontOfEveryLineThatIsNotEmpty) {
  EXPECT_EQ(tag_lines("a\n"), "a\n");  // no tag in force
  const std::string tag = "[web] ";
  ScopedLineTag scoped(&tag);
  EXPECT_EQ(tag_lines("\n🔌 Serving\n   more\n\n"), "\n[web] 🔌 Serving\n[web]    more\n\n");
  EXPECT_EQ(tag_lines("no line break"), "[web] no line break");
  {
    const std::string inner = "[db] ";
    ScopedLineTag nested(&inner);
    EXPECT_EQ(Current(), "[db] ");
  }
  EXPECT_EQ(Current(), "[web] ");
}

asio::awaitable<void> Child(std::vector<std::string>* seen, std::string name) {
  seen->push_back(name + " child=" + Current());
  co_return;
}

// Two tasks interleave on one thread; each sees its own tag at every
// resumption (after a timer, in a task it spawned, in a posted function),
// and the thread has none between them.
TEST(TaggedExecutor, EveryResumptionOfATaskCarriesItsTag) {
  asio::io_context io;
  std::vector<std::string> seen;
  const auto task = [&](std::string name) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) {
      seen.push_back(name + "=" + Current());
      asio::steady_timer timer(executor, std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_await asio::co_spawn(executor, Child(&seen, name), asio::use_awaitable);
    asio::post(executor, [&, name] { seen.push_back(name + " posted=" + Current()); });
  };
  asio::co_spawn(Tagged(io.get_executor(), "[a] "), task("a"), asio::detached);
  asio::co_spawn(Tagged(io.get_executor(), "[b] "), task("b"), asio::detached);
  asio::post(io, [&] { seen.push_back("plain=" + Current()); });
  io.run();

  std::size_t checked = 0;
  for (const std::string& entry : seen) {
    const std::string name = entry.substr(0, entry.find_first_of(" ="));
    const std::string tag = entry.substr(entry.find('=') + 1);
    EXPECT_EQ(tag, name == "plain" ? "(none)" : "[" + name + "] ") << entry;
    ++checked;
  }
  EXPECT_EQ(checked, 2 * 5 + 1u);
  EXPECT_EQ(Current(), "(none)");
}

}  // namespace
}  // namespace quorvantis::support
