"""The Windows build end to end: quorvantis.exe under wine, talking to the
Linux development relay on loopback. Output goes through pipes, so the bytes
checked here are what scripts on Windows see: UTF-8 with "\n" line ends."""

import json
import os
import random
import signal
import socket
import subprocess
import unittest

from harness import (Harness, client_command, free_port, recv_all, tcp_roundtrip, wait_public_url,
                     wait_until)
from test_inspect import Inspector
from test_udp import PSK, echo_through, udp_socket
# A local connection that never reads, and many that close at once: the same
# behaviour in the Windows build (their classes run here too, under wine).
from test_dataplane_stall import QuietCloses, StalledStream  # noqa: F401

# wine's first start in a fresh prefix takes a while; later starts are quick.
WINE_TIMEOUT = 120


def run(args, env, timeout=WINE_TIMEOUT):
    """Runs the client to its end; returns (status, stdout bytes, stderr bytes)."""
    done = subprocess.run(client_command() + list(args), env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


def windows_path(path):
    """A Linux path as wine's Z: drive names it."""
    return "Z:" + path.replace("/", "\\")


class WindowsCommandLine(unittest.TestCase):
    def setUp(self):
        self.h = Harness(self)
        self.env = self.h.client_env()

    def test_version_help_and_validation_bytes(self):
        cases = [
            # args, status, stdout, stderr prefix
            (["--version"], 0, b"quorvantis-client ", b""),
            (["http", "3000", "-h"], 0, b"", b"Usage of "),
            (["--protocol", "ftp", "3000"], 2,
             "❌ unsupported protocol: ftp\n   Supported: http, https, tcp, udp\n".encode(), b""),
        ]
        for args, status, out_prefix, err_prefix in cases:
            with self.subTest(args=args):
                rc, out, err = run(args, self.env)
                self.assertEqual(rc, status, (out, err))
                self.assertTrue(out.startswith(out_prefix), out)
                self.assertTrue(err.startswith(err_prefix), err)
                # Pipes carry "\n" line ends, never "\r\n".
                self.assertNotIn(b"\r", out + err)
                if out:
                    self.assertTrue(out.endswith(b"\n"), out)
                if status == 2:
                    self.assertEqual(out, out_prefix)

    def run_with_localappdata(self, value, args):
        """Runs the client with LOCALAPPDATA set to `value` (None: unset).
        wine replaces that variable with its own folder at every start, so it
        is set inside Windows by cmd, which then starts the client. No
        argument may hold a blank: wine would quote it for cmd."""
        exe = windows_path(os.path.abspath(client_command()[-1]))
        setting = "LOCALAPPDATA=%s&&" % (value or "")
        command = client_command()[:-1] + ["cmd", "/c", "set", setting, exe] + list(args)
        done = subprocess.run(command, env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=WINE_TIMEOUT)
        return done.returncode, done.stdout, done.stderr

    def test_add_authtoken_writes_under_localappdata(self):
        # A folder name outside ASCII: paths go to Windows as UTF-16.
        base = os.path.join(self.h.tmp, "AppDataÜ", "Local")
        os.makedirs(base)
        rc, out, err = self.run_with_localappdata(windows_path(base),
                                                  ["config", "add-authtoken", "tok-123"])
        self.assertEqual((rc, err), (0, b""))
        expected = windows_path(os.path.join(base, "quorvantis", "quorvantis.yml"))
        self.assertEqual(out.decode("utf-8"), "Authtoken saved to %s\n" % expected)
        with open(os.path.join(base, "quorvantis", "quorvantis.yml"), "rb") as f:
            saved = f.read()
        self.assertIn(b"authtoken: tok-123\n", saved)
        self.assertNotIn(b"\r", saved)

        rc, out, err = self.run_with_localappdata(windows_path(base), ["config", "check"])
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.decode("utf-8"), "Valid configuration file at %s\n" % expected)

    def test_missing_localappdata(self):
        rc, out, err = self.run_with_localappdata(None, ["config", "check"])
        self.assertEqual(rc, 1)
        self.assertEqual(err.decode("utf-8"), "❌ LOCALAPPDATA is not set\n")

    def test_about_and_completion_words(self):
        rc, out, err = run(["about", "--json"], self.env)
        self.assertEqual((rc, err), (0, b""))
        about = json.loads(out)
        self.assertEqual((about["os"], about["arch"]), ("windows", "x86_64"))
        self.assertTrue(about["quic"].startswith("ngtcp2 "), about)
        self.assertTrue(about["libraries"]["openssl"], about)
        rc, out, err = run(["completion", "powershell"], self.env)
        self.assertEqual((rc, err), (0, b""))
        self.assertNotIn(b"\r", out)
        script = out.decode("utf-8")
        self.assertIn("Register-ArgumentCompleter -Native -CommandName 'quorvantis', "
                      "'quorvantis.exe'", script)
        for name in ("dp", "protocol", "token-stdin", "watch-interval"):
            self.assertIn("'-%s', '--%s'" % (name, name), script)
        self.assertIn("'--dp' = @('ws', 'quic', 'dtls')", script)
        rc, out, err = run(["completion"], self.env)
        self.assertEqual((rc, out, err),
                         (2, b"", b"usage: quorvantis completion <bash|zsh|fish|powershell>\n"))


