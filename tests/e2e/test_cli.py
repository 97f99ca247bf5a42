"""Command line of the real binary: version, help, option errors, validation,
the config subcommand and secrets from standard input. Nothing here needs a
relay; the one run that gets as far as the network talks to a silent
listener on loopback."""

import os
import re
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest

from harness import Proc

BINARY = os.environ.get("QV_BINARY", "quorvantis")
TIMEOUT = 20

USAGE_OF = re.compile(r"^Usage of .*quorvantis:\n")
TOO_MANY = ("too many positional arguments: at most 2 allowed (protocol and address); "
            "supported protocols: http, https, tcp, udp; use -protocol / -local for explicit values")


class CliCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qvcli")
        self.addCleanup(self.tmp.cleanup)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("QUORVANTIS_") and k not in ("LOCALAPPDATA", "XDG_CONFIG_HOME")}
        env["HOME"] = os.path.join(self.tmp.name, "home")
        self.env = env

    def run_cli(self, *args, env=None, stdin=subprocess.DEVNULL, input=None):
        merged = dict(self.env)
        for key, value in (env or {}).items():
            if value is None:
                merged.pop(key, None)
            else:
                merged[key] = value
        kwargs = dict(env=merged, capture_output=True, timeout=TIMEOUT)
        if input is not None:
            kwargs["input"] = input.encode() if isinstance(input, str) else input
        else:
            kwargs["stdin"] = stdin
        proc = subprocess.run([BINARY, *args], **kwargs)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def path(self, *parts):
        return os.path.join(self.tmp.name, *parts)


