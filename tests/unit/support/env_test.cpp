#include <gtest/gtest.h>

#include <cstdlib>

#include "support/env.hpp"

namespace qs = quorvantis::support;

TEST(Env, UnsetBlankAndTrimmed) {
  ::unsetenv("QV_TEST_ENV_VALUE");
  EXPECT_FALSE(qs::GetEnv("QV_TEST_ENV_VALUE").has_value());
  EXPECT_EQ(qs::GetEnvTrimmed("QV_TEST_ENV_VALUE"), "");

  ::setenv("QV_TEST_ENV_VALUE", "", 1);
  EXPECT_EQ(qs::GetEnv("QV_TEST_ENV_VALUE"), std::optional<std::string>(""));

  ::setenv("QV_TEST_ENV_VALUE", " \t value \n", 1);
  EXPECT_EQ(qs::GetEnv("QV_TEST_ENV_VALUE"), std::optional<std::string>(" \t value \n"));
  EXPECT_EQ(qs::GetEnvTrimmed("QV_TEST_ENV_VALUE"), "value");
  ::unsetenv("QV_TEST_ENV_VALUE");
}
