/*
 * Gathers the CPU time, resident memory, open handle or descriptor count and start time of the
 * calling process, from Win32 calls on Windows and from /proc elsewhere. The sources are read one
 * after another, and one that cannot be opened or queried leaves its fields empty without stopping
 * the rest. Nothing is kept between calls.
 */
#include "metrics/process.hpp"

#ifdef _WIN32
#include <windows.h>
// windows.h first
#include <psapi.h>
#else
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>
#endif

namespace quorvantis::metrics {

#ifdef _WIN32

namespace {
std::uint64_t ticks(FILETIME t) {
  // FILETIME holds its 64-bit count as two 32-bit halves; the high one is widened before the
  // shift, or its bits would be lost.
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}
}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats stats;
  HANDLE self = GetCurrentProcess();
  FILETIME created{}, exited{}, kernel{}, user{};
  if (GetProcessTimes(self, &created, &exited, &kernel, &user) != 0) {
    stats.cpu_seconds = static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
    // FILETIME counts 100 ns from 1601; the Unix epoch is 11644473600 s later.
    stats.start_time_seconds = static_cast<double>(ticks(created)) / 1e7 - 11644473600.0;
  }
  PROCESS_MEMORY_COUNTERS memory{};
  if (K32GetProcessMemoryInfo(self, &memory, sizeof memory) != 0) {
    stats.resident_bytes = memory.WorkingSetSize;
  }
  DWORD handles = 0;
  // A running process always holds handles: none means the system (wine)
  // does not count them.
  if (GetProcessHandleCount(self, &handles) != 0 && handles > 0) stats.open_fds = handles;
  return stats;
}

#else

ProcessStats ReadProcessStats() {
  ProcessStats stats;
  const long hz = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  std::ifstream stat_file("/proc/self/stat");
  std::string line;
  if (hz > 0 && std::getline(stat_file, line)) {
    // The command name (field 2) may hold blanks; the fields after it do not.
    const auto close = line.rfind(')');
    if (close != std::string::npos) {
      std::istringstream rest(line.substr(close + 2));
      std::vector<std::string> fields{std::istream_iterator<std::string>(rest),
                                      std::istream_iterator<std::string>()};
      // fields[0] is field 3 (state): utime 14, stime 15, starttime 22, rss 24.
      if (fields.size() > 21) {
        // An index is the field number less 3, so utime is fields[11] and rss fields[21]. Times
        // are in clock ticks: 250 ticks at 100 per second give 2.5 s.
        stats.cpu_seconds =
            static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) / hz;
        stats.resident_bytes = std::stoull(fields[21]) * static_cast<std::uint64_t>(page);
        // starttime counts ticks from boot, so the boot time is needed to place it on the Unix
        // clock.
        std::ifstream boot("/proc/stat");
        std::string key;
        while (boot >> key) {
          if (key == "btime") {
            double btime = 0;
            if (boot >> btime) {
              stats.start_time_seconds = btime + static_cast<double>(std::stoull(fields[19])) / hz;
            }
            break;
          }
          // Drops the rest of an unwanted line; key is mere scratch space here.
          std::getline(boot, key);
        }
      }
    }
  }
  std::error_code ec;
  std::uint64_t fds = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++fds;
  }
  // An error part way through would leave too low a count, so the field then stays empty.
  if (!ec) stats.open_fds = fds;
  return stats;
}

#endif

}  // namespace quorvantis::metrics
