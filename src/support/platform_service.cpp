#include "support/platform_service.hpp"

#include <fmt/format.h>

#include <csignal>

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <system_error>

#include "support/platform_utf16.hpp"
#endif

namespace quorvantis::support::platform {

std::string QuoteArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  // Backslashes are literal unless they come before a quote, where each
  // counts twice; so those, and the ones before the closing quote, double.
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

namespace {
volatile std::sig_atomic_t g_held_stop = 0;

extern "C" void HoldStop(int) {
  g_held_stop = 1;
  // Windows resets a handler to the default before calling it.
  std::signal(SIGINT, HoldStop);
}
}  // namespace

void HoldStopRequests() { std::signal(SIGINT, HoldStop); }

void ReplayHeldStop() {
  if (g_held_stop == 0) return;
  g_held_stop = 0;
  std::raise(SIGINT);
}

#ifdef _WIN32

namespace {

Error LastError(std::string_view what) {
  const std::error_code code(static_cast<int>(GetLastError()), std::system_category());
  return Error(fmt::format("{}: {}", what, code.message()), code);
}

struct ScHandle {
  SC_HANDLE handle;
  explicit ScHandle(SC_HANDLE h) : handle(h) {}
  ~ScHandle() {
    if (handle != nullptr) CloseServiceHandle(handle);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  explicit operator bool() const { return handle != nullptr; }
};

Result<std::unique_ptr<ScHandle>> OpenNamed(const std::string& name, DWORD access) {
  auto manager = std::make_unique<ScHandle>(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!*manager) return fail(LastError("open the service manager"));
  auto service =
      std::make_unique<ScHandle>(OpenServiceW(manager->handle, Wide(name).c_str(), access));
  if (!*service) return fail(LastError("open service " + name));
  return service;
}

const char* StateWord(DWORD state) {
  switch (state) {
    case SERVICE_RUNNING:
      return "running";
    case SERVICE_STOPPED:
      return "stopped";
    case SERVICE_START_PENDING:
      return "start pending";
    case SERVICE_STOP_PENDING:
      return "stop pending";
    case SERVICE_PAUSED:
      return "paused";
    default:
      return "changing";
  }
}

// The one service this process runs. The service manager calls Main on a
// thread of its own, which ends once the service has stopped; the body runs
// on the process's main thread instead (see RunAsService), and Main waits
// for it.
struct ServiceRun {
  std::wstring name;
  SERVICE_STATUS_HANDLE handle{nullptr};
  HANDLE started{nullptr};           // set by Main, registered or not
  HANDLE finished{nullptr};          // set once the body has returned
  std::atomic<bool> running{false};  // the body runs and takes a stop
  int status{0};
  bool registered{false};
};
ServiceRun* g_service = nullptr;

void Report(DWORD state, int exit_code, DWORD wait_hint) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  // A non-zero status is a failure, which the recovery actions answer.
  status.dwWin32ExitCode = exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = static_cast<DWORD>(exit_code);
  status.dwWaitHint = wait_hint;
  SetServiceStatus(g_service->handle, &status);
}

DWORD WINAPI Control(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // A stop that comes as the body returns has nothing left to stop.
      if (!g_service->running) return NO_ERROR;
      Report(SERVICE_STOP_PENDING, 0, 30000);
      // The program's own Ctrl+C path: every tunnel is stopped and deleted.
      std::raise(SIGINT);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI Main(DWORD, LPWSTR*) {
  g_service->handle = RegisterServiceCtrlHandlerExW(g_service->name.c_str(), Control, nullptr);
  g_service->registered = g_service->handle != nullptr;
  if (g_service->registered) {
    g_service->running = true;
    Report(SERVICE_RUNNING, 0, 0);
  }
  SetEvent(g_service->started);
  if (!g_service->registered) return;
  WaitForSingleObject(g_service->finished, INFINITE);
  Report(SERVICE_STOPPED, g_service->status, 0);
}

struct Dispatch {
  SERVICE_TABLE_ENTRYW* table;
  DWORD error{0};
};

DWORD WINAPI RunDispatcher(void* argument) {
  auto* dispatch = static_cast<Dispatch*>(argument);
  if (!StartServiceCtrlDispatcherW(dispatch->table)) dispatch->error = GetLastError();
  return 0;
}

}  // namespace

Status InstallService(const ServiceDefinition& definition) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) return fail(LastError("open the service manager"));
  const std::wstring name = Wide(definition.name);
  ScHandle service(CreateServiceW(
      manager.handle, name.c_str(), Wide(definition.display_name).c_str(), SERVICE_ALL_ACCESS,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
      Wide(definition.command_line).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) return fail(LastError("create service " + definition.name));

  std::wstring description = L"Publishes local services through the quorvantis relay.";
  SERVICE_DESCRIPTIONW text{description.data()};
  ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_DESCRIPTION, &text);
  SC_ACTION restart[3] = {
      {SC_ACTION_RESTART, 2000}, {SC_ACTION_RESTART, 2000}, {SC_ACTION_RESTART, 2000}};
  SERVICE_FAILURE_ACTIONSW actions{};
  actions.dwResetPeriod = 24 * 60 * 60;
  actions.cActions = 3;
  actions.lpsaActions = restart;
  if (!ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_FAILURE_ACTIONS, &actions)) {
    Error error = LastError("set the recovery actions of " + definition.name);
    DeleteService(service.handle);
    return fail(std::move(error));
  }
  // Also a stop with a non-zero status counts as a failure, not only a crash.
  SERVICE_FAILURE_ACTIONS_FLAG on_error{TRUE};
  ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_error);
  return {};
}

