"""kaltrop --install [-s], always into a private root inside a sandbox."""
import os
import shutil

import pytest

from sandbox import run_in_sandbox
from test_dispatch import names

INSTALL_DIRS = ["bin", "sbin", "usr/bin", "usr/sbin"]
# The host's libraries, read-only, so the binary runs inside the private root.
HOST_LIBS = [("/usr/lib", "/usr/lib"), ("/usr/lib64", "/usr/lib64")]


def private_root(tmp_path, tree, dirs=INSTALL_DIRS):
    """A root with the install directories, the libraries the binary needs
    (read-only from the host) and the binary at /kx/kaltrop."""
    root = tmp_path / "root"
    for d in dirs + ["kx", "usr/lib", "usr/lib64"]:
        (root / d).mkdir(parents=True, exist_ok=True)
    for link in ("lib", "lib64"):
        os.symlink(f"usr/{link}", root / link)
    shutil.copy2(tree.kaltrop, root / "kx" / "kaltrop")
    return root


def install(root, *args):
    return run_in_sandbox(["/kx/kaltrop", "--install", *args], root=root, ro_binds=HOST_LIBS)


def installed(root):
    """Every name installed under root, with its link's kind and target."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        if rel.startswith(("kx", "usr/lib", "proc", "dev", "tmp", "var", "run")):
            continue
        for name in filenames + [d for d in dirnames if os.path.islink(os.path.join(dirpath, d))]:
            path = os.path.join(dirpath, name)
            if os.path.islink(path):
                found["/" + os.path.normpath(os.path.join(rel, name))] = ("symlink", os.readlink(path))
            else:
                found["/" + os.path.normpath(os.path.join(rel, name))] = ("hard", os.stat(path).st_ino)
    found.pop("/lib", None)
    found.pop("/lib64", None)
    return found


EXPECTED_HOME = {"[": "/usr/bin", "linuxrc": "", "sh": "/bin", "ping6": "/bin", "rmmod": "/sbin",
                 "killall": "/usr/bin", "traceroute6": "/bin", "smuxctl": "/sbin"}


@pytest.mark.parametrize("symbolic", [False, True], ids=["hard", "symbolic"])
def test_install_links_every_applet(tree, tmp_path, symbolic):
    root = private_root(tmp_path, tree)
    r = install(root, *(["-s"] if symbolic else []))
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    links = installed(root)
    assert sorted(os.path.basename(p) for p in links) == sorted(names(tree))
    binary_ino = os.stat(root / "kx" / "kaltrop").st_ino
    for path, (kind, target) in links.items():
        name = os.path.basename(path)
        if name in EXPECTED_HOME:
            assert path == f"{EXPECTED_HOME[name]}/{name}"
        # The target is where the running binary really is.
        assert (kind, target) == (("symlink", "/kx/kaltrop") if symbolic else ("hard", binary_ino))

    # A second run finds every link in place and says nothing.
    again = install(root, *(["-s"] if symbolic else []))
    assert (again.returncode, again.stderr) == (0, b"")


def test_installed_links_run_their_applets(tree, tmp_path):
    root = private_root(tmp_path, tree)
    assert install(root).returncode == 0
    r = run_in_sandbox(["/usr/bin/[", "a", "=", "a", "]"], root=root, ro_binds=HOST_LIBS)
    assert r.returncode == 0
    r = run_in_sandbox(["/bin/echo", "installed"], root=root, ro_binds=HOST_LIBS)
    assert (r.returncode, r.stdout) == (0, b"installed\n")


def test_install_reports_each_failure_and_still_succeeds(tree, tmp_path):
    # No /sbin: no directory is made, each of its links is reported.
    root = private_root(tmp_path, tree, dirs=["bin", "usr/bin", "usr/sbin"])
    r = install(root)
    assert r.returncode == 0
    sbin = [n for n in names(tree) if n in
            {"arp", "halt", "ifconfig", "init", "insmod", "poweroff", "reboot", "rmmod", "route",
             "smuxctl", "vconfig"}]
    assert r.stderr.decode().splitlines() == [
        f"kaltrop: /sbin/{n}: No such file or directory" for n in sbin]
    assert not (root / "sbin").exists()
    assert (root / "bin" / "cat").exists()