class EntryTest(CliCase):
    def test_version_words_only_in_first_place(self):
        for args in (["--version"], ["-v"], ["version", "--bogus", "x"]):
            with self.subTest(args=args):
                rc, out, err = self.run_cli(*args)
                self.assertEqual(rc, 0)
                self.assertRegex(out, r"^quorvantis-client \S+\n$")
                self.assertEqual(err, "")
        rc, out, err = self.run_cli("http", "--version")
        self.assertEqual(rc, 2)
        self.assertEqual(out, "")
        self.assertTrue(err.startswith("flag provided but not defined: -version\n"), err)
        self.assertRegex(err.split("\n", 1)[1], USAGE_OF)

    def test_help_lists_every_option_on_stderr(self):
        for flag in ("-h", "--help", "-help", "--h"):
            with self.subTest(flag=flag):
                rc, out, err = self.run_cli("http", "3000", flag,
                                            env={"QUORVANTIS_SERVER_URL": "https://env.example"})
                self.assertEqual(rc, 0)
                self.assertEqual(out, "")
                self.assertRegex(err, USAGE_OF)
                names = re.findall(r"^  -(\S+)", err, re.M)
                self.assertEqual(len(names), 35)
                self.assertEqual(names, sorted(names))
                self.assertIn("  -server string\n    \tServer URL (default \"https://env.example\")\n", err)
                self.assertIn("  -backoff-max int\n    \tMax reconnect backoff seconds (default 30)\n", err)
                self.assertIn("  -encrypt\n    \tEnable client-side stream encryption (PSK)\n", err)

    def test_bad_options_exit_2_with_usage(self):
        cases = [
            (["--bogus"], "flag provided but not defined: -bogus"),
            (["-watch=maybe"], 'invalid boolean value "maybe" for -watch: parse error'),
            (["-quic-port", "12x"], 'invalid value "12x" for flag -quic-port: parse error'),
            (["-backoff-max=99999999999999999999"],
             'invalid value "99999999999999999999" for flag -backoff-max: value out of range'),
            (["-local"], "flag needs an argument: -local"),
            (["----x"], "bad flag syntax: ---x"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, out, err = self.run_cli(*args)
                self.assertEqual(rc, 2)
                self.assertEqual(out, "")
                first, rest = err.split("\n", 1)
                self.assertEqual(first, message)
                self.assertRegex(rest, USAGE_OF)

    def test_validation_failures_on_stdout_exit_2(self):
        cases = [
            (["-protocol", "ftp", "--server", "nonsense"],
             "❌ unsupported protocol: ftp\n   Supported: http, https, tcp, udp\n"),
            (["--server", "relay.example", "3000"],
             "❌ missing protocol in --server (use http:// or https://)\n"
             "   Example: --server http://127.0.0.1:8080\n"),
            (["--server", "http://relay.example", "3000"],
             "❌ insecure HTTP server URL is blocked\n"
             "   Use https:// or pass --allow-insecure-http for non-local HTTP\n"),
            (["tcp", "127.0.0.1:0"], "❌ invalid port\n   Valid range: 1-65535\n"),
            (["udp", "9000", "--dp", "quic"],
             "❌ UDP expose-local mode requires WS data-plane; use --udp-listen and --udp-dst "
             "for advanced reverse mode with quic/dtls\n"),
            # An empty target fails the target-address rule before the presence checks.
            (["-local", "", "http"],
             "❌ invalid target address\n   Expected format host:port, e.g. 127.0.0.1:8000\n"
             "   Make sure the address is correct and reachable\n"),
            (["3000", "--ping-interval", "0s"],
             "❌ --ping-interval must be positive\n"
             "   Use a duration above zero, e.g. --ping-interval 30s\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, out, err = self.run_cli(*args)
                self.assertEqual((rc, out, err), (2, message, ""))
        # The same bare host from the environment is an invalid URL instead.
        rc, out, _ = self.run_cli("3000", env={"QUORVANTIS_SERVER_URL": "relay.example"})
        self.assertEqual((rc, out), (2, "❌ invalid server URL\n   Try: --server http://127.0.0.1:8080\n"))

    def test_build_errors_on_stderr_exit_1(self):
        cases = [
            (["8080", "http"], "invalid argument order: protocol must come before address "
                               "(e.g. http 8080); or use -protocol and -local\n"),
            (["http", "3000", "extra"], TOO_MANY + "\n"),
            (["--", "http", "3000"], TOO_MANY + "\n"),
            (["--ping-interval", "5", "3000"],
             'invalid --ping-interval: time: missing unit in duration "5"\n'),
            (["-psk-file", self.path("missing")],
             "read secret file: open %s: no such file or directory\n" % self.path("missing")),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, out, err = self.run_cli(*args)
                self.assertEqual((rc, out, err), (1, "", message))


class StdinSecretTest(CliCase):
    # udp with only -udp-dst fails a rule that comes after the login rule, so
    # reaching it proves the password was taken, without any network.
    LOGIN_THEN_UDP_RULE = ["-login", "u", "-pass-stdin", "udp", "9000", "-udp-dst", "127.0.0.1:53"]
    UDP_RULE = ("❌ UDP reverse mode requires both --udp-listen and --udp-dst; omit both for "
                "expose-local mode (e.g. quorvantis udp 9000)\n")
    LOGIN_RULE = ("❌ when using --login, provide password via --pass, --pass-file, --pass-stdin, "
                  "or QUORVANTIS_PASSWORD\n")

    def test_password_from_stdin(self):
        rc, out, err = self.run_cli(*self.LOGIN_THEN_UDP_RULE, input="  s3cret \n")
        self.assertEqual((rc, out, err), (2, self.UDP_RULE, ""))
        rc, out, err = self.run_cli("-login", "u", "udp", "9000", "-udp-dst", "127.0.0.1:53")
        self.assertEqual((rc, out), (2, self.LOGIN_RULE))

    def test_stdin_that_ends_empty_or_too_large(self):
        rc, out, err = self.run_cli(*self.LOGIN_THEN_UDP_RULE, stdin=subprocess.DEVNULL)
        self.assertEqual((rc, out, err), (1, "", "pass from stdin is empty\n"))
        rc, out, err = self.run_cli(*self.LOGIN_THEN_UDP_RULE, input="x" + " " * 65536)
        self.assertEqual((rc, out, err), (1, "", "pass from stdin is too large\n"))
        rc, out, err = self.run_cli(*self.LOGIN_THEN_UDP_RULE, input="y" * 65536)
        self.assertEqual((rc, out), (2, self.UDP_RULE))

    def test_two_stdin_switches_refused(self):
        rc, out, err = self.run_cli("-token-stdin", "-pass-stdin", "-token", "t", input="x")
        self.assertEqual((rc, out, err),
                         (1, "", "only one --*-stdin option can be used at a time: token, pass\n"))

    def test_option_beats_stdin_and_environment(self):
        # The password option wins: standard input is never read (it would be empty).
        rc, out, err = self.run_cli("-login", "u", "-pass", "opt", "-pass-stdin", "udp", "9000",
                                    "-udp-dst", "127.0.0.1:53", stdin=subprocess.DEVNULL,
                                    env={"QUORVANTIS_PASSWORD": ""})
        self.assertEqual((rc, out), (2, self.UDP_RULE))


class SecretScrubTest(CliCase):
    def test_secret_options_leave_process_listing_and_warn(self):
        # A listener that never answers keeps the client waiting in its first
        # API call, long enough to read its command line.
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        port = listener.getsockname()[1]
        secret = "pw-" + "z" * 20
        proc = Proc(
            [BINARY, "tcp", "5432", "-login", "u", "--pass", secret, "--psk=" + secret + "k",
             "--server", "http://127.0.0.1:%d" % port],
            env=self.env)
        try:
            cmdline = b""
            deadline = time.monotonic() + TIMEOUT
            while time.monotonic() < deadline and proc.returncode is None:
                with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
                    cmdline = f.read()
                # Empty while exec is still setting the process up.
                if b"--server" in cmdline and secret.encode() not in cmdline:
                    break
                time.sleep(0.05)
            self.assertIsNone(proc.returncode, "client ended before its command line was read")
            self.assertNotIn(secret.encode(), cmdline)
            self.assertIn(b"--pass\0", cmdline)
            self.assertIn(b"--psk=", cmdline)
            # The arguments are scrubbed before the warnings are written, so
            # wait for the warnings before stopping the client.
            proc.wait_for(re.escape("--psk was provided"), stream="stderr",
                          timeout=max(0.0, deadline - time.monotonic()))
        finally:
            proc.stop(signal.SIGKILL)
        err = "".join(line + "\n" for line in proc.lines("stderr"))
        self.assertIn("⚠️  --pass was provided via CLI and may be visible in process listings\n", err)
        self.assertIn("⚠️  --psk was provided via CLI and may be visible in process listings\n", err)
        self.assertNotIn(secret, err)


class ConfigCommandTest(CliCase):
    def test_usage_errors_exit_2(self):
        cases = [
            ([], "usage: quorvantis config <add-authtoken|check>\n"),
            (["add-authtoken"], "usage: quorvantis config add-authtoken <token>\n"),
            (["add-authtoken", "a", "b"], "usage: quorvantis config add-authtoken <token>\n"),
            (["CHECK"], "unknown config command: CHECK\n"),
            (["--help"], "unknown config command: --help\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, out, err = self.run_cli("config", *args)
                self.assertEqual((rc, out, err), (2, "", message))

    def test_add_then_check(self):
        target = self.path("nested", "dir", "agent.yml")
        env = {"QUORVANTIS_CONFIG": "  %s \n" % target}
        rc, out, err = self.run_cli("config", "check", env=env)
        self.assertEqual((rc, out, err), (1, "", "No configuration file at %s\n" % target))

        rc, out, err = self.run_cli("config", "add-authtoken", "  tok-1 \n", env=env)
        self.assertEqual((rc, out, err), (0, "Authtoken saved to %s\n" % target, ""))
        with open(target) as f:
            self.assertEqual(f.read(), "version: 3\nagent:\n    authtoken: tok-1\n")
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(target)).st_mode), 0o700)

        rc, out, err = self.run_cli("config", "check", "ignored", env=env)
        self.assertEqual((rc, out, err), (0, "Valid configuration file at %s\n" % target, ""))

    def test_check_failures_exit_1(self):
        target = self.path("agent.yml")
        env = {"QUORVANTIS_CONFIG": target}
        cases = [
            ("version: 7\nagent:\n  authtoken: t\n", "❌ config version must be 3 (got 7)\n"),
            ("", "❌ config version must be 3 (got 0)\n"),
            ("version: 3\nagent:\n  authtoken: '   '\n", "❌ agent.authtoken is required\n"),
        ]
        for content, message in cases:
            with self.subTest(content=content):
                with open(target, "w") as f:
                    f.write(content)
                rc, out, err = self.run_cli("config", "check", env=env)
                self.assertEqual((rc, out, err), (1, "", message))
        with open(target, "w") as f:
            f.write("version: [")
        rc, out, err = self.run_cli("config", "check", env=env)
        self.assertEqual((rc, out), (1, ""))
        self.assertTrue(err.startswith("❌ parse config: "), err)
        # A path that cannot even be examined is an error, not a missing file.
        rc, out, err = self.run_cli("config", "check", env={"QUORVANTIS_CONFIG": target + "/sub"})
        self.assertEqual((rc, out, err), (1, "", "❌ stat %s/sub: not a directory\n" % target))

    def test_version_kept_and_failed_save_leaves_file(self):
        target = self.path("agent.yml")
        env = {"QUORVANTIS_CONFIG": target}
        with open(target, "w") as f:
            f.write("version: 7\nagent:\n  authtoken: old\nextra: 1\n")
        rc, _, _ = self.run_cli("config", "add-authtoken", "new", env=env)
        self.assertEqual(rc, 0)
        with open(target) as f:
            self.assertEqual(f.read(), "version: 7\nagent:\n    authtoken: new\n")

        rc, out, err = self.run_cli("config", "add-authtoken", "   ", env=env)
        self.assertEqual((rc, out, err), (1, "", "❌ authtoken is empty\n"))
        os.mkdir(target + ".tmp")
        rc, out, err = self.run_cli("config", "add-authtoken", "newer", env=env)
        self.assertEqual((rc, out), (1, ""))
        self.assertTrue(err.startswith("❌ write config: "), err)
        with open(target) as f:
            self.assertEqual(f.read(), "version: 7\nagent:\n    authtoken: new\n")

    def test_base_folder_from_environment(self):
        base = self.path("appdata")
        rc, out, _ = self.run_cli("config", "add-authtoken", "t", env={"LOCALAPPDATA": " %s " % base})
        expected = os.path.join(base, "quorvantis", "quorvantis.yml")
        self.assertEqual((rc, out), (0, "Authtoken saved to %s\n" % expected))
        self.assertTrue(os.path.exists(expected))

        rc, out, err = self.run_cli("config", "check",
                                    env={"LOCALAPPDATA": None, "XDG_CONFIG_HOME": None, "HOME": None})
        self.assertEqual((rc, out, err), (1, "", "❌ LOCALAPPDATA is not set\n"))


if __name__ == "__main__":
    unittest.main()
