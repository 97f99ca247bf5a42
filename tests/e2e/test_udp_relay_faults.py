"""End-to-end tests of bad input from the relay on UDP tunnels, caused with
the development relay's fault hooks: a spoiled packet or preface on an
expose-local stream ends that stream only; a tampered, oversized or empty
record on an encrypted reverse stream ends the run with the labelled error;
QUIC messages the client must drop leave the run going; a QUIC relay with
another ALPN is refused."""

import base64
import json
import re
import socket
import unittest

from harness import Harness, free_port, wait_public_url, wait_until
from test_udp_quic_dtls import Sender, reverse_args

PSK = "0123456789abcdef0123456789abcdef-faults"


def udp_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    return s


def echo_through(sock, addr, payload, tries=10):
    sock.settimeout(0.5)
    for _ in range(tries):
        sock.sendto(payload, addr)
        try:
            return sock.recvfrom(65535)[0]
        except socket.timeout:
            continue
    raise AssertionError("no UDP answer through %s:%d" % addr)


def deleted(relay, tunnel_id):
    return any(r["method"] == "DELETE" and tunnel_id in r["query"]
               for r in relay.requests(path="/api/tunnels"))


def nothing_arrives(sock, wait=0.3):
    sock.settimeout(wait)
    try:
        sock.recvfrom(65535)
        return False
    except socket.timeout:
        return True


class ExposeLocalFaults(unittest.TestCase):
    """The relay spoils one flow's stream; the client ends that stream, the
    other flow keeps its stream, and the spoiled flow's sender gets a new one."""

    CASES = [
        # (fault, line the client logs, or None)
        ("zero", None),
        ("preface", "incoming udp stream error: decode stream preface"),
    ]

    def test_spoiled_stream_ends_alone(self):
        h = Harness(self)
        relay = h.start_relay()
        echo = h.udp_echo(prefix=b"echo:")
        client = h.start_client(["udp", echo.addr, "--token", relay.agent_token], relay=relay)
        _, _, port = wait_public_url(client)
        public = ("127.0.0.1", port)
        tunnel_id = relay.tunnels()[-1]["id"]
        client.wait_for(r"Serving UDP over data-plane \(expose-local\)")
        steady = udp_socket()
        self.addCleanup(steady.close)
        self.assertEqual(echo_through(steady, public, b"steady"), b"echo:steady")

        for fault, logged in self.CASES:
            with self.subTest(fault=fault):
                spoiled = udp_socket()
                self.addCleanup(spoiled.close)
                if fault == "zero":  # the flow exists; its next packet to the client is spoiled
                    self.assertEqual(echo_through(spoiled, public, b"before"), b"echo:before")
                flows = relay.streams(tunnel_id)["udp_flows"]
                relay.udp_fault(tunnel_id, fault)
                spoiled.sendto(b"spoiled", public)
                self.assertTrue(nothing_arrives(spoiled))
                if logged:
                    client.wait_for(logged, stream="stderr")
                # The client closed the spoiled stream, so the relay forgot its flow.
                wait_until(lambda: relay.streams(tunnel_id)["udp_flows"] == flows - (fault == "zero"),
                           what="the spoiled flow's end")
                opened = relay.streams(tunnel_id)["opened_streams"]
                self.assertEqual(echo_through(steady, public, b"still"), b"echo:still")
                self.assertEqual(relay.streams(tunnel_id)["opened_streams"], opened,
                                 "the steady flow kept its stream")
                self.assertEqual(echo_through(spoiled, public, b"after"), b"echo:after")
                self.assertEqual(relay.streams(tunnel_id)["opened_streams"], opened + 1)
        self.assertEqual(client.count("incoming udp stream error", stream="stderr"), 1)
        self.assertIsNone(client.returncode)


