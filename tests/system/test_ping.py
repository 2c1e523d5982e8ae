"""ping and ping6 on a lab of the test's own: a veth link from the sandbox's
network namespace (the gateway, 192.0.2.1 and 2001:db8::1) to a peer
namespace (192.0.2.2 and 2001:db8::2, a second address .3 / ::3 for stray
replies), dnsmasq as the loopback relay, the peer's kernel or the forger of
icmp_forger.py answering, iputils ping as the peer to compare with.

The scene_* functions run inside the sandbox (through netscene.py); the
test_* functions check what they return."""
import json
import os
import re
import signal
import subprocess
import sys
import time

import pytest

from conftest import ROOT
from sandbox import run_in_sandbox

HERE = os.path.dirname(os.path.abspath(__file__))
SCENE = os.path.join(HERE, "netscene.py")
FORGER = os.path.join(HERE, "icmp_forger.py")
RECORDS = ["--host-record=peer.example,192.0.2.2,2001:db8::2",
           "--host-record=v4.example,192.0.2.2", "--host-record=gone.example,192.0.2.9"]
NO_REPLY = "4294967.295"


def scene(tree, func, timeout=120, **args):
    plan = {"scene": f"test_ping:{func}", "kaltrop": str(tree.kaltrop), "legacy": tree.legacy,
            **args}
    p = run_in_sandbox(["/usr/bin/python3", SCENE, json.dumps(plan)], timeout=timeout)
    assert p.returncode == 0, p.stderr.decode()
    return json.loads(p.stdout)


def mask(text):
    """Times masked; the no-reply figure kept, as the management software
    reads it."""
    return re.sub(r"\d+\.\d{3}(?= ms|/)", lambda m: m[0] if m[0] == NO_REPLY else "T", text)


def stats(status, host, sent, received, lost, times=("T", "T", "T")):
    return (f"{status}\nHost = {host}\nSent = {sent}\nReceive = {received}\nLost = {lost}\n"
            f"Min = {times[0]} ms\nMax = {times[1]} ms\nAverage = {times[2]} ms\n")


def files(tag, legacy):
    if legacy:
        return "/var/pingPid", "/var/pingStats"
    return f"/var/pingPid_{tag}", f"/var/pingStats_{tag}"


# ---- inside the sandbox ----

def _lab(plan, forger=None):
    import netscene
    netscene.start_dnsmasq(RECORDS)
    setup = [["sysctl", "-q", "-w", "net.ipv4.ip_default_ttl=37"],
             ["sysctl", "-q", "-w", "net.ipv6.conf.all.hop_limit=41"],
             ["sysctl", "-q", "-w", "net.ipv6.conf.kxb0.hop_limit=41"],
             ["sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_broadcasts=0"]]
    if forger:
        setup += [["sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=1"],
                  ["sysctl", "-q", "-w", "net.ipv6.icmp.echo_ignore_all=1"]]
    ns, = netscene.build_links([{
        "here": ["192.0.2.1/24", "2001:db8::1/64"],
        "peer": ["192.0.2.2/24", "192.0.2.3/24", "2001:db8::2/64", "2001:db8::3/64"],
        "peer_setup": setup}])
    # Neighbours resolved before the first request, so no reply waits on them.
    for addr in ("192.0.2.2", "2001:db8::2"):
        subprocess.run(["ping", "-c", "1", "-W", "5", addr], capture_output=True)
    procs = []
    if forger:
        for v, addr, stray in (("4", "192.0.2.2", "192.0.2.3"), ("6", "2001:db8::2", "2001:db8::3")):
            p = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, FORGER, v, addr, stray,
                                  forger], stdout=subprocess.PIPE, text=True)
            assert p.stdout.readline() == "ready\n"
            procs.append(p)
    return ns, procs