Result<bool> UninstallService(const std::string& name) {
  {
    auto service = OpenNamed(name, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
    if (!service) return fail(std::move(service.error()));
    SERVICE_STATUS status{};
    ControlService((*service)->handle, SERVICE_CONTROL_STOP, &status);
    for (int i = 0; i < 300 && QueryServiceStatus((*service)->handle, &status) &&
                    status.dwCurrentState != SERVICE_STOPPED;
         ++i) {
      Sleep(100);
    }
    if (!DeleteService((*service)->handle)) return fail(LastError("delete service " + name));
  }
  // DeleteService only marks the entry: the manager removes it once no
  // handle to it is open (ours is closed now; the stopped service's process
  // holds its own until it has ended). Until then the name cannot be
  // installed again.
  const std::wstring wide = Wide(name);
  for (int i = 0; i < 100; ++i) {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return fail(LastError("open the service manager"));
    ScHandle service(OpenServiceW(manager.handle, wide.c_str(), SERVICE_QUERY_STATUS));
    if (!service && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return true;
    Sleep(100);
  }
  return false;
}

Result<std::vector<std::string>> ServiceArguments(const std::string& name) {
  auto service = OpenNamed(name, SERVICE_QUERY_CONFIG);
  if (!service) return fail(std::move(service.error()));
  DWORD needed = 0;
  QueryServiceConfigW((*service)->handle, nullptr, 0, &needed);
  // QUERY_SERVICE_CONFIGW and the strings it points into, in one block.
  std::vector<std::uint64_t> block(needed / sizeof(std::uint64_t) + 1);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(block.data());
  if (!QueryServiceConfigW((*service)->handle, config,
                           static_cast<DWORD>(block.size() * sizeof(std::uint64_t)), &needed)) {
    return fail(LastError("query the configuration of service " + name));
  }
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(config->lpBinaryPathName, &count);
  if (argv == nullptr) return fail(LastError("read the command line of service " + name));
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(Utf8(argv[i]));
  LocalFree(argv);
  return args;
}

Status StartServiceNamed(const std::string& name) {
  auto service = OpenNamed(name, SERVICE_START);
  if (!service) return fail(std::move(service.error()));
  if (!StartServiceW((*service)->handle, 0, nullptr)) {
    return fail(LastError("start service " + name));
  }
  return {};
}

Status StopServiceNamed(const std::string& name) {
  auto service = OpenNamed(name, SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!service) return fail(std::move(service.error()));
  SERVICE_STATUS status{};
  if (!ControlService((*service)->handle, SERVICE_CONTROL_STOP, &status)) {
    return fail(LastError("stop service " + name));
  }
  for (int i = 0; i < 300; ++i) {
    if (!QueryServiceStatus((*service)->handle, &status)) break;
    if (status.dwCurrentState == SERVICE_STOPPED) return {};
    Sleep(100);
  }
  return fail("service " + name + " did not stop within 30 s");
}

Result<std::string> ServiceState(const std::string& name) {
  auto service = OpenNamed(name, SERVICE_QUERY_STATUS);
  if (!service) return fail(std::move(service.error()));
  SERVICE_STATUS status{};
  if (!QueryServiceStatus((*service)->handle, &status)) {
    return fail(LastError("query service " + name));
  }
  return std::string(StateWord(status.dwCurrentState));
}

Result<int> RunAsService(const std::string& name, const std::function<int()>& body) {
  ServiceRun run{.name = Wide(name)};
  run.started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  run.finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (run.started == nullptr || run.finished == nullptr) return fail(LastError("create an event"));
  g_service = &run;
  std::wstring table_name = run.name;
  SERVICE_TABLE_ENTRYW table[] = {{table_name.data(), Main}, {nullptr, nullptr}};
  // The dispatcher gets a thread of its own, and the body runs here. On
  // the manager's thread, which ends when the service stops, the body's
  // thread-local objects would be destroyed at that thread's end, and this
  // toolchain's threads library runs their destructors after it has freed
  // their storage: a write to freed memory, now and then a crash inside the
  // thread's end that leaves a lock of the library taken, and then the
  // process's exit waits on that lock for good (seen under wine). The main
  // thread's thread-local objects are never destroyed that way.
  // Static: without a registered service the dispatcher outlives this call.
  static Dispatch dispatch;
  dispatch = Dispatch{.table = table};
  HANDLE dispatcher = CreateThread(nullptr, 0, RunDispatcher, &dispatch, 0, nullptr);
  if (dispatcher == nullptr) {
    Error error = LastError("start the service dispatcher");
    g_service = nullptr;
    CloseHandle(run.started);
    CloseHandle(run.finished);
    return fail(std::move(error));
  }
  HANDLE waits[] = {run.started, dispatcher};
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 && run.registered) {
    run.status = body();
    run.running = false;
    SetEvent(run.finished);
  }
  // Once the service has reported stopped the dispatcher returns; without
  // a registered service it would wait on for good and ends with the process.
  if (run.registered) WaitForSingleObject(dispatcher, INFINITE);
  CloseHandle(dispatcher);
  CloseHandle(run.started);
  CloseHandle(run.finished);
  g_service = nullptr;
  if (!run.registered && dispatch.error != 0) {
    SetLastError(dispatch.error);
    return fail(LastError("connect to the service manager"));
  }
  if (!run.registered) return fail("the service manager did not start service " + name);
  return run.status;
}

void ReportServiceError(const std::string& name, std::string_view text) {
  HANDLE source = RegisterEventSourceW(nullptr, Wide(name).c_str());
  if (source == nullptr) return;
  const std::wstring wide = Wide(text);
  const wchar_t* strings[] = {wide.c_str()};
  ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

#else

namespace {
Error NoManager() { return Error("this system's services are systemd units"); }
}  // namespace

Status InstallService(const ServiceDefinition&) { return fail(NoManager()); }
Result<bool> UninstallService(const std::string&) { return fail(NoManager()); }
Result<std::vector<std::string>> ServiceArguments(const std::string&) { return fail(NoManager()); }
Status StartServiceNamed(const std::string&) { return fail(NoManager()); }
Status StopServiceNamed(const std::string&) { return fail(NoManager()); }
Result<std::string> ServiceState(const std::string&) { return fail(NoManager()); }
Result<int> RunAsService(const std::string&, const std::function<int()>&) {
  return fail(NoManager());
}
void ReportServiceError(const std::string&, std::string_view) {}

#endif

}  // namespace quorvantis::support::platform
