"""End-to-end tests of UDP tunnels on the WebSocket data plane: the real client
against the development relay, with local UDP services. Expose-local mode
(public UDP senders reach a local service), reverse mode plain and encrypted
(a local listening socket carried to a destination on the relay's side), and
the texts of the mode selection."""

import re
import socket
import time
import unittest

import harness
from harness import Harness, free_port, udp_roundtrip, wait_public_url, wait_until

FAST_KEEPALIVE = ["--smux-keepalive-interval", "1s", "--smux-keepalive-timeout", "2s"]
PSK = "0123456789abcdef0123456789abcdef-e2e"


def udp_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(5)
    return s


def echo_through(sock, addr, payload, tries=5):
    """Sends from `sock` until an answer arrives (the first datagram may race
    the set-up of the flow); returns the answer."""
    sock.settimeout(1)
    for _ in range(tries):
        sock.sendto(payload, addr)
        try:
            data, _ = sock.recvfrom(65535)
            return data
        except socket.timeout:
            continue
    raise AssertionError("no UDP answer through %s:%d" % addr)


def udp_port_held(addr):
    """True when some socket is bound to the UDP address `addr`."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.bind(addr)
        return False
    except OSError:
        return True
    finally:
        probe.close()


class ExposeLocal(unittest.TestCase):
    def start(self, h, relay, target):
        client = h.start_client(["udp", target, "--token", relay.agent_token] + FAST_KEEPALIVE,
                                relay=relay)
        _, host, port = wait_public_url(client)
        tunnel_id = relay.tunnels()[-1]["id"]
        relay.wait_sessions(tunnel_id)
        client.wait_for(r"Serving UDP over data-plane \(expose-local\)\. Backend: ")
        return client, tunnel_id, ("127.0.0.1", port)

    def test_public_peers_reach_the_local_echo_each_as_its_own_source(self):
        h = Harness(self)
        relay = h.start_relay()
        echo = h.udp_echo(prefix=b"echo:")
        client, tunnel_id, public = self.start(h, relay, echo.addr)
        a, b = udp_socket(), udp_socket()
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        self.assertEqual(echo_through(a, public, b"from a"), b"echo:from a")
        self.assertEqual(echo_through(b, public, b"from b"), b"echo:from b")
        big = bytes(range(256)) * 40  # 10240 bytes
        self.assertEqual(echo_through(a, public, big), b"echo:" + big)
        # Two public peers, two streams, two client sockets: two source ports.
        self.assertGreaterEqual(len({p for p in echo.senders}), 2)
        self.assertIn("🔌 Press Ctrl+C to stop.", client.stdout())
        client.stop()
        self.assertEqual(client.returncode, 0)
        self.assertNotIn("incoming udp stream error", client.stderr())

    def test_bad_input_from_the_relay_ends_only_that_stream(self):
        h = Harness(self)
        relay = h.start_relay()
        echo = h.udp_echo()
        client, tunnel_id, public = self.start(h, relay, echo.addr)
        cases = [
            (b'{"dst":"%s","proto":"tcp"}\n' % echo.addr.encode(),
             'incoming udp stream error: expected udp preface, got "tcp"'),
            (b'{"proto":"udp"}\n', "incoming udp stream error: stream preface missing or empty dst"),
            (b"not json at all\n", "incoming udp stream error: decode stream preface"),
            # A length of 0 is a broken stream, ended without a log line.
            (b'{"dst":"%s","proto":"UDP"}\n\x00\x00' % echo.addr.encode(), None),
        ]
        for i, (data, _) in enumerate(cases):
            sid = 1000000 + 2 * i
            frames = harness.mux_frame(harness.SYN, sid) + harness.mux_frame(harness.PSH, sid, data)
            relay.dataplane_frame(tunnel_id, frames.hex())
        for _, logged in cases:
            if logged:
                client.wait_for(re.escape(logged), stream="stderr")
        a = udp_socket()
        self.addCleanup(a.close)
        self.assertEqual(echo_through(a, public, b"still here"), b"still here")
        self.assertEqual(client.count("incoming udp stream error", stream="stderr"), 3)
        self.assertIsNone(client.returncode)

    def test_backend_down_then_back(self):
        h = Harness(self)
        relay = h.start_relay()
        port = free_port(socket.SOCK_DGRAM)
        target = "127.0.0.1:%d" % port
        client, tunnel_id, public = self.start(h, relay, target)
        a = udp_socket()
        self.addCleanup(a.close)
        a.sendto(b"nobody home", public)
        # Nothing listens: the send fails or nothing answers; the client goes on.
        time.sleep(0.5)
        back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(back.close)
        back.bind(("127.0.0.1", port))
        back.settimeout(5)
        b = udp_socket()
        self.addCleanup(b.close)
        b.sendto(b"hello again", public)
        data, peer = back.recvfrom(65535)
        self.assertEqual(data, b"hello again")
        back.sendto(b"answer", peer)
        self.assertEqual(b.recvfrom(65535)[0], b"answer")
        self.assertIsNone(client.returncode)

    def test_dataplane_drop_and_redial(self):
        h = Harness(self)
        relay = h.start_relay()
        echo = h.udp_echo()
        client, tunnel_id, public = self.start(h, relay, echo.addr)
        a = udp_socket()
        self.addCleanup(a.close)
        self.assertEqual(echo_through(a, public, b"one"), b"one")
        relay.dataplane_close(tunnel_id)
        wait_until(lambda: relay.streams(tunnel_id)["sessions"] >= 1, timeout=15,
                   what="a new data-plane session")
        b = udp_socket()
        self.addCleanup(b.close)
        self.assertEqual(echo_through(b, public, b"two", tries=20), b"two")
        self.assertIsNone(client.returncode)


class ReverseMode(unittest.TestCase):
    def start(self, h, relay, dst, extra=(), env_extra=None):
        listen = "127.0.0.1:%d" % free_port(socket.SOCK_DGRAM)
        args = ["--protocol", "udp", "--udp-listen", listen, "--udp-dst", dst, "--token", relay.agent_token]
        client = h.start_client(args + FAST_KEEPALIVE + list(extra), relay=relay,
                                env=h.client_env(relay, env_extra))
        client.wait_for(r"UDP tunnel running\. Press Ctrl\+C to stop\.")
        host, port = listen.split(":")
        local = (host, int(port))
        # The running line comes as the transport starts: the listening socket
        # is bound only once the session and its stream are up.
        wait_until(lambda: udp_port_held(local), what="the client's listening socket")
        return client, local

    def check_relay_and_last_peer(self, relay, client, local):
        a, b = udp_socket(), udp_socket()
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        self.assertEqual(echo_through(a, local, b"from a"), b"echo:from a")
        # B sends: the answers go to B now, none to A.
        self.assertEqual(echo_through(b, local, b"from b"), b"echo:from b")
        a.settimeout(0.3)
        self.assertRaises(socket.timeout, a.recvfrom, 65535)
        big = b"\x5a" * 60000
        self.assertEqual(echo_through(b, local, big), b"echo:" + big)
        self.assertIsNone(client.returncode)

    def test_plain(self):
        h = Harness(self)
        relay = h.start_relay()
        echo = h.udp_echo(prefix=b"echo:")
        client, local = self.start(h, relay, echo.addr)
        self.assertIn("📡 UDP mode: listening on %s:%d and forwarding to %s over WS→smux "
                      "(preface proto=udp) ..." % (local[0], local[1], echo.addr), client.stdout())
        self.check_relay_and_last_peer(relay, client, local)
        client.stop()
        self.assertEqual(client.returncode, 0)

    def test_encrypted(self):
        h = Harness(self)
        relay = h.start_relay(["-psk", PSK])
        echo = h.udp_echo(prefix=b"echo:")
        client, local = self.start(h, relay, echo.addr, ["--encrypt"], {"QUORVANTIS_PSK": PSK})
        self.check_relay_and_last_peer(relay, client, local)

    def test_wrong_psk_ends_the_run_and_deletes_the_tunnel(self):
        h = Harness(self)
        relay = h.start_relay(["-psk", PSK])
        echo = h.udp_echo(prefix=b"echo:")
        client, local = self.start(h, relay, echo.addr, ["--encrypt"],
                                   {"QUORVANTIS_PSK": "another-key-of-32-characters-or-more"})
        a = udp_socket()
        self.addCleanup(a.close)
        a.sendto(b"x", local)
        client.wait(15)
        self.assertEqual(client.returncode, 1)
        self.assertIn("udp mode error: ", client.stderr())
        self.assertIn("message authentication failed", relay.stderr())
        methods = [r["method"] for r in relay.requests(path="/api/tunnels")]
        self.assertIn("DELETE", methods)

    def test_listen_port_in_use(self):
        h = Harness(self)
        relay = h.start_relay()
        taken = udp_socket()
        self.addCleanup(taken.close)
        listen = "127.0.0.1:%d" % taken.getsockname()[1]
        client = h.run_client(["--protocol", "udp", "--udp-listen", listen, "--udp-dst", "127.0.0.1:9",
                               "--token", relay.agent_token], relay=relay)
        self.assertEqual(client.returncode, 1)
        self.assertIn("udp mode error: listen udp: listen udp %s: bind: address already in use"
                      % listen, client.stderr())
        methods = [r["method"] for r in relay.requests(path="/api/tunnels")]
        self.assertIn("DELETE", methods)


class ModeSelection(unittest.TestCase):
    def test_description_lines(self):
        h = Harness(self)
        relay = h.start_relay()
        cases = [
            ("ws", "📡 UDP mode: listening on %s and forwarding to 127.0.0.1:9 over WS→smux"),
            ("quic", "📡 UDP over QUIC: listening on %s and forwarding to 127.0.0.1:9 via QUIC datagrams ..."),
            ("dtls", "📡 UDP over DTLS: listening on %s and forwarding to 127.0.0.1:9 via DTLS ..."),
            (" DTLS ", "📡 UDP mode: listening on %s and forwarding to 127.0.0.1:9 over WS→smux"),
        ]
        for dp, line in cases:
            with self.subTest(dp=dp):
                listen = "127.0.0.1:%d" % free_port(socket.SOCK_DGRAM)
                client = h.start_client(["--protocol", "udp", "--udp-listen", listen, "--udp-dst", "127.0.0.1:9",
                                         "--dp", dp, "--token", relay.agent_token], relay=relay)
                client.wait_for(r"Press Ctrl\+C to stop\.")
                self.assertIn("\n" + line % listen, client.stdout())
                client.stop()


if __name__ == "__main__":
    unittest.main()
