"""traceroute and traceroute6 on a lab of network namespaces (trace_lab.py):
hop lines, markers, the result and pid files the management software reads,
the hand-off of IPv6-only names, the reply checks against forged ICMP, and
the traceroute package as a peer."""
import json
import os
import re

import pytest

from sandbox import run_in_sandbox

HERE = os.path.dirname(os.path.abspath(__file__))
NETLAB = os.path.join(HERE, "trace_lab.py")
HOSTILE = "v6;only$(touch${IFS}/var/pwned)`touch${IFS}/var/pwned2`.lab"
TARGET = "203.0.113.2"


def lab(steps, dns=None, r3_name=None, timeout=180):
    scenario = {"steps": steps}
    if dns is not None:
        scenario["dns"] = dns
    if r3_name:
        scenario["r3_name"] = r3_name
    proc = run_in_sandbox(["/usr/bin/python3", NETLAB], etc_overlay=True,
                          input=json.dumps(scenario).encode(), timeout=timeout)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    return json.loads(proc.stdout)


def tr(tree, *args):
    return [str(tree.kaltrop), "traceroute", *args]


def tr6(tree, *args):
    return [str(tree.kaltrop), "traceroute6", *args]


def wait_arg(tree, ms):
    """-w for a wait of ms milliseconds (the older firmware counts seconds)."""
    return str(ms // 1000) if tree.legacy else str(ms)


def masked(text):
    return re.sub(r"  \d+\.\d{3} ms", "  T ms", text)


def masked6(text):
    return re.sub(r"  [0-9.e+-]+ ms", "  T ms", text)


def check_times(stats, waits, exact=True):
    """ResponseTime is the sum of the recorded probe times (three probes or
    fewer per hop, all of this run) plus the wait of every unanswered probe;
    returns the file with both masked."""
    total = int(re.search(r"^ResponseTime: (\d+) ms$", stats, re.M).group(1))
    times = [int(t) for line in re.findall(r"^HopRTTimes: (.*)$", stats, re.M)
             for t in line.split(",")]
    if exact:
        assert total == sum(times) + waits, stats
    else:
        assert total >= waits, stats
    stats = re.sub(r"^ResponseTime: \d+ ms$", "ResponseTime: R ms", stats, flags=re.M)
    return re.sub(r"^HopRTTimes: .*$", lambda m: re.sub(r"\d+", "t", m.group(0)), stats,
                  flags=re.M)


def hop_record(ttl, host, addr, code=0, n=3):
    return (f"hop: {ttl}\nHopHost: {host}\nHopHostAddress: {addr}\nHopErrorCode: {code}\n"
            f"HopRTTimes: {','.join(['t'] * n)}\n")


ROUTERS = [("r1.lab", "198.51.100.2"), ("r2.lab", "198.51.100.6"), ("r3.lab", "198.51.100.10"),
           ("r4.lab", "198.51.100.14"), ("target.lab", TARGET)]


ROUTERS6 = [(name, f"2001:db8:{i}::2".replace(":0::", "::")) for i, (name, _) in enumerate(ROUTERS)]


def hop_lines(names, probes=3, numeric=False, last_marker=""):
    lines = []
    for ttl, (name, addr) in enumerate(names, 1):
        who = addr if numeric else f"{name} ({addr})"
        marker = last_marker if ttl == len(names) else ""
        lines.append(f"{ttl:2d}  {who}" + f"  T ms{marker}" * probes + "\n")
    return "".join(lines)


# (options, error code of the last hop, numeric, name of r3)
TRACES = [
    pytest.param(["-D"], 3, False, None, id="udp"),
    pytest.param(["-D", "-I"], 0, False, None, id="icmp"),
    pytest.param(["-D", "-n"], 3, True, None, id="numeric"),
    pytest.param(["-D", "-q", "5"], 3, False, None, id="five-probes"),
    pytest.param(["-D"], 3, False, "r3;$(touch${IFS}/var/pwned)`id`'\"|&.lab", id="shell-name"),
]


@pytest.mark.parametrize("options,code,numeric,r3_name", TRACES)
def test_trace_to_target(tree, options, code, numeric, r3_name):
    probes = 5 if "5" in options else 3
    steps = [{"argv": tr(tree, *options, "-w", wait_arg(tree, 3000), TARGET),
              "collect": ["/var/TRStats", "/var/TRPid", "/var/TRStatsTmp"]}]
    (res,) = lab(steps, r3_name=r3_name)
    names = list(ROUTERS)
    if r3_name:
        names[2] = (r3_name, names[2][1])
    assert res["rc"] == 0, res["stderr"]
    assert res["stderr"] == ""
    assert masked(res["stdout"]) == (f"traceroute to {TARGET} ({TARGET}), 30 hops max, "
                                     f"38 byte packets\n" + hop_lines(names, probes, numeric))
    files = res["files"]
    assert files["/var/TRPid"] is None and files["/var/TRStatsTmp"] is None
    records = "".join(hop_record(ttl, "" if numeric else name, addr,
                                 code if ttl == 5 else 0, min(probes, 3))
                      for ttl, (name, addr) in enumerate(names, 1))
    assert check_times(files["/var/TRStats"], 0, exact=probes <= 3) == \
        f"0\nResponseTime: R ms\nRouteHopsNumber:5\n{records}"
    assert "pwned" not in res["var"]


# (destination, the hop that answers last, its marker, the error code)
UNREACHABLE = [
    pytest.param("192.0.2.1", 2, " !H", 1, id="host"),
    pytest.param("192.0.2.2", 2, " !A", 13, id="prohibited"),
    pytest.param("192.0.2.4", 4, " !N", 0, id="network"),
]


@pytest.mark.parametrize("dest,last,marker,code", UNREACHABLE)
def test_unreachable_markers_end_the_trace(tree, dest, last, marker, code):
    (res,) = lab([{"argv": tr(tree, "-D", "-n", "-w", wait_arg(tree, 3000), dest),
                   "collect": ["/var/TRStats"]}])
    assert res["rc"] == 0
    assert masked(res["stdout"]) == (f"traceroute to {dest} ({dest}), 30 hops max, 38 byte packets\n"
                                     + hop_lines(ROUTERS[:last], numeric=True, last_marker=marker))
    records = "".join(hop_record(ttl, "", addr, code if ttl == last else 0)
                      for ttl, (_, addr) in enumerate(ROUTERS[:last], 1))
    assert check_times(res["files"]["/var/TRStats"], 0) == \
        f"0\nResponseTime: R ms\nRouteHopsNumber:{last}\n{records}"


def test_silent_hops_and_the_record_after_each_hop(tree):
    """Behind r2 nothing answers: each unanswered probe adds the wait, the
    hop records "*"; the file is rewritten after each hop, each time whole."""
    wait = 2000
    step = {"argv": tr(tree, "-D", "-n", "-q", "1", "-m", "3", "-w", wait_arg(tree, wait),
                       "192.0.2.3"),
            "watch": "/var/TRStats", "collect": ["/var/TRStats", "/var/TRPid"]}
    (res,) = lab([step])
    assert res["rc"] == 0
    assert masked(res["stdout"]) == ("traceroute to 192.0.2.3 (192.0.2.3), 3 hops max, 38 byte "
                                     "packets\n 1  198.51.100.2  T ms\n 2  *\n 3  *\n")
    hop1 = hop_record(1, "", "198.51.100.2", n=1)
    silent = [hop_record(ttl, "*", "*", n=1) for ttl in (2, 3)]
    expected = [
        f"1\nResponseTime: R ms\nRouteHopsNumber:1\n{hop1}",
        f"2\nResponseTime: R ms\nRouteHopsNumber:2\n{hop1}{silent[0]}",
        f"3\nResponseTime: R ms\nRouteHopsNumber:3\n{hop1}{silent[0]}{silent[1]}",
        f"0\nResponseTime: R ms\nRouteHopsNumber:3\n{hop1}{silent[0]}{silent[1]}",
    ]
    seen = [check_times(s, wait * (int(s.split("\n")[0]) - 1 if s[0] != "0" else 2))
            for s in res["snapshots"]]
    # Each snapshot is one of the records, in order; the slow ones are all seen.
    assert seen == [e for e in expected if e in seen], seen
    assert expected[0] in seen and expected[1] in seen and seen[-1] == expected[3]
    assert res["files"]["/var/TRPid"] is None


def test_unrelated_icmp_does_not_stretch_the_wait(tree):
    """Another program's ICMP (a fast ping's replies) arrives while a hop is
    silent; the wait still ends when its time is up."""
    wait = 2000
    script = (f"ping -q -i 0.01 -w 30 {TARGET} >/dev/null 2>&1 & p=$!; "
              f"\"$@\"; s=$?; kill $p; exit $s")
    argv = ["sh", "-c", script, "sh", *tr(tree, "-n", "-q", "1", "-f", "3", "-m", "4", "-w",
                                          wait_arg(tree, wait), "192.0.2.3")]
    (res,) = lab([{"argv": argv, "timeout": 25}])
    assert res["rc"] == 0
    assert res["stdout"].endswith(" 3  *\n 4  *\n")


OLD_RECORDS = hop_record(7, "old.lab", "192.0.2.77", 3, 2).replace("t,t", "4,5") + \
    hop_record(8, "*", "*", 0, 2).replace("t,t", "0,0")

# (older /var/TRStats, the records of it kept)
OLD_FILES = [
    pytest.param(f"0\nResponseTime: 9 ms\nRouteHopsNumber:2\n{OLD_RECORDS}", OLD_RECORDS, id="appended"),
    pytest.param(f"0\nResponseTime: 9 ms\nRouteHopsNumber:-5\n{OLD_RECORDS}", "", id="negative"),
    pytest.param(f"0\nResponseTime: 9 ms\nRouteHopsNumber:99999999999999\n{OLD_RECORDS}",
                 OLD_RECORDS, id="huge"),
    pytest.param(f"0\nResponseTime: 9 ms\nRouteHopsNumber:7\n{OLD_RECORDS}hop: 9\nHopHost: x\n",
                 OLD_RECORDS, id="above-present"),
    pytest.param("0\nResponseTime: 9 ms\nRouteHopsNumber:1\nhop: 1\nHopHost: " + "h" * 100000
                 + "\nHopHostAddress: 1\nHopErrorCode: 0\nHopRTTimes: 1",
                 "hop: 1\nHopHost: " + "h" * 100000
                 + "\nHopHostAddress: 1\nHopErrorCode: 0\nHopRTTimes: 1\n", id="long-line"),
    pytest.param("garbage\n\x00\xff\n", "", id="not-a-result-file"),
    pytest.param("", "", id="empty"),
]


@pytest.mark.parametrize("old,kept", OLD_FILES)
def test_older_result_file(tree, old, kept):
    """The result file of an earlier run is outside input: its records are
    kept as far as they are really there, and the new ones follow."""
    steps = [{"argv": tr(tree, "-D", "-n", "-q", "1", "-w", wait_arg(tree, 3000), TARGET),
              "files": {"/var/TRStats": old}, "collect": ["/var/TRStats"]}]
    (res,) = lab(steps)
    assert res["rc"] == 0
    stats = res["files"]["/var/TRStats"]
    count = kept.count("hop: ")
    assert stats.startswith(f"0\nResponseTime: ")
    assert f"\nRouteHopsNumber:{count + 5}\n{kept}hop: 1\n" in stats
    assert stats.endswith("hop: 5\nHopHost: \nHopHostAddress: 203.0.113.2\nHopErrorCode: 3\n"
                          "HopRTTimes: " + stats.rsplit("HopRTTimes: ", 1)[1])


def test_two_runs_append(tree):
    argv = tr(tree, "-D", "-q", "1", "-w", wait_arg(tree, 3000), "192.0.2.1")
    res = lab([{"argv": argv}, {"argv": argv, "collect": ["/var/TRStats"]}])
    stats = check_times(res[1]["files"]["/var/TRStats"], 0, exact=False)
    one = hop_record(1, "r1.lab", "198.51.100.2", 0, 1) + hop_record(2, "r2.lab", "198.51.100.6", 1, 1)
    assert stats == f"0\nResponseTime: R ms\nRouteHopsNumber:4\n{one}{one}"


def test_handoff_to_traceroute6(tree):
    """A name with IPv6 addresses only: the bad-host line, then traceroute6
    (the first on PATH) with its hop lines in /var/diagTraceres.txt, which
    is made afresh as ">" would; the name reaches no shell."""
    link = ["sh", "-c", 'mkdir -p /tmp/bin && ln -sf "$1" /tmp/bin/traceroute6 && umask 027 && '
            'shift && PATH=/tmp/bin:$PATH exec "$@"', "sh", str(tree.kaltrop)]
    steps = [{"argv": link + tr(tree, "-D", HOSTILE),
              "collect": ["/var/diagTraceres.txt", "/var/TRPid"]},
             {"argv": ["stat", "-c", "%a", "/var/diagTraceres.txt"]},
             {"argv": link + tr(tree, HOSTILE), "files": {"/var/diagTraceres.txt": "old " * 1000},
              "collect": ["/var/diagTraceres.txt"]}]
    res = lab(steps, dns=[[HOSTILE, "2001:db8:4::2"]])
    assert "pwned" not in res[2]["var"] and "pwned2" not in res[2]["var"]
    if tree.legacy:
        for r in res[0], res[2]:
            assert r["rc"] == 1 and r["stdout"] == ""
            assert r["stderr"].startswith(f"traceroute: bad host {HOSTILE}")
        assert res[0]["files"]["/var/diagTraceres.txt"] is None
        assert res[2]["files"]["/var/diagTraceres.txt"] == "old " * 1000
        return
    assert res[0]["rc"] == 1
    assert res[0]["stdout"] == f"traceroute: bad host '{HOSTILE}' \n"
    assert res[0]["stderr"] == (f"traceroute to {HOSTILE} (2001:db8:4::2) from 2001:db8::1, "
                                "30 hops max, 16 byte packets\n")
    hops = ROUTERS6
    assert masked6(res[0]["files"]["/var/diagTraceres.txt"]) == hop_lines(hops)
    assert re.fullmatch(r"\d+\n", res[0]["files"]["/var/TRPid"])  # a fatal path leaves it
    assert res[1]["stdout"] == "640\n"
    assert masked6(res[2]["files"]["/var/diagTraceres.txt"]) == hop_lines(ROUTERS6)


@pytest.mark.parametrize("where", ["-g", "-s"])
def test_only_the_target_is_handed_off(tree, where):
    steps = [{"argv": tr(tree, where, HOSTILE, TARGET), "collect": ["/var/diagTraceres.txt"]}]
    (res,) = lab(steps, dns=[[HOSTILE, "2001:db8:4::2"]])
    assert res["rc"] == 1
    assert res["stderr"].startswith(f"traceroute: bad host {HOSTILE}")
    assert res["files"]["/var/diagTraceres.txt"] is None
    assert res["stdout"] == ("" if tree.legacy else f"traceroute: bad host '{HOSTILE}' \n")


# (arguments, standard output (current; legacy: none), start of standard error)
ERRORS = [
    pytest.param(["-g", "192.0.2.9"] * 9 + [TARGET], "", "traceroute: no more than 8 gateways\n",
                 id="gateways"),
    pytest.param(["-f", "5", "-m", "3", TARGET], "",
                 "traceroute: first ttl (5) may not be greater than max ttl (3)\n", id="first-ttl"),
    pytest.param(["-i", "nosuch0", TARGET], "traceroute: can't find interface nosuch0 \n",
                 "traceroute: can't find interface nosuch0\n", id="interface"),
    pytest.param(["nothing.lab"], "traceroute: bad host 'nothing.lab' \n",
                 "traceroute: bad host nothing.lab", id="unknown-host"),
    pytest.param(["-w", "1", TARGET], "", "traceroute: number 1 is not in 2..86400 range\n", id="wait-range"),
    pytest.param([TARGET, "37"], "", "traceroute: number 37 is not in 38..32768 range\n", id="short-packet"),
    pytest.param([], "", "\nUsage: traceroute ", id="no-host"),
    pytest.param([TARGET, "40", "x"], "", "\nUsage: traceroute ", id="three-args"),
]


@pytest.mark.parametrize("args,out,err", ERRORS)
def test_errors(tree, args, out, err):
    (res,) = lab([{"argv": tr(tree, *args)}], dns=[])
    assert res["rc"] == 1
    assert res["stdout"] == ("" if tree.legacy else out)
    if err.startswith("\nUsage"):
        assert err in res["stderr"]
    else:
        assert res["stderr"].startswith(err), res["stderr"]


# (commands before the trace, standard output (current; legacy: none), standard error)
INTERFACE_LISTS = [
    pytest.param("ip link set lo down", "traceroute: can't find any network interfaces \n",
                 "traceroute: can't find any network interfaces\n", id="none-up"),
    pytest.param("ip link set lo down && ip addr flush dev lo", "",
                 "traceroute: SIOCGIFCONF: ifreq struct too small (32768 bytes)\n", id="none-listed"),
]


@pytest.mark.parametrize("setup,out,err", INTERFACE_LISTS)
def test_interface_list_errors(tree, setup, out, err):
    """An interface with an address that is down, or no address at all:
    the run ends before the banner."""
    p = run_in_sandbox(["sh", "-c", setup + ' && exec "$0" traceroute -n 192.0.2.1', tree.kaltrop])
    assert p.returncode == 1
    assert p.stdout.decode() == ("" if tree.legacy else out)
    assert p.stderr.decode() == err


def test_source_and_interface(tree):
    steps = [{"argv": tr(tree, "-n", "-q", "1", "-m", "1", "-s", "198.51.100.1", TARGET)},
             {"argv": tr(tree, "-n", "-q", "1", "-m", "1", "-i", "l0a", TARGET)},
             {"argv": tr(tree, "-n", "-q", "1", "-m", "1", "-i", "lo", "-s", "198.51.100.1", TARGET)},
             {"argv": ["setpriv", "--reuid=65534", *tr(tree, "-s", "198.51.100.1", TARGET)]}]
    res = lab(steps)
    assert masked(res[0]["stdout"]) == (f"traceroute to {TARGET} ({TARGET}) from 198.51.100.1, "
                                        "1 hops max, 38 byte packets\n 1  198.51.100.2  T ms\n")
    assert masked(res[1]["stdout"]).endswith("\n 1  198.51.100.2  T ms\n")
    assert res[2]["rc"] == 1
    assert res[2]["stderr"] == "traceroute: 198.51.100.1 is not on interface lo\n"
    assert res[3]["rc"] == 1
    assert res[3]["stderr"] == "traceroute: -s 198.51.100.1: permission denied\n"


def test_peer_finds_the_same_hops(tree):
    """The traceroute package over the same lab: the same hops and markers."""
    dests = [TARGET, "192.0.2.1", "192.0.2.4"]
    steps = []
    for d in dests:
        steps.append({"argv": tr(tree, "-n", "-q", "1", "-w", wait_arg(tree, 3000), d)})
        steps.append({"argv": ["/usr/bin/traceroute.db", "-n", "-q", "1", "-N", "1", d]})
    steps.append({"argv": tr6(tree, "-n", "-q", "1", "2001:db8:4::2")})
    steps.append({"argv": ["/usr/bin/traceroute.db", "-6", "-n", "-q", "1", "-N", "1",
                           "2001:db8:4::2"]})
    steps.append({"argv": tr6(tree, "-n", "-q", "1", "2001:db8:ff::2")})
    steps.append({"argv": ["/usr/bin/traceroute.db", "-6", "-n", "-q", "1", "-N", "1",
                           "2001:db8:ff::2"]})
    res = lab(steps)

    def hops(text):
        return [re.sub(r"  [0-9.]+ ms", "", line).replace("!X", "!S")
                for line in text.splitlines() if not line.startswith("traceroute to")]

    for ours, peer in zip(res[0::2], res[1::2]):
        assert ours["rc"] == 0 and peer["rc"] == 0, (ours, peer)
        assert hops(ours["stdout"]) == hops(peer["stdout"])


def test_forged_replies(tree):
    """Forged time-exceeded messages about a probe behind a silent hop:
    well-formed ones are taken (the forger works), cut or lying ones are
    passed over, and the hop stays silent."""
    argv = tr(tree, "-n", "-q", "2", "-f", "3", "-m", "3", "-w", wait_arg(tree, 2000), "192.0.2.3")
    argv_icmp = argv[:2] + ["-I"] + argv[2:]
    argv_verbose = argv[:2] + ["-v"] + argv[2:]
    steps = [{"argv": argv, "forger": "full"}, {"argv": argv, "forger": "broken"},
             {"argv": argv_icmp, "forger": "full"}, {"argv": argv_icmp, "forger": "broken"},
             {"argv": argv_verbose, "forger": "broken"}]
    res = lab(steps)
    # -v describes what it passes over.
    verbose = res.pop()
    assert verbose["rc"] == 0
    assert ("bytes from 198.51.100.2 to 198.51.100.1: icmp type 11 (Time Exceeded) code 0\n"
            in verbose["stdout"])
    for full, broken in ((res[0], res[1]), (res[2], res[3])):
        assert full["rc"] == 0 and broken["rc"] == 0, (full, broken)
        assert masked(full["stdout"]).endswith("\n 3  198.51.100.2  T ms  T ms\n")
        assert broken["stdout"].endswith("\n 3  * *\n")


@pytest.mark.parametrize("mode,addr,shown", [
    ("gap", "*", ""),
    ("gap2", "198.51.100.5", " 198.51.100.5"),
])
def test_hop_record_after_a_lost_probe(tree, mode, addr, shown):
    """Probe 2 of a hop goes unanswered: the record says "*" unless probe 3
    is answered by another sender than probe 1."""
    steps = [{"argv": tr(tree, "-D", "-n", "-f", "3", "-m", "3", "-w", wait_arg(tree, 2000),
                         "192.0.2.3"), "forger": mode, "collect": ["/var/TRStats"]}]
    (res,) = lab(steps)
    assert res["rc"] == 0
    assert masked(res["stdout"]).endswith(f"\n 3  198.51.100.2  T ms *{shown}  T ms\n")
    stats = res["files"]["/var/TRStats"]
    # -n records no name; the lost probe left "*" there.
    assert f"hop: 3\nHopHost: *\nHopHostAddress: {addr}\n" in stats
    assert re.search(r"HopRTTimes: \d+,0,\d+\n$", stats)


def test_traceroute6_hop_lines_and_markers(tree):
    steps = [{"argv": tr6(tree, "2001:db8:4::2")},
             {"argv": tr6(tree, "-n", "2001:db8:ff::1")},
             {"argv": tr6(tree, "-n", "-q", "1", "target.lab")},
             {"argv": tr6(tree, "-n", "-q", "1", "-w", "2", "-m", "3", "2001:db8:ff::3")},
             {"argv": tr6(tree, "-n", "-q", "1", "-g", "x", "2001:db8:4::2")}]
    res = lab(steps, dns=[["target.lab", "2001:db8:4::2"], ["target.lab", TARGET]])
    hops = ROUTERS6
    assert res[0]["rc"] == 0
    assert masked6(res[0]["stdout"]) == hop_lines(hops)
    assert res[0]["stderr"] == ("traceroute to 2001:db8:4::2 (2001:db8:4::2) from 2001:db8::1, "
                                "30 hops max, 16 byte packets\n")
    assert masked6(res[1]["stdout"]) == hop_lines(hops[:2], numeric=True, last_marker=" !N")
    assert masked6(res[2]["stdout"]) == hop_lines(hops, 1, numeric=True)
    assert res[2]["stderr"].startswith("traceroute to target.lab (2001:db8:4::2) ")
    assert masked6(res[3]["stdout"]) == " 1  2001:db8::2  T ms\n 2  *\n 3  *\n"
    assert res[4]["stderr"].startswith("Sorry, rthdr is not yet supported\ntraceroute to ")
    assert masked6(res[4]["stdout"]) == hop_lines(hops, 1, numeric=True)


USAGE6 = ("Usage: traceroute6 [-dnrvV] [-m max_ttl] [-p port#] [-q nqueries]\n"
          "\t[-s src_addr] [-t tos] [-w wait] host [data size]\n")

# (arguments, exit status, standard output, standard error)
OPTIONS6 = [
    pytest.param(["-V"], 0, "traceroute6 utility, trevalo-ss020927\n", "", id="version"),
    pytest.param(["-m", "1", "::1"], 1, "", "traceroute: max ttl must be >1.\n", id="max-ttl"),
    pytest.param(["-p", "65536", "::1"], 1, "", "traceroute: port must be >0.\n", id="port"),
    pytest.param(["-q", "0", "::1"], 1, "", "traceroute: nprobes must be >0.\n", id="nprobes"),
    pytest.param(["-w", "1", "::1"], 1, "", "traceroute: wait must be >1 sec.\n", id="wait"),
    pytest.param(["-t", "5", "::1"], 1, "", USAGE6, id="tos"),
    pytest.param([], 1, "", USAGE6, id="no-host"),
    pytest.param(["::1", "15"], 1, "", "traceroute: packet size must be 16 <= s < 65535.\n",
                 id="size-15"),
    pytest.param(["::1", "65535"], 1, "", "traceroute: packet size must be 16 <= s < 65535.\n",
                 id="size-65535"),
    pytest.param(["nothing.lab"], 1, "", "traceroute: unknown host nothing.lab\n", id="unknown"),
    pytest.param(["-s", "bad", "::1"], 1, "traceroute: unknown addr bad\n", "", id="source"),
]


@pytest.mark.parametrize("args,rc,out,err", OPTIONS6)
def test_traceroute6_options(tree, args, rc, out, err):
    (res,) = lab([{"argv": tr6(tree, *args)}], dns=[])
    assert (res["rc"], res["stdout"], res["stderr"]) == (rc, out, err)


@pytest.mark.parametrize("size", ["0", "16", "1400"])
def test_traceroute6_payload_sizes(tree, size):
    (res,) = lab([{"argv": tr6(tree, "-n", "-q", "1", "2001:db8:1::2", size)}])
    shown = "16" if size == "0" else size
    assert res["rc"] == 0
    assert res["stderr"].endswith(f", 30 hops max, {shown} byte packets\n")
    assert masked6(res["stdout"]) == " 1  2001:db8::2  T ms\n 2  2001:db8:1::2  T ms\n"


def test_traceroute6_largest_payload(tree):
    """65534 bytes pass the check; no IPv6 datagram holds them and a UDP
    header, so each send fails, is reported, and the trace goes on."""
    (res,) = lab([{"argv": tr6(tree, "-n", "-q", "1", "-m", "2", "-w", "2", "2001:db8:1::2",
                               "65534")}])
    assert res["rc"] == 0
    assert res["stderr"].endswith(", 2 hops max, 65534 byte packets\n"
                                  "sendto: Message too long\nsendto: Message too long\n")
    wrote = "traceroute: wrote 2001:db8:1::2 65534 chars, ret=-1\n"
    assert res["stdout"] == f" 1 {wrote} *\n 2 {wrote} *\n"


def test_traceroute6_unknown_interface_is_ignored(tree):
    """-i names no interface: a warning, and the source is chosen without it."""
    p = run_in_sandbox(["sh", "-c", '"$0" traceroute6 -n -q 1 -i nosuch0 ::1', tree.kaltrop])
    assert p.returncode == 0
    assert masked6(p.stdout.decode()) == " 1  ::1  T ms\n"
    assert p.stderr.decode() == ("WARNING: interface is ignored: No such device\n"
                                 "traceroute to ::1 (::1) from ::1, 30 hops max, 16 byte packets\n")


def numeric_lines(first, last, probes=1, suffix=lambda ttl: ""):
    return "".join(f"{ttl:2d}  {ROUTERS[ttl - 1][1]}" + f"  T ms{suffix(ttl)}" * probes + "\n"
                   for ttl in range(first, last + 1))


BANNER = f"traceroute to {TARGET} ({TARGET}), 30 hops max, "

# (arguments before the target, after it, standard output, standard error)
OPTIONS = [
    pytest.param(["-l"], [], BANNER + "38 byte packets\n" + numeric_lines(1, 5, suffix=lambda t: f" ({65 - t})"),
                 "", id="reply-ttl"),
    pytest.param(["-F", "-t", "16", "-x", "-p", "40000"], ["100"],
                 BANNER + "100 byte packets\n" + numeric_lines(1, 5),
                 "traceroute: warning: ip checksums disabled\n", id="df-tos-port-size"),
    pytest.param(["-x", "-x"], [], BANNER + "38 byte packets\n" + numeric_lines(1, 5), "", id="x-twice"),
    pytest.param(["-q", "2", "-z", "10", "-f", "4", "-I"], ["60"],
                 BANNER + "60 byte packets\n" + numeric_lines(4, 5, 2), "", id="icmp-pause-first"),
    pytest.param(["-m", "2", "-d"], [], f"traceroute to {TARGET} ({TARGET}), 2 hops max, 38 byte packets\n"
                 + numeric_lines(1, 2), "", id="max-ttl"),
]


@pytest.mark.parametrize("before,after,out,err", OPTIONS)
def test_options(tree, before, after, out, err):
    (res,) = lab([{"argv": tr(tree, "-n", "-q", "1", "-w", wait_arg(tree, 3000), *before, TARGET,
                              *after)}])
    assert res["rc"] == 0, res["stderr"]
    assert (masked(res["stdout"]), res["stderr"]) == (out, err)


def test_verbose_dump_and_direct_routes(tree):
    steps = [{"argv": tr(tree, "-n", "-q", "1", "-v", "-m", "1", TARGET)},
             {"argv": tr(tree, "-n", "-q", "1", "-r", "198.51.100.2")},
             {"argv": tr(tree, "-n", "-q", "1", "-r", TARGET)}]
    res = lab(steps)
    w = "[0-9a-f]{4}"
    # The source is left to the kernel; the identification and the checksums
    # follow the process id.
    assert re.fullmatch(
        rf"traceroute to [^\n]*\n 1 \[ 38 bytes\n\t 4500 0026 {w} 0000 0111 {w} 0000 0000\n"
        rf"\t cb00 7102 {w} 829b 0012 {w} 0101 0000\n\t 0000 0000 0000\] 198\.51\.100\.2 "
        r"66 bytes to 198\.51\.100\.1  T ms\n", masked(res[0]["stdout"])), res[0]["stdout"]
    assert res[1]["rc"] == 0
    assert masked(res[1]["stdout"]).endswith("\n 1  198.51.100.2  T ms\n")
    assert res[2]["rc"] == 1
    assert res[2]["stderr"] == "traceroute: sendto: Network is unreachable\n"


def test_without_privilege(tree):
    steps = [{"argv": ["setpriv", "--reuid=65534", "--clear-groups", *tr6(tree, "::1")]},
             {"argv": ["setpriv", "--reuid=65534", "--clear-groups", *tr(tree, "127.0.0.1")]}]
    res = lab(steps)
    assert (res[0]["rc"], res[0]["stderr"]) == (1, "traceroute6: icmp socket: Operation not permitted\n")
    assert (res[1]["rc"], res[1]["stderr"]) == (1, "traceroute: socket: Operation not permitted\n")
