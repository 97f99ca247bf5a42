#!/usr/bin/env python3
"""Soak: the client serving a TCP tunnel through the development relay for a
long time while 50 workers keep moving data through it, new connections open
and close all the time, and the relay drops the data-plane connection every
minute. Every 10 s the client's resident memory and open descriptors are
sampled; every transfer is checked byte for byte.

    ./scripts/build-relay.sh && cmake --build build --target quorvantis
    nice python3 bench/soak.py --minutes 30 --out bench/soak-results.md

Not a CI test: it runs for as long as it is told (bounded by --minutes). A
transfer cut by a dropped data plane is counted as cut and the worker
reconnects; a transfer that completes with different bytes is a corruption.
Corruptions, a client that exits, or no transfer at all make the exit status 1.
"""

import argparse
import hashlib
import os
import random
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

import harness  # noqa: E402


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.intact = 0
        self.cut = 0
        self.corrupt = 0
        self.bytes = 0

    def add(self, **kw):
        with self.lock:
            for k, v in kw.items():
                setattr(self, k, getattr(self, k) + v)

    def snapshot(self):
        with self.lock:
            return self.intact, self.cut, self.corrupt, self.bytes


def transfer(addr, payload, timeout):
    """Sends payload, half-closes, reads the echo to its end. Returns the
    echo, or None when the connection was cut before a full echo."""
    with socket.create_connection(addr, timeout=timeout) as s:
        s.settimeout(timeout)
        got = bytearray()
        sent = 0
        view = memoryview(payload)
        # Interleave sending and receiving so neither side's buffers fill up.
        s.setblocking(True)
        while sent < len(payload):
            n = s.send(view[sent:sent + 65536])
            sent += n
            s.setblocking(False)
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        return None
                    got += chunk
            except (BlockingIOError, InterruptedError):
                pass
            s.setblocking(True)
        s.shutdown(socket.SHUT_WR)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        return bytes(got)


def worker(addr, counters, stop, seed):
    rng = random.Random(seed)
    while not stop.is_set():
        size = rng.choice((1, 100, 4096, 65536, 300_000, 1_000_000))
        payload = rng.randbytes(size)
        try:
            echo = transfer(addr, payload, timeout=30)
        except OSError:
            echo = None
        if echo is None or len(echo) < len(payload) and payload.startswith(echo):
            counters.add(cut=1)  # the data plane went away under it
            time.sleep(0.05)
        elif hashlib.sha256(echo).digest() == hashlib.sha256(payload).digest():
            counters.add(intact=1, bytes=size)
        else:
            counters.add(corrupt=1)


def churner(addr, counters, stop):
    """Opens and closes connections without finishing them."""
    rng = random.Random(7)
    while not stop.is_set():
        try:
            with socket.create_connection(addr, timeout=5) as s:
                if rng.random() < 0.5:
                    s.sendall(b"x" * rng.randint(1, 2000))
        except OSError:
            pass
        counters.add(churned=1)
        time.sleep(0.02)


def sample(pid):
    with open("/proc/%d/status" % pid) as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return rss, fds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--streams", type=int, default=50)
    ap.add_argument("--drop-every", type=float, default=60, help="seconds between data-plane drops")
    ap.add_argument("--drop-mode", default="close", choices=("close", "drop"),
                    help="close: a WebSocket close then the socket; drop: the socket alone")
    ap.add_argument("--sample-every", type=float, default=10)
    # The multiplexer's keepalive decides how soon a dropped link is noticed
    # (a session whose link failed lives on until the keepalive times out);
    # with the defaults (25 s / 60 s) a drop every minute would leave the
    # tunnel down most of the time.
    ap.add_argument("--keepalive", default="2s", help="--smux-keepalive-interval")
    ap.add_argument("--keepalive-timeout", default="5s", help="--smux-keepalive-timeout")
    ap.add_argument("--out", help="markdown file for the figures")
    args = ap.parse_args()

    owner = harness.ScriptOwner()
    h = harness.Harness(owner)
    try:
        relay = h.start_relay()
        backend = h.tcp_echo()
        client = h.start_client(["tcp", "127.0.0.1:%d" % backend.port, "--token", relay.agent_token,
                                 "--smux-keepalive-interval", args.keepalive,
                                 "--smux-keepalive-timeout", args.keepalive_timeout],
                                relay=relay)
        tunnel_id = client.wait_for(r"^🆔 Tunnel ID: (\S+)$", timeout=20).group(1)
        relay.wait_sessions(tunnel_id, 1, timeout=20)
        addr = relay.public_addr(tunnel_id)

        counters = Counters()
        counters.churned = 0
        stop = threading.Event()
        threads = [threading.Thread(target=worker, args=(addr, counters, stop, i), daemon=True)
                   for i in range(args.streams)]
        threads.append(threading.Thread(target=churner, args=(addr, counters, stop), daemon=True))
        for t in threads:
            t.start()

        start = time.monotonic()
        end = start + args.minutes * 60
        next_drop = start + args.drop_every
        next_sample = start
        rows = []
        drops = 0
        while time.monotonic() < end:
            now = time.monotonic()
            if client.returncode is not None:
                print("client exited with status %s" % client.returncode, file=sys.stderr)
                break
            if now >= next_drop:
                relay.dataplane_close(tunnel_id, mode=args.drop_mode)
                drops += 1
                next_drop += args.drop_every
            if now >= next_sample:
                rss, fds = sample(client.pid)
                intact, cut, corrupt, moved = counters.snapshot()
                rows.append((now - start, rss, fds, intact, cut, corrupt, moved, counters.churned))
                print("t=%5.0fs rss=%6d KiB fds=%3d intact=%d cut=%d corrupt=%d MiB=%.0f churned=%d"
                      % (rows[-1][0], rss, fds, intact, cut, corrupt, moved / 2**20,
                         counters.churned), flush=True)
                next_sample += args.sample_every
            time.sleep(0.2)
        stop.set()
        for t in threads:
            t.join(timeout=40)
        intact, cut, corrupt, moved = counters.snapshot()
        exited = client.returncode
        log = client.lines("stderr")
        print("client log, last lines:\n  " + "\n  ".join(log[-int(os.environ.get("SOAK_LOG_LINES", "5")):]))
    finally:
        owner.run_cleanups()

    lines = ["| t (s) | RSS (KiB) | open fds | transfers intact | cut by a drop | corrupt |",
             "|---:|---:|---:|---:|---:|---:|"]
    for i, r in enumerate(rows):
        # Every minute in the file, every sample on the terminal above.
        if i % 6 == 0 or i == len(rows) - 1:
            lines.append("| %.0f | %d | %d | %d | %d | %d |" % r[:6])
    summary = ("%d workers, %.1f min, keepalive %s/%s, %d data-plane drops (mode %s), %d transfers intact (%.0f MiB), %d cut "
               "by a drop, %d corrupt, %d extra connections opened and closed; client %s"
               % (args.streams, (rows[-1][0] if rows else 0) / 60, args.keepalive,
                  args.keepalive_timeout, drops, args.drop_mode, intact, moved / 2**20, cut,
                  corrupt, counters.churned,
                  "still running at the end" if exited is None else "exited with %s" % exited))
    print(summary)
    if args.out:
        with open(args.out, "w") as f:
            f.write(summary + "\n\n" + "\n".join(lines) + "\n")
    return 0 if corrupt == 0 and intact > 0 and exited is None else 1


if __name__ == "__main__":
    sys.exit(main())
