"""The shell as people use it at the console: job control on a
pseudo-terminal (stop, bg, fg, jobs, wait and kill with job
specifications, the terminal's foreground group), the mail check before
each prompt, $_, and the "%builtin" and "func" entries of PATH with the
command hash table."""
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from conftest import child_env
from lineedit_pty import Pty

PAD = 33  # job listings start the command text at this column

PEERS = {
    "bash": ["bash", "--posix", "--norc", "--noprofile", "-i"],
    "mksh": ["mksh", "-i"],
    "yash": ["yash", "-o", "posix", "-i"],
}


def run_script(tree, tmp_path, script):
    env = {k: v for k, v in child_env({}).items() if k.startswith(("ASAN", "UBSAN"))}
    env.update({"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "LC_ALL": "C"})
    return subprocess.run([tree.kaltrop, "sh", "-c", script], capture_output=True, cwd=tmp_path,
                          env=env, timeout=60)


def job_line(prefix, text):
    """A job line as `jobs` prints it: the command text at column 33."""
    return prefix + prefix[:0].__class__(b" " if isinstance(prefix, bytes) else " ") * \
        max(PAD - 1 - len(prefix), 0) + text


class Console:
    """A shell on a pseudo-terminal that is its controlling terminal."""

    def __init__(self, tree, tmp_path, argv=None, env=None):
        argv = argv or [tree.kaltrop, "sh", "-i"]
        base = {"PS1": "$ ", "ENV": "", "MAIL": "", "HOME": str(tmp_path)}
        base.update(env or {})
        self.p = Pty(tree, tmp_path, argv=argv, cwd=tmp_path, env=base)
        self.pid = self.p.proc.pid

    def line(self, text, marker):
        """Types a line and waits for `marker` in what follows; returns the
        output from the line up to and including the marker."""
        start = len(self.p.out)
        self.p.send(text + b"\r")
        end = self.p.expect(marker, start)
        self.p.mark = end
        return self.p.out[start:end]

    def to_prompt(self):
        """Waits for the next prompt; returns what came before it, with it."""
        start = self.p.mark
        self.p.prompt(b"$ ")
        return self.p.out[start:self.p.mark]

    def mail(self, word):
        """Runs `echo word` and returns what the shell says before the next
        prompt."""
        self.line(b"echo " + word + b"-$?", word + b"-0\r\n")
        return self.to_prompt()

    def idle(self):
        """The terminal's foreground group once the next prompt is out."""
        self.to_prompt()
        return self.foreground()

    def foreground(self):
        return os.tcgetpgrp(self.p.master)

    def wait_foreground(self, test, what):
        deadline = time.monotonic() + 20
        while not test(self.foreground()):
            assert time.monotonic() < deadline, f"{what}; output: {self.p.out!r}"
            self.p.pump(0.01)
        return self.foreground()

    def close(self):
        self.p.close()


@pytest.fixture
def console(tree, tmp_path):
    opened = []

    def start(**kw):
        c = Console(tree, tmp_path, **kw)
        opened.append(c)
        c.p.prompt(b"$ ")
        return c

    yield start
    for c in opened:
        c.close()


def test_stop_bg_fg_and_the_terminal(console):
    c = console()
    assert c.foreground() == c.pid
    c.p.send(b"sleep 100\r")
    # The job gets the terminal in a process group of its own.
    job = c.wait_foreground(lambda g: g != c.pid, "the job never got the terminal")
    c.p.send(b"\x1a")
    c.p.expect(job_line(b"[1] + Stopped", b"sleep 100") + b"\r\n$ ")
    assert c.foreground() == c.pid
    assert job_line(b"[1] + Stopped", b"sleep 100\r\n") in c.line(b"jobs; echo J-1-$?", b"J-1-0\r\n")
    assert f"{job}\r\n".encode() in c.line(b"jobs -p; echo J-2-$?", b"J-2-0\r\n")
    assert b"[1] sleep 100\r\n" in c.line(b"bg; echo B-$?", b"B-0\r\n")
    assert c.idle() == c.pid
    assert job_line(b"[1] + Running", b"sleep 100\r\n") in c.line(b"jobs; echo J-3-$?", b"J-3-0\r\n")
    # fg names the job, gives it the terminal, and waits for it again.
    c.p.send(b"fg %1\r")
    c.p.expect(b"\r\nsleep 100\r\n")
    assert c.wait_foreground(lambda g: g == job, "fg did not give the terminal") == job
    c.p.send(b"\x1a")
    c.p.expect(job_line(b"[1] + Stopped", b"sleep 100") + b"\r\n$ ")
    assert c.foreground() == c.pid
    # kill %1 signals the job's group; it ends once fg continues it, and
    # the shell reports how it ended.
    c.line(b"kill %1; echo K-$?", b"K-0\r\n")
    out = c.line(b"fg; echo F-$?", b"F-143\r\n")
    assert b"sleep 100\r\nTerminated\r\n" in out
    c.to_prompt()
    assert c.line(b"jobs; echo J-4-$?", b"J-4-0\r\n") == b"jobs; echo J-4-$?\r\nJ-4-0\r\n"
    assert c.idle() == c.pid


def test_a_job_ended_by_the_interrupt_key_interrupts_the_shell(console):
    c = console()
    for line in (b"sleep 100; echo not-after", b"sleep 100 | cat; echo not-after"):
        c.p.send(line + b"\r")
        c.wait_foreground(lambda g: g != c.pid, "the job never got the terminal")
        # The terminal echoes the key once the line editor's modes are gone.
        deadline = time.monotonic() + 20
        while c.p.slave_lflag() != c.p.initial_lflag:
            assert time.monotonic() < deadline, "the terminal stayed raw"
            c.p.pump(0.01)
        c.p.pump(0.05)
        c.p.mark = len(c.p.out)
        c.p.send(b"\x03")
        # The rest of the line does not run; the shell starts a new line
        # for its prompt, and $? is the job's status.
        assert c.to_prompt() == b"^C\r\n$ "
        c.line(b"echo I-$?", b"I-130\r\n")
        c.to_prompt()
    # With a trap, the trap runs and so does the rest of the line.
    c.line(b"trap 'echo TRAPPED' INT", b"\r\n")
    c.to_prompt()
    c.p.send(b"sleep 100; echo after-$?\r")
    c.wait_foreground(lambda g: g != c.pid, "the job never got the terminal")
    c.p.send(b"\x03")
    c.p.expect(b"TRAPPED\r\nafter-130\r\n")
    assert b"not-after\r\n" not in c.p.out.replace(b"echo not-after", b"")


def test_jobs_l_and_p_list_every_process(console):
    c = console()
    c.line(b"sleep 100 | cat & sleep 101 & echo S-$!", b"\r\n")
    c.p.expect(b"S-")
    out = c.line(b"jobs -l; echo L-1-$?", b"L-1-0\r\n").decode()
    # The newest job is current (+), the other previous (-); -l shows every
    # pid of a pipeline, later ones indented under the job number.
    m = re.search(r"\r\n(\[2\] \+ (\d+) Running +sleep 101)\r\n"
                  r"(\[1\] - (\d+) Running +sleep 100 \|)\r\n( +(\d+) +cat)\r\n", out)
    assert m, out
    assert m.group(1).index("sleep") == m.group(3).index("sleep") == m.group(5).index("cat") \
        == PAD - 1
    assert m.group(5).index(m.group(6)) == len("[1]   ")
    last, first = m.group(2), m.group(4)
    assert f"\r\n{last}\r\n{first}\r\n" in c.line(b"jobs -p; echo L-2-$?", b"L-2-0\r\n").decode()
    # -p and -l: the last one given counts.
    assert f"\r\n{last}\r\nL-3" in c.line(b"jobs -l -p %2; echo L-3-$?", b"L-3-0").decode()
    assert f"[2] + {last} Running" in c.line(b"jobs -p -l %+; echo L-4-$?", b"L-4-0").decode()
    # Job specifications: by prefix, by substring, previous; errors.
    assert job_line(b"[2] + Running", b"sleep 101\r\n") in c.line(b"jobs %?101; echo L-5-$?",
                                                                   b"L-5-0")
    assert job_line(b"[1] - Running", b"sleep 100 | cat\r\n") in c.line(b"jobs %-; echo L-6-$?",
                                                                       b"L-6-0")
    assert b"sh: jobs: %sleep: ambiguous\r\nL-7-2" in c.line(b"jobs %sleep; echo L-7-$?",
                                                             b"L-7-2")
    assert b"sh: jobs: No such job: %9\r\nL-8-2" in c.line(b"jobs %9; echo L-8-$?", b"L-8-2")
    assert b"sh: fg: No such job: x\r\n" in c.line(b"fg x; echo L-9-$?", b"L-9-2")
    # kill %n signals the whole pipeline; wait for both jobs.
    c.line(b"kill %1 %2; wait; echo W-$?", b"W-0\r\n")
    report = c.to_prompt().decode()
    assert report == (job_line("[2] + Terminated", "sleep 101\r\n") +
                      job_line("[1] + Terminated", "sleep 100 | cat\r\n$ ")), report
    assert c.line(b"jobs; echo R-1-$?", b"R-1-0\r\n") == b"jobs; echo R-1-$?\r\nR-1-0\r\n"
    assert c.idle() == c.pid
    assert b"No current job" in c.line(b"fg; echo R-2-$?", b"R-2-2")


def signal_sets(c, n):
    out = c.line(b"grep -E '^Sig(Blk|Ign)' /proc/self/status; echo G-%d-$?" % n,
                 b"G-%d-0\r\n" % n).decode()
    return [int(v, 16) for v in re.findall(r"Sig(?:Blk|Ign):\t([0-9a-f]+)\r\n", out)]


@pytest.mark.parametrize("who", ["ours", "bash", "mksh"])
def test_signals_of_a_program_started_under_job_control(tree, tmp_path, who):
    # The interactive shell catches or ignores INT, QUIT, TERM, TSTP and
    # TTOU for itself; its programs get the defaults, except for what a
    # trap of '' ignores (the signals the C library keeps for itself
    # included). Nothing is blocked.
    if who != "ours" and not shutil.which(who):
        pytest.skip(f"{who} is not installed")
    c = Console(tree, tmp_path, argv=None if who == "ours" else PEERS[who])
    try:
        blocked, ignored = signal_sets(c, 1)
        assert (blocked, ignored) == (0, 0)
        c.line(b"trap '' USR1", b"\r\n")
        blocked, ignored = signal_sets(c, 2)
        assert (blocked, ignored) == (0, 1 << (signal.SIGUSR1 - 1))
        if who == "ours":
            # A job's processes take the stop signals' defaults even when
            # the shell has them ignored by a trap (bash passes the trap on).
            c.line(b"trap '' TSTP TTOU", b"\r\n")
            blocked, ignored = signal_sets(c, 3)
            assert (blocked, ignored) == (0, 1 << (signal.SIGUSR1 - 1))
    finally:
        c.close()


def test_a_status_too_long_for_the_column_keeps_a_blank_before_the_text(console):
    # "[1] + pid Profiling timer expired" passes column 33: one blank still
    # comes before the command text.
    c = console()
    out = c.line(b"sh -c 'kill -PROF $$' & wait $!; jobs -l; echo T-$?", b"T-0\r\n").decode()
    m = re.search(r"\r\n\[1\] \+ \d+ Profiling timer expired( *)(\S.*)\r\nT-0", out)
    assert m and m.group(1) == " " and m.group(2).startswith("sh -c "), out


def test_a_job_that_stops_becomes_the_current_job(console):
    c = console()
    c.line(b"sleep 100 & sleep 101 & echo S-$?", b"S-0\r\n")
    out = c.line(b"kill -STOP %1; sleep 0.2; jobs; echo S-1-$?", b"S-1-0\r\n")
    assert (job_line(b"[1] + Stopped (signal)", b"sleep 100\r\n") +
            job_line(b"[2] - Running", b"sleep 101\r\n")) in out
    c.line(b"kill -KILL %1 %2; wait; echo S-2-$?", b"S-2-0\r\n")
    c.line(b"sleep 0.1 & wait $!; echo S-3-$?", b"S-3-0\r\n")


def test_a_finished_job_is_reported_before_the_prompt(console):
    c = console()
    c.line(b"sleep 0.1 &", b"\r\n")
    c.p.prompt(b"$ ")
    time.sleep(0.5)
    c.line(b"echo D-1-$?", b"D-1-0\r\n")
    assert c.to_prompt() == job_line(b"[1] + Done", b"sleep 0.1") + b"\r\n$ "
    c.line(b"(exit 3) & sleep 0.3; echo D-2-$?", b"D-2-0\r\n")
    assert c.to_prompt() == job_line(b"[1] + Done(3)", b"(exit 3)") + b"\r\n$ "
    c.line(b"echo D-3-$?", b"D-3-0\r\n")
    assert c.to_prompt() == b"$ "


def test_exit_with_a_stopped_job_warns_once(console):
    c = console()
    c.p.send(b"sleep 100\r")
    c.wait_foreground(lambda g: g != c.pid, "the job never got the terminal")
    c.p.send(b"\x1a")
    c.p.expect(b"Stopped")
    c.p.prompt(b"$ ")
    assert b"You have stopped jobs.\r\n$ " in c.line(b"exit", b"jobs.\r\n$ ")
    c.p.send(b"exit\r")
    assert c.p.finish() == 0


def test_end_of_file_key_with_ignoreeof_and_with_a_stopped_job(console, tree):
    # Each end-of-file key is one end of input: the shell reminds and reads
    # the next line typed, it does not see the same end of input again.
    c = console()
    c.line(b"set -o ignoreeof; echo E-0", b"E-0\r\n")
    c.p.prompt(b"$ ")
    for i in range(1, 4):
        c.p.send(b"\x04")
        c.p.expect(b"\r\nUse \"exit\" to leave shell.\r\n$ ")
        c.p.mark = len(c.p.out)
        out = c.line(f"echo E-{i}".encode(), f"E-{i}\r\n".encode())
        assert b"Use" not in out
        c.p.prompt(b"$ ")
    assert c.p.out.count(b"Use \"exit\"") == 3
    c.line(b"set +o ignoreeof; sleep 100", b"\r\n")
    c.wait_foreground(lambda g: g != c.pid, "the job never got the terminal")
    c.p.send(b"\x1a")
    c.p.expect(b"Stopped")
    c.p.prompt(b"$ ")
    c.p.send(b"\x04")
    c.p.expect(b"You have stopped jobs.\r\n$ ")
    c.p.mark = len(c.p.out)
    c.p.send(b"\x04")
    # The second one leaves, with the stopped job's status as the last one.
    assert c.p.finish() == 128 + tree.signum("TSTP")


# The same lines give the same results in the peers' interactive shells.
# (A short sleep first lets the background child finish its start: mksh's
# child ignores SIGTERM until it has reset its signals.) yash reports a
# job killed by a signal as 384 plus the signal, and keeps no $_.
WAIT_LINES = [
    (b"sleep 100 & sleep 0.1; kill %1; wait %1; echo W1-$?", b"W1-143\r\n", "signal"),
    (b"sleep 0.1 & wait; echo W2-$?", b"W2-0\r\n", ""),
    (b"wait 1; echo W3-$?", b"W3-127\r\n", ""),
    (b"sleep 100 & sleep 0.1; kill -KILL %1; wait %1; echo W4-$?", b"W4-137\r\n", "signal"),
    (b"(exit 7) & wait $!; echo W5-$?", b"W5-7\r\n", ""),
    (b"sleep 100 & sleep 0.1; kill -TERM %+; wait; echo W6-$?", b"W6-0\r\n", ""),
    (b"echo a b c; echo U1-$_", b"U1-c\r\n", "underscore"),
]


@pytest.mark.parametrize("who", ["ours", *PEERS])
def test_wait_kill_and_underscore_match_the_peers(tree, tmp_path, who):
    if who == "ours":
        argv = None
    elif not shutil.which(PEERS[who][0]):
        pytest.skip(f"{who} is not installed")
    else:
        argv = PEERS[who]
    c = Console(tree, tmp_path, argv=argv)
    try:
        for text, marker, kind in WAIT_LINES:
            if who == "yash" and kind:
                continue
            c.line(text, marker)
        # The shell holds the terminal again once the last command ended.
        c.wait_foreground(lambda g: g == c.pid, "the shell did not take the terminal back")
    finally:
        c.close()


def test_underscore_is_the_last_argument_outside_functions(console, tree, tmp_path):
    c = console()
    c.line(b"echo one two; echo U-$_", b"U-two\r\n")
    c.line(b"f() { echo in f; }; f a b; echo U-$_", b"U-b\r\n")
    c.line(b"nosuchcommand c d; echo U-$_", b"U-d\r\n")
    c.line(b"true; echo U-$_", b"U-true\r\n")
    # A script does not keep it: $_ is what came in the environment.
    r = run_script(tree, tmp_path, 'echo a b; echo "[$_]"')
    assert r.stdout == b"a b\n[]\n"


def test_mail_check_before_each_prompt(console, tmp_path):
    box = tmp_path / "mbox"
    box.write_text("")
    c = console(env={"MAIL": str(box)})
    # Nothing to say until the file changes.
    assert c.mail(b"M-1") == b"$ "
    t = time.time()
    os.utime(box, (t + 10, t + 10))
    assert c.mail(b"M-2") == b"you have mail\r\n$ "
    assert c.mail(b"M-3") == b"$ "
    # MAILPATH wins over MAIL; an entry may carry its own message. Setting
    # the list says nothing by itself.
    a, b = tmp_path / "a", tmp_path / "b"
    a.write_text("")
    b.write_text("")
    c.line(f"MAILPATH='{a}%new in a:{b}'; echo M-4-$?".encode(), b"M-4-0\r\n")
    assert c.to_prompt() == b"$ "
    os.utime(box, (t + 20, t + 20))
    os.utime(a, (t + 20, t + 20))
    assert c.mail(b"M-5") == b"new in a\r\n$ "
    os.utime(b, (t + 30, t + 30))
    assert c.mail(b"M-6") == b"you have mail\r\n$ "
    # A file that goes away and comes back counts as new mail.
    b.unlink()
    assert c.mail(b"M-7") == b"$ "
    b.write_text("x")
    assert c.mail(b"M-8") == b"you have mail\r\n$ "


# ------------------------------------------------ %builtin and func in PATH

@pytest.fixture
def path_dirs(tmp_path):
    bin_dir = tmp_path / "bin"
    fn = tmp_path / "fn"
    bin_dir.mkdir()
    fn.mkdir()
    (bin_dir / "pwd").write_text("#!/bin/sh\necho external pwd\n")
    (bin_dir / "pwd").chmod(0o755)
    (fn / "greet").write_text('echo loading greet\ngreet() { echo hello "$@"; }\n')
    (fn / "broken").write_text("echo loading broken\n")
    return bin_dir, fn


def sh(tree, tmp_path, script):
    r = run_script(tree, tmp_path, script)
    return r.stdout.decode(), r.stderr.decode(), r.returncode


def test_builtin_entry_in_path_places_the_builtins(tree, tmp_path, path_dirs):
    bin_dir, _ = path_dirs
    script = f"""
PATH={bin_dir}:%builtin:/usr/bin:/bin
pwd; type pwd; hash
PATH=%builtin:{bin_dir}:/usr/bin:/bin
pwd; type pwd; hash
PATH={bin_dir}:/usr/bin:/bin
pwd; type pwd
hash -r; hash; echo end
"""
    out, err, status = sh(tree, tmp_path, script)
    assert (out, err, status) == (
        f"external pwd\npwd is a tracked alias for {bin_dir}/pwd\n{bin_dir}/pwd\n"
        f"{tmp_path}\npwd is a shell builtin\n"
        f"{tmp_path}\npwd is a shell builtin\nend\n", "", 0)


def test_hash_builtin_and_path_changes(tree, tmp_path, path_dirs):
    bin_dir, _ = path_dirs
    cat = shutil.which("cat", path="/bin:/usr/bin")
    script = f"""
PATH={bin_dir}:%builtin:/usr/bin:/bin
pwd >/dev/null; cat </dev/null; hash | sort; echo =
hash nosuchthing; echo status $?
PATH={bin_dir}:%builtin:/bin:/usr/bin
hash; echo =
hash -r; hash; hash cat; hash
"""
    out, err, status = sh(tree, tmp_path, script)
    # hash lists programs only (sort is looked up after the fork of the
    # pipeline's first command); a PATH change drops the entries found at
    # or after the first changed entry.
    assert (out, err, status) == (
        f"{bin_dir}/pwd\n/usr/bin/cat\n=\nstatus 1\n"
        f"{bin_dir}/pwd\n=\n{cat}\n", "sh: hash: line 4: nosuchthing: not found\n", 0)


def test_func_entry_in_path_defines_functions(tree, tmp_path, path_dirs):
    _, fn = path_dirs
    script = f"""
PATH={fn}%func:/usr/bin:/bin
greet a b; greet c; type greet
broken; echo not reached
"""
    out, err, status = sh(tree, tmp_path, script)
    # The file is read once; afterwards the name is a function.
    assert (out, err, status) == (
        "loading greet\nhello a b\nhello c\ngreet is a shell function\nloading broken\n",
        f"sh: broken not defined in {fn}/broken\n", 2)
    # "command" ignores functions, so a func entry does not serve it.
    out, err, status = sh(tree, tmp_path, f"PATH={fn}%func:/usr/bin:/bin; command greet x")
    assert (out, status) == ("", 127)
    assert err == "sh: greet: not found\n"


def test_job_texts_keep_double_quotes(console):
    c = console()
    c.line(b"n=100; sleep \"$n\" & sleep \"$(echo 101)\" '1' 2>/dev/null & echo S-$?", b"S-0\r\n")
    out = c.line(b"jobs; echo J-$?", b"J-0\r\n")
    assert job_line(b"[1] - Running", b'sleep "${n}"\r\n') in out, out
    assert job_line(b"[2] + Running", b'sleep "$(...)" "1" 2>/dev/null\r\n') in out, out
    c.line(b"kill %1 %2; wait; echo W-$?", b"W-")


# A job's text shows the command's words and redirections; the assignments
# before the command are not part of it.
JOB_TEXTS = [
    (b"x=1 y=2 sleep 100 >/dev/null", b"sleep 100 1>/dev/null"),
    (b"sleep ${#n}00", b"sleep ${#n}00"),
    (b"sleep 1${#n}0 ${n:-1} ${n%%.*}", b"sleep 1${#n}0 ${n:-1} ${n%%.*}"),
    # without "in" the loop runs over "$@"
    (b"for i; do sleep 100; done", b'for i in "${@}"; do sleep 100; done'),
]


def test_job_texts_of_simple_commands(console):
    c = console()
    c.line(b"n=1; set -- 1; echo S-$?", b"S-0\r\n")
    for i, (line, _) in enumerate(JOB_TEXTS):
        c.line(line + b" & echo B%d-$?" % i, b"B%d-0\r\n" % i)
    out = c.line(b"jobs; echo J-$?", b"J-0\r\n")
    for i, (_, text) in enumerate(JOB_TEXTS):
        mark = b"+" if i == len(JOB_TEXTS) - 1 else b"-" if i == len(JOB_TEXTS) - 2 else b" "
        assert job_line(b"[%d] %s Running" % (i + 1, mark), text + b"\r\n") in out, out
    c.line(b"kill %1 %2 %3 %4; wait; echo W-$?", b"W-")


def test_a_trapped_signal_ends_wait_even_when_a_child_ends_with_it(tree, tmp_path):
    # The sender ends right after sending. On one processor the shell then
    # finds the sender's status before its handler runs: wait must still end
    # at once, with 128 plus the signal, and the trap runs.
    script = """trap 'echo T' USR1
i=0
while [ $i -lt 3 ]; do
  sleep 30 & p=$!
  (while [ "$(cat /proc/$$/wchan)" != do_wait ]; do :; done; sleep 0.1; /bin/kill -USR1 $$) &
  wait $p; echo st=$?
  kill $p; wait
  i=$((i+1))
done"""
    env = {k: v for k, v in child_env({}).items() if k.startswith(("ASAN", "UBSAN"))}
    env.update({"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "LC_ALL": "C"})
    cpu = min(os.sched_getaffinity(0))
    r = subprocess.run([tree.kaltrop, "sh", "-c", script], capture_output=True, cwd=tmp_path,
                       env=env, timeout=120, preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    expected = f"T\nst={128 + tree.signum('USR1')}\n".encode()
    assert (r.stdout, r.stderr, r.returncode) == (expected * 3, b"", 0)
