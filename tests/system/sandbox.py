"""Runs commands inside tools/sandbox for the system tests, and reads the
logs of the DSL driver and `wan` stand-ins it can provide."""
import os
import pathlib
import signal
import subprocess

from conftest import child_env

ROOT = pathlib.Path(__file__).resolve().parents[2]
SANDBOX = ROOT / "tools" / "sandbox"


def checkout_entry(folder):
    """The entry that the checkout adds to a private folder's listing
    inside the sandbox, when the checkout lies below that folder (a clone
    in /tmp, say), else None. The sandbox keeps such a checkout visible."""
    real = os.path.realpath(ROOT)
    if real.startswith(folder + "/"):
        return real[len(folder) + 1:].split("/")[0]
    return None

def _pair(bind):
    if isinstance(bind, str):
        return bind
    source, target = bind
    return f"{source}:{target}"


def sandbox_argv(argv, *, etc_overlay=False, binds=(), ro_binds=(), root=None, dsl_driver=None,
                 dsl_driver_args=(), hostname=None, pid1=False, private_dev=False,
                 console=False):
    """The tools/sandbox command line for running `argv` with these settings."""
    cmd = [str(SANDBOX)]
    if etc_overlay:
        cmd.append("--etc-overlay")
    for bind in binds:
        cmd += ["--bind", _pair(bind)]
    for bind in ro_binds:
        cmd += ["--ro-bind", _pair(bind)]
    if root is not None:
        cmd += ["--root", str(root)]
    if private_dev:
        cmd.append("--private-dev")
    if console:
        cmd.append("--console")
    if dsl_driver is not None:
        cmd += ["--dsl-driver", str(dsl_driver)]
        for arg in dsl_driver_args:
            cmd += ["--dsl-driver-arg", arg]
    if hostname is not None:
        cmd += ["--hostname", hostname]
    if pid1:
        cmd.append("--pid1")
    return cmd + ["--", *[str(a) for a in argv]]


def run_in_sandbox(argv, *, etc_overlay=False, binds=(), ro_binds=(), root=None, dsl_driver=None,
                   dsl_driver_args=(), hostname=None, pid1=False, private_dev=False, input=None,
                   env=None, timeout=60):
    """Runs `argv` in a fresh sandbox and returns the CompletedProcess (stdout
    and stderr as bytes).

    binds and ro_binds hold (host path, sandbox path) pairs or "SRC:DST"
    texts. dsl_driver is a host directory for the driver's and wan's logs;
    dsl_driver_args go to the driver ("--readonly", "--no-control",
    "--fail-writes"). On a time-out the whole sandbox is stopped before
    subprocess.TimeoutExpired is raised."""
    cmd = sandbox_argv(argv, etc_overlay=etc_overlay, binds=binds, ro_binds=ro_binds, root=root,
                       dsl_driver=dsl_driver, dsl_driver_args=dsl_driver_args, hostname=hostname,
                       pid1=pid1, private_dev=private_dev)
    full_env = child_env(env)
    with subprocess.Popen(cmd, stdin=subprocess.PIPE if input is not None else None,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env) as proc:
        try:
            out, err = proc.communicate(input, timeout=timeout)
        except subprocess.TimeoutExpired:
            # SIGTERM lets the sandbox end its namespace and clean up.
            proc.send_signal(signal.SIGTERM)
            proc.communicate()
            raise
    return subprocess.CompletedProcess(cmd, proc.returncode, out, err)


def driver_commands(logdir):
    """The commands written to /proc/tc3162/tcci_cmd, in order, one bytes
    record per write, exactly as written."""
    path = pathlib.Path(logdir) / "commands.log"
    data = path.read_bytes() if path.exists() else b""
    records = []
    while data:
        length, colon, rest = data.partition(b":")
        if not colon or not length.isdigit() or len(rest) < int(length) + 1 \
                or rest[int(length):int(length) + 1] != b"\n":
            raise ValueError(f"{path}: malformed record at {data[:40]!r}")
        records.append(rest[:int(length)])
        data = rest[int(length) + 1:]
    return records


def wan_calls(logdir):
    """The argument lines of every `wan` call, in order."""
    path = pathlib.Path(logdir) / "wan.log"
    if not path.exists():
        return []
    return path.read_text().splitlines()
