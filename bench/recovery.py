#!/usr/bin/env python3
"""Recovery benchmark: for each fault of the data plane, the time from the
fault's end to the next public connection served through the tunnel.

    sudo python3 bench/recovery.py [--build build] [--baseline OLD_BINARY]
                                   [--runs 5] [--scale 1.0] [--out bench/RESULTS.md]

Every scenario gets its own development relay, echo service and client (the
client's default timings) and runs its rounds one after the other; the
scenarios run side by side. A round: a public connection is served, the
fault is made, the fault ends, and public connections are tried (2 s limit
each, back to back) until one is echoed. Between rounds the session is left
to live 6 s, so that each round starts from a session that lived.

Faults:
- close, drop: the relay closes the data-plane WebSocket (close 1000) or drops
  its socket; the fault's end is the moment of the admin call.
- refuse3: the relay drops the socket and refuses the next 3 upgrades; the
  fault's end is the third refusal (from the relay's request log).
- cut N: the client runs in a network namespace joined to the relay by a veth
  pair (IPv6 off in the namespace); the relay's end of the pair loses its
  carrier for N seconds. No address or route event reaches the client: as
  silent as a firewall drop. The fault's end is the carrier's return.
- nft drop N: the client in a namespace as for cut N; an nftables table on
  the namespace's end of the pair (netdev ingress and egress hooks) drops
  every packet from and to the relay for N seconds, then goes. No link,
  address or route event, and the client's own sends meet no error: a silent
  cut, as a lost Wi-Fi uplink or a failed router makes. Needs nft.
- link N: the namespace's own end of the pair goes down for N seconds (its
  route goes with it) and comes up again.
- relay silent: the relay stops answering without closing anything (a black
  hole); measured from the start of the silence, which nothing hints at: the
  client runs in a namespace of its own, so no network change elsewhere makes
  it probe.
- stop N: the client is stopped (SIGSTOP) for N seconds while the relay
  closes sessions silent for 30 to 60 s (-keepalive-timeout 30s); the fault's
  end is SIGCONT.

--baseline runs close, drop and refuse3 with another binary (the client
before this change) beside the others, 3 rounds each. --scale shortens every
N (0.5: cut 5/30/100 ...). Needs root for the namespaces.
"""

import argparse
import os
import signal
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402
from harness import Harness, Proc, TCPEcho, tcp_roundtrip, wait_public_url  # noqa: E402
from test_dataplane_faults import parse_time  # noqa: E402


def run(*argv):
    subprocess.run(list(argv), check=True)


