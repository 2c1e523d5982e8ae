"""init as process 1 of a fresh pid namespace, in a private root with a
private /dev, and halt, poweroff and reboot talking to it.

The programs of the test tables are the recorder (tests/shims/recorder.c):
each start appends a record of how it was started to /kx/rec.log. init's
log device /dev/tty5 and the terminals /dev/tty2 to /dev/tty4 are plain
files of the test bound over the private /dev. The kernel ends the
namespace for a reboot request with SIGHUP to its process 1 and for a halt
or power-off request with SIGINT: that is what the sandbox reports."""
import json
import os
import pathlib
import shutil
import signal
import subprocess
import time

import pytest

from conftest import ROOT, child_env, run
from sandbox import sandbox_argv

HOST_LIBS = [("/usr/lib", "/usr/lib"), ("/usr/lib64", "/usr/lib64")]
# Where the applets the tests use are linked, as kaltrop --install does.
LINKS = {"sbin/init": "init", "linuxrc": "linuxrc", "sbin/halt": "halt",
         "sbin/poweroff": "poweroff", "sbin/reboot": "reboot", "bin/echo": "echo",
         "bin/sleep": "sleep"}
REBOOTED, HALTED = -signal.SIGHUP, -signal.SIGINT


@pytest.fixture(scope="session")
def recorder(tmp_path_factory):
    binary = tmp_path_factory.mktemp("recorder") / "rec"
    subprocess.run(["cc", "-O2", "-o", str(binary), str(ROOT / "tests" / "shims" / "recorder.c")],
                   check=True)
    return binary


