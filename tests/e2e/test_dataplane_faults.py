"""End-to-end tests of the data plane under faults: a relay that drops or
silences the data-plane connection, refuses upgrades, sends a frame of the
wrong version or garbage prefaces. The client must recover by itself and keep
serving new connections."""

import datetime
import time
import unittest

from harness import PSH, SYN, Harness, mux_frame, tcp_roundtrip, wait_until
from test_dataplane import start_tcp_tunnel


def parse_time(text):
    """Seconds of an RFC 3339 time with up to nanoseconds."""
    main, _, frac = text.rstrip("Z").partition(".")
    base = datetime.datetime.strptime(main, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    return base.timestamp() + (float("0." + frac) if frac else 0.0)


class DataPlaneFaults(unittest.TestCase):
    tls = False

    def setUp(self):
        self.h = Harness(self)
        self.relay = self.h.start_relay(tls=self.tls)
        self.echo = self.h.tcp_echo()
        self.client, self.tunnel_id, self.host, self.port = start_tcp_tunnel(
            self.h, self.relay, self.echo.addr)

    def roundtrip_ok(self, payload=b"still serving"):
        self.assertEqual(tcp_roundtrip(self.host, self.port, payload, timeout=20), payload)

    def live_sessions(self):
        return [s for s in self.relay.dataplane(self.tunnel_id) if not s["closed"]]

    def wait_new_session(self, old_ids, timeout=20):
        return wait_until(lambda: [s for s in self.live_sessions() if s["id"] not in old_ids],
                          timeout, what="a new data-plane session")

    def test_dropped_connection_is_redialled(self):
        self.roundtrip_ok()
        for mode in ("drop", "close"):
            old = [s["id"] for s in self.relay.dataplane(self.tunnel_id)]
            self.relay.dataplane_close(self.tunnel_id, mode=mode)
            self.wait_new_session(old)
            self.roundtrip_ok(b"after " + mode.encode())
        self.assertIsNone(self.client.returncode)

    def test_refused_upgrades_back_off_then_connect(self):
        # A session lost before it lived 5 s would wait its first back-off
        # before the first dial; this one has lived.
        time.sleep(5.5)
        self.relay.clear_requests()
        self.relay.refuse_upgrades(3, status=503)
        old = [s["id"] for s in self.relay.dataplane(self.tunnel_id)]
        self.relay.dataplane_close(self.tunnel_id, mode="drop")
        self.wait_new_session(old, timeout=30)
        upgrades = [r for r in self.relay.requests(path="/ws") if "mode=data" in r["query"]]
        self.assertEqual([r["status"] for r in upgrades], [503, 503, 503, 101])
        # Waits of 1, 2 and 4 seconds, each shortened by up to a fifth at
        # random, separate the attempts.
        times = [parse_time(r["time"]) for r in upgrades]
        gaps = [b - a for a, b in zip(times, times[1:])]
        for gap, wait in zip(gaps, (1, 2, 4)):
            self.assertGreaterEqual(gap, wait * 0.8 * 0.95, gaps)
            self.assertLess(gap, wait + 1.5, gaps)
        # The token travels in the query only, with the Origin header.
        origin = ("https" if self.tls else "http") + "://127.0.0.1:"
        self.assertTrue(all(r["origin"].startswith(origin) for r in upgrades), upgrades)
        self.assertTrue(all(not r["cookie"] and not r["authorization"] for r in upgrades))
        self.roundtrip_ok()

    def test_silent_relay_is_left_for_a_new_session(self):
        self.roundtrip_ok()
        old = [s["id"] for s in self.live_sessions()]
        self.relay.dataplane_silent(self.tunnel_id)
        # The client's keepalive (2 s here) closes the silent session and dials anew.
        self.wait_new_session(old, timeout=20)
        self.roundtrip_ok()

    def test_wrong_version_frame_ends_the_session(self):
        old = [s["id"] for s in self.live_sessions()]
        self.relay.dataplane_frame(self.tunnel_id, "0203000000000000")
        self.wait_new_session(old, timeout=20)
        self.roundtrip_ok()
        self.assertIsNone(self.client.returncode)

    def test_garbage_prefaces_close_only_their_stream(self):
        cases = [
            (b'{"proto":"tcp"}\n', "incoming stream error: stream preface missing or empty dst"),
            (b'{"dst":"","proto":"tcp"}\n', "incoming stream error: stream preface missing or empty dst"),
            (b'{"dst":"127.0.0.1:1","proto":7}\n', "incoming stream error: decode stream preface"),
            (b"not json at all\n", "incoming stream error: decode stream preface"),
        ]
        for i, (preface, _) in enumerate(cases):
            sid = 1000000 + 2 * i
            frames = mux_frame(SYN, sid) + mux_frame(PSH, sid, preface)
            self.relay.dataplane_frame(self.tunnel_id, frames.hex())
        for logged in set(text for _, text in cases):
            expected = sum(1 for _, text in cases if text == logged)
            wait_until(lambda: self.client.count(logged, stream="stderr") >= expected,
                       what="%d x %r" % (expected, logged))
        # The session and the service carry on.
        self.roundtrip_ok()
        self.assertEqual(len(self.live_sessions()), 1)



class DataPlaneFaultsOverTLS(DataPlaneFaults):
    """The same faults with the relay behind TLS (wss data plane)."""

    tls = True


if __name__ == "__main__":
    unittest.main()
