#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvantis::support::platform {

// File-system calls on UTF-8 paths. Each returns 0 on success or an errno
// value (for support::PathError); interrupted calls are retried inside.
// On Windows the paths are converted to UTF-16 so that names outside the
// ANSI code page work, and files are opened in binary mode.

// The separator this system writes between path elements; IsPathSeparator
// also accepts '/' on Windows.
inline constexpr char kPathSeparator =
#ifdef _WIN32
    '\\';
#else
    '/';
#endif
constexpr bool IsPathSeparator(char c) { return c == '/' || c == kPathSeparator; }

// EISDIR for a folder on every system (POSIX opens one and fails the read).
int OpenForRead(const std::string& path, int* fd);

// Creates or truncates `path` for writing, with `mode` for a new file where
// the system has POSIX permission bits.
int OpenForWrite(const std::string& path, unsigned mode, int* fd);

// Opens `path` for appending, creating it with `mode` when missing: each
// write lands at the end, whoever else appends.
int OpenForAppend(const std::string& path, unsigned mode, int* fd);

// Sets the permission bits of an open file (an older file keeps its own when
// opened). Windows has no such bits: a file there inherits the access rules
// of its folder, which for the per-user application data folder admit only
// that user, administrators and the system; nothing is changed.
int RestrictPermissions(int fd, unsigned mode);

int ReadSome(int fd, void* buffer, std::size_t size, std::size_t* got);
int WriteAll(int fd, const void* data, std::size_t size);
int SyncFile(int fd);
// The size in bytes of an open file.
int SizeOfOpen(int fd, std::uint64_t* size);
int CloseFile(int fd);
int RemoveFile(const std::string& path);

// Renames `from` to `to`, replacing an existing `to` in one step. (Not
// "ReplaceFile": windows.h defines that name as a macro.)
int MoveReplacing(const std::string& from, const std::string& to);

enum class PathKind { missing, directory, other };

// What is at `path`; ENOENT is reported as `missing`, not as an error.
int InspectPath(const std::string& path, PathKind* kind);

// Creates one folder (`mode` where the system has permission bits).
int MakeDir(const std::string& path, unsigned mode);

// The descriptor of standard input.
int StdinDescriptor();

}  // namespace quorvantis::support::platform
