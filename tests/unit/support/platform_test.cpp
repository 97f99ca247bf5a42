#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/platform.hpp"
#include "support/oserror.hpp"
#include "support/platform_errors.hpp"
#include "support/platform_file.hpp"
#include "support/platform_random.hpp"
#include "support/platform_time.hpp"

namespace platform = quorvantis::support::platform;

namespace {

// GoogleTest builds a new fixture for each test, so each one starts with its own empty directory
// and can reuse names such as "file".
class PlatformFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = quorvantis::testing::MakeTempDir("qvplat"); }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Paths go to the helpers as UTF-8 text, as the client hands them over.
  std::string path(const std::string& name) const {
    // u8string yields UTF-8 on every system, whereas string() on Windows would use the narrow code
    // page. Its char8_t elements are then copied into a plain std::string.
    const std::u8string text = (dir_ / name).u8string();
    return std::string(text.begin(), text.end());
  }
  std::string read(const std::string& name) const {
    int fd = -1;
    // ASSERT macros need a void function, so a failed open is reported as a text that no expected
    // content equals.
    if (platform::OpenForRead(path(name), &fd) != 0) return "<cannot open>";
    std::string out;
    char buffer[256];
    std::size_t got = 0;
    // Success with zero bytes means end of file; longer files take several rounds of the buffer.
    while (platform::ReadSome(fd, buffer, sizeof buffer, &got) == 0 && got > 0)
      out.append(buffer, got);
    platform::CloseFile(fd);
    return out;
  }
  // A failing ASSERT leaves only this helper, and the calling test carries on.
  void write(const std::string& p, const std::string& data) const {
    int fd = -1;
    ASSERT_EQ(platform::OpenForWrite(p, 0600, &fd), 0) << p;
    ASSERT_EQ(platform::WriteAll(fd, data.data(), data.size()), 0);
    ASSERT_EQ(platform::SyncFile(fd), 0);
    ASSERT_EQ(platform::CloseFile(fd), 0);
  }
  std::filesystem::path dir_;
};

TEST_F(PlatformFiles, WriteReplaceAndReadBackExactBytes) {
  // Non-ASCII names and "\n" bytes must survive unchanged on every system.
  const std::string name =
      "d\xC3\xBC"
      "r";
  ASSERT_EQ(platform::MakeDir(path(name), 0700), 0);
  const std::string target = path(name) + "/a.yml";
  write(target, "old\n");
  // The new content is written beside the target and then moved over it. As the target already
  // exists, the move must overwrite it and not fail.
  write(target + ".tmp", "new\nline\n");
  ASSERT_EQ(platform::MoveReplacing(target + ".tmp", target), 0);
  EXPECT_EQ(read(name + "/a.yml"), "new\nline\n");

  int fd = -1;
  ASSERT_EQ(platform::OpenForRead(target, &fd), 0);
  char buffer[64];
  std::size_t got = 0;
  ASSERT_EQ(platform::ReadSome(fd, buffer, sizeof buffer, &got), 0);
  EXPECT_EQ(std::string(buffer, got), "new\nline\n");
  // The first read took all the content, so this one must report the end as success with got set
  // to 0, not as an error.
  ASSERT_EQ(platform::ReadSome(fd, buffer, sizeof buffer, &got), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(platform::CloseFile(fd), 0);
  EXPECT_EQ(platform::RemoveFile(target), 0);
}

TEST_F(PlatformFiles, InspectAndFailuresAsErrno) {
  ASSERT_EQ(platform::MakeDir(path("sub"), 0700), 0);
  write(path("file"), "x");
  struct Case {
    std::string name;
    platform::PathKind kind;
  };
  // A missing path is an answer and not a failure: InspectPath still returns 0 for it.
  const Case cases[] = {{"sub", platform::PathKind::directory},
                        {"file", platform::PathKind::other},
                        {"none", platform::PathKind::missing}};
  for (const Case& c : cases) {
    // Reset for each row, so a kind left from the previous one cannot satisfy the check.
    platform::PathKind kind{};
    EXPECT_EQ(platform::InspectPath(path(c.name), &kind), 0) << c.name;
    EXPECT_EQ(kind, c.kind) << c.name;
  }
  int fd = -1;
  EXPECT_EQ(platform::OpenForRead(path("none"), &fd), ENOENT);
  EXPECT_EQ(platform::MakeDir(path("sub"), 0700), EEXIST);
  EXPECT_EQ(platform::MoveReplacing(path("none"), path("other")), ENOENT);
  // The errno values read as the system's own words, and compare as errc.
  const auto error = quorvantis::support::PathError("open", "x", ENOENT);
  EXPECT_EQ(error.message(), "open x: no such file or directory");
  EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
}

TEST(PlatformRandom, FillsAndDiffers) {
  std::uint8_t a[32] = {};
  std::uint8_t b[32] = {};
  ASSERT_TRUE(platform::SecureRandomBytes(a, sizeof a));
  ASSERT_TRUE(platform::SecureRandomBytes(b, sizeof b));
  // 256 random bits repeating, or all zero, means no generator at all.
  EXPECT_NE(std::string(a, a + sizeof a), std::string(b, b + sizeof b));
  EXPECT_NE(std::string(a, a + sizeof a), std::string(sizeof a, '\0'));
  // A request for zero bytes counts as success.
  EXPECT_TRUE(platform::SecureRandomBytes(a, 0));
}

TEST(PlatformTime, LocalTimeOfAKnownInstant) {
  std::tm local{};
  // Within a day of 2001-09-09 01:46:40 UTC in any time zone.
  ASSERT_TRUE(platform::LocalTime(1000000000, &local));
  // tm_year counts from 1900 and tm_mon from 0, so 101 and 8 mean September 2001. The day is 8
  // where local time is far enough behind UTC, otherwise 9.
  EXPECT_EQ(local.tm_year, 101);
  EXPECT_EQ(local.tm_mon, 8);
  EXPECT_GE(local.tm_mday, 8);
  EXPECT_LE(local.tm_mday, 9);
}

TEST(PlatformErrors, ConnectionRefusedIsRecognised) {
#ifdef _WIN32
  EXPECT_TRUE(platform::IsConnectionRefused(10061));  // WSAECONNREFUSED
#else
  EXPECT_TRUE(platform::IsConnectionRefused(ECONNREFUSED));
#endif
  EXPECT_FALSE(platform::IsConnectionRefused(0));
  EXPECT_FALSE(platform::IsConnectionRefused(ETIMEDOUT));
}

TEST(PlatformErrors, ResetWhileConnectingOnlyWhereTheConnectReportsIt) {
#ifdef _WIN32
  EXPECT_TRUE(platform::IsResetWhileConnecting(64));     // ERROR_NETNAME_DELETED
  EXPECT_TRUE(platform::IsResetWhileConnecting(10054));  // WSAECONNRESET
  EXPECT_FALSE(platform::IsResetWhileConnecting(10061));
#else
  EXPECT_FALSE(platform::IsResetWhileConnecting(ECONNRESET));
#endif
  EXPECT_FALSE(platform::IsResetWhileConnecting(0));
}

}  // namespace