class EncryptedReverseFaults(unittest.TestCase):
    """A spoiled record from the relay ends the reverse run with the labelled
    error and the tunnel deleted; what came before it arrived, and another
    tunnel on the same relay goes on."""

    CASES = [
        # (fault, error after "udp mode error: ")
        ("tamper", "chacha20poly1305: message authentication failed"),
        ("oversize", "encrypted record too large: 65552 bytes (limit 65551)"),
        ("zero", "unexpected EOF"),
    ]

    def test_spoiled_record_ends_the_run(self):
        h = Harness(self)
        relay = h.start_relay(["-psk", PSK])
        echo = h.udp_echo(prefix=b"echo:")
        other = h.start_client(["udp", echo.addr, "--token", relay.agent_token], relay=relay)
        _, _, port = wait_public_url(other)
        other.wait_for(r"Serving UDP over data-plane \(expose-local\)")
        public = udp_socket()
        self.addCleanup(public.close)

        for fault, error in self.CASES:
            with self.subTest(fault=fault):
                listen = "127.0.0.1:%d" % free_port(socket.SOCK_DGRAM)
                client = h.start_client(
                    ["--protocol", "udp", "--udp-listen", listen, "--udp-dst", echo.addr,
                     "--encrypt", "--token", relay.agent_token],
                    relay=relay, env=h.client_env(relay, {"QUORVANTIS_PSK": PSK}))
                tunnel_id = client.wait_for(r"^🆔 Tunnel ID: (\S+)$").group(1)
                client.wait_for(r"UDP tunnel running\. Press Ctrl\+C to stop\.")
                local = ("127.0.0.1", int(listen.split(":")[1]))
                sender = udp_socket()
                self.addCleanup(sender.close)
                for i in range(5):
                    payload = b"%d" % i * (1 + 300 * i)
                    self.assertEqual(echo_through(sender, local, payload), b"echo:" + payload)
                relay.udp_fault(tunnel_id, fault)
                sender.sendto(b"spoiled", local)
                client.wait_for("^udp mode error: %s$" % re.escape(error), stream="stderr", timeout=15)
                self.assertEqual(client.wait(10), 1)
                wait_until(lambda: deleted(relay, tunnel_id), what="tunnel deletion")
                self.assertEqual(echo_through(public, ("127.0.0.1", port), fault.encode()),
                                 b"echo:" + fault.encode())
        self.assertIsNone(other.returncode)


class QUICFaults(unittest.TestCase):
    def start(self, relay_args=()):
        h = Harness(self)
        self.relay = h.start_relay(args=list(relay_args), tls=True)
        self.echo = h.udp_echo(prefix=b"echo:")
        self.listen_port = free_port(socket.SOCK_DGRAM)
        self.client = h.start_client(reverse_args(self.relay, "quic", self.listen_port, self.echo.addr),
                                     env=h.client_env(self.relay))
        self.tunnel_id = self.client.wait_for(r"^🆔 Tunnel ID: (\S+)$").group(1)

    def sender(self):
        s = Sender(self.listen_port)
        self.addCleanup(s.close)
        return s

    def message(self, **members):
        body = {"tunnel_id": self.tunnel_id, "flow_id": self.flow, "protocol": "udp",
                "data": base64.b64encode(b"injected").decode()}
        body.update(members)
        return json.dumps({k: v for k, v in body.items() if v is not None}).encode()

    def test_relay_messages_that_must_be_dropped(self):
        self.start()
        self.client.wait_for(r"Press Ctrl\+C to stop\.$")
        a = self.sender()
        self.assertEqual(a.roundtrip(b"hello"), b"echo:hello")
        self.flow = "127.0.0.1:%d" % a.sock.getsockname()[1]
        cases = [
            ("unknown flow", self.message(flow_id="127.0.0.1:1")),
            ("missing flow", self.message(flow_id=None)),
            ("bad base64", self.message(data="!!not base64!!")),
            ("empty data", self.message(data="")),
            ("another protocol", self.message(protocol="tcp")),
            ("not JSON", b"\xff\x00 not json"),
            ("JSON array", b"[1,2,3]"),
        ]
        for name, payload in cases:
            with self.subTest(name):
                self.assertEqual(self.relay.quic_send(self.tunnel_id, payload), 1)
                self.assertIsNone(a.recv(0.3))
        # The same hook with a well-formed message reaches the sender, so the
        # cases above were carried and dropped by the client.
        self.assertEqual(self.relay.quic_send(self.tunnel_id, self.message()), 1)
        self.assertEqual(a.recv(2.0), b"injected")
        self.assertEqual(a.roundtrip(b"goes on"), b"echo:goes on")
        self.assertIsNone(self.client.returncode)

    def test_wrong_alpn_fails_with_label_and_deletes_tunnel(self):
        self.start(relay_args=["-quic-alpn", "another-protocol"])
        # The relay refuses the handshake with the TLS alert; before this
        # was told apart, it read as a failed certificate check.
        self.client.wait_for(r"^udp quic mode error: transport error 0x178 \(remote\): "
                             r"tls alert GNUTLS_A_NO_APPLICATION_PROTOCOL$", stream="any", timeout=15)
        self.assertNotIn("certificate", self.client.stderr())
        self.assertEqual(self.client.wait(10), 1)
        wait_until(lambda: deleted(self.relay, self.tunnel_id), what="tunnel deletion")


if __name__ == "__main__":
    unittest.main()
