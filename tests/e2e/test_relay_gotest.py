"""Runs the development relay's Go unit tests (multiplexer with the xtaci/smux
interop, API, stream records) offline, from Debian's Go packages."""

import os
import shutil
import subprocess
import unittest

import harness

GO_TEST_TIMEOUT = 300


class RelayGoTest(unittest.TestCase):
    def test_go_unit_tests(self):
        go = shutil.which("go")
        if go is None:
            self.skipTest("go is not installed")
        env = dict(os.environ, GO111MODULE="off", GOPATH="/usr/share/gocode", GOFLAGS="",
                   GOCACHE=os.environ.get("GOCACHE", "/tmp/quorvantis-gocache"))
        proc = subprocess.run([go, "test", "-count=1", "-timeout", "240s", "."],
                              cwd=os.path.join(harness.REPO, "devrelay"), env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=GO_TEST_TIMEOUT)
        out = proc.stdout.decode("utf-8", "replace")
        self.assertEqual(proc.returncode, 0, out)


if __name__ == "__main__":
    unittest.main()
