#include "app/start_cmd.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <map>
#include <memory>
#include <set>

#include "app/observe.hpp"
#include "app/probe.hpp"
#include "app/supervision.hpp"
#include "dataplane/stream_tap.hpp"
#include "inspect/inspector.hpp"
#include "net/websocket_ping.hpp"
#include "support/logger.hpp"
#include "support/output.hpp"
#include "support/platform_service.hpp"
#include "support/tagged_executor.hpp"
#include "support/task_group.hpp"

namespace quorvantis::app {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kUsage = "usage: quorvantis start <name>... | --all [--check]\n";

struct StartArgs {
  std::vector<std::string> names;
  bool all{false};
  bool check{false};
};

// The names and switches after "start"; nothing on success, else the exit
// status of a usage error, whose text has been printed.
std::optional<int> ReadStartArgs(const std::vector<std::string>& args, StartArgs* out) {
  for (const std::string& arg : args) {
    if (arg == "--all" || arg == "-all") {
      out->all = true;
    } else if (arg == "--check" || arg == "-check") {
      out->check = true;
    } else if (arg == "-h" || arg == "--help" || arg == "-help") {
      support::write_stderr(kUsage);
      return 0;
    } else if (arg.starts_with('-')) {
      support::print_err("unknown start option: {}\n{}", arg, kUsage);
      return 2;
    } else {
      out->names.push_back(arg);
    }
  }
  if (out->all == !out->names.empty()) {
    support::write_stderr(kUsage);
    return 2;
  }
  return std::nullopt;
}

// The entries to run: all of them, or the named ones that the file has.
std::vector<tunnels::TunnelEntry> Select(const tunnels::TunnelsFile& file, const StartArgs& args,
                                         std::vector<std::string>* missing) {
  if (args.all) return file.tunnels;
  std::vector<tunnels::TunnelEntry> out;
  std::set<std::string> taken;
  for (const std::string& name : args.names) {
    if (!taken.insert(name).second) continue;
    if (const tunnels::TunnelEntry* entry = file.find(name)) {
      out.push_back(*entry);
    } else if (missing != nullptr) {
      missing->push_back(name);
    }
  }
  return out;
}

std::string Tag(std::string_view name) { return fmt::format("[{}] ", name); }

std::string Seconds(Clock::duration d) {
  return fmt::format("{:.3g}s", std::chrono::duration<double>(d).count());
}

// One tunnel of the process: its entry and the loop that keeps it running.
struct Runner {
  Runner(asio::any_io_executor executor, tunnels::TunnelEntry e)
      : entry(std::move(e)), stop(executor), done(executor) {}
  tunnels::TunnelEntry entry;
  net::StopSignal stop;  // closed to end the runner
  net::StopSignal done;  // closed by the runner once it has ended
  bool created{false};   // a tunnel was created at least once
};
using RunnerPtr = std::shared_ptr<Runner>;

class Supervisor {
 public:
  Supervisor(asio::any_io_executor executor, std::string path, StartArgs args,
             const StartSettings& settings)
      : executor_(std::move(executor)),
        path_(std::move(path)),
        args_(std::move(args)),
        settings_(settings),
        tasks_(executor_) {}

