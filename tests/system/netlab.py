"""The network lab of the netstat, arp, vconfig and smuxctl tests.

On the test's side, lab(tree, request) runs the request in a fresh sandbox
(its own network, mount and pid namespaces, private /run and /tmp) and
returns the report; recorder() gives the LD_PRELOAD ioctl recorder
(tests/shims/ioctl_recorder.c), built once into out/shims.

Inside the sandbox (python3 netlab.py REQUEST_JSON) it works through the
request in order and prints one JSON report:

  "setup":    shell commands that build the links (ip link/addr/netns...);
              each must succeed
  "proc":     {path below /proc: text}: a process table of the test's own
              over /proc, with these files (net/tcp, net/arp...) and nothing
              else but /proc/self (see procps_fakeproc.py)
  "capture":  {"netns": NAME or absent, "ifname": IF}: an ARP listener on
              IF, opened before the commands run
  "commands": [{"argv": [...], "env": {...}, "netns": NAME}]: run in turn;
              their status, stdout and stderr go to the report, and with
              the recorder's KX_IOCTL_LOG in env, the log's text as "ioctls"
  "wait_frames": N: after the commands, wait (at most 20 s) until N ARP
              frames have arrived on the listener
  "after":    shell commands run last, their stdout in the report (the
              kernel's state after the commands)

The report: {"results": [{"status", "stdout", "stderr"}...], "frames":
[hex...], "after": [text...]}; texts are latin-1.
"""
import ctypes
import json
import os
import pathlib
import select
import socket
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
OUT = pathlib.Path(os.environ.get("KX_OUT", ROOT / "out"))
PY = "/usr/bin/python3"
CLONE_NEWNET = 0x40000000
ETH_P_ARP = 0x0806

# The sanitizer build runs with the recorder preloaded before its runtime.
ASAN_WITH_PRELOAD = "exitcode=99:detect_leaks=0:verify_asan_link_order=0"


def recorder(target=False):
    """The path of the built ioctl recorder (rebuilt when its source is newer);
    with `target`, the recorder built for the target's programs."""
    src = ROOT / "tests" / "shims" / "ioctl_recorder.c"
    lib = OUT / "shims" / ("ioctl_recorder-mips.so" if target else "ioctl_recorder.so")
    if not lib.exists() or lib.stat().st_mtime < src.stat().st_mtime:
        lib.parent.mkdir(parents=True, exist_ok=True)
        tmp = lib.with_name(f".{lib.stem}.{os.getpid()}.so")
        subprocess.run(["mips-linux-gnu-gcc" if target else "cc", "-O2", "-shared", "-fPIC",
                        "-Wall", "-Werror", "-o", str(tmp), str(src), "-ldl"], check=True)
        os.rename(tmp, lib)      # parallel builders leave the same file
    return lib


def preload_env(tree, lib, target_lib):
    """Preloads a shim into the tree's programs. A target program is loaded
    by the target's loader inside qemu-user: the shim built for the target
    reaches it through QEMU_SET_ENV, and the emulator (a host program)
    preloads nothing."""
    if tree is not None and tree.target:
        return {"QEMU_SET_ENV": f"LD_PRELOAD={target_lib}"}
    return {"LD_PRELOAD": str(lib)}


def recording_env(log, record, answer=None, tree=None):
    """The environment that preloads the recorder into `tree`'s programs:
    `record` and `answer` map request numbers to sizes and errno values."""
    target = tree is not None and tree.target
    env = preload_env(tree, None if target else recorder(), recorder(True) if target else None)
    env.update({"KX_IOCTL_LOG": str(log),
                "KX_IOCTL_RECORD": ",".join(f"{r:#x}:{n}" for r, n in record.items()),
                "ASAN_OPTIONS": ASAN_WITH_PRELOAD})
    if answer:
        env["KX_IOCTL_ANSWER"] = ",".join(f"{r:#x}:{e}" for r, e in answer.items())
    return env


def recorded(text):
    """The recorder's log as (request, bytes) pairs."""
    pairs = []
    for line in text.splitlines():
        req, _, data = line.partition(" ")
        pairs.append((int(req, 16), bytes.fromhex(data)))
    return pairs


def lab(tree, request, timeout=120):
    """Runs the request in a fresh sandbox; returns the report."""
    from sandbox import run_in_sandbox
    r = run_in_sandbox([PY, str(HERE / "netlab.py"), json.dumps(request)], etc_overlay=True,
                       timeout=timeout)
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    return json.loads(r.stdout)


# ---- inside the sandbox ----

libc = ctypes.CDLL(None, use_errno=True)


def in_netns(name, fn):
    """fn() with this thread in network namespace `name` (None: as it is)."""
    if not name:
        return fn()
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    other = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        if libc.setns(other, CLONE_NEWNET) != 0:
            raise SystemExit(f"netlab: setns {name}: {os.strerror(ctypes.get_errno())}")
        try:
            return fn()
        finally:
            libc.setns(own, CLONE_NEWNET)
    finally:
        os.close(own)
        os.close(other)


def listener(capture):
    def make():
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ARP))
        s.bind((capture["ifname"], ETH_P_ARP))
        return s
    return in_netns(capture.get("netns"), make)


def frames_until(sock, count, limit=20.0):
    frames = []
    end = time.monotonic() + limit
    while len(frames) < count:
        left = end - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            break
        frame, addr = sock.recvfrom(65536)
        if addr[2] != socket.PACKET_OUTGOING:
            frames.append(frame.hex())
    return frames


def shell(cmd):
    r = subprocess.run(["sh", "-c", cmd], capture_output=True)
    if r.returncode != 0:
        raise SystemExit(f"netlab: {cmd}: {r.stderr.decode(errors='replace')}")
    return r.stdout.decode("latin-1")


def main():
    request = json.loads(sys.argv[1])
    for cmd in request.get("setup", []):
        shell(cmd)
    if "proc" in request:
        sys.path.insert(0, str(HERE))
        import procps_fakeproc as fake
        os.makedirs(fake.REAL)
        fake.mount("proc", fake.REAL, "proc", 0)
        fake.build({"files": request["proc"]})
        fake.mount(fake.FAKE, "/proc", None, fake.MS_BIND)
    sock = listener(request["capture"]) if "capture" in request else None
    results = []
    for c in request.get("commands", []):
        argv = c["argv"]
        if c.get("netns"):
            argv = ["ip", "netns", "exec", c["netns"], *argv]
        env = dict(os.environ, **c.get("env", {}))
        r = subprocess.run(argv, capture_output=True, env=env, timeout=60)
        result = {"status": r.returncode, "stdout": r.stdout.decode("latin-1"),
                  "stderr": r.stderr.decode("latin-1")}
        log = env.get("KX_IOCTL_LOG")
        if log:
            result["ioctls"] = open(log).read() if os.path.exists(log) else ""
            if os.path.exists(log):
                os.unlink(log)
        results.append(result)
    frames = frames_until(sock, request.get("wait_frames", 0)) if sock else []
    after = [shell(cmd) for cmd in request.get("after", [])]
    json.dump({"results": results, "frames": frames, "after": after}, sys.stdout)


if __name__ == "__main__":
    main()
