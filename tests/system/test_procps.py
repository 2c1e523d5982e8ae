"""The process tools: kill, killall, pidof, ps and top.

Every run that sends a signal, and every listing that is checked line by
line, happens in a fresh sandbox (its own pid namespace and /proc) holding
only the processes tests/system/procps_scene.py starts there. Only the
rendering of kernel threads is checked against the host's /proc, which is
read and never signalled."""
import json
import os
import pathlib
import re
import signal
import sys

import pytest

from conftest import ROOT, run, run_as
from sandbox import SANDBOX, run_in_sandbox

SCENE = pathlib.Path(__file__).with_name("procps_scene.py")
PY = "/usr/bin/python3"
SLEEP = "/usr/bin/sleep"

# The names of the table, and the host's number of each.
SIGNAL_NAMES = ["HUP", "INT", "QUIT", "ILL", "TRAP", "ABRT", "BUS", "FPE", "KILL", "USR1",
                "SEGV", "USR2", "PIPE", "ALRM", "TERM", "CHLD", "CONT", "STOP", "TSTP", "TTIN",
                "TTOU", "URG", "XCPU", "XFSZ", "VTALRM", "PROF", "WINCH", "POLL", "PWR", "SYS"]
HOST_NUMBER = {name: int(getattr(signal, "SIG" + name)) for name in SIGNAL_NAMES}


def scene(tree, procs=None, commands=(), dead=(), passwd=(), pid1=False):
    """Runs the scene in a sandbox; returns its report. Each command is an
    argument list whose "KX" items become the kaltrop binary; a command may
    be a dict with "argv", "executable" and "env"."""
    def command(c):
        if isinstance(c, dict):
            c = dict(c)
        else:
            c = {"argv": list(c)}
        if c["argv"][0] == "KX":
            c["argv"][0] = str(tree.kaltrop)
        if c.get("executable") == "KX":
            c["executable"] = str(tree.kaltrop)
        c["argv"] = [str(tree.kaltrop) if a == "KX" else a for a in c["argv"]]
        return c

    request = {"procs": procs or {}, "commands": [command(c) for c in commands],
               "dead": list(dead), "passwd": list(passwd)}
    argv = [PY, SCENE, json.dumps(request)]
    r = run_in_sandbox(argv, etc_overlay=True, pid1=pid1, timeout=120)
    assert r.returncode == 0, r.stderr.decode()
    report = json.loads(r.stdout)
    report["argv"] = argv
    return report


def outcome(result):
    return result["status"], result["stdout"], result["stderr"]


def sleeper(**how):
    return {"argv": ["sleep", "1000"], "executable": SLEEP, **how}


# ---------------------------------------------------------------- signal names

def test_kill_l_lists_the_names_in_the_hosts_order(tree):
    expected = sorted(SIGNAL_NAMES, key=HOST_NUMBER.get)
    for applet in ("kill", "killall"):
        r = run([tree.kaltrop, applet, "-l"])
        assert (r.returncode, r.stderr) == (0, b"")
        assert r.stdout.decode().splitlines() == expected
    if os.uname().machine == "x86_64":
        # Slot 16 (the coprocessor's stack fault) has no name.
        assert expected[14:16] == ["TERM", "CHLD"]


MIPS_INCLUDE = pathlib.Path("/usr/mips-linux-gnu/include")


def compile_for_the_gateway(source, tmp_path):
    """Compiles `source` (the table's file or a copy) for 32-bit big-endian
    MIPS Linux, with that target's C library headers."""
    (tmp_path / "kx_config.h").write_text("#pragma once\ninline constexpr bool kx_legacy = 0;\n")
    return run(["clang++", "--target=mips-linux-gnu", "-std=c++20", "-fsyntax-only",
                "-nostdinc++", "-isystem", "/usr/include/c++/12",
                "-isystem", "/usr/include/x86_64-linux-gnu/c++/12", "-isystem", MIPS_INCLUDE,
                "-I", ROOT, "-I", tmp_path, source])


def test_the_gateways_build_has_the_gateways_table(tmp_path):
    # The file checks, when built for MIPS, that each name stands in the
    # gateway's slot (slot 7 empty, HUP to XFSZ): it compiles, and a copy
    # that puts PWR at the number of the unnamed slot does not.
    if not (MIPS_INCLUDE / "signal.h").exists():
        pytest.fail("the MIPS C library headers are missing (tools/setup.sh)")
    source = ROOT / "procps" / "signames.cpp"
    r = compile_for_the_gateway(source, tmp_path)
    assert (r.returncode, r.stderr) == (0, b"")
    moved = tmp_path / "signames.cpp"
    moved.write_text(source.read_text().replace('{SIGPWR, "PWR"}', '{SIGEMT, "PWR"}'))
    r = compile_for_the_gateway(moved, tmp_path)
    assert r.returncode != 0 and b"the gateway's signal numbers" in r.stderr