  asio::awaitable<int> run(std::vector<tunnels::TunnelEntry> entries) {
    // Registered before anything starts, so that no signal is missed.
    asio::signal_set signals(executor_, SIGINT, SIGTERM);
#ifdef SIGHUP
    signals.add(SIGHUP);
#endif
    // A service's stop that came while the file loaded is taken now.
    support::platform::ReplayHeldStop();
    // One inspector and one endpoint for all the tunnels of the process,
    // listening before any tunnel is created.
    const inspect::Settings* inspected =
        settings_.workflow.inspect ? &*settings_.workflow.inspect : nullptr;
    auto inspector = StartInspector(executor_, inspected, tasks_);
    if (!inspector) {
      support::print_err("❌ Inspector: {}\n", inspector.error().message());
      co_return 1;
    }
    inspector_ = std::move(*inspector);
    std::optional<support::ListenAddress> inspected_at;
    if (inspected != nullptr)
      inspected_at = support::ListenAddress{inspected->host, inspected->port};
    if (auto health =
            StartHealthServer(executor_, settings_.workflow.metrics,
                              inspector_ ? &inspector_->server() : nullptr, inspected_at, tasks_);
        !health) {
      support::print_err("❌ Metrics: {}\n", health.error().message());
      co_return 1;
    }
    // Every tunnel's streams go to the one inspector, told apart by tunnel.
    struct TapSource {
      explicit TapSource(inspect::Inspector* inspector) {
        if (inspector != nullptr) dataplane::SetStreamTapSource(inspector->tap_source());
      }
      ~TapSource() { dataplane::SetStreamTapSource({}); }
      TapSource(const TapSource&) = delete;
      TapSource& operator=(const TapSource&) = delete;
    } const taps(inspector_.get());
    for (tunnels::TunnelEntry& entry : entries) start(std::move(entry));
    support::print_out("🔌 Running {} tunnel{} from {}. Press Ctrl+C to stop all.\n",
                       runners_.size(), runners_.size() == 1 ? "" : "s", path_);
    for (;;) {
      auto [ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
#ifdef SIGHUP
      if (number == SIGHUP) {
        co_await reload();
        continue;
      }
#endif
      break;
    }
    support::print_out("\n🛑 Stopping {} tunnel{}...\n", runners_.size(),
                       runners_.size() == 1 ? "" : "s");
    bool never_created = false;
    std::vector<RunnerPtr> all;
    for (auto& [name, runner] : runners_) {
      never_created = never_created || !runner->created;
      all.push_back(runner);
    }
    // A second Ctrl+C ends the wait for the deletions.
    ShutdownWait wait(Clock::now(), settings_.stop_limit, all.size());
    auto stopped = co_await (stop_all(all, wait) || signals.async_wait(asio::use_awaitable));
    if (stopped.index() == 1) wait.second_signal();
    tasks_.cancel();
    co_await tasks_.wait_empty(settings_.workflow.stop_grace);
    if (wait.wait_for_tasks()) {
      co_await support::TaskGroup::wait_all_ended(settings_.workflow.stop_grace);
    }
    co_return never_created ? 1 : 0;
  }

 private:
  void start(tunnels::TunnelEntry entry) {
    const std::string name = entry.name;
    auto runner = std::make_shared<Runner>(executor_, std::move(entry));
    runners_[name] = runner;
    asio::co_spawn(support::Tagged(executor_, Tag(name)), keep_running(runner),
                   tasks_.adapt(asio::detached));
  }

  // Runs the tunnel again and again until its stop: a failure is printed
  // and, like a removal by the relay, followed by a new start after a pause
  // that grows while the runs keep ending early.
  asio::awaitable<void> keep_running(RunnerPtr runner) {
    RestartPause pauses(settings_.backoff, settings_.healthy_run);
    SharedRun shared{
        .stop_requested = [runner]() -> asio::awaitable<void> { co_await runner->stop.wait(); },
        .stopping = [runner] { return runner->stop.closed(); },
        .on_created = [runner](const v1::Tunnel&) { runner->created = true; },
        .name = runner->entry.name,
        .inspector = inspector_.get()};
    while (!runner->stop.closed()) {
      const auto began = Clock::now();
      support::Status ran =
          co_await RunSharedTunnel(runner->entry.config, settings_.workflow, shared);
      if (runner->stop.closed()) break;
      if (!ran) support::print_err("{}\n", ran.error().message());
      const auto pause = pauses.after(Clock::now() - began);
      support::logf("[WARN] tunnel {} ended; starting it again in {}", runner->entry.name,
                    Seconds(pause));
      asio::steady_timer timer(co_await asio::this_coro::executor, pause);
      co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || runner->stop.wait());
    }
    runner->done.close();
  }

