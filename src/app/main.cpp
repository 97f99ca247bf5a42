#include <cstring>
#include <string>
#include <vector>

#include "app/about.hpp"
#include "app/build_info.hpp"
#include "app/completion.hpp"
#include "app/config_cmd.hpp"
#include "app/run_report.hpp"
#include "app/service_cmd.hpp"
#include "app/start_cmd.hpp"
#include "app/status_cmd.hpp"
#include "app/workflow.hpp"
#include "config/parse.hpp"
#include "config/validation.hpp"
#include "inspect/settings.hpp"
#include "metrics/settings.hpp"
#include "support/env.hpp"
#include "support/logger.hpp"
#include "support/output.hpp"
#include "support/platform_console.hpp"
#include "support/platform_limits.hpp"
#include "support/strings.hpp"

namespace {

using namespace quorvantis;

// The record holds its own copies of the secrets; wiping them from the
// process's argument area keeps them out of process listings as well.
void ScrubArgv(char** argv, int argc, const std::vector<config::ArgSpan>& spans) {
  // Zeroes from the offset to the end of the argument: with offset 4 in a 10-byte argument, bytes
  // 4 to 9 are cleared and the first four stay. Spans beyond argc or past the string's end are
  // skipped.
  for (const config::ArgSpan& span : spans) {
    if (span.index >= static_cast<std::size_t>(argc)) continue;
    char* arg = argv[span.index];
    const std::size_t length = std::strlen(arg);
    if (span.offset < length) std::memset(arg + span.offset, 0, length - span.offset);
  }
}

support::Status ensureHTTPHasTarget(const config::Config& config) {
  if ((config.Protocol == "http" || config.Protocol == "https") && config.TargetAddr.empty()) {
    return support::fail("target address is required (e.g. 127.0.0.1:8000)");
  }
  return {};
}

support::Status ensureTCPHasTarget(const config::Config& config) {
  if (support::EqualFold(config.Protocol, "tcp") && config.TargetAddr.empty()) {
    return support::fail(
        "target address is required for TCP expose-local mode (e.g. 127.0.0.1:5433)");
  }
  return {};
}

support::Status ensureUDPHasTarget(const config::Config& config) {
  if (config::IsUDPExposeLocalMode(config) && config.TargetAddr.empty()) {
    return support::fail(
        "target address is required for UDP expose-local mode (e.g. 127.0.0.1:9000)");
  }
  return {};
}

int RunTunnel(char** argv, int argc) {
  config::SetDefaultServerURL(app::kDefaultServerURL);

  std::vector<std::string> args(argv, argv + argc);
  config::ParseOutcome parsed = config::Parse(args);
  ScrubArgv(argv, argc, parsed.secret_values);

  if (auto* exit = std::get_if<config::ParserExit>(&parsed.result)) {
    support::write_stderr(exit->text);
    return exit->status;
  }
  if (auto* error = std::get_if<support::Error>(&parsed.result)) {
    support::print_err("{}\n", error->message());
    return 1;
  }
  const config::Config& config = std::get<config::Config>(parsed.result);

  if (auto valid = config::Validate(config); !valid) {
    support::print_out("❌ {}\n", valid.error().message());
    return 2;
  }
  for (auto check : {ensureHTTPHasTarget, ensureTCPHasTarget, ensureUDPHasTarget}) {
    if (auto present = check(config); !present) {
      support::print_err("{}\n", present.error().message());
      return 1;
    }
  }
  app::WorkflowSettings settings;
  if (auto inspect = inspect::SettingsFromEnvironment(); !inspect) {
    support::print_err("❌ {}\n", inspect.error().message());
    return 2;
  } else {
    settings.inspect = std::move(*inspect);
  }
  if (auto metrics = metrics::SettingsFromEnvironment(); !metrics) {
    support::print_err("❌ {}\n", metrics.error().message());
    return 2;
  } else {
    settings.metrics = std::move(*metrics);
  }
  auto report = app::RunReport::Open(app::ReportSettingsFromEnvironment());
  if (!report) {
    support::print_err("❌ {}\n", report.error().message());
    return 2;
  }
  int status = 0;
  if (auto ran = app::RunClientWorkflow(config, settings); !ran) {
    support::print_err("{}\n", ran.error().message());
    status = 1;
  }
  if (*report) (*report)->stopped(status);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  support::platform::PrepareStandardStreams();
  support::platform::RaiseOpenFileLimit();
  argv = support::platform::Utf8Arguments(argc, argv);
  {
    auto format = support::GetEnv("QUORVANTIS_LOG_FORMAT");
    auto parsed =
        support::ParseLogFormat(format ? std::optional<std::string_view>(*format) : std::nullopt);
    if (!parsed) {
      support::print_err("❌ {}\n", parsed.error().message());
      return 2;
    }
    support::SetLogFormat(*parsed);
  }
  if (argc > 1) {
    const std::string_view first = argv[1];
    if (first == "--version" || first == "-v" || first == "version") {
      support::print_out("quorvantis-client {}\n", app::kVersion);
      return 0;
    }
    if (first == "config") {
      return app::RunConfigCommand(std::vector<std::string>(argv + 2, argv + argc));
    }
    if (first == "start") {
      config::SetDefaultServerURL(app::kDefaultServerURL);
      app::StartSettings start;
      // One inspector serves every tunnel of the process.
      if (auto inspect = inspect::SettingsFromEnvironment(); !inspect) {
        support::print_err("❌ {}\n", inspect.error().message());
        return 2;
      } else {
        start.workflow.inspect = std::move(*inspect);
      }
      if (auto metrics = metrics::SettingsFromEnvironment(); !metrics) {
        support::print_err("❌ {}\n", metrics.error().message());
        return 2;
      } else {
        start.workflow.metrics = std::move(*metrics);
      }
      auto report = app::RunReport::Open(app::ReportSettingsFromEnvironment(), true);
      if (!report) {
        support::print_err("❌ {}\n", report.error().message());
        return 2;
      }
      const int status =
          app::RunStartCommand(std::vector<std::string>(argv + 2, argv + argc), start);
      if (*report) (*report)->stopped(status);
      return status;
    }
    if (first == "status") {
      return app::RunStatusCommand(std::vector<std::string>(argv + 2, argv + argc));
    }
    if (first == "service") {
      return app::RunServiceCommand(std::vector<std::string>(argv + 2, argv + argc));
    }
    if (first == "completion") {
      return app::RunCompletionCommand(std::vector<std::string>(argv + 2, argv + argc));
    }
    if (first == "about") {
      return app::RunAboutCommand(std::vector<std::string>(argv + 2, argv + argc));
    }
  }
  return RunTunnel(argv, argc);
}