@pytest.mark.parametrize("args,status,out,err", [
    (["9"], 0, "KILL\n", ""),
    (["137"], 0, "KILL\n", ""),               # an exit status: the low 7 bits
    (["kill"], 0, "9\n", ""),
    (["SIGKILL"], 0, "9\n", ""),
    (["sIgTeRm"], 0, "15\n", ""),
    (["exit"], 0, "0\n", ""),
    (["0"], 0, "EXIT\n", ""),
    (["128"], 0, "EXIT\n", ""),
    (["40"], 0, "40\n", ""),
    (["FOO"], 1, "", "kill: unknown signal 'FOO'\n"),
    ([""], 1, "", "kill: unknown signal ''\n"),
    (["SIG"], 1, "", "kill: unknown signal 'SIG'\n"),
    (["9x"], 1, "", "kill: unknown signal '9x'\n"),
    (["4294967296"], 1, "", "kill: unknown signal '4294967296'\n"),
    (["9", "FOO", "2"], 1, "KILL\n", "kill: unknown signal 'FOO'\n"),
    (["usr1", "2", "hup"], 0, f"{HOST_NUMBER['USR1']}\nINT\n1\n", ""),
])
def test_kill_l_translates(tree, args, status, out, err):
    r = run([tree.kaltrop, "kill", "-l", *args])
    assert (r.returncode, r.stdout.decode(), r.stderr.decode()) == (status, out, err)


@pytest.mark.parametrize("args,err", [
    ([], "kill: you need to specify whom to kill\n"),
    (["-9"], "kill: you need to specify whom to kill\n"),
    (["-TERM"], "kill: you need to specify whom to kill\n"),
    (["-", "1"], "kill: bad signal name ''\n"),
    (["-SIG", "1"], "kill: bad signal name 'SIG'\n"),
    (["-FOO", "1"], "kill: bad signal name 'FOO'\n"),
    (["-q", "1"], "kill: bad signal name 'q'\n"),   # -q belongs to killall
    (["12x"], "kill: bad pid '12x'\n"),
    ([""], "kill: bad pid ''\n"),
    (["-9", "--5"], "kill: bad pid '--5'\n"),
    # -s takes the next word as the signal; alone it is the bad name "s".
    (["-s"], "kill: bad signal name 's'\n"),
    (["-s", "1"], "kill: you need to specify whom to kill\n"),
    (["-s", "FOO", "1"], "kill: bad signal name 'FOO'\n"),
    (["-s", "", "1"], "kill: bad signal name ''\n"),
    (["-s", "-9", "1"], "kill: bad signal name '-9'\n"),
])
def test_kill_refuses_before_sending(tree, args, err):
    # None of these reaches a process: each is refused before any kill().
    r = run([tree.kaltrop, "kill", *args])
    assert (r.returncode, r.stdout, r.stderr.decode()) == (1, b"", err)


def test_killall_q_alone_shows_the_usage(tree):
    r = run_as(tree.kaltrop, "killall", ["-q"])
    assert r.returncode == 1
    assert b"Usage: killall [-l] [-q] [-signal] process-name" in r.stderr


# ---------------------------------------------------------------- kill

def test_kill_sends_by_pid(tree):
    procs = {name: sleeper() for name in "abcdefg"}
    procs["stopped"] = sleeper(stop=True)
    procs["leader"] = sleeper(session=True)
    rep = scene(tree, procs, [
        ["KX", "kill", "{pid:a}"],
        ["KX", "kill", "-sigint", "{pid:b}"],
        ["KX", "kill", "-KILL", "{pid:c}"],
        # A number is the platform's: USR2 is 17 on the target (MIPS).
        ["KX", "kill", f"-{tree.signum('USR2')}", "{pid:d}"],
        ["KX", "kill", "-0", "{pid:e}"],
        ["KX", "kill", "-EXIT", "{pid:e}"],
        ["KX", "kill", "-99", "{pid:e}"],
        ["KX", "kill", "-HUP", "{pid:f}", "x", "99999", "{pid:g}"],
        ["KX", "kill", "-9", "{pid:stopped}"],
        # The shell's kill built-in names a job's process group like this.
        ["KX", "kill", " -{pid:leader}"],
        # Another user may not signal root's processes.
        ["/usr/bin/setpriv", "--reuid=4321", "--regid=4321", "--clear-groups", "KX", "kill",
         "{pid:e}"],
    ], dead=["a", "b", "c", "d", "f", "g", "stopped", "leader"])
    pid = rep["pids"]
    assert [outcome(r) for r in rep["results"]] == [
        (0, "", ""), (0, "", ""), (0, "", ""), (0, "", ""), (0, "", ""), (0, "", ""),
        (1, "", f"kill: cannot kill pid {pid['e']}: Invalid argument\n"),
        (2, "", "kill: bad pid 'x'\nkill: cannot kill pid 99999: No such process\n"),
        (0, "", ""), (0, "", ""),
        (1, "", f"kill: cannot kill pid {pid['e']}: Operation not permitted\n"),
    ]
    assert rep["fates"] == {
        "a": "signal SIGTERM", "b": "signal SIGINT", "c": "signal SIGKILL",
        "d": "signal SIGUSR2", "e": "alive", "f": "signal SIGHUP", "g": "signal SIGHUP",
        "stopped": "signal SIGKILL", "leader": "signal SIGTERM"}


