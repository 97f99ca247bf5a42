"""End-to-end test harness: the development relay, local backends, the real
quorvantis binary, and a few protocol helpers. Python 3 standard library only.

Typical use in a unittest.TestCase:

    h = Harness(self)                       # everything it starts is cleaned up
    relay = h.start_relay()                 # ephemeral ports, JSON line parsed
    backend = h.tcp_echo()                  # or h.http_backend(), h.udp_echo()
    client = h.start_client(["tcp", str(backend.port), "--token", relay.agent_token])
    client.wait_for(r"Public URL: (\\S+)")  # stdout, bounded wait
    ...

Binaries come from QV_RELAY (relay) and QV_BINARY (client); every wait has a
timeout and every process is stopped (SIGINT, then SIGKILL) at clean-up.
"""

import atexit
import base64
import hashlib
import hmac
import http.client
import http.cookiejar
import http.server
import json
import os
import re
import shutil
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
DEFAULT_TIMEOUT = 10.0

_live_processes = set()
_live_lock = threading.Lock()


def relay_path():
    return os.environ.get("QV_RELAY") or os.path.join(REPO, "devrelay", "bin", "devrelay")


def client_path():
    return os.environ.get("QV_BINARY") or os.path.join(REPO, "build", "quorvantis")


def client_command():
    """The client's argv prefix: QV_CLIENT_EMULATOR (e.g. "wine" for the
    Windows build) before the binary when it is set."""
    emulator = os.environ.get("QV_CLIENT_EMULATOR", "").split()
    return emulator + [client_path()]


def require_relay(testcase):
    """Skips the test when the relay binary is missing."""
    if not os.access(relay_path(), os.X_OK):
        testcase.skipTest("development relay not built (make relay): %s" % relay_path())


def require_client(testcase):
    if not os.access(client_path(), os.X_OK):
        testcase.skipTest("quorvantis binary not built: %s" % client_path())


def wait_until(cond, timeout=DEFAULT_TIMEOUT, interval=0.05, what="condition"):
    """Polls cond() until it returns a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.1fs waiting for %s" % (timeout, what))
        time.sleep(interval)


def free_port(kind=socket.SOCK_STREAM):
    """A port that was free a moment ago (for options that need a number)."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@atexit.register
def _kill_leftovers():
    with _live_lock:
        procs = list(_live_processes)
    for p in procs:
        if p.poll() is None:
            p.kill()
            try:
                p.wait(timeout=2)
            except subprocess.TimeoutExpired:
                pass


# --------------------------------------------------------------------------
# Processes with captured output


