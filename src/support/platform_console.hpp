#pragma once

#include <cstdio>
#include <functional>
#include <string_view>

namespace quorvantis::support::platform {

// Puts standard output and error into the state the writers below expect:
// on Windows binary mode, so pipes and files get "\n" line ends and the exact
// UTF-8 bytes, as on Linux. Called once at the start of main().
void PrepareStandardStreams();

// The program's arguments as UTF-8. Windows hands main() its arguments in
// the ANSI code page, so they are rebuilt from the UTF-16 command line there;
// elsewhere `argv` itself is returned. The storage lives until exit.
char** Utf8Arguments(int argc, char** argv);

// Writes UTF-8 text to stdout or stderr and flushes it. A Windows console
// gets the text through WriteConsoleW, since the console shows UTF-8 bytes
// written through the C runtime garbled; anything else gets the bytes.
void WriteStandardStream(std::FILE* stream, std::string_view text);

// From now on both standard streams' text goes to `sink` instead (a service
// has no console; its text goes to a log file). Called before any thread
// writes; `sink` must be safe to call from several threads.
void RedirectStandardStreams(std::function<void(std::string_view)> sink);

}  // namespace quorvantis::support::platform
