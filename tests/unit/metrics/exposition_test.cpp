/*
 * Checks the text that Render() makes from a Registry, and the verdict that CheckReady() draws
 * from the same per-tunnel fields. The tests write those fields directly through the references
 * that registry.tunnel() hands out. Where silence matters they pass in a made-up time point, so an
 * age such as 41 s needs no waiting. The golden test compares long stretches of text, so a changed
 * metric order, help line or number format fails it. The readiness test walks one registry through
 * a chain of states, each built on the one before, so its steps cannot be reordered freely.
 */
#include <gtest/gtest.h>

#include "metrics/exposition.hpp"
#include "metrics/registry.hpp"

namespace qm = quorvantis::metrics;
using namespace std::chrono_literals;

namespace {

// Returns the registry's own entry, so a test goes on changing the tunnel in place. session_live
// and last_heard are left alone: a new tunnel from here is served and found but not yet up, which
// the readiness test relies on for its "no live data-plane session" step.
qm::TunnelMetrics& tunnel(qm::Registry& registry, std::string_view id) {
  qm::TunnelMetrics& t = registry.tunnel(id);
  t.protocol = "http";
  t.public_url = "https://a.example/";
  t.current = true;
  t.found = true;
  return t;
}

// Stops after the space that precedes the count, so a search for it shows that a histogram is
// present whatever its first bucket holds.
constexpr std::string_view kHistogramHead = R"(_bucket{le="0.005"} )";

}  // namespace

