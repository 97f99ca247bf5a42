"""End-to-end tests of how the client recovers its data plane: a session that
fails is closed at once and dialled again without waiting for the keepalive,
the loss and the return are logged (standard output stays as it was), a
black hole is found by the read deadline and, sooner, by a probe after the
process was stopped, a link cut in a network namespace is found by a probe
after the route change, and a silent nftables cut by an unanswered ping.

The multiplexer keepalive is set to minutes here, so that it can play no part
in any recovery these tests see."""

import os
import shutil
import signal
import subprocess
import time
import unittest

from harness import Harness, Proc, TCPEcho, client_command, tcp_roundtrip, wait_public_url, wait_until
from test_dataplane_faults import parse_time
from test_udp import echo_through, udp_socket

SLOW_KEEPALIVE = ["--smux-keepalive-interval", "300s", "--smux-keepalive-timeout", "600s"]
LOST = r"\[WARN\] data plane lost: "
RESTORED = r"\[INFO\] data plane restored after \d+\.\ds"


def served_within(host, port, limit, payload=b"served again"):
    """Seconds until a public connection is served (echoed), trying every
    attempt with a short limit of its own; fails after `limit` seconds."""
    start = time.monotonic()
    last = None
    while time.monotonic() - start < limit:
        try:
            if tcp_roundtrip(host, port, payload, timeout=2) == payload:
                return time.monotonic() - start
        except OSError as e:
            last = e
        time.sleep(0.05)
    raise AssertionError("no public connection served within %.0fs (last: %r)" % (limit, last))


class RecoveryFixture:
    """A tcp tunnel to an echo service with the keepalive set to minutes."""

    def start(self, relay_args=(), target_host="127.0.0.1", wrap=(), extra=(), env_extra=None):
        self.h = Harness(self)
        self.relay = self.h.start_relay(args=relay_args)
        self.echo = TCPEcho(host=target_host)
        self.addCleanup(self.echo.close)
        args = ["tcp", self.echo.addr, "--token", self.relay.agent_token] + SLOW_KEEPALIVE + list(extra)
        if wrap:
            self.client = Proc(list(wrap) + client_command() + args,
                               env=self.h.client_env(self.relay, env_extra), name="quorvantis")
            self.addCleanup(lambda: self.client.stop(signal.SIGINT, timeout=3))
            self.addCleanup(self.h._dump_on_failure, self.client)
        else:
            self.client = self.h.start_client(args, relay=self.relay)
        _, self.host, self.port = wait_public_url(self.client)
        self.tunnel_id = self.relay.tunnels()[-1]["id"]
        self.relay.wait_sessions(self.tunnel_id)
        self.assertEqual(tcp_roundtrip(self.host, self.port, b"first", timeout=20), b"first")
        self.stdout_before = self.client.lines("stdout")

    @staticmethod
    def can_make_namespace():
        if os.geteuid() != 0:
            return "needs root to create a network namespace"
        if shutil.which("ip") is None:
            return "needs the ip tool (iproute2)"
        return None

    def make_namespace(self):
        """A network namespace for the client, joined to the relay by a veth
        pair: a network of its own, which nothing else on the machine changes."""
        tag = os.getpid() % 10000
        self.ns = "qvrec%d" % tag
        self.host_if, self.ns_if = "qvh%d" % tag, "qvn%d" % tag
        net = 10 + (os.getpid() % 200)
        self.host_ip, self.ns_ip = "10.213.%d.1" % net, "10.213.%d.2" % net
        self.ip("netns", "add", self.ns)
        self.addCleanup(lambda: subprocess.run(["ip", "netns", "del", self.ns], check=False))
        self.ip("link", "add", self.host_if, "type", "veth", "peer", "name", self.ns_if)
        self.addCleanup(lambda: subprocess.run(["ip", "link", "del", self.host_if], check=False,
                                               stderr=subprocess.DEVNULL))
        self.ip("link", "set", self.ns_if, "netns", self.ns)
        # IPv4 only: IPv6's own address work on a new link would be news too.
        for key in ("all", "default"):
            subprocess.run(["ip", "netns", "exec", self.ns, "sysctl", "-qw",
                            "net.ipv6.conf.%s.disable_ipv6=1" % key], check=True)
        self.ip("addr", "add", self.host_ip + "/24", "dev", self.host_if)
        self.ip("link", "set", self.host_if, "up")
        self.ip_ns("addr", "add", self.ns_ip + "/24", "dev", self.ns_if)
        self.ip_ns("link", "set", self.ns_if, "up")
        self.ip_ns("link", "set", "lo", "up")

    def ip(self, *args):
        subprocess.run(["ip"] + list(args), check=True)

    def ip_ns(self, *args):
        self.ip("netns", "exec", self.ns, "ip", *args)

    def start_in_namespace(self, extra=(), env_extra=None):
        self.make_namespace()
        self.start(relay_args=["-host", self.host_ip], target_host=self.host_ip,
                   wrap=["ip", "netns", "exec", self.ns], extra=["--allow-insecure-http"] + list(extra),
                   env_extra=env_extra)

    def live_session_ids(self):
        return [s["id"] for s in self.relay.dataplane(self.tunnel_id) if not s["closed"]]

    def wait_new_session(self, old, timeout):
        return wait_until(lambda: [i for i in self.live_session_ids() if i not in old], timeout,
                          what="a new data-plane session")

    def assert_logged_once(self, reason):
        self.client.wait_for(RESTORED, stream="stderr", timeout=20)
        self.assertEqual(self.client.count(LOST, stream="stderr"), 1, self.client.stderr())
        self.assertEqual(self.client.count(LOST + reason, stream="stderr"), 1, self.client.stderr())
        self.assertEqual(self.client.count(RESTORED, stream="stderr"), 1, self.client.stderr())
        # Standard output says nothing about it.
        self.assertEqual(self.client.lines("stdout"), self.stdout_before)