def _run(argv, watch=(), signals=None, timeout=60):
    """Runs one command; samples the watched files while it runs (each
    distinct content in order) and sends the signals asked for."""
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seen = {path: [] for path in watch}
    sent_signals = False
    deadline = time.monotonic() + timeout
    while p.poll() is None and time.monotonic() < deadline:
        for path in watch:
            try:
                with open(path) as f:
                    text = f.read()
            except OSError:
                continue
            if not seen[path] or seen[path][-1] != text:
                seen[path].append(text)
        if signals and not sent_signals and signals["when"](seen):
            for sig in signals["storm"]:
                os.kill(p.pid, sig)
            sent_signals = True
        time.sleep(0.0005)
    if p.poll() is None:
        p.kill()
    out, err = p.communicate()
    left = {path: open(path).read() if os.path.exists(path) else None for path in watch}
    return {"rc": p.returncode, "out": out.decode(), "err": err.decode(), "pid": p.pid,
            "seen": seen, "left": left}


def scene_commands(plan):
    """Each command of plan["runs"] (with "K" for kaltrop) in the lab."""
    _, procs = _lab(plan, plan.get("forger"))
    results = []
    for run in plan["runs"]:
        argv = [plan["kaltrop"] if a == "K" else a for a in run["argv"]]
        results.append(_run(argv, run.get("watch", ())))
    for p in procs:
        p.kill()
    return results


def scene_storm(plan):
    """ping -c 0 with files; once the file shows two replies, a storm of
    signals: SIGALRM only, or SIGALRM and then SIGINT."""
    _lab(plan)
    pid_file, stats_file = files("storm", plan["legacy"])
    tag = [] if plan["legacy"] else ["storm"]
    results = []
    for storm in plan["storms"]:
        for path in (pid_file, stats_file):
            if os.path.exists(path):
                os.unlink(path)
        sigs = [signal.SIGALRM] * storm.get("alarms", 0) + [signal.SIGINT] * storm.get("ints", 0)

        def when(seen, after=storm["after"]):
            # After that many replies; 0: as soon as the pid file is there.
            if not after:
                return bool(seen.get(pid_file))
            texts = seen.get(stats_file, [])
            return bool(texts) and f"Receive = {after}\n" in texts[-1]
        argv = [plan["kaltrop"], "ping", "-c", str(storm.get("count", 0)), "-W", "1", "-w", *tag,
                storm.get("host", "192.0.2.2")]
        r = _run(argv, (pid_file, stats_file), {"when": when, "storm": sigs})
        results.append(r)
    return results


def scene_peer_compare(plan):
    """Our ping and iputils ping against the same peer: the TTL and hop
    limit each shows, and the reply counts."""
    _lab(plan)
    out = {}
    for addr in ("192.0.2.2", "2001:db8::2"):
        ours = _run([plan["kaltrop"], "ping", "-c", "3", addr])
        theirs = _run(["ping", "-c", "3", "-i", "0.2", addr])
        out[addr] = {"ours": ours, "theirs": theirs}
    return out


# ---- the tests ----