class Proc:
    """A child process whose stdout and stderr are read into lines by threads."""

    def __init__(self, argv, env=None, cwd=None, stdin_data=None, name=None):
        self.argv = list(argv)
        self.name = name or os.path.basename(argv[0])
        self._cond = threading.Condition()
        self._lines = {"stdout": [], "stderr": []}
        self._closed = {"stdout": False, "stderr": False}
        self.popen = subprocess.Popen(
            self.argv,
            stdin=subprocess.PIPE if stdin_data is not None else subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
            cwd=cwd,
            start_new_session=True,
        )
        with _live_lock:
            _live_processes.add(self.popen)
        self._threads = [
            threading.Thread(target=self._reader, args=("stdout", self.popen.stdout), daemon=True),
            threading.Thread(target=self._reader, args=("stderr", self.popen.stderr), daemon=True),
        ]
        for t in self._threads:
            t.start()
        if stdin_data is not None:
            data = stdin_data.encode() if isinstance(stdin_data, str) else stdin_data
            try:
                self.popen.stdin.write(data)
                self.popen.stdin.close()
            except OSError:
                pass

    def _reader(self, stream, pipe):
        for raw in iter(pipe.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self._cond:
                self._lines[stream].append(line)
                self._cond.notify_all()
        with self._cond:
            self._closed[stream] = True
            self._cond.notify_all()

    @property
    def pid(self):
        return self.popen.pid

    @property
    def returncode(self):
        return self.popen.poll()

    def lines(self, stream="stdout"):
        with self._cond:
            if stream == "any":
                return self._lines["stdout"] + self._lines["stderr"]
            return list(self._lines[stream])

    def stdout(self):
        return "\n".join(self.lines("stdout"))

    def stderr(self):
        return "\n".join(self.lines("stderr"))

    def output(self):
        return "--- %s stdout ---\n%s\n--- %s stderr ---\n%s" % (self.name, self.stdout(), self.name, self.stderr())

    def wait_for(self, pattern, stream="stdout", timeout=DEFAULT_TIMEOUT, start=0):
        """Waits for a line matching the regular expression pattern (searched,
        not anchored) on stdout, stderr or "any"; returns the match object.
        start skips the first lines of the stream(s). Fails with the captured
        output when the time runs out or the process ends first."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        streams = ["stdout", "stderr"] if stream == "any" else [stream]
        with self._cond:
            while True:
                for s in streams:
                    for line in self._lines[s][start:]:
                        m = rx.search(line)
                        if m:
                            return m
                if all(self._closed[s] for s in streams):
                    raise AssertionError("%s ended without a line matching %r\n%s" % (self.name, pattern, self.output()))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no line matching %r within %.1fs\n%s" % (pattern, timeout, self.output()))
                self._cond.wait(min(left, 0.2))

    def count(self, pattern, stream="stdout"):
        rx = re.compile(pattern)
        return sum(1 for line in self.lines(stream) if rx.search(line))

    def wait(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the process to end; returns its exit status."""
        try:
            code = self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("%s still running after %.1fs\n%s" % (self.name, timeout, self.output()))
        for t in self._threads:
            t.join(timeout=2)
        return code

    def send_signal(self, sig):
        if self.popen.poll() is None:
            self.popen.send_signal(sig)

    def stop(self, sig=signal.SIGINT, timeout=5.0):
        """Sends sig, waits up to timeout, then kills. Returns the exit status."""
        if self.popen.poll() is None:
            try:
                self.popen.send_signal(sig)
                self.popen.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait(timeout=5)
        for t in self._threads:
            t.join(timeout=2)
        with _live_lock:
            _live_processes.discard(self.popen)
        for pipe in (self.popen.stdout, self.popen.stderr, self.popen.stdin):
            if pipe:
                try:
                    pipe.close()
                except OSError:
                    pass
        return self.popen.returncode


# --------------------------------------------------------------------------
# The development relay


class AdminError(AssertionError):
    def __init__(self, status, body):
        super().__init__("admin call failed: HTTP %d %s" % (status, body))
        self.status = status
        self.body = body


class Relay(Proc):
    """The development relay on ephemeral ports. info is its JSON start line."""

    def __init__(self, args=(), tls_dir=None, timeout=DEFAULT_TIMEOUT):
        # NOPs every 500 ms, so that a client whose keepalive timeout the
        # tests shorten to seconds does not take an idle session for a dead
        # one (args may set it again).
        argv = [relay_path(), "-port", "0", "-admin-port", "0", "-quiet", "-keepalive-interval", "500ms"]
        if tls_dir:
            argv += ["-tls-dir", tls_dir]
        argv += list(args)
        super().__init__(argv, name="devrelay")
        m = self.wait_for(r"^\{.*\}$", timeout=timeout)
        self.info = json.loads(m.group(0))
        self.api_url = self.info["api_url"]
        self.admin_url = self.info["admin_url"]
        self.port = self.info["port"]
        self.host = self.info["host"]
        self.login = self.info["login"]
        self.password = self.info["password"]
        self.agent_token = self.info["agent_token"]
        self.ca_file = self.info.get("ca_file") or None
        # Present when the relay runs its QUIC and DTLS listeners (ephemeral here).
        self.quic_port = self.info.get("quic_port")
        self.dtls_port = self.info.get("dtls_port")

    # ---- admin API

    def admin(self, method, path, params=None, body=None, expect=200):
        """Calls the admin API; returns the decoded JSON answer. A status other
        than expect raises AdminError (expect=None accepts any and returns
        (status, answer))."""
        url = self.admin_url + path
        if params:
            url += "?" + urllib.parse.urlencode(params)
        data = None
        if body is not None:
            data = body if isinstance(body, (bytes, str)) else json.dumps(body)
            data = data.encode() if isinstance(data, str) else data
        req = urllib.request.Request(url, data=data, method=method)
        try:
            with urllib.request.urlopen(req, timeout=DEFAULT_TIMEOUT) as resp:
                status, raw = resp.status, resp.read()
        except urllib.error.HTTPError as e:
            status, raw = e.code, e.read()
        try:
            answer = json.loads(raw) if raw else None
        except ValueError:
            answer = raw.decode("utf-8", "replace")
        if expect is None:
            return status, answer
        if status != expect:
            raise AdminError(status, answer)
        return answer

    def tunnels(self):
        return self.admin("GET", "/admin/tunnels")

    def tunnel(self, tunnel_id):
        return self.admin("GET", "/admin/tunnel", {"id": tunnel_id})

    def streams(self, tunnel_id):
        return self.admin("GET", "/admin/streams", {"id": tunnel_id})

    def remove_tunnel(self, tunnel_id, reason=None, keep_dataplane=False):
        params = {"id": tunnel_id}
        if reason:
            params["reason"] = reason
        if keep_dataplane:
            params["keep_dataplane"] = "1"
        return self.admin("POST", "/admin/tunnel/remove", params)

    def set_status(self, tunnel_id, status):
        return self.admin("POST", "/admin/tunnel/status", {"id": tunnel_id, "status": status})

    def revoke(self, tunnel_id):
        return self.admin("POST", "/admin/tunnel/revoke", {"id": tunnel_id})

    def control_send(self, tunnel_id, message, binary=False):
        """Pushes a raw message (text, or a dict encoded as JSON) to the
        tunnel's control watchers; returns how many got it."""
        if isinstance(message, dict):
            message = json.dumps(message)
        params = {"id": tunnel_id}
        if binary:
            params["binary"] = "1"
        return self.admin("POST", "/admin/control/send", params, body=message)["watchers"]

    def control_close(self, tunnel_id, code=1000, reason=""):
        return self.admin("POST", "/admin/control/close", {"id": tunnel_id, "code": code, "reason": reason})["watchers"]

    def dataplane(self, tunnel_id=None):
        return self.admin("GET", "/admin/dataplane", {"id": tunnel_id} if tunnel_id else None)

    def dataplane_close(self, tunnel_id, mode="close"):
        return self.admin("POST", "/admin/dataplane/close", {"id": tunnel_id, "mode": mode})["sessions"]

    def dataplane_silent(self, tunnel_id, on=True):
        return self.admin("POST", "/admin/dataplane/silent", {"id": tunnel_id, "on": "1" if on else "0"})["sessions"]

    def dataplane_frame(self, tunnel_id, frame_hex):
        return self.admin("POST", "/admin/dataplane/frame", {"id": tunnel_id, "hex": frame_hex})

    def udp_fault(self, tunnel_id, kind):
        """Spoils the next packet (or, with "preface", the next flow's preface)
        the relay writes on one of the tunnel's UDP streams."""
        return self.admin("POST", "/admin/udp/fault", {"id": tunnel_id, "kind": kind})

    def quic_send(self, tunnel_id, payload):
        """Sends payload as one QUIC datagram on the tunnel's QUIC connections;
        returns on how many."""
        return self.admin("POST", "/admin/quic/send", {"id": tunnel_id}, body=payload)["connections"]

    def refuse_upgrades(self, count, status=503):
        return self.admin("POST", "/admin/dataplane/refuse", {"count": count, "status": status})

    def requests(self, since=0, path=None):
        entries = self.admin("GET", "/admin/requests", {"since": since})
        if path is not None:
            entries = [e for e in entries if e["path"] == path]
        return entries

    def last_request_seq(self):
        entries = self.admin("GET", "/admin/requests")
        return entries[-1]["seq"] if entries else 0

    def clear_requests(self):
        return self.admin("POST", "/admin/requests/clear")

    def new_agent_token(self, login=None):
        return self.admin("POST", "/admin/tokens/agent", {"login": login} if login else None)["token"]

    def revoke_token(self, token):
        return self.admin("POST", "/admin/tokens/revoke", {"token": token})["revoked"]

    def signed_token(self, login=None, exp=None, ttl=None):
        """A three-part token; exp is absolute Unix seconds, ttl relative; 0 or
        neither means no expiry."""
        params = {}
        if login:
            params["login"] = login
        if exp is not None:
            params["exp"] = exp
        if ttl is not None:
            params["ttl"] = ttl
        return self.admin("POST", "/admin/tokens/signed", params)["token"]

    def fault(self, path, status=0, body="", method="", count=1, delay_ms=0, content_type=""):
        """Answers the next count API requests to path (and method, if given)
        with status and body; status 0 only delays them by delay_ms."""
        return self.admin("POST", "/admin/fault", body={
            "method": method, "path": path, "status": status, "body": body,
            "content_type": content_type, "count": count, "delay_ms": delay_ms})

    def clear_faults(self):
        return self.admin("DELETE", "/admin/fault")

    def settings(self, **changes):
        """Reads, or changes, the run-time settings: bad_token ("reject" or
        "guest"), send_subscribed (bool) and sessions_as_guest (bool)."""
        if not changes:
            return self.admin("GET", "/admin/settings")
        return self.admin("POST", "/admin/settings", body=changes)

    def wait_live_streams(self, tunnel_id, count=0, timeout=DEFAULT_TIMEOUT):
        """Waits until the tunnel has exactly count live streams (leak checks)."""
        return wait_until(lambda: self.streams(tunnel_id)["live_streams"] == count, timeout,
                          what="%d live streams on %s (now %s)" % (count, tunnel_id, self.streams(tunnel_id)))

    def wait_sessions(self, tunnel_id, count=1, timeout=DEFAULT_TIMEOUT):
        """Waits until the tunnel has at least count live data-plane sessions."""
        return wait_until(
            lambda: len([s for s in self.dataplane(tunnel_id) if not s["closed"]]) >= count, timeout,
            what="%d data-plane session(s) on %s" % (count, tunnel_id))

    def public_addr(self, tunnel_id):
        host, port = self.tunnel(tunnel_id)["public_addr"].rsplit(":", 1)
        return host.strip("[]"), int(port)

    # ---- the client's side of the API, for tests without the C++ client

    def ssl_context(self):
        if not self.ca_file:
            return None
        return ssl.create_default_context(cafile=self.ca_file)

    def api(self, method, path, body=None, headers=None, session=None):
        """Calls the relay's API; returns (status, headers, decoded answer)."""
        data = None
        hdrs = dict(headers or {})
        if body is not None:
            data = body if isinstance(body, bytes) else (body.encode() if isinstance(body, str) else json.dumps(body).encode())
            hdrs.setdefault("Content-Type", "application/json")
        req = urllib.request.Request(self.api_url + path, data=data, headers=hdrs, method=method)
        opener = session.opener if session else urllib.request.build_opener(
            urllib.request.HTTPSHandler(context=self.ssl_context()))
        try:
            resp = opener.open(req, timeout=DEFAULT_TIMEOUT)
            status, rh, raw = resp.status, resp.headers, resp.read()
            resp.close()
        except urllib.error.HTTPError as e:
            status, rh, raw = e.code, e.headers, e.read()
        try:
            answer = json.loads(raw) if raw else None
        except ValueError:
            answer = raw.decode("utf-8", "replace")
        return status, rh, answer

    def login_session(self, login=None, password=None):
        """Logs in like the client: POST /auth/login-local, then GET /auth/me
        for the csrf_token cookie. Returns an ApiSession."""
        s = ApiSession(self)
        status, _, answer = self.api("POST", "/auth/login-local",
                                     {"login": login or self.login, "password": password or self.password}, session=s)
        if status != 200:
            raise AssertionError("login failed: %d %s" % (status, answer))
        self.api("GET", "/auth/me", session=s)
        return s

    def create_tunnel(self, protocol, target, token=None, session=None, csrf=True, expect=201):
        """Creates a tunnel (guest when neither token nor session is given)."""
        headers = {}
        if token:
            headers["Authorization"] = "Bearer " + token
        if session and csrf and session.csrf:
            headers["X-CSRF-Token"] = session.csrf
        status, _, answer = self.api("POST", "/api/tunnels",
                                     {"protocol": protocol, "target_addr": target, "user_id": ""},
                                     headers=headers, session=session)
        if expect is not None and status != expect:
            raise AssertionError("create tunnel: HTTP %d %s" % (status, answer))
        return answer if expect is not None else (status, answer)

    def data_plane_url(self, tunnel_id, auth=None):
        scheme = "wss" if self.api_url.startswith("https") else "ws"
        q = {"mode": "data", "tunnel_id": tunnel_id}
        if auth:
            q["auth"] = auth
        return "%s://%s:%d/ws?%s" % (scheme, self.host, self.port, urllib.parse.urlencode(sorted(q.items())))

    def control_url(self, tunnel_id):
        scheme = "wss" if self.api_url.startswith("https") else "ws"
        return "%s://%s:%d/ws?%s" % (scheme, self.host, self.port, urllib.parse.urlencode({"watch": tunnel_id}))


class ApiSession:
    """A login session: cookie jar and the CSRF token from it."""

    def __init__(self, relay):
        self.jar = http.cookiejar.CookieJar()
        self.opener = urllib.request.build_opener(
            urllib.request.HTTPCookieProcessor(self.jar),
            urllib.request.HTTPSHandler(context=relay.ssl_context()))

    def cookie(self, name):
        for c in self.jar:
            if c.name == name:
                return c.value
        return None

    @property
    def csrf(self):
        return self.cookie("csrf_token")

    def cookie_headers(self):
        """One "Cookie" line per cookie, as the client's control WebSocket sends."""
        return [("Cookie", "%s=%s" % (c.name, c.value)) for c in self.jar]


def dp_auth(secret, tunnel_id):
    """The data-plane auth token: hex HMAC-SHA256 of the tunnel id."""
    return hmac.new(secret.encode(), tunnel_id.encode(), hashlib.sha256).hexdigest()


# --------------------------------------------------------------------------
# Local backends


class _ThreadedTCPServer(socketserver.ThreadingTCPServer):
    # socketserver's default backlog of 5 overflows when a test opens a few
    # dozen connections at once on a busy machine; the kernel then resets
    # some of them, which looks like lost data.
    request_queue_size = 128
    daemon_threads = True
    allow_reuse_address = True
    block_on_close = False


class _BackgroundServer:
    """A socketserver served from a daemon thread; host, port and addr name it."""

    def _serve(self, server):
        self.server = server
        self.host, self.port = server.server_address[:2]
        self.addr = "%s:%d" % (self.host, self.port)
        self._thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        self._thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class TCPEcho(_BackgroundServer):
    """Echoes every byte; when the peer half-closes, finishes sending and
    half-closes too. connections counts accepted connections."""

    def __init__(self, host="127.0.0.1"):
        outer = self
        self.connections = 0
        self.received = 0
        self._lock = threading.Lock()

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                with outer._lock:
                    outer.connections += 1
                sock = self.request
                sock.settimeout(60)
                try:
                    while True:
                        data = sock.recv(65536)
                        if not data:
                            sock.shutdown(socket.SHUT_WR)
                            # Drain anything left until the peer closes.
                            while sock.recv(65536):
                                pass
                            return
                        with outer._lock:
                            outer.received += len(data)
                        sock.sendall(data)
                except OSError:
                    pass

        self._serve(_ThreadedTCPServer((host, 0), Handler))


class HTTPBackend(_BackgroundServer):
    """A small HTTP server: GET answers body (text) with status 200 and the
    request path echoed in X-Path; POST echoes the request body. requests
    holds (method, path, headers) of every request."""

    def __init__(self, body="hello from the backend\n", host="127.0.0.1"):
        outer = self
        self.body = body
        self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self, data, ctype="text/plain; charset=utf-8"):
                self.send_response(200)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("X-Path", self.path)
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                outer.requests.append(("GET", self.path, dict(self.headers)))
                self._answer(outer.body.encode())

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                data = self.rfile.read(n)
                outer.requests.append(("POST", self.path, dict(self.headers)))
                self._answer(data, "application/octet-stream")

        server = http.server.ThreadingHTTPServer((host, 0), Handler)
        server.daemon_threads = True
        self._serve(server)