class Gateway:
    """A private root with kaltrop, the recorder and an inittab, booted
    with init as process 1 of a sandbox."""

    def __init__(self, tmp_path, tree, recorder, inittab=None, terminals=("tty5",)):
        self.tree = tree
        self.root = tmp_path / "root"
        for d in ("bin", "sbin", "usr/bin", "usr/sbin", "etc/init.d", "kx", "usr/lib",
                  "usr/lib64"):
            (self.root / d).mkdir(parents=True, exist_ok=True)
        for link in ("lib", "lib64"):
            os.symlink(f"usr/{link}", self.root / link)
        shutil.copy2(tree.kaltrop, self.root / "bin" / "kaltrop")
        for path in LINKS:
            os.symlink("/bin/kaltrop", self.root / path)
        shutil.copy2(recorder, self.root / "kx" / "rec")
        if inittab is not None:
            (self.root / "etc" / "inittab").write_text(inittab)
        self.dev = tmp_path / "dev"
        self.dev.mkdir()
        self.binds = []
        for name in terminals:
            (self.dev / name).write_bytes(b"")
            self.binds.append((self.dev / name, f"/dev/{name}"))
        self.proc = None

    def install(self, path, source=None, text=None, mode=0o755):
        """Puts the recorder (or a text) at `path` inside the root."""
        target = self.root / path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        if target.is_symlink():
            target.unlink()
        if text is not None:
            target.write_text(text)
        else:
            shutil.copy2(source or self.root / "kx" / "rec", target)
        target.chmod(mode)

    def boot(self, argv=("/sbin/init",), env=None, stdin=subprocess.DEVNULL,
             stdout=subprocess.PIPE, stderr=subprocess.PIPE, pid1=True, binds=()):
        environment = child_env(None)
        for name in ("TERM", "CONSOLE", "console"):
            environment.pop(name, None)
        environment.update(env or {})
        cmd = sandbox_argv(list(argv), root=self.root, private_dev=True, pid1=pid1,
                           ro_binds=HOST_LIBS, binds=self.binds + list(binds))
        self.proc = subprocess.Popen(cmd, stdin=stdin, stdout=stdout, stderr=stderr,
                                     env=environment)
        return self

    def records(self):
        path = self.root / "kx" / "rec.log"
        if not path.exists():
            return []
        # A record still being appended (a write longer than a page is seen
        # a page at a time) has no newline yet: it is read on the next poll.
        text = path.read_text()
        return [json.loads(line) for line in text[:text.rfind("\n") + 1].splitlines()]

    def tags(self):
        return [r["argv"][1] if len(r["argv"]) > 1 else r["argv"][0] for r in self.records()]

    def wait_for(self, predicate, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = predicate(self)
            if found:
                return found
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"timed out; records: {self.tags()}; log: {self.log()!r}")

    def wait_for_tag(self, tag, count=1, timeout=20):
        return self.wait_for(lambda g: g.tags().count(tag) >= count, timeout)

    def init_pid(self):
        """init's process id as the host sees it."""
        children = pathlib.Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children")
        pids = children.read_text().split()
        assert len(pids) == 1
        return int(pids[0])

    def signal(self, sig):
        os.kill(self.init_pid(), sig)

    def log(self, name="tty5"):
        return (self.dev / name).read_bytes()

    def finish(self, timeout=30):
        """Waits for the namespace to end; returns (status, stdout, stderr)."""
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out, err

    def stop(self):
        """Ends the sandbox at once (it kills the namespace)."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        if self.proc:
            return self.proc.communicate(timeout=30)
        return b"", b""


@pytest.fixture
def gateway(tmp_path, tree, recorder):
    made = []

    def make(inittab=None, **kwargs):
        g = Gateway(tmp_path, tree, recorder, inittab, **kwargs)
        made.append(g)
        return g

    yield make
    for g in made:
        g.stop()


def banner(tree):
    return run([tree.kaltrop]).stdout.split(b"\n")[0].replace(b" multi-call binary", b"")


# ---------------------------------------------------------------- start-up

def test_start_up_order_environment_and_terminals(gateway, tree):
    g = gateway(
        "# the gateway's table\n"
        "   \n"
        "::once:/kx/rec once-1\n"
        "::wait:/kx/rec wait-1\n"
        "  ::sysinit:/kx/rec sysinit-1 sleep:0.3\n"
        "tty3::respawn:/kx/rec respawn-tty3 pause\n"
        "::sysinit:/kx/rec  sysinit-2\t split\n"
        "::respawn:/kx/rec respawn-console pause\n",
        terminals=("tty5", "tty3"))
    g.boot()
    g.wait_for(lambda g: len(g.records()) == 6)
    time.sleep(0.3)
    records = g.records()
    # once starts without a wait, so the respawn entries may record first.
    assert [r["argv"][1] for r in records][:3] == ["sysinit-1", "sysinit-2", "wait-1"]
    assert sorted(r["argv"][1] for r in records[3:]) == \
        ["once-1", "respawn-console", "respawn-tty3"]
    by_tag = {r["argv"][1]: r for r in records}
    # Each start-up entry is waited for before the next begins.
    assert by_tag["sysinit-2"]["time"] - by_tag["sysinit-1"]["time"] >= 0.3
    # Split at blanks and tabs, empty words dropped.
    assert by_tag["sysinit-2"]["argv"] == ["/kx/rec", "sysinit-2", "split"]
    for r in records:
        assert r["ppid"] == 1 and r["sid"] == r["pid"] and r["cwd"] == "/"
        env = r["env"]
        assert (env["HOME"], env["PATH"], env["SHELL"], env["USER"], env["TERM"]) == \
            ("/", "/sbin:/usr/sbin:/bin:/usr/bin", "/bin/sh", "root", "linux")
        assert "RUNLEVEL" not in env
    assert by_tag["respawn-tty3"]["stdin"] == by_tag["respawn-tty3"]["stdout"] == "/dev/tty3"
    assert by_tag["respawn-console"]["stdin"] != "/dev/tty3"
    g.stop()
    log = g.log()
    assert log.startswith(b"\rinit started: " + banner(tree) + b"\n")
    assert b"\rstarting pid %d, tty '/dev/tty3': '/kx/rec'\n" % by_tag["respawn-tty3"]["pid"] in log
    assert b"\rstarting pid %d, tty '': '/kx/rec'\n" % by_tag["sysinit-1"]["pid"] in log


def test_console_output_and_affinity_line(gateway, tree):
    g = gateway("::sysinit:/kx/rec only signal:%d\n" % signal.SIGUSR2)
    status, out, err = g.boot().finish()
    assert status == HALTED
    # The affinity line comes first, on init's standard output, in the
    # current configuration only; pinning to the second processor may fail
    # (one processor) without a word.
    assert out.startswith(b"" if tree.legacy else b"kaltrop init and set aff\n")
    assert out.count(b"kaltrop init and set aff") == (0 if tree.legacy else 1)
    assert err.startswith(b"\rinit started: " + banner(tree) + b"\n")


def test_process_listing_shows_init(gateway):
    g = gateway("::once:/kx/rec once pause\n")
    g.boot(argv=("/sbin/init", "5", "more"))
    g.wait_for_tag("once")
    cmdline = pathlib.Path(f"/proc/{g.init_pid()}/cmdline").read_bytes()
    assert cmdline.rstrip(b"\0") == b"init"
    assert g.records()[0]["env"]["RUNLEVEL"] == "5"


@pytest.mark.parametrize("argument", ["single", "-s", "1"])
def test_single_user(gateway, argument):
    g = gateway("::sysinit:/kx/rec sysinit\n")
    g.install("/bin/sh")
    g.boot(argv=("/sbin/init", argument))
    g.wait_for(lambda g: len(g.records()) >= 2, timeout=10)
    records = g.records()
    # A login shell on the console, again and again; the table is not read.
    assert {r["argv"][0] for r in records} == {"-/bin/sh"}
    assert records[0]["env"]["RUNLEVEL"] == argument
    assert records[1]["time"] - records[0]["time"] >= 0.9


def test_builtin_table(gateway):
    """No /etc/inittab: rcS first, then login shells that ask first on the
    console and on tty2 to tty4."""
    g = gateway(None, terminals=("tty5", "tty2", "tty3", "tty4"))
    g.install("/etc/init.d/rcS")
    g.install("/bin/sh")
    g.boot()
    g.wait_for(lambda g: len(g.records()) >= 5)
    records = g.records()
    assert records[0]["argv"] == ["/etc/init.d/rcS"]
    shells = records[1:5]
    assert [r["argv"] for r in shells] == [["-/bin/sh"]] * 4
    terminals = [r["stdout"] for r in shells]
    assert {"/dev/tty2", "/dev/tty3", "/dev/tty4"} <= set(terminals)
    prompt = b"\nPlease press Enter to activate this console. "
    for name in ("tty2", "tty3", "tty4"):
        assert g.log(name).startswith(prompt)


def test_builtin_table_shutdown_and_restart_entries(gateway):
    """The built-in table's shutdown entry is "umount -a -r" and its restart
    entry "init": SIGQUIT runs the one and re-executes the other."""
    g = gateway(None)
    g.install("/etc/init.d/rcS")
    g.install("/bin/umount")
    g.install("/sbin/init", text="#!/kx/rec\n")
    g.boot(argv=("/bin/kaltrop", "init"))
    g.wait_for(lambda g: len(g.records()) >= 1)
    g.signal(signal.SIGQUIT)
    g.wait_for(lambda g: len(g.records()) >= 3)
    records = g.records()
    assert records[1]["argv"] == ["umount", "-a", "-r"]
    assert records[2]["argv"][:2] == ["/kx/rec", "/sbin/init"]
    assert records[2]["pid"] == 1


# ---------------------------------------------------------------- the table

@pytest.mark.parametrize("line, expected", [
    ("tty2::respawn:/kx/rec 115200 tty2", (["/kx/rec", "115200", "tty2"], "/dev/tty2")),
    ("/dev/tty2::respawn:/kx/rec x", (["/kx/rec", "x"], "/dev/tty2")),
    ("tty2:any:thing:respawn:/kx/rec y", None),  # "thing" is no action
    ("tty2:3 4:respawn:/kx/rec a:b:c", (["/kx/rec", "a:b:c"], "/dev/tty2")),
])
def test_entry_fields(gateway, line, expected):
    g = gateway(line + "\n::once:/kx/rec last\n", terminals=("tty5", "tty2"))
    g.boot()
    g.wait_for_tag("last")
    time.sleep(0.2)
    records = [r for r in g.records() if r["argv"][1:] != ["last"]]
    if expected is None:
        assert records == []
        g.stop()
        assert b"\rBad inittab entry: " + line.encode() + b"\n" in g.log()
        return
    g.wait_for(lambda g: len(g.records()) >= 2)
    r = [r for r in g.records() if r["argv"][1:] != ["last"]][0]
    assert (r["argv"], r["stdout"]) == expected


def test_bad_entries(gateway):
    bad = ["::sysinit:", "tty1:", "::Respawn:/kx/rec x", "nocolon", "a:b", "a:b:", "::bogus:/kx/rec"]
    g = gateway("".join(line + "\n" for line in bad) + "  \t::once:/kx/rec good\n")
    g.boot()
    g.wait_for_tag("good")
    assert g.tags() == ["good"]
    g.stop()
    log = g.log()
    for line in bad:
        assert b"\rBad inittab entry: " + line.encode() + b"\n" in log
    assert log.count(b"Bad inittab entry") == len(bad)


def test_equal_lines_merge_and_null_askfirst(gateway):
    g = gateway("::sysinit:/kx/rec same\n"
                "::once:/kx/rec same\n"         # the later action wins
                "null::askfirst:/kx/rec dropped\n"
                "/dev/null::askfirst:/kx/rec dropped\n"
                "::wait:/kx/rec other\n")
    g.boot()
    g.wait_for_tag("same")
    time.sleep(0.3)
    # once entries run after the wait entries: the merged entry is a once.
    assert g.tags() == ["other", "same"]


def test_over_long_line_is_one_bad_entry(gateway):
    """A line longer than a command may be is refused whole; its tail is not
    run as a command of its own."""
    head = "::once:/kx/rec long "
    tail = "::once:/kx/rec tail-run"
    line = head + "x" * (255 - len(head)) + tail
    g = gateway(line + "\n::once:/kx/rec after\n")
    g.boot()
    g.wait_for_tag("after")
    time.sleep(0.2)
    assert g.tags() == ["after"]
    g.stop()
    assert b"\rBad inittab entry: " + line[:125 - len("Bad inittab entry: ")].encode() in g.log()


@pytest.mark.parametrize("newline", ["\n", ""], ids=["newline", "end of file"])
def test_longest_line_is_taken(gateway, newline):
    head = "::sysinit:/kx/rec "
    word = "y" * (255 - len(head))
    g = gateway("::sysinit:/kx/rec first\n" + head + word + newline)
    g.boot()
    g.wait_for(lambda g: len(g.records()) >= 2)
    assert g.records()[1]["argv"] == ["/kx/rec", word]


def test_shell_characters_go_through_the_shell(gateway):
    g = gateway("::sysinit:echo hi > /dev/console\n"
                "::wait:/kx/rec plain=ok\n"
                "::once:-/kx/rec dash\n")
    g.install("/bin/sh")
    g.boot()
    g.wait_for(lambda g: len(g.records()) >= 3)
    argvs = [r["argv"] for r in g.records()]
    assert argvs == [["/bin/sh", "-c", "exec echo hi > /dev/console"],
                     ["/bin/sh", "-c", "exec /kx/rec plain=ok"],
                     ["-/kx/rec", "dash"]]


def test_shell_entry_with_the_gateway_shell(gateway, tree):
    if b"not built yet" in run([tree.kaltrop, "sh", "-c", ""]).stderr:
        pytest.skip("the shell is not built yet")
    g = gateway("::sysinit:echo from the shell $((6 * 7)) > /kx/out\n::once:/kx/rec after\n")
    os.symlink("/bin/kaltrop", g.root / "bin" / "sh")
    g.boot()
    g.wait_for_tag("after")
    assert (g.root / "kx" / "out").read_text() == "from the shell 42\n"


def test_command_that_cannot_run(gateway):
    g = gateway("::sysinit:/kx/missing arg\n::sysinit:/kx/rec next\n")
    g.boot()
    g.wait_for_tag("next")
    g.stop()
    assert b"\rCannot run '/kx/missing': No such file or directory\n" in g.log()


def test_terminal_that_cannot_be_opened(gateway):
    g = gateway("tty9::sysinit:/kx/rec never\n::sysinit:/kx/rec next\n")
    g.boot()
    g.wait_for_tag("next")
    out, err = g.stop()
    assert g.tags() == ["next"]
    message = b"\rCan't open /dev/tty9: No such file or directory\n"
    assert message in g.log() and message in err


def test_log_device_missing(gateway):
    g = gateway("::sysinit:/kx/rec first\n::sysinit:/kx/rec second\n", terminals=())
    g.boot()
    g.wait_for_tag("second")
    out, err = g.stop()
    lines = err.split(b"\n")
    assert lines[0] == b"init: can't log to /dev/tty5"
    assert lines[1] == b"\rinit started: " + banner(g.tree)
    assert b"\rstarting pid" in err   # tried again for every message


def test_long_log_message_is_cut(gateway):
    command = "/kx/" + "m" * 200
    g = gateway(f"::sysinit:{command}\n::sysinit:/kx/rec next\n")
    g.boot()
    g.wait_for_tag("next")
    g.stop()
    message = ("Cannot run '" + command).encode()[:125]
    assert b"\r" + message + b"\n" in g.log()


# ---------------------------------------------------------------- askfirst

@pytest.mark.parametrize("console", [False, True], ids=["inherited", "CONSOLE"])
def test_askfirst_waits_for_enter_on_a_terminal(gateway, console):
    """askfirst on a pseudo-terminal as init's console: the prompt, then
    nothing until Enter; the console becomes the entry's controlling
    terminal. With CONSOLE set the console is opened without waiting for
    the line, and reads from it must still wait."""
    master, slave = os.openpty()
    rdev = os.fstat(slave).st_rdev
    g = gateway("::askfirst:/kx/rec asked\n")
    if console:
        g.boot(env={"CONSOLE": "/dev/console"}, binds=[(os.ttyname(slave), "/dev/console")],
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    else:
        g.boot(stdin=slave, stdout=slave, stderr=slave)
    seen = b""
    deadline = time.monotonic() + 20
    while b"activate this console. " not in seen and time.monotonic() < deadline:
        seen += os.read(master, 1024)
    assert seen.endswith(b"\r\nPlease press Enter to activate this console. ")
    time.sleep(0.5)
    assert g.tags() == []
    os.write(master, b"\n")
    record = g.wait_for(lambda g: g.records())[0]
    assert record["ctty"] == rdev
    os.close(master)
    os.close(slave)


def test_console_daemons_outlive_the_start_up_script(gateway):
    """Only the console's shells take it as their controlling terminal: a
    process that the start-up script leaves behind gets no hang-up when
    the script ends."""
    master, slave = os.openpty()
    g = gateway("::sysinit:/kx/rec rcS spawn:1\n"
                "::once:-/kx/rec login-shell\n"
                "::respawn:/kx/rec daemon pause\n")
    g.boot(stdin=slave, stdout=slave, stderr=slave)
    try:
        g.wait_for_tag("spawned", timeout=10)
        by_tag = {r["argv"][1]: r for r in g.records()}
        assert by_tag["rcS"]["ctty"] == by_tag["daemon"]["ctty"] == 0
        assert by_tag["login-shell"]["ctty"] == os.fstat(slave).st_rdev
    finally:
        g.stop()
        os.close(master)
        os.close(slave)


# ---------------------------------------------------------------- the main loop

def test_respawn_and_orphans(gateway):
    g = gateway("::respawn:/kx/rec quick sleep:0.2\n"
                "::once:/bin/sleep 0\n")
    g.boot()
    g.wait_for_tag("quick", count=3, timeout=10)
    times = [r["time"] for r in g.records()]
    assert all(b - a >= 0.9 for a, b in zip(times, times[1:]))
    g.stop()
    log = g.log()
    pid = g.records()[0]["pid"]
    assert b"\rprocess '/kx/rec quick sleep:0.2' (pid %d) exited. Scheduling it for restart.\n" \
        % pid in log


def test_failing_respawn_does_not_spin(gateway):
    """A command that fails at once starts about once a second, also while
    reload requests keep arriving."""
    g = gateway("::respawn:/kx/rec fails exit:1\n")
    g.boot()
    g.wait_for_tag("fails")
    start = time.monotonic()
    while time.monotonic() - start < 3:
        g.signal(signal.SIGHUP)
        time.sleep(0.01)
    count = g.tags().count("fails")
    assert count <= 5


def zombies_of_init(g):
    pid = g.init_pid()
    children = pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
    states = []
    for child in children:
        try:
            states.append(pathlib.Path(f"/proc/{child}/stat").read_text().rsplit(") ", 1)[1][0])
        except OSError:
            pass
    return states.count("Z")


@pytest.mark.parametrize("when", ["start-up", "main loop"])
def test_orphans_are_reaped(gateway, when):
    """A grandchild whose parent is gone ends as init's child and is reaped,
    while a start-up entry is waited for and in the main loop."""
    if when == "start-up":
        g = gateway("::sysinit:/kx/rec maker spawn:0.2\n::sysinit:/kx/rec waiting sleep:30\n")
        g.boot()
        g.wait_for_tag("waiting")
    else:
        g = gateway("::once:/kx/rec maker spawn:0.2\n::respawn:/kx/rec idle pause\n")
        g.boot()
        g.wait_for_tag("idle")
    time.sleep(1.2)
    assert zombies_of_init(g) == 0


# ---------------------------------------------------------------- signals

def test_reload(gateway):
    g = gateway("::sysinit:/kx/rec sysinit\n"
                "::respawn:/kx/rec keep pause\n"
                "::respawn:/kx/rec dropped pause\n")
    g.boot()
    g.wait_for(lambda g: {"keep", "dropped"} <= set(g.tags()))
    (g.root / "etc" / "inittab").write_text(
        "::sysinit:/kx/rec sysinit-new\n"
        "::once:/kx/rec once-new\n"
        "::wait:/kx/rec wait-new\n"
        "::respawn:/kx/rec keep pause\n"
        "::respawn:/kx/rec added pause\n")
    g.signal(signal.SIGHUP)
    g.wait_for_tag("added")
    time.sleep(0.5)
    # Start-up entries never run again; the removed entry keeps running.
    assert sorted(g.tags()) == ["added", "dropped", "keep", "sysinit"]
    pid = g.init_pid()
    assert len(pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text().split()) == 3
    g.stop()
    assert b"\rreloading /etc/inittab\n" in g.log()


def test_reload_storm(gateway):
    """Hundreds of reloads while respawn entries exit: every entry keeps
    exactly one instance, none is lost or started twice at once."""
    g = gateway("".join(f"::respawn:/kx/rec r{i} sleep:0.{i}\n" for i in range(1, 6))
                + "::respawn:/kx/rec steady pause\n")
    g.boot()
    g.wait_for(lambda g: len(set(g.tags())) == 6)
    for _ in range(400):
        g.signal(signal.SIGHUP)
        time.sleep(0.005)
    time.sleep(1.5)
    records = g.records()
    tags = [r["argv"][1] for r in records]
    assert tags.count("steady") == 1
    # No two instances of one entry ever overlap: each starts after the
    # previous one's sleep ended.
    for i in range(1, 6):
        times = [r["time"] for r in records if r["argv"][1] == f"r{i}"]
        assert len(times) >= 2
        assert all(b - a >= i / 10 for a, b in zip(times, times[1:]))
    # Every entry still runs after the storm.
    count = len(records)
    g.wait_for(lambda g: len(g.records()) > count + 4, timeout=10)


def test_ctrlaltdel_runs_once(gateway):
    g = gateway("::ctrlaltdel:/kx/rec cad\n::respawn:/kx/rec idle pause\n")
    g.boot()
    g.wait_for_tag("idle")
    g.signal(signal.SIGINT)
    g.wait_for_tag("cad")
    g.signal(signal.SIGINT)
    time.sleep(0.5)
    assert g.tags().count("cad") == 1


def test_stop_and_continue(gateway):
    g = gateway("::respawn:/kx/rec tick exit:0\n")
    g.boot()
    g.wait_for_tag("tick")
    g.signal(signal.SIGTSTP)
    time.sleep(0.3)
    count = g.tags().count("tick")
    time.sleep(2.5)
    assert g.tags().count("tick") <= count + 1
    g.signal(signal.SIGCONT)
    g.wait_for_tag("tick", count=count + 3, timeout=10)


@pytest.mark.parametrize("sig, word, status", [
    (signal.SIGUSR1, "halt", HALTED),
    (signal.SIGUSR2, "poweroff", HALTED),
    (signal.SIGTERM, "reboot", REBOOTED),
])
def test_shutdown_sequence(gateway, tree, sig, word, status):
    g = gateway("::shutdown:/kx/rec shutdown-1\n"
                "::shutdown:/kx/rec shutdown-2\n"
                "::respawn:/kx/rec victim pause\n")
    g.install("/bin/sh")
    g.boot()
    g.wait_for_tag("victim")
    started = time.monotonic()
    g.signal(sig)
    status_seen, out, err = g.finish()
    took = time.monotonic() - started
    assert status_seen == status
    tags = g.tags()
    shells = [r["argv"] for r in g.records() if r["argv"][0] == "/bin/sh"]
    expected_shells = [] if tree.legacy else [["/bin/sh", "-c", "killall radvd"],
                                              ["/bin/sh", "-c", "killall dhcp6c"]]
    expected_shells.append(["/bin/sh", "-c", "killall -SIGUSR1 pppc"])
    assert shells == expected_shells
    assert [t for t in tags if t.startswith("shutdown")] == ["shutdown-1", "shutdown-2"]
    messages = [b"The system is going down NOW!", b"Sending SIGTERM to all processes",
                b"Sending SIGKILL to all processes", b"Requesting system " + word.encode()]
    text = err.split(b"\rinit started: ")[1]
    positions = [text.index(b"\r" + m + b"\n") for m in messages]
    assert positions == sorted(positions)
    assert took >= (5 if tree.legacy else 6) - 0.5


def test_reexecution(gateway):
    g = gateway("::restart:/kx/restarted\n"
                "::shutdown:/kx/rec shutdown\n"
                "tty3::respawn:/kx/rec victim pause\n", terminals=("tty5", "tty3"))
    g.install("/kx/restarted")
    g.install("/bin/sh")
    g.boot()
    g.wait_for_tag("victim")
    g.signal(signal.SIGQUIT)
    status, out, err = g.finish()
    records = g.records()
    last = records[-1]
    assert last["argv"] == ["/kx/restarted"] and last["pid"] == 1
    assert "shutdown" in g.tags()
    # The restarted program has the restart entry's terminal (none here).
    assert status == 0


def test_hangup_during_start_up_reexecutes(gateway):
    g = gateway("::restart:/kx/restarted\n"
                "::sysinit:/kx/rec slow sleep:30\n"
                "::sysinit:/kx/rec never\n")
    g.install("/kx/restarted")
    g.install("/bin/sh")
    g.boot()
    g.wait_for_tag("slow")
    g.signal(signal.SIGHUP)
    status, out, err = g.finish()
    assert g.tags()[-1] == "/kx/restarted" and "never" not in g.tags()


def test_reexecution_without_restart_entry_does_nothing(gateway):
    g = gateway("::respawn:/kx/rec idle pause\n")
    g.boot()
    g.wait_for_tag("idle")
    g.signal(signal.SIGQUIT)
    time.sleep(0.5)
    assert g.proc.poll() is None and g.tags() == ["idle"]


def test_reexecution_that_fails_halts(gateway):
    g = gateway("::restart:/kx/missing\n")
    g.install("/bin/sh")
    g.boot()
    g.wait_for(lambda g: b"init started" in g.log())
    g.signal(signal.SIGQUIT)
    status, out, err = g.finish()
    assert status == HALTED
    assert b"\rCannot run '/kx/missing': No such file or directory\n" in err


def test_zombies_reaped_during_shutdown(gateway):
    g = gateway("::shutdown:/kx/rec shutdown sleep:1.5\n::respawn:/kx/rec victim pause\n")
    g.install("/bin/sh")
    g.boot()
    g.wait_for_tag("victim")
    g.signal(signal.SIGUSR1)
    g.wait_for_tag("shutdown")
    # Past SIGTERM (1.5 s of the shutdown entry and two 1-second sleeps
    # later, one in legacy), into the sleeps before the kernel request.
    time.sleep(4.6)
    assert b"Sending SIGTERM" in g.log()
    assert zombies_of_init(g) == 0
    status, out, err = g.finish()
    assert status == HALTED


# ---------------------------------------------------------------- outside process 1

def test_usage_when_not_process_1(tree):
    started = time.monotonic()
    r = run([tree.kaltrop, "init"], timeout=10)
    assert r.returncode == 1 and time.monotonic() - started < 5
    assert b"Init is the parent of all processes" in r.stderr


def test_q_signals_process_1(gateway):
    """init -q, run by init itself as another process, makes it reload."""
    g = gateway("::respawn:/kx/rec idle pause\n")
    g.boot()
    g.wait_for_tag("idle")
    (g.root / "etc" / "inittab").write_text("::respawn:/kx/rec idle pause\n"
                                            "::respawn:/sbin/init -q\n"
                                            "::respawn:/kx/rec after-q pause\n")
    g.signal(signal.SIGHUP)
    g.wait_for_tag("after-q")
    g.wait_for(lambda g: g.log().count(b"reloading /etc/inittab") >= 3)
    assert g.tags().count("idle") == 1


def test_linuxrc_runs_as_any_process(gateway):
    g = gateway("::sysinit:/kx/rec from-linuxrc\n")
    g.boot(argv=("/linuxrc",), pid1=False)
    record = g.wait_for(lambda g: g.records())[0]
    assert record["argv"] == ["/kx/rec", "from-linuxrc"] and record["ppid"] == 2
