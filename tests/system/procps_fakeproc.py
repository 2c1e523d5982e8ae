"""Runs inside a fresh sandbox: puts a process table of the test's own
making over /proc and runs one command against it, then prints one JSON
report (status, stdout, stderr) on standard output.

usage: procps_fakeproc.py REQUEST_JSON

The request's "files" maps paths below /proc to contents. A text is a
regular file; a list of texts is a file that yields its first text to the
first reader, the second to the second, and so on (a named pipe behind a
symbolic link that moves on to the next pipe as soon as a reader has opened
one), so a test decides exactly what every scan sees. "owners" maps
directories (and the files in them) to user ids. "/proc/self" still leads to the real process
table, which the C library and the sanitizers read.

"command" is the argument list; with "pty" set, standard input and output
are a pseudo-terminal (raw, with the window size "winsize") and the report's
stdout is everything read from it. "input" is written to the terminal first.
"passwd" lines are added to /etc/passwd (the sandbox's overlay).
"""
import ctypes
import fcntl
import json
import os
import pty
import select
import struct
import subprocess
import sys
import termios
import threading
import tty

FAKE = "/tmp/fakeproc"
REAL = "/run/realproc"
MS_BIND = 4096

libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                       ctypes.c_char_p]


def mount(source, target, fstype, flags):
    if libc.mount(source.encode(), target.encode(), fstype.encode() if fstype else None,
                  flags, None) != 0:
        raise SystemExit(f"fakeproc: mount {target}: {os.strerror(ctypes.get_errno())}")


def serve(path, texts):
    """Hands texts[k] to the k-th reader of path."""
    pipes = [f"{os.path.dirname(path)}/.{os.path.basename(path)}.{k}" for k in range(len(texts))]
    for p in pipes:
        os.mkfifo(p)

    def point(k):
        tmp = path + ".new"
        os.symlink(os.path.basename(pipes[k]), tmp)
        os.rename(tmp, path)

    point(0)

    def writer():
        for k, text in enumerate(texts):
            fd = os.open(pipes[k], os.O_WRONLY)   # a reader has opened this pipe
            if k + 1 < len(texts):
                point(k + 1)                      # later readers get the next one
            os.write(fd, text.encode("latin-1"))
            os.close(fd)

    threading.Thread(target=writer, daemon=True).start()


def build(request):
    os.makedirs(FAKE)
    served = []
    for rel, content in sorted(request["files"].items()):
        path = os.path.join(FAKE, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(content, list):
            served.append((path, content))
        else:
            with open(path, "wb") as f:
                f.write(content.encode("latin-1"))
    os.symlink(REAL + "/self", os.path.join(FAKE, "self"))
    os.symlink(REAL + "/thread-self", os.path.join(FAKE, "thread-self"))
    for path, texts in served:
        serve(path, texts)
    # As in the kernel's table, a process's files have its directory's owner.
    for rel, uid in request.get("owners", {}).items():
        top = os.path.join(FAKE, rel)
        os.chown(top, uid, uid)
        for name in os.listdir(top):
            os.chown(os.path.join(top, name), uid, uid, follow_symlinks=False)


def run_on_pty(argv, request):
    master, slave = pty.openpty()
    tty.setraw(slave)
    rows, cols = request.get("winsize", [24, 80])
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    if request.get("input"):
        os.write(master, request["input"].encode())
    env = dict(os.environ, **request.get("env", {}))
    proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=subprocess.PIPE, env=env)
    os.close(slave)
    out = b""
    while True:
        ready, _, _ = select.select([master], [], [], 60)
        if not ready:
            proc.kill()
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:          # the other side is closed
            break
        if not chunk:
            break
        out += chunk
    err = proc.stderr.read()
    proc.wait()
    return proc.returncode, out, err


def main():
    request = json.loads(sys.argv[1])
    for line in request.get("passwd", []):
        with open("/etc/passwd", "a") as f:
            f.write(line + "\n")
    os.makedirs(REAL)
    mount("proc", REAL, "proc", 0)
    build(request)
    mount(FAKE, "/proc", None, MS_BIND)
    argv = request["command"]
    if request.get("pty"):
        status, out, err = run_on_pty(argv, request)
    else:
        env = dict(os.environ, **request.get("env", {}))
        r = subprocess.run(argv, capture_output=True, env=env, timeout=60)
        status, out, err = r.returncode, r.stdout, r.stderr
    json.dump({"status": status, "stdout": out.decode("latin-1"),
               "stderr": err.decode("latin-1")}, sys.stdout)


if __name__ == "__main__":
    main()
