"""End-to-end tests of the local inspector (QUORVANTIS_INSPECT): requests made
through the development relay are captured, replayed to the local service,
replayed with edits and compared, exported as curl and HAR 1.2, and the API's
guards hold. The inspector switched off changes nothing."""

import base64
import gzip
import http.client
import http.server
import json
import re
import shlex
import socket
import subprocess
import threading
import unittest
import urllib.parse

import harness
from harness import Harness, wait_public_url, wait_until

SERVING_HTTP = "🔌 Serving HTTP over data-plane. Press Ctrl+C to stop."


class CountingBackend:
    """An HTTP/1.1 service: /count answers JSON with a counter that grows on
    every call; POST /echo answers the body it got; /gzip a gzip body."""

    def __init__(self):
        outer = self
        self.count = 0
        self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, status, data, ctype, extra=()):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                for k, v in extra:
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                outer.requests.append(("GET", self.path, dict(self.headers)))
                if self.path.startswith("/count"):
                    outer.count += 1
                    body = json.dumps({"count": outer.count, "path": self.path}).encode()
                    self.answer(200, body, "application/json", [("X-Count", str(outer.count))])
                elif self.path == "/gzip":
                    self.answer(200, gzip.compress(b"compressed hello"), "text/plain",
                                [("Content-Encoding", "gzip")])
                else:
                    self.answer(404, b"no such page", "text/plain")

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                data = self.rfile.read(n)
                outer.requests.append(("POST", self.path, dict(self.headers), data))
                self.answer(200, data, self.headers.get("Content-Type") or "application/octet-stream")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Inspector:
    """The inspector's API at its URL, with the Host and Origin a test picks."""

    def __init__(self, url):
        u = urllib.parse.urlsplit(url)
        self.url = url
        self.host, self.port = u.hostname, u.port

    def call(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=40)
        try:
            data = None
            hdrs = dict(headers or {})
            if body is not None:
                data = body if isinstance(body, bytes) else json.dumps(body).encode()
                hdrs.setdefault("Content-Type", "application/json")
            conn.request(method, path, body=data, headers=hdrs)
            r = conn.getresponse()
            raw = r.read()
            return r.status, dict(r.getheaders()), raw
        finally:
            conn.close()

    def json(self, method, path, body=None, expect=200, headers=None):
        status, hdrs, raw = self.call(method, path, body, headers)
        if status != expect:
            raise AssertionError("%s %s: %d %r" % (method, path, status, raw[:400]))
        return json.loads(raw) if raw else None