class UDPEcho:
    """Echoes every datagram to its sender; senders records who sent."""

    def __init__(self, host="127.0.0.1", prefix=b""):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.sock.settimeout(0.2)
        self.host, self.port = self.sock.getsockname()
        self.addr = "%s:%d" % (self.host, self.port)
        self.prefix = prefix
        self.senders = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                data, peer = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            self.senders.append(peer)
            try:
                self.sock.sendto(self.prefix + data, peer)
            except OSError:
                pass

    def close(self):
        self._stop.set()
        self._thread.join(timeout=2)
        self.sock.close()


def wait_public_url(client, timeout=DEFAULT_TIMEOUT):
    """Waits for the client's "Public URL:" line; returns (url, host, port)."""
    m = client.wait_for(r"Public URL: (\S+)", timeout=timeout)
    url = m.group(1)
    u = urllib.parse.urlsplit(url)
    return url, u.hostname, u.port


def recv_all(sock):
    """Everything `sock` receives until the peer ends its side."""
    chunks = []
    while True:
        data = sock.recv(65536)
        if not data:
            return b"".join(chunks)
        chunks.append(data)


def tcp_roundtrip(host, port, payload, timeout=DEFAULT_TIMEOUT, half_close=True):
    """Connects, sends payload, half-closes, reads until end of stream."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.settimeout(timeout)
        s.sendall(payload)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            data = s.recv(65536)
            if not data:
                break
            chunks.append(data)
            if not half_close and sum(map(len, chunks)) >= len(payload):
                break
        return b"".join(chunks)


def udp_roundtrip(host, port, payload, timeout=2.0, tries=5):
    """Sends a datagram and waits for one answer, retrying a few times."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout / tries)
        for _ in range(tries):
            s.sendto(payload, (host, port))
            try:
                data, _ = s.recvfrom(65535)
                return data
            except socket.timeout:
                continue
    raise AssertionError("no UDP answer from %s:%d" % (host, port))


