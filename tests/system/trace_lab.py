#!/usr/bin/python3
"""trace_lab: the traceroute lab, built inside a sandbox (tools/sandbox with
--etc-overlay), then the steps of a scenario run in it.

usage: trace_lab.py < SCENARIO.json   (inside the sandbox, as root)

The sandbox's own network namespace is the gateway (gw). Four routers and a
target are network namespaces of their own, in a line:

    gw --l0-- r1 --l1-- r2 --l2-- r3 --l3-- r4 --l4-- t

Link i joins node i (its near end, address .1 or 4i+1) and node i + 1 (far
end, .2 or 4i+2): IPv4 198.51.100.4i/30 for links 0 to 3, 203.0.113.0/24 for
link 4; IPv6 2001:db8:i::/64 without duplicate address detection. The
routers forward and send ICMP and ICMPv6 errors without rate limits. Special
destinations, routed down the line to r2:

    192.0.2.1  / 2001:db8:ff::1   unreachable at r2
    192.0.2.2  / 2001:db8:ff::2   prohibited at r2
    192.0.2.3  / 2001:db8:ff::3   dropped silently at r2
    192.0.2.4                     no route at r4 (network unreachable)

/etc/hosts names each far end: r1.lab ... r4.lab, the target target.lab
(203.0.113.2 and 2001:db8:4::2), and r3 is also given the name of the
scenario's "r3_name" when set. dnsmasq answers on 127.0.0.1 and ::1 port 53
with the scenario's records only ("dns": [[name, address], ...]).

A scenario is JSON on standard input: {"steps": [{"argv": [...], "env": {...}, "files":
{path: text or null}, "collect": [path, ...], "timeout": s}], "dns": [...],
"r3_name": text}. Before a step its files are written (null: removed);
after it the collected files are read. A step with "forger": MODE runs
trace_forger.py in r1 on its link to the gateway meanwhile; one with
"watch": PATH records each distinct content the file has while the step runs
("snapshots", polled every 2 ms). The result on standard output is
JSON: per step rc, stdout, stderr and files (texts as latin-1; a missing
file is null)."""
import json
import os
import subprocess
import sys
import time

NODES = ["gw", "r1", "r2", "r3", "r4", "t"]
LINKS = 5


def v4(link, end):
    """The IPv4 address of a link's near (1) or far (2) end."""
    if link == 4:
        return f"203.0.113.{end}"
    return f"198.51.100.{4 * link + end}"


def v4_net(link):
    return "203.0.113.0/24" if link == 4 else f"198.51.100.{4 * link}/30"


def v6(link, end):
    return f"2001:db8:{link}::{end}"


def run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def in_ns(node, *argv):
    if node == "gw":
        return list(argv)
    return ["ip", "netns", "exec", node, *argv]


def ipcmd(node, *args):
    if node == "gw":
        run("ip", *args)
    else:
        run("ip", "-n", node, *args)


SYSCTLS = [
    "net.ipv4.ip_forward=1",
    "net.ipv6.conf.all.forwarding=1",
    "net.ipv6.conf.all.accept_dad=0",
    "net.ipv6.conf.default.accept_dad=0",
    "net.ipv4.icmp_ratelimit=0",
    "net.ipv4.icmp_ratemask=0",
    "net.ipv4.icmp_msgs_per_sec=1000000",
    "net.ipv4.icmp_msgs_burst=1000000",
    "net.ipv6.icmp.ratelimit=0",
    "net.ipv4.route.error_cost=0",
    "net.ipv4.route.error_burst=1000000",
]