TEST(Exposition, GoldenTextOfOneTunnel) {
  qm::Registry registry;
  const auto now = qm::Clock::time_point{} + 100s;
  qm::TunnelMetrics& t = tunnel(registry, "t1");
  t.session_live = true;
  // One second of silence is within the silence_limit a tunnel starts with, which is why
  // quorvantis_tunnel_up is 1 in the expected text.
  t.last_heard = now - 1s;
  qm::Increment(t.dials, "ok", 2);
  qm::Increment(t.dials, "refused");
  qm::Increment(t.reconnects, "keepalive");
  // Buckets are cumulative. 0.2 is first counted at le="0.25" and 3 at le="5", while 100 lies
  // above the last bound of 30 and shows only in +Inf. The counts therefore step through 1, 2 and
  // 3, and the sum is 0.2 + 3 + 100 = 103.2.
  t.recovery.observe(0.2);
  t.recovery.observe(3);
  t.recovery.observe(100);
  // Falls between the bounds 0.01 and 0.025, so each bucket from 0.025 upwards reads 1.
  t.rtt.observe(0.02);
  t.streams_active = 1;
  t.streams_total = 4;
  // The first number is rendered as direction="in", the second as direction="out".
  t.bytes = {10, 20};
  qm::Increment(t.local_connect_failures, "refused");
  t.udp.in = 3;
  t.udp.out = 5;
  // Counted in the order queue_full, no_peer, but expected as no_peer, queue_full: the output
  // follows the label text and not the order of the first increments.
  qm::Increment(t.udp.drops, "queue_full", 2);
  qm::Increment(t.udp.drops, "no_peer");
  qm::Increment(t.http.requests, "2xx", 4);
  qm::Increment(t.http.requests, "5xx");
  t.http.duration.observe(0.3);
  registry.count_api("/metrics", 200);
  // A tunnel no run serves any more is left out.
  registry.tunnel("gone").streams_total = 9;
  // All four figures are set, so each has its block at the end of the text; the next test covers
  // the empty case.
  const qm::ProcessStats process{
      .cpu_seconds = 1.5, .resident_bytes = 4096, .open_fds = 7, .start_time_seconds = 1700000000};
  const std::string text = qm::Render(registry, "1.2.3", process, now);

  // Compared from the first byte of the output. The recovery and rtt histograms carry no tunnel
  // label, unlike the counters and gauges around them. The block ends before the local connect
  // histogram, whose presence alone is checked further down.
  const std::string expected = R"(# HELP quorvantis_build_info The client's version.
# TYPE quorvantis_build_info gauge
quorvantis_build_info{version="1.2.3"} 1
# HELP quorvantis_tunnel_info Each tunnel of the process.
# TYPE quorvantis_tunnel_info gauge
quorvantis_tunnel_info{tunnel="t1",protocol="http",public_url="https://a.example/"} 1
# HELP quorvantis_tunnel_up 1 while the relay knows the tunnel and its data plane was heard from lately.
# TYPE quorvantis_tunnel_up gauge
quorvantis_tunnel_up{tunnel="t1"} 1
# HELP quorvantis_dataplane_dials_total Data-plane dials by result.
# TYPE quorvantis_dataplane_dials_total counter
quorvantis_dataplane_dials_total{tunnel="t1",result="ok"} 2
quorvantis_dataplane_dials_total{tunnel="t1",result="refused"} 1
# HELP quorvantis_dataplane_reconnects_total Data-plane sessions lost, by reason.
# TYPE quorvantis_dataplane_reconnects_total counter
quorvantis_dataplane_reconnects_total{tunnel="t1",reason="keepalive"} 1
# HELP quorvantis_dataplane_recovery_seconds From a data-plane session's loss to the next live one.
# TYPE quorvantis_dataplane_recovery_seconds histogram
quorvantis_dataplane_recovery_seconds_bucket{le="0.005"} 0
quorvantis_dataplane_recovery_seconds_bucket{le="0.01"} 0
quorvantis_dataplane_recovery_seconds_bucket{le="0.025"} 0
quorvantis_dataplane_recovery_seconds_bucket{le="0.05"} 0
quorvantis_dataplane_recovery_seconds_bucket{le="0.1"} 0
quorvantis_dataplane_recovery_seconds_bucket{le="0.25"} 1
quorvantis_dataplane_recovery_seconds_bucket{le="0.5"} 1
quorvantis_dataplane_recovery_seconds_bucket{le="1"} 1
quorvantis_dataplane_recovery_seconds_bucket{le="2.5"} 1
quorvantis_dataplane_recovery_seconds_bucket{le="5"} 2
quorvantis_dataplane_recovery_seconds_bucket{le="10"} 2
quorvantis_dataplane_recovery_seconds_bucket{le="30"} 2
quorvantis_dataplane_recovery_seconds_bucket{le="+Inf"} 3
quorvantis_dataplane_recovery_seconds_sum 103.2
quorvantis_dataplane_recovery_seconds_count 3
# HELP quorvantis_dataplane_rtt_seconds From a data-plane ping to its pong.
# TYPE quorvantis_dataplane_rtt_seconds histogram
quorvantis_dataplane_rtt_seconds_bucket{le="0.005"} 0
quorvantis_dataplane_rtt_seconds_bucket{le="0.01"} 0
quorvantis_dataplane_rtt_seconds_bucket{le="0.025"} 1
quorvantis_dataplane_rtt_seconds_bucket{le="0.05"} 1
quorvantis_dataplane_rtt_seconds_bucket{le="0.1"} 1
quorvantis_dataplane_rtt_seconds_bucket{le="0.25"} 1
quorvantis_dataplane_rtt_seconds_bucket{le="0.5"} 1
quorvantis_dataplane_rtt_seconds_bucket{le="1"} 1
quorvantis_dataplane_rtt_seconds_bucket{le="2.5"} 1
quorvantis_dataplane_rtt_seconds_bucket{le="5"} 1
quorvantis_dataplane_rtt_seconds_bucket{le="10"} 1
quorvantis_dataplane_rtt_seconds_bucket{le="30"} 1
quorvantis_dataplane_rtt_seconds_bucket{le="+Inf"} 1
quorvantis_dataplane_rtt_seconds_sum 0.02
quorvantis_dataplane_rtt_seconds_count 1
# HELP quorvantis_streams_active Streams being served.
# TYPE quorvantis_streams_active gauge
quorvantis_streams_active{tunnel="t1"} 1
# HELP quorvantis_streams_total Streams accepted.
# TYPE quorvantis_streams_total counter
quorvantis_streams_total{tunnel="t1"} 4
# HELP quorvantis_stream_bytes_total Stream bytes: in from the relay to the local target, out back.
# TYPE quorvantis_stream_bytes_total counter
quorvantis_stream_bytes_total{tunnel="t1",direction="in"} 10
quorvantis_stream_bytes_total{tunnel="t1",direction="out"} 20
# HELP quorvantis_local_connect_failures_total Failed connections to the local target, by reason.
# TYPE quorvantis_local_connect_failures_total counter
quorvantis_local_connect_failures_total{tunnel="t1",reason="refused"} 1
)";
  // ASSERT, because the later checks would only repeat the noise once the start of the text
  // differs.
  ASSERT_TRUE(text.starts_with(expected)) << text;
  // The raw string opens with a line break, so the first HELP line must start a line of its own.
  // It ends after the TYPE line of the duration histogram, whose buckets are checked separately.
  const std::string udp_and_http = R"(
