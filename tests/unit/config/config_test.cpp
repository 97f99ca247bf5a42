/*
 * Checks that the settings view taken from a config record carries its values across, and that the
 * view's port text replaces a zero or negative port with the record's default.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "config/config.hpp"

namespace qc = quorvantis::config;
using namespace std::chrono_literals;

TEST(RuntimeSettings, ViewsEachFieldOfItsRecord) {
  // Each field gets its own number, so two fields swapped in the view would show up as a mismatch.
  qc::Config record;
  record.PingInterval = 1s;
  record.PingTimeout = 2s;
  record.SmuxInterval = 3s;
  record.SmuxTimeout = 4s;
  record.WatchInterval = 5s;
  record.QUICPort = 6;
  record.DTLSPort = 7;
  record.BackoffInitial = 8s;
  record.BackoffMax = 9s;
  const qc::RuntimeSettings view = record.GetRuntimeSettings();
  EXPECT_EQ(view.PingInterval, 1s);
  EXPECT_EQ(view.PingTimeout, 2s);
  EXPECT_EQ(view.SmuxKeepAliveInterval, 3s);
  EXPECT_EQ(view.SmuxKeepAliveTimeout, 4s);
  EXPECT_EQ(view.WatchInterval, 5s);
  EXPECT_EQ(view.QUICPortString(), "6");
  EXPECT_EQ(view.DTLSPortString(), "7");
  EXPECT_EQ(view.BackoffInitial, 8s);
  EXPECT_EQ(view.BackoffMax, 9s);

  // A default-made view is the default record's: it keeps no defaults apart.
  EXPECT_EQ(qc::RuntimeSettings(), qc::Config().GetRuntimeSettings());
  // Shows that the comparison can also fail, so the equality above means something.
  EXPECT_NE(qc::RuntimeSettings(), view);
}

TEST(RuntimeSettings, PortTextFallsBackToTheRecordsDefaultPort) {
  qc::RuntimeSettings view;
  view.QUICPort = 0;
  view.DTLSPort = -1;
  EXPECT_EQ(view.QUICPortString(), std::to_string(qc::Config().QUICPort));
  EXPECT_EQ(view.DTLSPortString(), std::to_string(qc::Config().DTLSPort));
  // The literals pin the defaults themselves; the two checks above would follow a changed record
  // default without complaint.
  EXPECT_EQ(view.QUICPortString(), "8443");
  EXPECT_EQ(view.DTLSPortString(), "443");
}