def public_get(host, port, path, headers=None, method="GET", body=None):
    conn = http.client.HTTPConnection(host, port, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


class InspectorCase(unittest.TestCase):
    def setUp(self):
        harness.require_relay(self)
        harness.require_client(self)
        self.h = Harness(self)
        self.relay = self.h.start_relay()
        self.backend = CountingBackend()
        self.addCleanup(self.backend.close)
        self.target = "127.0.0.1:%d" % self.backend.port

    def start(self, inspect="127.0.0.1:0", protocol="http", extra_env=None):
        env = {"QUORVANTIS_INSPECT": inspect} if inspect is not None else {}
        env.update(extra_env or {})
        client = self.h.start_client([protocol, self.target, "--token", self.relay.agent_token],
                                     env=self.h.client_env(self.relay, env))
        return client

    def start_inspected(self, protocol="http"):
        client = self.start(protocol=protocol)
        m = client.wait_for(r"\[INFO\] inspector: (http://\S+)", stream="stderr")
        _, host, port = wait_public_url(client)
        client.wait_for("^" + re.escape(SERVING_HTTP) + "$")
        return client, Inspector(m.group(1)), host, port


class Capture(InspectorCase):
    def test_capture_replay_edits_diff_curl_and_har(self):
        client, api, host, port = self.start_inspected()
        status, body = public_get(host, port, "/count?x=1",
                                  headers={"Authorization": "Bearer secret-token-123",
                                           "Accept-Encoding": "identity"})
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["count"], 1)
        status, body = public_get(host, port, "/echo", method="POST", body=b'{"a": 1}',
                                  headers={"Content-Type": "application/json"})
        self.assertEqual((status, body), (200, b'{"a": 1}'))
        status, body = public_get(host, port, "/gzip")
        self.assertEqual(status, 200)

        records = wait_until(lambda: [r for r in api.json("GET", "/api/requests/http")["requests"]
                                      if r["response"] is not None and r["response"]["complete"]]
                             if len(api.json("GET", "/api/requests/http")["requests"]) >= 3 else None,
                             what="three captured exchanges")
        listed = api.json("GET", "/api/requests/http")["requests"]
        self.assertEqual([r["request"]["uri"] for r in listed], ["/gzip", "/echo", "/count?x=1"])
        tunnels = api.json("GET", "/api/tunnels")["tunnels"]
        self.assertEqual(len(tunnels), 1)
        self.assertEqual(tunnels[0]["proto"], "http")
        self.assertEqual(tunnels[0]["config"], {"addr": self.target})
        tunnel_name = tunnels[0]["name"]

        first = listed[2]
        for key in ("id", "uri", "tunnel_name", "remote_addr", "start", "duration", "request", "response"):
            self.assertIn(key, first)
        self.assertEqual(first["tunnel_name"], tunnel_name)
        self.assertEqual(first["remote_addr"], "")
        self.assertRegex(first["start"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$")
        self.assertIsInstance(first["duration"], int)
        self.assertGreater(first["duration"], 0)
        self.assertEqual(first["request"]["method"], "GET")
        self.assertEqual(first["request"]["proto"], "HTTP/1.1")
        self.assertEqual(first["response"]["status_code"], 200)
        self.assertEqual(first["response"]["status"], "200 OK")
        # Secrets are masked (length and first four characters kept), in the
        # headers and in the raw bytes, unless revealed.
        self.assertEqual(first["request"]["headers"]["Authorization"], ["Bear" + "*" * 19])
        raw = base64.b64decode(first["request"]["raw"])
        self.assertTrue(raw.startswith(b"GET /count?x=1 HTTP/1.1\r\n"))
        self.assertIn(b"Authorization: Bear" + b"*" * 19 + b"\r\n", raw)
        self.assertNotIn(b"secret", raw)
        revealed = api.json("GET", "/api/requests/http/%s?reveal=1" % first["id"])
        self.assertEqual(revealed["request"]["headers"]["Authorization"], ["Bearer secret-token-123"])
        self.assertEqual(json.loads(revealed["response"]["body"]["text"])["count"], 1)
        self.assertEqual(api.json("GET", "/api/requests/http?limit=1")["requests"][0]["request"]["uri"],
                         "/gzip")
        self.assertEqual(len(api.json("GET", "/api/requests/http?tunnel_name=" + tunnel_name)["requests"]), 3)
        self.assertEqual(api.json("GET", "/api/requests/http?tunnel_name=other")["requests"], [])

        # The gzip body is shown decoded; its raw bytes stay as they came.
        gz = api.json("GET", "/api/requests/http/%s" % listed[0]["id"])
        self.assertEqual(gz["response"]["body"]["text"], "compressed hello")
        self.assertTrue(base64.b64decode(gz["response"]["raw"]).endswith(gzip.compress(b"compressed hello")[-8:]))

        # Search in paths, headers and decoded bodies.
        search = lambda q: [r["request"]["uri"] for r in api.json("GET", "/api/requests/http?" + q)["requests"]]
        self.assertEqual(search("q=compressed+hello"), ["/gzip"])
        self.assertEqual(search("method=POST"), ["/echo"])
        self.assertEqual(search("status=2xx&path=count"), ["/count?x=1"])
        self.assertEqual(search("q=%22a%22"), ["/echo"])

        # Plain replay: 204, the answer captured as a new exchange.
        before = len(self.backend.requests)
        status, _, _ = api.call("POST", "/api/requests/http", {"id": first["id"]})
        self.assertEqual(status, 204)
        self.assertEqual(len(self.backend.requests), before + 1)
        # Sent to the local target, not through the relay: the original Host stays.
        self.assertEqual(self.backend.requests[-1][1], "/count?x=1")
        newest = api.json("GET", "/api/requests/http?limit=1")["requests"][0]
        self.assertEqual(newest["replay_of"], first["id"])
        self.assertEqual(newest["response"]["status_code"], 200)

        # Replay with edits, and its diff against the original.
        edited = api.json("POST", "/api/requests/http/%s/replay" % first["id"],
                          {"path": "/count?x=2", "headers": {"set": {"X-Test": "yes"},
                                                             "remove": ["Authorization"]}})
        self.assertEqual(edited["replay"]["replay_of"], first["id"])
        sent = self.backend.requests[-1]
        self.assertEqual(sent[1], "/count?x=2")
        self.assertEqual(sent[2].get("X-Test"), "yes")
        self.assertNotIn("Authorization", sent[2])
        diff = edited["diff"]
        self.assertEqual(diff["status"], {"original": 200, "replay": 200, "changed": False})
        self.assertTrue(diff["body"]["json"])
        paths = {d["path"]: (d["original"], d["replay"]) for d in diff["body"]["differences"]}
        self.assertEqual(paths["/count"], (1, 3))
        self.assertEqual(paths["/path"], ("/count?x=1", "/count?x=2"))
        self.assertEqual(diff["headers"]["changed"]["X-Count"], {"original": ["1"], "replay": ["3"]})

        # Errors: unknown id 404, bad JSON 400, bad edits 400.
        self.assertEqual(api.call("POST", "/api/requests/http", {"id": "nope"})[0], 404)
        self.assertEqual(api.call("POST", "/api/requests/http", b"{not json")[0], 400)
        self.assertEqual(api.call("POST", "/api/requests/http/%s/replay" % first["id"], {"colour": 1})[0], 400)
        self.assertEqual(api.call("GET", "/api/requests/http/nope")[0], 404)

        # curl export, run against the service.
        status, _, curl = api.call("GET", "/api/requests/http/%s/curl?reveal=1" % listed[1]["id"])
        self.assertEqual(status, 200)
        argv = shlex.split(curl.decode())
        self.assertEqual(argv[0], "curl")
        out = subprocess.run(argv + ["-s", "--max-time", "10"], capture_output=True, timeout=20)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, b'{"a": 1}')

        # HAR 1.2 with its required fields.
        har = api.json("GET", "/api/requests/http.har")
        self.assertEqual(har["log"]["version"], "1.2")
        self.assertIn("name", har["log"]["creator"])
        self.assertIn("version", har["log"]["creator"])
        self.assertGreaterEqual(len(har["log"]["entries"]), 5)
        for entry in har["log"]["entries"]:
            for key in ("startedDateTime", "time", "request", "response", "cache", "timings"):
                self.assertIn(key, entry)
            for key in ("method", "url", "httpVersion", "cookies", "headers", "queryString",
                        "headersSize", "bodySize"):
                self.assertIn(key, entry["request"])
            for key in ("status", "statusText", "httpVersion", "cookies", "headers", "content",
                        "redirectURL", "headersSize", "bodySize"):
                self.assertIn(key, entry["response"])
            self.assertIn("size", entry["response"]["content"])
            self.assertIn("mimeType", entry["response"]["content"])
            for key in ("send", "wait", "receive"):
                self.assertIn(key, entry["timings"])
            self.assertTrue(entry["request"]["url"].startswith("http"))
        single = api.json("GET", "/api/requests/http/%s/har" % first["id"])
        self.assertEqual(len(single["log"]["entries"]), 1)
        self.assertIn({"name": "x", "value": "1"}, single["log"]["entries"][0]["request"]["queryString"])

        # Clearing empties the list.
        self.assertEqual(api.call("DELETE", "/api/requests/http")[0], 204)
        self.assertEqual(api.json("GET", "/api/requests/http")["requests"], [])
        client.stop()

    def test_replay_to_a_target_that_refuses_is_502_with_the_cause(self):
        client, api, host, port = self.start_inspected()
        self.assertEqual(public_get(host, port, "/count")[0], 200)
        rid = wait_until(lambda: api.json("GET", "/api/requests/http")["requests"], what="a capture")[0]["id"]
        self.backend.close()
        status, _, raw = api.call("POST", "/api/requests/http", {"id": rid})
        self.assertEqual(status, 502)
        self.assertIn("refused", json.loads(raw)["error"])
        client.stop()

    def test_events_stream_new_exchanges(self):
        client, api, host, port = self.start_inspected()
        sock = socket.create_connection((api.host, api.port), timeout=10)
        self.addCleanup(sock.close)
        sock.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % api.port)
        got = b""
        while b"\r\n\r\n" not in got:
            got += sock.recv(4096)
        self.assertTrue(got.startswith(b"HTTP/1.1 200"))
        self.assertIn(b"text/event-stream", got)
        public_get(host, port, "/count?live=1")

        def events():
            return [(kind, json.loads(data)) for kind, data in
                    re.findall(rb"event: (created|updated)\ndata: (\{.*\})\n\n", got)]

        # Created first; the answer comes with it or in an update after it
        # (changes within one interval go out as one event).
        while not any(e["response"] for _, e in events()):
            chunk = sock.recv(65536)
            self.assertTrue(chunk, "the event stream ended")
            got += chunk
        kinds = [kind for kind, _ in events()]
        self.assertEqual(kinds[0], b"created")
        self.assertEqual(events()[0][1]["request"]["uri"], "/count?live=1")
        self.assertEqual(events()[-1][1]["response"]["status_code"], 200)
        client.stop()

    def test_websocket_upgrade_then_frame_log(self):
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)

        def serve():
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(10)
                head = b""
                while b"\r\n\r\n" not in head:
                    head += conn.recv(4096)
                conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                             b"Connection: Upgrade\r\nSec-WebSocket-Accept: x\r\n\r\n")
                got = head.split(b"\r\n\r\n", 1)[1]
                while len(got) < 2 + 4 + 5:
                    got += conn.recv(4096)
                conn.sendall(b"\x81\x05howdy" + b"\x88\x02\x03\xe8")
                conn.recv(4096)

        threading.Thread(target=serve, daemon=True).start()
        self.target = "127.0.0.1:%d" % listener.getsockname()[1]
        client, api, host, port = self.start_inspected()
        with socket.create_connection((host, port), timeout=10) as s:
            s.sendall(b"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
            mask = b"\x01\x02\x03\x04"
            s.sendall(b"\x81\x85" + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(b"hello")))
            got = b""
            while b"\x88\x02\x03\xe8" not in got:
                chunk = s.recv(4096)
                self.assertTrue(chunk)
                got += chunk
            s.sendall(b"\x88\x82" + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(b"\x03\xe8")))
        record = wait_until(lambda: [r for r in api.json("GET", "/api/requests/http")["requests"]
                                     if len(r.get("websocket", {}).get("frames", [])) >= 3], what="frames")[0]
        self.assertEqual(record["response"]["status_code"], 101)
        frames = [(f["direction"], f["type"], f.get("text", f.get("close_code"))) for f in record["websocket"]["frames"]]
        self.assertEqual(frames[:3], [("client", "text", "hello"), ("service", "text", "howdy"),
                                      ("service", "close", 1000)])
        client.stop()

    def test_tcp_connections_are_rows_not_inspected(self):
        client = self.start(protocol="tcp")
        m = client.wait_for(r"\[INFO\] inspector: (http://\S+)", stream="stderr")
        api = Inspector(m.group(1))
        _, host, port = wait_public_url(client)
        self.assertEqual(public_get(host, port, "/count")[0], 200)
        rows = wait_until(lambda: [r for r in api.json("GET", "/api/requests/http")["requests"]
                                   if r["duration"] > 0], what="a closed connection row")
        self.assertFalse(rows[0]["inspectable"])
        self.assertEqual(rows[0]["note"], "not inspectable")
        self.assertGreater(rows[0]["bytes_to_service"], 0)
        self.assertGreater(rows[0]["bytes_from_service"], 0)
        client.stop()


