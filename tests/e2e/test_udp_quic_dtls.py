"""End-to-end tests of the UDP reverse mode over QUIC datagrams and over
DTLS: the real client against the development relay (TLS mode, so its
certificate can be trusted through SSL_CERT_FILE), with a UDP echo on the
relay's side."""

import re
import socket
import unittest
import urllib.request

import harness
from harness import Harness, free_port, wait_until


def reverse_args(relay, transport, listen_port, dst):
    port_flag = "--quic-port" if transport == "quic" else "--dtls-port"
    port = relay.info["quic_port"] if transport == "quic" else relay.info["dtls_port"]
    return ["--protocol", "udp", "--token", relay.agent_token, "--dp", transport,
            "--udp-listen", "127.0.0.1:%d" % listen_port, "--udp-dst", dst,
            port_flag, str(port)]


class Sender:
    """A local UDP sender bound to a port of its own."""

    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.3)
        self.port = port

    def send(self, data):
        self.sock.sendto(data, ("127.0.0.1", self.port))

    def recv(self, timeout=2.0):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(70000)
        except socket.timeout:
            return None

    def roundtrip(self, data, tries=8):
        for _ in range(tries):
            self.send(data)
            got = self.recv(0.5)
            if got is not None:
                return got
        raise AssertionError("no answer to %d bytes" % len(data))

    def close(self):
        self.sock.close()


class ReverseUDPBase:
    transport = None
    label = None

    def start(self, relay_args=(), trust=True, extra_env=None):
        h = self.h = Harness(self)
        # Without TLS mode the relay's QUIC and DTLS endpoints present an
        # untrusted throw-away certificate, while its API stays reachable.
        self.relay = h.start_relay(args=list(relay_args), tls=trust)
        self.echo = h.udp_echo(prefix=b"echo:")
        self.listen_port = free_port(socket.SOCK_DGRAM)
        env = h.client_env(self.relay, extra_env)
        self.client = h.start_client(reverse_args(self.relay, self.transport, self.listen_port,
                                                  self.echo.addr), env=env)
        self.tunnel_id = self.client.wait_for(r"^🆔 Tunnel ID: (\S+)$").group(1)
        return self.client

    def sender(self):
        s = Sender(self.listen_port)
        self.addCleanup(s.close)
        return s

    def deletions(self):
        return [r for r in self.relay.requests(path="/api/tunnels")
                if r["method"] == "DELETE" and self.tunnel_id in r["query"]]

    def expect_failure(self, pattern):
        self.client.wait_for(r"^%s: %s" % (self.label, pattern), stream="any", timeout=15)
        self.assertEqual(self.client.wait(10), 1)
        wait_until(lambda: self.deletions(), what="tunnel deletion")

    def test_two_senders_get_their_own_answers(self):
        self.start()
        self.client.wait_for(r"Press Ctrl\+C to stop\.$")
        a, b = self.sender(), self.sender()
        self.assertEqual(a.roundtrip(b"from a"), b"echo:from a")
        self.assertEqual(b.roundtrip(b"from b"), b"echo:from b")
        self.assertEqual(a.roundtrip(b"again a"), b"echo:again a")
        # 700 bytes still fit one QUIC datagram through the relay's QUIC stack.
        payload = bytes(range(256)) * 2 + b"x" * 188
        self.assertEqual(a.roundtrip(payload), b"echo:" + payload)

    def test_datagrams_are_counted_both_ways(self):
        port = free_port()
        self.start(extra_env={"QUORVANTIS_METRICS": str(port)})
        self.client.wait_for(r"Press Ctrl\+C to stop\.$")
        a = self.sender()
        for payload in (b"one", b"two", b"three"):
            self.assertEqual(a.roundtrip(payload), b"echo:" + payload)
        carried = len(self.echo.senders)

        def counts():
            with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=5) as r:
                text = r.read().decode()
            return tuple(float(m) if m else None for m in (
                re.search(r'^quorvantis_udp_datagrams_total\{tunnel="%s",direction="%s"\} (\S+)$'
                          % (self.tunnel_id, d), text, re.M).group(1) for d in ("in", "out")))
        wait_until(lambda: counts() == (carried, carried), timeout=10,
                   what="%d datagrams each way" % carried)

    def test_untrusted_certificate_fails_with_label_and_deletes_tunnel(self):
        self.start(trust=False)
        self.expect_failure(r".*certificate")


