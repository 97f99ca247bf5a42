#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace quorvantis::support::platform {

// Whether the program drives the operating system's service manager itself
// (Windows' service control manager). Elsewhere services are systemd units,
// driven through systemctl, and these calls fail.
#ifdef _WIN32
inline constexpr bool kOwnServiceManager = true;
#else
inline constexpr bool kOwnServiceManager = false;
#endif

struct ServiceDefinition {
  std::string name;          // the service's key name
  std::string display_name;  // shown by the services console
  std::string command_line;  // the program and its arguments, quoted
};

// Creates the service (started with the system, as LocalSystem), with
// recovery actions that restart it after 2 s.
Status InstallService(const ServiceDefinition& definition);
// Stops the service if it runs, then deletes it, and waits up to 10 s for
// the manager to remove the entry: true once it is gone, false while it is
// still marked for deletion (some program holds a handle to it).
Result<bool> UninstallService(const std::string& name);
// The installed command line of the service, split as the program reads it.
Result<std::vector<std::string>> ServiceArguments(const std::string& name);
Status StartServiceNamed(const std::string& name);
// Asks the service to stop and waits up to 30 s for it.
Status StopServiceNamed(const std::string& name);
// "running", "stopped", "start pending", "stop pending" ...
Result<std::string> ServiceState(const std::string& name);

// Runs `body` as service `name` under the service manager, which must have
// started this process; `body` runs on the calling thread, the dispatcher on
// a thread of its own. A stop or shutdown request raises SIGINT: the same
// orderly end as Ctrl+C. The service reports stopped with `body`'s status.
Result<int> RunAsService(const std::string& name, const std::function<int()>& body);

// A stop request before the run listens for SIGINT itself (during the file
// load at start) would end the process by SIGINT's default action, leaving
// nothing orderly. HoldStopRequests installs a handler that only records a
// SIGINT; ReplayHeldStop, called once the run's own handler is in place,
// raises a recorded one again. Both work on every system.
void HoldStopRequests();
void ReplayHeldStop();

// Writes an error to the Application event log, under the service's name.
void ReportServiceError(const std::string& name, std::string_view text);

// A command line argument quoted as the C runtime reads it back.
std::string QuoteArgument(std::string_view arg);

}  // namespace quorvantis::support::platform
