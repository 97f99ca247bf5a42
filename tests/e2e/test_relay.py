"""The development relay's side of every exchange, driven with plain tools
(urllib, sockets and the harness's small WebSocket and frame helpers), so that
it holds before and independently of the C++ client."""

import json
import os
import socket
import struct
import time
import unittest

import harness as h
from harness import FIN, NOP, PSH, SYN, OP_CLOSE, OP_PONG, OP_TEXT

TUNNEL_KEYS = ["id", "user_id", "owner_login", "protocol", "target_addr", "public_url", "status", "created_at",
               "last_active", "connections", "redirect_http", "transport", "tls_insecure_skip_verify",
               "tls_server_name", "disable_spa_shim", "reachable", "reach_check_at", "bytes_used", "expires_at",
               "traffic_limit_bytes", "is_guest", "is_public", "limit_indicators"]


def raw_json_keys(text):
    """Top-level keys of a JSON object in the order they were written."""
    pairs = json.loads(text, object_pairs_hook=lambda p: p)
    return [k for k, _ in pairs]


class ApiTest(unittest.TestCase):
    def setUp(self):
        self.h = h.Harness(self)
        self.relay = self.h.start_relay()

    def test_login_csrf_and_owned_tunnel(self):
        r = self.relay
        status, _, _ = r.api("POST", "/auth/login-local", {"login": r.login, "password": "wrong"})
        self.assertEqual(status, 401)
        status, _, _ = r.api("POST", "/auth/login-local", b"{not json")
        self.assertEqual(status, 400)
        status, _, _ = r.api("GET", "/auth/me")
        self.assertEqual(status, 401)

        s = r.login_session()
        self.assertTrue(s.cookie("qv_session"))
        self.assertTrue(s.csrf, "GET /auth/me must set the csrf_token cookie")

        # A cookie session must repeat the CSRF cookie in X-CSRF-Token.
        status, answer = r.create_tunnel("http", "localhost:3000", session=s, csrf=False, expect=None)
        self.assertEqual(status, 403, answer)
        t = r.create_tunnel("http", "localhost:3000", session=s)
        self.assertEqual(t["user_id"], 1)
        self.assertEqual(t["owner_login"], r.login)
        self.assertNotIn("is_guest", t)
        self.assertTrue(t["public_url"].startswith("http://127.0.0.1:"))

        # The status query sees it; deletion needs the CSRF header too.
        status, _, answer = r.api("GET", "/api/tunnels?id=" + t["id"], session=s)
        self.assertEqual((status, answer["exists"], answer["status"], answer["count"]), (200, True, "active", 1))
        status, _, _ = r.api("DELETE", "/api/tunnels?id=" + t["id"], session=s)
        self.assertEqual(status, 403)
        status, _, _ = r.api("DELETE", "/api/tunnels?id=" + t["id"], headers={"X-CSRF-Token": s.csrf}, session=s)
        self.assertEqual(status, 200)
        status, _, answer = r.api("GET", "/api/tunnels?id=" + t["id"], session=s)
        self.assertEqual((status, answer["exists"]), (200, False))
        status, _, _ = r.api("DELETE", "/api/tunnels?id=" + t["id"], headers={"X-CSRF-Token": s.csrf}, session=s)
        self.assertEqual(status, 404)

        r.settings(sessions_as_guest=True)
        self.assertTrue(r.create_tunnel("http", "localhost:3000", session=s)["is_guest"])

    def test_tunnel_record_key_order_and_guest_fields(self):
        r = self.relay
        req = r.api_url + "/api/tunnels"
        import urllib.request
        body = json.dumps({"protocol": "tcp", "target_addr": "127.0.0.1:5432", "user_id": ""}).encode()
        with urllib.request.urlopen(urllib.request.Request(req, data=body, method="POST"), timeout=10) as resp:
            self.assertEqual(resp.status, 201)
            text = resp.read().decode()
        keys = raw_json_keys(text)
        self.assertEqual(keys, [k for k in TUNNEL_KEYS if k in keys], "keys out of order: %s" % keys)
        t = json.loads(text)
        self.assertTrue(t["is_guest"])
        self.assertNotIn("user_id", t)  # omitted when 0
        self.assertGreater(t["expires_at"], t["created_at"])
        self.assertRegex(t["public_url"], r"^tcp://0\.0\.0\.0:\d+$")
        # Counters the relay does not track are null, not 0.
        self.assertIsNone(t["limit_indicators"]["http_rpm"]["used_requests"])

    def test_bearer_tokens(self):
        r = self.relay

        def tamper(token):
            # One character of the signature changed for another: replacing
            # its last characters could leave the bytes as they were (they
            # may already be those, and the last one carries unused bits).
            at = len(token) - 5
            return token[:at] + ("B" if token[at] == "A" else "A") + token[at + 1:]

        owned = r.create_tunnel("tcp", "127.0.0.1:1", token=r.agent_token)
        self.assertEqual(owned["user_id"], 1)
        now = int(time.time())
        cases = [
            ("unknown agent token", "qv_not_issued", 401),
            ("malformed", "a.b", 401),
            ("signed, valid", r.signed_token(ttl=3600), 201),
            ("signed, no expiry", r.signed_token(exp=0), 201),
            ("signed, expired", r.signed_token(exp=now - 5), 401),
            ("signed, tampered", tamper(r.signed_token(ttl=3600)), 401),
        ]
        for name, token, want in cases:
            with self.subTest(name):
                status, answer = r.create_tunnel("tcp", "127.0.0.1:1", token=token, expect=None)
                self.assertEqual(status, want, answer)
                if want == 201:
                    self.assertEqual(answer["user_id"], 1)
        issued = r.new_agent_token()
        self.assertTrue(issued.startswith("qv_"))
        r.create_tunnel("tcp", "127.0.0.1:1", token=issued)
        self.assertTrue(r.revoke_token(issued))
        status, _ = r.create_tunnel("tcp", "127.0.0.1:1", token=issued, expect=None)
        self.assertEqual(status, 401)
        # A relay that ignores bad tokens answers with a guest tunnel instead.
        r.settings(bad_token="guest")
        t = r.create_tunnel("tcp", "127.0.0.1:1", token="qv_not_issued")
        self.assertTrue(t["is_guest"])
        # Another user's tunnel is out of reach for this token.
        status, _, _ = r.api("GET", "/api/tunnels?id=" + owned["id"], headers={})
        self.assertEqual(status, 403)

    def test_bad_requests_are_refused_and_logged(self):
        r = self.relay
        cases = [
            ("POST", "/api/tunnels", b"{", 400),
            ("POST", "/api/tunnels", b'{"protocol":5}', 400),
            ("POST", "/api/tunnels", b'{"protocol":"smtp","target_addr":"127.0.0.1:25"}', 400),
            ("POST", "/api/tunnels", b'{"protocol":"tcp","target_addr":"nohostport"}', 400),
            ("POST", "/api/tunnels", b'{"protocol":"tcp","target_addr":"127.0.0.1:1"} trailing', 400),
            ("PUT", "/api/tunnels", b"{}", 405),
            ("GET", "/nowhere", None, 404),
            ("GET", "/ws", None, 400),
        ]
        for method, path, body, want in cases:
            with self.subTest(method=method, path=path, body=body):
                status, _, _ = r.api(method, path, body)
                self.assertEqual(status, want)
        self.assertEqual(r.admin("GET", "/admin/health"), {"ok": True})
        # Garbage on the API port does not take the relay down.
        with socket.create_connection((r.host, r.port), timeout=5) as s:
            s.sendall(b"\x00\xff garbage \r\n\r\n")
            s.recv(1024)
        self.assertEqual(r.api("GET", "/api/tunnels?id=x")[0], 200)

    def test_doubled_slash_paths_are_served(self):
        r = self.relay
        seq = r.last_request_seq()
        status, _, answer = r.api("POST", "//api/tunnels", {"protocol": "tcp", "target_addr": "127.0.0.1:1"})
        self.assertEqual(status, 201, answer)
        self.assertEqual(r.requests(since=seq)[-1]["path"], "//api/tunnels")

    def test_request_log_and_faults(self):
        r = self.relay
        seq = r.last_request_seq()
        r.create_tunnel("tcp", "127.0.0.1:1", token=r.agent_token)
        entry = r.requests(since=seq, path="/api/tunnels")[-1]
        self.assertEqual(entry["method"], "POST")
        self.assertEqual(entry["authorization"], "Bearer " + r.agent_token)
        self.assertEqual(entry["status"], 201)
        self.assertEqual(json.loads(entry["body"])["protocol"], "tcp")

        r.fault("/api/tunnels", status=200, body='{"id":"x"}', method="POST", content_type="application/json")
        status, answer = r.create_tunnel("tcp", "127.0.0.1:1", expect=None)
        self.assertEqual((status, answer), (200, {"id": "x"}))
        status, _ = r.create_tunnel("tcp", "127.0.0.1:1", expect=None)
        self.assertEqual(status, 201, "a fault with count 1 answers once")
        r.fault("/auth/me", status=502, count=2)
        self.assertEqual(r.api("GET", "/auth/me")[0], 502)
        r.clear_faults()
        self.assertEqual(r.api("GET", "/auth/me")[0], 401)


