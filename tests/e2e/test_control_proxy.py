"""The API calls and the control WebSocket go through the HTTP proxy that the
environment names. The proxy here runs on loopback and sends every request,
whatever host it names, to the development relay; the client is given a
server name that only the proxy knows."""

import re
import select
import socket
import socketserver
import threading
import unittest

from harness import Harness, interrupt_then_watch_removal



class LoopbackProxy(socketserver.ThreadingTCPServer):
    """Forward proxy: absolute-form requests and CONNECT, all to one upstream."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, upstream):
        self.upstream = upstream
        self.seen = []
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), ProxyHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def record(self, line):
        with self.lock:
            self.seen.append(line)


class ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = client.recv(65536)
            if not chunk:
                return
            head += chunk
        first, rest = head.split(b"\r\n", 1)
        method, target, version = first.decode().split(" ", 2)
        self.server.record("%s %s" % (method, target))
        upstream = socket.create_connection(self.server.upstream, timeout=10)
        if method == "CONNECT":
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            leftover = head.split(b"\r\n\r\n", 1)[1]
            if leftover:
                upstream.sendall(leftover)
        else:
            path = re.sub(r"^[a-z]+://[^/]+", "", target) or "/"
            upstream.sendall(("%s %s %s\r\n" % (method, path, version)).encode() + rest)
        self.pipe(client, upstream)

    @staticmethod
    def pipe(a, b):
        try:
            while True:
                ready, _, _ = select.select([a, b], [], [], 30)
                if not ready:
                    return
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (b if s is a else a).sendall(data)
        except OSError:
            pass
        finally:
            b.close()


class ThroughProxy(unittest.TestCase):
    def test_api_and_watch_through_the_environment_proxy(self):
        h = Harness(self)
        relay = h.start_relay()
        backend = h.http_backend()
        proxy = LoopbackProxy(("127.0.0.1", relay.port))
        self.addCleanup(proxy.server_close)
        self.addCleanup(proxy.shutdown)
        server = "http://relay.invalid:%d" % relay.port
        env = h.client_env(relay, {"QUORVANTIS_SERVER_URL": server,
                                   "HTTP_PROXY": "http://127.0.0.1:%d" % proxy.server_address[1],
                                   "NO_PROXY": ""})
        client = h.start_client(["http", "127.0.0.1:%d" % backend.port, "--watch", "--allow-insecure-http",
                                 "--token", relay.agent_token], env=env)
        self.assertEqual(interrupt_then_watch_removal(client, relay), 0)
        with proxy.lock:
            seen = list(proxy.seen)
        self.assertIn("POST %s/api/tunnels" % server, seen)
        self.assertIn("CONNECT relay.invalid:%d" % relay.port, seen)


if __name__ == "__main__":
    unittest.main()
