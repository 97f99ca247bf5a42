"""The control plane of the real binary against the development relay:
authentication modes, tunnel creation and its failures, the details printed,
the lifecycle poller and Ctrl+C. The relay's request log shows what the
client sent."""

import json
import os
import re
import signal
import socket
import time
import unittest

from harness import Harness, interrupt_then_watch_removal, wait_until

TIP = "💡 Tip: If you see 'Backend unreachable', start your backend on the target address."
SERVING_HTTP = "🔌 Serving HTTP over data-plane. Press Ctrl+C to stop."
REMOVED = "Tunnel was removed. Exiting."
REJECTED_TOKEN = (
    "❌ Authentication failed: bearer token was not accepted by the server (revoked, invalid, or "
    "expired); use `quorvantis config add-authtoken <new-token>` to save a new token (create a "
    "token in dashboard Settings first), or clear explicit --token / QUORVANTIS_TOKEN to run "
    "without credentials (guest mode), or use --login with password or --token with a valid token")


class ControlCase(unittest.TestCase):
    def setUp(self):
        self.h = Harness(self)
        self.relay = self.h.start_relay()
        self.backend = self.h.http_backend()
        self.target = "127.0.0.1:%d" % self.backend.port

    def start(self, *args, env=None, protocol="http", target=None):
        extra = dict(env or {})
        return self.h.start_client([protocol, target or self.target, *args],
                                   env=self.h.client_env(self.relay, extra))

    def serving(self, client, line=SERVING_HTTP):
        client.wait_for("^" + re.escape(line) + "$")
        return client.wait_for(r"^🆔 Tunnel ID: (\S+)$").group(1)

    def requests(self, method=None, path=None):
        return [r for r in self.relay.requests(path=path) if method is None or r["method"] == method]

    def assert_interrupt_exits_cleanly(self, client, tunnel_id):
        client.send_signal(signal.SIGINT)
        self.assertEqual(client.wait(5), 0)
        self.assertEqual(self.requests("DELETE"), [])
        self.assertTrue(self.relay.tunnel(tunnel_id))  # still there: not deleted


