#!/usr/bin/env python3
"""20 idle tunnels: one `quorvantis start --all` process against 20 processes
of one tunnel each, through the development relay on loopback.

Measures, once every tunnel serves: resident (VmRSS) and proportional (Pss)
memory summed over the client processes, and their CPU time over an idle
window (pollers, pings and keepalives at the product's intervals). Appends
nothing by itself: prints a Markdown section for bench/RESULTS.md.

    python3 bench/multi_tunnel.py --build build [--count 20] [--idle 60]
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
from soak import _Owner  # noqa: E402  (the unittest case the harness expects)


def proc_status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def pss_kib(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """Time on a CPU, all threads, from the scheduler's own count (ns): finer
    than /proc/PID/stat's clock ticks, which read 0 for a short start."""
    with open("/proc/%d/schedstat" % pid) as f:
        total = int(f.read().split()[0])
    for tid in os.listdir("/proc/%d/task" % pid):
        if int(tid) == pid:
            continue
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9


def measure(pids, idle):
    start_cpu = sum(cpu_seconds(p) for p in pids)  # from launch until every tunnel serves
    time.sleep(5)  # let start-up allocations settle
    rss = sum(proc_status_kib(p, "VmRSS") for p in pids)
    pss = sum(pss_kib(p) for p in pids)
    before = sum(cpu_seconds(p) for p in pids)
    time.sleep(idle)
    cpu = sum(cpu_seconds(p) for p in pids) - before
    return rss, pss, cpu, start_cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--count", type=int, default=20)
    ap.add_argument("--idle", type=float, default=60)
    args = ap.parse_args()
    os.environ["QV_BINARY"] = os.path.abspath(os.path.join(args.build, "quorvantis"))

    case = _Owner()
    h = harness.Harness(case)
    try:
        relay = h.start_relay()
        backends = [h.http_backend("b%d\n" % i) for i in range(args.count)]
        token = os.path.join(h.tmp, "token")
        with open(token, "w") as f:
            f.write(relay.agent_token)
        path = os.path.join(h.tmp, "tunnels.yml")
        with open(path, "w") as f:
            f.write("version: 1\ndefaults:\n  server: %s\n  token-file: token\ntunnels:\n" % relay.api_url)
            for i, b in enumerate(backends):
                f.write("  - name: t%d\n    local: 127.0.0.1:%d\n" % (i, b.port))

        env = h.client_env(relay)
        env["QUORVANTIS_TUNNELS"] = path
        one = h.start_client(["start", "--all"], env=env)
        for i in range(args.count):
            one.wait_for(r"^\[t%d\] 🔌 Serving" % i, timeout=30)
        single = measure([one.pid], args.idle)
        one.stop()
        harness.wait_until(lambda: relay.tunnels() == [], what="tunnels deleted")

        many = []
        for b in backends:
            p = h.start_client(["http", str(b.port), "--token", relay.agent_token], relay=relay)
            many.append(p)
        for p in many:
            p.wait_for(r"🔌 Serving", timeout=30)
        separate = measure([p.pid for p in many], args.idle)
        for p in many:
            p.stop()

        n = args.count
        print("## %d idle tunnels: one process against %d\n" % (n, n))
        print("Produced by `python3 bench/multi_tunnel.py --build %s --count %d --idle %g` on %s "
              "(%d cores; load average %.1f). Each tunnel publishes its own idle HTTP backend "
              "through the development relay; nothing is requested. Memory is read 5 s after the "
              "last tunnel serves, CPU over the %g s after that (pollers every 10 s, pings every "
              "30 s, multiplexer keepalives every 25 s: the defaults).\n"
              % (args.build, n, args.idle, time.strftime("%Y-%m-%d %H:%M"), os.cpu_count(),
                 os.getloadavg()[0], args.idle))
        print("| | processes | resident KiB (sum) | proportional KiB (sum of Pss) | CPU s from launch until all serve | CPU s over the idle window |")
        print("|---|---|---|---|---|---|")
        print("| `start --all`, %d tunnels | 1 | %d | %d | %.3f | %.3f |" % (n, single[0], single[1], single[3], single[2]))
        print("| %d single runs (baseline) | %d | %d | %d | %.3f | %.3f |" % (n, n, separate[0], separate[1], separate[3], separate[2]))
        print("\nOne process holds %.0f%% of the resident memory and %.0f%% of the proportional "
              "memory of %d processes (each of which maps the same executable and libraries), and "
              "spends %.0f%% of their CPU time to start and %.0f%% of it while idle."
              % (100.0 * single[0] / separate[0], 100.0 * single[1] / separate[1], n,
                 100.0 * single[3] / separate[3] if separate[3] else 0.0,
                 100.0 * single[2] / separate[2] if separate[2] else 0.0))
    finally:
        case.run_cleanups()


if __name__ == "__main__":
    main()
