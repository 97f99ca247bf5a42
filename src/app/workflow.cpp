#include "app/workflow.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <exception>
#include <optional>

#include "app/build_info.hpp"
#include "app/observe.hpp"
#include "config/validation.hpp"
#include "control/output.hpp"
#include "control/tunnel.hpp"
#include "control/watch.hpp"
#include "dataplane/serve_incoming.hpp"
#include "dataplane/stream_tap.hpp"
#include "dataplane/udp.hpp"
#include "inspect/inspector.hpp"
#include "metrics/events.hpp"
#include "metrics/registry.hpp"
#include "net/http_client.hpp"
#include "net/websocket_ping.hpp"
#include "support/condition.hpp"
#include "support/logger.hpp"
#include "support/output.hpp"
#include "support/strings.hpp"
#include "support/task_group.hpp"

namespace quorvantis::app {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Everything a serve run needs besides the configuration.
struct Session {
  const config::Config& config;
  const WorkflowSettings& settings;
  config::RuntimeSettings runtime;
  v1::Tunnel tunnel;
  auth::Credentials credentials;
  std::string dpAuthToken;
  // Completes when the run is asked to stop: in a run of its own, on SIGINT
  // or SIGTERM, registered before the serve run's announcement and kept
  // until the run ends, so that no Ctrl+C falls between two waits.
  const std::function<asio::awaitable<void>()>& stop_requested;
  // Owner of the run's tasks (data plane, poller, UDP transport): the end of
  // the run cancels them and waits for them.
  support::TaskGroup& tasks;
};

// How a run ended, before it is printed: the run's own failures (the
// authentication, the creation, the data plane giving up) are printed with
// the "❌ " mark, which run_and_stop adds; a reverse-mode transport's labelled
// failure is printed as it is.
struct RunError {
  RunFailure failure;
  bool marked;
};
using RunStatus = std::expected<void, RunError>;

std::unexpected<RunError> run_failure(RunFailure failure) {
  return std::unexpected(RunError{std::move(failure), true});
}
std::unexpected<RunError> run_failure(std::string label, support::Error cause) {
  return run_failure(RunFailure{std::move(label), std::move(cause)});
}
std::unexpected<RunError> plain_failure(support::Error error) {
  return std::unexpected(RunError{RunFailure{"", std::move(error)}, false});
}

using ResultChannel =
    asio::experimental::channel<void(boost::system::error_code, std::optional<support::Error>)>;

enum class ServeKind { http, tcp, udp };

// Serves the tunnel's incoming streams beside the lifecycle poller and waits
// for the first of: the data plane giving up, the tunnel's removal, SIGINT or
// SIGTERM.
asio::awaitable<RunStatus> serve_incoming(const Session& s, ServeKind kind) {
  auto executor = co_await asio::this_coro::executor;
  const config::Config& cfg = s.config;

  auto results = std::make_shared<ResultChannel>(executor, 1);
  auto removed = std::make_shared<net::StopSignal>(executor);

  asio::co_spawn(
      executor,
      [results, serverURL = cfg.ServerURL, tunnelID = s.tunnel.ID,
       reporter = dataplane::NewBackendStateReporter(), token = s.dpAuthToken, runtime = s.runtime,
       start = kind == ServeKind::udp ? s.settings.udp_data_plane : s.settings.data_plane,
       kind]() mutable -> asio::awaitable<void> {
        if (!start) {
          start = kind == ServeKind::udp ? &dataplane::StartDataPlaneServeIncomingUDP
                                         : &dataplane::StartDataPlaneServeIncoming;
        }
        support::Status served = co_await start(std::move(serverURL), std::move(tunnelID),
                                                std::move(reporter), std::move(token), runtime);
        std::optional<support::Error> err;
        if (!served) err = std::move(served.error());
        results->try_send(boost::system::error_code{}, std::move(err));
      },
      s.tasks.adapt(asio::detached));

  asio::co_spawn(executor,
                 control::RunFallbackLifecyclePoller(
                     s.credentials.client, cfg.ServerURL, s.tunnel.ID, s.credentials.bearer_token,
                     [removed, id = s.tunnel.ID] {
                       metrics::Global().tunnel(id).found = false;
                       removed->close();
                     },
                     s.runtime.WatchInterval, s.settings.control),
                 s.tasks.adapt(asio::detached));

  if (kind != ServeKind::http) {
    const char* name = kind == ServeKind::tcp ? "TCP" : "UDP";
    support::logf({.tunnel_id = s.tunnel.ID, .target = cfg.TargetAddr},
                  "INFO: {} expose-local mode active; backend target {}", name, cfg.TargetAddr);
    support::print_out("\n🔌 Serving {} over data-plane (expose-local). Backend: {}\n", name,
                       cfg.TargetAddr);
    support::print_out(
        "💡 Tip: If you see 'Backend unreachable', start your backend on the target address.\n");
    support::print_out("\n🔌 Press Ctrl+C to stop.\n");
  } else {
    support::print_out(
        "💡 Tip: If you see 'Backend unreachable', start your backend on the target address.\n");
    support::print_out("\n🔌 Serving HTTP over data-plane. Press Ctrl+C to stop.\n");
  }

  auto event = co_await (results->async_receive(asio::use_awaitable) || removed->wait() ||
                         s.stop_requested());
  if (event.index() == 0) {
    std::optional<support::Error>& err = std::get<0>(event);
    if (err) {
      co_await control::DeleteTunnelWithClient(cfg.ServerURL, s.tunnel.ID, s.credentials.client,
                                               s.credentials.bearer_token, s.credentials.csrf_token,
                                               s.settings.control);
      co_return run_failure("Data-plane serve stopped", std::move(*err));
    }
  }
  co_return RunStatus{};
}

asio::awaitable<RunStatus> handleHTTPProtocol(const Session& s) {
  if (s.config.Protocol != "http" && s.config.Protocol != "https") co_return RunStatus{};
  co_return co_await serve_incoming(s, ServeKind::http);
}

asio::awaitable<RunStatus> handleTCPServeIncoming(const Session& s) {
  if (!support::EqualFold(s.config.Protocol, "tcp")) co_return RunStatus{};
  co_return co_await serve_incoming(s, ServeKind::tcp);
}

// Prints the running message, runs the transport and, when it fails,
// deletes the tunnel and labels the error.
asio::awaitable<support::Status> runUDPStrategy(const dataplane::Strategy& strategy,
                                                const Session& s) {
  support::print_out("{}\n", strategy.RunningMessage);
  auto ran = co_await strategy.Run();
  if (ran) co_return ran;
  co_await control::DeleteTunnelWithClient(s.config.ServerURL, s.tunnel.ID, s.credentials.client,
                                           s.credentials.bearer_token, s.credentials.csrf_token,
                                           s.settings.control);
  co_return std::unexpected(support::wrap(strategy.ErrLabel, std::move(ran.error())));
}

// The client listens locally and carries datagrams to a destination on the
// relay's side, over the transport the data-plane option names.
asio::awaitable<RunStatus> handleUDPReverseMode(const Session& s) {
  auto executor = co_await asio::this_coro::executor;
  const config::Config& cfg = s.config;
  auto results = std::make_shared<ResultChannel>(executor, 1);
  auto removed = std::make_shared<net::StopSignal>(executor);

  asio::co_spawn(executor,
                 control::RunFallbackLifecyclePoller(
                     s.credentials.client, cfg.ServerURL, s.tunnel.ID, s.credentials.bearer_token,
                     [removed, id = s.tunnel.ID] {
                       metrics::Global().tunnel(id).found = false;
                       removed->close();
                     },
                     s.runtime.WatchInterval, s.settings.control),
                 s.tasks.adapt(asio::detached));

  auto strategy = std::make_shared<dataplane::Strategy>(dataplane::NewStrategy(
      support::ToLower(cfg.DataPlane), cfg.ServerURL, s.tunnel.ID, s.dpAuthToken, cfg.UDPDst,
      cfg.UDPListen, s.runtime, cfg.GetEncryptionSettings(), s.settings.udp_transports));
  support::print_out("{}", strategy->Description);
  support::print_out("\n🔌 Press Ctrl+C to stop.\n");

  // The runner's task may outlive this wait (the run's end cancels it); it
  // keeps what it uses.
  asio::co_spawn(
      executor,
      [results, strategy, s]() -> asio::awaitable<void> {
        auto ran = co_await runUDPStrategy(*strategy, s);
        std::optional<support::Error> err;
        if (!ran) err = std::move(ran.error());
        results->try_send(boost::system::error_code{}, std::move(err));
      },
      s.tasks.adapt(asio::detached));

  auto event = co_await (results->async_receive(asio::use_awaitable) || removed->wait() ||
                         s.stop_requested());
  if (event.index() == 0) {
    std::optional<support::Error>& err = std::get<0>(event);
    if (err) co_return plain_failure(std::move(*err));
  }
  co_return RunStatus{};
}

// The UDP step: nothing for other protocols; the reverse mode when both the
// listen and the destination address are set; otherwise expose-local.
asio::awaitable<RunStatus> handleUDPProtocol(const Session& s) {
  if (!support::EqualFold(s.config.Protocol, "udp")) co_return RunStatus{};
  if (config::IsUDPReverseMode(s.config)) co_return co_await handleUDPReverseMode(s);
  co_return co_await serve_incoming(s, ServeKind::udp);
}

// Follows the tunnel over the control WebSocket; a further SIGINT or SIGTERM
// ends the watch like the relay ending it would.
asio::awaitable<void> watch_tunnel(const Session& s) {
  co_await (control::ConnectWebSocketWithAuth(s.credentials.client, s.config.ServerURL, s.tunnel.ID,
                                              s.credentials.bearer_token, s.runtime,
                                              s.settings.control) ||
            s.stop_requested());
}

// The streams of the run's tunnel feed the inspector until the run ends. A
// run of its own sets the thread's tap source for that time; runs that
// share a process share the source the process set.
struct InspectedTunnel {
  InspectedTunnel(inspect::Inspector* inspector, bool own, const config::Config& cfg,
                  const v1::Tunnel& t, std::string label)
      : inspector_(inspector), own_(own), name_(t.ID) {
    if (inspector_ == nullptr) return;
    inspector_->add_tunnel(inspect::TunnelInfo{.name = t.ID,
                                               .public_url = t.PublicURL,
                                               .proto = cfg.Protocol,
                                               .addr = cfg.TargetAddr,
                                               .label = std::move(label)});
    if (own_) dataplane::SetStreamTapSource(inspector_->tap_source());
  }
  ~InspectedTunnel() {
    if (inspector_ == nullptr) return;
    inspector_->remove_tunnel(name_);
    if (own_) dataplane::SetStreamTapSource({});
  }
  InspectedTunnel(const InspectedTunnel&) = delete;
  InspectedTunnel& operator=(const InspectedTunnel&) = delete;

