"""End-to-end tests of the data plane for tcp tunnels: the real client
against the development relay, with local backends. Data must arrive intact
both ways, half-closes must pass in both directions, and no stream may be
left behind."""

import errno
import hashlib
import os
import signal
import socket
import threading
import time
import unittest

import harness
from harness import Harness, recv_all, tcp_roundtrip, wait_public_url, wait_until

FAST_KEEPALIVE = ["--smux-keepalive-interval", "1s", "--smux-keepalive-timeout", "2s"]


def start_tcp_tunnel(h, relay, target, extra=()):
    """Starts the client for a tcp tunnel; returns (client, tunnel id, public host, port)."""
    client = h.start_client(["tcp", target, "--token", relay.agent_token] + FAST_KEEPALIVE + list(extra),
                            relay=relay)
    _, host, port = wait_public_url(client)
    tunnel_id = relay.tunnels()[-1]["id"]
    relay.wait_sessions(tunnel_id)
    return client, tunnel_id, host, port


class ScriptedBackend:
    """A one-connection TCP service whose behaviour is a function of the socket."""

    def __init__(self, script):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.addr = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.result = None
        self.error = None
        self.done = threading.Event()

        def run():
            try:
                conn, _ = self.listener.accept()
                with conn:
                    conn.settimeout(20)
                    self.result = script(conn)
            except Exception as e:  # reported by the test
                self.error = e
            finally:
                self.done.set()

        threading.Thread(target=run, daemon=True).start()

    def close(self):
        self.listener.close()


