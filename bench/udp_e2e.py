#!/usr/bin/env python3
"""End-to-end UDP benchmark through the development relay, side by side with
direct loopback in the same run.

    python3 bench/udp_e2e.py [--build build] [--rtts 2000] [--rounds 3]
                             [--seconds 10] [--rates 2000,5000,20000] [--paced-runs 1]
                             [--baseline-binary OTHER] [--senders 1000000]

One UDP echo and one TCP echo on loopback. Modes: direct (the echo itself),
expose-local (`udp ECHO`, the relay's public port), reverse mode over the
WebSocket data plane plain and encrypted (`--udp-listen`/`--udp-dst`), and
reverse mode over QUIC datagrams and over DTLS (`--dp quic|dtls`), and a
floor: two plain UDP forwarders in series (`loadgen udpforward`, a thread
per direction, one receive and one send per datagram), the tunnel's shape
with nothing but copying in it. Phases:

- sequential round trips of 100-byte and 1,200-byte datagrams (p50, p99;
  medians over `rounds` runs taken in turn). Every datagram carries a
  sequence number; an answer that misses its 250 ms wait is lost, and a late
  answer that turns up afterwards is counted as late and never taken for
  another round trip's answer;
- the TCP tunnel's 100-byte round trip in the same run; client and relay
  CPU per round trip;
- a paced stream at each of `rates` datagrams a second for `seconds` (sent,
  reached the echo, delivered, lost, client and relay CPU, client CPU per
  10,000 datagrams delivered),
  with every local socket's drop counter (/proc/net/udp) and the relay's own
  drop counters read before and after, so that a loss is placed: a socket
  that overflowed, a relay queue, or (QUIC) inside the transport. Every
  answer is compared with what was sent: DTLS carries the packets as one
  byte stream over records that may be lost, so after a lost record the
  packet borders are misread and answers arrive garbled; those are counted.

- overload: each mode offered twice the highest paced rate it carried
  without loss, reporting delivered, dropped and where, and the round-trip
  p50/p99 of what came back (every paced datagram carries its number and
  send time, and an answer counts as intact only when it is exactly what
  left);
- DTLS with the relay splitting each answer into a length record and a
  payload record and losing every Nth record (`/admin/dtls/records`), then
  a clean phase on the same connection;
- QUIC with a great many distinct senders (from 127.a.b.c), sampling the
  client's resident memory.

With `--baseline-binary` every reverse mode runs a second client from that
binary beside the first ("(baseline)" rows), the rounds taking both in turn,
so that a change is measured against the code before it in the same run.

The relay's QUIC stack (quic-go 0.29) takes DATAGRAM frames of at most 1220
bytes, about 770 bytes of payload after the JSON and base64 of a message:
QUIC's "large" datagram is therefore 700 bytes, and it says so in the table.

Every phase is bounded: a wait per datagram, a deadline per phase, and a
budget for the whole run (`--budget`), after which the remaining phases are
skipped and the table says so.
"""

import argparse
import multiprocessing
import os
import socket
import statistics
import struct
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
PSK = "0123456789abcdef0123456789abcdef-bench"
RTT_WAIT = 0.25
QUIC_LARGE = 700


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def udp_socket_drops():
    """{(local port, remote port, inode): drops} of every UDP socket."""
    out = {}
    for name in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(name) as f:
                lines = f.readlines()[1:]
        except OSError:
            continue
        for line in lines:
            p = line.split()
            local, remote = int(p[1].rsplit(":", 1)[1], 16), int(p[2].rsplit(":", 1)[1], 16)
            out[(local, remote, p[9])] = int(p[-1])
    return out