class WindowsTunnels(unittest.TestCase):
    def setUp(self):
        self.h = Harness(self)
        self.relay = self.h.start_relay()

    def start(self, protocol, target):
        client = self.h.start_client([protocol, target, "--token", self.relay.agent_token],
                                     relay=self.relay)
        wait_public_url(client, timeout=WINE_TIMEOUT)
        tunnel_id = client.wait_for(r"^🆔 Tunnel ID: (\S+)$").group(1)
        client.wait_for(r"Press Ctrl\+C to stop\.$")
        self.relay.wait_sessions(tunnel_id, timeout=30)
        return client, tunnel_id

    def assert_ctrl_c_exits_0(self, client):
        client.send_signal(signal.SIGINT)
        self.assertEqual(client.wait(30), 0, client.output())

    def test_metrics_ready_events_and_url_file(self):
        import json
        from test_metrics import get, read_text, sample
        events = os.path.join(self.h.tmp, "events.jsonl")
        url_file = os.path.join(self.h.tmp, "url")
        echo = self.h.tcp_echo()
        env = self.h.client_env(self.relay, {"QUORVANTIS_METRICS": "127.0.0.1:0",
                                             "QUORVANTIS_EVENTS": windows_path(events),
                                             "QUORVANTIS_URL_FILE": windows_path(url_file)})
        client = self.h.start_client(["tcp", echo.addr, "--token", self.relay.agent_token,
                                      "--ping-interval", "1s", "--ping-timeout", "2s"], env=env)
        base = client.wait_for(r"\[INFO\] metrics: (http://\S+)/metrics", stream="stderr",
                               timeout=WINE_TIMEOUT).group(1)
        url, host, port = wait_public_url(client, timeout=WINE_TIMEOUT)
        tunnel_id = client.wait_for(r"^🆔 Tunnel ID: (\S+)$").group(1)
        wait_until(lambda: get(base + "/ready")[0] == 200, timeout=30, what="ready")
        self.assertEqual(tcp_roundtrip(host, port, b"win", timeout=30), b"win")
        status, _, text = get(base + "/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(sample(text, "quorvantis_tunnel_up", tunnel=tunnel_id), 1)
        self.assertGreater(sample(text, "process_resident_memory_bytes"), 0)
        # wine counts no handles; the figure is then left out, never 0.
        self.assertNotEqual(sample(text, "process_open_fds"), 0)
        self.assertGreater(sample(text, "process_cpu_seconds_total"), 0)
        wait_until(lambda: sample(get(base + "/metrics")[2], "quorvantis_dataplane_rtt_seconds_count") >= 1,
                   timeout=30, what="a ping's round trip")
        self.assertEqual(read_text(url_file), url + "\n")
        self.assert_ctrl_c_exits_0(client)
        self.assertFalse(os.path.exists(url_file))
        kinds = [json.loads(line)["event"] for line in read_text(events).splitlines()]
        self.assertEqual(kinds, ["tunnel_created", "ready", "tunnel_removed", "stopped"])

    def test_inspector_captures_and_replays(self):
        backend = self.h.http_backend("inspected on windows\n")
        # The metrics on the inspector's server, counting what it captures.
        client = self.h.start_client(["http", str(backend.port), "--token", self.relay.agent_token],
                                     env=self.h.client_env(self.relay, {"QUORVANTIS_INSPECT": "127.0.0.1:0",
                                                                        "QUORVANTIS_METRICS": "127.0.0.1:0"}))
        url = client.wait_for(r"\[INFO\] inspector: (http://\S+)", stream="stderr",
                              timeout=WINE_TIMEOUT).group(1)
        wait_public_url(client, timeout=WINE_TIMEOUT)
        tunnel_id = client.wait_for(r"^🆔 Tunnel ID: (\S+)$").group(1)
        self.relay.wait_sessions(tunnel_id, timeout=30)
        host, port = self.relay.public_addr(tunnel_id)
        with socket.create_connection((host, port), timeout=30) as s:
            s.sendall(b"GET /win HTTP/1.1\r\nHost: example\r\nConnection: close\r\n\r\n")
            self.assertTrue(recv_all(s).endswith(b"inspected on windows\n"))
        api = Inspector(url)
        records = wait_until(lambda: [r for r in api.json("GET", "/api/requests/http")["requests"]
                                      if r["response"] and r["response"]["complete"]],
                             timeout=30, what="a captured exchange")
        self.assertEqual(records[0]["request"]["uri"], "/win")
        status, _, _ = api.call("POST", "/api/requests/http", {"id": records[0]["id"]})
        self.assertEqual(status, 204)
        self.assertEqual(len(api.json("GET", "/api/requests/http")["requests"]), 2)
        from test_metrics import sample
        text = api.call("GET", "/metrics")[2].decode()
        self.assertEqual(sample(text, "quorvantis_http_requests_total", tunnel=tunnel_id,
                                code_class="2xx"), 1)
        self.assertEqual(api.call("GET", "/", headers={"Host": "evil.example"})[0], 403)
        self.assert_ctrl_c_exits_0(client)

    def test_http_tunnel_serves_the_local_page(self):
        backend = self.h.http_backend("héllo from the backend ✓\n")
        client, tunnel_id = self.start("http", str(backend.port))
        host, port = self.relay.public_addr(tunnel_id)
        with socket.create_connection((host, port), timeout=30) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: example\r\nConnection: close\r\n\r\n")
            answer = recv_all(s)
        self.assertTrue(answer.startswith(b"HTTP/1."), answer[:200])
        self.assertTrue(answer.endswith("héllo from the backend ✓\n".encode()), answer[-200:])
        self.assert_ctrl_c_exits_0(client)

    def test_tcp_tunnel_carries_data_both_ways(self):
        backend = self.h.tcp_echo()
        client, tunnel_id = self.start("tcp", backend.addr)
        host, port = self.relay.public_addr(tunnel_id)
        payload = random.Random(13).randbytes(256 * 1024)
        # Echoed whole, after a half-close from this side: bytes went both ways.
        self.assertEqual(tcp_roundtrip(host, port, payload, timeout=60), payload)
        self.assertEqual(backend.received, len(payload))
        self.assert_ctrl_c_exits_0(client)

    def test_tcp_tunnel_is_served_again_after_a_close_frame(self):
        backend = self.h.tcp_echo()
        client, tunnel_id = self.start("tcp", backend.addr)
        host, port = self.relay.public_addr(tunnel_id)
        self.assertEqual(tcp_roundtrip(host, port, b"before", timeout=60), b"before")
        old = [s["id"] for s in self.relay.dataplane(tunnel_id) if not s["closed"]]
        self.relay.dataplane_close(tunnel_id, mode="close")
        # Redialled at once, far sooner than the default keepalive (60 s) would.
        wait_until(lambda: [s for s in self.relay.dataplane(tunnel_id)
                            if not s["closed"] and s["id"] not in old], 30, what="a new session")
        self.assertEqual(tcp_roundtrip(host, port, b"after", timeout=60), b"after")
        client.wait_for(r"\[WARN\] data plane lost: closed by the relay \(close 1000\)",
                        stream="stderr", timeout=30)
        client.wait_for(r"\[INFO\] data plane restored after", stream="stderr", timeout=30)
        self.assert_ctrl_c_exits_0(client)

    def test_udp_tunnel_reaches_the_local_echo(self):
        echo = self.h.udp_echo(prefix=b"echo:")
        client, tunnel_id = self.start("udp", echo.addr)
        client.wait_for(r"Serving UDP over data-plane \(expose-local\)\. Backend: ")
        host, port = self.relay.public_addr(tunnel_id)
        sock = udp_socket()
        self.addCleanup(sock.close)
        for payload in (b"from wine", bytes(range(256)) * 40):
            self.assertEqual(echo_through(sock, (host, port), payload), b"echo:" + payload)
        self.assert_ctrl_c_exits_0(client)

    def test_udp_datagrams_are_counted(self):
        from test_metrics import get, sample
        echo = self.h.udp_echo(prefix=b"echo:")
        client = self.h.start_client(["udp", echo.addr, "--token", self.relay.agent_token],
                                     env=self.h.client_env(self.relay, {"QUORVANTIS_METRICS": "127.0.0.1:0"}))
        base = client.wait_for(r"\[INFO\] metrics: (http://\S+)/metrics", stream="stderr",
                               timeout=WINE_TIMEOUT).group(1)
        tunnel_id = client.wait_for(r"^🆔 Tunnel ID: (\S+)$", timeout=WINE_TIMEOUT).group(1)
        self.relay.wait_sessions(tunnel_id, timeout=30)
        client.wait_for(r"Serving UDP over data-plane \(expose-local\)\. Backend: ")
        host, port = self.relay.public_addr(tunnel_id)
        sock = udp_socket()
        self.addCleanup(sock.close)
        for payload in (b"one", b"two"):
            self.assertEqual(echo_through(sock, (host, port), payload), b"echo:" + payload)

        def counts():
            text = get(base + "/metrics")[2]
            return tuple(sample(text, "quorvantis_udp_datagrams_total", tunnel=tunnel_id, direction=d)
                         for d in ("in", "out"))
        wait_until(lambda: counts() == (len(echo.senders), len(echo.senders)), timeout=30,
                   what="the datagrams counted both ways")
        self.assert_ctrl_c_exits_0(client)


class WindowsReverseUDP(unittest.TestCase):
    """Reverse mode over each transport: random bytes for the record nonces,
    the listening socket, and (QUIC, DTLS) GnuTLS and OpenSSL verifying the
    relay through SSL_CERT_FILE, all in the .exe."""

    CASES = [
        # transport, relay args, client args, client environment
        ("ws", ["-psk", PSK], ["--encrypt"], {"QUORVANTIS_PSK": PSK}),
        ("quic", [], [], {}),
        ("dtls", [], [], {}),
    ]

    def test_local_sender_reaches_the_relay_side_echo(self):
        for transport, relay_args, extra, env_extra in self.CASES:
            with self.subTest(transport=transport):
                h = Harness(self)
                relay = h.start_relay(relay_args, tls=transport != "ws")
                echo = h.udp_echo(prefix=b"echo:")
                listen_port = free_port(socket.SOCK_DGRAM)
                args = ["--protocol", "udp", "--token", relay.agent_token, "--dp", transport,
                        "--udp-listen", "127.0.0.1:%d" % listen_port, "--udp-dst", echo.addr]
                if transport != "ws":
                    key = transport + "_port"
                    args += ["--%s-port" % transport, str(relay.info[key])]
                client = h.start_client(args + extra, relay=relay,
                                        env=h.client_env(relay, env_extra or None))
                client.wait_for(r"Press Ctrl\+C to stop\.$", timeout=WINE_TIMEOUT)
                sock = udp_socket()
                self.addCleanup(sock.close)
                local = ("127.0.0.1", listen_port)
                self.assertEqual(echo_through(sock, local, b"from wine"), b"echo:from wine")
                client.send_signal(signal.SIGINT)
                self.assertEqual(client.wait(30), 0, client.output())


if __name__ == "__main__":
    unittest.main()