def served(host, port, limit=300):
    """time.time() when a public connection was first echoed."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            if tcp_roundtrip(host, port, b"ping", timeout=2) == b"ping":
                return time.time()
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("nothing served within %ds" % limit)


class Rig:
    """A relay, an echo service and a client, optionally with the client in a
    network namespace of its own."""

    def __init__(self, index, binary, relay_args=(), namespace=False):
        self.owner = harness.ScriptOwner()
        self.h = Harness(self.owner)
        self.ns = None
        host = "127.0.0.1"
        wrap = []
        extra = []
        if namespace:
            self.ns = "qvbench%d_%d" % (os.getpid() % 1000, index)
            self.host_if, self.ns_if = "qvbh%d_%d" % (os.getpid() % 100, index), "qvbn%d" % index
            net = 100 + index
            host, ns_ip = "10.214.%d.1" % net, "10.214.%d.2" % net
            run("ip", "netns", "add", self.ns)
            self.owner.addCleanup(lambda: subprocess.run(["ip", "netns", "del", self.ns]))
            run("ip", "link", "add", self.host_if, "type", "veth", "peer", "name", self.ns_if)
            self.owner.addCleanup(lambda: subprocess.run(["ip", "link", "del", self.host_if],
                                                         stderr=subprocess.DEVNULL))
            run("ip", "link", "set", self.ns_if, "netns", self.ns)
            run("ip", "netns", "exec", self.ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1")
            run("ip", "netns", "exec", self.ns, "sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1")
            run("ip", "addr", "add", host + "/24", "dev", self.host_if)
            run("ip", "link", "set", self.host_if, "up")
            run("ip", "-n", self.ns, "addr", "add", ns_ip + "/24", "dev", self.ns_if)
            run("ip", "-n", self.ns, "link", "set", self.ns_if, "up")
            run("ip", "-n", self.ns, "link", "set", "lo", "up")
            wrap = ["ip", "netns", "exec", self.ns]
            extra = ["--allow-insecure-http"]
        self.relay_ip = host
        self.relay = self.h.start_relay(args=["-host", host] + list(relay_args))
        self.echo = TCPEcho(host=host)
        self.owner.addCleanup(self.echo.close)
        args = ["tcp", self.echo.addr, "--token", self.relay.agent_token] + extra
        self.client = Proc(wrap + [binary] + args, env=self.h.client_env(self.relay), name="quorvantis")
        self.owner.addCleanup(lambda: self.client.stop(signal.SIGINT, timeout=3))
        _, self.host, self.port = wait_public_url(self.client)
        self.tunnel_id = self.relay.tunnels()[-1]["id"]
        self.relay.wait_sessions(self.tunnel_id)

    def close(self):
        self.owner.run_cleanups()
        self.h.cleanup()


def fault_close(rig, mode):
    rig.relay.dataplane_close(rig.tunnel_id, mode=mode)
    end = time.time()
    return served(rig.host, rig.port) - end


def fault_refuse3(rig):
    rig.relay.clear_requests()
    rig.relay.refuse_upgrades(3, status=503)
    rig.relay.dataplane_close(rig.tunnel_id, mode="drop")
    done = served(rig.host, rig.port)
    refused = [r for r in rig.relay.requests(path="/ws") if r["status"] == 503]
    return done - parse_time(refused[2]["time"])


def fault_cut(rig, seconds):
    run("ip", "link", "set", rig.host_if, "down")
    time.sleep(seconds)
    run("ip", "link", "set", rig.host_if, "up")
    end = time.time()
    return served(rig.host, rig.port) - end


def nft_drop(ns, device, relay_ip):
    """Every packet between the namespace and the relay is dropped at the
    namespace's end of the link, both ways, after the client's stack: no
    link, address or route event, and no error for the client's sends."""
    rules = ("table netdev qvcut {\n"
             "  chain in { type filter hook ingress device \"%s\" priority 0; ip saddr %s drop; }\n"
             "  chain out { type filter hook egress device \"%s\" priority 0; ip daddr %s drop; }\n"
             "}\n" % (device, relay_ip, device, relay_ip))
    subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input=rules.encode(), check=True)


def nft_restore(ns):
    run("ip", "netns", "exec", ns, "nft", "delete", "table", "netdev", "qvcut")


def fault_drop(rig, seconds):
    nft_drop(rig.ns, rig.ns_if, rig.relay_ip)
    time.sleep(seconds)
    nft_restore(rig.ns)
    end = time.time()
    return served(rig.host, rig.port) - end


def fault_link(rig, seconds):
    run("ip", "-n", rig.ns, "link", "set", rig.ns_if, "down")
    time.sleep(seconds)
    run("ip", "-n", rig.ns, "link", "set", rig.ns_if, "up")
    end = time.time()
    return served(rig.host, rig.port) - end


def fault_silent(rig):
    """The relay stops answering (no pongs, no frames, nothing closed): a
    black hole with no wake-up and no network change to hint at it. Measured
    from the start of the silence."""
    rig.relay.dataplane_silent(rig.tunnel_id)
    start = time.time()
    return served(rig.host, rig.port) - start


def fault_stop(rig, seconds):
    os.kill(rig.client.pid, signal.SIGSTOP)
    time.sleep(seconds)
    os.kill(rig.client.pid, signal.SIGCONT)
    end = time.time()
    return served(rig.host, rig.port) - end