def test_kill_and_killall_take_the_signal_after_s(tree):
    procs = {name: sleeper() for name in "abcde"}
    procs["victim"] = {"argv": ["victim", "1000"], "executable": SLEEP, "link": "victim"}
    procs["quiet"] = {"argv": ["quietone", "1000"], "executable": SLEEP, "link": "quietone"}
    rep = scene(tree, procs, [
        ["KX", "kill", "-s", "INT", "{pid:a}"],
        # A number is the platform's: USR2 is 17 on the target (MIPS).
        ["KX", "kill", "-s", str(tree.signum("USR2")), "{pid:b}"],
        ["KX", "kill", "-s", "sigquit", "{pid:c}", "{pid:d}"],
        ["KX", "kill", "-s", "0", "{pid:e}"],
        ["KX", "kill", "-s", "EXIT", "{pid:e}"],
        # The forms without -s read as they always did: -sigterm is TERM.
        ["KX", "kill", "-sigterm", "{pid:e}"],
        {"argv": ["killall", "-s", "HUP", "victim"], "executable": "KX"},
        {"argv": ["killall", "-q", "-s", "USR1", "quietone", "nosuch"], "executable": "KX"},
        {"argv": ["killall", "-s", "NOSUCH", "victim"], "executable": "KX"},
        {"argv": ["killall", "-s", "HUP"], "executable": "KX"},
    ], dead=["a", "b", "c", "d", "e", "victim", "quiet"])
    assert [outcome(r) for r in rep["results"]] == [
        (0, "", ""), (0, "", ""), (0, "", ""), (0, "", ""), (0, "", ""), (0, "", ""),
        (0, "", ""), (1, "", ""),
        (1, "", "killall: bad signal name 'NOSUCH'\n"),
        (1, "", "killall: you need to specify whom to kill\n"),
    ]
    assert rep["fates"] == {
        "a": "signal SIGINT", "b": "signal SIGUSR2", "c": "signal SIGQUIT",
        "d": "signal SIGQUIT", "e": "signal SIGTERM", "victim": "signal SIGHUP",
        "quiet": "signal SIGUSR1"}


def test_kill_minus_one_reaches_every_process_it_may(tree):
    # The scene is process 1 here, which kill(-1) never reaches.
    rep = scene(tree, {"a": sleeper(), "b": sleeper(uid=4321)},
                [["KX", "kill", "-9", "-1"]], dead=["a", "b"], pid1=True)
    assert outcome(rep["results"][0]) == (0, "", "")
    assert rep["fates"] == {"a": "signal SIGKILL", "b": "signal SIGKILL"}


def test_kill_status_counts_the_failures(tree):
    rep = scene(tree, {}, [["KX", "kill", "-0", *["99999"] * n] for n in (3, 255, 256, 300)])
    got = [outcome(r) for r in rep["results"]]
    # The count of failures, held at 255 so that 256 of them never read as success.
    assert [(s, o, e.count("\n")) for s, o, e in got] == [
        (3, "", 3), (255, "", 255), (255, "", 256), (255, "", 300)]


# ---------------------------------------------------------------- killall

LONG = "a-very-long-command-name"


def killall_procs():
    return {
        "s1": sleeper(),
        "renamed": {"argv": ["mysleeper", "1000"], "executable": SLEEP},
        "long": {"argv": [LONG, "1000"], "executable": SLEEP, "link": LONG,
                 "argv0_is_link": True},
        "other": sleeper(uid=4321),
        "victim": {"argv": ["victim", "1000"], "executable": SLEEP, "link": "victim"},
    }


