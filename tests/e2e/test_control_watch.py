"""The control WebSocket watch (--watch) of the real binary against the
development relay: it begins after Ctrl+C ends the serve wait, and ends on the
relay's close notices, close codes, bad messages, or the fallback poller."""

import re
import signal
import unittest

from harness import Harness, wait_until

REMOVED = "Tunnel was removed. Exiting."
NO_ACK = "⚠️ No 'subscribed' ACK received from server; relying on fallback monitoring"


class WatchCase(unittest.TestCase):
    def setUp(self):
        self.h = Harness(self)
        self.relay = self.h.start_relay()
        self.backend = self.h.http_backend()

    def start_watch(self, *args, env=None, subscribed=True):
        """Starts a run with --watch, ends the serve wait with Ctrl+C and
        waits until the watch is connected; returns (client, tunnel id)."""
        client = self.h.start_client(
            ["http", "127.0.0.1:%d" % self.backend.port, "--watch", "--watch-interval", "1s", *args],
            env=self.h.client_env(self.relay, env))
        client.wait_for(r"^🔌 Serving HTTP over data-plane\. Press Ctrl\+C to stop\.$")
        tunnel_id = client.wait_for(r"^🆔 Tunnel ID: (\S+)$").group(1)
        client.send_signal(signal.SIGINT)
        client.wait_for(r"^🔌 Connecting to WebSocket for real-time updates\.\.\.$")
        client.wait_for(r"^✅ WebSocket connected$")
        if subscribed:
            client.wait_for(r"^📨 Message: subscribed$")
        wait_until(lambda: self.relay.tunnel(tunnel_id)["watchers"] >= 1, timeout=5, what="a watcher")
        return client, tunnel_id

    def watch_request(self):
        [ws] = [r for r in self.relay.requests(path="/ws") if "watch=" in r["query"]]
        return ws


class Watch(WatchCase):
    def test_bearer_handshake_lifecycle_messages_and_close_notice(self):
        client, tunnel_id = self.start_watch("--token", self.relay.agent_token)
        ws = self.watch_request()
        self.assertEqual(ws["query"], "watch=" + tunnel_id)
        self.assertEqual(ws["authorization"], "Bearer " + self.relay.agent_token)
        self.assertFalse(ws["cookie"])
        self.assertEqual(ws["x_csrf_token"], "")
        self.assertEqual(ws["status"], 101)

        self.relay.set_status(tunnel_id, "active")  # same as the start: nothing
        self.relay.set_status(tunnel_id, "paused")
        client.wait_for(r"^⏸️ Tunnel status changed to paused on server$", timeout=5)
        self.relay.control_send(tunnel_id, {"type": "error", "payload": {"message": "quota low"}})
        client.wait_for(r"^❌ Error: quota low$", timeout=5)
        self.relay.control_send(tunnel_id, {"type": "error"})
        self.relay.control_send(tunnel_id, {"type": "mystery", "payload": 5})
        client.wait_for(r"^📨 Message: mystery$", timeout=5)
        self.assertEqual(client.count("Error:"), 1)
        self.assertEqual(client.count("paused on server"), 1)

        self.relay.remove_tunnel(tunnel_id, reason="deleted by owner")
        client.wait_for("^" + re.escape(REMOVED) + "$", timeout=5)
        self.assertEqual(client.wait(5), 0)
        self.assertEqual(client.count(r"^📨 Message: subscribed$"), 1)
        self.assertEqual([r for r in self.relay.requests() if r["method"] == "DELETE"], [])
        # The subscription was acknowledged within 5 seconds: no warning.
        self.assertEqual(client.count(re.escape(NO_ACK)), 0)

    def test_login_handshake_sends_one_cookie_line_per_cookie(self):
        client, tunnel_id = self.start_watch("--login", self.relay.login,
                                             env={"QUORVANTIS_PASSWORD": self.relay.password})
        ws = self.watch_request()
        self.assertEqual(ws["authorization"], "")
        self.assertEqual(ws["x_csrf_token"], "")
        self.assertEqual(sorted(c.split("=", 1)[0] for c in ws["cookie"]), ["csrf_token", "qv_session"])
        for line in ws["cookie"]:
            self.assertNotIn(";", line)
        client.send_signal(signal.SIGINT)  # a further Ctrl+C ends the watch
        self.assertEqual(client.wait(5), 0)

    def test_close_codes(self):
        for code, line in ((1000, r"WebSocket closed by server \(code 1000\)\. Exiting cleanly\.$"),
                           (4001, r"WebSocket closed \(code 4001\): .*4001.*\. Exiting\.$")):
            with self.subTest(code=code):
                client, tunnel_id = self.start_watch()
                self.relay.control_close(tunnel_id, code=code, reason="bye")
                client.wait_for(line, stream="stderr", timeout=5)
                self.assertEqual(client.wait(5), 0)

    def test_message_that_is_not_json_ends_the_watch(self):
        client, tunnel_id = self.start_watch()
        self.relay.control_send(tunnel_id, "hello")
        client.wait_for(r"WebSocket ended: ", stream="stderr", timeout=5)
        self.assertEqual(client.wait(5), 0)

    def test_truncated_json_reads_as_end_of_stream(self):
        client, tunnel_id = self.start_watch()
        self.relay.control_send(tunnel_id, '{"type":')
        client.wait_for(r"WebSocket connection ended \(EOF\)\. Exiting cleanly\.$", stream="stderr", timeout=5)
        self.assertEqual(client.wait(5), 0)

    def test_missing_ack_warns_and_the_poller_ends_the_watch(self):
        self.relay.settings(send_subscribed=False)
        client, tunnel_id = self.start_watch(subscribed=False)
        client.wait_for("^" + re.escape(NO_ACK) + "$", timeout=8)
        # Without the ACK the fallback poller keeps its 1-second pace.
        seq = self.relay.last_request_seq()
        wait_until(lambda: len(self.relay.requests(since=seq, path="/api/tunnels")) >= 2, timeout=4,
                   what="fallback polls")
        self.relay.remove_tunnel(tunnel_id, keep_dataplane=True)
        client.wait_for("^" + re.escape(REMOVED) + "$", timeout=5)
        self.assertEqual(client.wait(5), 0)

    def test_refused_watch_is_logged(self):
        client = self.h.start_client(
            ["http", "127.0.0.1:%d" % self.backend.port, "--watch"], env=self.h.client_env(self.relay))
        tunnel_id = client.wait_for(r"^🆔 Tunnel ID: (\S+)$").group(1)
        client.wait_for(r"Press Ctrl\+C to stop\.$")
        self.relay.revoke(tunnel_id)
        client.send_signal(signal.SIGINT)
        client.wait_for(r"Failed to connect to WebSocket: websocket: bad handshake", stream="stderr", timeout=5)
        self.assertEqual(client.wait(5), 0)


if __name__ == "__main__":
    unittest.main()