class ControlWebSocketTest(unittest.TestCase):
    def setUp(self):
        self.h = h.Harness(self)
        self.relay = self.h.start_relay()

    def test_lifecycle_messages(self):
        r = self.relay
        s = r.login_session()
        t = r.create_tunnel("http", "localhost:3000", session=s)
        # One Cookie line per cookie, as the client sends them.
        ws = self.h.websocket(r.control_url(t["id"]), headers=s.cookie_headers())
        self.assertEqual(ws.recv_json(5)["type"], "subscribed")

        r.set_status(t["id"], "paused")
        msg = ws.recv_json(5)
        self.assertEqual(msg["type"], "tunnel_updated")
        self.assertEqual(msg["payload"]["status"], "paused")
        self.assertEqual(msg["payload"]["tunnel_id"], t["id"])

        ws.ping(b"p1")
        self.assertEqual(ws.recv(5, pongs=True), (OP_PONG, b"p1"))
        self.assertEqual(ws.recv_json(5), {"type": "pong"})

        self.assertEqual(r.control_send(t["id"], {"type": "error", "payload": {"message": "boom"}}), 1)
        self.assertEqual(ws.recv_json(5)["payload"]["message"], "boom")
        r.control_send(t["id"], "not json")
        self.assertEqual(ws.recv(5), (OP_TEXT, b"not json"))

        r.revoke(t["id"])
        self.assertEqual(ws.recv_json(5), {"type": "error", "payload": {"message": "access to this tunnel was revoked"}})
        self.assertEqual(r.api("GET", "/api/tunnels?id=" + t["id"], session=s)[0], 403)

        r.remove_tunnel(t["id"], reason="expired by test")
        msg = ws.recv_json(5)
        self.assertEqual(msg["type"], "tunnel_closed")
        self.assertEqual(msg["payload"]["reason"], "expired by test")
        op, _ = ws.recv(5)
        self.assertEqual((op, ws.close_code), (OP_CLOSE, 1000))

    def test_close_code_refusals_and_no_ack(self):
        r = self.relay
        t = r.create_tunnel("tcp", "127.0.0.1:1", token=r.agent_token)
        ws = self.h.websocket(r.control_url(t["id"]), headers=[("Authorization", "Bearer " + r.agent_token)])
        self.assertEqual(ws.recv_json(5)["type"], "subscribed")
        self.assertEqual(r.control_close(t["id"], code=4001, reason="go away"), 1)
        op, payload = ws.recv(5)
        self.assertEqual((op, ws.close_code, payload[2:]), (OP_CLOSE, 4001, b"go away"))

        with self.assertRaises(h.HandshakeError) as cm:
            h.WSClient(r.control_url("nope"))
        self.assertEqual(cm.exception.status, 404)
        with self.assertRaises(h.HandshakeError) as cm:  # owned tunnel, no credentials
            h.WSClient(r.control_url(t["id"]))
        self.assertEqual(cm.exception.status, 403)

        r.settings(send_subscribed=False)
        ws = self.h.websocket(r.control_url(t["id"]), headers=[("Authorization", "Bearer " + r.agent_token)])
        r.set_status(t["id"], "active")
        self.assertEqual(ws.recv_json(5)["type"], "tunnel_updated", "no 'subscribed' before it")