def test_killall_signals_by_name(tree):
    shell_code = ("import signal, subprocess, sys\n"
                  "got = []\n"
                  "signal.signal(signal.SIGUSR1, lambda *a: got.append('USR1'))\n"
                  f"r = subprocess.run(['killall', '-USR1', 'sh'], executable={str(tree.kaltrop)!r})\n"
                  "print(got, r.returncode)\n")
    rep = scene(tree, killall_procs(), [
        ["KX", "killall", "-q", "nosuch"],
        {"argv": ["killall", "nosuch", "other"], "executable": "KX"},
        ["KX", "killall", "-USR1", LONG[:15]],      # a cut name is not enough
        ["KX", "killall", "-USR2", LONG],
        ["KX", "killall", "mysleeper"],
        # Another user may not signal root's sleepers: one failure each.
        ["/usr/bin/setpriv", "--reuid=4321", "--regid=4321", "--clear-groups", "KX",
         "killall", "-q", "-0", "sleep"],
        ["/usr/bin/setpriv", "--reuid=4321", "--regid=4321", "--clear-groups", "KX",
         "killall", "-HUP", "victim"],
        ["KX", "killall", "-KILL", "sleep"],
        # Started as killall, it finds itself, and spares only itself.
        {"argv": ["killall", "-INT", "killall"], "executable": "KX"},
        # A shell that runs killall sh is signalled too.
        {"argv": ["sh", "-c", shell_code], "executable": PY},
    ], dead=["long", "renamed", "s1", "other"])
    pid = rep["pids"]
    res = [outcome(r) for r in rep["results"]]
    assert res[:5] == [
        (1, "", ""),
        (2, "", "killall: nosuch: no process killed\nkillall: other: no process killed\n"),
        (1, "", f"killall: {LONG[:15]}: no process killed\n"),
        (0, "", ""), (0, "", ""),
    ]
    # s1 and the zombie of "renamed" are root's; "other" is the user's own.
    assert res[5] == (2, "", "")
    assert res[6] == (1, "", f"killall: cannot kill pid {pid['victim']}: Operation not permitted\n")
    assert res[7:] == [(0, "", ""), (0, "", ""), (0, "['USR1'] 0\n", "")]
    assert rep["fates"] == {"s1": "signal SIGKILL", "renamed": "signal SIGTERM",
                            "long": "signal SIGUSR2", "other": "signal SIGKILL",
                            "victim": "alive"}


# ---------------------------------------------------------------- pidof

DEEP = "/" + "p" * 3000 + "/deepname"


def test_pidof(tree):
    procs = {
        "s1": sleeper(), "s2": sleeper(),
        "renamed": {"argv": ["mysleeper", "1000"], "executable": SLEEP},
        "long": {"argv": [LONG, "1000"], "executable": SLEEP, "link": LONG,
                 "argv0_is_link": True},
        # A first argument longer than one read of the command line.
        "deep": {"argv": [DEEP, "1000"], "executable": SLEEP},
        "odd": {"argv": ["x", "1000"], "executable": SLEEP, "link": "a) b",
                "argv0_is_link": True},
        "zombie": {"argv": ["z"], "executable": "/usr/bin/true", "link": "zo\nmbie",
                   "zombie": True},
    }
    names = [["sleep"], ["mysleeper"], [LONG], [LONG[:15]], ["deepname"], ["a) b"],
             ["zo\nmbie"], ["z"], ["nosuch"], ["mysleeper", "nosuch", "deepname", "s"], [],
             ["-x", "sleep"]]
    rep = scene(tree, procs, [["KX", "pidof", *n] for n in names])
    pid = rep["pids"]
    line = lambda *names: " ".join(str(pid[n]) for n in names) + "\n"
    res = [outcome(r) for r in rep["results"]]
    assert res[:-1] == [
        (0, line("deep", "renamed", "s2", "s1"), ""),     # highest pid first
        (0, line("renamed"), ""),
        (0, line("long"), ""),
        (1, "", ""),                                      # the kernel's cut name
        (0, line("deep"), ""),
        (0, line("odd"), ""),
        (0, line("zombie"), ""),                          # a zombie has only its name
        (1, "", ""),
        (1, "", ""),
        (0, line("renamed", "deep"), ""),
        (1, "", ""),
    ]
    assert res[-1][0] == 1 and "Usage: pidof process-name" in res[-1][2]


# ---------------------------------------------------------------- ps

def ps_line(pid, user, vsz, state, cmdline):
    head = (f"{pid:5d} {user:<8s} {vsz:6d} {state} " if vsz
            else f"{pid:5d} {user:<8s}        {state} ")
    return head + cmdline[:79 - len(head)]


def render(argv):
    return "".join(str(a) + " " for a in argv).replace("\n", " ")


