"""Drives the line editor's test driver (out/TREE/kx-lineedit) on a real
pseudo-terminal, byte for byte, and on a tmux screen."""
import fcntl
import os
import pathlib
import select
import shutil
import signal
import struct
import subprocess
import termios
import time

from conftest import child_env

TIMEOUT = 20


def fixed_env(extra=None):
    env = child_env({})
    for name in list(env):
        if name.startswith(("LC_", "COLUMNS", "LINES")) or name in ("LANG", "PATH", "HOME"):
            env.pop(name)
    env.update({"PATH": "/usr/bin:/bin", "TERM": "xterm", "HOME": "/nonexistent", "LANG": "C"})
    env.update(extra or {})
    return env


def set_size(fd, rows, cols):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


def _make_controlling_tty():
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def _make_controlling_tty_ignoring_hangup():
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    _make_controlling_tty()


class Pty:
    """The driver (or argv) on a pseudo-terminal of `cols` columns; `out`
    collects everything it writes, `log` is the driver's result log."""

    def __init__(self, tree, tmp, args=(), cols=80, rows=24, cwd=None, env=None, echo=True,
                 hangup_ignored=False, argv=None):
        self.log = pathlib.Path(tmp) / f"log{time.monotonic_ns()}"
        self.master, self.slave = os.openpty()
        set_size(self.slave, rows, cols)
        if not echo:
            attrs = termios.tcgetattr(self.slave)
            attrs[3] &= ~termios.ECHO
            termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        self.initial_lflag = termios.tcgetattr(self.slave)[3]
        self.proc = subprocess.Popen(
            [str(a) for a in argv] if argv else
            [str(tree.dir / "kx-lineedit"), "-o", str(self.log), *map(str, args)],
            stdin=self.slave, stdout=self.slave, stderr=self.slave, cwd=cwd,
            env=fixed_env(env), start_new_session=True,
            preexec_fn=_make_controlling_tty_ignoring_hangup if hangup_ignored
            else _make_controlling_tty)
        self.out = b""
        self.mark = 0

    def pump(self, wait=0.05):
        r, _, _ = select.select([self.master], [], [], wait)
        if r:
            try:
                self.out += os.read(self.master, 65536)
            except OSError:
                pass

    def expect(self, data, start=None):
        """Waits until `data` appears in the output after `start` (default:
        the mark); returns the position after it."""
        start = self.mark if start is None else start
        deadline = time.monotonic() + TIMEOUT
        while data not in self.out[start:]:
            assert time.monotonic() < deadline, f"waited for {data!r}, got {self.out[start:]!r}"
            self.pump()
        return self.out.index(data, start) + len(data)

    def prompt(self, text=b"> "):
        """Waits for the next prompt and sets the mark after it."""
        self.mark = self.expect(text)
        return self.mark

    def send(self, data):
        os.write(self.master, data)

    def results(self, count):
        """Waits for `count` result lines in the log and returns them all."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            lines = self.log.read_text().splitlines() if self.log.exists() else []
            got = [l for l in lines if l.startswith("rc=")]
            if len(got) >= count:
                return lines
            assert time.monotonic() < deadline, f"log: {lines!r}, output: {self.out!r}"
            self.pump()

    def result(self, index):
        return [l for l in self.results(index + 1) if l.startswith("rc=")][index]

    def output(self, count):
        """Waits for `count` bytes after the mark and returns them (and any
        more that came)."""
        deadline = time.monotonic() + TIMEOUT
        while len(self.out) - self.mark < count:
            assert time.monotonic() < deadline, f"got {self.out[self.mark:]!r}"
            self.pump()
        self.pump(0.05)
        return self.out[self.mark:]

    def finish(self):
        """Waits for the driver to end and returns its exit status."""
        deadline = time.monotonic() + TIMEOUT
        while self.proc.poll() is None:
            assert time.monotonic() < deadline, "driver did not end"
            self.pump()
        before = None
        while before != len(self.out):
            before = len(self.out)
            self.pump(0.02)
        return self.proc.returncode

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)
        os.close(self.slave)

    def drained(self):
        """Waits until the driver has read every byte sent to it."""
        deadline = time.monotonic() + TIMEOUT
        while struct.unpack("i", fcntl.ioctl(self.slave, termios.FIONREAD, b"\0" * 4))[0]:
            assert time.monotonic() < deadline, "the driver does not read"
            self.pump(0.01)

    def slave_lflag(self):
        return termios.tcgetattr(self.slave)[3]


def parse(result):
    """rc and bytes of one log line "rc=N hex=... term=..."."""
    fields = dict(f.split("=", 1) for f in result.split())
    return int(fields["rc"]), bytes.fromhex(fields["hex"]), fields["term"]


class Tmux:
    """The driver as the only pane of a tmux server on a private socket."""

    def __init__(self, tree, tmp, args=(), cols=80, rows=24, cwd=None, env=None):
        self.sock = str(pathlib.Path(tmp) / "tmux.sock")
        self.log = pathlib.Path(tmp) / f"tlog{time.monotonic_ns()}"
        env = fixed_env(env)
        command = ["env", "-i"] + [f"{k}={v}" for k, v in env.items()] + [
            str(tree.dir / "kx-lineedit"), "-o", str(self.log), *map(str, args)]
        # -u: a UTF-8 terminal, whatever the locale.
        self.tmux("-u", "-f", "/dev/null", "new-session", "-d", "-x", str(cols), "-y", str(rows),
                  "-c", str(cwd or tmp), *command)
        self.tmux("set-option", "-g", "window-size", "manual")
        self.tmux("set-option", "-g", "remain-on-exit", "on")

    def tmux(self, *args):
        r = subprocess.run(["tmux", "-S", self.sock, *args], capture_output=True,
                           env={"PATH": "/usr/bin:/bin", "TERM": "xterm"}, timeout=TIMEOUT)
        assert r.returncode == 0, r.stderr
        return r.stdout.decode()

    def keys(self, text):
        self.tmux("send-keys", "-l", text)

    def key(self, *names):
        self.tmux("send-keys", *names)

    def screen(self):
        return self.tmux("capture-pane", "-p").rstrip("\n").split("\n")

    def cursor(self):
        x, y = self.tmux("display-message", "-p", "#{cursor_x} #{cursor_y}").split()
        return int(x), int(y)

    def wait_screen(self, predicate, what):
        deadline = time.monotonic() + TIMEOUT
        while True:
            lines = self.screen()
            if predicate(lines):
                return lines
            assert time.monotonic() < deadline, f"waited for {what}; screen: {lines!r}"
            time.sleep(0.02)

    def wait_results(self, count):
        deadline = time.monotonic() + TIMEOUT
        while True:
            lines = self.log.read_text().splitlines() if self.log.exists() else []
            got = [l for l in lines if l.startswith("rc=")]
            if len(got) >= count:
                return got
            assert time.monotonic() < deadline, f"log: {lines!r}; screen: {self.screen()!r}"
            time.sleep(0.02)

    def close(self):
        subprocess.run(["tmux", "-S", self.sock, "kill-server"], capture_output=True,
                       timeout=TIMEOUT)


def have_tmux():
    return shutil.which("tmux") is not None
