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
        ["KX", "kill", f"-{HOST_NUMBER['USR2']}", "{pid:d}"],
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


def test_kill_minus_one_reaches_every_process_it_may(tree):
    # The scene is process 1 here, which kill(-1) never reaches.
    rep = scene(tree, {"a": sleeper(), "b": sleeper(uid=4321)},
                [["KX", "kill", "-9", "-1"]], dead=["a", "b"], pid1=True)
    assert outcome(rep["results"][0]) == (0, "", "")
    assert rep["fates"] == {"a": "signal SIGKILL", "b": "signal SIGKILL"}


def test_kill_status_counts_the_failures(tree):
    rep = scene(tree, {}, [["KX", "kill", "-0", *["99999"] * 300]])
    status, out, err = outcome(rep["results"][0])
    # The count as the exit status takes it.
    assert (status, out, err.count("\n")) == (300 % 256, "", 300)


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