def test_ps_lists_every_process(tree):
    procs = {
        "plain": sleeper(),
        "newline": {"argv": ["new\nline", "1000"], "executable": SLEEP},
        "long": {"argv": [LONG, "1000"], "executable": SLEEP, "link": LONG,
                 "argv0_is_link": True},
        "odd": {"argv": ["x", "1000"], "executable": SLEEP, "link": "a) b",
                "argv0_is_link": True},
        "zombie": {"argv": ["z"], "executable": "/usr/bin/true", "link": "zo\nmbie",
                   "zombie": True},
        "stopped": sleeper(stop=True),
        "nice": sleeper(nice=19),
        "prio": sleeper(nice=-5),
        "nobody": sleeper(uid=4321),
        "longuser": sleeper(uid=4322),
        "wide": {"argv": ["/" + "d" * 100 + "/x", "1000"], "executable": SLEEP},
    }
    rep = scene(tree, procs, [["KX", "ps"], ["KX", "ps", "-ef", "--nonsense"]],
                passwd=["averyverylongusername:x:4322:4322::/:/bin/false"])
    pid, vsz = rep["pids"], rep["vsz"]
    out = rep["results"][0]["stdout"]
    assert outcome(rep["results"][0])[0::2] == (0, "")
    lines = out.split("\n")
    assert lines[0] == "  PID  Uid        VSZ Stat Command"
    assert lines[-1] == ""

    def proc_line(name, user="root", state="S  "):
        how = procs[name]
        argv = list(how["argv"])
        if how.get("link") and how.get("argv0_is_link"):
            argv[0] = "/tmp/scene/" + how["link"]
        if "uid" in how:
            argv[0] = how["executable"]     # as setpriv starts it
        return ps_line(pid[name], user, vsz[str(pid[name])], state, render(argv))

    expected = {
        pid["plain"]: proc_line("plain"),
        pid["newline"]: proc_line("newline"),
        pid["long"]: proc_line("long"),
        pid["odd"]: proc_line("odd"),
        pid["zombie"]: ps_line(pid["zombie"], "root", 0, "Z  ", "[zo mbie]"),
        pid["stopped"]: proc_line("stopped", state="T  "),
        pid["nice"]: proc_line("nice", state="S N"),
        pid["prio"]: proc_line("prio", state="S <"),
        pid["nobody"]: proc_line("nobody", user="4321"),
        pid["longuser"]: proc_line("longuser", user="averyverylo"),
        pid["wide"]: proc_line("wide"),
    }
    got = {int(l.split()[0]): l for l in lines[1:-1]}
    for p, line in expected.items():
        assert got.pop(p) == line
    # Left: the sandbox's init (1), the scene (2) and ps itself, whose sizes
    # may change while they run.
    init_argv = [PY, str(SANDBOX), "--etc-overlay", "--", *map(str, rep["argv"])]
    # The scene reads ps's output while ps runs: asleep, or just awake.
    rest = {1: ("S  ", render(init_argv)), rep["self"]: ("[SR]  ", render(rep["argv"]))}
    ps_pid = max(got)
    rest[ps_pid] = ("R  ", render([str(tree.kaltrop), "ps"]))
    assert sorted(got) == sorted(rest)
    for p, (state, cmdline) in rest.items():
        m = re.fullmatch(rf"({p:5d} root +\d+ (...) )(.*)", got[p])
        assert m and re.fullmatch(state, m.group(2)), got[p]
        assert m.group(3) == cmdline[:79 - len(m.group(1))]
    # Lines stay in the scan's order, and arguments change nothing.
    assert [int(l.split()[0]) for l in lines[1:-1]] == sorted(expected.keys() | rest.keys())
    second = rep["results"][1]["stdout"].split("\n")
    assert len(second) == len(lines) and second[0] == lines[0]


# A daemon started as root that changes to another user itself: the kernel
# gives the files of its /proc directory to root, the directory stays its.
DROPPED = ("import os, time\n"
           "os.setgroups([]); os.setresgid(4321, 4321, 4321); os.setresuid(4321, 4321, 4321)\n"
           "time.sleep(1000)\n")


def test_ps_and_top_show_the_owner_of_the_process_directory(tree):
    procs = {"daemon": {"argv": ["python3", "-c", DROPPED], "executable": PY},
             "user": sleeper(uid=4322), "root": sleeper()}
    rep = scene(tree, procs, [["KX", "ps"], ["KX", "top", "-b", "-n", "1"]],
                passwd=["kxdaemon:x:4321:4321::/:/bin/false"])
    pid = rep["pids"]
    (ps_status, ps_out, ps_err), (top_status, top_out, top_err) = map(outcome, rep["results"])
    assert (ps_status, ps_err, top_status, top_err) == (0, "", 0, "")
    ps_users = {int(l.split()[0]): l.split()[1] for l in ps_out.split("\n")[1:-1]}
    top_users = {int(l.split()[0]): l.split()[2] for l in top_out.split("\n")[4:-2]}
    want = {pid["daemon"]: "kxdaemon", pid["user"]: "4322", pid["root"]: "root"}
    assert {p: ps_users[p] for p in want} == want
    assert {p: top_users[p] for p in want} == want


def test_ps_shows_kernel_threads_by_name(tree):
    # The host's /proc, only read: kernel threads own no memory.
    r = run([tree.kaltrop, "ps"])
    assert r.returncode == 0
    lines = r.stdout.decode(errors="replace").split("\n")[1:-1]
    assert re.fullmatch(r"    2 root {12}SW. \[kthreadd\]", lines[1]), lines[1]
    for line in lines:
        assert len(line) <= 79
        if line[15:22] == "       ":
            assert re.fullmatch(r" *\d+ \S+ +(.W.|Z..) \[.*\]", line), line


# ---------------------------------------------------------------- top

FAKEPROC = pathlib.Path(__file__).with_name("procps_fakeproc.py")
HEADER = "  PID  PPID USER     STAT   VSZ %MEM %CPU COMMAND"
LONG_USER = "averyverylongusername:x:4322:4322::/:/bin/false"