class Recovery(RecoveryFixture, unittest.TestCase):
    def test_close_frame_and_abrupt_drop_are_redialled_at_once(self):
        self.start()
        for mode, reason in (("close", r"closed by the relay \(close 1000\)"), ("drop", "connection lost")):
            with self.subTest(mode=mode):
                old = self.live_session_ids()
                lost_lines = self.client.count(LOST, stream="stderr")
                self.relay.dataplane_close(self.tunnel_id, mode=mode)
                # Far sooner than the keepalive (minutes here) could act.
                self.wait_new_session(old, timeout=10)
                served_within(self.host, self.port, 10)
                self.client.wait_for(LOST + reason, stream="stderr", timeout=5)
                self.assertEqual(self.client.count(LOST, stream="stderr"), lost_lines + 1)
                # The next loss must find the session "lived" again.
                time.sleep(5.5)
        self.assertEqual(self.client.count(RESTORED, stream="stderr"), 2)
        self.assertEqual(self.client.lines("stdout"), self.stdout_before)
        self.assertIsNone(self.client.returncode)

    def test_refused_upgrades_then_accepted(self):
        self.start()
        time.sleep(5.5)  # a session that lived: the first dial is immediate
        self.relay.clear_requests()
        self.relay.refuse_upgrades(3, status=503)
        old = self.live_session_ids()
        dropped = time.time()
        self.relay.dataplane_close(self.tunnel_id, mode="drop")
        self.wait_new_session(old, timeout=20)
        served_within(self.host, self.port, 10)
        upgrades = [r for r in self.relay.requests(path="/ws") if "mode=data" in r["query"]]
        self.assertEqual([r["status"] for r in upgrades], [503, 503, 503, 101])
        # The first dial follows the loss at once, then the back-off.
        self.assertLess(parse_time(upgrades[0]["time"]) - dropped, 1.0)
        self.assert_logged_once("connection lost")

    def test_black_hole_is_found_by_the_read_deadline(self):
        # Route changes elsewhere on the machine would make the client probe
        # (and so find the silence sooner): in a namespace of its own, only
        # the read deadline is left. Without root, either may find it.
        # A regular ping's pong is due within the ping's write limit, which
        # would find the silence first: that limit outlasts the read
        # deadline here.
        quiet = self.can_make_namespace() is None
        late_pong = ["--ping-timeout", "120s"]
        if quiet:
            self.start_in_namespace(extra=late_pong)
        else:
            self.start(extra=late_pong)
        old = self.live_session_ids()
        silenced = time.monotonic()
        self.relay.dataplane_silent(self.tunnel_id)
        # No pong for 90 s fails the connection (the keepalive would take minutes).
        self.wait_new_session(old, timeout=120)
        if quiet:
            self.assertGreater(time.monotonic() - silenced, 60)
        served_within(self.host, self.port, 10)
        self.assert_logged_once("timed out" if quiet else "(timed out|probe unanswered)")

    def test_black_hole_after_a_stop_is_found_by_a_probe(self):
        self.start()
        # A healthy relay answers the probe after a stop: nothing is lost.
        os.kill(self.client.pid, signal.SIGSTOP)
        time.sleep(4)
        os.kill(self.client.pid, signal.SIGCONT)
        time.sleep(4)
        self.assertEqual(self.client.count(LOST, stream="stderr"), 0, self.client.stderr())
        # A silent one does not: the probe closes the session and the client dials again.
        old = self.live_session_ids()
        self.relay.dataplane_silent(self.tunnel_id)
        os.kill(self.client.pid, signal.SIGSTOP)
        time.sleep(4)
        os.kill(self.client.pid, signal.SIGCONT)
        self.wait_new_session(old, timeout=15)
        served_within(self.host, self.port, 10)
        self.assert_logged_once("probe unanswered")

    def test_udp_expose_local_is_redialled_too(self):
        h = Harness(self)
        relay = h.start_relay()
        echo = h.udp_echo(prefix=b"echo:")
        client = h.start_client(["udp", echo.addr, "--token", relay.agent_token] + SLOW_KEEPALIVE,
                                relay=relay)
        _, _, port = wait_public_url(client)
        tunnel_id = relay.tunnels()[-1]["id"]
        relay.wait_sessions(tunnel_id)
        peer = udp_socket()
        self.addCleanup(peer.close)
        self.assertEqual(echo_through(peer, ("127.0.0.1", port), b"before"), b"echo:before")
        old = [s["id"] for s in relay.dataplane(tunnel_id) if not s["closed"]]
        relay.dataplane_close(tunnel_id, mode="close")
        wait_until(lambda: [s for s in relay.dataplane(tunnel_id) if not s["closed"] and s["id"] not in old],
                   10, what="a new data-plane session")
        # A new public peer gets a new flow on the new session.
        fresh = udp_socket()
        self.addCleanup(fresh.close)
        self.assertEqual(echo_through(fresh, ("127.0.0.1", port), b"after", tries=10), b"echo:after")
        client.wait_for(LOST + r"closed by the relay \(close 1000\)", stream="stderr", timeout=5)
        client.wait_for(RESTORED, stream="stderr", timeout=5)