def build():
    for node in NODES[1:]:
        run("ip", "netns", "add", node)
    for node in NODES:
        # -e: a setting this kernel does not have is left out.
        subprocess.run(in_ns(node, "sysctl", "-q", "-e", "-w", *SYSCTLS), check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ipcmd(node, "link", "set", "lo", "up")
    for i in range(LINKS):
        near, far = NODES[i], NODES[i + 1]
        cmd = ["ip", "link", "add", f"l{i}a"]
        if near != "gw":
            cmd += ["netns", near]
        run(*cmd, "type", "veth", "peer", "name", f"l{i}b", "netns", far)
        for node, dev, end in ((near, f"l{i}a", 1), (far, f"l{i}b", 2)):
            plen = 24 if i == 4 else 30
            ipcmd(node, "addr", "add", f"{v4(i, end)}/{plen}", "dev", dev)
            ipcmd(node, "-6", "addr", "add", f"{v6(i, end)}/64", "dev", dev, "nodad")
            ipcmd(node, "link", "set", dev, "up")
    # Routes: every link a node is not on, through the neighbour towards it.
    for k, node in enumerate(NODES):
        for j in range(LINKS):
            if j in (k - 1, k):
                continue
            if j > k:
                via4, via6 = v4(k, 2), v6(k, 2)
            else:
                via4, via6 = v4(k - 1, 1), v6(k - 1, 1)
            ipcmd(node, "route", "add", v4_net(j), "via", via4)
            ipcmd(node, "-6", "route", "add", f"2001:db8:{j}::/64", "via", via6)
        if k < 4 and k != 2:
            ipcmd(node, "route", "add", "192.0.2.0/24", "via", v4(k, 2))
            ipcmd(node, "-6", "route", "add", "2001:db8:ff::/64", "via", v6(k, 2))
    ipcmd("r2", "route", "add", "192.0.2.0/24", "via", v4(2, 2))
    ipcmd("r2", "-6", "route", "add", "2001:db8:ff::/64", "via", v6(2, 2))
    for kind, last in (("unreachable", 1), ("prohibit", 2), ("blackhole", 3)):
        ipcmd("r2", "route", "add", kind, f"192.0.2.{last}/32")
        ipcmd("r2", "-6", "route", "add", kind, f"2001:db8:ff::{last}/128")
    wait_for_path()


def wait_for_path():
    """Until the target answers over both families (the links are up)."""
    deadline = time.monotonic() + 20
    for target in ("203.0.113.2", "2001:db8:4::2"):
        while subprocess.run(["ping", "-c", "1", "-W", "1", target], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL).returncode != 0:
            if time.monotonic() > deadline:
                raise SystemExit(f"trace_lab: {target} does not answer")


def write_hosts(scenario):
    lines = ["127.0.0.1 localhost", "::1 localhost", f"{v4(0, 1)} gw.lab", f"{v6(0, 1)} gw.lab"]
    for i in range(4):
        name = f"r{i + 1}.lab"
        if i == 2 and scenario.get("r3_name"):
            name = scenario["r3_name"]
        lines += [f"{v4(i, 2)} {name}", f"{v6(i, 2)} {name}"]
    lines += [f"{v4(4, 2)} target.lab", f"{v6(4, 2)} target.lab"]
    with open("/etc/hosts", "w") as f:
        f.write("\n".join(lines) + "\n")
    with open("/etc/nsswitch.conf", "w") as f:
        f.write("hosts: files\nnetworks: files\n")
    with open("/etc/resolv.conf", "w") as f:
        f.write("nameserver 127.0.0.1\n")


def start_dns(records):
    """dnsmasq with the scenario's records only; returns the process."""
    argv = ["dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--no-poll",
            "--port=53", "--listen-address=127.0.0.1,::1", "--bind-interfaces",
            "--user=root", "--pid-file=", "--log-facility=/tmp/dnsmasq.log"]
    for name, address in records:
        argv.append(f"--host-record={name},{address}")
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while True:
        probe = subprocess.run(["ss", "-lun", "sport = :53"], capture_output=True, text=True)
        if "127.0.0.1:53" in probe.stdout:
            return proc
        if proc.poll() is not None or time.monotonic() > deadline:
            raise SystemExit("trace_lab: dnsmasq did not start")
        time.sleep(0.02)


def start_forger(mode):
    forger = os.path.join(os.path.dirname(os.path.abspath(__file__)), "trace_forger.py")
    proc = subprocess.Popen(in_ns("r1", "/usr/bin/python3", forger, "l0b", mode),
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    if proc.stdout.readline() != b"ready\n":
        raise SystemExit("trace_lab: the forger did not start")
    return proc


def watch(proc, path):
    """The distinct contents of path while proc runs, in order."""
    snapshots = []
    while True:
        done = proc.poll() is not None
        try:
            with open(path, encoding="latin-1") as f:
                text = f.read()
        except FileNotFoundError:
            text = None
        if text is not None and (not snapshots or snapshots[-1] != text):
            snapshots.append(text)
        if done:
            return snapshots
        time.sleep(0.002)


def run_step(step):
    for path, text in step.get("files", {}).items():
        if text is None:
            if os.path.lexists(path):
                os.unlink(path)
        else:
            with open(path, "w", encoding="latin-1") as f:
                f.write(text)
    env = dict(os.environ)
    env.update(step.get("env", {}))
    forger = start_forger(step["forger"]) if "forger" in step else None
    try:
        with subprocess.Popen(step["argv"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env) as proc:
            snapshots = None
            if "watch" in step:
                # The pipes are small; the traced output is too.
                snapshots = watch(proc, step["watch"])
            out, err = proc.communicate(timeout=step.get("timeout", 60))
    finally:
        if forger:
            forger.kill()
            forger.wait()
    files = {}
    for path in step.get("collect", []):
        try:
            with open(path, encoding="latin-1") as f:
                files[path] = f.read()
        except FileNotFoundError:
            files[path] = None
    return {"rc": proc.returncode, "stdout": out.decode("latin-1"),
            "stderr": err.decode("latin-1"), "files": files, "snapshots": snapshots,
            "var": sorted(os.listdir("/var"))}


def main():
    scenario = json.load(sys.stdin)
    write_hosts(scenario)
    build()
    dns = start_dns(scenario.get("dns", [])) if "dns" in scenario else None
    try:
        results = [run_step(step) for step in scenario["steps"]]
    finally:
        if dns:
            dns.terminate()
            dns.wait()
        for node in NODES[1:]:
            subprocess.run(["ip", "netns", "del", node], stderr=subprocess.DEVNULL)
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
