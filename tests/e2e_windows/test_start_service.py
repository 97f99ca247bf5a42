"""Several tunnels and the Windows service under wine: `start` runs the
tunnels file's entries in one process with their lines tagged, and the
service of the same executable is installed, started (sc query shows it
running, its tunnel serves), stopped (its tunnel deleted, as Ctrl+C does)
and removed through wine's own service manager."""

import os
import subprocess
import unittest

from harness import Harness, client_command, wait_until
from test_smoke import WINE_TIMEOUT, run, windows_path
from test_inspect import Inspector
from test_start import fetch


class WindowsStartAndService(unittest.TestCase):
    def setUp(self):
        self.h = Harness(self)
        self.relay = self.h.start_relay()
        self.backends = [self.h.http_backend("b%d\n" % i) for i in range(2)]
        with open(os.path.join(self.h.tmp, "token"), "w") as f:
            f.write(self.relay.agent_token)
        self.path = os.path.join(self.h.tmp, "tunnels.yml")
        with open(self.path, "w") as f:
            f.write("version: 1\ndefaults:\n  server: %s\n  token-file: token\n  watch-interval: 1s\n"
                    "tunnels:\n" % self.relay.api_url)
            for i, b in enumerate(self.backends):
                f.write("  - name: t%d\n    local: 127.0.0.1:%d\n" % (i, b.port))
        self.env = self.h.client_env(self.relay)
        self.env["QUORVANTIS_TUNNELS"] = windows_path(self.path)
        self.env["QUORVANTIS_CONFIG"] = windows_path(os.path.join(self.h.tmp, "agent.yml"))

    def test_start_runs_every_entry_tagged(self):
        # One inspector for both tunnels, and a URL line for each.
        url_file = os.path.join(self.h.tmp, "urls")
        self.env.update({"QUORVANTIS_INSPECT": "127.0.0.1:0",
                         "QUORVANTIS_URL_FILE": windows_path(url_file)})
        client = self.h.start_client(["start", "--all"], env=self.env)
        inspector = client.wait_for(r"\[INFO\] inspector: (http://\S+)", stream="stderr",
                                    timeout=WINE_TIMEOUT).group(1)
        for i in range(2):
            client.wait_for(r"^\[t%d\] 🔌 Serving HTTP over data-plane" % i, timeout=WINE_TIMEOUT)
        by_target = {t["target_addr"]: t for t in self.relay.tunnels()}
        for i, b in enumerate(self.backends):
            self.assertEqual(fetch(by_target["127.0.0.1:%d" % b.port]["public_url"]), (200, "b%d\n" % i))
        api = Inspector(inspector)
        listed = api.json("GET", "/api/tunnels")["tunnels"]
        self.assertEqual(sorted(t["label"] for t in listed), ["t0", "t1"])
        rows = wait_until(lambda: (lambda r: r if len(r) == 2 else None)(
            api.json("GET", "/api/requests/http")["requests"]), timeout=30, what="a row per tunnel")
        self.assertEqual(sorted(r["tunnel_name"] for r in rows), sorted(t["name"] for t in listed))
        with open(url_file) as f:
            self.assertEqual(sorted(line.split(" ")[0] for line in f.read().splitlines()), ["t0", "t1"])
        self.assertEqual(client.stop(timeout=20), 0)
        self.assertEqual(self.relay.tunnels(), [])
        self.assertFalse(os.path.exists(url_file))

    def test_service_run_outside_the_service_manager_fails_at_once(self):
        # The dispatcher, on a thread of its own, cannot connect; the run
        # never starts and the process ends with the reason.
        rc, out, err = run(["service", "run", "--name", "qvnone", "--", "start", "--all"], self.env,
                           timeout=60)
        self.assertEqual((rc, out), (1, b""), err)
        self.assertTrue(err.startswith("❌ connect to the service manager: ".encode()), err)
        self.assertEqual(self.relay.tunnels(), [])

    def test_service_install_start_query_stop_uninstall(self):
        name = "qvtest%d" % os.getpid()
        # wine ends its services once no other wine process is left; a
        # persistent wineserver keeps the service alive between the commands.
        # wine's background processes (its service manager among them) keep
        # the standard streams of the wine process that started them: started
        # by a command whose output is read to its end, they would hold that
        # pipe open until they exit. One quiet start brings them up first.
        quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL,
                 "stderr": subprocess.DEVNULL}
        subprocess.run(["wineserver", "-p", "60"], env=self.env, check=False, **quiet)
        subprocess.run(client_command() + ["--version"], env=self.env, timeout=WINE_TIMEOUT,
                       check=True, **quiet)
        self.addCleanup(run, ["service", "uninstall", "--name", name], self.env)

        def sc_state():
            done = subprocess.run(client_command()[:-1] + ["sc", "query", name], env=self.env,
                                  capture_output=True, text=True, timeout=WINE_TIMEOUT)
            for line in done.stdout.splitlines():
                if "STATE" in line:
                    return line.split()[-1]
            return None

        rc, out, err = run(["service", "install", "--name", name], self.env)
        self.assertEqual(rc, 0, (out, err))
        self.assertIn(("✅ Installed service %s" % name).encode(), out)
        self.assertIn(b" service run --name " + name.encode() + b" --env-file ", out)
        # A service has no console: its lines go to a file beside the agent file.
        log = os.path.join(self.h.tmp, name + ".log")
        self.assertIn(("   log: %s\n" % windows_path(log)).encode(), out)
        env_file = os.path.join(self.h.tmp, name + ".env")
        self.assertTrue(os.path.exists(env_file))
        self.assertEqual(sc_state(), "STOPPED")

        rc, out, err = run(["service", "start", "--name", name], self.env)
        self.assertEqual(rc, 0, (out, err))
        wait_until(lambda: len(self.relay.tunnels()) == 2 and
                   all(t["sessions"] == 1 for t in self.relay.tunnels()),
                   timeout=60, what="the service's tunnels serving")
        self.assertEqual(sc_state(), "RUNNING")
        rc, out, _ = run(["service", "status", "--name", name], self.env)
        self.assertEqual((rc, out), (0, ("📊 %s: running\n" % name).encode()))
        url = self.relay.tunnels()[0]["public_url"]
        self.assertEqual(fetch(url)[0], 200)
        with open(log, encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertIn("🔌 Running 2 tunnels from %s. Press Ctrl+C to stop all." %
                      windows_path(self.path), lines)
        shown = sorted(line.split(" ")[0] for line in lines if "🔗 Public URL: " in line)
        self.assertEqual(shown, ["[t0]", "[t1]"])

        # Stop is the run's Ctrl+C: every tunnel is deleted before it ends.
        rc, out, err = run(["service", "stop", "--name", name], self.env)
        self.assertEqual(rc, 0, (out, err))
        self.assertEqual(self.relay.tunnels(), [])
        self.assertEqual(sc_state(), "STOPPED")
        with open(log, encoding="utf-8") as f:
            self.assertIn("🛑 Stopping 2 tunnels...", f.read().splitlines())

        # Uninstall returns once the entry is gone; the secrets go with it.
        rc, out, err = run(["service", "uninstall", "--name", name], self.env)
        self.assertEqual((rc, out), (0, ("✅ Removed service %s\n" % name).encode()), err)
        self.assertIsNone(sc_state())
        self.assertFalse(os.path.exists(env_file))
        self.assertTrue(os.path.exists(log))


if __name__ == "__main__":
    unittest.main()
