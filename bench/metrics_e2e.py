#!/usr/bin/env python3
"""What the metrics endpoint costs: the same http tunnel with QUORVANTIS_METRICS
off and on (scraped once a second, as Prometheus would), in the same run,
alternating, through the development relay.

The counters themselves are always kept (plain additions on the io thread);
switching the endpoint on adds the server and its scrapes. Phases per client:
a bulk HTTP download (curl), then small keep-alive requests with 50
connections (wrk). With --baseline (a client built without the counters),
that build runs in the same rounds too.

Writes the figures into bench/RESULTS.md between the metrics markers.
Benchmarks never run in CI."""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import threading
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from inspect_e2e import curl, rss_kib, splice, wrk  # noqa: E402
from run_e2e import Run, read_line  # noqa: E402

BEGIN = "<!-- metrics benchmark: begin -->"
END = "<!-- metrics benchmark: end -->"


class Tunnel(Run):
    """The relay, the HTTP service and one client, with the endpoint on or off."""

    def __init__(self, args, binary, metrics):
        super().__init__(args.build)
        relay = self.start([self.relay_bin, "-port", "0", "-quiet"], stderr=subprocess.DEVNULL)
        info = json.loads(relay.stdout.readline())
        backend = self.start([os.path.join(ROOT, args.build, "bench", "http_backend"), "0"])
        port = int(backend.stdout.readline())
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVANTIS_")}
        env["QUORVANTIS_SERVER_URL"] = info["api_url"]
        if metrics:
            env["QUORVANTIS_METRICS"] = "127.0.0.1:0"
        self.client = self.start([binary, "http", str(port)], env=env, stderr=subprocess.PIPE)
        self.url = read_line(self.client, r"Public URL: (http://\S+)", 30).group(1).rstrip("/")
        read_line(self.client, r"Press Ctrl\+C", 10)
        self.metrics = None
        if metrics:
            m = re.search(r"metrics: (http://\S+)", self.client.stderr.readline())
            self.metrics = m.group(1)

    def close(self):
        self.__exit__(None, None, None)


class Scraper:
    """GETs /metrics once a second until stopped; counts the scrapes."""

    def __init__(self, url):
        self.url, self.count, self.bytes = url, 0, 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(1.0):
            with urllib.request.urlopen(self.url, timeout=5) as r:
                self.bytes = len(r.read())
            self.count += 1

    def close(self):
        self.stop.set()
        self.thread.join(10)


def phases(args, binary, metrics):
    t = Tunnel(args, binary, metrics)
    scraper = Scraper(t.metrics) if t.metrics else None
    try:
        result = {"download_MBps": curl([t.url + "/bulk?n=%d" % args.bytes, "-w", "%{speed_download}"]) / 1e6}
        result.update(wrk(t.url + "/small", args.seconds))
        result["rss_kib"], result["hwm_kib"] = rss_kib(t.client.pid)
        if scraper:
            scraper.close()
            result["scrapes"], result["scrape_bytes"] = scraper.count, scraper.bytes
        return result
    finally:
        if scraper:
            scraper.close()
        t.close()


def med(runs, key):
    return statistics.median(r[key] for r in runs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--bytes", type=int, default=1 << 30, help="bulk download size")
    ap.add_argument("--seconds", type=int, default=10, help="length of each small-request load")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--baseline", default="", help="a client binary built without the counters")
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "RESULTS.md"))
    args = ap.parse_args()
    binary = os.path.join(ROOT, args.build, "quorvantis")

    clients = [("off", binary, False), ("on", binary, True)]
    if args.baseline:
        clients.insert(0, ("baseline", args.baseline, False))
    runs = {name: [] for name, _, _ in clients}
    for i in range(args.repeat):
        # Each round in the other order, so that a change of load between
        # the two halves of a round does not favour either.
        for name, path, metrics in (clients if i % 2 == 0 else clients[::-1]):
            r = phases(args, path, metrics)
            runs[name].append(r)
            print(i, name, json.dumps(r), flush=True)

    labels = {"baseline": "without the counters", "off": "endpoint off", "on": "endpoint on, scraped 1/s"}
    rows = ["| %s | %.0f | %.0f | %.3f | %.3f | %.1f |" % (
        labels[name], med(runs[name], "download_MBps"), med(runs[name], "rps"),
        med(runs[name], "p50_ms"), med(runs[name], "p99_ms"), med(runs[name], "hwm_kib") / 1024)
        for name, _, _ in clients]
    off, on = runs["off"], runs["on"]

    def change(key):
        return 100.0 * (med(on, key) / med(off, key) - 1.0)

    load = os.getloadavg()[0]
    text = "\n".join([
        BEGIN,
        "## Metrics endpoint on against off (`python3 bench/metrics_e2e.py`)",
        "",
        "An http tunnel through the development relay to `bench/http_backend`: a bulk download of "
        "%d MiB with curl, then %d s of small keep-alive requests with `wrk -t4 -c50`; medians of "
        "%d rounds, each in the other order than the one before and each client started afresh, "
        "with `/metrics` scraped once a second while the endpoint is on (%d bytes a scrape). "
        "CPU: %s; load average %.1f at the end "
        "(other builds ran meanwhile, so only these side-by-side figures compare)." % (
            args.bytes >> 20, args.seconds, args.repeat, on[-1].get("scrape_bytes", 0),
            os.cpu_count(), load),
        "",
        "| client | download MB/s | small req/s | p50 ms | p99 ms | peak RSS MiB |",
        "|---|---|---|---|---|---|",
        *rows,
        "",
        "On against off: download %+.1f %%, small requests %+.1f %%, p50 %+.1f %%." % (
            change("download_MBps"), change("rps"), change("p50_ms")),
        "Per run: " + "; ".join("%s %s" % (name, ", ".join("%.0f req/s" % r["rps"] for r in runs[name]))
                                for name, _, _ in clients) + ".",
        END,
    ])
    splice(args.out, BEGIN, END, text)
    print(text)


if __name__ == "__main__":
    sys.exit(main())