class QUICTest(ReverseUDPBase, unittest.TestCase):
    transport = "quic"
    label = "udp quic mode error"

    def test_each_flow_gets_only_its_own_replies(self):
        self.start()
        self.client.wait_for(r"Press Ctrl\+C to stop\.$")
        a, b = self.sender(), self.sender()
        self.assertEqual(a.roundtrip(b"a1"), b"echo:a1")
        self.assertEqual(b.roundtrip(b"b1"), b"echo:b1")
        # After b has spoken, a's answers still go to a (flows, not last peer).
        self.assertEqual(a.roundtrip(b"a2"), b"echo:a2")
        self.assertIsNone(b.recv(0.5))
        wait_until(lambda: len(set(p for p in self.echo.senders)) == 2, what="two relay flows")

    def test_oversized_datagram_is_dropped_and_the_run_goes_on(self):
        self.start()
        self.client.wait_for(r"Press Ctrl\+C to stop\.$")
        a = self.sender()
        self.assertEqual(a.roundtrip(b"before"), b"echo:before")
        for _ in range(3):
            a.send(b"z" * 3000)
        self.client.wait_for(r"\[WARN\] udp quic: dropped a 3000-byte datagram from 127\.0\.0\.1:%d"
                             % a.sock.getsockname()[1], stream="stderr")
        self.assertEqual(a.roundtrip(b"after"), b"echo:after")
        self.assertEqual(self.client.count(r"dropped a 3000-byte", stream="stderr"), 1)
        self.assertIsNone(self.client.returncode)

    def test_relay_closing_the_connection_ends_the_run(self):
        self.start()
        self.client.wait_for(r"Press Ctrl\+C to stop\.$")
        a = self.sender()
        self.assertEqual(a.roundtrip(b"hello"), b"echo:hello")
        # A removed tunnel makes the relay close the connection at the next datagram.
        self.relay.remove_tunnel(self.tunnel_id, keep_dataplane=True)
        a.send(b"after removal")
        # The run ends with the relay's close code and reason.
        self.client.wait_for(r"^udp quic mode error: Application error 0x[0-9a-f]+ \(remote\): "
                             r"unauthorized$", stream="any", timeout=15)
        self.assertEqual(self.client.wait(10), 1)
        wait_until(lambda: self.deletions(), what="tunnel deletion")


class DTLSTest(ReverseUDPBase, unittest.TestCase):
    transport = "dtls"
    label = "udp dtls mode error"

    def test_replies_go_to_the_last_sender(self):
        self.start()
        self.client.wait_for(r"Press Ctrl\+C to stop\.$")
        a, b = self.sender(), self.sender()
        self.assertEqual(a.roundtrip(b"a1"), b"echo:a1")
        self.assertEqual(b.roundtrip(b"b1"), b"echo:b1")
        # One connection for every sender: whoever sent last gets the answers.
        self.assertEqual(a.roundtrip(b"a2"), b"echo:a2")
        self.assertIsNone(b.recv(0.3))

    def test_large_packet_spanning_records_is_delivered(self):
        self.start()
        self.client.wait_for(r"Press Ctrl\+C to stop\.$")
        a = self.sender()
        payload = bytes(range(256)) * 24  # 6,144 bytes: several relay records, over 4096
        self.assertEqual(a.roundtrip(payload), b"echo:" + payload)

    def test_lost_records_cost_their_packets_and_no_more(self):
        self.start()
        self.client.wait_for(r"Press Ctrl\+C to stop\.$")
        a = self.sender()
        self.assertEqual(a.roundtrip(b"hello"), b"echo:hello")
        # The relay sends each answer as a length record and a payload
        # record, and loses every fifth record: lengths and payloads alike.
        self.relay.admin("POST", "/admin/dtls/records", {"split": "1", "lose_every": "5"})
        for i in range(60):
            a.send(b"lossy %03d" % i)
            a.recv(0.2)
        lost = self.relay.admin("GET", "/admin/drops")["dtls_records_lost"]
        self.assertGreater(lost, 10)
        # Loss-free again, records still split: every answer arrives intact.
        self.relay.admin("POST", "/admin/dtls/records", {"split": "1", "lose_every": "0"})
        while a.recv(0.3) is not None:
            pass
        for i in range(50):
            payload = b"clean %03d " % i + bytes(range(256)) * (i % 5)
            self.assertEqual(a.roundtrip(payload, tries=1), b"echo:" + payload)
        self.assertIsNone(self.client.returncode)

    def test_relay_without_extended_master_secret_is_refused(self):
        self.start(relay_args=["-dtls-no-ems"])
        self.client.wait_for(r"Press Ctrl\+C to stop\.$")
        self.expect_failure(r".*extended master secret")

    def test_relay_closing_the_connection_ends_the_run(self):
        self.start()
        self.client.wait_for(r"Press Ctrl\+C to stop\.$")
        a = self.sender()
        self.assertEqual(a.roundtrip(b"hello"), b"echo:hello")
        # The relay re-checks the tunnel at every packet and closes the connection.
        self.relay.remove_tunnel(self.tunnel_id, keep_dataplane=True)
        a.send(b"after removal")
        self.client.wait_for(r"^udp dtls mode error: EOF$", stream="any", timeout=15)
        self.assertEqual(self.client.wait(10), 1)
        wait_until(lambda: self.deletions(), what="tunnel deletion")

if __name__ == "__main__":
    unittest.main()