class NamespaceLinkCut(RecoveryFixture, unittest.TestCase):
    """The client runs in a network namespace of its own, joined to the relay
    by a veth pair; taking the link down removes the namespace's route,
    which makes the client probe (and drop) its session; bringing it up adds
    the route again, which ends the back-off wait."""

    def setUp(self):
        reason = self.can_make_namespace()
        if reason:
            self.skipTest(reason)

    def test_link_down_then_up(self):
        self.start_in_namespace()
        old = self.live_session_ids()
        self.ip_ns("link", "set", self.ns_if, "down")
        # The route went with the link: a probe finds the session dead.
        self.client.wait_for(LOST + "probe unanswered", stream="stderr", timeout=10)
        time.sleep(5)
        self.ip_ns("link", "set", self.ns_if, "up")
        self.wait_new_session(old, timeout=10)
        served_within(self.host, self.port, 10)
        self.assert_logged_once("probe unanswered")


class NamespaceDropCut(RecoveryFixture, unittest.TestCase):
    """The client runs in a network namespace of its own; nftables drops every
    packet between it and the relay at the namespace's end of the link (after
    the client's stack, both ways), then lets them through again. Nothing
    tells the client: no link, address or route event, no error on its
    sends. The regular ping (every 2 s here) goes unanswered, so the session
    is given up during the cut; the dials that follow get no answer to their
    connects and are retried soon, each connect within a few seconds, so the
    first one after the cut serves again."""

    def setUp(self):
        reason = self.can_make_namespace()
        if not reason and shutil.which("nft") is None:
            reason = "needs nft (nftables)"
        if reason:
            self.skipTest(reason)

    def nft_drop(self):
        rules = ("table netdev qvcut {\n"
                 "  chain in { type filter hook ingress device \"%s\" priority 0; ip saddr %s drop; }\n"
                 "  chain out { type filter hook egress device \"%s\" priority 0; ip daddr %s drop; }\n"
                 "}\n" % (self.ns_if, self.host_ip, self.ns_if, self.host_ip))
        subprocess.run(["ip", "netns", "exec", self.ns, "nft", "-f", "-"], input=rules.encode(),
                       check=True)

    def nft_restore(self):
        subprocess.run(["ip", "netns", "exec", self.ns, "nft", "delete", "table", "netdev", "qvcut"],
                       check=True)

    def test_silent_cut_then_restored(self):
        self.start_in_namespace(extra=["--ping-interval", "2s", "--ping-timeout", "2s"],
                                env_extra={"LOG_LEVEL": "debug"})
        old = self.live_session_ids()
        self.nft_drop()
        self.addCleanup(lambda: subprocess.run(
            ["ip", "netns", "exec", self.ns, "nft", "delete", "table", "netdev", "qvcut"],
            check=False, stderr=subprocess.DEVNULL))
        self.client.wait_for(LOST + r"probe unanswered: no pong within 2\.0s of a ping",
                             stream="stderr", timeout=10)
        # Dials during the cut: each connect is given up after its own limit.
        wait_until(lambda: self.client.count(r"dial failed: .*connect: i/o timeout", stream="stderr") >= 2,
                   timeout=15, what="two unanswered connects")
        self.nft_restore()
        served_within(self.host, self.port, 15)
        self.wait_new_session(old, timeout=5)
        self.assert_logged_once("probe unanswered")


if __name__ == "__main__":
    unittest.main()