def udp_kernel_errors():
    """The system's UDP RcvbufErrors and SndbufErrors (every socket)."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    named = dict(zip(rows[0][1:], (int(v) for v in rows[1][1:])))
    return named["RcvbufErrors"], named["SndbufErrors"]


def udp_echo_loop(sock, count):
    while True:
        data, peer = sock.recvfrom(65535)
        count.value += 1
        sock.sendto(data, peer)


class Echo:
    """Echoes datagrams (UDP, in a process of its own, so that the load
    generator's threads do not slow it down) or bytes (TCP) on loopback."""

    def __init__(self):
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.udp.bind(("127.0.0.1", 0))
        # Datagrams the UDP echo received: places a loss before or after it.
        self._count = multiprocessing.Value("q", 0, lock=False)
        self.process = multiprocessing.Process(target=udp_echo_loop, args=(self.udp, self._count),
                                               daemon=True)
        self.process.start()
        self.tcp = socket.create_server(("127.0.0.1", 0))
        threading.Thread(target=self._tcp, daemon=True).start()

    @property
    def udp_count(self):
        return self._count.value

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


def udp_rtts(addr, size, count, deadline):
    """Sequential round trips; returns (times, lost, late). Each datagram
    starts with its sequence number, so a late answer is never mistaken for
    the answer of the round trip that follows it."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    pad = b"x" * (size - 4)
    times, lost, late = [], 0, 0
    for seq in range(-20, count):  # 20 warm-up round trips set the flow up
        if time.monotonic() > deadline:
            lost += count - max(seq, 0)
            break
        t = time.perf_counter()
        s.sendto(struct.pack(">i", seq) + pad, addr)
        while True:
            left = RTT_WAIT - (time.perf_counter() - t)
            if left <= 0:
                lost += seq >= 0
                break
            s.settimeout(left)
            try:
                data = s.recv(65535)
            except socket.timeout:
                continue
            if struct.unpack(">i", data[:4])[0] == seq:
                if seq >= 0:
                    times.append(time.perf_counter() - t)
                break
            late += 1
    s.close()
    return times, lost, late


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


def paced(echo, addr, size, rate, seconds, pid, relay_pid, ports, relay_drops=None):
    """Sends `rate` datagrams a second for `seconds`; counts the echoes and
    the local sockets' drops. `ports` names sockets by port for the report;
    `relay_drops` reads the relay's own drop counter, where it has one."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind(("127.0.0.1", 0))
    s.settimeout(0.5)
    ports = {**ports, s.getsockname()[1]: "bench"}
    # Each datagram: its number and when it left, then padding; an answer
    # is intact when it is exactly what left.
    stamp = struct.Struct(">Id")
    pad = b"p" * (size - stamp.size)
    received, garbled, rtts = [0], [0], []
    done = threading.Event()

    def receive():
        while not done.is_set():
            try:
                data = s.recv(65535)
                now = time.perf_counter()
            except socket.timeout:
                continue
            received[0] += 1
            if data == b"w":
                continue
            if len(data) != size or data[stamp.size:] != pad:
                garbled[0] += 1
                continue
            rtts.append(now - stamp.unpack_from(data)[1])

    t = threading.Thread(target=receive, daemon=True)
    t.start()
    for _ in range(10):  # the flow's set-up
        s.sendto(b"w", addr)
        time.sleep(0.05)
    time.sleep(0.3)
    received[0] = garbled[0] = 0
    del rtts[:]
    drops0 = udp_socket_drops()
    kernel0 = udp_kernel_errors()
    echoed0 = echo.udp_count
    relay0 = relay_drops() if relay_drops else 0
    cpu0 = cpu_seconds(pid) if pid else 0.0
    rcpu0 = cpu_seconds(relay_pid) if relay_pid else 0.0
    start = time.perf_counter()
    sent = 0
    total = int(rate * seconds)
    while sent < total:
        due = start + sent / rate
        now = time.perf_counter()
        if now < due:
            time.sleep(min(due - now, 0.001))
            continue
        s.sendto(stamp.pack(sent, time.perf_counter()) + pad, addr)
        sent += 1
    elapsed = time.perf_counter() - start
    last, waited = None, 0.0
    while (received[0], echo.udp_count) != last and waited < 5.0:  # the last echoes
        last = (received[0], echo.udp_count)
        time.sleep(0.5)
        waited += 0.5
    cpu = (cpu_seconds(pid) - cpu0) if pid else 0.0
    at_echo = echo.udp_count - echoed0
    rcpu = (cpu_seconds(relay_pid) - rcpu0) if relay_pid else 0.0
    drops = {}
    for key, n in udp_socket_drops().items():
        d = n - drops0.get(key, 0)
        if d > 0:
            name = ports.get(key[0]) or ("to " + ports[key[1]] if key[1] in ports else "other")
            drops[name] = drops.get(name, 0) + d
    kernel = [b - a for a, b in zip(kernel0, udp_kernel_errors())]
    counted = sum(drops.values())
    if kernel[0] > counted:  # sockets closed meanwhile, or another process's
        drops["system-wide receive-buffer errors beyond these"] = kernel[0] - counted
    if kernel[1]:
        drops["system-wide send-buffer errors"] = kernel[1]
    if relay_drops and relay_drops() > relay0:
        drops["relay queue"] = relay_drops() - relay0
    done.set()
    t.join()
    s.close()
    if garbled[0]:
        drops["answers not as sent (counted as delivered)"] = garbled[0]
    return sent, at_echo, received[0], elapsed, cpu, rcpu, drops, rtts, garbled[0]


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def ms(v):
    return "%.3f" % (v * 1000)


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))] if values else float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rtts", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--rates", default="2000,5000,20000",
                    help="paced rates, datagrams/s, lowest first (a lost DTLS record spoils the "
                         "rest of its connection); 20000 is the target's")
    ap.add_argument("--paced-runs", type=int, default=1)
    ap.add_argument("--only", default="", help="comma-separated modes (default: all)")
    ap.add_argument("--relay-log", help="write the relays' logs to this file at the end")
    ap.add_argument("--budget", type=float, default=900, help="seconds for the whole run")
    ap.add_argument("--overload-seconds", type=float, default=5)
    ap.add_argument("--overload-cap", type=int, default=40000, help="highest overload rate/s")
    ap.add_argument("--dtls-rate", type=int, default=2000)
    ap.add_argument("--lose-every", type=int, default=7)
    ap.add_argument("--senders", type=int, default=1000000,
                    help="distinct QUIC senders in the memory phase (0: none)")
    ap.add_argument("--senders-rate", type=int, default=10000)
    ap.add_argument("--baseline-binary",
                    help="another client binary: each reverse mode runs with it too, side by side")
    ap.add_argument("--baseline-senders", type=int, default=300000,
                    help="distinct senders for the baseline's QUIC memory phase")
    args = ap.parse_args()
    os.environ.setdefault("QV_BINARY", os.path.join(args.build, "quorvantis"))
    os.environ.setdefault("QV_RELAY", os.path.join(ROOT, "devrelay", "bin", "devrelay"))
    began = time.monotonic()
    budget_end = began + args.budget
    skipped = []

    cleanups = []

    class Case:
        def addCleanup(self, f, *a):
            cleanups.append(lambda: f(*a))

        def skipTest(self, why):
            sys.exit(why)

    h = harness.Harness(Case())
    echo = None
    try:
        echo = Echo()
        udp_echo = echo.udp.getsockname()
        tcp_echo = echo.tcp.getsockname()
        echo_text = "%s:%d" % udp_echo
        plain = h.start_relay()  # expose-local, reverse plain, the TCP tunnel
        keyed = h.start_relay(["-psk", PSK])  # reverse encrypted
        tls = h.start_relay(tls=True)  # QUIC and DTLS need a certificate the client trusts
        ports = {udp_echo[1]: "echo", tls.info["quic_port"]: "relay QUIC",
                 tls.info["dtls_port"]: "relay DTLS"}
        # name -> (address, client pid, large datagram size, relay pid)
        modes = {"direct": (udp_echo, None, 1200, None)}
        relay_drops = {}
        wanted = set(filter(None, args.only.split(",")))

        def want(name):
            return not wanted or name in wanted or name == "direct"

        if want("floor"):
            loadgen = os.path.join(args.build, "bench", "loadgen")
            second = harness.Proc([loadgen, "udpforward", "0", echo_text], name="udpforward")
            h._own(second, second.stop)
            second_port = int(second.wait_for(r"^(\d+)$").group(1))
            first = harness.Proc([loadgen, "udpforward", "0", "127.0.0.1:%d" % second_port],
                                 name="udpforward")
            h._own(first, first.stop)
            first_port = int(first.wait_for(r"^(\d+)$").group(1))
            ports[first_port], ports[second_port] = "forwarder 1", "forwarder 2"
            modes["floor: 2 forwarders"] = (("127.0.0.1", first_port), first.pid, 1200, second.pid)
        if want("expose-local"):
            c = h.start_client(["udp", echo_text, "--token", plain.agent_token], relay=plain)
            _, _, port = harness.wait_public_url(c)
            c.wait_for(r"Press Ctrl\+C to stop")
            ports[port] = "relay public"
            modes["expose-local"] = (("127.0.0.1", port), c.pid, 1200, plain.info["pid"])
            tid = c.wait_for(r"Tunnel ID: (\S+)").group(1)
            relay_drops["expose-local"] = lambda: plain.streams(tid)["udp_queue_drops"]

        reverse = [("reverse WS plain", plain, [], {}, 1200),
                   ("reverse WS encrypted", keyed, ["--encrypt"], {"QUORVANTIS_PSK": PSK}, 1200),
                   ("reverse QUIC", tls, ["--dp", "quic", "--quic-port", str(tls.info["quic_port"])], {},
                    QUIC_LARGE),
                   ("reverse DTLS", tls, ["--dp", "dtls", "--dtls-port", str(tls.info["dtls_port"])], {},
                    1200)]
        binaries = [("", os.environ["QV_BINARY"])]
        if args.baseline_binary:
            binaries.append((" (baseline)", args.baseline_binary))
        for name, relay, extra, env, large in reverse:
            if not want(name):
                continue
            for suffix, binary in binaries:
                listen = harness.free_port(socket.SOCK_DGRAM)
                os.environ["QV_BINARY"] = binary
                c = h.start_client(["--protocol", "udp", "--udp-listen", "127.0.0.1:%d" % listen,
                                    "--udp-dst", echo_text, "--token", relay.agent_token] + extra,
                                   relay=relay, env=h.client_env(relay, env))
                os.environ["QV_BINARY"] = binaries[0][1]
                c.wait_for(r"Press Ctrl\+C to stop")
                ports[listen] = "client listen"
                modes[name + suffix] = (("127.0.0.1", listen), c.pid, large, relay.info["pid"])
                if name == "reverse DTLS":
                    relay_drops[name + suffix] = \
                        lambda: tls.admin("GET", "/admin/drops")["dtls_peer_queue"]

        t = h.start_client(["tcp", "%s:%d" % tcp_echo, "--token", plain.agent_token], relay=plain)
        _, _, tport = harness.wait_public_url(t)
        t.wait_for(r"Press Ctrl\+C to stop")

        # Sequential round trips, the modes taken in turn in each round.
        rtt = {name: {"small": [], "large": [], "lost": 0, "late": 0, "cpu": 0.0, "rcpu": 0.0, "n": 0}
               for name in modes}
        tcp = {"direct": [], "tunnel": []}
        for _ in range(args.rounds):
            for name, (addr, pid, large, relay_pid) in modes.items():
                if time.monotonic() > budget_end:
                    skipped.append("round trips of %s" % name)
                    continue
                for key, size in (("small", 100), ("large", large)):
                    cpu0 = cpu_seconds(pid) if pid else 0.0
                    rcpu0 = cpu_seconds(relay_pid) if relay_pid else 0.0
                    times, lost, late = udp_rtts(addr, size, args.rtts, time.monotonic() + 60)
                    rtt[name]["cpu"] += (cpu_seconds(pid) - cpu0) if pid else 0.0
                    rtt[name]["rcpu"] += (cpu_seconds(relay_pid) - rcpu0) if relay_pid else 0.0
                    rtt[name]["n"] += len(times) + 20
                    rtt[name][key].append((pct(times, 50), pct(times, 99)))
                    rtt[name]["lost"] += lost
                    rtt[name]["late"] += late
            for key, addr in (("direct", tcp_echo), ("tunnel", ("127.0.0.1", tport))):
                times = tcp_rtts(addr, 100, args.rtts)
                tcp[key].append((pct(times, 50), pct(times, 99)))

        def med(runs, i):
            return statistics.median(r[i] for r in runs) if runs else float("nan")

        print("Sequential round trips, milliseconds: %d per size and run, median of %d runs "
              "(each run's p50 in brackets)\n" % (args.rtts, args.rounds))
        print("| mode | 100 B p50 | 100 B p99 | large | large p50 | large p99 | lost | late | "
              "100 B p50 / TCP tunnel p50 | client CPU µs per round trip | relay CPU µs per round trip |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        tcp_p50 = med(tcp["tunnel"], 0)
        for name, (_, _, large, _) in modes.items():
            r = rtt[name]
            print("| %s | %s [%s] | %s | %d B | %s [%s] | %s | %d | %d | %s | %s | %s |" % (
                name, ms(med(r["small"], 0)), ", ".join(ms(x[0]) for x in r["small"]),
                ms(med(r["small"], 1)), large, ms(med(r["large"], 0)),
                ", ".join(ms(x[0]) for x in r["large"]), ms(med(r["large"], 1)), r["lost"], r["late"],
                "-" if name == "direct" else "%.2f" % (med(r["small"], 0) / tcp_p50),
                "%.0f" % (r["cpu"] / r["n"] * 1e6) if r["n"] and modes[name][1] else "-",
                "%.0f" % (r["rcpu"] / r["n"] * 1e6) if r["n"] and modes[name][3] else "-"))
        for key in ("direct", "tunnel"):
            print("| tcp %s (100 B) | %s [%s] | %s | | | | | | | | |" % (
                key, ms(med(tcp[key], 0)), ", ".join(ms(x[0]) for x in tcp[key]), ms(med(tcp[key], 1))))

        rates = [int(r) for r in args.rates.split(",") if r]
        print("\nPaced streams for %g s each (1,200 B; QUIC %d B). Drops: the kernel's counter of "
              "each local socket, named by its port, and the relay's own queues; the floor's "
              "CPU columns are its first and second forwarder\n" % (args.seconds, QUIC_LARGE))
        print("| mode | rate/s | sent | reached echo | delivered | lost | achieved rate/s | client CPU s | "
              "client CPU s per 10,000 delivered | relay CPU s | drops |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        carried = {}  # mode -> highest paced rate it carried without a loss
        for run in range(args.paced_runs):
            for rate in rates:
                for name, (addr, pid, large, relay_pid) in modes.items():
                    if time.monotonic() + args.seconds + 5 > budget_end:
                        skipped.append("paced run %d of %s at %d/s" % (run + 1, name, rate))
                        continue
                    sent, at_echo, got, elapsed, cpu, rcpu, drops, _, _ = paced(
                        echo, addr, large, rate, args.seconds, pid, relay_pid, ports, relay_drops.get(name))
                    if got == sent and not drops:
                        carried[name] = max(carried.get(name, 0), rate)
                    print("| %s | %d | %d | %d | %d | %d | %.0f | %s | %s | %s | %s |" % (
                        name, rate, sent, at_echo, got, sent - got, sent / elapsed,
                        "%.2f" % cpu if pid else "-", "%.3f" % (cpu / max(got, 1) * 10000) if pid else "-",
                        "%.2f" % rcpu if relay_pid else "-",
                        ", ".join("%s %d" % kv for kv in sorted(drops.items())) or "none"), flush=True)
        # Overload: twice what each mode carried without loss.
        print("\nOverload for %g s: each mode offered twice the highest paced rate it carried "
              "without loss (%s B datagrams; QUIC %d B); round trips of the answers that came back, "
              "milliseconds\n" % (args.overload_seconds, "1,200", QUIC_LARGE))
        print("| mode | carried without loss /s | offered /s | sent | delivered | dropped | "
              "delivered p50 | delivered p99 | client CPU s | drops |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        for name, (addr, pid, large, relay_pid) in modes.items():
            if name == "direct":
                continue
            if time.monotonic() + args.overload_seconds + 8 > budget_end:
                skipped.append("overload of %s" % name)
                continue
            base = carried.get(name, rates[0] // 2)
            offered = min(2 * base, args.overload_cap)
            sent, at_echo, got, elapsed, cpu, rcpu, drops, times, bad = paced(
                echo, addr, large, offered, args.overload_seconds, pid, relay_pid, ports,
                relay_drops.get(name))
            print("| %s | %s | %d | %d | %d | %d | %s | %s | %s | %s |" % (
                name, carried.get(name, "none (%d assumed)" % base), offered, sent, got - bad,
                sent - got + bad, ms(pct(times, 50)), ms(pct(times, 99)),
                "%.2f" % cpu if pid else "-",
                ", ".join("%s %d" % kv for kv in sorted(drops.items())) or "none"), flush=True)

        # DTLS: lost records, then none, on the same connection.
        dtls_modes = [n for n in ("reverse DTLS", "reverse DTLS (baseline)") if n in modes]
        if dtls_modes:
            print("\nDTLS with lost records, then without, on one connection: the relay sends "
                  "each answer as a length record and a payload record and, in the lossy phase, "
                  "loses every %dth record; %d/s of %s-byte datagrams for %g s each\n"
                  % (args.lose_every, args.dtls_rate, "1,200", args.seconds))
            print("| mode | phase | sent | delivered intact | garbled | lost | records lost by the "
                  "relay | p50 | p99 |")
            print("|---|---|---|---|---|---|---|---|---|")
        for dtls_name in dtls_modes:
            if time.monotonic() + 2 * args.seconds + 10 > budget_end:
                skipped.append("DTLS record loss of %s" % dtls_name)
                continue
            addr, pid, large, relay_pid = modes[dtls_name]
            for phase, every in (("lossy", args.lose_every), ("clean", 0)):
                tls.admin("POST", "/admin/dtls/records", {"split": "1", "lose_every": str(every)})
                lost0 = tls.admin("GET", "/admin/drops")["dtls_records_lost"]
                sent, at_echo, got, elapsed, cpu, rcpu, drops, times, bad = paced(
                    echo, addr, large, args.dtls_rate, args.seconds, pid, relay_pid, ports)
                lost = tls.admin("GET", "/admin/drops")["dtls_records_lost"] - lost0
                print("| %s | %s | %d | %d | %d | %d | %d | %s | %s |" % (
                    dtls_name, phase, sent, got - bad, bad, sent - got, lost, ms(pct(times, 50)),
                    ms(pct(times, 99))), flush=True)
            tls.admin("POST", "/admin/dtls/records", {"lose_every": "0"})

        # QUIC: many distinct senders, the client's memory along the way.
        for quic_name, count in (("reverse QUIC", args.senders),
                                 ("reverse QUIC (baseline)", args.baseline_senders)):
            if quic_name not in modes or not count:
                continue
            if time.monotonic() + count / args.senders_rate + 10 > budget_end:
                skipped.append("senders of %s" % quic_name)
                continue
            addr, pid, large, relay_pid = modes[quic_name]
            print("\n%s with %d distinct senders (one datagram each, from 127.a.b.c, %d/s): "
                  "the client's resident memory\n" % (quic_name, count, args.senders_rate))
            print("| senders so far | client RSS MiB | elapsed s |")
            print("|---|---|---|")
            start = time.perf_counter()
            print("| 0 | %.1f | 0 |" % (rss_mib(pid)), flush=True)
            step = max(1, count // 10)
            for i in range(count):
                due = start + i / args.senders_rate
                while time.perf_counter() < due:
                    time.sleep(0.0005)
                one = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                one.bind(("127.%d.%d.%d" % (1 + i // 62500, (i // 250) % 250, 1 + i % 250), 0))
                one.sendto(b"sender", addr)
                one.close()
                if (i + 1) % step == 0:
                    print("| %d | %.1f | %.0f |" % (i + 1, rss_mib(pid), time.perf_counter() - start),
                          flush=True)

        if skipped:
            print("\nSkipped (budget of %g s spent): %s" % (args.budget, "; ".join(skipped)))
        print("\nWall time: %.0f s; load average at the end: %s" % (
            time.monotonic() - began, " ".join(open("/proc/loadavg").read().split()[:3])))
        if args.relay_log:
            with open(args.relay_log, "w") as f:
                for relay in (plain, keyed, tls):
                    f.write(relay.stderr())
    finally:
        if echo is not None:
            echo.process.terminate()
        h.cleanup()
        for f in reversed(cleanups):
            try:
                f()
            except Exception:
                pass


if __name__ == "__main__":
    main()