class DataPlaneTransfers(unittest.TestCase):
    def setUp(self):
        self.h = Harness(self)
        self.relay = self.h.start_relay()

    def test_large_and_concurrent_transfers_arrive_intact_without_leaks(self):
        echo = self.h.tcp_echo()
        client, tunnel_id, host, port = start_tcp_tunnel(self.h, self.relay, echo.addr)

        big = os.urandom(24 * 1024 * 1024)
        self.assertEqual(hashlib.sha256(tcp_roundtrip(host, port, big, timeout=60)).digest(),
                         hashlib.sha256(big).digest())

        results = {}

        def one(i):
            payload = os.urandom(512 * 1024 + i)
            results[i] = tcp_roundtrip(host, port, payload, timeout=60) == payload

        threads = [threading.Thread(target=one, args=(i,)) for i in range(24)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(90)
        self.assertEqual(len(results), 24)
        self.assertTrue(all(results.values()), results)

        # Every stream is finished on both sides once the connections ended.
        self.relay.wait_live_streams(tunnel_id, 0, timeout=15)
        self.assertEqual(client.returncode, None)
        self.assertNotIn("incoming stream error", client.stderr())

    def test_half_close_passes_both_ways(self):
        # Public side finishes first: the backend sees end of data and can still answer.
        def answer_after_eof(conn):
            request = recv_all(conn)
            conn.sendall(b"answer:" + request)
            return request

        backend = ScriptedBackend(answer_after_eof)
        self.addCleanup(backend.close)
        client, tunnel_id, host, port = start_tcp_tunnel(self.h, self.relay, backend.addr)
        self.assertEqual(tcp_roundtrip(host, port, b"question"), b"answer:question")

        # Backend finishes first: the public side sees end of data and can still send.
        def greet_then_read(conn):
            conn.sendall(b"greeting")
            conn.shutdown(socket.SHUT_WR)
            return recv_all(conn)

        backend2 = ScriptedBackend(greet_then_read)
        self.addCleanup(backend2.close)
        client2, tunnel2, host2, port2 = start_tcp_tunnel(self.h, self.relay, backend2.addr)
        with socket.create_connection((host2, port2), timeout=20) as s:
            s.settimeout(20)
            self.assertEqual(recv_all(s), b"greeting")
            s.sendall(b"late words")
            s.shutdown(socket.SHUT_WR)
            self.assertTrue(backend2.done.wait(20))
        self.assertIsNone(backend2.error)
        self.assertEqual(backend2.result, b"late words")
        self.relay.wait_live_streams(tunnel2, 0, timeout=15)

    def test_backend_down_gets_failure_reply_and_reporter_lines_once_per_change(self):
        port_holder = socket.create_server(("127.0.0.1", 0))
        backend_port = port_holder.getsockname()[1]
        port_holder.close()  # nothing listens there now
        target = "127.0.0.1:%d" % backend_port
        client, tunnel_id, host, port = start_tcp_tunnel(self.h, self.relay, target)

        for _ in range(3):
            # The relay closes the public connection after the failure reply
            # (with a reset when our byte is still unread).
            try:
                self.assertEqual(tcp_roundtrip(host, port, b"x"), b"")
            except OSError as e:  # reset, or already closed when we half-close
                if e.errno not in (errno.ECONNRESET, errno.ENOTCONN, errno.EPIPE):
                    raise
        wait_until(lambda: self.relay.tunnel(tunnel_id)["setup_failures"] >= 3, what="setup failures")
        client.wait_for(r"incoming stream error: dial tcp %s: connect: connection refused" % target,
                        stream="stderr")
        unreachable = "⚠️  Backend unreachable for %s — start your backend" % target
        self.assertEqual(client.stdout().count(unreachable), 1, client.stdout())

        listener = socket.create_server(("127.0.0.1", backend_port))
        self.addCleanup(listener.close)

        def echo_once():
            conn, _ = listener.accept()
            with conn:
                conn.sendall(recv_all(conn))

        for _ in range(2):
            t = threading.Thread(target=echo_once, daemon=True)
            t.start()
            self.assertEqual(tcp_roundtrip(host, port, b"up again"), b"up again")
            t.join(10)
        reachable = "✅ Backend reachable for %s" % target
        client.wait_for(reachable)
        self.assertEqual(client.stdout().count(reachable), 1, client.stdout())
        self.assertEqual(client.stdout().count(unreachable), 1, client.stdout())

    def test_unread_stream_applies_back_pressure_then_resumes(self):
        # More than every buffer on the way (sockets, relay, the client's 4 MiB
        # receive budget) can hold, so a backend that reads nothing stalls the sender.
        size = 48 * 1024 * 1024
        release = threading.Event()

        def slow_reader(conn):
            release.wait(30)
            return hashlib.sha256(recv_all(conn)).digest()

        backend = ScriptedBackend(slow_reader)
        self.addCleanup(backend.close)
        client, tunnel_id, host, port = start_tcp_tunnel(self.h, self.relay, backend.addr)
        sessions_before = [s["id"] for s in self.relay.dataplane(tunnel_id) if not s["closed"]]
        payload = os.urandom(size)
        sent = [0]
        sender_done = threading.Event()

        def send():
            with socket.create_connection((host, port), timeout=60) as s:
                view = memoryview(payload)
                while sent[0] < size:
                    sent[0] += s.send(view[sent[0]:sent[0] + 65536])
                s.shutdown(socket.SHUT_WR)
                recv_all(s)
            sender_done.set()

        threading.Thread(target=send, daemon=True).start()
        time.sleep(3)
        stalled_at = sent[0]
        self.assertLess(stalled_at, size)
        release.set()
        self.assertTrue(backend.done.wait(60))
        self.assertIsNone(backend.error)
        self.assertEqual(backend.result, hashlib.sha256(payload).digest())
        self.assertTrue(sender_done.wait(30))
        # The stalled session was kept (its keepalive spares a session that is
        # holding back reads): no re-dial happened meanwhile.
        sessions_after = [s["id"] for s in self.relay.dataplane(tunnel_id) if not s["closed"]]
        self.assertEqual(sessions_before, sessions_after)
        self.relay.wait_live_streams(tunnel_id, 0, timeout=15)

    def test_interrupt_with_streams_open_ends_cleanly(self):
        echo = self.h.tcp_echo()
        client, tunnel_id, host, port = start_tcp_tunnel(self.h, self.relay, echo.addr)
        open_conns = [socket.create_connection((host, port), timeout=10) for _ in range(5)]
        for conn in open_conns:
            self.addCleanup(conn.close)
            conn.sendall(b"in flight")
        wait_until(lambda: echo.connections >= 5, what="5 backend connections")
        # Tasks are not joined: the process ends with its streams still open.
        client.popen.send_signal(signal.SIGINT)
        self.assertEqual(client.popen.wait(10), 0, client.output())
        self.assertNotIn("Sanitizer", client.stderr())


class DataPlaneTransfersOverTLS(DataPlaneTransfers):
    """The same transfers with the relay behind TLS (https API, wss data plane)."""

    def setUp(self):
        self.h = Harness(self)
        self.relay = self.h.start_relay(tls=True)
        self.assertTrue(self.relay.api_url.startswith("https://"), self.relay.api_url)


if __name__ == "__main__":
    unittest.main()