def fake_proc(tree, files, args, owners=None, **extra):
    request = {"files": files, "owners": owners or {}, "passwd": [LONG_USER],
               "command": [str(tree.kaltrop), "top", *args], **extra}
    r = run_in_sandbox([PY, FAKEPROC, json.dumps(request)], etc_overlay=True, timeout=120)
    assert r.returncode == 0, r.stderr.decode()
    return json.loads(r.stdout)


def stat_text(pid, comm, state="S", ppid=1, utime=0, stime=0, nice=0, vsz_kib=1000):
    return (f"{pid} ({comm}) {state} {ppid} {pid} {pid} 0 -1 4194304 7 0 0 0 {utime} {stime}"
            f" 0 0 20 {nice} 1 0 100 {vsz_kib * 1024} 25 18446744073709551615 1 1 0 0 0 0"
            " 0 0 0 0 0 0 17 1 0 0 0 0 0\n")


def mem_percent(vsz, total):
    scale, shift = 209715200 // total, 21
    while scale >= 512:
        scale, shift = scale // 4, shift - 2
    return (vsz * scale + (1 << (shift - 1))) >> shift


def cpu_percents(deltas, busy, total):
    """The fixed-point %CPU of each delta, in the 32-bit steps top takes."""
    m = 0xFFFFFFFF
    all_delta = max(sum(deltas), busy)
    scale, shift = ((busy % 65536) * 6400) & m or 1, 6
    while scale < 1 << 30:
        scale, shift = (scale * 4) & m, shift + 2
    scale //= (((total % 65536) * all_delta) & m) or 1
    while scale >= 1024:
        scale, shift = scale // 4, shift - 2
    return [(d * scale + (1 << (shift - 1))) >> shift for d in deltas]


class Proc:
    def __init__(self, pid, comm, cmdline, vsz, ticks, state="S", nice=0, ppid=1, uid=0,
                 user="root"):
        self.pid, self.comm, self.cmdline, self.vsz = pid, comm, cmdline, vsz
        self.ticks, self.state, self.nice, self.ppid, self.uid = ticks, state, nice, ppid, uid
        self.user = user

    def stats(self):
        return [stat_text(self.pid, self.comm, self.state, self.ppid, u, s, self.nice, self.vsz)
                for u, s in self.ticks]

    def shown_state(self):
        return (self.state + (" " if self.vsz or self.state == "Z" else "W")
                + ("<" if self.nice < 0 else "N" if self.nice > 0 else " "))

    def line(self, cpu, total_mem):
        vsz = f"{self.vsz:7d}" if self.vsz < 100000 else f"{self.vsz // 1024:6d}m"
        head = (f"\n{self.pid:5d}{self.ppid:6d} {self.user[:8]:<8s} {self.shown_state()}{vsz}"
                f"{mem_percent(self.vsz, total_mem):4d}%{cpu:4d}% ")
        shown = self.cmdline.replace("\0", " ") if self.cmdline else f"[{self.comm}]"
        return head + shown[:80 - len(head)]


MEMINFO = ("MemTotal:        1000000 kB\nMemFree:          400000 kB\n"
           "MemAvailable:     500000 kB\nBuffers:           20000 kB\n"
           "Cached:           100000 kB\nSwapCached:            0 kB\n")
MEM_LINE = "Mem: 600000K used, 400000K free, 0K shrd, 20000K buff, 100000K cached"
LOADAVG = "0.25 0.50 1.00 2/100 4194303\n"


def table_files(procs, cpu_lines, extra=None):
    files = {"stat": cpu_lines, "meminfo": MEMINFO, "loadavg": LOADAVG, **(extra or {})}
    for p in procs:
        files[f"{p.pid}/stat"] = p.stats()
        files[f"{p.pid}/cmdline"] = p.cmdline
    return files


def cpu_line(user, system, idle, nice=0, iowait=0):
    return f"cpu  {user} {nice} {system} {idle} {iowait} 0 0 0 0 0\n"


def screen(procs, deltas, cpu_text, batch=True):
    cpu = dict(zip((p.pid for p in procs), deltas))
    start = "" if batch else "\033[H\033[J"
    head = "" if batch else "\033[7m"
    tail = "" if batch else "\033[0m"
    return (f"{start}{MEM_LINE}\n{cpu_text}\nLoad average: {LOADAVG[:14]}\n{head}{HEADER}{tail}"
            + "".join(p.line(cpu[p.pid], 1000000) for p in procs)
            + ("\n" if batch else "\r"))