# HELP quorvantis_udp_datagrams_total UDP datagrams: in from the relay to the local side, out back.
# TYPE quorvantis_udp_datagrams_total counter
quorvantis_udp_datagrams_total{tunnel="t1",direction="in"} 3
quorvantis_udp_datagrams_total{tunnel="t1",direction="out"} 5
# HELP quorvantis_udp_drops_total UDP datagrams dropped, by reason.
# TYPE quorvantis_udp_drops_total counter
quorvantis_udp_drops_total{tunnel="t1",reason="no_peer"} 1
quorvantis_udp_drops_total{tunnel="t1",reason="queue_full"} 2
# HELP quorvantis_http_requests_total HTTP exchanges answered, by status class (with the inspector on).
# TYPE quorvantis_http_requests_total counter
quorvantis_http_requests_total{tunnel="t1",code_class="2xx"} 4
quorvantis_http_requests_total{tunnel="t1",code_class="5xx"} 1
# HELP quorvantis_http_request_duration_seconds From an HTTP request to the end of its answer (with the inspector on).
# TYPE quorvantis_http_request_duration_seconds histogram
)";
  EXPECT_NE(text.find(udp_and_http), std::string::npos) << text;
  // The single 0.3 s sample is above 0.25 and below 0.5, so the count changes from 0 to 1 between
  // these two neighbouring lines.
  EXPECT_NE(text.find("quorvantis_http_request_duration_seconds_bucket{le=\"0.25\"} 0\n"
                      "quorvantis_http_request_duration_seconds_bucket{le=\"0.5\"} 1\n"),
            std::string::npos)
      << text;
  // Must close the output, so a metric added after the process figures fails here.
  const std::string tail = R"(# HELP quorvantis_api_requests_total Answers of the local server.
# TYPE quorvantis_api_requests_total counter
quorvantis_api_requests_total{endpoint="/metrics",code="200"} 1
# HELP process_cpu_seconds_total User and system CPU time spent in seconds.
# TYPE process_cpu_seconds_total counter
process_cpu_seconds_total 1.5
# HELP process_resident_memory_bytes Resident memory size in bytes.
# TYPE process_resident_memory_bytes gauge
process_resident_memory_bytes 4096
# HELP process_open_fds Number of open file descriptors.
# TYPE process_open_fds gauge
process_open_fds 7
# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.
# TYPE process_start_time_seconds gauge
process_start_time_seconds 1700000000
)";
  EXPECT_TRUE(text.ends_with(tail)) << text;
  EXPECT_EQ(text.find("gone"), std::string::npos);
  EXPECT_NE(
      text.find(std::string("quorvantis_local_connect_seconds") + std::string(kHistogramHead)),
      std::string::npos);
}

// The input is a, backslash, b, quote, c, line break, d. In the output the backslash is doubled,
// the quote gets a backslash and the line break becomes the two characters \n, which keeps the
// sample on one line. An empty ProcessStats must produce no process_ line at all, not even HELP or
// TYPE.
TEST(Exposition, LabelValuesAreEscapedAndUnreadProcessFiguresLeftOut) {
  qm::Registry registry;
  tunnel(registry, "t1").public_url = "a\\b\"c\nd";
  const std::string text = qm::Render(registry, "v", {}, qm::Clock::now());
  EXPECT_NE(text.find(R"(public_url="a\\b\"c\nd")"), std::string::npos) << text;
  EXPECT_EQ(text.find("process_"), std::string::npos);
}

TEST(Readiness, UpOnlyWhileFoundLiveAndHeardFromLately) {
  qm::Registry registry;
  const auto start = qm::Clock::time_point{} + 1000s;
  EXPECT_EQ(qm::CheckReady(registry, start).reason, "no tunnel yet");
  qm::TunnelMetrics& t = tunnel(registry, "t1");
  // Set explicitly so that the steps below can probe both sides of the limit.
  t.silence_limit = 40s;
  EXPECT_EQ(qm::CheckReady(registry, start).reason, "no live data-plane session");
  t.session_live = true;
  t.last_heard = start;
  struct Step {
    std::chrono::seconds at;
    bool ready;
  };
  // The limit is inclusive: with 40 s allowed, silence of exactly 40 s is still ready and 41 s is
  // not. The per-tunnel not_up must be filled in exactly when the verdict is negative.
  for (const Step& step : {Step{0s, true}, Step{40s, true}, Step{41s, false}}) {
    const qm::Readiness r = qm::CheckReady(registry, start + step.at);
    EXPECT_EQ(r.ready, step.ready) << step.at.count();
    ASSERT_EQ(r.tunnels.size(), 1U);
    EXPECT_EQ(r.tunnels[0].not_up.has_value(), !step.ready);
  }
  EXPECT_EQ(qm::CheckReady(registry, start + 41s).reason, "data-plane session silent");
  // Asked at start, where the session is live and the silence is zero, so being unknown to the
  // relay is the only cause left.
  t.found = false;
  EXPECT_EQ(qm::CheckReady(registry, start).reason, "tunnel not found on the relay");
  // One tunnel down makes the process not ready; one no longer served does not count.
  t.found = true;
  // The helper leaves t2 without a live session, which is enough to pull the whole process down
  // while t1 is up.
  tunnel(registry, "t2");
  EXPECT_FALSE(qm::CheckReady(registry, start).ready);
  // The same id yields the existing entry, so this takes t2 out of the verdict without removing
  // it.
  registry.tunnel("t2").current = false;
  EXPECT_TRUE(qm::CheckReady(registry, start).ready);
}