  // Stops the runners and waits for their ends until `wait` is over.
  asio::awaitable<void> stop_all(std::vector<RunnerPtr> runners, ShutdownWait& wait) {
    for (const RunnerPtr& runner : runners) runner->stop.close();
    asio::steady_timer limit(executor_, wait.deadline());
    for (const RunnerPtr& runner : runners) {
      if (wait.over(Clock::now())) break;
      auto ended =
          co_await (runner->done.wait() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (ended.index() == 0) wait.run_ended();
    }
  }

  // Reads the file again: added tunnels start, removed ones stop, changed
  // ones restart; a file that does not load changes nothing.
  asio::awaitable<void> reload() {
    auto loaded = tunnels::LoadTunnelsFile(path_, settings_.load);
    if (!loaded) {
      support::logf("[ERROR] reload refused, the running tunnels stay as they are: {}",
                    loaded.error().message());
      co_return;
    }
    std::vector<std::string> missing;
    std::vector<tunnels::TunnelEntry> wanted = Select(*loaded, args_, &missing);
    for (const std::string& name : missing) {
      support::logf("[WARN] reload: no tunnel named {} in {}", name, path_);
    }
    std::map<std::string, const tunnels::TunnelEntry*> running;
    for (const auto& [name, runner] : runners_) running.emplace(name, &runner->entry);
    ReloadPlan plan = PlanReload(running, std::move(wanted));

    std::vector<RunnerPtr> ending;
    for (const std::string& name : plan.stop) {
      ending.push_back(runners_.at(name));
      runners_.erase(name);
    }
    ShutdownWait wait(Clock::now(), settings_.stop_limit, ending.size());
    co_await stop_all(ending, wait);
    for (tunnels::TunnelEntry& entry : plan.start) start(std::move(entry));
    support::logf("[INFO] reloaded {}: {} started, {} stopped, {} restarted", path_, plan.added,
                  plan.removed, plan.changed);
  }

  asio::any_io_executor executor_;
  std::string path_;
  StartArgs args_;
  const StartSettings& settings_;
  support::TaskGroup tasks_;
  std::shared_ptr<inspect::Inspector> inspector_;
  std::map<std::string, RunnerPtr> runners_;
};

// Probes every target; the file itself has been checked by loading it.
asio::awaitable<int> Check(asio::any_io_executor executor,
                           std::vector<tunnels::TunnelEntry> entries) {
  bool ok = true;
  for (const tunnels::TunnelEntry& entry : entries) {
    ProbeResult probed = co_await asio::co_spawn(support::Tagged(executor, Tag(entry.name)),
                                                 ProbeTarget(entry.config), asio::use_awaitable);
    const std::string tag = Tag(entry.name);
    support::ScopedLineTag scoped(&tag);
    support::print_out("{}\n", probed.line);
    ok = ok && probed.ok;
  }
  co_return ok ? 0 : 1;
}

template <class Task>
int RunOnContext(Task task) {
  asio::io_context io;
  int status = 1;
  asio::co_spawn(io, task(io.get_executor()), [&](std::exception_ptr failure, int result) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        support::print_err("❌ {}\n", e.what());
      }
    } else {
      status = result;
    }
    io.stop();
  });
  io.run();
  return status;
}

}  // namespace

int RunStartCommand(const std::vector<std::string>& args, const StartSettings& settings) {
  StartArgs start;
  if (auto usage = ReadStartArgs(args, &start)) return *usage;

  std::string path = settings.path;
  if (path.empty()) {
    auto found = tunnels::DefaultTunnelsPath(settings.load.env);
    if (!found) {
      support::print_err("❌ {}\n", found.error().message());
      return 1;
    }
    path = std::move(*found);
  }
  auto file = tunnels::LoadTunnelsFile(path, settings.load);
  if (!file) {
    support::print_err("❌ {}\n", file.error().message());
    return 1;
  }
  std::vector<std::string> missing;
  std::vector<tunnels::TunnelEntry> entries = Select(*file, start, &missing);
  for (const std::string& name : missing) {
    support::print_err("❌ no tunnel named {} in {}\n", name, path);
  }
  if (!missing.empty()) return 1;
  if (entries.empty()) {
    support::print_err("❌ {} lists no tunnels\n", path);
    return 1;
  }

  if (start.check) {
    support::print_out("✅ {} is valid: {} tunnel{}\n", path, file->tunnels.size(),
                       file->tunnels.size() == 1 ? "" : "s");
    return RunOnContext([&](asio::any_io_executor executor) { return Check(executor, entries); });
  }
  return RunOnContext([&](asio::any_io_executor executor) -> asio::awaitable<int> {
    Supervisor supervisor(executor, path, start, settings);
    co_return co_await supervisor.run(std::move(entries));
  });
}

}  // namespace quorvantis::app
