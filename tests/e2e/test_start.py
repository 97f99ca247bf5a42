"""End-to-end tests of `quorvantis start`: several tunnels of tunnels.yml in
one process against the development relay. A dead target must not disturb
the others, a tunnel the relay removes must come back, SIGHUP must apply the
edited file (and refuse a broken one), and Ctrl+C must delete every tunnel."""

import json
import os
import re
import signal
import ssl
import subprocess
import threading
import unittest
import urllib.request

import harness
from harness import Harness, free_port, wait_until

COUNT = 20  # tunnels in one process, one of them with nothing listening


def fetch(url, timeout=5):
    """(status, body) of a GET through a public URL; status 0 when no answer."""
    try:
        with urllib.request.urlopen(url + "/", timeout=timeout) as resp:
            return resp.status, resp.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, ""
    except OSError:
        return 0, ""


class StartTunnels(unittest.TestCase):
    def setUp(self):
        self.h = Harness(self)
        self.relay = self.h.start_relay()
        self.token_file = os.path.join(self.h.tmp, "token")
        with open(self.token_file, "w") as f:
            f.write(self.relay.agent_token + "\n")
        self.path = os.path.join(self.h.tmp, "tunnels.yml")
        self.env = self.h.client_env(self.relay)
        self.env["QUORVANTIS_TUNNELS"] = self.path

    def write_file(self, entries, extra=""):
        lines = ["version: 1", "defaults:", "  server: " + self.relay.api_url,
                 "  token-file: token", "  watch-interval: 1s", "tunnels:"]
        for name, target in entries:
            lines += ["  - name: " + name, "    local: " + target]
        with open(self.path, "w") as f:
            f.write("\n".join(lines) + "\n" + extra)

    def tunnels_by_target(self):
        return {t["target_addr"]: t for t in self.relay.tunnels()}

    def test_one_metrics_endpoint_for_all_tunnels(self):
        from test_metrics import get, sample
        backends = [self.h.http_backend("m%d\n" % i) for i in range(2)]
        self.write_file([("m%d" % i, "127.0.0.1:%d" % b.port) for i, b in enumerate(backends)])
        port = free_port()
        self.env["QUORVANTIS_METRICS"] = str(port)
        client = self.h.start_client(["start", "--all"], env=self.env)
        base = "http://127.0.0.1:%d" % port
        client.wait_for(r"\[INFO\] metrics: " + re.escape(base), stream="stderr")
        wait_until(lambda: get(base + "/ready")[0] == 200, timeout=20, what="all ready")
        ids = sorted(t["id"] for t in self.relay.tunnels())
        status, _, body = get(base + "/ready")
        self.assertEqual(sorted(t["id"] for t in json.loads(body)["tunnels"]), ids)
        text = get(base + "/metrics")[2]
        for tunnel_id in ids:
            self.assertEqual(sample(text, "quorvantis_tunnel_up", tunnel=tunnel_id), 1)
        # A tunnel the relay removed ends its run and leaves the endpoint.
        self.relay.remove_tunnel(ids[0])
        wait_until(lambda: [t["id"] for t in json.loads(get(base + "/ready")[2])["tunnels"]] == ids[1:],
                   timeout=20, what="the removed tunnel gone")
        self.assertIsNone(sample(get(base + "/metrics")[2], "quorvantis_tunnel_up", tunnel=ids[0]))
        client.stop()

    def test_inspector_events_and_url_file_serve_every_tunnel(self):
        from test_metrics import get, sample
        backends = {"m%d" % i: self.h.http_backend("m%d\n" % i) for i in range(2)}
        self.write_file([(name, "127.0.0.1:%d" % b.port) for name, b in backends.items()])
        port = free_port()
        events = os.path.join(self.h.tmp, "events.jsonl")
        url_file = os.path.join(self.h.tmp, "urls")
        self.env.update({"QUORVANTIS_METRICS": str(port), "QUORVANTIS_INSPECT": str(port),
                         "QUORVANTIS_EVENTS": events, "QUORVANTIS_URL_FILE": url_file})
        client = self.h.start_client(["start", "--all"], env=self.env)
        base = "http://127.0.0.1:%d" % port
        client.wait_for(r"\[INFO\] inspector: " + re.escape(base), stream="stderr")

        def url_lines():
            if not os.path.exists(url_file):
                return None
            with open(url_file) as f:
                return dict(line.split(" ") for line in f.read().splitlines())
        urls = wait_until(lambda: (lambda u: u if u and len(u) == 2 else None)(url_lines()),
                          timeout=20, what="a URL line per tunnel")
        self.assertEqual(sorted(urls), ["m0", "m1"])

        def read_events():
            with open(events) as f:
                return [json.loads(line) for line in f]
        ids = {e["tunnel"]: e["tunnel_id"] for e in read_events() if e["event"] == "tunnel_created"}
        self.assertEqual(sorted(ids), ["m0", "m1"])
        for name, url in urls.items():
            self.assertEqual(fetch(url, timeout=10), (200, name + "\n"))

        # One inspector: both tunnels, each row with its own.
        listed = json.loads(get(base + "/api/tunnels")[2])["tunnels"]
        self.assertEqual({t["label"]: t["name"] for t in listed}, ids)
        rows = wait_until(lambda: (lambda r: r if len(r) == 2 and all(x["response"] for x in r) else None)(
            json.loads(get(base + "/api/requests/http")[2])["requests"]), timeout=10, what="two rows")
        self.assertEqual(sorted(r["tunnel_name"] for r in rows), sorted(ids.values()))
        text = get(base + "/metrics")[2]
        for tunnel_id in ids.values():
            self.assertEqual(sample(text, "quorvantis_http_requests_total", tunnel=tunnel_id,
                                    code_class="2xx"), 1)

        # The relay removes m0: start creates it again; its line follows.
        self.relay.remove_tunnel(ids["m0"])
        wait_until(lambda: [e for e in read_events() if e["event"] == "ready" and e["tunnel"] == "m0"
                            and e["tunnel_id"] != ids["m0"]], timeout=30, what="m0 ready again")
        again = url_lines()
        self.assertEqual(again["m1"], urls["m1"])
        self.assertEqual(fetch(again["m0"], timeout=10), (200, "m0\n"))
        client.stop(signal.SIGINT, timeout=20)
        self.assertFalse(os.path.exists(url_file))
        seen = read_events()
        self.assertEqual(seen[-1]["event"], "stopped")
        self.assertEqual(seen[-1]["exit_status"], 0)
        self.assertTrue(all(e["tunnel"] in ("m0", "m1") for e in seen[:-1]), seen)
        m0 = [(e["event"], e.get("reason")) for e in seen if e.get("tunnel") == "m0" and
              e["event"] in ("tunnel_created", "ready", "tunnel_removed")]
        self.assertEqual(m0[:3], [("tunnel_created", None), ("ready", None), ("tunnel_removed", "relay")])
        self.assertEqual(m0[-1], ("tunnel_removed", "client"))

    def test_many_tunnels_one_dead_removal_reload_and_stop(self):
        backends = [self.h.http_backend("backend %d\n" % i) for i in range(COUNT - 1)]
        entries = [("web%d" % i, "127.0.0.1:%d" % b.port) for i, b in enumerate(backends)]
        dead = "127.0.0.1:%d" % free_port()
        entries.append(("dead", dead))
        self.write_file(entries)

        client = self.h.start_client(["start", "--all"], env=self.env)
        client.wait_for(r"Running %d tunnels from " % COUNT)
        for name, _ in entries:
            client.wait_for(r"^\[%s\] 🔌 Serving HTTP over data-plane" % name, timeout=20)
        by_target = self.tunnels_by_target()
        self.assertEqual(len(by_target), COUNT)

        # Every live backend answers through its own tunnel; the dead one
        # fails alone and is reported under its own name only.
        for i, (name, target) in enumerate(entries[:-1]):
            status, body = fetch(by_target[target]["public_url"])
            self.assertEqual((status, body), (200, "backend %d\n" % i), name)
        self.assertNotEqual(fetch(by_target[dead]["public_url"])[0], 200)
        client.wait_for(r"^\[dead\] ⚠️  Backend unreachable for %s" % re.escape(dead))
        self.assertEqual(client.count(r"⚠️  Backend unreachable"), 1)
        # Lines of one tunnel carry its name, log lines after the timestamp.
        self.assertTrue(all(line.startswith("[") or line.startswith("🔌 Running") or not line
                            for line in client.lines("stdout")), client.stdout())

        # A tunnel the relay removes is created again, with a new id.
        removed_target = entries[3][1]
        old_id = by_target[removed_target]["id"]
        self.relay.remove_tunnel(old_id)
        client.wait_for(r"^\[web3\] Tunnel was removed\. Exiting\.", timeout=10)
        client.wait_for(r"\[web3\] \[WARN\] tunnel web3 ended; starting it again", stream="stderr")
        wait_until(lambda: removed_target in self.tunnels_by_target()
                   and self.tunnels_by_target()[removed_target]["id"] != old_id,
                   timeout=15, what="web3 created again")
        new_url = self.tunnels_by_target()[removed_target]["public_url"]
        wait_until(lambda: fetch(new_url)[0] == 200, timeout=10, what="web3 serving again")

        # SIGHUP: web0 leaves the file, extra joins, web1 changes its target.
        extra_backend = self.h.http_backend("extra\n")
        extra = "127.0.0.1:%d" % extra_backend.port
        moved_backend = self.h.http_backend("moved\n")
        moved = "127.0.0.1:%d" % moved_backend.port
        edited = [(n, t) for n, t in entries if n != "web0"]
        edited = [(n, moved if n == "web1" else t) for n, t in edited] + [("extra", extra)]
        self.write_file(edited)
        client.send_signal(signal.SIGHUP)
        client.wait_for(r"\[INFO\] reloaded .*: 1 started, 1 stopped, 1 restarted", stream="stderr")
        wait_until(lambda: entries[0][1] not in self.tunnels_by_target(), what="web0 deleted")
        wait_until(lambda: extra in self.tunnels_by_target(), timeout=10, what="extra created")
        wait_until(lambda: fetch(self.tunnels_by_target()[extra]["public_url"])[0] == 200,
                   timeout=10, what="extra serving")
        wait_until(lambda: entries[1][1] not in self.tunnels_by_target(), what="web1 moved away")
        wait_until(lambda: moved in self.tunnels_by_target(), timeout=10, what="web1 moved")
        self.assertEqual(fetch(self.tunnels_by_target()[moved]["public_url"]), (200, "moved\n"))
        self.assertEqual(len(self.relay.tunnels()), COUNT)

        # A broken file is refused and nothing changes.
        with open(self.path, "a") as f:
            f.write("  - name: extra\n    local: 3000\n")
        client.send_signal(signal.SIGHUP)
        client.wait_for(r"\[ERROR\] reload refused, the running tunnels stay as they are: .*"
                        r"duplicate tunnel name \"extra\"", stream="stderr")
        self.assertEqual(len(self.relay.tunnels()), COUNT)

        # Ctrl+C deletes every tunnel, and every tunnel was created: exit 0.
        self.assertEqual(client.stop(signal.SIGINT, timeout=20), 0)
        self.assertEqual(self.relay.tunnels(), [])
        # The COUNT running at the end, and web0 and the old web1 at the reload.
        self.assertEqual(client.count(r"cleanup succeeded", stream="stderr"), COUNT + 2)

    def test_a_tunnel_never_created_makes_the_exit_status_1(self):
        backend = self.h.http_backend()
        self.write_file([("web", "127.0.0.1:%d" % backend.port), ("user", "127.0.0.1:1")])
        # The second entry asks the relay for a tunnel with a token it refuses.
        with open(self.path) as f:
            text = f.read()
        bad = os.path.join(self.h.tmp, "bad-token")
        with open(bad, "w") as f:
            f.write("qv_not_a_token\n")
        with open(self.path, "w") as f:
            f.write(text + "    token-file: bad-token\n")
        client = self.h.start_client(["start", "web", "user"], env=self.env)
        client.wait_for(r"^\[web\] 🔌 Serving HTTP", timeout=15)
        client.wait_for(r"^\[user\] ❌ Authentication failed", stream="stderr", timeout=15)
        client.wait_for(r"\[user\] \[WARN\] tunnel user ended; starting it again", stream="stderr")
        self.assertEqual(client.stop(signal.SIGINT, timeout=15), 1)
        self.assertEqual(self.relay.tunnels(), [])