def controlled_table():
    deep = "/usr/sbin/" + "x" * 200 + "\0--flag\0"
    procs = [
        Proc(1, "init", "init\0", 1536, [(10, 5), (20, 5), (20, 5)], ppid=0),
        Proc(100, "big", "big\0-c\0x\0", 150000, [(100, 0), (150, 0), (150, 0)]),
        Proc(200, "worker", "worker\0", 5000, [(0, 0), (20, 10), (20, 10)], uid=4322,
             user="averyverylongusername"),
        Proc(300, "zomb", "", 0, [(5, 0)] * 3, state="Z"),
        Proc(400, "kthr", "", 0, [(100, 0)] * 3),
        Proc(500, "prio", "prio\0", 3000, [(0, 0)] * 3, nice=-5),
        Proc(4194303, "deep", deep, 7000, [(0, 0), (0, 10), (0, 10)], ppid=100),
    ]
    cpus = [cpu_line(1000, 500, 8000, iowait=100), cpu_line(1060, 540, 8100, iowait=100),
            cpu_line(1060, 540, 8100, iowait=100)]
    return procs, cpus


def test_top_screens_over_a_table_the_test_controls(tree):
    procs, cpus = controlled_table()
    by_pid = {p.pid: p for p in procs}
    files = table_files(procs, cpus, {"600/stat": "600 (gone", "600/cmdline": "gone\0"})
    rep = fake_proc(tree, files, ["-b", "-n", "2", "-d", "0"],
                    owners={"200": 4322})
    assert (rep["status"], rep["stderr"]) == (0, "")
    # First screen: 200 ticks, 100 of them busy, all spent by the processes.
    deltas = {1: 10, 100: 50, 200: 30, 300: 0, 400: 0, 500: 0, 4194303: 10}
    percent = dict(zip(deltas, cpu_percents(list(deltas.values()), 100, 200)))
    assert [percent[p] for p in (1, 100, 200, 4194303)] == [5, 25, 15, 5]
    order1 = [100, 200, 4194303, 1, 500, 400, 300]
    first = screen([by_pid[p] for p in order1], [percent[p] for p in order1],
                   "CPU:  30% usr  20% sys   0% nice  50% idle   0% io   0% irq   0% softirq")
    # Second screen: nothing moved at all, and nothing divides by zero.
    order2 = [100, 4194303, 200, 500, 1, 400, 300]
    second = screen([by_pid[p] for p in order2], [0] * 7,
                    "CPU:   0% usr   0% sys   0% nice   0% idle   0% io   0% irq   0% softirq")
    assert rep["stdout"] == first + second + "\n"
    lines = rep["stdout"].split("\n")
    assert max(len(l) for l in lines) == 79
    assert "   146m  15%" in rep["stdout"]


def test_top_on_a_terminal(tree):
    # 25 processes: a terminal shows the 20 busiest, 79 columns wide, whatever
    # the window or the environment say, and reads no key.
    procs = [Proc(10 + i, f"p{i}", f"/bin/p{i}\0" + "a" * i * 5 + "\0", 1000 + i,
                  [(0, 0), (i, 0), (i, 0)]) for i in range(25)]
    cpus = [cpu_line(0, 0, 0), cpu_line(300, 0, 0), cpu_line(300, 0, 0)]
    rep = fake_proc(tree, table_files(procs, cpus), ["-n", "2", "-d", "0"], pty=True,
                    winsize=[10, 40], input="q", env={"COLUMNS": "200", "LINES": "5"})
    assert (rep["status"], rep["stderr"]) == (0, "")
    busiest = sorted(procs, key=lambda p: -p.pid)[:20]
    cpu1 = cpu_percents([p.pid - 10 for p in procs], 300, 300)
    cpu_by_pid = dict(zip((p.pid for p in procs), cpu1))
    first = screen(busiest, [cpu_by_pid[p.pid] for p in busiest],
                   "CPU: 100% usr   0% sys   0% nice   0% idle   0% io   0% irq   0% softirq",
                   batch=False)
    by_vsz = sorted(procs, key=lambda p: -p.vsz)[:20]
    second = screen(by_vsz, [0] * 20,
                    "CPU:   0% usr   0% sys   0% nice   0% idle   0% io   0% irq   0% softirq",
                    batch=False)
    assert rep["stdout"] == first + second + "\n"


@pytest.mark.parametrize("files,err", [
    ({"stat": "cpu  1 2 3 4\n"}, "top: no process info in /proc\n"),
    ({"stat": "intr 5\n", "7/stat": stat_text(7, "x"), "7/cmdline": ""},
     "top: failed to read /proc/stat\n"),
    ({"stat": "cpu  1 2 3\n", "7/stat": stat_text(7, "x"), "7/cmdline": ""},
     "top: failed to read /proc/stat\n"),
    ({"7/stat": stat_text(7, "x"), "7/cmdline": ""},
     "top: can't open 'stat': No such file or directory\n"),
])
def test_top_fails_on_a_broken_table(tree, files, err):
    rep = fake_proc(tree, {"meminfo": MEMINFO, "loadavg": LOADAVG, **files}, ["-b", "-n", "1"])
    assert (rep["status"], rep["stdout"], rep["stderr"]) == (1, "", err)


