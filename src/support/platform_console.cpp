/*
 * Hides how platforms differ in program arguments and standard streams. Output goes to the
 * redirect sink if one is set; otherwise Windows consoles get UTF-16 through the console API, and
 * everything else gets the bytes through the C runtime with a flush.
 */
#include "support/platform_console.hpp"

#include "support/platform_utf16.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>

#include <memory>
#include <string>
#include <vector>
#endif

namespace quorvantis::support::platform {

namespace {
std::function<void(std::string_view)>& redirected() {
  static std::function<void(std::string_view)> sink;
  return sink;
}
}  // namespace

// An empty function ends the redirection. The sink is replaced without a lock, so no other thread
// may be writing meanwhile.
void RedirectStandardStreams(std::function<void(std::string_view)> sink) {
  redirected() = std::move(sink);
}

#ifdef _WIN32

namespace {

// The console behind `stream`, or nullptr when it is a pipe, a file or a
// device of another kind.
HANDLE ConsoleOf(std::FILE* stream) {
  // GetConsoleMode succeeds only on console handles, which is what tells a console from a pipe or
  // file.
  const HANDLE handle = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
    return nullptr;
  }
  return handle;
}

// Returns false when conversion or writing fails, so that the caller can fall back to writing the
// bytes. The loop is there because one call may accept only part of the text.
bool WriteConsoleText(HANDLE console, std::string_view text) {
  if (text.empty()) return true;
  const std::wstring wide = Wide(text);
  if (wide.empty()) return false;
  const wchar_t* at = wide.data();
  DWORD left = static_cast<DWORD>(wide.size());
  while (left > 0) {
    DWORD written = 0;
    if (!WriteConsoleW(console, at, left, &written, nullptr) || written == 0) return false;
    at += written;
    left -= written;
  }
  return true;
}

}  // namespace

// Rebuilds the arguments as UTF-8 from the wide command line, and returns argv itself when
// splitting fails or the counts differ.
char** Utf8Arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return argv;
  if (count != argc) {
    LocalFree(wide);
    return argv;
  }
  // Static, because the returned pointers refer to these strings after the function returns.
  static std::vector<std::string> storage;
  static std::vector<char*> pointers;
  for (int i = 0; i < count; ++i) storage.push_back(Utf8(wide[i]));
  LocalFree(wide);
  // Pointers are taken only once storage is full, since a growing vector moves its strings and
  // would leave earlier pointers dangling.
  for (std::string& arg : storage) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  return pointers.data();
}

// Binary mode stops the C runtime from turning "\n" into "\r\n".
void PrepareStandardStreams() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void WriteStandardStream(std::FILE* stream, std::string_view text) {
  if (const auto& sink = redirected()) {
    sink(text);
    return;
  }
  if (HANDLE console = ConsoleOf(stream)) {
    // Bytes buffered in the C runtime go first so that the order holds.
    std::fflush(stream);
    if (WriteConsoleText(console, text)) return;
  }
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

#else

char** Utf8Arguments(int, char** argv) { return argv; }

void PrepareStandardStreams() {}

void WriteStandardStream(std::FILE* stream, std::string_view text) {
  if (const auto& sink = redirected()) {
    sink(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

#endif

}  // namespace quorvantis::support::platform
