#!/usr/bin/env python3
"""The inspector's cost, measured: the same http tunnel with the inspector off
and on, in the same run, alternating, through the development relay.

Phases per client: a bulk HTTP download and upload (curl), then a load of
small keep-alive requests with 50 connections (wrk); finally, with the
inspector on, the client's memory after a number of requests with 1 MiB
bodies. A third client, when --baseline names a build of the current main
branch, shows that the inspector off costs nothing against it.

Writes the figures into bench/RESULTS.md between the inspector markers.
Benchmarks never run in CI."""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from run_e2e import Run, cpu_since, cpu_split, read_line  # noqa: E402
BEGIN = "<!-- inspector benchmark: begin -->"
END = "<!-- inspector benchmark: end -->"


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])


class Tunnel(Run):
    """The relay, the HTTP service and one client (binary, inspector on/off);
    processes are started and stopped as run_e2e's are."""

    def __init__(self, args, binary, inspect):
        super().__init__(args.build)
        relay = self.start([self.relay_bin, "-port", "0", "-quiet"], stderr=subprocess.DEVNULL)
        info = json.loads(relay.stdout.readline())
        backend = self.start([os.path.join(ROOT, args.build, "bench", "http_backend"), "0"])
        port = int(backend.stdout.readline())
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVANTIS_")}
        env["QUORVANTIS_SERVER_URL"] = info["api_url"]
        if inspect:
            env["QUORVANTIS_INSPECT"] = "127.0.0.1:0"
        argv = [binary, "http", str(port)]
        if args.pin_client:
            argv = ["taskset", "-c", args.pin_client] + argv
        client = self.start(argv, env=env, stderr=subprocess.PIPE)
        self.client = client
        self.url = read_line(client, r"Public URL: (http://\S+)", 30).group(1).rstrip("/")
        read_line(client, r"Press Ctrl\+C", 10)
        if inspect:
            m = re.search(r"inspector: (http://\S+)", client.stderr.readline())
            self.inspector = m.group(1)

    def close(self):
        self.__exit__(None, None, None)


def curl(args, timeout=600):
    out = subprocess.run(["curl", "-s", "-S", "--fail", "-o", "/dev/null", "--max-time", str(timeout)] + args,
                         capture_output=True, text=True, timeout=timeout + 10)
    if out.returncode != 0:
        raise RuntimeError("curl %s: %s" % (args, out.stderr))
    return float(out.stdout)


def wrk(url, seconds, conns=50, pin=""):
    argv = ["wrk", "-t4", "-c%d" % conns, "-d%ds" % seconds, "--latency", url]
    if pin:
        argv = ["taskset", "-c", pin] + argv
    out = subprocess.run(argv,
                         capture_output=True, text=True, timeout=seconds + 60)
    text = out.stdout

    def latency(label):
        m = re.search(r"^\s+%s\s+([\d.]+)(us|ms|s)\b" % re.escape(label), text, re.M)
        scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)]
        return float(m.group(1)) * scale

    requests = int(re.search(r"(\d+) requests in", text).group(1))
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: .*", text)
    return {"rps": rate, "p50_ms": latency("50%"), "p99_ms": latency("99%"), "requests": requests,
            "errors": errors.group(0) if errors else ""}


def small_requests(args, t):
    """wrk's small keep-alive requests, with the client's CPU per request."""
    before = cpu_split(t.client.pid)
    result = wrk(t.url + "/small", args.seconds, pin=args.pin_load)
    result["cpu_us"] = 1e6 * cpu_since(t.client.pid, before)[0] / max(1, result["requests"])
    return result


def phases(args, binary, inspect, upload_file):
    t = Tunnel(args, binary, inspect)
    try:
        result = {}
        if args.small_only:
            wrk(t.url + "/small", 1, pin=args.pin_load)  # warm-up: the store fills
            result.update(small_requests(args, t))
            result["rss_kib"], result["hwm_kib"] = rss_kib(t.client.pid)
            return result
        result["download_MBps"] = curl([t.url + "/bulk?n=%d" % args.bytes, "-w", "%{speed_download}"]) / 1e6
        result["upload_MBps"] = curl(["-X", "POST", "-T", upload_file, "-H",
                                      "Content-Type: application/octet-stream", t.url + "/upload",
                                      "-w", "%{speed_upload}"]) / 1e6
        result.update(small_requests(args, t))
        result["rss_kib"], result["hwm_kib"] = rss_kib(t.client.pid)
        return result
    finally:
        t.close()


