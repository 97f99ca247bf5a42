#include "app/supervision.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "app/start_cmd.hpp"

namespace quorvantis::app {
namespace {

using std::chrono::seconds;

tunnels::TunnelEntry Entry(std::string name, std::string local,
                           std::map<std::string, std::string> secrets = {}) {
  tunnels::TunnelEntry entry;
  entry.name = std::move(name);
  entry.args = {"quorvantis", "--local=" + std::move(local)};
  entry.secret_env = std::move(secrets);
  return entry;
}

std::vector<std::string> Names(const std::vector<tunnels::TunnelEntry>& entries) {
  std::vector<std::string> out;
  for (const tunnels::TunnelEntry& entry : entries) out.push_back(entry.name);
  return out;
}

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// "a=1 b=2:s": tunnel a with local 1, tunnel b with local 2 and token s.
std::vector<tunnels::TunnelEntry> Entries(std::string_view text) {
  std::vector<tunnels::TunnelEntry> out;
  for (const std::string& word : Words(text)) {
    const std::size_t eq = word.find('=');
    const std::size_t colon = word.find(':');
    std::map<std::string, std::string> secrets;
    if (colon != std::string::npos) secrets["QUORVANTIS_TOKEN"] = word.substr(colon + 1);
    out.push_back(Entry(word.substr(0, eq), word.substr(eq + 1, colon - eq - 1), secrets));
  }
  return out;
}

TEST(PlanReload, Table) {
  struct Case {
    const char* what;
    const char* running;
    const char* wanted;
    const char* stop;
    const char* start;
    std::size_t removed, changed, added;
  };
  const Case cases[] = {
      {"nothing changed", "a=1 b=2", "b=2 a=1", "", "", 0, 0, 0},
      {"one added", "a=1", "a=1 c=3", "", "c", 0, 0, 1},
      {"one removed", "a=1 b=2", "a=1", "b", "", 1, 0, 0},
      {"an option changed", "a=1 b=2", "a=1 b=9", "b", "b", 0, 1, 0},
      // The options alone are the same, but the secret a reference names is not.
      {"a secret's value changed", "a=1:old", "a=1:new", "a", "a", 0, 1, 0},
      {"the same secret", "a=1:old", "a=1:old", "", "", 0, 0, 0},
      {"all at once", "a=1 b=2 c=3", "d=4 c=3 a=5", "a b", "a d", 1, 1, 1},
      {"emptied", "a=1 b=2", "", "a b", "", 2, 0, 0},
      {"from none", "", "b=2 a=1", "", "a b", 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<tunnels::TunnelEntry> running_entries = Entries(c.running);
    std::map<std::string, const tunnels::TunnelEntry*> running;
    for (const tunnels::TunnelEntry& entry : running_entries) running.emplace(entry.name, &entry);
    ReloadPlan plan = PlanReload(running, Entries(c.wanted));
    EXPECT_EQ(plan.stop, Words(c.stop));
    EXPECT_EQ(Names(plan.start), Words(c.start));
    EXPECT_EQ(plan.removed, c.removed);
    EXPECT_EQ(plan.changed, c.changed);
    EXPECT_EQ(plan.added, c.added);
  }
}

TEST(PlanReload, StartsTheNewEntryOfAChangedTunnel) {
  const tunnels::TunnelEntry old = Entry("a", "1");
  ReloadPlan plan = PlanReload({{"a", &old}}, {Entry("a", "2")});
  ASSERT_EQ(plan.start.size(), 1U);
  EXPECT_EQ(plan.start[0].args, Entry("a", "2").args);
}

TEST(RestartPause, GrowsWhileRunsEndEarlyAndStartsAgainAfterAHealthyRun) {
  RestartPause pauses({seconds(1), seconds(2), seconds(4)}, seconds(60));
  const seconds early(5);
  EXPECT_EQ(pauses.after(early), seconds(1));
  EXPECT_EQ(pauses.after(early), seconds(2));
  EXPECT_EQ(pauses.after(early), seconds(4));
  EXPECT_EQ(pauses.after(early), seconds(4));  // the last value repeats
  EXPECT_EQ(pauses.after(seconds(59)), seconds(4));
  // A run that served long enough: the schedule from its beginning.
  EXPECT_EQ(pauses.after(seconds(60)), seconds(1));
  EXPECT_EQ(pauses.after(early), seconds(2));
  EXPECT_EQ(pauses.after(seconds(3600)), seconds(1));
}

TEST(RestartPause, TheProductScheduleAndNoScheduleAtAll) {
  RestartPause product(StartSettings{}.backoff, StartSettings{}.healthy_run);
  std::vector<long> got;
  for (int i = 0; i < 8; ++i) {
    got.push_back(std::chrono::duration_cast<seconds>(product.after(seconds(1))).count());
  }
  EXPECT_EQ(got, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
  RestartPause none({}, seconds(60));
  EXPECT_EQ(none.after(seconds(0)), SupervisionClock::duration::zero());
}

TEST(ShutdownWait, OverWhenAllEndedTheLimitPassedOrASecondSignal) {
  const SupervisionClock::time_point t0{};
  {
    ShutdownWait wait(t0, seconds(15), 2);
    EXPECT_EQ(wait.deadline(), t0 + seconds(15));
    EXPECT_FALSE(wait.over(t0 + seconds(1)));
    wait.run_ended();
    EXPECT_FALSE(wait.over(t0 + seconds(1)));
    wait.run_ended();
    EXPECT_TRUE(wait.over(t0 + seconds(1)));
    EXPECT_TRUE(wait.wait_for_tasks());
  }
  {
    ShutdownWait wait(t0, seconds(15), 2);
    EXPECT_FALSE(wait.over(t0 + seconds(15) - std::chrono::nanoseconds(1)));
    EXPECT_TRUE(wait.over(t0 + seconds(15)));
    EXPECT_TRUE(wait.wait_for_tasks());  // the limit does not skip the tasks' wait
  }
  {
    ShutdownWait wait(t0, seconds(15), 2);
    wait.second_signal();
    EXPECT_TRUE(wait.over(t0));
    EXPECT_FALSE(wait.wait_for_tasks());
  }
  EXPECT_TRUE(ShutdownWait(t0, seconds(15), 0).over(t0));  // nothing to wait for
}

}  // namespace
}  // namespace quorvantis::app