 private:
  inspect::Inspector* inspector_;
  bool own_;
  std::string name_;
};

// The tunnel shows in the measurements while its run serves it.
struct MeasuredTunnel {
  MeasuredTunnel(const config::Config& cfg, const v1::Tunnel& t, std::string name)
      : metrics(metrics::Global().tunnel(t.ID)) {
    metrics.name = std::move(name);
    metrics.protocol = cfg.Protocol;
    // The URL as printed, which scripts would otherwise read from the output.
    metrics.public_url = control::rewriteIngressPublicURL(cfg.ServerURL, t.PublicURL);
    metrics.found = true;
    metrics.current = true;
    metrics::Emit({.type = "tunnel_created", .tunnel_id = metrics.id});
  }
  // The run ends by deleting its tunnel, unless the relay removed it first.
  ~MeasuredTunnel() {
    metrics::Emit({.type = "tunnel_removed",
                   .tunnel_id = metrics.id,
                   .reason = metrics.found ? "client" : "relay"});
    metrics.current = false;
    metrics.found = false;
  }
  MeasuredTunnel(const MeasuredTunnel&) = delete;
  MeasuredTunnel& operator=(const MeasuredTunnel&) = delete;
  metrics::TunnelMetrics& metrics;
};

// The run itself, up to its end or failure (unmarked); run_and_stop then
// stops the tasks it started.
asio::awaitable<RunStatus> run_steps(const config::Config& cfg, const WorkflowSettings& settings,
                                     support::TaskGroup& tasks, const SharedRun* shared) {
  // The inspector belongs to a run of its own; runs that share a process
  // (start) have none.
  // (A pointer, not a temporary optional: g++ 12 destroys temporaries of a
  // statement that awaits twice.)
  const inspect::Settings* wanted =
      shared == nullptr && settings.inspect ? &*settings.inspect : nullptr;
  auto executor = co_await asio::this_coro::executor;
  auto inspector = StartInspector(executor, wanted, tasks);
  if (!inspector) co_return run_failure("Inspector", std::move(inspector.error()));
  if (shared == nullptr) {
    std::optional<support::ListenAddress> inspected_at;
    if (wanted != nullptr) inspected_at = support::ListenAddress{wanted->host, wanted->port};
    auto health =
        StartHealthServer(executor, settings.metrics,
                          *inspector ? &(*inspector)->server() : nullptr, inspected_at, tasks);
    if (!health) co_return run_failure("Metrics", std::move(health.error()));
  }

  support::print_out("Creating tunnel for {}://{}\n", cfg.Protocol, cfg.TargetAddr);
  support::print_out("Connecting to server: {}\n", cfg.ServerURL);

  auto credentials = co_await auth::SetupAuthentication(cfg, settings.auth);
  if (!credentials) {
    co_return run_failure("Authentication failed", std::move(credentials.error()));
  }

  auto created = co_await control::CreateTunnelWithClient(
      cfg.ServerURL, cfg.TargetAddr, cfg.Protocol, cfg.UserID, credentials->client,
      credentials->bearer_token, credentials->csrf_token, settings.control);
  if (!created) {
    if (auto mapped = auth::MapCreateTunnelAuthError(&created.error(), credentials->bearer_token,
                                                     cfg.TokenFromConfigFile)) {
      co_return run_failure("Authentication failed", std::move(*mapped));
    }
    co_return run_failure(tunnel_creation_error(&created.error(), cfg.ServerURL));
  }

  if (auto downgraded = auth::CheckBearerNotRejectedAsGuest(
          credentials->bearer_token, cfg.TokenFromConfigFile, created->IsGuest, created->UserID)) {
    co_await control::DeleteTunnelWithClient(cfg.ServerURL, created->ID, credentials->client, "",
                                             credentials->csrf_token, settings.control);
    co_return run_failure("Authentication failed", std::move(*downgraded));
  }

  if (shared != nullptr && shared->on_created) shared->on_created(*created);

  const config::EncryptionSettings encryption = cfg.GetEncryptionSettings();
  std::optional<asio::signal_set> signals;
  std::function<asio::awaitable<void>()> stop_requested;
  if (shared != nullptr) {
    stop_requested = shared->stop_requested;
  } else {
    signals.emplace(co_await asio::this_coro::executor, SIGINT, SIGTERM);
    stop_requested = [&signals]() -> asio::awaitable<void> {
      co_await signals->async_wait(asio::use_awaitable);
    };
  }
  Session session{.config = cfg,
                  .settings = settings,
                  .runtime = cfg.GetRuntimeSettings(),
                  .tunnel = std::move(*created),
                  .credentials = std::move(*credentials),
                  .dpAuthToken = "",
                  .stop_requested = stop_requested,
                  .tasks = tasks};
  session.dpAuthToken = auth::ComputeDataPlaneAuthWithPSK(
      session.tunnel.ID, cfg.DPAuthToken, cfg.DPAuthSecret, encryption.PSK, encryption.Enabled);

  const InspectedTunnel inspected(shared != nullptr ? shared->inspector : inspector->get(),
                                  shared == nullptr, cfg, session.tunnel,
                                  shared != nullptr ? shared->name : std::string());
  const MeasuredTunnel measured(cfg, session.tunnel,
                                shared != nullptr ? shared->name : std::string());
  control::PrintTunnelInfoWithOutput(&control::StdOut(), cfg.ServerURL, session.tunnel);
  control::WarnGuestTunnelWithLogin(cfg.Login, cfg.Password, session.tunnel);

  if (auto served = co_await handleHTTPProtocol(session); !served) co_return served;
  if (auto served = co_await handleTCPServeIncoming(session); !served) co_return served;
  if (auto served = co_await handleUDPProtocol(session); !served) co_return served;

  if (cfg.WatchWS) {
    support::print_out("\n🔌 Connecting to WebSocket for real-time updates...\n");
    co_await watch_tunnel(session);
  }
  // A run among several that is stopped (Ctrl+C, or its entry gone from the
  // file) leaves no tunnel behind; the process goes on without it.
  if (shared != nullptr && shared->stopping && shared->stopping()) {
    co_await control::DeleteTunnelWithClient(
        cfg.ServerURL, session.tunnel.ID, session.credentials.client,
        session.credentials.bearer_token, session.credentials.csrf_token, settings.control);
  }
  co_return RunStatus{};
}

// The run, then the stop of everything it started: its own tasks are
// cancelled and, for at most the grace period, waited for, and so are the
// tasks they started in turn (streams, multiplexer loops, ping loops), which
// their owners cancel as they end.
asio::awaitable<support::Status> run_and_stop(const config::Config& cfg,
                                              const WorkflowSettings& settings,
                                              support::TaskGroup& tasks,
                                              const SharedRun* shared = nullptr) {
  std::optional<RunStatus> status;
  std::exception_ptr failure;
  try {
    status = co_await run_steps(cfg, settings, tasks, shared);
  } catch (...) {
    failure = std::current_exception();
  }
  const auto deadline = std::chrono::steady_clock::now() + settings.stop_grace;
  tasks.cancel();
  co_await tasks.wait_empty(settings.stop_grace);
  // Tasks of the other runs of the thread are theirs to end.
  if (shared == nullptr) {
    co_await support::TaskGroup::wait_all_ended(deadline - std::chrono::steady_clock::now());
  }
  if (settings.on_stopped) settings.on_stopped(tasks.size());
  if (failure) std::rethrow_exception(failure);
  if (*status) co_return support::Status{};
  RunError& ended = status->error();
  // The one place where the run's failure gets its mark: the entry prints
  // this error's message as it is.
  co_return support::fail(printed_failure(std::move(ended.failure), ended.marked ? "❌ " : ""));
}

}  // namespace

