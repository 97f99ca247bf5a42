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

import json
import os
import sys
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from inspect_e2e import (Background, ClientCPU, Tunnel, bench_args, change, command, curl,  # noqa: E402
                         rss_kib, setting, small_requests, splice, spread)

BEGIN = "<!-- metrics benchmark: begin -->"
END = "<!-- metrics benchmark: end -->"


class Scraper(Background):
    """GETs /metrics once a second until stopped; counts the scrapes."""

    def __init__(self, url):
        self.url, self.count, self.bytes = url, 0, 0
        super().__init__()

    def run(self):
        while not self.stop.wait(1.0):
            with urllib.request.urlopen(self.url, timeout=5) as r:
                self.bytes = len(r.read())
            self.count += 1


def phases(args, binary, metrics):
    env = {"QUORVANTIS_METRICS": "127.0.0.1:0"} if metrics else None
    t = Tunnel(args.build, binary, env, r"metrics: (http://\S+)" if metrics else None, args.pin_client)
    scraper = Scraper(t.local_url) if t.local_url else None
    try:
        cpu = ClientCPU(t.client.pid)
        result = {"download_MBps": curl([t.url + "/bulk?n=%d" % args.bytes, "-w", "%{speed_download}"]) / 1e6}
        result["download_cpu_s_GiB"] = cpu.done()[0] / (args.bytes / 2**30)
        result.update(small_requests(t, args.seconds, args.pin_load))
        result["rss_kib"], result["hwm_kib"] = rss_kib(t.client.pid)
        if scraper:
            scraper.close()
            result["scrapes"], result["scrape_bytes"] = scraper.count, scraper.bytes
        return result
    finally:
        if scraper:
            scraper.close()
        t.close()


def main():
    ap = bench_args("bulk download size", "another client binary, endpoint off (e.g. one built "
                    "without the counters, or main's)")
    args = ap.parse_args()
    binary = os.path.join(ROOT, args.build, "quorvantis")

    clients = [("off", binary, False), ("on", binary, True)]
    if args.baseline:
        clients.insert(0, ("baseline", args.baseline, False))
    runs = {name: [] for name, _, _ in clients}
    loads = [os.getloadavg()[0]]
    for i in range(args.repeat):
        # Each round in the other order, so that a change of load between
        # the two halves of a round does not favour either.
        for name, path, metrics in (clients if i % 2 == 0 else clients[::-1]):
            r = phases(args, path, metrics)
            runs[name].append(r)
            print(i, name, json.dumps(r), flush=True)
        loads.append(os.getloadavg()[0])

    labels = {"baseline": "baseline build, endpoint off", "off": "endpoint off",
              "on": "endpoint on, scraped 1/s"}
    rows = ["| %s | %s | %s | %s | %s | %s | %s | %s |" % (
        labels[name], spread(rs, "download_MBps", "%.0f"), spread(rs, "download_cpu_s_GiB", "%.2f"),
        spread(rs, "rps", "%.0f"), spread(rs, "p50_ms", "%.3f"), spread(rs, "cpu_us", "%.1f"),
        spread(rs, "p99_ms", "%.2f"), spread(rs, "hwm_kib", "%.1f", 1 / 1024))
        for name, rs in ((name, runs[name]) for name, _, _ in clients)]
    pairs = [("on", "off")] + ([("off", "baseline")] if args.baseline else [])
    summary = ["- %s against %s: download %s, its client CPU per GiB %s; small requests %s, p50 %s, "
               "client CPU per small request %s." % (
                   labels[on], labels[off], change(runs, on, off, "download_MBps"),
                   change(runs, on, off, "download_cpu_s_GiB"), change(runs, on, off, "rps"),
                   change(runs, on, off, "p50_ms"), change(runs, on, off, "cpu_us"))
               for on, off in pairs]
    text = "\n".join([
        BEGIN,
        "## Metrics endpoint on against off (`%s`)" % command(),
        "",
        "An http tunnel through the development relay to `bench/http_backend`: a bulk download of "
        "%d MiB with curl, then %d s of small keep-alive requests with `wrk -t4 -c50`; medians of "
        "%d rounds (alternating order), each client started afresh, the range of the rounds in "
        "brackets, with `/metrics` scraped once a second while the endpoint is on (%d bytes a "
        "scrape); client CPU from /proc (user + system) over each phase. %s" % (
            args.bytes >> 20, args.seconds, args.repeat, runs["on"][-1].get("scrape_bytes", 0),
            setting(args, loads)),
        "",
        "| client | download MB/s | client CPU s per GiB | small req/s | p50 ms "
        "| client CPU µs per request | p99 ms | peak RSS MiB |",
        "|---|---|---|---|---|---|---|---|",
        *rows,
        "",
        "Per round, each client against the other in the same round (median of the rounds' ratios, "
        "their range in brackets):",
        "",
        *summary,
        END,
    ])
    splice(args.out, BEGIN, END, text)
    print(text)


if __name__ == "__main__":
    sys.exit(main())
