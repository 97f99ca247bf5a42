/*
 * Checks reading of environment variables, raw and trimmed, by setting one and reading it back.
 * The environment is shared by the whole process, so each test has its own variable name and
 * unsets it at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/platform.hpp"
#include "support/env.hpp"

namespace qs = quorvantis::support;
using quorvantis::testing::SetEnv;
using quorvantis::testing::UnsetEnv;

TEST(Env, UnsetBlankAndTrimmed) {
  // Drops a value inherited from the calling shell, which would spoil the unset case.
  UnsetEnv("QV_TEST_ENV_VALUE");
  EXPECT_FALSE(qs::GetEnv("QV_TEST_ENV_VALUE").has_value());
  // Trimmed reading gives "" for an unset variable, so only GetEnv tells unset from empty.
  EXPECT_EQ(qs::GetEnvTrimmed("QV_TEST_ENV_VALUE"), "");

#ifndef _WIN32  // Windows has no empty variables
  SetEnv("QV_TEST_ENV_VALUE", "");
  EXPECT_EQ(qs::GetEnv("QV_TEST_ENV_VALUE"), std::optional<std::string>(""));
#endif

  SetEnv("QV_TEST_ENV_VALUE", " \t value \n");
  EXPECT_EQ(qs::GetEnv("QV_TEST_ENV_VALUE"), std::optional<std::string>(" \t value \n"));
  EXPECT_EQ(qs::GetEnvTrimmed("QV_TEST_ENV_VALUE"), "value");
  UnsetEnv("QV_TEST_ENV_VALUE");
}

TEST(Env, ValuesOutsideASCIIComeBackAsUTF8) {
  // Windows' narrow environment is in the ANSI code page, not UTF-8.
  const std::string value = "C:\\Users\\J\xC3\xBCrgen\\AppData \xE2\x9C\x93";
  SetEnv("QV_TEST_ENV_UTF8", value);
  EXPECT_EQ(qs::GetEnv("QV_TEST_ENV_UTF8"), value);
  UnsetEnv("QV_TEST_ENV_UTF8");
}
