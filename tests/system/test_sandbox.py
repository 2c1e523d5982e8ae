"""The test sandbox itself: what happens inside stays inside."""
import os
import pathlib
import random
import signal
import socket
import subprocess
import tempfile
import uuid

import pytest

from conftest import ROOT, child_env
from sandbox import checkout_entry, run_in_sandbox


def sh(script, **kwargs):
    return run_in_sandbox(["/bin/sh", "-c", script], **kwargs)


def host_mounts():
    # Mount ids and the mounts themselves; any leaked mount changes this.
    return pathlib.Path("/proc/self/mountinfo").read_text()


def sandbox_work_dirs(folder=None):
    folder = pathlib.Path(folder or tempfile.gettempdir())
    return sorted(p.name for p in folder.glob("kx-sandbox.*"))


def host_processes_with(argv):
    wanted = b"\0".join(a.encode() for a in argv) + b"\0"
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if (entry / "cmdline").read_bytes() == wanted:
                    found.append(entry.name)
            except OSError:
                pass
    return found


@pytest.mark.parametrize("directory, options", [
    ("/tmp", {}),
    ("/var", {}),
    ("/run", {}),
    ("/dev/shm", {}),
    ("/etc", {"etc_overlay": True}),
])
def test_writes_stay_inside(directory, options):
    name = f"{directory}/kx-sandbox-test-{uuid.uuid4().hex}"
    result = sh(f"echo inside > {name} && cat {name}", **options)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"inside\n", b"")
    assert not os.path.lexists(name)


def test_etc_overlay_shows_host_files():
    result = sh("cat /etc/hostname /etc/passwd", etc_overlay=True)
    assert result.returncode == 0
    assert result.stdout == pathlib.Path("/etc/hostname").read_bytes() \
        + pathlib.Path("/etc/passwd").read_bytes()


def test_private_directories_start_empty():
    listed = {}
    for folder in ("/tmp", "/var", "/run"):
        names = sh(f"ls -A {folder}").stdout.decode().split()
        listed[folder] = [n for n in names if n != checkout_entry(folder)]
    assert listed == {"/run": [], "/tmp": [], "/var": []}


def test_nothing_left_behind(tmp_path):
    """Mounts, processes, work directories and created mount points all go."""
    (tmp_path / "logs").mkdir()
    (tmp_path / "data").mkdir()
    target = f"/opt/kx-sandbox-test-{uuid.uuid4().hex}/deeper"
    seconds = str(random.randrange(100000, 999999))
    # A temporary folder of this test's own: other runs on the machine make
    # and remove work directories of their own meanwhile.
    (tmp_path / "tmp").mkdir()
    mounts = host_mounts()
    result = sh(f"sleep {seconds} & echo started", etc_overlay=True,
                binds=[(tmp_path / "data", target)], dsl_driver=tmp_path / "logs",
                env={"TMPDIR": str(tmp_path / "tmp")})
    assert (result.returncode, result.stdout) == (0, b"started\n")
    assert host_mounts() == mounts
    assert sandbox_work_dirs(tmp_path / "tmp") == []
    assert host_processes_with(["sleep", seconds]) == []
    assert not os.path.lexists(os.path.dirname(target))


@pytest.mark.parametrize("script, status", [
    ("exit 0", 0),
    ("exit 3", 3),
    ("exit 255", 255),
    ("kill -TERM $$", -signal.SIGTERM),
    ("kill -KILL $$", -signal.SIGKILL),
])
def test_exit_status_passes_through(script, status):
    assert sh(script).returncode == status


def test_standard_streams_pass_through():
    result = sh("cat; echo to-stderr >&2", input=b"to-stdin\n")
    assert (result.stdout, result.stderr) == (b"to-stdin\n", b"to-stderr\n")


@pytest.mark.parametrize("script, options, expected", [
    ("echo $$", {}, b"2\n"),
    ("echo $$", {"pid1": True}, b"1\n"),
    ("hostname", {"hostname": "kx-test-gw"}, b"kx-test-gw\n"),
    ("ls /sys/class/net", {}, b"lo\n"),
    ("cat /sys/class/net/lo/flags", {}, b"0x9\n"),  # IFF_UP | IFF_LOOPBACK
])
def test_fresh_namespaces(script, options, expected):
    result = sh(script, **options)
    assert (result.returncode, result.stdout) == (0, expected)
    assert socket.gethostname() != "kx-test-gw"


@pytest.mark.parametrize("readonly", [False, True])
def test_bind(tmp_path, readonly):
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "given").write_text("from host\n")
    target = f"/opt/kx-sandbox-test-{uuid.uuid4().hex}"
    option = "ro_binds" if readonly else "binds"
    result = sh(f"cat {target}/given; echo new > {target}/made",
                **{option: [(tmp_path / "data", target)]})
    assert result.stdout == b"from host\n"
    assert (b"Read-only file system" in result.stderr) == readonly
    assert (tmp_path / "data" / "made").exists() == (not readonly)
    assert not os.path.lexists(target)


