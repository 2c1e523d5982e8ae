"""halt, poweroff and reboot: a signal to init (or to a running linuxrc),
or with -f the kernel's request at once. Always inside a fresh pid
namespace, whose end (SIGHUP for a restart, SIGINT for halt and power-off)
shows what the kernel was asked; never on the host."""
import signal
import time

import pytest

from sandbox import run_in_sandbox
from test_init import HALTED, REBOOTED, gateway, recorder  # noqa: F401 (fixtures)


@pytest.mark.parametrize("applet, status, word", [
    ("halt", HALTED, "halt"),
    ("poweroff", HALTED, "poweroff"),
    ("reboot", REBOOTED, "reboot"),
])
def test_through_init(gateway, applet, status, word):
    g = gateway(f"::once:/sbin/{applet}\n::respawn:/kx/rec idle pause\n")
    g.install("/bin/sh")
    g.boot()
    status_seen, out, err = g.finish()
    assert status_seen == status
    assert b"\rThe system is going down NOW!\n" in err
    assert b"\rRequesting system " + word.encode() + b"\n" in err


@pytest.mark.parametrize("applet, status", [
    ("halt", HALTED), ("poweroff", HALTED), ("reboot", REBOOTED),
])
@pytest.mark.parametrize("options", [["-f"], ["-f", "-n"]])
def test_forced_through_the_kernel(gateway, applet, status, options):
    g = gateway(f"::once:/sbin/{applet} {' '.join(options)}\n::respawn:/kx/rec idle pause\n")
    g.boot()
    status_seen, out, err = g.finish()
    assert status_seen == status
    # init was not asked: no shutdown sequence.
    assert b"going down" not in err and b"Requesting" not in err


def test_delay(gateway):
    g = gateway("::once:/kx/rec before\n::once:/sbin/poweroff -d 2\n")
    g.install("/bin/sh")
    g.boot()
    g.wait_for_tag("before")
    seen = time.monotonic()
    g.wait_for(lambda g: b"going down" in g.log())
    assert time.monotonic() - seen >= 1.5
    status, out, err = g.finish()
    assert status == HALTED


def test_linuxrc_gets_the_signal(gateway):
    """With an initial RAM disk's init running as linuxrc (here process 2),
    the request goes to it, not to process 1."""
    g = gateway("::once:/sbin/halt\n::respawn:/kx/rec idle pause\n")
    g.install("/bin/sh")
    g.boot(argv=("/linuxrc",), pid1=False)
    status, out, err = g.finish()
    assert status == HALTED
    assert b"\rRequesting system halt\n" in err


@pytest.mark.parametrize("args", [["-f"], []])
@pytest.mark.parametrize("applet", ["halt", "poweroff", "reboot"])
def test_unprivileged_fails_with_no(tree, applet, args):
    r = run_in_sandbox(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                        tree.kaltrop, applet, *args])
    assert (r.returncode, r.stdout, r.stderr) == (255, b"", f"{applet}: no\n".encode())


@pytest.mark.parametrize("applet", ["halt", "poweroff", "reboot"])
def test_bad_delay(tree, applet):
    r = run_in_sandbox(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                        tree.kaltrop, applet, "-d", "x"])
    assert (r.returncode, r.stderr) == (1, f"{applet}: invalid number 'x'\n".encode())
