"""End-to-end tests of what a run tells scripts and supervisors: the metrics
and readiness endpoint (QUORVANTIS_METRICS): a live scrape passes promtool
and shows the tunnel's streams and bytes; /ready follows the data plane going
silent and coming back; the endpoint shares the inspector's server when both
name the same address; switched off, nothing listens. The events file
(QUORVANTIS_EVENTS) and the URL file (QUORVANTIS_URL_FILE) follow a run from
creation through a lost session to its end. Standard output stays as it was."""

import datetime
import json
import os
import re
import signal
import socket
import shutil
import subprocess
import time
import unittest
import urllib.error
import urllib.request

from harness import Harness, free_port, tcp_roundtrip, wait_public_url, wait_until
from test_inspect import CountingBackend, public_get
from test_udp import echo_through, udp_port_held, udp_socket

QUICK_PINGS = ["--ping-interval", "1s", "--ping-timeout", "1s"]


def get(url, timeout=5):
    """(status, content type, body) of a GET, errors included."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.headers.get("Content-Type"), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read().decode()


def read_text(path):
    with open(path) as f:
        return f.read()


def sample(text, name, **labels):
    """The value of one sample of the exposition text, or None."""
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        m = re.match(r"([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$", line)
        if not m or m.group(1) != name:
            continue
        found = dict(re.findall(r'([a-zA-Z_]+)="((?:[^"\\]|\\.)*)"', m.group(2) or ""))
        if all(found.get(k) == v for k, v in labels.items()):
            return float(m.group(3))
    return None


class MetricsTest(unittest.TestCase):
    def start(self, extra_env=None, extra_args=()):
        if not hasattr(self, "h"):
            self.h = Harness(self)
        self.relay = self.h.start_relay()
        self.echo = self.h.tcp_echo()
        self.port = free_port()
        env = self.h.client_env(self.relay, {"QUORVANTIS_METRICS": str(self.port), **(extra_env or {})})
        self.client = self.h.start_client(
            ["tcp", self.echo.addr, "--token", self.relay.agent_token] + QUICK_PINGS + list(extra_args),
            env=env)
        _, self.host, self.public_port = wait_public_url(self.client)
        self.tunnel_id = self.relay.tunnels()[-1]["id"]
        self.base = "http://127.0.0.1:%d" % self.port

    def ready(self):
        status, _, body = get(self.base + "/ready")
        return status, json.loads(body)

    def test_scrape_passes_promtool_and_counts_the_streams(self):
        self.start()
        wait_until(lambda: self.ready()[0] == 200, timeout=20, what="ready")
        for payload in (b"one", b"two"):
            self.assertEqual(tcp_roundtrip(self.host, self.public_port, payload, timeout=20), payload)
        wait_until(lambda: sample(get(self.base + "/metrics")[2], "quorvantis_streams_active",
                                  tunnel=self.tunnel_id) == 0, timeout=10, what="streams ended")
        status, ctype, text = get(self.base + "/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(ctype, "text/plain; version=0.0.4; charset=utf-8")
        t = self.tunnel_id
        self.assertEqual(sample(text, "quorvantis_tunnel_up", tunnel=t), 1)
        self.assertEqual(sample(text, "quorvantis_tunnel_info", tunnel=t, protocol="tcp"), 1)
        self.assertEqual(sample(text, "quorvantis_streams_total", tunnel=t), 2)
        self.assertEqual(sample(text, "quorvantis_stream_bytes_total", tunnel=t, direction="in"), 6)
        self.assertEqual(sample(text, "quorvantis_stream_bytes_total", tunnel=t, direction="out"), 6)
        self.assertEqual(sample(text, "quorvantis_dataplane_dials_total", tunnel=t, result="ok"), 1)
        self.assertEqual(sample(text, "quorvantis_api_requests_total", endpoint="/ready", code="200"), 1)
        self.assertGreater(sample(text, "process_resident_memory_bytes"), 0)
        self.assertGreater(sample(text, "process_start_time_seconds"), time.time() - 600)
        self.assertIsNone(sample(text, "quorvantis_tunnel_up", tunnel="elsewhere"))
        self.promtool(text)

    def promtool(self, text):
        if shutil.which("promtool") is None:
            self.skipTest("promtool (package prometheus) is not installed")
        checked = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                                 capture_output=True, timeout=30)
        self.assertEqual(checked.returncode, 0, checked.stdout.decode() + checked.stderr.decode())

    def test_rtt_of_the_pings(self):
        # One ping a second: each pong adds one round trip, each well under the ping timeout.
        self.start()
        text = wait_until(lambda: (lambda t: t if sample(t, "quorvantis_dataplane_rtt_seconds_count") >= 2
                                   else None)(get(self.base + "/metrics")[2]),
                          timeout=20, what="two round trips")
        count = sample(text, "quorvantis_dataplane_rtt_seconds_count")
        self.assertLess(sample(text, "quorvantis_dataplane_rtt_seconds_sum"), count * 1.0)
        self.assertEqual(sample(text, "quorvantis_dataplane_rtt_seconds_bucket", le="+Inf"), count)
        self.promtool(text)

    def udp_counts(self, tunnel_id):
        text = get(self.base + "/metrics")[2]
        return (sample(text, "quorvantis_udp_datagrams_total", tunnel=tunnel_id, direction="in"),
                sample(text, "quorvantis_udp_datagrams_total", tunnel=tunnel_id, direction="out"))

    def test_udp_datagrams_both_ways_in_expose_local_and_reverse_mode(self):
        self.h = Harness(self)
        relay = self.h.start_relay()
        echo = self.h.udp_echo(prefix=b"echo:")
        self.port = free_port()
        self.base = "http://127.0.0.1:%d" % self.port
        env = self.h.client_env(relay, {"QUORVANTIS_METRICS": str(self.port)})
        # Expose-local: public senders to the local echo; every datagram that
        # reached the echo came back.
        client = self.h.start_client(["udp", echo.addr, "--token", relay.agent_token], env=env)
        _, _, public_port = wait_public_url(client)
        tunnel_id = relay.tunnels()[-1]["id"]
        relay.wait_sessions(tunnel_id)
        a = udp_socket()
        self.addCleanup(a.close)
        for payload in (b"one", b"two", b"three"):
            self.assertEqual(echo_through(a, ("127.0.0.1", public_port), payload), b"echo:" + payload)
        wait_until(lambda: self.udp_counts(tunnel_id)[1] == len(echo.senders) and
                   self.udp_counts(tunnel_id)[0] == len(echo.senders), timeout=10,
                   what="counts of what the echo got")
        self.assertGreaterEqual(self.udp_counts(tunnel_id)[0], 3)
        text = get(self.base + "/metrics")[2]
        self.assertIsNone(sample(text, "quorvantis_udp_drops_total", tunnel=tunnel_id))
        self.promtool(text)
        client.stop()

        # Reverse mode over WebSocket: local senders to the relay's side.
        listen = ("127.0.0.1", free_port(socket.SOCK_DGRAM))
        client = self.h.start_client(["--protocol", "udp", "--udp-listen", "%s:%d" % listen,
                                      "--udp-dst", echo.addr, "--token", relay.agent_token], env=env)
        tunnel_id = client.wait_for(r"^🆔 Tunnel ID: (\S+)$").group(1)
        wait_until(lambda: udp_port_held(listen), what="the client's listening socket")
        before = len(echo.senders)
        for payload in (b"four", b"five"):
            self.assertEqual(echo_through(a, listen, payload), b"echo:" + payload)
        carried = len(echo.senders) - before
        wait_until(lambda: self.udp_counts(tunnel_id) == (carried, carried), timeout=10,
                   what="counts of the reverse mode")

    def test_http_exchanges_counted_with_the_inspector_on(self):
        self.h = Harness(self)
        relay = self.h.start_relay()
        backend = CountingBackend()
        self.addCleanup(backend.close)
        self.port = free_port()
        self.base = "http://127.0.0.1:%d" % self.port
        env = self.h.client_env(relay, {"QUORVANTIS_METRICS": str(self.port),
                                        "QUORVANTIS_INSPECT": str(self.port)})
        client = self.h.start_client(["http", "127.0.0.1:%d" % backend.port,
                                      "--token", relay.agent_token], env=env)
        _, host, public_port = wait_public_url(client)
        tunnel_id = relay.tunnels()[-1]["id"]
        for path, status in (("/count", 200), ("/count", 200), ("/missing", 404)):
            self.assertEqual(public_get(host, public_port, path)[0], status)
        # A replay goes to the target itself and is no tunnel traffic.
        first = json.loads(get(self.base + "/api/requests/http")[2])["requests"][-1]["id"]
        request = urllib.request.Request(self.base + "/api/requests/http", method="POST",
                                         data=json.dumps({"id": first}).encode(),
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as r:
            self.assertEqual(r.status, 204)
        text = wait_until(lambda: (lambda t: t if sample(
            t, "quorvantis_http_request_duration_seconds_count") == 3 else None)(
                get(self.base + "/metrics")[2]), timeout=10, what="three exchanges measured")
        self.assertEqual(sample(text, "quorvantis_http_requests_total", tunnel=tunnel_id,
                                code_class="2xx"), 2)
        self.assertEqual(sample(text, "quorvantis_http_requests_total", tunnel=tunnel_id,
                                code_class="4xx"), 1)
        self.assertGreater(sample(text, "quorvantis_http_request_duration_seconds_sum"), 0)
        self.promtool(text)

    def test_ready_follows_the_data_plane_going_silent_and_coming_back(self):
        self.start()
        self.assertEqual(get(self.base + "/healthz")[0], 200)
        wait_until(lambda: self.ready()[0] == 200, timeout=20, what="ready")
        self.assertEqual(self.ready()[1]["tunnels"], [{"id": self.tunnel_id, "up": True}])
        self.relay.dataplane_silent(self.tunnel_id)
        silenced = time.monotonic()
        # PingInterval + PingTimeout is 2 s here; 2 s more for the ping's timing.
        wait_until(lambda: self.ready()[0] == 503, timeout=10, what="not ready")
        self.assertLess(time.monotonic() - silenced, 2 + 2 + 1)
        body = self.ready()[1]
        self.assertEqual((body["ready"], body["reason"]), (False, "data-plane session silent"))
        self.assertEqual(get(self.base + "/healthz")[0], 200)
        self.relay.dataplane_silent(self.tunnel_id, on=False)
        wait_until(lambda: self.ready()[0] == 200, timeout=20, what="ready again")

    def test_one_server_with_the_inspector_and_off_means_no_socket(self):
        self.h = Harness(self)
        self.relay = self.h.start_relay()
        echo = self.h.tcp_echo()
        port = free_port()
        env = self.h.client_env(self.relay, {"QUORVANTIS_METRICS": "127.0.0.1:%d" % port,
                                             "QUORVANTIS_INSPECT": str(port)})
        client = self.h.start_client(["tcp", echo.addr, "--token", self.relay.agent_token], env=env)
        wait_public_url(client)
        self.assertEqual(get("http://127.0.0.1:%d/metrics" % port)[0], 200)
        self.assertEqual(get("http://127.0.0.1:%d/api/tunnels" % port)[0], 200)
        client.stop()

        port = free_port()
        env = self.h.client_env(self.relay, {"QUORVANTIS_METRICS": "off"})
        client = self.h.start_client(["tcp", echo.addr, "--token", self.relay.agent_token], env=env)
        wait_public_url(client)
        with self.assertRaises(OSError):
            get("http://127.0.0.1:%d/metrics" % port, timeout=2)
        self.assertNotIn("metrics", client.stderr())

    def test_events_and_url_file_follow_the_run(self):
        self.h = Harness(self)
        events = os.path.join(self.h.tmp, "events.jsonl")
        url_file = os.path.join(self.h.tmp, "url")
        self.start(extra_env={"QUORVANTIS_EVENTS": events, "QUORVANTIS_URL_FILE": url_file})
        url, _, _ = wait_public_url(self.client)
        wait_until(lambda: os.path.exists(url_file), timeout=20, what="URL file")
        with open(url_file) as f:
            self.assertEqual(f.read(), url + "\n")
        self.assertEqual([n for n in os.listdir(self.h.tmp) if n.startswith("url")], ["url"])
        wait_until(lambda: self.ready()[0] == 200, timeout=20, what="ready")
        self.relay.dataplane_close(self.tunnel_id)
        wait_until(lambda: '"dataplane_restored"' in read_text(events), timeout=20,
                   what="restored event")
        self.client.stop(signal.SIGINT, timeout=10)
        self.assertFalse(os.path.exists(url_file))
        with open(events) as f:
            lines = [json.loads(line) for line in f]
        kinds = [e["event"] for e in lines]
        self.assertEqual(kinds, ["tunnel_created", "ready", "dataplane_lost", "dataplane_restored",
                                 "tunnel_removed", "stopped"], lines)
        for e in lines[:-1]:
            self.assertEqual(e["tunnel_id"], self.tunnel_id)
        for e in lines:
            self.assertRegex(e["ts"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z$")
        stamps = [datetime.datetime.fromisoformat(e["ts"][:26] + "+00:00") for e in lines]
        self.assertEqual(stamps, sorted(stamps))
        self.assertEqual(lines[1]["public_url"], url)
        self.assertIn(lines[2]["reason"], ("closed", "reset"))
        self.assertTrue(0 <= lines[3]["down_ms"] < 10000, lines[3])
        self.assertEqual(lines[4]["reason"], "client")
        self.assertEqual(lines[5]["exit_status"], 0)

    def status(self, *args, env=None):
        p = self.h.run_client(["status"] + list(args), env=env or self.h.client_env(), timeout=60)
        return p.returncode, p.stdout(), p.stderr()

    def test_status_waits_for_a_starting_tunnel(self):
        self.h = Harness(self)
        self.relay = self.h.start_relay()
        echo = self.h.tcp_echo()
        port = free_port()
        # Asked before the client runs: it waits through the refused connects.
        waiter = self.h.start_client(["status", "--addr", str(port), "--wait-ready", "--timeout", "30s"],
                                     env=self.h.client_env())
        time.sleep(0.5)
        env = self.h.client_env(self.relay, {"QUORVANTIS_METRICS": str(port)})
        client = self.h.start_client(["tcp", echo.addr, "--token", self.relay.agent_token], env=env)
        tunnel_id = client.wait_for(r"^🆔 Tunnel ID: (\S+)$").group(1)
        self.assertEqual(waiter.wait(40), 0, waiter.output())
        self.assertEqual(waiter.stdout(), "ready\ntunnel %s: up" % tunnel_id)
        # The address from the variable, and the answer as JSON.
        status, out, _ = self.status("--json", env=self.h.client_env(None, {"QUORVANTIS_METRICS": str(port)}))
        self.assertEqual(status, 0)
        self.assertEqual(json.loads(out)["tunnels"], [{"id": tunnel_id, "up": True}])

    def test_status_without_a_server_or_never_ready(self):
        self.h = Harness(self)
        port = free_port()
        status, out, err = self.status("--addr", str(port))
        self.assertEqual((status, out), (1, ""))
        self.assertIn("connect 127.0.0.1:%d" % port, err)
        started = time.monotonic()
        status, out, err = self.status("--addr", str(port), "--wait-ready", "--timeout", "1s")
        self.assertEqual((status, out), (1, ""))
        self.assertLess(time.monotonic() - started, 20)
        self.assertEqual(self.status("--timeout", "soon")[0], 2)

        # A server that answers, never ready.
        import http.server
        import threading

        class NotReady(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                body = json.dumps({"ready": False, "reason": "no live data-plane session",
                                   "tunnels": []}).encode()
                self.send_response(503)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        server = http.server.HTTPServer(("127.0.0.1", 0), NotReady)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)
        addr = "127.0.0.1:%d" % server.server_port
        self.assertEqual(self.status("--addr", addr)[:2], (3, "not ready: no live data-plane session"))
        started = time.monotonic()
        status, out, _ = self.status("--addr", addr, "--wait-ready", "--timeout", "1500ms")
        self.assertEqual((status, out), (3, "not ready: no live data-plane session"))
        self.assertGreater(time.monotonic() - started, 1.4)

    def test_json_logs_every_line_parses_and_stdout_is_unchanged(self):
        self.start(extra_env={"QUORVANTIS_LOG_FORMAT": "json"})
        wait_until(lambda: self.ready()[0] == 200, timeout=20, what="ready")
        self.relay.dataplane_close(self.tunnel_id)
        wait_until(lambda: self.client.count(r'"msg":"data plane restored after', stream="stderr"),
                   timeout=20, what="restored line")
        self.client.stop(signal.SIGINT, timeout=10)
        # The specified messages (this warning, errors) keep their text; every
        # log line is JSON.
        lines = [line for line in self.client.lines("stderr") if not line.startswith("⚠️")]
        records = [json.loads(line) for line in lines]
        self.assertTrue(records)
        for r in records:
            self.assertRegex(r["ts"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z$")
            self.assertIn(r["level"], ("debug", "info", "warn", "error"))
        self.assertIn(("info", "metrics: %s/metrics" % self.base), [(r["level"], r["msg"]) for r in records])
        lost = [r for r in records if r["level"] == "warn" and r["msg"].startswith("data plane lost: ")]
        self.assertEqual(len(lost), 1, records)
        # The fields a line is about, beside its text.
        self.assertEqual(lost[0]["tunnel_id"], self.tunnel_id)
        self.assertEqual("data plane lost: %s; reconnecting" % lost[0]["error"], lost[0]["msg"])
        restored = [r for r in records if r["msg"].startswith("data plane restored after")]
        self.assertEqual([r["tunnel_id"] for r in restored], [self.tunnel_id])
        serving = [r for r in records if r["msg"].startswith("TCP expose-local mode active")]
        self.assertEqual([(r["tunnel_id"], r["target"]) for r in serving],
                         [(self.tunnel_id, self.echo.addr)])
        self.assertNotIn("error", serving[0])
        out = self.client.stdout()
        self.assertNotIn('"ts"', out)
        self.assertIn("Public URL: ", out)

    def test_unknown_log_format_is_an_error_at_start(self):
        self.h = Harness(self)
        p = self.h.run_client(["tcp", "127.0.0.1:1", "--token", "t"],
                              env=self.h.client_env(None, {"QUORVANTIS_LOG_FORMAT": "yaml"}))
        self.assertEqual((p.returncode, p.stdout()), (2, ""))
        self.assertIn('QUORVANTIS_LOG_FORMAT="yaml": unknown format', p.stderr())

    def test_bad_address_is_an_error_at_start(self):
        self.h = Harness(self)
        p = self.h.run_client(["tcp", "127.0.0.1:1", "--token", "t"],
                              env=self.h.client_env(None, {"QUORVANTIS_METRICS": "host.example:80"}))
        self.assertEqual(p.returncode, 2)
        self.assertIn("QUORVANTIS_METRICS=", p.stderr())
        self.assertIn("numeric IP address", p.stderr())
        self.assertEqual(p.stdout(), "")


if __name__ == "__main__":
    unittest.main()
