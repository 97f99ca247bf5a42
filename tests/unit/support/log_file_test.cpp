#include "support/log_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/platform.hpp"

namespace quorvantis::support {
namespace {

class CappedLogFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.utf8(name); }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_.path() / name, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  quorvantis::testing::ScopedTempDir dir_{"qvlog"};
};

TEST_F(CappedLogFileTest, MovesAsideAtTheCapKeepingOneOlderFile) {
  auto log = CappedLogFile::Open(path("svc.log"), 10);
  ASSERT_TRUE(log) << log.error().message();
  (*log)->write("aaaa\n");
  (*log)->write("bbbb\n");  // exactly at the cap: still this file
  EXPECT_EQ(read("svc.log"), "aaaa\nbbbb\n");
  EXPECT_EQ(read("svc.log.1"), "<missing>");
  (*log)->write("cccc\n");
  EXPECT_EQ(read("svc.log.1"), "aaaa\nbbbb\n");
  EXPECT_EQ(read("svc.log"), "cccc\n");
  (*log)->write("dddd\n");
  (*log)->write("eeee\n");  // the older file is replaced, not kept forever
  EXPECT_EQ(read("svc.log.1"), "cccc\ndddd\n");
  EXPECT_EQ(read("svc.log"), "eeee\n");
  // A line longer than the cap is written whole into a file of its own.
  (*log)->write("0123456789abcdef\n");
  EXPECT_EQ(read("svc.log.1"), "eeee\n");
  EXPECT_EQ(read("svc.log"), "0123456789abcdef\n");
}

TEST_F(CappedLogFileTest, AnExistingFileIsAppendedToAndCountsTowardTheCap) {
  {
    std::ofstream old(dir_.path() / "svc.log", std::ios::binary);
    old << "earlier\n";
  }
  auto log = CappedLogFile::Open(path("svc.log"), 12);
  ASSERT_TRUE(log) << log.error().message();
  (*log)->write("now\n");
  EXPECT_EQ(read("svc.log"), "earlier\nnow\n");
  (*log)->write("x\n");
  EXPECT_EQ(read("svc.log.1"), "earlier\nnow\n");
  EXPECT_EQ(read("svc.log"), "x\n");
}

TEST_F(CappedLogFileTest, AFolderThatIsMissingIsAnError) {
  EXPECT_FALSE(CappedLogFile::Open(path("no/such/svc.log"), 10));
}

}  // namespace
}  // namespace quorvantis::support
