"""The gateway booted on this PC: ./run.sh and tools/gateway/boot.

Without a terminal the boot runs the start-up script, shows the console
and powers off by itself. On a pseudo-terminal the test is the person at
the console: it presses Enter, works in the gateway's shell and powers
off. Everything happens in the namespaces the boot makes; the temporary
root goes afterwards."""
import os
import pathlib
import re
import select
import signal
import subprocess
import time

import pytest

import conftest
from conftest import ROOT, child_env, run

BOOT = ROOT / "tools" / "gateway" / "boot"
START_UP = [b"rcS: mounting the file systems of /etc/fstab",
            b"rcS: creating /var/run /var/log /var/tmp /var/dns",
            b"rcS: lo is up",
            b"rcS: done"]
SHUTDOWN = [b"stopping the gateway", b"The system is going down NOW!",
            b"Sending SIGTERM to all processes", b"Sending SIGKILL to all processes",
            b"Requesting system poweroff"]


def built(tree, applet):
    """Whether the applet's code has landed (it says so when it has not)."""
    return b"not built yet" not in run([tree.kaltrop, applet], cwd="/", timeout=10).stderr


@pytest.fixture
def shell_built(tree):
    if not built(tree, "sh"):
        pytest.skip("the gateway's start-up script and console need the shell, not built yet")


def only_missing_applets_complain(tree, text):
    for name in re.findall(rb"(\w+): not built yet", text):
        assert not built(tree, name.decode()), text


def gateway_processes(tmpdir):
    """Processes of the gateways whose roots were made under tmpdir."""
    mark = f"{tmpdir}/kx-gateway.".encode()
    found = []
    for entry in pathlib.Path("/proc").glob("[0-9]*"):
        try:
            if mark in (entry / "cmdline").read_bytes():
                found.append(entry.name)
        except OSError:
            pass
    return found


def gateway_roots(tmpdir):
    # Each test boots with a temporary directory of its own, so that a
    # gateway booted elsewhere on the machine meanwhile is not counted.
    return sorted(p.name for p in pathlib.Path(tmpdir).glob("kx-gateway.*"))


def in_order(text, parts):
    at = 0
    for part in parts:
        found = text.find(part, at)
        assert found >= 0, (part, text)
        at = found + len(part)


def test_boot_without_a_terminal(tree, shell_built, tmp_path):
    r = subprocess.run([str(BOOT), "--tree", str(tree.dir)], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       env=child_env({"TMPDIR": str(tmp_path)}),
                       timeout=120)
    assert r.returncode == 0, r.stdout
    in_order(r.stdout, [b"init started: "] + START_UP + SHUTDOWN
             + [b"boot: the gateway has gone down\n"])
    assert (b"kaltrop init and set aff\n" in r.stdout) != tree.legacy
    assert b"Cannot run" not in r.stdout
    only_missing_applets_complain(tree, r.stdout)
    assert gateway_roots(tmp_path) == []


def test_run_sh_boots_without_a_terminal():
    if not built(conftest.Tree("current"), "sh"):
        pytest.skip("the gateway's start-up script needs the shell, not built yet")
    r = subprocess.run([str(ROOT / "run.sh")], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, env=child_env(None), timeout=600)
    assert r.returncode == 0, r.stdout
    in_order(r.stdout, START_UP + SHUTDOWN + [b"boot: the gateway has gone down\n"])


def test_run_sh_runs_one_applet():
    r = subprocess.run([str(ROOT / "run.sh"), "echo", "on", "the", "host"],
                       capture_output=True, env=child_env(None), timeout=600)
    assert (r.returncode, r.stdout) == (0, b"on the host\n")


def end(proc):
    """Ends a boot that is still running, with its sandbox and namespace."""
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


class Console:
    """The far end of the pseudo-terminal the boot runs on."""

    def __init__(self, master):
        self.master = master
        self.seen = b""

    def expect(self, pattern, timeout=30):
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        while True:
            found = regex.search(self.seen)
            if found:
                self.seen = self.seen[found.end():]
                return found
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {pattern!r} in {self.seen!r}")
            if select.select([self.master], [], [], left)[0]:
                try:
                    data = os.read(self.master, 4096)
                except OSError:
                    data = b""
                if not data:
                    raise AssertionError(f"console closed; no {pattern!r} in {self.seen!r}")
                self.seen += data

    def type(self, text):
        os.write(self.master, text)


