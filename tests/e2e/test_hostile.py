"""A relay that answers the API with what no honest relay would: records
without an id, and text full of terminal control sequences. The client must
refuse the first and print the second harmlessly."""

import json
import re
import unittest

from harness import Harness

# Control characters a terminal acts on; tab and line feed are the client's own.
RAW_CONTROL = re.compile("[\x00-\x08\x0b-\x1f\x7f\x80-\x9f]")


class HostileAnswers(unittest.TestCase):
    def setUp(self):
        self.h = Harness(self)
        self.relay = self.h.start_relay()
        self.backend = self.h.http_backend()
        self.target = "127.0.0.1:%d" % self.backend.port

    def start(self):
        return self.h.start_client(["tcp", self.target], env=self.h.client_env(self.relay))

    def assert_no_raw_control(self, client):
        for stream in ("stdout", "stderr"):
            for line in client.lines(stream):
                self.assertIsNone(RAW_CONTROL.search(line), "%s: %r" % (stream, line))

    def test_created_tunnel_without_an_id_is_a_failure(self):
        for body in ("{}", '{"id":"","public_url":"tcp://127.0.0.1:1","status":"active"}',
                     '{"id":"   ","status":"active"}'):
            with self.subTest(body=body):
                self.relay.fault("/api/tunnels", status=201, body=body, method="POST")
                client = self.start()
                self.assertEqual(client.wait(10), 1)
                self.assertEqual(client.lines("stderr")[-1],
                                 "❌ Failed to create tunnel: server created a tunnel without an id "
                                 "(status 201, no \"id\")")
                self.assertEqual(client.count("Tunnel ID"), 0)
                self.assertEqual([r for r in self.relay.requests(path="/api/tunnels")
                                  if r["method"] != "POST"], [])

    def test_control_sequences_in_the_tunnel_record_are_shown_escaped(self):
        record = {"id": "t1\u001b[2J", "public_url": "tcp://127.0.0.1:1/\u001b]0;owned\u0007",
                  "status": "act\u009bive\u0000", "protocol": "tcp", "target_addr": self.target}
        self.relay.fault("/api/tunnels", status=201, body=json.dumps(record), method="POST")
        client = self.start()
        client.wait_for(r"^📊 Status: ")
        client.stop()
        self.assert_no_raw_control(client)
        out = client.lines("stdout")
        self.assertIn("🆔 Tunnel ID: t1\\x1b[2J", out)
        self.assertIn("🔗 Public URL: tcp://127.0.0.1:1/\\x1b]0;owned\\x07", out)
        self.assertIn("📊 Status: act\\x9bive\\x00", out)

    def test_control_sequences_in_an_error_body_are_shown_escaped(self):
        self.relay.fault("/api/tunnels", status=500, body="boom\u001b[8mhidden\r\u009b2K",
                         method="POST")
        client = self.start()
        self.assertEqual(client.wait(10), 1)
        self.assert_no_raw_control(client)
        self.assertIn("server returned status 500: boom\\x1b[8mhidden\\x0d\\x9b2K",
                      client.stderr())


if __name__ == "__main__":
    unittest.main()