def scenarios(scale, runs, baseline):
    s = lambda n: max(1, round(n * scale))  # noqa: E731
    out = [
        ("close frame", "close", lambda r: fault_close(r, "close"), {}, runs),
        ("abrupt drop", "drop", lambda r: fault_close(r, "drop"), {}, runs),
        ("3 refused upgrades", "refuse3", fault_refuse3, {}, runs),
        ("network cut %d s" % s(10), "cut", lambda r: fault_cut(r, s(10)), {"namespace": True}, runs),
        ("network cut %d s" % s(60), "cut", lambda r: fault_cut(r, s(60)), {"namespace": True}, runs),
        ("network cut %d s" % s(200), "cut", lambda r: fault_cut(r, s(200)), {"namespace": True},
         max(1, runs * 3 // 5)),
        ("nft drop %d s" % s(10), "drop", lambda r: fault_drop(r, s(10)), {"namespace": True}, runs),
        ("nft drop %d s" % s(60), "drop", lambda r: fault_drop(r, s(60)), {"namespace": True}, runs),
        ("nft drop %d s" % s(200), "drop", lambda r: fault_drop(r, s(200)), {"namespace": True},
         max(3, runs * 3 // 5)),
        ("link down %d s" % s(60), "link", lambda r: fault_link(r, s(60)), {"namespace": True}, runs),
        ("relay silent", "silent", fault_silent, {"namespace": True}, max(1, runs * 2 // 5)),
        ("SIGSTOP %d s" % s(45), "stop", lambda r: fault_stop(r, s(45)),
         {"relay_args": ["-keepalive-timeout", "30s"]}, runs),
        ("SIGSTOP %d s" % s(100), "stop", lambda r: fault_stop(r, s(100)),
         {"relay_args": ["-keepalive-timeout", "30s"]}, runs),
        ("SIGSTOP %d s" % s(300), "stop", lambda r: fault_stop(r, s(300)),
         {"relay_args": ["-keepalive-timeout", "30s"]}, max(1, runs * 2 // 5)),
    ]
    rows = [(name, None, fault, opts, n) for name, _, fault, opts, n in out]
    if baseline:
        for name, fault in (("close frame", lambda r: fault_close(r, "close")),
                            ("abrupt drop", lambda r: fault_close(r, "drop")),
                            ("3 refused upgrades", fault_refuse3)):
            rows.append((name, baseline, fault, {}, 3))
    return rows


def percentile(values, p):
    ordered = sorted(values)
    if len(ordered) == 1:
        return ordered[0]
    k = (len(ordered) - 1) * p
    lo, hi = int(k), min(int(k) + 1, len(ordered) - 1)
    return ordered[lo] + (ordered[hi] - ordered[lo]) * (k - lo)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--baseline", default="")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--only", default="", help="comma-separated scenario names to run")
    parser.add_argument("--out", default="")
    args = parser.parse_args()
    binary = os.path.join(args.build, "quorvantis")
    results = {}
    errors = {}
    lock = threading.Lock()
    rows = scenarios(args.scale, args.runs, args.baseline)
    if args.only:
        wanted = set(args.only.split(","))
        rows = [r for r in rows if r[0] in wanted]

    def work(index, name, other, fault, opts, n):
        key = (name, "baseline" if other else "this")
        rig = None
        try:
            rig = Rig(index, other or binary, **opts)
            times = []
            for _ in range(n):
                served(rig.host, rig.port, limit=60)
                time.sleep(6)
                times.append(fault(rig))
                with lock:
                    print("%-22s %-8s %.3f s" % (name, key[1], times[-1]), flush=True)
            with lock:
                results[key] = times
        except Exception as e:  # reported in the table
            with lock:
                errors[key] = repr(e)
                print("%s %s failed: %r" % (name, key[1], e), flush=True)
        finally:
            if rig:
                rig.close()

    threads = [threading.Thread(target=work, args=(i,) + row) for i, row in enumerate(rows)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    lines = ["| fault | runs | p50 (s) | p95 (s) | each run (s) | before this change: p50 / p95 (s), runs |",
             "|---|---|---|---|---|---|"]
    for name, other, _, _, _ in rows:
        if other:
            continue
        times = results.get((name, "this"))
        base = results.get((name, "baseline"))
        base_text = ("%.1f / %.1f, %d" % (percentile(base, 0.5), percentile(base, 0.95), len(base))
                     if base else "")
        if times:
            lines.append("| %s | %d | %.3f | %.3f | %s | %s |" % (
                name, len(times), percentile(times, 0.5), percentile(times, 0.95),
                " ".join("%.3f" % t for t in times), base_text))
        else:
            lines.append("| %s | 0 | | | failed: %s | %s |" % (name, errors.get((name, "this"), "?"), base_text))
    table = "\n".join(lines)
    print(table)
    if args.out:
        with open(args.out, "a") as f:
            f.write("\n" + table + "\n")


if __name__ == "__main__":
    main()