class DataPlaneTest(unittest.TestCase):
    def setUp(self):
        self.h = h.Harness(self)
        self.relay = self.h.start_relay(["-dp-secret", "s3cret", "-keepalive-interval", "200ms",
                                         "-keepalive-timeout", "5s", "-session-wait", "3s"])

    def connect(self, tunnel_id, auth=None):
        ws = self.h.websocket(self.relay.data_plane_url(tunnel_id, auth or h.dp_auth("s3cret", tunnel_id)),
                              headers=[("Origin", self.relay.api_url)])
        self.relay.wait_sessions(tunnel_id)
        return h.MuxPeer(ws)

    def test_upgrade_checks(self):
        r = self.relay
        t = r.create_tunnel("tcp", "127.0.0.1:1")
        cases = [("wrong auth", r.data_plane_url(t["id"], "00" * 32), 401),
                 ("no auth", r.data_plane_url(t["id"]), 401),
                 ("unknown tunnel", r.data_plane_url("nope", h.dp_auth("s3cret", "nope")), 404)]
        for name, url, want in cases:
            with self.subTest(name):
                with self.assertRaises(h.HandshakeError) as cm:
                    h.WSClient(url)
                self.assertEqual(cm.exception.status, want)
        r.refuse_upgrades(2, status=502)
        good = r.data_plane_url(t["id"], h.dp_auth("s3cret", t["id"]))
        for _ in range(2):
            with self.assertRaises(h.HandshakeError) as cm:
                h.WSClient(good)
            self.assertEqual(cm.exception.status, 502)
        self.h.websocket(good)
        seen = r.requests(path="/ws")
        self.assertEqual(seen[-1]["status"], 101)
        self.assertIn("auth=" + h.dp_auth("s3cret", t["id"]), seen[-1]["query"])

    def test_tcp_stream_with_half_close(self):
        r = self.relay
        t = r.create_tunnel("tcp", "127.0.0.1:4000")
        peer = self.connect(t["id"])
        host, port = r.public_addr(t["id"])
        public = socket.create_connection((host, port), timeout=10)
        self.addCleanup(public.close)

        ver, cmd, sid, _ = peer.next_frame()
        self.assertEqual((ver, cmd), (1, SYN))
        self.assertEqual(sid % 2, 0, "the relay opens even stream ids")
        preface = peer.read_stream(sid, until_fin=False, nbytes=1)
        while not preface.endswith(b"\n"):
            preface += peer.read_stream(sid, until_fin=False, nbytes=1)
        self.assertEqual(preface, ('{"dst":"127.0.0.1:4000","proto":"tcp","tunnel_id":"%s"}\n' % t["id"]).encode())
        peer.send(PSH, sid, b'{"ok":true}\n')

        public.sendall(b"ping from the internet")
        public.shutdown(socket.SHUT_WR)
        self.assertEqual(peer.read_stream(sid), b"ping from the internet")  # data, then FIN
        # Half-closed: the answer still goes back.
        peer.send(PSH, sid, b"pong from the client")
        peer.send(FIN, sid)
        self.assertEqual(h.recv_all(public), b"pong from the client")
        r.wait_live_streams(t["id"], 0)
        self.assertGreater(r.tunnel(t["id"])["bytes_used"], 0)

    def test_failed_setup_closes_public_connection(self):
        r = self.relay
        t = r.create_tunnel("http", "127.0.0.1:4000")
        peer = self.connect(t["id"])
        host, port = r.public_addr(t["id"])
        public = socket.create_connection((host, port), timeout=10)
        self.addCleanup(public.close)
        _, cmd, sid, _ = peer.next_frame()
        self.assertEqual(cmd, SYN)
        peer.send(PSH, sid, b'{"error":"dial tcp 127.0.0.1:4000: connection refused","ok":false}\n')
        public.settimeout(10)
        self.assertEqual(public.recv(10), b"")
        wait = h.wait_until(lambda: r.tunnel(t["id"])["setup_failures"] == 1, what="setup failure counted")
        self.assertTrue(wait)

    def test_pings_keepalive_silence_and_raw_frames(self):
        r = self.relay
        t = r.create_tunnel("tcp", "127.0.0.1:4000")
        peer = self.connect(t["id"])
        peer.ws.ping(b"x")
        self.assertEqual(peer.ws.recv(5, pongs=True), (OP_PONG, b"x"))
        self.assertEqual(peer.next_frame(5, skip_nop=False), (1, NOP, 0, b""))

        r.dataplane_frame(t["id"], "0203000000000000")
        frame = peer.next_frame(5, skip_nop=False)
        while frame == (1, NOP, 0, b""):  # keepalives that were already on the way
            frame = peer.next_frame(5, skip_nop=False)
        self.assertEqual(frame, (2, NOP, 0, b""))

        r.dataplane_silent(t["id"])
        peer.ws.ping(b"y")
        with self.assertRaises(socket.timeout):
            peer.ws.recv(1.0, pongs=True)
        self.assertTrue(r.dataplane(t["id"])[0]["silent"])

        r.dataplane_close(t["id"])
        op, _ = peer.ws.recv(5)
        self.assertEqual((op, peer.ws.close_code), (OP_CLOSE, 1000))

    def test_bad_frames_close_the_session_only(self):
        r = self.relay
        t = r.create_tunnel("tcp", "127.0.0.1:4000")
        cases = [("version 2", h.mux_frame(NOP, 0, version=2)),
                 ("window update", h.mux_frame(4, 3, b"\0" * 8)),
                 ("SYN with payload", h.mux_frame(SYN, 3, b"x"))]
        for name, frame in cases:
            with self.subTest(name):
                peer = self.connect(t["id"])
                peer.ws.send_binary(frame)
                h.wait_until(lambda: all(s["closed"] for s in r.dataplane(t["id"])) or not r.dataplane(t["id"]),
                             what="session closed after a bad frame")
        self.assertEqual(r.admin("GET", "/admin/health"), {"ok": True})

    def test_no_session_drops_public_connection(self):
        r = self.relay
        t = r.create_tunnel("tcp", "127.0.0.1:4000")
        host, port = r.public_addr(t["id"])
        with socket.create_connection((host, port), timeout=10) as public:
            public.settimeout(10)
            self.assertEqual(public.recv(10), b"")  # after -session-wait