def test_console_session(tree, shell_built):
    """Enter, a few commands in the gateway's shell, then poweroff."""
    master, slave = os.openpty()
    proc = subprocess.Popen([str(BOOT), "--tree", str(tree.dir)], stdin=slave, stdout=slave,
                            stderr=slave, start_new_session=True,
                            env=child_env({"TERM": "linux"}))
    console = Console(master)
    try:
        console.expect(rb"rcS: done")
        console.expect(rb"Please press Enter to activate this console\. ")
        console.type(b"\r")
        console.expect(rb"gateway# ")
        console.type(b"ps\r")
        console.expect(rb"\binit\b")
        console.expect(rb"gateway# ")
        if built(tree, "ls"):
            console.type(b"ls /var\r")
            console.expect(rb"dns" if built(tree, "mkdir") else rb"log")
        else:
            console.type(b"echo /var/*\r")
            console.expect(rb"/var/dsl-driver\.log" if built(tree, "mkdir") else rb"/var/")
        console.expect(rb"gateway# ")
        console.type(b"mount\r")
        console.expect(rb"/var type tmpfs")
        console.expect(rb"gateway# ")
        # The start-up script brought the loopback interface up.
        console.type(b"ifconfig lo\r")
        console.expect(rb"inet addr:127\.0\.0\.1  Mask:255\.0\.0\.0")
        console.expect(rb"UP LOOPBACK RUNNING  MTU:")
        console.expect(rb"gateway# ")
        # linectl shows the driver's answer with cat.
        console.type(b"linectl info --state\r")
        console.expect(rb"Line state: \w+" if built(tree, "cat") else rb"cat: not built yet")
        console.expect(rb"gateway# ")
        # Ctrl-C reaches the shell's foreground job: the console is the
        # shell's controlling terminal.
        console.type(b"sleep 100\r")
        time.sleep(0.5)
        console.type(b"\x03")
        console.expect(rb"gateway# ", timeout=5)
        # A command that does nothing first: the shell may drop the line
        # that follows an interrupted job.
        console.type(b":\r")
        console.expect(rb"gateway# ")
        console.type(b"echo back $((6 * 7))\r")
        console.expect(rb"back 42")
        console.expect(rb"gateway# ")
        console.type(b"poweroff\r")
        console.expect(rb"The system is going down NOW!")
        console.expect(rb"Requesting system poweroff")
        console.expect(rb"boot: the gateway has gone down")
        assert proc.wait(timeout=30) == 0
    finally:
        end(proc)
        os.close(slave)
        os.close(master)


@pytest.mark.parametrize("command, word", [("reboot", b"reboot"), ("halt", b"halt")])
def test_console_reboot_and_halt_return(tree, command, word, shell_built):
    master, slave = os.openpty()
    proc = subprocess.Popen([str(BOOT), "--tree", str(tree.dir)], stdin=slave, stdout=slave,
                            stderr=slave, start_new_session=True, env=child_env(None))
    console = Console(master)
    try:
        console.expect(rb"Please press Enter to activate this console\. ")
        console.type(b"\r")
        console.expect(rb"gateway# ")
        console.type(command.encode() + b"\r")
        console.expect(rb"Requesting system " + word)
        console.expect(rb"boot: the gateway has gone down")
        assert proc.wait(timeout=30) == 0
    finally:
        end(proc)
        os.close(slave)
        os.close(master)


def test_terminal_that_goes_away_ends_the_gateway(tree, tmp_path):
    """Closing the terminal ends the gateway and leaves nothing behind."""
    master, slave = os.openpty()
    proc = subprocess.Popen([str(BOOT), "--tree", str(tree.dir)], stdin=slave, stdout=slave,
                            stderr=slave, start_new_session=True,
                            env=child_env({"TMPDIR": str(tmp_path)}))
    os.close(slave)
    try:
        Console(master).expect(rb"Please press Enter to activate this console\. ")
        os.close(master)
        master = None
        proc.wait(timeout=30)
    finally:
        end(proc)
        if master is not None:
            os.close(master)
    assert gateway_roots(tmp_path) == []
    assert gateway_processes(tmp_path) == []
