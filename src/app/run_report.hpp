#pragma once

// What a run tells scripts beside its output: QUORVANTIS_EVENTS (a file, or
// fd:N, that gets one JSON object per line, appended and flushed) and
// QUORVANTIS_URL_FILE (the public URL, written in one step once the first
// data-plane session is live, removed when the run ends). Under start the
// URL file holds one "NAME URL" line per tunnel that is ready, rewritten in
// one step as tunnels come and go, and each event names its tunnel.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/events.hpp"
#include "support/error.hpp"

namespace quorvantis::app {

struct ReportSettings {
  std::optional<std::string> events;
  std::optional<std::string> url_file;
};

// Unset or empty variables are off.
ReportSettings ReportSettingsFromEnvironment();

class RunReport {
 public:
  // Opens the events file (an error names the variable) and listens to the
  // run's events on the calling thread; nothing when both are off.
  static support::Result<std::unique_ptr<RunReport>> Open(ReportSettings settings,
                                                          bool several = false);
  // Stops listening and removes the URL file.
  ~RunReport();
  RunReport(const RunReport&) = delete;
  RunReport& operator=(const RunReport&) = delete;

  // The last event: the exit status of the run.
  void stopped(int status);

 private:
  RunReport(ReportSettings settings, int events_fd, bool own_fd, bool several);
  void on_event(const metrics::Event& event);
  void write_line(std::string line);
  void write_url_file(const std::string& text);
  void rewrite_url_lines();

  ReportSettings settings_;
  int events_fd_;
  bool own_fd_;
  bool several_;
  bool url_written_{false};
  // Under start: the public URL of each ready tunnel, by name.
  std::map<std::string, std::string> urls_;
};

}  // namespace quorvantis::app