def memory_phase(args, binary, inspect=True):
    """Requests with 1 MiB answers until `count` have been made; the client's
    memory then (with the inspector, against the store's cap)."""
    t = Tunnel(args, binary, inspect)
    try:
        made = 0
        start = time.time()
        while made < args.mem_requests:
            made += wrk(t.url + "/bulk?n=1048576", 5)["requests"]
        rss, hwm = rss_kib(t.client.pid)
        if not inspect:
            return {"requests": made, "rss_kib": rss, "hwm_kib": hwm}
        out = subprocess.run(["curl", "-s", t.inspector + "/api/status"], capture_output=True, text=True)
        status = json.loads(out.stdout)
        return {"requests": made, "seconds": time.time() - start, "rss_kib": rss, "hwm_kib": hwm,
                "store_used": status["store"]["used_bytes"], "store_max": status["store"]["max_bytes"],
                "exchanges": status["store"]["exchanges"]}
    finally:
        t.close()


def med(runs, key):
    return statistics.median(r[key] for r in runs)


SMALL_BEGIN = "<!-- inspector small requests: begin -->"
SMALL_END = "<!-- inspector small requests: end -->"


def splice(path, begin, end, text):
    try:
        with open(path) as f:
            current = f.read()
    except FileNotFoundError:
        current = ""
    if begin in current and end in current:
        current = current[:current.index(begin)] + text + current[current.index(end) + len(end):]
    else:
        current = current.rstrip("\n") + "\n\n" + text + "\n"
    with open(path, "w") as f:
        f.write(current)