class UDPTest(unittest.TestCase):
    def setUp(self):
        self.h = h.Harness(self)
        self.relay = self.h.start_relay()

    def connect(self, tunnel_id):
        ws = self.h.websocket(self.relay.data_plane_url(tunnel_id))
        self.relay.wait_sessions(tunnel_id)
        return h.MuxPeer(ws)

    def test_expose_local_flow(self):
        r = self.relay
        t = r.create_tunnel("udp", "127.0.0.1:5353")
        self.assertRegex(t["public_url"], r"^udp://0\.0\.0\.0:\d+$")
        peer = self.connect(t["id"])
        host, port = r.public_addr(t["id"])
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sender.close)
        sender.settimeout(5)
        sender.sendto(b"query-1", (host, port))

        _, cmd, sid, _ = peer.next_frame()
        self.assertEqual(cmd, SYN)
        data = b""
        while data.count(b"\n") < 1 or len(data) < data.index(b"\n") + 1 + 2 + 7:
            data += peer.read_stream(sid, until_fin=False, nbytes=1)
        line, rest = data.split(b"\n", 1)
        self.assertEqual(json.loads(line), {"dst": "127.0.0.1:5353", "proto": "udp", "tunnel_id": t["id"]})
        self.assertEqual(rest, b"\x00\x07query-1")

        peer.send(PSH, sid, b"\x00\x05")  # length and payload in separate frames
        peer.send(PSH, sid, b"reply")
        self.assertEqual(sender.recvfrom(100)[0], b"reply")
        peer.send(FIN, sid)
        r.wait_live_streams(t["id"], 0)

    def test_reverse_mode_stream(self):
        r = self.relay
        echo = self.h.udp_echo(prefix=b"echo:")
        t = r.create_tunnel("udp", "127.0.0.1:5353")
        peer = self.connect(t["id"])
        peer.send(SYN, 3)
        preface = json.dumps({"dst": echo.addr, "proto": "udp", "tunnel_id": t["id"]}, separators=(",", ":"))
        peer.send(PSH, 3, preface.encode() + b"\n")
        peer.send(PSH, 3, struct.pack(">H", 5) + b"hello")
        self.assertEqual(peer.read_stream(3, until_fin=False, nbytes=2 + 10), b"\x00\x0aecho:hello")
        h.wait_until(lambda: r.streams(t["id"])["reverse_udp_flows"] == 1, what="reverse flow counted")
        peer.send(FIN, 3)
        self.assertEqual(peer.read_stream(3), b"")  # the relay ends the stream too
        r.wait_live_streams(t["id"], 0)

    def test_reverse_mode_refuses_remote_destination(self):
        r = self.relay
        t = r.create_tunnel("udp", "127.0.0.1:5353")
        peer = self.connect(t["id"])
        peer.send(SYN, 3)
        peer.send(PSH, 3, b'{"dst":"192.0.2.1:53","proto":"udp","tunnel_id":"x"}\n')
        self.assertEqual(peer.read_stream(3), b"")  # FIN without data


class TLSModeTest(unittest.TestCase):
    def test_https_api_and_wss_data_plane(self):
        hs = h.Harness(self)
        r = hs.start_relay(tls=True)
        self.assertTrue(r.api_url.startswith("https://127.0.0.1:"))
        self.assertTrue(os.path.isfile(r.ca_file))
        t = r.create_tunnel("tcp", "127.0.0.1:1", token=r.agent_token)
        ws = hs.websocket(r.data_plane_url(t["id"]), cafile=r.ca_file)
        ws.ping(b"tls")
        self.assertEqual(ws.recv(5, pongs=True), (OP_PONG, b"tls"))
        self.assertEqual(r.admin("GET", "/admin/info")["ca_file"], r.ca_file)


if __name__ == "__main__":
    unittest.main()
