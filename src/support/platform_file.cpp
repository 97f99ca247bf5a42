#include "support/platform_file.hpp"

#include "support/platform_utf16.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace quorvantis::support::platform {

#ifdef _WIN32

namespace {

// The errno value closest to a Win32 error, for the calls that report those.
int ErrnoFromWin32(DWORD error) {
  // Several Win32 codes fold into one errno value, so the exact cause is lost here; codes without
  // a case become EIO.
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    default:
      return EIO;
  }
}

}  // namespace

int OpenForRead(const std::string& path, int* fd) {
  const std::wstring wide = Wide(path);
  *fd = _wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (*fd >= 0) return 0;
  // Saved at once, because later calls may overwrite errno.
  const int err = errno;
  // Windows refuses to open a folder ("permission denied"); say what it is.
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (err == EACCES && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return EISDIR;
  }
  return err;
}

int OpenForWrite(const std::string& path, unsigned, int* fd) {
  *fd = _wopen(Wide(path).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
               _S_IREAD | _S_IWRITE);
  // When the open fails the descriptor holds -1 and must not be used.
  return *fd < 0 ? errno : 0;
}

int OpenForAppend(const std::string& path, unsigned, int* fd) {
  *fd = _wopen(Wide(path).c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT,
               _S_IREAD | _S_IWRITE);
  return *fd < 0 ? errno : 0;
}

int RestrictPermissions(int, unsigned) { return 0; }

int ReadSome(int fd, void* buffer, std::size_t size, std::size_t* got) {
  // _read counts in unsigned but returns int, so a request is capped at 1073741824 bytes to keep
  // the result in range. A larger buffer is filled by calling again.
  const unsigned want = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
  const int n = _read(fd, buffer, want);
  // A result of 0 is the end of the file: the call succeeds and *got is 0.
  if (n < 0) return errno;
  *got = static_cast<std::size_t>(n);
  return 0;
}

int WriteAll(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    // Same cap as in ReadSome: 3 GiB goes out as three chunks of 1 GiB if each is written in full.
    const unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
    const int n = _write(fd, at, chunk);
    if (n < 0) return errno;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int SyncFile(int fd) { return _commit(fd) != 0 ? errno : 0; }
int SizeOfOpen(int fd, std::uint64_t* size) {
  struct _stat64 st {};
  if (_fstat64(fd, &st) != 0) return errno;
  *size = static_cast<std::uint64_t>(st.st_size);
  return 0;
}
int CloseFile(int fd) { return _close(fd) != 0 ? errno : 0; }
int RemoveFile(const std::string& path) { return _wunlink(Wide(path).c_str()) != 0 ? errno : 0; }

int MoveReplacing(const std::string& from, const std::string& to) {
  if (MoveFileExW(Wide(from).c_str(), Wide(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return 0;
  }
  // MoveFileExW reports through GetLastError and leaves errno alone, hence the mapping.
  return ErrnoFromWin32(GetLastError());
}

int InspectPath(const std::string& path, PathKind* kind) {
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const int err = ErrnoFromWin32(GetLastError());
    // ERROR_PATH_NOT_FOUND maps to ENOENT too, so a path whose parent folder is absent also counts
    // as missing. On other errors *kind is left unset.
    if (err != ENOENT) return err;
    *kind = PathKind::missing;
    return 0;
  }
  *kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::directory : PathKind::other;
  return 0;
}

int MakeDir(const std::string& path, unsigned) {
  return _wmkdir(Wide(path).c_str()) != 0 ? errno : 0;
}

int StdinDescriptor() { return _fileno(stdin); }

#else

int OpenForRead(const std::string& path, int* fd) {
  *fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return *fd < 0 ? errno : 0;
}

// The mode applies just to a file this call creates, and the process umask can clear bits from it.
int OpenForWrite(const std::string& path, unsigned mode, int* fd) {
  *fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  return *fd < 0 ? errno : 0;
}

int OpenForAppend(const std::string& path, unsigned mode, int* fd) {
  *fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode));
  return *fd < 0 ? errno : 0;
}

int RestrictPermissions(int fd, unsigned mode) {
  // fchmod ignores the umask and works on existing files, so the mode takes effect exactly as
  // given.
  return ::fchmod(fd, static_cast<mode_t>(mode)) != 0 ? errno : 0;
}

// May return fewer bytes than asked for; callers loop until *got is 0, which marks the end of the
// file.
int ReadSome(int fd, void* buffer, std::size_t size, std::size_t* got) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) {
      *got = static_cast<std::size_t>(n);
      return 0;
    }
    // EINTR means a signal arrived before any data was read, so repeating loses nothing.
    if (errno != EINTR) return errno;
  }
}

// write may accept part of the data, so the loop continues from the first unwritten byte. After an
// error, earlier bytes may already be in the file.
int WriteAll(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int SyncFile(int fd) { return ::fsync(fd) != 0 ? errno : 0; }
int SizeOfOpen(int fd, std::uint64_t* size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  *size = static_cast<std::uint64_t>(st.st_size);
  return 0;
}
int CloseFile(int fd) { return ::close(fd) != 0 ? errno : 0; }
int RemoveFile(const std::string& path) { return ::unlink(path.c_str()) != 0 ? errno : 0; }

int MoveReplacing(const std::string& from, const std::string& to) {
  // rename works within one file system; across two it fails with EXDEV.
  return std::rename(from.c_str(), to.c_str()) != 0 ? errno : 0;
}

int InspectPath(const std::string& path, PathKind* kind) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder is a directory and a dangling link is
  // missing.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return errno;
    *kind = PathKind::missing;
    return 0;
  }
  *kind = S_ISDIR(st.st_mode) ? PathKind::directory : PathKind::other;
  return 0;
}

int MakeDir(const std::string& path, unsigned mode) {
  // Parents are not created, and an existing path gives EEXIST.
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 ? errno : 0;
}

int StdinDescriptor() { return STDIN_FILENO; }

#endif

}  // namespace quorvantis::support::platform