class AuthenticationModes(ControlCase):
    def test_guest_prints_five_detail_lines_and_sends_no_credentials(self):
        client = self.start()
        tunnel_id = self.serving(client)
        out = client.lines("stdout")
        url = self.relay.tunnel(tunnel_id)["public_url"]
        self.assertEqual(out[:6], [
            "Creating tunnel for http://%s" % self.target,
            "Connecting to server: %s" % self.relay.api_url,
            "✅ Tunnel created successfully!",
            "🔗 Public URL: %s" % url,
            "🆔 Tunnel ID: %s" % tunnel_id,
            "📊 Status: active",
        ])
        self.assertRegex(out[6], r"^ℹ️ Гостевой туннель: срок жизни до \d{4}-\d\d-\d\d \d\d:\d\d:\d\d, "
                                 r"лимит трафика 1 GB\.$")
        self.assertEqual(out[7:10], [TIP, "", SERVING_HTTP])

        [create] = self.requests("POST", "/api/tunnels")
        self.assertEqual(create["body"], json.dumps(
            {"protocol": "http", "target_addr": self.target, "user_id": "default"},
            separators=(",", ":")))
        self.assertEqual(create["content_type"], "application/json")
        self.assertEqual(create["authorization"], "")
        self.assertEqual(create["x_csrf_token"], "")
        self.assertFalse(create["cookie"])
        self.assertEqual(self.requests(path="/auth/login-local"), [])
        self.assert_interrupt_exits_cleanly(client, tunnel_id)

    def test_bearer_token_four_lines_and_authorization_on_create_and_poll(self):
        client = self.start("--token", self.relay.agent_token, "--watch-interval", "1s")
        tunnel_id = self.serving(client)
        self.assertEqual(client.count("Гостевой"), 0)
        [create] = self.requests("POST", "/api/tunnels")
        self.assertEqual(create["authorization"], "Bearer " + self.relay.agent_token)
        self.assertEqual(create["x_csrf_token"], "")
        polls = wait_until(lambda: self.requests("GET", "/api/tunnels"), timeout=5, what="a status poll")
        self.assertEqual(polls[0]["query"], "id=" + tunnel_id)
        self.assertEqual(polls[0]["authorization"], "Bearer " + self.relay.agent_token)
        self.assertEqual(polls[0]["x_csrf_token"], "")
        self.assert_interrupt_exits_cleanly(client, tunnel_id)

    def test_login_with_csrf_cookie(self):
        # A server URL with a trailing slash: the login path keeps the doubled
        # slash, /auth/me does not.
        env = {"QUORVANTIS_SERVER_URL": self.relay.api_url + "/", "QUORVANTIS_PASSWORD": self.relay.password}
        client = self.start("--login", self.relay.login, "--watch-interval", "1s", env=env)
        tunnel_id = self.serving(client)
        self.assertEqual(client.count("Гостевой"), 0)
        self.assertEqual(client.count("⚠️  Tunnel created as guest", stream="stderr"), 0)

        [login] = self.requests("POST", "//auth/login-local")
        self.assertEqual(login["body"], '{"login":"dev","password":"dev-password"}')
        self.assertEqual(login["content_type"], "application/json")
        [me] = self.requests("GET", "/auth/me")
        self.assertEqual(len(me["cookie"]), 1)
        self.assertRegex(me["cookie"][0], r"qv_session=")
        [create] = self.requests("POST", "//api/tunnels")
        cookies = "; ".join(create["cookie"])
        csrf = re.search(r"csrf_token=([^;\s]+)", cookies).group(1)
        self.assertEqual(create["x_csrf_token"], csrf)
        self.assertIn("qv_session=", cookies)
        self.assertEqual(create["authorization"], "")

        polls = wait_until(lambda: self.requests("GET", "//api/tunnels"), timeout=5, what="a status poll")
        self.assertEqual(polls[0]["query"], "id=" + tunnel_id)
        self.assertIn("qv_session=", "; ".join(polls[0]["cookie"]))
        self.assertEqual(polls[0]["x_csrf_token"], "")
        self.assertEqual(polls[0]["authorization"], "")
        # Secrets never reach the log lines.
        for secret in (self.relay.password, csrf):
            self.assertNotIn(secret, client.stderr())
        self.assert_interrupt_exits_cleanly(client, tunnel_id)

    def test_relay_that_drops_the_login_gives_the_guest_warning(self):
        self.relay.settings(sessions_as_guest=True)
        client = self.start("--login", self.relay.login, env={"QUORVANTIS_PASSWORD": self.relay.password})
        self.serving(client)
        client.wait_for(r"^⚠️  Tunnel created as guest; login credentials were not applied\. Check "
                        r"quorvantis\.yml authtoken or server auth\.$", stream="stderr")

    def test_refused_login(self):
        client = self.start("--login", self.relay.login, env={"QUORVANTIS_PASSWORD": "wrong"})
        self.assertEqual(client.wait(10), 1)
        self.assertEqual(client.lines("stderr")[-1],
                         "❌ Authentication failed: login failed: login failed: HTTP 401")
        self.assertEqual(self.requests(path="/api/tunnels"), [])

    def test_csrf_bootstrap_failures(self):
        env = {"QUORVANTIS_PASSWORD": self.relay.password}
        self.relay.fault("/auth/me", status=502, body="bad gateway")
        client = self.start("--login", self.relay.login, env=env)
        self.assertEqual(client.wait(10), 1)
        self.assertEqual(client.lines("stderr")[-1],
                         "❌ Authentication failed: csrf bootstrap: server returned HTTP 502")
        # A 401 still counts as done; without the cookie the run goes on
        # without a CSRF token (and this relay then refuses the creation).
        self.relay.fault("/auth/me", status=401, body="{}")
        client = self.start("--login", self.relay.login, env=env)
        self.assertEqual(client.wait(10), 1)
        self.assertIn("[WARN] csrf bootstrap: csrf_token cookie not set (server may have CSRF disabled)",
                      client.stderr())
        self.assertRegex(client.lines("stderr")[-1],
                         r"^❌ Failed to create tunnel: server returned status 403: ")
        self.assertEqual(self.requests("POST", "/api/tunnels")[-1]["x_csrf_token"], "")

    def test_explicit_token_wins_over_login(self):
        client = self.start("--token", self.relay.agent_token, "--login", self.relay.login,
                            env={"QUORVANTIS_PASSWORD": self.relay.password})
        tunnel_id = self.serving(client)
        self.assertEqual(self.requests(path="/auth/login-local"), [])
        self.assertEqual(self.requests("POST", "/api/tunnels")[0]["authorization"],
                         "Bearer " + self.relay.agent_token)
        self.assert_interrupt_exits_cleanly(client, tunnel_id)