def test_reply_counts_files_and_output(tree):
    pid_file, stats_file = files("wan1", tree.legacy)
    tag = [] if tree.legacy else ["wan1"]
    runs = [{"argv": ["K", "ping", "-w", *tag, "-c", "2", "v4.example"],
             "watch": [pid_file, stats_file]},
            {"argv": ["K", "ping", "-c", "2", "peer.example"]},
            {"argv": ["K", "ping6", "-c", "1", "-q", "192.0.2.2"]},
            {"argv": ["K", "ping", "-c", "1", "-s", "2", "-w", *tag, "2001:db8::2"],
             "watch": [stats_file]},
            {"argv": ["K", "ping", "-c", "1", "-I", "192.0.2.1", "192.0.2.2"]},
            {"argv": ["K", "ping", "-c", "1", "-I", "kxa0", "-t", "9", "-4", "2001:db8::2"]},
            {"argv": ["K", "ping", "-c", "1", "192.0.2.255"]},
            {"argv": ["K", "ping", "-c", "1", "-I", "kxa0", "ff02::1"]}]
    v4, named, quiet, tiny, src, dev, bcast, mcast = scene(tree, "scene_commands", runs=runs)

    assert v4["rc"] == 0 and v4["err"] == ""
    assert mask(v4["out"]) == (
        "PING v4.example (192.0.2.2): 56 data bytes\n"
        "64 bytes from 192.0.2.2: seq=0 ttl=37 time=T ms\n"
        "64 bytes from 192.0.2.2: seq=1 ttl=37 time=T ms\n\n"
        "--- v4.example ping statistics ---\n"
        "2 packets transmitted, 2 packets received, 0% packet loss\n"
        "round-trip min/avg/max = T/T/T ms\n")
    # The pid file holds the identifier from the start to the summary.
    assert v4["seen"][pid_file] == [f"{v4['pid'] & 0xffff}\n"]
    assert v4["left"][pid_file] is None
    # Every record read whole: the running ones, then the final one.
    running = [stats(0, "192.0.2.2", 0, 1, 1), stats(0, "192.0.2.2", 0, 2, 2)]
    final = stats(1, "192.0.2.2", 2, 2, 0)
    records = [mask(t) for t in v4["seen"][stats_file]]
    assert records[0] == running[0]
    assert all(r in running + [final] for r in records)
    assert mask(v4["left"][stats_file]) == final

    # A name is tried as IPv6 first; the printed address is the target's.
    assert mask(named["out"]) == (
        "PING peer.example (2001:db8::2): 56 data bytes\n"
        "64 bytes from 2001:db8::2: seq=0 ttl=41 time=T ms\n"
        "64 bytes from 2001:db8::2: seq=1 ttl=41 time=T ms\n\n"
        "--- peer.example ping statistics ---\n"
        "2 packets transmitted, 2 packets received, 0% packet loss\n"
        "round-trip min/avg/max = T/T/T ms\n")
    # ping6 of an IPv4 address pings over IPv4; -q prints no reply lines.
    assert mask(quiet["out"]) == (
        "PING 192.0.2.2 (192.0.2.2): 56 data bytes\n\n"
        "--- 192.0.2.2 ping statistics ---\n"
        "1 packets transmitted, 1 packets received, 0% packet loss\n"
        "round-trip min/avg/max = T/T/T ms\n")
    # Two data bytes carry no time: no time, no round-trip line.
    assert tiny["out"] == (
        "PING 2001:db8::2 (2001:db8::2): 2 data bytes\n"
        "10 bytes from 2001:db8::2: seq=0 ttl=41\n\n"
        "--- 2001:db8::2 ping statistics ---\n"
        "1 packets transmitted, 1 packets received, 0% packet loss\n")
    assert tiny["left"][stats_file] == stats(1, "2001:db8::2", 1, 1, 0,
                                             (NO_REPLY, "0.000", "0.000"))
    assert mask(src["out"]).startswith("PING 192.0.2.2 (192.0.2.2) from 192.0.2.1: 56 data bytes\n"
                                       "64 bytes from 192.0.2.2: seq=0 ttl=37")
    assert dev["rc"] == 0 and "1 packets received" in dev["out"]
    # A broadcast target is answered by the hosts on the link.
    assert mask(bcast["out"]).startswith("PING 192.0.2.255 (192.0.2.255): 56 data bytes\n"
                                         "64 bytes from 192.0.2.2: seq=0 ttl=37 time=T ms\n")
    # So is a multicast one; the line shows the target, as for any IPv6 reply.
    assert mcast["rc"] == 0 and "64 bytes from ff02::1: seq=0" in mcast["out"]


