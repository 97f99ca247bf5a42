#include "app/run_report.hpp"

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <chrono>
#include <ctime>

#include "metrics/registry.hpp"
#include "support/env.hpp"
#include "support/logger.hpp"
#include "support/platform_file.hpp"
#include "support/platform_process.hpp"
#include "support/platform_time.hpp"
#include "support/strings.hpp"

namespace quorvantis::app {

namespace {

std::optional<std::string> variable(const char* name) {
  std::string value = support::GetEnvTrimmed(name);
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

ReportSettings ReportSettingsFromEnvironment() {
  return ReportSettings{variable("QUORVANTIS_EVENTS"), variable("QUORVANTIS_URL_FILE")};
}

support::Result<std::unique_ptr<RunReport>> RunReport::Open(ReportSettings settings, bool several) {
  if (!settings.events && !settings.url_file) return nullptr;
  int fd = -1;
  bool own = false;
  if (settings.events) {
    const std::string& target = *settings.events;
    if (target.starts_with("fd:")) {
      int number = -1;
      const char* first = target.data() + 3;
      const char* last = target.data() + target.size();
      auto [end, ec] = std::from_chars(first, last, number);
      if (ec != std::errc{} || end != last || number < 0) {
        return support::fail("QUORVANTIS_EVENTS=" + support::Quote(target) +
                             ": not a file descriptor (use fd:3 or a path)");
      }
      fd = number;
    } else {
      if (int err = support::platform::OpenForAppend(target, 0600, &fd); err != 0) {
        return support::fail(
            support::Error("QUORVANTIS_EVENTS=" + support::Quote(target) +
                               ": cannot open: " + std::generic_category().message(err),
                           std::error_code(err, std::generic_category())));
      }
      own = true;
    }
  }
  std::unique_ptr<RunReport> report(new RunReport(std::move(settings), fd, own, several));
  RunReport* self = report.get();
  metrics::SetEventSink([self](const metrics::Event& event) { self->on_event(event); });
  return report;
}

RunReport::RunReport(ReportSettings settings, int events_fd, bool own_fd, bool several)
    : settings_(std::move(settings)), events_fd_(events_fd), own_fd_(own_fd), several_(several) {}

RunReport::~RunReport() {
  metrics::SetEventSink({});
  if (url_written_) (void)support::platform::RemoveFile(*settings_.url_file);
  if (own_fd_) (void)support::platform::CloseFile(events_fd_);
}

void RunReport::on_event(const metrics::Event& event) {
  const metrics::TunnelMetrics& tunnel = metrics::Global().tunnel(event.tunnel_id);
  if (settings_.url_file && several_) {
    const std::string& name = tunnel.name.empty() ? tunnel.id : tunnel.name;
    if (event.type == "ready") {
      urls_[name] = tunnel.public_url;
      rewrite_url_lines();
    } else if (event.type == "tunnel_removed" && urls_.erase(name) > 0) {
      rewrite_url_lines();
    }
  } else if (event.type == "ready" && settings_.url_file && !url_written_) {
    write_url_file(tunnel.public_url + "\n");
  }
  if (events_fd_ < 0) return;
  boost::json::object line{
      {"ts", support::RFC3339NanoNow()}, {"event", event.type}, {"tunnel_id", event.tunnel_id}};
  if (!tunnel.name.empty()) line["tunnel"] = tunnel.name;
  if (event.type == "ready" || event.type == "tunnel_created") {
    line["public_url"] = tunnel.public_url;
  }
  if (!event.reason.empty()) line["reason"] = event.reason;
  if (event.down_ms) line["down_ms"] = *event.down_ms;
  write_line(boost::json::serialize(line));
}

void RunReport::stopped(int status) {
  if (events_fd_ < 0) return;
  boost::json::object line{
      {"ts", support::RFC3339NanoNow()}, {"event", "stopped"}, {"exit_status", status}};
  write_line(boost::json::serialize(line));
}

void RunReport::write_line(std::string line) {
  line += '\n';
  // One write per line, so that lines of a shared file are never mixed.
  if (int err = support::platform::WriteAll(events_fd_, line.data(), line.size()); err != 0) {
    support::log_debug("events: write failed: {}", std::generic_category().message(err));
  }
}

// Every ready tunnel's line; no file while none is ready.
void RunReport::rewrite_url_lines() {
  if (urls_.empty()) {
    if (url_written_) (void)support::platform::RemoveFile(*settings_.url_file);
    url_written_ = false;
    return;
  }
  std::string text;
  for (const auto& [name, url] : urls_) text += name + " " + url + "\n";
  write_url_file(text);
}

// A temporary file beside the target, then a rename: a reader sees no file
// or the whole of it.
void RunReport::write_url_file(const std::string& text) {
  const std::string& path = *settings_.url_file;
  const std::string temporary = path + ".tmp";
  int fd = -1;
  int err = support::platform::OpenForWrite(temporary, 0644, &fd);
  if (err == 0) {
    err = support::platform::WriteAll(fd, text.data(), text.size());
    const int closed = support::platform::CloseFile(fd);
    if (err == 0) err = closed;
  }
  if (err == 0) err = support::platform::MoveReplacing(temporary, path);
  if (err != 0) {
    (void)support::platform::RemoveFile(temporary);
    support::logf("[WARN] QUORVANTIS_URL_FILE={}: cannot write: {}", support::Quote(path),
                  std::generic_category().message(err));
    return;
  }
  url_written_ = true;
}

}  // namespace quorvantis::app
