#!/usr/bin/python3
"""Times a loop of program starts in an interactive shell with job control
on a pseudo-terminal, against the same loop run as a script (-c).
    interactive_loop.py [-n COUNT] SHELL-ARGV...   (e.g. out/current/kaltrop sh)
Prints the wall time of one start in each mode (best of five), and the
interactive shell's own CPU time per start (fork or spawn, wait), taken from
/proc."""
import os
import pty
import select
import subprocess
import sys
import time

count = 2000
args = sys.argv[1:]
if args[:1] == ["-n"]:
    count = int(args[1])
    args = args[2:]
loop = f"i=0; while [ $i -lt {count} ]; do /bin/true; i=$((i+1)); done"
env = {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "ENV": "", "PS1": "P$ ", "TERM": "dumb"}


def cpu(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def interactive():
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(args[0], args + ["-i"], env)
    out = b""

    def until(text):
        nonlocal out
        while text not in out:
            select.select([fd], [], [], 10)
            out += os.read(fd, 65536)
        out = out[out.index(text) + len(text):]

    until(b"P$ ")
    os.write(fd, b"stty -echo\n")
    until(b"P$ ")
    c0 = cpu(pid)
    t0 = time.monotonic()
    os.write(fd, (loop + "; echo E''ND\n").encode())
    until(b"END")
    t = time.monotonic() - t0
    c = cpu(pid) - c0
    os.write(fd, b"exit\n")
    os.waitpid(pid, 0)
    os.close(fd)
    return t, c


def script():
    t0 = time.monotonic()
    subprocess.run(args + ["-c", loop], env=env, check=True)
    return time.monotonic() - t0


runs = [interactive() for _ in range(5)]
best_i = min(t for t, _ in runs)
best_c = min(c for _, c in runs)
best_s = min(script() for _ in range(5))
print(f"interactive (job control): {best_i / count * 1e6:.1f} us per start, "
      f"shell CPU {best_c / count * 1e6:.1f} us")
print(f"script (-c):               {best_s / count * 1e6:.1f} us per start")