def test_no_reply_and_final_wait(tree):
    pid_file, stats_file = files("t", tree.legacy)
    tag = [] if tree.legacy else ["t"]
    runs = [{"argv": ["K", "ping", "-c", "2", "-W", "1", "-w", *tag, "gone.example"],
             "watch": [pid_file, stats_file]},
            {"argv": ["K", "ping", "-c", "2", "-W", "0", "192.0.2.9"]}]
    t0 = time.monotonic()
    lost, zero = scene(tree, "scene_commands", runs=runs)
    assert lost["rc"] == 1 and lost["err"] == ""
    assert lost["out"] == (
        "PING gone.example (192.0.2.9): 56 data bytes\n\n"
        "--- gone.example ping statistics ---\n"
        "2 packets transmitted, 0 packets received, 100% packet loss\n")
    assert all(t.startswith("1\n") for t in lost["seen"][stats_file])
    assert lost["left"][stats_file] == stats(1, "192.0.2.9", 2, 0, 100, (NO_REPLY,) * 3)
    assert lost["left"][pid_file] is None
    # -W 0 ends the run with the last request instead of never.
    assert zero["rc"] == 1 and "2 packets transmitted, 0 packets received" in zero["out"]
    assert time.monotonic() - t0 < 60


def test_forged_replies_count_only_from_the_target(tree):
    runs = [{"argv": ["K", "ping", "-c", "2", "192.0.2.2"]},
            {"argv": ["K", "ping", "-c", "2", "2001:db8::2"]},
            {"argv": ["K", "ping", "-c", "1", "-v", "2001:db8::2"]}]
    v4, v6, verbose = scene(tree, "scene_commands", runs=runs, forger="hostile")
    for r, addr, ttl in ((v4, "192.0.2.2", 37), (v6, "2001:db8::2", 41)):
        assert r["rc"] == 0
        assert mask(r["out"]) == (
            f"PING {addr} ({addr}): 56 data bytes\n"
            f"64 bytes from {addr}: seq=0 ttl={ttl} time=T ms\n"
            f"64 bytes from {addr}: seq=0 ttl={ttl} time=T ms (DUP!)\n"
            f"64 bytes from {addr}: seq=1 ttl={ttl} time=T ms\n\n"
            f"--- {addr} ping statistics ---\n"
            "2 packets transmitted, 2 packets received, 1 duplicates, 0% packet loss\n"
            "round-trip min/avg/max = T/T/T ms\n")
    # The full-size error carrying our identifier is reported; the short one
    # is not read at all. ICMPv6 errors pass the filter only with -v.
    assert v4["err"] == "ping: warning: got ICMP 3 (Destination Unreachable)\n" * 2
    assert v6["err"] == ""
    assert verbose["err"] == "ping: warning: got ICMP 1 (Destination Unreachable)\n"


def test_signal_storms_leave_whole_records(tree):
    storms = [{"after": 2, "alarms": 300, "count": 5}, {"after": 2, "alarms": 100, "ints": 50},
              {"after": 0, "ints": 20}, {"after": 1, "alarms": 50, "count": 3}]
    _, stats_file = files("storm", tree.legacy)
    pid_file, _ = files("storm", tree.legacy)
    record = re.compile(r"[01]\nHost = 192\.0\.2\.2\nSent = \d+\nReceive = \d+\nLost = \d+\n"
                        r"(Min|Max|Average)")
    for r in scene(tree, "scene_storm", storms=storms, timeout=180):
        summary = re.search(r"(\d+) packets transmitted, (\d+) packets received, "
                            r"(?:\d+ duplicates, )?(\d+)% packet loss", r["out"])
        assert summary, r
        sent, received, loss = map(int, summary.groups())
        assert received <= sent
        assert all(record.match(t) for t in r["seen"][stats_file]), r["seen"][stats_file]
        final = r["left"][stats_file]
        assert final.startswith(f"1\nHost = 192.0.2.2\nSent = {sent}\nReceive = {received}\n"
                                f"Lost = {loss}\n")
        assert r["left"][pid_file] is None
        assert r["rc"] == (0 if received else 1)
        assert r["err"] == ""


@pytest.mark.parametrize("tag", ["../x", "a/b", "", ".", "..", "x" * 33, "a;b", "a b"])
def test_bad_tags_touch_nothing(tree, tag):
    if tree.legacy:
        pytest.skip("the legacy -w takes no tag")
    p = run_in_sandbox(["sh", "-c", f'"$0" ping -c 1 -w "$1" 127.0.0.1; echo "rc=$?"; ls -A /var',
                        tree.kaltrop, tag])
    out = p.stdout.decode()
    assert out == "rc=1\n"
    assert "\nUsage: ping host\n" in p.stderr.decode()


