"""Runs a list of steps inside one sandbox (tools/sandbox starts it there)
and prints what each gave as JSON: the mount tests use it to mount, look
at the mount table and run the applets in one private mount namespace.

usage: mount_steps.py STEPS.json

Each step is an object with one action:
  {"mkdir": PATH}                     make PATH and its parents
  {"write": PATH, "text": TEXT}       write a file (parents made)
  {"remove": PATH}                    remove a file
  {"mount": [SRC, DIR, TYPE, OPTS]}   a mount of the test's own (tmpfs, ext2)
  {"hold": PATH, "mode": "r"|"w"}     keep PATH (a file or a directory) open
                                      until the end: a busy file system
  {"table": true}                     the namespace's /proc/mounts and mountinfo
  {"run": ARGV, "chroot": DIR?, "cwd": DIR?}
                                      run a command; its status, stdout, stderr
  {"miniroot": DIR, "binary": PATH, "devices": [PATH...], "proc": BOOL}
                                      a tmpfs at DIR holding PATH as /kaltrop
                                      and the libraries it loads, proc at
                                      DIR/proc (unless "proc" is false) and
                                      the given device nodes,
                                      so that a chrooted command sees only
                                      file systems of the test's own

A command run in a miniroot may unmount or remount everything it sees; the
runner first checks that all it sees was made here, and refuses otherwise.
"""
import ctypes
import json
import os
import shutil
import stat
import subprocess
import sys

libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                       ctypes.c_char_p]

# Sources of the file systems the runner makes, and the types it makes.
OWN_TYPES = {"tmpfs", "proc", "ext2"}


def do_mount(source, target, fstype, options):
    flags, data = 0, []
    for word in options.split(",") if options else []:
        if word == "ro":
            flags |= 1
        elif word == "nosymfollow":
            flags |= 256
        else:
            data.append(word)
    enc = lambda s: None if s is None else os.fsencode(s)
    if libc.mount(enc(source), enc(target), enc(fstype), flags, enc(",".join(data))) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"mount {source} on {target}: {os.strerror(err)}")


def libraries_of(binary):
    """The shared objects `binary` loads, as ldd names them."""
    out = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    libs = []
    for line in out.splitlines():
        parts = line.split()
        if "=>" in parts:
            path = parts[parts.index("=>") + 1]
            if path.startswith("/"):
                libs.append(path)
        elif parts and parts[0].startswith("/"):
            libs.append(parts[0])
    return libs


def make_miniroot(top, binary, devices, proc):
    os.makedirs(top, exist_ok=True)
    do_mount("kxroot", top, "tmpfs", "mode=755")
    shutil.copy(binary, os.path.join(top, "kaltrop"))
    for lib in libraries_of(binary):
        dest = top + lib
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copy(os.path.realpath(lib), dest)
    for name in ("proc", "etc", "dev", "tmp"):
        os.makedirs(os.path.join(top, name), exist_ok=True)
    if proc:
        do_mount("proc", os.path.join(top, "proc"), "proc", "")
    for dev in devices:
        st = os.stat(dev)
        os.mknod(top + dev, stat.S_IFBLK | 0o600, st.st_rdev)


def check_miniroot(top):
    """Refuses a miniroot that shows a file system this runner did not make."""
    top = os.path.realpath(top)
    with open("/proc/self/mountinfo") as info:
        for line in info:
            fields = line.split()
            point = fields[4].replace("\\040", " ")
            sep = fields.index("-")
            fstype, source = fields[sep + 1], fields[sep + 2]
            if point == top or point.startswith(top + "/"):
                if fstype not in OWN_TYPES or not (source.startswith("kx") or source == "proc"
                                                   or source.startswith("/dev/loop")):
                    raise SystemExit(f"mount_steps: {point} ({fstype} {source}) "
                                     "is not the test's own")


def run_step(step, held):
    if "mkdir" in step:
        os.makedirs(step["mkdir"], exist_ok=True)
        return {}
    if "write" in step:
        os.makedirs(os.path.dirname(step["write"]), exist_ok=True)
        with open(step["write"], "w") as f:
            f.write(step["text"])
        return {}
    if "remove" in step:
        os.unlink(step["remove"])
        return {}
    if "mount" in step:
        do_mount(*step["mount"])
        return {}
    if "hold" in step:
        writing = os.O_WRONLY | os.O_CREAT if step.get("mode") == "w" else os.O_RDONLY
        held.append(os.open(step["hold"], writing, 0o644))
        return {}
    if "table" in step:
        with open("/proc/mounts") as m, open("/proc/self/mountinfo") as i:
            return {"mounts": m.read(), "mountinfo": i.read()}
    if "miniroot" in step:
        make_miniroot(step["miniroot"], step["binary"], step.get("devices", []),
                      step.get("proc", True))
        return {}
    if "run" in step:
        root = step.get("chroot")
        if root:
            check_miniroot(root)

        def enter():
            if root:
                os.chroot(root)
                os.chdir("/")
            elif step.get("cwd"):
                os.chdir(step["cwd"])
        r = subprocess.run(step["run"], capture_output=True, preexec_fn=enter,
                           env=dict(os.environ, **step.get("env", {})))
        return {"status": r.returncode,
                "out": r.stdout.decode("utf-8", "surrogateescape"),
                "err": r.stderr.decode("utf-8", "surrogateescape")}
    raise SystemExit(f"mount_steps: unknown step {step!r}")


def main():
    with open(sys.argv[1]) as f:
        steps = json.load(f)
    held = []
    results = []
    for step in steps:
        results.append(run_step(step, held))
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
