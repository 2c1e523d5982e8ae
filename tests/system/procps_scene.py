"""Runs inside a fresh sandbox (its own pid namespace and /proc): starts a
known set of processes, runs the given commands against them and prints one
JSON report on standard output.

usage: procps_scene.py REQUEST_JSON

The request names the processes to start ("procs": name -> how) and the
commands to run ("commands": each {"argv": [...], "executable": path or
null, "env": {...}}). In every argument "{pid:NAME}" becomes the pid of
process NAME. "dead": names of processes the commands are expected to end;
the scene waits for those before it reports. The report holds the pids, each
command's status and output, each process's fate (alive, or the signal or
status it ended with) and procps-ng's "ps -eo pid=,vsz=" taken after the
commands.

Process kinds (the "how" of a process):
  {"argv": [...], "executable": path}     a plain process (sleep, usually)
  ... "link": NAME                        started through a symlink NAME to
                                          the executable in the scene folder
  ... "uid": N                            run as user N (setpriv)
  ... "nice": N                           at nice value N
  ... "stop": true                        stopped with SIGSTOP
  ... "zombie": true                      exits at once and is never reaped
  ... "session": true                     leads a session and process group
"""
import json
import os
import re
import signal
import subprocess
import sys
import time

SCENE = "/tmp/scene"


def substitute(text, pids):
    return re.sub(r"\{pid:([^}]+)\}", lambda m: str(pids[m.group(1)]), text)


def state_of(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return None
    return chr(stat[stat.rindex(b")") + 2])


def wait_until(check, what, limit=10.0):
    end = time.monotonic() + limit
    while not check():
        if time.monotonic() > end:
            raise SystemExit(f"scene: {what} did not happen")
        time.sleep(0.005)


def start(name, how):
    argv = list(how["argv"])
    executable = how.get("executable")
    if how.get("link"):
        link = os.path.join(SCENE, how["link"])
        os.symlink(executable, link)
        executable = link
        if how.get("argv0_is_link"):
            argv[0] = link
    prefix = []
    if "uid" in how:
        uid = how["uid"]
        prefix = ["/usr/bin/setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--"]
    nice = how.get("nice")

    def before():
        if nice is not None:
            os.nice(nice)

    if prefix:
        # setpriv keeps argv[0] only through its own exec of the path.
        proc = subprocess.Popen(prefix + [executable] + argv[1:], preexec_fn=before,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                start_new_session=how.get("session", False))
    else:
        proc = subprocess.Popen(argv, executable=executable, preexec_fn=before,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                start_new_session=how.get("session", False))
    pid = proc.pid
    if how.get("zombie"):
        wait_until(lambda: state_of(pid) == "Z", f"{name} becoming a zombie")
    else:
        # Started once the kernel names it after what it executed.
        comm = os.path.basename(executable)[:15]
        wait_until(lambda: read_comm(pid) == comm, f"{name} starting")
        # Asleep for good: it uses no more CPU time, so top sees none.
        wait_until(lambda: "nanosleep" in read_wchan(pid), f"{name} falling asleep")
        if how.get("stop"):
            os.kill(pid, signal.SIGSTOP)
            wait_until(lambda: state_of(pid) == "T", f"{name} stopping")
    return proc


def read_wchan(pid):
    try:
        with open(f"/proc/{pid}/wchan") as f:
            return f.read()
    except OSError:
        return ""


def read_comm(pid):
    try:
        with open(f"/proc/{pid}/comm", "rb") as f:
            return f.read().rstrip(b"\n").decode(errors="replace")
    except OSError:
        return None


def main():
    request = json.loads(sys.argv[1])
    os.makedirs(SCENE, exist_ok=True)
    for line in request.get("passwd", []):
        with open("/etc/passwd", "a") as f:
            f.write(line + "\n")
    procs, pids = {}, {}
    for name, how in request.get("procs", {}).items():
        procs[name] = start(name, how)
        pids[name] = procs[name].pid

    results = []
    for command in request.get("commands", []):
        argv = [substitute(a, pids) for a in command["argv"]]
        env = dict(os.environ)
        env.update(command.get("env", {}))
        r = subprocess.run(argv, executable=command.get("executable"), capture_output=True,
                           env=env, timeout=60)
        results.append({"argv": argv, "status": r.returncode,
                        "stdout": r.stdout.decode("latin-1"),
                        "stderr": r.stderr.decode("latin-1")})

    for name in request.get("dead", []):
        procs[name].wait(timeout=10)
    fates = {}
    for name, proc in procs.items():
        if request["procs"][name].get("zombie") and state_of(proc.pid) == "Z":
            fates[name] = "zombie"
        elif proc.poll() is None:
            fates[name] = "alive"
        else:
            code = proc.returncode
            fates[name] = f"signal {signal.Signals(-code).name}" if code < 0 else f"exit {code}"
    peer = subprocess.run(["/usr/bin/ps", "-eo", "pid=,vsz="], capture_output=True, text=True)
    vsz = {int(p): int(v) for p, v in (line.split() for line in peer.stdout.splitlines())}
    for proc in procs.values():
        if proc.poll() is None:
            proc.kill()
    json.dump({"pids": pids, "self": os.getpid(), "results": results, "fates": fates,
               "vsz": vsz}, sys.stdout)


if __name__ == "__main__":
    main()