def test_bind_of_a_host_tmp_path(tmp_path):
    """Sources under the host's /tmp stay reachable though /tmp is private."""
    (tmp_path / "file").write_text("host tmp\n")
    result = sh("cat /tmp/seen", binds=[(tmp_path / "file", "/tmp/seen")])
    assert (result.returncode, result.stdout) == (0, b"host tmp\n")


def test_root(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    (root / "marker").write_text("new root\n")
    for link in ("bin", "lib", "lib64", "sbin"):
        if os.path.islink(f"/{link}"):
            (root / link).symlink_to(os.readlink(f"/{link}"))
    before = sorted(p.name for p in root.iterdir())
    result = sh("cat /marker; ls /proc/1/stat /dev/null; echo t > /tmp/t; cat /tmp/t",
                root=root, ro_binds=[("/usr", "/usr")])
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == b"new root\n/dev/null\n/proc/1/stat\nt\n"
    assert sorted(p.name for p in root.iterdir()) == before


@pytest.mark.parametrize("script, expected", [
    ("test -f /proc/tc3162/tcci_cmd && echo yes", b"yes\n"),
    ("ls /proc | grep -x -e 1 -e tc3162 -e self", b"1\nself\ntc3162\n"),
    ("readlink /proc/self/exe", b"/usr/bin/readlink\n"),
    ('read pid rest < /proc/self/stat; test "$pid" = $$ && echo same', b"same\n"),
    ("grep -c '^MemTotal:' /proc/meminfo", b"1\n"),
    # The old root and the sandbox's work directory are gone from view.
    ("grep -q kx-sandbox /proc/self/mountinfo || echo clean", b"clean\n"),
])
def test_driver_serves_proc(tmp_path, script, expected):
    result = sh(script, dsl_driver=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (0, expected, b"")


def test_private_dev(tmp_path):
    """--private-dev: a /dev of the sandbox's own; what is bound onto it
    stays inside."""
    root = tmp_path / "root"
    root.mkdir()
    for link in ("bin", "lib", "lib64", "sbin"):
        if os.path.islink(f"/{link}"):
            (root / link).symlink_to(os.readlink(f"/{link}"))
    (tmp_path / "log").write_text("")
    result = run_in_sandbox(
        ["/bin/sh", "-c", "ls /dev; echo logged > /dev/tty5; ls /dev/pts; echo x > /dev/null"],
        root=root, private_dev=True, ro_binds=[("/usr", "/usr")],
        binds=[(tmp_path / "log", "/dev/tty5")])
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout.split() == [b"fd", b"full", b"null", b"ptmx", b"pts", b"random",
                                     b"shm", b"stderr", b"stdin", b"stdout", b"tty", b"tty5",
                                     b"urandom", b"zero", b"ptmx"]
    assert (tmp_path / "log").read_text() == "logged\n"


def test_console_relays_through_a_terminal_of_its_own():
    """--console on a terminal: the command gets a new pseudo-terminal, what
    it writes reaches the caller's, and the caller's modes come back."""
    import select
    import subprocess
    import termios
    from sandbox import sandbox_argv
    master, slave = os.openpty()
    before = termios.tcgetattr(slave)
    proc = subprocess.Popen(sandbox_argv(["/bin/sh", "-c", "read line; tty; echo got $line"],
                                         console=True),
                            stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
    os.write(master, b"typed\r")
    seen = b""
    try:
        while b"got typed" not in seen:
            assert select.select([master], [], [], 20)[0], seen
            seen += os.read(master, 4096)
        assert proc.wait(timeout=20) == 0
    finally:
        if proc.poll() is None:
            proc.terminate()
            proc.wait()
    own = os.ttyname(slave).encode()
    lines = seen.replace(b"\r", b"").split(b"\n")
    ttys = [line for line in lines if line.startswith(b"/dev/pts/")]
    assert ttys and ttys[0] != own
    assert termios.tcgetattr(slave) == before
    os.close(master)
    os.close(slave)


def test_netns_joins_the_callers_namespace():
    """--netns: the command sees the links of a namespace the caller holds,
    with its own sysfs, and the namespace outlives the sandbox."""
    holder = subprocess.Popen(["unshare", "--net", "--", "sh", "-c",
                               "ip link add kxv0 type veth peer name kxv1 && echo ready && exec sleep 60"],
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        assert holder.stdout.readline() == b"ready\n"
        netns = f"/proc/{holder.pid}/ns/net"
        r = subprocess.run([str(ROOT / "tools" / "sandbox"), "--netns", netns, "--",
                            "sh", "-c", "ls /sys/class/net; cat /sys/class/net/lo/flags"],
                           capture_output=True, env=child_env(None), timeout=60)
        assert (r.returncode, r.stdout) == (0, b"kxv0\nkxv1\nlo\n0x9\n"), r.stderr
        assert not os.path.exists("/sys/class/net/kxv0")
        after = subprocess.run(["nsenter", f"--net={netns}", "ip", "-o", "link", "show", "kxv0"],
                               capture_output=True)
        assert after.returncode == 0
    finally:
        holder.kill()
        holder.wait()
