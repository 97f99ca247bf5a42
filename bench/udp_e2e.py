#!/usr/bin/env python3
"""End-to-end UDP benchmark through the development relay, side by side with
direct loopback in the same run.

    python3 bench/udp_e2e.py [--build build] [--rtts 2000] [--seconds 10] [--rate 20000]

One UDP echo service (a C-speed loop is not needed: the same echo serves the
direct baseline) and, for comparison, one TCP echo. Phases, each bounded:
sequential round trips (p50, p99) of 100-byte and 1,200-byte datagrams, and a
paced stream of `rate` datagrams a second for `seconds` (sent, delivered,
lost, client CPU) for: direct, expose-local (`udp PORT`, public side), reverse
mode plain and encrypted (`--udp-listen`/`--udp-dst`). The TCP tunnel's round
trip of 100 bytes is measured in the same run. Prints a Markdown table.
"""

import argparse
import os
import socket
import statistics
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
PSK = "0123456789abcdef0123456789abcdef-bench"


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


class Echo:
    """Echoes datagrams (UDP) or bytes (TCP) on loopback."""

    def __init__(self):
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.udp.bind(("127.0.0.1", 0))
        self.tcp = socket.create_server(("127.0.0.1", 0))
        threading.Thread(target=self._udp, daemon=True).start()
        threading.Thread(target=self._tcp, daemon=True).start()

    def _udp(self):
        while True:
            data, peer = self.udp.recvfrom(65535)
            self.udp.sendto(data, peer)

    def _tcp(self):
        while True:
            conn, _ = self.tcp.accept()

            def serve(c):
                with c:
                    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    while True:
                        d = c.recv(65536)
                        if not d:
                            return
                        c.sendall(d)

            threading.Thread(target=serve, args=(conn,), daemon=True).start()


def udp_rtts(addr, size, count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(2)
    payload = b"x" * size
    for _ in range(20):  # warm-up, and the flow's set-up
        s.sendto(payload, addr)
        try:
            s.recvfrom(65535)
        except socket.timeout:
            pass
    times, lost = [], 0
    for _ in range(count):
        t = time.perf_counter()
        s.sendto(payload, addr)
        try:
            s.recvfrom(65535)
            times.append(time.perf_counter() - t)
        except socket.timeout:
            lost += 1
    s.close()
    return times, lost


def tcp_rtts(addr, size, count):
    s = socket.create_connection(addr, timeout=5)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    payload = b"x" * size
    times = []
    for i in range(count + 20):
        t = time.perf_counter()
        s.sendall(payload)
        got = 0
        while got < size:
            got += len(s.recv(65536))
        if i >= 20:
            times.append(time.perf_counter() - t)
    s.close()
    return times


def paced(addr, size, rate, seconds, pid):
    """Sends `rate` datagrams a second for `seconds`; counts the echoes."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind(("127.0.0.1", 0))
    s.settimeout(0.5)
    received = [0]
    done = threading.Event()

    def receive():
        while not done.is_set():
            try:
                s.recvfrom(65535)
                received[0] += 1
            except socket.timeout:
                pass

    t = threading.Thread(target=receive, daemon=True)
    t.start()
    s.sendto(b"w", addr)
    time.sleep(0.2)
    received[0] = 0
    payload = b"p" * size
    cpu0 = cpu_seconds(pid) if pid else 0.0
    start = time.perf_counter()
    sent = 0
    total = int(rate * seconds)
    while sent < total:
        due = start + sent / rate
        now = time.perf_counter()
        if now < due:
            time.sleep(min(due - now, 0.001))
            continue
        s.sendto(payload, addr)
        sent += 1
    elapsed = time.perf_counter() - start
    time.sleep(1.0)  # the last echoes
    cpu = (cpu_seconds(pid) - cpu0) if pid else 0.0
    done.set()
    t.join()
    s.close()
    return sent, received[0], elapsed, cpu


def ms(v):
    return "%.3f" % (v * 1000)


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rtts", type=int, default=2000)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--rate", type=int, default=20000)
    args = ap.parse_args()
    os.environ.setdefault("QV_BINARY", os.path.join(args.build, "quorvantis"))
    os.environ.setdefault("QV_RELAY", os.path.join(ROOT, "devrelay", "bin", "devrelay"))

    cleanups = []

    class Case:
        def addCleanup(self, f, *a):
            cleanups.append(lambda: f(*a))

        def skipTest(self, why):
            sys.exit(why)

    h = harness.Harness(Case())
    try:
        echo = Echo()
        udp_echo = echo.udp.getsockname()
        tcp_echo = echo.tcp.getsockname()
        relay = h.start_relay(["-psk", PSK])
        token = relay.agent_token
        modes = {"direct": (udp_echo, None)}

        c = h.start_client(["udp", "%s:%d" % udp_echo, "--token", token], relay=relay)
        _, _, port = harness.wait_public_url(c)
        c.wait_for(r"Press Ctrl\+C to stop")
        modes["expose-local"] = (("127.0.0.1", port), c.pid)

        for name, extra, env in (("reverse plain", [], {}),
                                 ("reverse encrypted", ["--encrypt"], {"QUORVANTIS_PSK": PSK})):
            listen = harness.free_port(socket.SOCK_DGRAM)
            c = h.start_client(["--protocol", "udp", "--udp-listen", "127.0.0.1:%d" % listen, "--udp-dst",
                                "%s:%d" % udp_echo, "--token", token] + extra,
                               relay=relay, env=h.client_env(relay, env))
            c.wait_for(r"UDP tunnel running")
            modes[name] = (("127.0.0.1", listen), c.pid)

        t = h.start_client(["tcp", "%s:%d" % tcp_echo, "--token", token], relay=relay)
        _, _, tport = harness.wait_public_url(t)
        t.wait_for(r"Press Ctrl\+C to stop")
        tcp_direct = tcp_rtts(tcp_echo, 100, args.rtts)
        tcp_tunnel = tcp_rtts(("127.0.0.1", tport), 100, args.rtts)

        print("Sequential round trips (%d each), milliseconds\n" % args.rtts)
        print("| mode | 100 B p50 | 100 B p99 | 1200 B p50 | 1200 B p99 | lost |")
        print("|---|---|---|---|---|---|")
        for name, (addr, _) in modes.items():
            a, la = udp_rtts(addr, 100, args.rtts)
            b, lb = udp_rtts(addr, 1200, args.rtts)
            print("| %s | %s | %s | %s | %s | %d |" % (name, ms(pct(a, 50)), ms(pct(a, 99)),
                                                       ms(pct(b, 50)), ms(pct(b, 99)), la + lb))
        print("| tcp direct (100 B) | %s | %s | | | |" % (ms(pct(tcp_direct, 50)), ms(pct(tcp_direct, 99))))
        print("| tcp tunnel (100 B) | %s | %s | | | |" % (ms(pct(tcp_tunnel, 50)), ms(pct(tcp_tunnel, 99))))

        print("\nPaced stream: %d datagrams/s for %g s, 1200 B\n" % (args.rate, args.seconds))
        print("| mode | sent | delivered | lost | achieved rate/s | client CPU s |")
        print("|---|---|---|---|---|---|")
        for name, (addr, pid) in modes.items():
            sent, got, elapsed, cpu = paced(addr, 1200, args.rate, args.seconds, pid)
            print("| %s | %d | %d | %d | %.0f | %s |" % (name, sent, got, sent - got, sent / elapsed,
                                                     "%.2f" % cpu if pid else "-"))
    finally:
        h.cleanup()
        for f in reversed(cleanups):
            try:
                f()
            except Exception:
                pass


if __name__ == "__main__":
    main()