class StartCheckAndUsage(unittest.TestCase):
    def setUp(self):
        self.h = Harness(self)
        self.path = os.path.join(self.h.tmp, "tunnels.yml")
        self.env = self.h.client_env()
        self.env["QUORVANTIS_TUNNELS"] = self.path

    def tls_server(self):
        """A TLS listener that completes handshakes (and answers nothing)."""
        cert = os.path.join(self.h.tmp, "cert.pem")
        key = os.path.join(self.h.tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        import socket
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)

        def serve():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                try:
                    with context.wrap_socket(conn, server_side=True) as tls:
                        tls.settimeout(2)
                        tls.recv(1)
                except (OSError, ssl.SSLError):
                    pass

        threading.Thread(target=serve, daemon=True).start()
        return "127.0.0.1:%d" % listener.getsockname()[1]

    def test_check_probes_every_target(self):
        backend = self.h.http_backend()
        tls = self.tls_server()
        dead = "127.0.0.1:%d" % free_port()
        with open(self.path, "w") as f:
            f.write("version: 1\ntunnels:\n"
                    "  - name: web\n    local: 127.0.0.1:%d\n"
                    "  - name: secure\n    protocol: https\n    local: %s\n"
                    "  - name: mislabelled\n    local: %s\n"
                    "  - name: dead\n    protocol: tcp\n    local: %s\n" % (backend.port, tls, tls, dead))
        p = self.h.run_client(["start", "--all", "--check"], env=self.env, timeout=20)
        self.assertEqual(p.returncode, 1, p.output())
        out = p.stdout()
        self.assertIn("✅ %s is valid: 4 tunnels" % self.path, out)
        self.assertIn("[web] ✅ 127.0.0.1:%d answers (http)" % backend.port, out)
        self.assertIn("[secure] ✅ %s answers (https)" % tls, out)
        self.assertIn("[mislabelled] ⚠️  %s is a TLS server but the tunnel is plain http; "
                      "use protocol: https" % tls, out)
        self.assertRegex(out, r"\[dead\] ❌ %s is not reachable: " % re.escape(dead))

        p = self.h.run_client(["start", "web", "secure", "--check"], env=self.env, timeout=20)
        self.assertEqual(p.returncode, 0, p.output())

    def test_usage_and_file_errors(self):
        with open(self.path, "w") as f:
            f.write("version: 1\ntunnels:\n  - name: web\n    locl: 3000\n")
        cases = [
            (["start"], 2, "stderr", "usage: quorvantis start <name>... | --all [--check]"),
            (["start", "web", "--all"], 2, "stderr", "usage: quorvantis start"),
            (["start", "--bogus"], 2, "stderr", "unknown start option: --bogus"),
            (["start", "--all"], 1, "stderr",
             '❌ %s:4:5: unknown key "locl" (did you mean "local"?)' % self.path),
        ]
        for args, status, stream, text in cases:
            p = self.h.run_client(args, env=self.env)
            self.assertEqual(p.returncode, status, p.output())
            self.assertIn(text, p.stderr() if stream == "stderr" else p.stdout())
        with open(self.path, "w") as f:
            f.write("version: 1\ntunnels:\n  - name: web\n    local: 3000\n")
        p = self.h.run_client(["start", "web", "api"], env=self.env)
        self.assertEqual(p.returncode, 1)
        self.assertIn("❌ no tunnel named api in %s" % self.path, p.stderr())


if __name__ == "__main__":
    unittest.main()
