"""Runs steps in a fresh network namespace (see netns_steps.py): the links,
addresses and routes a test makes there go with it. Only documentation
addresses are used on those links."""
import json
import pathlib
import subprocess

from conftest import child_env

STEPS = pathlib.Path(__file__).with_name("netns_steps.py")
PY = "/usr/bin/python3"

# Waits (at most ten seconds) until the kernel reports every veth that is
# up as running: it marks a link so a moment after the link comes up.
WAIT_RUNNING = ("for i in $(seq 100); do "
                "[ -z \"$(ip -o link show up type veth | grep -v 'state UP')\" ] && break; "
                "sleep 0.1; done")

# A veth pair with an address on each end, both up, and lo up.
VETH_PAIR = [
    "ip link set lo up",
    "ip link add veth0 type veth peer name veth1",
    "ip addr add 192.0.2.1/24 dev veth0",
    "ip addr add 192.0.2.2/24 dev veth1",
    "ip link set veth0 up",
    "ip link set veth1 up",
    WAIT_RUNNING,
]


class Step:
    def __init__(self, d):
        self.status = d["status"]
        self.stdout = d["stdout"]
        self.stderr = d["stderr"]

    def __repr__(self):
        return f"Step({self.status}, {self.stdout!r}, {self.stderr!r})"


def in_netns(steps, setup=VETH_PAIR, env=None, mount=False, timeout=120):
    """Runs `steps` (argument lists, or texts for sh -c) one after another
    in a new network namespace after `setup`; returns their Steps."""
    request = {"setup": list(setup), "steps": [s if isinstance(s, str) else [str(a) for a in s]
                                               for s in steps], "env": env or {}}
    unshare = ["unshare", "-n"] + (["-m", "--propagation", "private"] if mount else [])
    r = subprocess.run(unshare + [PY, str(STEPS), json.dumps(request)], capture_output=True,
                       env=child_env(None), timeout=timeout)
    assert r.returncode == 0, r.stderr.decode()
    return [Step(d) for d in json.loads(r.stdout)]
