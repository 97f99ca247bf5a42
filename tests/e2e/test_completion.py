"""Shell completion, the manual page and `about`, as users meet them: each
script loaded by its real shell and asked for completions, the manual page
rendered by man. The generated files of the build must match what the
binary prints and name every option of its usage listing, so they cannot
fall behind the option table."""

import json
import os
import pty
import re
import select
import shutil
import subprocess
import tempfile
import time
import unittest

BINARY = os.environ.get("QV_BINARY", "quorvantis")
DOCS_DIR = os.environ.get("QV_DOCS_DIR", "")
TIMEOUT = 20
SHELLS = ("bash", "zsh", "fish", "powershell")
# Where the build writes each generated file.
GENERATED = {"bash": "quorvantis.bash", "zsh": "_quorvantis", "fish": "quorvantis.fish",
             "powershell": "quorvantis.ps1"}


def run(*args):
    done = subprocess.run([BINARY, *args], capture_output=True, timeout=TIMEOUT,
                          stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def usage_options():
    """(name, takes a value) for each entry of the usage listing."""
    rc, _, err = run("-h")
    assert rc == 0, err
    return [(m.group(1), m.group(2) is not None)
            for m in re.finditer(r"^  -([a-z0-9-]+)( string| int)?$", err, re.M)]


class Case(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="qvcomp")
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name

    def script(self, shell):
        rc, out, err = run("completion", shell)
        self.assertEqual((rc, err), (0, ""))
        path = os.path.join(self.tmp, GENERATED[shell])
        with open(path, "w") as f:
            f.write(out)
        return path


class GeneratedFilesTest(Case):
    def test_build_files_match_the_binary_and_name_every_option(self):
        options = usage_options()
        self.assertEqual(len(options), 35)
        self.assertTrue(DOCS_DIR, "QV_DOCS_DIR names the build's generated files")
        for shell in SHELLS:
            with self.subTest(shell=shell):
                with open(os.path.join(DOCS_DIR, GENERATED[shell])) as f:
                    generated = f.read()
                self.assertEqual(generated, run("completion", shell)[1])
                for name, _ in options:
                    # Both forms: fish writes them as "-o name -l name".
                    forms = (["-o %s -l %s" % (name, name)] if shell == "fish"
                             else ["-" + name, "--" + name])
                    for form in forms:
                        self.assertRegex(generated, r"(^|[\s'\"(|])%s([\s'\"|=)\[]|$)"
                                         % re.escape(form))
        with open(os.path.join(DOCS_DIR, "quorvantis.1")) as f:
            page = f.read()
        for name, takes_value in options:
            with self.subTest(option=name):
                roff = name.replace("-", "\\-")
                entry = "\\fB\\-%s\\fR, \\fB\\-\\-%s\\fR" % (roff, roff)
                self.assertIn(".TP\n" + entry + (" \\fI" if takes_value else "\n"), page)
        for word in ("config", "completion", "about", "QUORVANTIS_CONFIG", "EXIT STATUS"):
            self.assertIn(word, page)

    def test_manual_page_renders_without_warnings(self):
        page = os.path.join(DOCS_DIR, "quorvantis.1")
        done = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", page],
                              capture_output=True, timeout=TIMEOUT,
                              env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr.decode(), "")
        text = re.sub(r".\x08", "", done.stdout.decode())
        self.assertIn("quorvantis - publish a local service through a relay", text)
        self.assertIn("-dp, --dp string", text)
        self.assertIn("one of ws, quic, dtls", text)


class BashTest(Case):
    def test_registration_and_completions(self):
        path = self.script("bash")
        cases = [
            # the words typed, the completions offered
            (["quorvantis", ""],
             "config start service status completion about version http https tcp udp"),
            (["quorvantis", "co"], "config completion"),
            (["quorvantis", "--dp", ""], "ws quic dtls"),
            (["quorvantis", "-dp", "=", "q"], "quic"),
            (["quorvantis", "--protocol", "h"], "http https"),
            (["quorvantis", "config", ""], "add-authtoken check"),
            (["quorvantis", "config", "check", ""], ""),
            (["quorvantis", "completion", "f"], "fish"),
            (["quorvantis", "about", ""], "--json"),
            (["quorvantis", "service", "st"], "start stop status"),
            (["quorvantis", "service", "install", "--"], "--user --name --print"),
            (["quorvantis", "start", "web", "--c"], "--check"),
            (["quorvantis", "http", "3000", "--watch-i"], "--watch-interval"),
            (["quorvantis", "-pass-std"], "-pass-stdin"),
            (["quorvantis", "--login", ""], ""),
            (["quorvantis", "tcp", ""], ""),
            (["quorvantis", "--watch", "u"], "udp"),
        ]
        lines = ["source %s" % path, "complete -p quorvantis"]
        for words, _ in cases:
            quoted = " ".join("'%s'" % w for w in words)
            lines.append("COMP_WORDS=(%s); COMP_CWORD=%d; _quorvantis; echo \"[${COMPREPLY[*]}]\""
                         % (quoted, len(words) - 1))
        done = subprocess.run(["bash", "--norc", "-c", "\n".join(lines)], capture_output=True,
                              timeout=TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr)
        out = done.stdout.decode().splitlines()
        self.assertEqual(out[0], "complete -F _quorvantis quorvantis")
        for (words, want), got in zip(cases, out[1:]):
            self.assertEqual(got, "[%s]" % want, words)

    def test_file_options_complete_paths(self):
        path = self.script("bash")
        open(os.path.join(self.tmp, "token.txt"), "w").close()
        done = subprocess.run(
            ["bash", "--norc", "-c", "source %s; COMP_WORDS=(quorvantis --token-file %s/tok); "
             "COMP_CWORD=2; _quorvantis; echo \"${COMPREPLY[*]}\"" % (path, self.tmp)],
            capture_output=True, timeout=TIMEOUT)
        self.assertEqual(done.stdout.decode().strip(), os.path.join(self.tmp, "token.txt"))


