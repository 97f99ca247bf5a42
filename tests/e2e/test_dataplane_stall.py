"""End-to-end tests of a tunnel under local misbehaviour: a local connection
that never reads what the relay sends, a client short of file descriptors,
and many connections that close at once. The other streams must go on, the
data plane must stay up, and the log must say what matters once."""

import os
import resource
import shutil
import socket
import struct
import threading
import time
import unittest

from harness import Harness, tcp_roundtrip, wait_public_url, wait_until
from test_dataplane import FAST_KEEPALIVE, start_tcp_tunnel


class HoldingEcho:
    """A local TCP service: a connection that starts with HOLD is accepted and
    never read again (holding_closed is set once it sees the connection end);
    every other connection is echoed."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=512)
        self.addr = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.holding_closed = threading.Event()
        self._stop = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self._stop:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            conn.settimeout(60)
            try:
                first = conn.recv(5)
                if first == b"HOLD\n":
                    # Never reads again; a shrunken receive window makes the
                    # client's writes stop soon. Waits for the end with poll
                    # of the error state only (MSG_PEEK would read nothing).
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                    while True:
                        time.sleep(0.1)
                        err = conn.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                        info = conn.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)
                        # TCP_INFO's first byte is the state; 1 is established.
                        if err or info[0] != 1:
                            self.holding_closed.set()
                            return
                data = first
                while data:
                    conn.sendall(data)
                    data = conn.recv(65536)
                conn.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def close(self):
        self._stop = True
        self.listener.close()


def raise_own_fd_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))


class StalledStream(unittest.TestCase):
    def setUp(self):
        self.h = Harness(self)
        self.relay = self.h.start_relay()
        self.backend = HoldingEcho()
        self.addCleanup(self.backend.close)
        self.client, self.tunnel_id, self.host, self.port = start_tcp_tunnel(
            self.h, self.relay, self.backend.addr)

    def test_never_reading_connection_is_reset_and_the_others_go_on(self):
        sessions_before = [s["id"] for s in self.relay.dataplane(self.tunnel_id)]
        busy = []
        for _ in range(10):
            s = socket.create_connection((self.host, self.port), timeout=30)
            s.sendall(b"x" * 1024)
            got = b""
            while len(got) < 1024:
                got += s.recv(65536)
            busy.append(s)
        answers = [[] for _ in busy]
        stop = threading.Event()

        def exchange(i, s):
            # Round trips of 1 KiB until told to stop; each answer's time kept.
            try:
                while not stop.is_set():
                    s.sendall(b"y" * 1024)
                    got = 0
                    while got < 1024:
                        chunk = s.recv(65536)
                        if not chunk:
                            return
                        got += len(chunk)
                    answers[i].append(time.monotonic())
                    time.sleep(0.05)
            except OSError:
                return

        # The public side of the held connection pushes up to 100 MB.
        held = socket.create_connection((self.host, self.port), timeout=30)
        held.sendall(b"HOLD\n")
        pushed = [0]

        def push():
            block = b"z" * 65536
            try:
                while pushed[0] < 100 * 1024 * 1024 and not stop.is_set():
                    held.sendall(block)
                    pushed[0] += len(block)
            except OSError:
                return

        threads = [threading.Thread(target=exchange, args=(i, s), daemon=True)
                   for i, s in enumerate(busy)]
        pusher = threading.Thread(target=push, daemon=True)
        pusher.start()
        # The stall begins once the client's receive budget is full.
        wait_until(lambda: pushed[0] >= 8 * 1024 * 1024, 20, what="8 MB pushed")
        stalled_at = time.monotonic()
        for t in threads:
            t.start()
        try:
            wait_until(lambda: all(a for a in answers), 20, what="an answer on every busy stream")
            first = [a[0] - stalled_at for a in answers]
            # The guard's limit is 10 s without progress.
            self.assertLess(max(first), 11.0, first)
            # They keep going afterwards, the held stream out of the way.
            counts = [len(a) for a in answers]
            wait_until(lambda: all(len(a) >= c + 5 for a, c in zip(answers, counts)), 10,
                       what="more answers")
            self.assertTrue(self.backend.holding_closed.wait(10), "the held connection was not closed")
        finally:
            stop.set()
            held.close()
            for s in busy:
                s.close()
        warnings = [l for l in self.client.lines("stderr") if "[WARN]" in l and "reset" in l]
        self.assertEqual(len(warnings), 1, warnings)
        self.assertIn(self.backend.addr, warnings[0])
        # The data plane was never lost, and the tunnel still serves.
        self.assertEqual([s["id"] for s in self.relay.dataplane(self.tunnel_id)], sessions_before)
        self.assertEqual(tcp_roundtrip(self.host, self.port, b"after", timeout=20), b"after")
        self.assertIsNone(self.client.returncode)


@unittest.skipUnless(shutil.which("prlimit"), "prlimit not installed")
class DescriptorLimits(unittest.TestCase):
    def setUp(self):
        raise_own_fd_limit(4096)
        self.h = Harness(self)
        self.relay = self.h.start_relay()
        self.echo = self.h.tcp_echo()

    def start(self, nofile):
        """The client under prlimit with soft:hard `nofile`."""
        client = self.h.start_client(
            ["tcp", self.echo.addr, "--token", self.relay.agent_token] + FAST_KEEPALIVE,
            relay=self.relay, launcher=["prlimit", "--nofile=" + nofile, "--"])
        _, host, port = wait_public_url(client)
        self.tunnel_id = self.relay.tunnels()[-1]["id"]
        self.relay.wait_sessions(self.tunnel_id)
        return client, host, port

    def open_many(self, host, port, count):
        """Opens `count` public connections, each with one round trip tried
        (bounded); returns them with how many were answered."""
        conns, answered = [], 0
        for _ in range(count):
            s = socket.create_connection((host, port), timeout=10)
            conns.append(s)
        for s in conns:
            try:
                s.sendall(b"ping")
                s.settimeout(5)
                if s.recv(16) == b"ping":
                    answered += 1
            except OSError:
                pass
        return conns, answered

    @unittest.skipIf(os.environ.get("QV_SANITIZED"),
                     "a sanitized client: the sanitizers' runtime needs descriptors of its own "
                     "(a pipe to probe memory) and reports false faults once none is left")
    def test_running_out_blames_no_backend_and_recovers(self):
        client, host, port = self.start("256:256")
        conns, answered = self.open_many(host, port, 400)
        self.assertLess(answered, 400)
        for s in conns:
            s.close()
        self.relay.wait_live_streams(self.tunnel_id, 0, timeout=20)
        # Descriptors free again: served as before.
        self.assertEqual(tcp_roundtrip(host, port, b"again", timeout=20), b"again")
        self.assertEqual([l for l in client.lines() if "Backend unreachable for" in l], [])
        self.assertTrue(any("too many open files" in l for l in client.lines("stderr")),
                        client.lines("stderr")[-5:])
        self.assertIsNone(client.returncode)

    def test_soft_limit_is_raised_to_the_hard_one(self):
        client, host, port = self.start("256:4096")
        conns, answered = self.open_many(host, port, 1200)
        try:
            self.assertEqual(answered, 1200)
        finally:
            for s in conns:
                s.close()
        self.assertFalse(any("too many open files" in l for l in client.lines("stderr")))


class ClosingService:
    """A local TCP service that closes every connection as soon as it is
    accepted: every other one with a reset (linger 0), the rest in order."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=512)
        self.addr = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            if self.connections % 2:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()

    def close(self):
        self.listener.close()


class QuietCloses(unittest.TestCase):
    def test_immediate_closes_log_nothing_at_the_default_level(self):
        h = Harness(self)
        relay = h.start_relay()
        service = ClosingService()
        self.addCleanup(service.close)
        client, tunnel_id, host, port = start_tcp_tunnel(h, relay, service.addr)
        before = len(client.lines("stderr"))
        # 2,000 public connections that send a request and close, while the
        # service closes each one at once: the copies end on either side.
        for _ in range(2000):
            with socket.create_connection((host, port), timeout=10) as s:
                s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        wait_until(lambda: service.connections >= 1900, 30, what="the streams to reach the service")
        relay.wait_live_streams(tunnel_id, 0, timeout=30)
        logged = client.lines("stderr")[before:]
        self.assertLessEqual(len(logged), 2, logged[:10])
        self.assertIsNone(client.returncode)


if __name__ == "__main__":
    unittest.main()