RunFailure tunnel_creation_error(const support::Error* err, std::string_view serverURL) {
  if (IsConnRefused(err) || IsDialTimeout(err)) {
    return RunFailure{fmt::format("Unable to connect to server: {}\n   Make sure the server is "
                                  "running. Hint: make run-dev",
                                  serverURL),
                      std::nullopt};
  }
  if (err != nullptr) return RunFailure{"Failed to create tunnel", *err};
  return RunFailure{"Failed to create tunnel: unknown error", std::nullopt};
}

support::Error printed_failure(RunFailure failure, std::string_view mark) {
  if (!failure.cause) return support::Error(std::string(mark) + failure.label);
  if (failure.label.empty() && mark.empty()) return std::move(*failure.cause);
  return support::wrap(std::string(mark) + failure.label, std::move(*failure.cause));
}

bool IsConnRefused(const support::Error* err) {
  return err != nullptr && support::has_condition(*err, support::Cond::refused);
}

// libcurl's time-outs reach us as Errc::timeout (see http_client).
bool IsDialTimeout(const support::Error* err) {
  return err != nullptr && support::has_condition(*err, support::Cond::timed_out);
}

asio::awaitable<support::Status> RunSharedTunnel(const config::Config& config,
                                                 const WorkflowSettings& settings,
                                                 const SharedRun& shared) {
  support::TaskGroup tasks(co_await asio::this_coro::executor);
  co_return co_await run_and_stop(config, settings, tasks, &shared);
}

support::Status RunClientWorkflow(const config::Config& config) {
  return RunClientWorkflow(config, WorkflowSettings{});
}

support::Status RunClientWorkflow(const config::Config& config, const WorkflowSettings& settings) {
  // One io_context for the whole run. The run's tasks are stopped by the run
  // itself (run_and_stop); the context's destruction only frees what is left
  // when they overstay the grace period.
  asio::io_context io;
  support::TaskGroup tasks(io.get_executor());
  std::optional<support::Status> outcome;
  asio::co_spawn(io, run_and_stop(config, settings, tasks),
                 [&](std::exception_ptr failure, support::Status status) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       outcome = support::fail(fmt::format("❌ {}", e.what()));
                     }
                   } else {
                     outcome = std::move(status);
                   }
                   io.stop();
                 });
  io.run();
  if (!outcome) return support::fail("❌ the run ended without a result");
  return std::move(*outcome);
}

}  // namespace quorvantis::app