class SavedToken(ControlCase):
    def save(self, token):
        p = self.h.run_client(["config", "add-authtoken", token], env=self.h.client_env(self.relay))
        self.assertEqual(p.returncode, 0, p.output())

    def test_saved_agent_token_is_used(self):
        self.save(self.relay.agent_token)
        client = self.start()
        tunnel_id = self.serving(client)
        [create] = self.requests("POST", "/api/tunnels")
        self.assertEqual(create["authorization"], "Bearer " + self.relay.agent_token)
        self.assert_interrupt_exits_cleanly(client, tunnel_id)

    def test_expired_saved_token_is_refused_before_any_request(self):
        self.save(self.relay.signed_token(exp=int(time.time()) - 60))
        client = self.start()
        self.assertEqual(client.wait(10), 1)
        self.assertEqual(client.lines("stderr")[-1],
                         "❌ Authentication failed: quorvantis.yml authtoken is expired or invalid; update "
                         "with quorvantis config add-authtoken <token> or remove agent.authtoken to use "
                         "guest mode")
        self.assertEqual(self.relay.requests(), [])

    def test_revoked_saved_token_names_the_file(self):
        token = self.relay.new_agent_token()
        self.save(token)
        self.relay.revoke_token(token)
        client = self.start()
        self.assertEqual(client.wait(10), 1)
        path = os.path.join(self.h.tmp, "home", "quorvantis", "quorvantis.yml")
        self.assertEqual(client.lines("stderr")[-1], (
            "❌ Authentication failed: saved authtoken in %s was not accepted by the server (revoked, "
            "invalid, or expired); update with `quorvantis config add-authtoken <new-token>` (create a "
            "token in dashboard Settings first), or remove agent.authtoken from %s to run without "
            "credentials (guest mode), or use --login with password or --token with a valid token")
            % (path, path))


class CreationFailures(ControlCase):
    def test_unauthorized_bearer_is_explained(self):
        client = self.start("--token", "qv_not_a_known_token")
        self.assertEqual(client.wait(10), 1)
        self.assertEqual(client.lines("stderr")[-1], REJECTED_TOKEN)

    def test_bearer_silently_downgraded_to_guest_is_deleted(self):
        self.relay.settings(bad_token="guest")
        client = self.start("--token", "qv_not_a_known_token")
        self.assertEqual(client.wait(10), 1)
        self.assertEqual(client.lines("stderr")[-1], REJECTED_TOKEN)
        [create] = self.requests("POST", "/api/tunnels")
        self.assertEqual(create["status"], 201)
        [delete] = self.requests("DELETE", "/api/tunnels")
        self.assertRegex(delete["query"], r"^id=\w+$")
        tunnel_id = delete["query"][3:]
        self.assertEqual(self.relay.admin("GET", "/admin/tunnel", {"id": tunnel_id}, expect=None)[0], 404)
        self.assertEqual(delete["authorization"], "")  # deleted without the refused token
        self.assertEqual(delete["status"], 200)
        self.assertIn("[WARN] attempting cleanup of tunnel %s" % tunnel_id, client.stderr())
        self.assertIn("[INFO] cleanup succeeded tunnelID=%s" % tunnel_id, client.stderr())
        self.assertEqual(client.count("Tunnel created successfully"), 0)

    def test_nothing_listening(self):
        # Bound but not listening: connections are refused, and no relay that
        # another test starts meanwhile can take the port.
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", 0))
        url = "http://127.0.0.1:%d" % holder.getsockname()[1]
        client = self.start(env={"QUORVANTIS_SERVER_URL": url})
        self.assertEqual(client.wait(15), 1)
        self.assertEqual(client.lines("stderr")[-2:], [
            "❌ Unable to connect to server: %s" % url,
            "   Make sure the server is running. Hint: make run-dev"])

    def test_refusal_with_a_long_body_is_cut(self):
        self.relay.fault("/api/tunnels", status=200, body="x" * 250, method="POST")
        client = self.start()
        self.assertEqual(client.wait(10), 1)
        self.assertEqual(client.lines("stderr")[-1],
                         "❌ Failed to create tunnel: server returned status 200: " + "x" * 200 + "...")