class Guards(InspectorCase):
    def test_foreign_host_and_origin_are_refused(self):
        client, api, host, port = self.start_inspected()
        self.assertEqual(api.call("GET", "/api/status", headers={"Host": "evil.example:%d" % api.port})[0], 403)
        self.assertEqual(api.call("GET", "/api/status", headers={"Host": "localhost:%d" % api.port})[0], 200)
        self.assertEqual(api.call("DELETE", "/api/requests/http",
                                  headers={"Origin": "http://evil.example"})[0], 403)
        self.assertEqual(api.call("DELETE", "/api/requests/http", headers={"Origin": "null"})[0], 403)
        self.assertEqual(api.call("DELETE", "/api/requests/http",
                                  headers={"Origin": "http://127.0.0.1:%d" % api.port})[0], 204)
        status, hdrs, page = api.call("GET", "/")
        self.assertEqual(status, 200)
        self.assertIn(b"<html", page)
        self.assertNotIn(b"http://", page.replace(b"http://www.w3.org", b""))  # nothing fetched from elsewhere
        client.stop()


class SwitchingOn(InspectorCase):
    def test_bad_value_exits_2_before_anything(self):
        for value in ("yes", "localhost:4040", "70000"):
            client = self.start(inspect=value)
            self.assertEqual(client.wait(10), 2, value)
            self.assertEqual(client.stdout(), "")
            self.assertIn("QUORVANTIS_INSPECT=", client.stderr())
        self.assertEqual(self.relay.tunnels(), [])

    def test_port_in_use_fails_before_a_tunnel_is_created(self):
        busy = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(busy.close)
        client = self.start(inspect=str(busy.getsockname()[1]))
        self.assertEqual(client.wait(10), 1)
        self.assertRegex(client.stderr(), r"❌ Inspector: listen tcp 127\.0\.0\.1:\d+: bind: ")
        self.assertEqual(self.relay.tunnels(), [])

    def test_non_loopback_address_warns(self):
        client = self.start(inspect="0.0.0.0:0")
        client.wait_for(r"\[WARN\] inspector listens on 0\.0\.0\.0:0: anyone who can reach it", stream="stderr")
        client.stop()

    def test_off_prints_and_listens_nothing_more(self):
        outputs = []
        for value in (None, "off", ""):
            client = self.start(inspect=value)
            wait_public_url(client)
            client.wait_for("^" + re.escape(SERVING_HTTP) + "$")
            client.stop()
            self.assertNotIn("inspector", client.stderr())
            outputs.append([l for l in client.lines("stdout") if "Tunnel ID" not in l
                            and "Public URL" not in l])
        self.assertEqual(outputs[0], outputs[1])
        self.assertEqual(outputs[0], outputs[2])


if __name__ == "__main__":
    unittest.main()
