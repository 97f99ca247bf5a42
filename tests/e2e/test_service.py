"""End-to-end tests of `quorvantis service` on Linux: the unit the binary
renders passes `systemd-analyze verify` as a system and as a user unit, the
printed environment file keeps secrets out of the terminal, and install on a
machine without systemd says so and writes nothing."""

import os
import re
import shutil
import subprocess
import unittest

from harness import Harness


class ServiceUnit(unittest.TestCase):
    def setUp(self):
        self.h = Harness(self)
        self.env = self.h.client_env()
        folder = os.path.join(self.env["HOME"], "quorvantis")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "tunnels.yml"), "w") as f:
            f.write("version: 1\ntunnels:\n  - name: web\n    local: 3000\n    token: ${WEB_TOKEN}\n")
        self.env["WEB_TOKEN"] = "web-secret-value"

    def printed(self, *args):
        p = self.h.run_client(["service", "install", "--print"] + list(args), env=self.env)
        self.assertEqual(p.returncode, 0, p.output())
        out = p.stdout()
        unit_path, rest = re.match(r"# (\S+)\n(.*)", out, re.S).groups()
        unit, env_part = rest.split("\n# ", 1)
        return unit_path, unit + "\n", env_part

    def test_rendered_units_pass_systemd_analyze_verify(self):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed (scripts/install-deps.sh installs it)")
        for user in (False, True):
            unit_path, unit, env_part = self.printed(*(["--user"] if user else []))
            self.assertTrue(unit_path.endswith("/quorvantis.service"), unit_path)
            self.assertNotIn("web-secret-value", unit + env_part)
            self.assertIn('WEB_TOKEN="(secret: write its value here)"', env_part)
            path = os.path.join(self.h.tmp, "user" if user else "system", "quorvantis.service")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(unit)
            env = dict(os.environ)
            argv = ["systemd-analyze"]
            if user:
                runtime = os.path.join(self.h.tmp, "runtime")
                os.makedirs(runtime, mode=0o700, exist_ok=True)
                env["XDG_RUNTIME_DIR"] = runtime
                argv.append("--user")
            r = subprocess.run(argv + ["verify", path], env=env, capture_output=True, text=True,
                               timeout=60)
            self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""), unit)

    def test_install_without_systemd_writes_nothing(self):
        if os.path.isdir("/run/systemd/system"):
            self.skipTest("systemd runs here; installing would change this machine")
        p = self.h.run_client(["service", "install", "--user"], env=self.env)
        self.assertEqual(p.returncode, 1)
        self.assertIn("❌ systemd is not running on this machine (a container or CI?); nothing was "
                      "installed.\n   Use --print to see the unit and its environment file.", p.stderr())
        self.assertFalse(os.path.exists(os.path.join(self.env["HOME"], "systemd")))


if __name__ == "__main__":
    unittest.main()