def zsh_listing(fpath, line, home):
    """What an interactive zsh (started with -f, then compinit) lists when
    `line` is typed and Tab pressed."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execvpe("zsh", ["zsh", "-f", "-i"],
                   {"TERM": "dumb", "PATH": os.environ["PATH"], "HOME": home})

    def read_until(marker, seconds):
        buf, end = b"", time.time() + seconds
        while time.time() < end and marker not in buf:
            if select.select([fd], [], [], 0.1)[0]:
                try:
                    buf += os.read(fd, 65536)
                except OSError:
                    break
        return buf

    try:
        os.write(fd, ("PS1='READY> '; fpath=(%s $fpath); autoload -Uz compinit; compinit -u -D; "
                      "LISTMAX=0\n" % fpath).encode())
        read_until(b"READY> ", TIMEOUT)
        os.write(fd, line.encode() + b"\t")
        # The listing, then the prompt again with the line.
        out = read_until(b"READY> " + line.encode(), 5).decode(errors="replace")
    finally:
        os.write(fd, b"\x03exit\n")
        os.close(fd)
        os.waitpid(pid, 0)
    # zsh rings the bell before it lists; no bell, no listing.
    at = out.rfind(line + "\x07")
    return out[at + len(line):] if at >= 0 else ""


class ZshTest(Case):
    def test_compinit_registers_and_completes(self):
        self.script("zsh")
        done = subprocess.run(
            ["zsh", "-f", "-c", "fpath=(%s $fpath); autoload -Uz compinit; compinit -u -D; "
             "print -r -- $_comps[quorvantis]; autoload +X _quorvantis" % self.tmp],
            capture_output=True, timeout=TIMEOUT, env=dict(os.environ, HOME=self.tmp))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.decode(), "_quorvantis\n")
        cases = [
            ("quorvantis --dp ", {"dtls", "quic", "ws"}),
            ("quorvantis config ", {"add-authtoken", "check"}),
            ("quorvantis completion ", {"bash", "zsh", "fish", "powershell"}),
            ("quorvantis ", {"config", "start", "service", "status", "completion", "about", "version",
                             "http", "udp"}),
            ("quorvantis service ", {"install", "uninstall", "start", "stop", "status"}),
        ]
        for line, want in cases:
            with self.subTest(line=line):
                words = set(re.findall(r"[a-z][a-z-]*", zsh_listing(self.tmp, line, self.tmp)))
                self.assertLessEqual(want, words)


class FishTest(Case):
    def test_parses_and_completes(self):
        path = self.script("fish")
        done = subprocess.run(["fish", "--no-config", "-n", path], capture_output=True,
                              timeout=TIMEOUT)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        cases = [
            ("quorvantis --dp ", ["dtls", "quic", "ws"]),
            ("quorvantis -protocol ", ["http", "https", "tcp", "udp"]),
            ("quorvantis config ", ["add-authtoken", "check"]),
            ("quorvantis config check ", []),
            ("quorvantis service ", ["install", "start", "status", "stop", "uninstall"]),
            ("quorvantis service start --", ["--name", "--print", "--user"]),
            ("quorvantis completion ", ["bash", "fish", "powershell", "zsh"]),
            ("quorvantis --watch-i", ["--watch-interval"]),
        ]
        for line, want in cases:
            with self.subTest(line=line):
                done = subprocess.run(
                    ["fish", "--no-config", "-c", "source %s; complete -C '%s'" % (path, line)],
                    capture_output=True, timeout=TIMEOUT)
                got = sorted(l.split("\t")[0] for l in done.stdout.decode().splitlines())
                self.assertEqual(got, want)


class CommandsTest(Case):
    def test_new_first_words(self):
        rc, out, err = run("about")
        self.assertEqual((rc, err), (0, ""))
        self.assertRegex(out, r"^quorvantis-client \S+\ncommit: +\S+\nbuilt: +\d{4}-\d\d-\d\d\n")
        rc, out, err = run("about", "--json")
        self.assertEqual((rc, err), (0, ""))
        about = json.loads(out)
        self.assertEqual(about["version"], run("--version")[1].split()[1])
        self.assertEqual(about["os"], "linux")
        for args, usage in [
                (["completion"], "usage: quorvantis completion <bash|zsh|fish|powershell>\n"),
                (["completion", "tcsh"], "usage: quorvantis completion <bash|zsh|fish|powershell>\n"),
                (["about", "--yaml"], "usage: quorvantis about [--json]\n")]:
            with self.subTest(args=args):
                self.assertEqual(run(*args), (2, "", usage))
        # Only in first place: later it stays a positional word that is ignored,
        # so an option error still reports the option.
        rc, _, err = run("--bogus", "about")
        self.assertEqual(rc, 2)
        self.assertTrue(err.startswith("flag provided but not defined: -bogus\n"), err)


if __name__ == "__main__":
    unittest.main()