def test_top_reads_the_old_memory_table(tree):
    procs = [Proc(5, "x", "x\0", 2048, [(0, 0)] * 2)]
    old = ("        total:    used:    free:  shared: buffers:  cached:\n"
           "Mem:  67108864 33554432 33554432 1048576 2097152 4194304\n")
    files = table_files(procs, [cpu_line(1, 1, 1)] * 2, {"meminfo": old})
    rep = fake_proc(tree, files, ["-b", "-n", "1"])
    assert rep["status"] == 0
    assert rep["stdout"].startswith(
        "Mem: 32768K used, 32768K free, 1024K shrd, 2048K buff, 4096K cached\n")
    # MemTotal 65536 KiB: 2048 KiB is 3%.
    assert "\n    5     1 root     S     2048   3%   0% x \n\n" in rep["stdout"]


@pytest.mark.parametrize("args,err", [
    (["-d", "x"], "top: invalid number 'x'\n"),
    (["-n", "-1"], "top: invalid number '-1'\n"),
    (["-d", "65536"], None),
])
def test_top_bad_values(tree, args, err):
    r = run([tree.kaltrop, "top", *args])
    assert (r.returncode, r.stdout) == (1, b"")
    if err:
        assert r.stderr.decode() == err


@pytest.mark.parametrize("args", [["d5"], ["-x"], ["-n"]])
def test_top_usage(tree, args):
    r = run([tree.kaltrop, "top", *args])
    assert (r.returncode, r.stdout) == (1, b"")
    assert b"Usage: top [-b] [-n count] [-d seconds]" in r.stderr


def test_top_in_a_namespace(tree):
    procs = {"plain": sleeper(), "other": sleeper(uid=4322),
             "big": {"argv": ["sleep", "1000"], "executable": SLEEP, "nice": 19}}
    # Reads top's screens (one second apart) until the fourth: a top that
    # stopped after a count of them ends its output before that.
    watch = ("import subprocess, sys\n"
             f"p = subprocess.Popen([{str(tree.kaltrop)!r}, 'top'] + sys.argv[1:],"
             " stdout=subprocess.PIPE)\n"
             "screens = 0\n"
             "while screens < 4:\n"
             "    line = p.stdout.readline()\n"
             "    if not line:\n"
             "        break\n"
             "    screens += line.startswith(b'Load average')\n"
             "alive = p.poll() is None\n"
             "p.kill()\n"
             "p.wait()\n"
             "print(alive, screens)\n")
    rep = scene(tree, procs, [["KX", "top", "-b", "-n", "1"], ["KX", "top", "b", "-n1"],
                              [PY, "-c", watch, "-b", "-d", "1"],
                              [PY, "-c", watch, "-b", "-n", "0", "-d", "1"]],
                passwd=[LONG_USER])
    pid, vsz = rep["pids"], rep["vsz"]
    total = int(re.search(r"MemTotal: +(\d+)", pathlib.Path("/proc/meminfo").read_text())[1])
    status, out, err = outcome(rep["results"][0])
    assert (status, err) == (0, "")
    assert out.endswith("\n\n")
    lines = out.split("\n")
    assert re.fullmatch(r"Mem: \d+K used, \d+K free, \d+K shrd, \d+K buff, \d+K cached",
                        lines[0])
    assert re.fullmatch(r"CPU:" + r"( *\d+% \w+)" * 7, lines[1]) and len(lines[1]) == 72
    # The first 14 bytes of the kernel's loadavg: where they end depends on
    # how many digits the machine's load has just now.
    assert re.fullmatch(r"Load average: \d+\.\d\d [\d. ]+", lines[2])
    assert len(lines[2]) == len("Load average: ") + 14
    assert lines[3] == HEADER
    rows = lines[4:-2]
    # Every process of the namespace, busiest first, then the largest.
    shown = {int(r[:5]): r for r in rows}
    assert sorted(shown) == sorted([1, rep["self"], *pid.values(), max(shown)])
    keys = []
    for r in rows:
        m = re.fullmatch(r" *\d+ +\d+ .{8} ... *(\d+)(m?) *\d+% *(\d+)% .*", r)
        assert m, r
        keys.append((-int(m[3]), -int(m[1]) * (1024 if m[2] else 1)))
    assert keys == sorted(keys)

    def row(name, user, state):
        p = pid[name]
        cmd = "sleep 1000 " if name != "other" else f"{SLEEP} 1000 "
        head = (f"{p:5d}{2:6d} {user:<8s} {state}{vsz[str(p)]:7d}"
                f"{mem_percent(vsz[str(p)], total):4d}%   0% ")
        return head + cmd

    assert shown[pid["plain"]] == row("plain", "root", "S  ")
    assert shown[pid["other"]] == row("other", "averyver", "S  ")
    assert shown[pid["big"]] == row("big", "root", "S N")
    # top in batch mode through the "-" rule; without -n or with -n 0 it goes on.
    assert rep["results"][1]["stdout"].startswith("Mem: ")
    assert rep["results"][2]["stdout"] == "True 4\n"
    assert rep["results"][3]["stdout"] == "True 4\n"