def test_good_tags_and_legacy_flag(tree):
    tags = ["x" * 32, "a.b-c_D9"]
    script = "".join(f'"$0" ping -q -c 1 -w {t} 127.0.0.1 >/dev/null; echo "rc=$?"; ' for t in tags)
    if tree.legacy:
        script = '"$0" ping -q -c 1 -w 127.0.0.1 >/dev/null; echo "rc=$?"; ' \
                 '"$0" ping -c 1 -w wan1 127.0.0.1; echo "rc=$?"; '
    p = run_in_sandbox(["sh", "-c", script + "ls -A /var; head -n 1 /var/pingStats*", tree.kaltrop])
    out = p.stdout.decode()
    if tree.legacy:
        assert out == "rc=0\nrc=1\npingStats\n1\n"
    else:
        assert out == (f"rc=0\nrc=0\npingStats_a.b-c_D9\npingStats_{'x' * 32}\n"
                       f"==> /var/pingStats_a.b-c_D9 <==\n1\n\n"
                       f"==> /var/pingStats_{'x' * 32} <==\n1\n")


def test_failures(tree):
    tag = [] if tree.legacy else ["t"]
    script = (f'ip link add kxdum{os.getpid()} type dummy; '
              f'"$0" ping -w {" ".join(tag)} -i kxdum{os.getpid()} 127.0.0.1; echo " rc=$?"; '
              f'"$0" ping -w {" ".join(tag)} -c 1 nosuch.example; echo "rc=$?"; ls -A /var; '
              '"$0" ping -q -v 127.0.0.1; echo "rc=$?"; '
              '"$0" ping 127.0.0.1 127.0.0.2; echo "rc=$?"; '
              '"$0" ping -c 1 -i lo 127.0.0.1 | head -n 2 | tail -n 1; ')
    p = run_in_sandbox(["sh", "-c", script, tree.kaltrop])
    out, err = p.stdout.decode(), p.stderr.decode()
    assert mask(out) == ("Interface not get address yet rc=0\n"
                         "rc=0\n"
                         "rc=1\nrc=1\n"
                         "64 bytes from 127.0.0.1: seq=0 ttl=64 time=T ms\n")
    assert err.count("Usage: ping host") == 2
    assert "ping: bad address 'nosuch.example'\n" in err


@pytest.mark.parametrize("host,dotted,sender", [("0", "0.0.0.0", "127.0.0.1"), ("::", "::", "::")])
def test_this_host_answers_from_a_local_address(tree, host, dotted, sender):
    """The unspecified address is this host: the kernel answers from its
    loopback address, and those replies count. (The hop limit is left out:
    the target's emulator garbles it.)"""
    p = run_in_sandbox(["sh", "-c", '"$0" ping -c 1 "$1"', tree.kaltrop, host])
    assert p.returncode == 0, p.stdout.decode()
    assert re.sub(r"ttl=\d+", "ttl=N", mask(p.stdout.decode())) == (
        f"PING {host} ({dotted}): 56 data bytes\n"
        f"64 bytes from {sender}: seq=0 ttl=N time=T ms\n\n"
        f"--- {host} ping statistics ---\n"
        "1 packets transmitted, 1 packets received, 0% packet loss\n"
        "round-trip min/avg/max = T/T/T ms\n")


def test_against_iputils(tree):
    got = scene(tree, "scene_peer_compare")
    for addr, ttl in (("192.0.2.2", 37), ("2001:db8::2", 41)):
        ours, theirs = got[addr]["ours"], got[addr]["theirs"]
        assert ours["rc"] == theirs["rc"] == 0
        assert re.findall(r"ttl=(\d+)", ours["out"]) == [str(ttl)] * 3
        assert re.findall(r"ttl=(\d+)", theirs["out"]) == [str(ttl)] * 3
        assert "3 packets transmitted, 3 packets received" in ours["out"]
        assert "3 packets transmitted, 3 received" in theirs["out"]