# --------------------------------------------------------------------------
# A minimal WebSocket client (RFC 6455), enough for control and data-plane
# tests: handshake with custom headers, masked frames, ping, close.

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10


class HandshakeError(Exception):
    def __init__(self, status, body):
        super().__init__("WebSocket handshake refused: HTTP %d %s" % (status, body))
        self.status = status
        self.body = body


class WSClient:
    def __init__(self, url, headers=(), timeout=DEFAULT_TIMEOUT, cafile=None):
        u = urllib.parse.urlsplit(url)
        port = u.port or (443 if u.scheme == "wss" else 80)
        sock = socket.create_connection((u.hostname, port), timeout=timeout)
        if u.scheme == "wss":
            ctx = ssl.create_default_context(cafile=cafile)
            sock = ctx.wrap_socket(sock, server_hostname=u.hostname)
        self.sock = sock
        self.sock.settimeout(timeout)
        self._buf = b""
        key = base64.b64encode(os.urandom(16)).decode()
        path = u.path + ("?" + u.query if u.query else "")
        lines = ["GET %s HTTP/1.1" % path, "Host: %s:%d" % (u.hostname, port), "Upgrade: websocket",
                 "Connection: Upgrade", "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13"]
        lines += ["%s: %s" % (k, v) for k, v in headers]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        head = self._read_until(b"\r\n\r\n")
        status_line, *header_lines = head.decode("latin-1").split("\r\n")
        status = int(status_line.split()[1])
        self.response_headers = {}
        for h in header_lines:
            if ":" in h:
                k, v = h.split(":", 1)
                self.response_headers[k.strip().lower()] = v.strip()
        if status != 101:
            n = int(self.response_headers.get("content-length", "0"))
            body = self._read_exact(n) if n else b""
            self.sock.close()
            raise HandshakeError(status, body.decode("utf-8", "replace"))
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        if self.response_headers.get("sec-websocket-accept") != accept:
            raise AssertionError("bad Sec-WebSocket-Accept")
        self.close_code = None

    def _read_until(self, marker):
        while marker not in self._buf:
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("connection closed during handshake")
            self._buf += data
        head, self._buf = self._buf.split(marker, 1)
        return head

    def _read_exact(self, n):
        while len(self._buf) < n:
            data = self.sock.recv(max(65536, n - len(self._buf)))
            if not data:
                raise ConnectionError("connection closed")
            self._buf += data
        out, self._buf = self._buf[:n], self._buf[n:]
        return out

    def send(self, opcode, payload=b""):
        if isinstance(payload, str):
            payload = payload.encode()
        head = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload)) if n < 4096 else _mask_fast(payload, mask)
        self.sock.sendall(head + mask + masked)

    def send_binary(self, payload):
        self.send(OP_BINARY, payload)

    def send_text(self, payload):
        self.send(OP_TEXT, payload)

    def ping(self, payload=b""):
        self.send(OP_PING, payload)

    def recv_frame(self, timeout=None):
        """One raw frame: (fin, opcode, payload)."""
        if timeout is not None:
            self.sock.settimeout(timeout)
        b0, b1 = self._read_exact(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._read_exact(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._read_exact(8))[0]
        mask = self._read_exact(4) if b1 & 0x80 else None
        payload = self._read_exact(n)
        if mask:
            payload = _mask_fast(payload, mask)
        return bool(b0 & 0x80), b0 & 0x0F, payload

    def recv(self, timeout=None, pongs=False):
        """The next message as (opcode, payload). Pings are answered; pongs
        are skipped unless pongs is true; a close message is returned as
        (OP_CLOSE, payload) after close_code is set."""
        parts, first_op = [], None
        while True:
            fin, op, payload = self.recv_frame(timeout)
            if op == OP_PING:
                self.send(OP_PONG, payload)
                continue
            if op == OP_PONG:
                if pongs:
                    return op, payload
                continue
            if op == OP_CLOSE:
                self.close_code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 1005
                return op, payload
            if op != OP_CONT:
                first_op = op
            parts.append(payload)
            if fin:
                return first_op, b"".join(parts)

    def recv_json(self, timeout=None):
        op, payload = self.recv(timeout)
        if op == OP_CLOSE:
            raise ConnectionError("closed with code %s" % self.close_code)
        return json.loads(payload)

    def close(self, code=1000):
        try:
            self.send(OP_CLOSE, struct.pack(">H", code))
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass


def _mask_fast(data, mask):
    n = len(data)
    m = int.from_bytes((mask * (n // 4 + 1))[:n], "big")
    return (int.from_bytes(data, "big") ^ m).to_bytes(n, "big") if n else b""


# --------------------------------------------------------------------------
# The multiplexer's frames (version 1), spoken over a WSClient byte stream.

SYN, FIN, PSH, NOP, UPD = 0, 1, 2, 3, 4


def mux_frame(cmd, sid, payload=b"", version=1):
    return struct.pack("<BBHI", version, cmd, len(payload), sid) + payload


class MuxPeer:
    """The client's end of the data plane, by hand: frames are parsed from the
    byte stream of binary messages (not relying on message borders) and each
    frame is sent as one binary message."""

    def __init__(self, ws):
        self.ws = ws
        self._buf = b""

    def _fill(self, n, timeout):
        deadline = time.monotonic() + timeout
        while len(self._buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout("no frame within %.1fs" % timeout)
            op, payload = self.ws.recv(timeout=left)
            if op == OP_CLOSE:
                raise ConnectionError("data plane closed with code %s" % self.ws.close_code)
            if op == OP_BINARY:
                self._buf += payload

    def next_frame(self, timeout=DEFAULT_TIMEOUT, skip_nop=True):
        """(version, cmd, sid, payload) of the next frame."""
        while True:
            self._fill(8, timeout)
            ver, cmd, n, sid = struct.unpack("<BBHI", self._buf[:8])
            self._fill(8 + n, timeout)
            payload = self._buf[8:8 + n]
            self._buf = self._buf[8 + n:]
            if skip_nop and cmd == NOP:
                continue
            return ver, cmd, sid, payload

    def send(self, cmd, sid, payload=b""):
        self.ws.send_binary(mux_frame(cmd, sid, payload))

    def read_stream(self, sid, until_fin=True, timeout=DEFAULT_TIMEOUT, nbytes=None):
        """Collects PSH data of one stream until its FIN (or nbytes)."""
        data = b""
        while True:
            if nbytes is not None and len(data) >= nbytes:
                return data
            ver, cmd, s, payload = self.next_frame(timeout)
            if s != sid:
                continue
            if cmd == PSH:
                data += payload
            elif cmd == FIN and until_fin:
                return data


# --------------------------------------------------------------------------
# The harness: owns everything a test starts.


class ScriptOwner:
    """Stands in for the unittest case the harness expects, in scripts that
    are not tests (the benchmarks): collects clean-ups, ends on a skip."""

    def __init__(self):
        self.cleanups = []

    def addCleanup(self, f, *args):
        self.cleanups.append((f, args))

    def skipTest(self, why):
        raise SystemExit("cannot run: " + why)

    def run_cleanups(self):
        while self.cleanups:
            f, args = self.cleanups.pop()
            try:
                f(*args)
            except Exception:
                pass


class Harness:
    def __init__(self, testcase):
        self.testcase = testcase
        self._cleanups = []
        self.tmp = tempfile.mkdtemp(prefix="qv-e2e-")
        testcase.addCleanup(self.cleanup)

    def cleanup(self):
        while self._cleanups:
            f = self._cleanups.pop()
            try:
                f()
            except Exception:
                pass
        shutil.rmtree(self.tmp, ignore_errors=True)

    def _own(self, obj, closer):
        self._cleanups.append(closer)
        return obj

    def start_relay(self, args=(), tls=False):
        require_relay(self.testcase)
        tls_dir = os.path.join(self.tmp, "tls-%d" % len(self._cleanups)) if tls else None
        relay = Relay(args, tls_dir=tls_dir)
        self._own(relay, lambda: relay.stop(signal.SIGTERM))
        self.testcase.addCleanup(self._dump_on_failure, relay)
        return relay

    def tcp_echo(self):
        e = TCPEcho()
        return self._own(e, e.close)

    def http_backend(self, body="hello from the backend\n"):
        b = HTTPBackend(body)
        return self._own(b, b.close)

    def udp_echo(self, prefix=b""):
        u = UDPEcho(prefix=prefix)
        return self._own(u, u.close)

    def websocket(self, url, headers=(), cafile=None):
        ws = WSClient(url, headers, cafile=cafile)
        return self._own(ws, ws.close)

    def client_env(self, relay=None, extra=None):
        """An environment for the client: no inherited QUORVANTIS_* variables,
        a private config folder, the relay as server, its CA when TLS is on."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVANTIS_")}
        home = os.path.join(self.tmp, "home")
        os.makedirs(home, exist_ok=True)
        env["LOCALAPPDATA"] = home
        env["XDG_CONFIG_HOME"] = home
        env["HOME"] = home
        if os.environ.get("QV_CLIENT_EMULATOR") and "WINEPREFIX" not in env:
            # wine keeps its Windows installation under $HOME: share the
            # user's one instead of creating one per test.
            env["WINEPREFIX"] = os.path.expanduser("~/.wine")
        for k in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
            env.pop(k, None)
        if relay is not None:
            env["QUORVANTIS_SERVER_URL"] = relay.api_url
            if relay.ca_file:
                env["SSL_CERT_FILE"] = relay.ca_file
        env.update(extra or {})
        return env

    def start_client(self, args, relay=None, env=None, stdin_data=None, launcher=()):
        """Starts the quorvantis binary with args; env defaults to client_env(relay).
        launcher (e.g. prlimit and its options) comes before the binary."""
        require_client(self.testcase)
        p = Proc(list(launcher) + client_command() + list(args),
                 env=env if env is not None else self.client_env(relay),
                 stdin_data=stdin_data, name="quorvantis")
        self._own(p, lambda: p.stop(signal.SIGINT, timeout=3))
        self.testcase.addCleanup(self._dump_on_failure, p)
        return p

    def run_client(self, args, relay=None, env=None, stdin_data=None, timeout=DEFAULT_TIMEOUT):
        """Runs the client to its end; returns the Proc (exit status in returncode)."""
        p = self.start_client(args, relay=relay, env=env, stdin_data=stdin_data)
        p.wait(timeout)
        return p

    def _dump_on_failure(self, proc):
        outcome = getattr(self.testcase, "_outcome", None)
        failed = outcome is not None and not getattr(outcome, "success", True)
        if failed or os.environ.get("QV_E2E_VERBOSE"):
            print("\n" + proc.output())


def interrupt_then_watch_removal(client, relay, timeout=5):
    """For a client started with --watch: Ctrl+C once serving, wait for the
    watch's subscription, remove the tunnel on the relay, wait for the
    removal line; returns the client's exit status."""
    tunnel_id = client.wait_for(r"^🆔 Tunnel ID: (\S+)$").group(1)
    client.wait_for(r"Press Ctrl\+C to stop\.$")
    client.send_signal(signal.SIGINT)
    client.wait_for(r"^📨 Message: subscribed$")
    relay.remove_tunnel(tunnel_id)
    client.wait_for(r"^Tunnel was removed\. Exiting\.$", timeout=timeout)
    return client.wait(timeout)