def small_only(args):
    """Small keep-alive requests only: each client in turn, round after round,
    so that every figure has its baseline from the same minutes."""
    binary = os.path.join(ROOT, args.build, "quorvantis")
    clients = [("off", binary, False), ("on", binary, True)]
    if args.baseline:
        clients = [("main off", args.baseline, False), ("main on", args.baseline, True)] + clients
    runs = {name: [] for name, _, _ in clients}
    loads = [os.getloadavg()[0]]
    for i in range(args.repeat):
        for name, path, inspect in clients:
            r = phases(args, path, inspect, None)
            runs[name].append(r)
            print(i, name, json.dumps(r), flush=True)
        loads.append(os.getloadavg()[0])

    def spread(rs, key, fmt):
        values = sorted(r[key] for r in rs)
        return (fmt % statistics.median(values)) + " (" + (fmt % values[0]) + "-" + (
            fmt % values[-1]) + ")"

    rows = []
    for name, _, _ in clients:
        rs = runs[name]
        rows.append("| %s | %s | %s | %s | %s |" % (
            name, spread(rs, "rps", "%.0f"), spread(rs, "p50_ms", "%.3f"),
            spread(rs, "cpu_us", "%.1f"), spread(rs, "p99_ms", "%.2f")))

    def change(on, off, key):
        return 100.0 * (med(runs[on], key) / med(runs[off], key) - 1.0)

    pairs = [("on", "off")] + ([("main on", "main off")] if args.baseline else [])
    summary = ["- %s against %s: rate %+.1f %%, p50 %+.1f %%, client CPU per request %+.1f %%." % (
        on, off, change(on, off, "rps"), change(on, off, "p50_ms"), change(on, off, "cpu_us"))
        for on, off in pairs]
    cmd = "python3 bench/inspect_e2e.py " + " ".join(sys.argv[1:])
    text = "\n".join([
        SMALL_BEGIN,
        "## Inspector on against off: small keep-alive requests (`%s`)" % cmd,
        "",
        "Each client started afresh for every round, all clients in turn in each of %d rounds; "
        "1 s of warm-up (the store fills), then %d s of `wrk -t4 -c50` on `/small` (64-byte "
        "answers). Client pinned to CPUs `%s`, wrk to `%s`. Load average %s over the run "
        "(15 cores, other builds beside it). Medians, the range of the rounds in brackets; "
        "client CPU per request from /proc (user + system) over the load." % (
            args.repeat, args.seconds, args.pin_client or "any", args.pin_load or "any",
            ", ".join("%.1f" % x for x in loads)),
        "",
        "| client | req/s | p50 ms | client CPU µs per request | p99 ms |",
        "|---|---|---|---|---|",
        *rows,
        "",
        *summary,
        SMALL_END,
    ])
    splice(args.out, SMALL_BEGIN, SMALL_END, text)
    print(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--bytes", type=int, default=1 << 30, help="bulk download and upload size")
    ap.add_argument("--seconds", type=int, default=10, help="length of each small-request load")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--mem-requests", type=int, default=100000)
    ap.add_argument("--baseline", default="", help="a client binary built from main (the state before)")
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "RESULTS.md"))
    ap.add_argument("--small-only", action="store_true",
                    help="only the small-request load, every client (and the baseline with the "
                    "inspector on too) in turn, --repeat rounds; its own section of RESULTS.md")
    ap.add_argument("--pin-client", default="", help="taskset CPU list for the clients")
    ap.add_argument("--pin-load", default="", help="taskset CPU list for wrk")
    args = ap.parse_args()
    if args.small_only:
        return small_only(args)
    binary = os.path.join(ROOT, args.build, "quorvantis")

    clients = [("off", binary, False), ("on", binary, True)]
    if args.baseline:
        clients.insert(0, ("main", args.baseline, False))
    runs = {name: [] for name, _, _ in clients}
    with tempfile.NamedTemporaryFile(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as upload:
        block = bytes(range(256)) * 4096
        for _ in range(args.bytes // len(block)):
            upload.write(block)
        upload.flush()
        for i in range(args.repeat):
            for name, path, inspect in clients:
                r = phases(args, path, inspect, upload.name)
                runs[name].append(r)
                print(i, name, json.dumps(r), flush=True)
    memory_off = memory_phase(args, binary, False)
    memory = memory_phase(args, binary)
    print("memory", json.dumps(memory_off), json.dumps(memory), flush=True)

    rows = []
    for name, _, _ in clients:
        rs = runs[name]
        rows.append("| %s | %.0f | %.0f | %.0f | %.3f | %.3f | %.1f |" % (
            {"main": "main (before)", "off": "inspector off", "on": "inspector on"}[name],
            med(rs, "download_MBps"), med(rs, "upload_MBps"), med(rs, "rps"), med(rs, "p50_ms"),
            med(rs, "p99_ms"), med(rs, "hwm_kib") / 1024))
    off, on = runs["off"], runs["on"]

    def change(key):
        return 100.0 * (med(on, key) / med(off, key) - 1.0)

    text = "\n".join([
        BEGIN,
        "## Inspector on against off (`python3 bench/inspect_e2e.py`)",
        "",
        "An http tunnel through the development relay to `bench/http_backend`; bulk transfers of "
        "%d MiB with curl, %d s of small keep-alive requests with `wrk -t4 -c50`; medians of %d "
        "alternating runs, each client started afresh. CPU: %s." % (
            args.bytes >> 20, args.seconds, args.repeat, os.cpu_count()),
        "",
        "| client | download MB/s | upload MB/s | small req/s | p50 ms | p99 ms | peak RSS MiB |",
        "|---|---|---|---|---|---|---|",
        *rows,
        "",
        "Inspector on against off: download %+.1f %%, upload %+.1f %%, small requests %+.1f %%, "
        "p50 %+.1f %%." % (change("download_MBps"), change("upload_MBps"), change("rps"), change("p50_ms")),
        "",
        "Memory after %d requests with 1 MiB answers (50 connections, %.0f s): with the inspector "
        "on RSS %.1f MiB, peak %.1f MiB, the store holding %d exchanges in %.1f MiB of its %.1f MiB "
        "cap; with it off (%d requests) RSS %.1f MiB, peak %.1f MiB. On minus off: %.1f MiB." % (
            memory["requests"], memory["seconds"], memory["rss_kib"] / 1024, memory["hwm_kib"] / 1024,
            memory["exchanges"], memory["store_used"] / 2**20, memory["store_max"] / 2**20,
            memory_off["requests"], memory_off["rss_kib"] / 1024, memory_off["hwm_kib"] / 1024,
            (memory["hwm_kib"] - memory_off["hwm_kib"]) / 1024),
        END,
    ])
    splice(args.out, BEGIN, END, text)
    print(text)


if __name__ == "__main__":
    sys.exit(main())