class Lifecycle(ControlCase):
    def test_removal_detected_by_the_poller(self):
        client = self.start("--watch-interval", "1s")
        tunnel_id = self.serving(client)
        self.relay.remove_tunnel(tunnel_id, keep_dataplane=True)
        client.wait_for("^" + re.escape(REMOVED) + "$", timeout=5)
        self.assertEqual(client.wait(5), 0)
        self.assertEqual(self.requests("DELETE"), [])

    def test_status_changes_printed_once_each(self):
        client = self.start("--watch-interval", "1s")
        tunnel_id = self.serving(client)
        self.relay.set_status(tunnel_id, "paused")
        client.wait_for(r"^⏸️ Tunnel status changed to paused on server$", timeout=5)
        # Further polls that still say paused print nothing.
        seq = self.relay.last_request_seq()
        wait_until(lambda: len(self.relay.requests(since=seq, path="/api/tunnels")) >= 2, timeout=5,
                   what="two more polls")
        self.assertEqual(client.count("paused on server"), 1)
        self.relay.set_status(tunnel_id, "not active")
        client.wait_for(r"^⚪ Tunnel status changed to not active on server$", timeout=5)
        self.relay.set_status(tunnel_id, "active")
        client.wait_for(r"^✅ Tunnel status changed to active on server$", timeout=5)
        self.relay.set_status(tunnel_id, "expired")
        client.wait_for("^" + re.escape(REMOVED) + "$", timeout=5)
        self.assertEqual(client.wait(5), 0)
        self.assertEqual(client.count("Tunnel status changed"), 3)

    def test_revoked_access_ends_the_tunnel_with_debug_lines(self):
        client = self.start("--watch-interval", "1s", "--token", self.relay.agent_token,
                            env={"LOG_LEVEL": " Debug "})
        tunnel_id = self.serving(client)
        client.wait_for(r"\[DEBUG\] fallback lifecycle poller: auth mode=bearer tunnelID=%s$" % tunnel_id,
                        stream="stderr")
        self.relay.revoke(tunnel_id)
        client.wait_for(r"\[DEBUG\] 403 from GET /api/tunnels → terminal \(tunnel removed or access revoked\)$",
                        stream="stderr", timeout=5)
        client.wait_for("^" + re.escape(REMOVED) + "$")
        self.assertEqual(client.wait(5), 0)
        self.assertNotIn(self.relay.agent_token, client.stderr())

    def test_not_found_with_a_json_body_ends_the_tunnel(self):
        client = self.start("--watch-interval", "1s")
        self.serving(client)
        self.relay.fault("/api/tunnels", status=404, body='{"error":"not found"}', method="GET")
        client.wait_for("^" + re.escape(REMOVED) + "$", timeout=5)
        self.assertEqual(client.wait(5), 0)

    def test_repeated_poll_failures_are_warned_from_the_second(self):
        client = self.start("--watch-interval", "1s")
        tunnel_id = self.serving(client)
        self.relay.fault("/api/tunnels", status=404, body="not json", method="GET", count=3)
        client.wait_for(r"\[WARN\] repeated poll failures tunnelID=%s status=404 \(attempt 3\)$" % tunnel_id,
                        stream="stderr", timeout=8)
        self.assertEqual(client.count(r"repeated poll failures .*attempt 2\)$", stream="stderr"), 1)
        self.assertEqual(client.count(r"attempt 1\)", stream="stderr"), 0)
        self.assert_interrupt_exits_cleanly(client, tunnel_id)

    def test_tcp_announcement(self):
        echo = self.h.tcp_echo()
        target = "127.0.0.1:%d" % echo.port
        client = self.start(protocol="tcp", target=target)
        tunnel_id = self.serving(client, "🔌 Press Ctrl+C to stop.")
        out = client.lines("stdout")
        public = self.relay.tunnel(tunnel_id)["public_url"]
        self.assertEqual(out[3], "🔗 Public URL: %s" % public.replace("0.0.0.0", "127.0.0.1"))
        self.assertEqual(out[-5:], ["", "🔌 Serving TCP over data-plane (expose-local). Backend: %s" % target,
                                    TIP, "", "🔌 Press Ctrl+C to stop."])
        # stderr is read by its own thread: wait for the line rather than
        # take what has been read so far.
        client.wait_for(re.escape("INFO: TCP expose-local mode active; backend target %s" % target),
                        stream="stderr", timeout=5)
        client.send_signal(signal.SIGTERM)
        self.assertEqual(client.wait(5), 0)


    def test_https_protocol_uses_the_http_serve_run_and_local_tls_fields(self):
        client = self.start(protocol="HTTPS", target="localhost:%d" % self.backend.port)
        self.serving(client)
        [create] = self.requests("POST", "/api/tunnels")
        self.assertEqual(create["body"], json.dumps(
            {"protocol": "https", "target_addr": "localhost:%d" % self.backend.port, "user_id": "default",
             "tls_insecure_skip_verify": True, "tls_server_name": "localhost"}, separators=(",", ":")))


class OverTLS(unittest.TestCase):
    """The relay in TLS mode: the client trusts its CA through SSL_CERT_FILE
    (beside the system store) for the API and the control WebSocket."""

    def test_https_api_and_wss_watch(self):
        h = Harness(self)
        relay = h.start_relay(tls=True)
        backend = h.http_backend()
        self.assertTrue(relay.api_url.startswith("https://"))
        client = h.start_client(["http", "127.0.0.1:%d" % backend.port, "--watch",
                                 "--token", relay.agent_token], env=h.client_env(relay))
        self.assertEqual(interrupt_then_watch_removal(client, relay), 0)

    def test_untrusted_certificate_fails_creation(self):
        h = Harness(self)
        relay = h.start_relay(tls=True)
        env = h.client_env(relay)
        env.pop("SSL_CERT_FILE")
        client = h.start_client(["http", "3000"], env=env)
        self.assertEqual(client.wait(10), 1)
        self.assertRegex(client.lines("stderr")[-1],
                         r"^❌ Failed to create tunnel: Post \"https://127\.0\.0\.1:\d+/api/tunnels\": .*certificate")


if __name__ == "__main__":
    unittest.main()
