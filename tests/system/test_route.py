"""route: the routing table listings and the kernel's route requests, in
network namespaces of the test's own, against net-tools' route where the
two agree, and on fixed /proc/net tables."""
import json
import pathlib
import shutil

import pytest

from conftest import IfreqRecorder, child_env
from netns import PY, VETH_PAIR, in_netns
from sandbox import run_in_sandbox

NET_TOOLS_ROUTE = "/sbin/route"
FAKEPROC = pathlib.Path(__file__).with_name("procps_fakeproc.py")
USAGE = "Usage: route [{add|del|delete}]"
HEADER = ("Kernel IP routing table\n"
          "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n")
HEADER_E = ("Kernel IP routing table\n"
            "Destination     Gateway         Genmask         Flags   MSS Window  irtt Iface\n")
HEADER6 = ("Kernel IPv6 routing table\n"
           "Destination                                 Next Hop                                "
           "Flags Metric Ref    Use Iface\n")

ADDS = [
    "add -net 198.51.100.0 netmask 255.255.255.0 gw 192.0.2.254",
    "add default gw 192.0.2.254",
    "add -host 203.0.113.5 reject",
    "add -net 203.0.113.0/25 dev veth0 metric 5",
    "add -net 192.0.2.7/32 dev veth0",
    "add -host 198.51.100.9 dev veth1 mss 1400 window 65535 irtt 100",
    "add -net 203.0.113.128/25 veth1",
    "add -net 198.51.100.128 netmask 255.255.255.128 dev veth1 metric 32766",
]


def route(tree, words):
    return [str(tree.kaltrop), "route", *words.split()]


@pytest.mark.skipif(not shutil.which(NET_TOOLS_ROUTE), reason="net-tools' route is not installed")
def test_routes_added_list_as_net_tools_lists_them(tree):
    steps = in_netns([route(tree, w) for w in ADDS] + [
        route(tree, "-n"), [NET_TOOLS_ROUTE, "-n"],
        route(tree, "-ne"), [NET_TOOLS_ROUTE, "-ne"],
        ["ip", "-4", "route", "show", "table", "main"],
    ])
    adds, (ours_n, theirs_n, ours_e, theirs_e, ip) = steps[:len(ADDS)], steps[len(ADDS):]
    for words, s in zip(ADDS, adds):
        assert s.status == 0, (words, s)
        if not tree.legacy:  # legacy's extra shell command may complain here
            assert s.stderr == "", (words, s)
    assert ours_n.status == 0 and ours_n.stderr == ""
    # net-tools shows a reject route's fields as "-"; the kernel's table
    # (and so ours) has its gateway, reference count and interface "*".
    def unrejected(text):
        return [line for line in text.splitlines() if " !H " not in line]
    assert unrejected(ours_n.stdout) == unrejected(theirs_n.stdout)
    assert unrejected(ours_e.stdout) == unrejected(theirs_e.stdout)
    assert ours_n.stdout.startswith(HEADER)
    assert ours_e.stdout.startswith(HEADER_E)
    lines = ours_n.stdout.splitlines()
    assert "0.0.0.0         192.0.2.254     0.0.0.0         UG    0      0        0 veth0" in lines
    assert "203.0.113.5     0.0.0.0         255.255.255.255 !H    0      0        0 *" in lines
    assert "203.0.113.0     0.0.0.0         255.255.255.128 U     5      0        0 veth0" in lines
    # A /32 is the whole address, not an empty mask (the kernel lists it
    # as a host).
    assert "192.0.2.7       0.0.0.0         255.255.255.255 UH    0      0        0 veth0" in lines
    assert "198.51.100.128  0.0.0.0         255.255.255.128 U     32766  0        0 veth1" in lines
    assert ("198.51.100.9    0.0.0.0         255.255.255.255 UH     1400 65535    100 veth1"
            in ours_e.stdout.splitlines())
    assert "198.51.100.0/24 via 192.0.2.254 dev veth0" in ip.stdout


def test_listing_without_n_names_the_zero_addresses(tree):
    [s] = in_netns([route(tree, "")])
    assert s.status == 0
    assert s.stdout == HEADER + (
        "192.0.2.0       *               255.255.255.0   U     0      0        0 veth0\n"
        "192.0.2.0       *               255.255.255.0   U     0      0        0 veth1\n")


def test_delete_removes_the_route(tree):
    steps = in_netns([route(tree, "add -net 198.51.100.0/24 gw 192.0.2.254"),
                      route(tree, "del -net 198.51.100.0/24 gw 192.0.2.254"),
                      route(tree, "delete -net 198.51.100.0/24 gw 192.0.2.254"),
                      ["ip", "-4", "route"]])
    assert [s.status for s in steps] == [0, 0, 1, 0]
    assert steps[2].stderr == "route: SIOCDELRT: No such process\n"
    assert "198.51.100" not in steps[3].stdout


LONG = ["ip link add vethAAAAAAAAAAA type veth peer name vethBBBBBBBBBBB",
        "ip link set vethAAAAAAAAAAA up"]

# (words, status, stderr: exact text, or None for the usage text)
ERRORS = [
    ("add 192.0.2.0 netmask 255.255.255.0 dev veth0", 1,
     "route: netmask 000000ff and host route conflict\n"),
    ("add -net 198.51.100.0 netmask 255.255.0.0", 1,
     "route: netmask and route address conflict\n"),
    ("add -net 198.51.0.0 netmask 255.0.255.0", 1, "route: bogus netmask 255.0.255.0\n"),
    ("add -net 198.51.100.0/33 dev veth0", 1, "route: number 33 is not in 0..32 range\n"),
    ("add -net 198.51.100.0/24 dev veth0 metric 40000", 1,
     "route: number 40000 is not in 0..32766 range\n"),
    ("add -net 198.51.100.0/24 dev veth0 metric 65535", 1,
     "route: number 65535 is not in 0..32766 range\n"),
    ("add -net 198.51.100.0/24 dev veth0 mss 63", 1, "route: number 63 is not in 64..32768 range\n"),
    ("add -net 198.51.100.0/24 dev veth0 window 127", 1,
     "route: number 127 is not in 128..2147483647 range\n"),
    ("add default gw default", 1, "route: gateway default is a NETWORK\n"),
    ("add -net 198.51.100.0/24 dev vethAAAAAAAAAAAX", 1, "route: SIOCADDRT: No such device\n"),
    ("add -net 198.51.100.0/24 dev nosuchdev0", 1, "route: SIOCADDRT: No such device\n"),
    ("add -net 198.51.100.0/24 veth0 metric 2", 1, None),
    ("add -net 198.51.100.0/24 gw 192.0.2.9 gw 192.0.2.8", 1, None),
    ("add -net 198.51.100.0 netmask 255.255.255.0 netmask 255.255.255.0", 1, None),
    ("add -net 198.51.100.0/24 netmask 255.255.255.0", 1, None),
    ("add -net 198.51.100.0/24 dev veth0 dev veth1", 1, None),
    ("add -net 198.51.100.0/24 dev", 1, None),
    ("add -net", 1, None),
    ("add", 1, None),
    ("flush", 1, None),
    ("-A inet7", 1, None),
    ("-A inet6 add 2001:db8::/32 netmask 1", 1, None),
    ("-A inet6 add 2001:db8::/32 reject", 1, None),
    ("-A inet6 add 2001:db8::/129", 1, "route: number 129 is not in 0..128 range\n"),
    ("-A inet6 add 2001:db8::/32 dev vethAAAAAAAAAAAX", 1, "route: SIOGIFINDEX: No such device\n"),
    ("-A inet6 add 2001:db8::/32 dev nosuchdev0", 1, "route: SIOGIFINDEX: No such device\n"),
]


def test_refusals(tree):
    steps = in_netns([route(tree, w) for w, _, _ in ERRORS] + [["ip", "route"]],
                     setup=VETH_PAIR + LONG)
    for (words, status, err), s in zip(ERRORS, steps):
        assert s.status == status, (words, s)
        assert s.stdout == "", (words, s)
        if err is None:
            assert USAGE in s.stderr, (words, s)
        else:
            assert s.stderr == err, (words, s)
    # Nothing reached the interface whose name the long one would be cut to.
    assert "vethAAAAAAAAAAA" not in steps[-1].stdout
    assert "198.51.100" not in steps[-1].stdout


def test_ipv6_routes(tree):
    steps = in_netns([
        route(tree, "-A inet6 add 2001:db8:1::/48 gw 2001:db8::2 dev veth0"),
        route(tree, "-A inet6 add 2001:db8::1 dev veth0"),
        route(tree, "-A inet6 add 2001:db8:2::/48 metric 7 veth1"),
        route(tree, "-A inet6"),
        ["ip", "-6", "route", "show", "2001:db8:2::/48"],
        route(tree, "-A inet6 del 2001:db8:2::/48 metric 7 veth1"),
        ["ip", "-6", "route", "show", "2001:db8:2::/48"],
    ], setup=VETH_PAIR + ["ip -6 addr add 2001:db8::1/64 dev veth0 nodad"])
    for s in steps[:3]:
        assert s.status == 0 and s.stderr == "", s
    listing = steps[3]
    assert listing.status == 0
    assert listing.stdout.startswith(HEADER6)
    lines = listing.stdout.splitlines()
    assert any(line.startswith("2001:db8:1::/48" + " " * 29 + "2001:db8::2" + " " * 29 + "UG    1 ")
               and line.endswith(" veth0   ") for line in lines), lines
    assert any(line.startswith("2001:db8::1/128") and " UH " in line for line in lines), lines
    assert "metric 7" in steps[4].stdout
    assert steps[5].status == 0 and steps[6].stdout == ""


def test_legacy_runs_its_shell_command_after_each_ipv4_change(tree):
    if not shutil.which("strace"):
        pytest.skip("strace is not installed")
    steps = in_netns([
        ["strace", "-f", "-qq", "-e", "trace=execve", "-e", "signal=none", "-s", "200",
         *route(tree, "add -net 198.51.100.0/24 dev veth0")],
        ["strace", "-f", "-qq", "-e", "trace=execve", "-e", "signal=none", "-s", "200",
         *route(tree, "del -net 203.0.113.0/24 dev veth0")],
    ])
    command = '"echo 9 > /proc/sys/net/ipv4/netfilter/ip_conntrack_dns"'
    assert steps[0].status == 0
    assert (command in steps[0].stderr) == tree.legacy, steps[0].stderr
    # A failed request runs nothing.
    assert steps[1].status == 1
    assert command not in steps[1].stderr


# ---------------------------------------------------------------- fixed tables

ROUTE_HEAD = ("Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\t"
              "IRTT\n")


def fixed_proc(tree, files, words):
    request = {"files": files, "command": route(tree, words)}
    r = run_in_sandbox([PY, FAKEPROC, json.dumps(request)], timeout=120)
    assert r.returncode == 0, r.stderr.decode()
    return json.loads(r.stdout)


def test_fixed_route_table_numbers_read_at_the_kernels_width(tree):
    table = ROUTE_HEAD + (
        # iproute2's metric 4294967295: the kernel writes it with %d.
        "eth0\t00000000\t010200C0\t0003\t0\t0\t-1\t00000000\t0\t0\t0\n"
        "eth0\t000200C0\t00000000\t0001\t4294967295\t4294967295\t7\t00FFFFFF\t0\t0\t0\n"
        "eth1\t000064C6\t00000000\t0200\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"        # not up: skipped
        "\n"
        "a-very-long-interface-name\t057100CB\t00000000\t0205\t0\t0\t0\tFFFFFFFF\t0\t0\t0\n")
    r = fixed_proc(tree, {"net/route": table}, "-n")
    assert r["status"] == 0, r
    assert r["stderr"] == ""
    assert r["stdout"] == HEADER + (
        "0.0.0.0         192.0.2.1       0.0.0.0         UG    4294967295 0        0 eth0\n"
        "192.0.2.0       0.0.0.0         255.255.255.0   U     7      4294967295 4294967295 eth0\n"
        "203.0.113.5     0.0.0.0         255.255.255.255 !H    0      0        0 "
        "a-very-long-interface-name\n")


@pytest.mark.parametrize("table", [
    "",                                                     # not even the header
    ROUTE_HEAD + "eth0\t00000000\t010200C0\t0003\t0\t0\n",   # a short line
    ROUTE_HEAD + "eth0\tnothex\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
])
def test_fixed_route_table_malformed(tree, table):
    r = fixed_proc(tree, {"net/route": table}, "-n")
    assert r["status"] == 1
    assert r["stderr"] == "route: fscanf\n"


def test_missing_tables(tree):
    r = fixed_proc(tree, {"net/dev": ""}, "-n")
    assert (r["status"], r["stderr"]) == (
        1, "route: can't open '/proc/net/route': No such file or directory\n")
    r = fixed_proc(tree, {"net/dev": ""}, "-A inet6")
    assert (r["status"], r["stderr"]) == (
        1, "route: can't open '/proc/net/ipv6_route': No such file or directory\n")


def v6_line(dest, dlen, hop, metric, ref, use, flags, iface):
    return (f"{dest} {dlen:02x} {'0' * 32} 00 {hop} {metric:08x} {ref:08x} {use:08x} "
            f"{flags:08x} {iface}\n")


def test_fixed_ipv6_table(tree):
    db8 = "20010db8000000000000000000000001"
    table = (v6_line(db8, 128, "0" * 32, 0xFFFFFFFF, 1, 0, 0x00200001, "veth0")
             + v6_line("0" * 32, 0, "fe800000000000000000000000000001", 1024, 2, 3, 0x00050003,
                       "x" * 100)
             + v6_line(db8, 64, "0" * 32, 1, 1, 0, 0x0000, "down0"))
    r = fixed_proc(tree, {"net/ipv6_route": table}, "-A inet6")
    assert r["status"] == 0, r
    assert r["stdout"] == HEADER6 + (
        "2001:db8::1/128" + " " * 29 + "::" + " " * 38 + "U     4294967295 1        0 veth0   \n"
        "::/0" + " " * 40 + "fe80::1" + " " * 33 + "UGDA  1024   2        3 " + "x" * 63 + "\n")


@pytest.mark.parametrize("line", [
    v6_line("2001db8", 64, "0" * 32, 1, 1, 0, 1, "veth0"),                  # short address
    v6_line("20010db80000000000000000000000zz", 64, "0" * 32, 1, 1, 0, 1, "veth0"),
    "20010db8000000000000000000000001 40 " + "0" * 32 + "\n",
])
def test_fixed_ipv6_table_malformed(tree, line):
    r = fixed_proc(tree, {"net/ipv6_route": line}, "-A inet6")
    assert (r["status"], r["stderr"]) == (1, "route: fscanf\n")


@pytest.mark.skipif(not shutil.which(NET_TOOLS_ROUTE), reason="net-tools' route is not installed")
def test_names_from_the_hosts_file_are_cut_to_their_columns(tree):
    # In a sandbox of its own: /etc/hosts is an overlay there, the links
    # are its own.
    hosts = ("198.51.100.254 a-gateway-with-a-rather-long-name.example\n"
             "203.0.113.5 h5.example\n")
    k = f"{tree.kaltrop} route"
    script = "\n".join([
        f"printf '{hosts}' >> /etc/hosts",
        "ip link add veth0 type veth peer name veth1",
        "ip addr add 198.51.100.1/24 dev veth0",
        "ip link set veth0 up",
        f"{k} add -net 203.0.113.0/25 gw 198.51.100.254",
        f"{k} add -host 203.0.113.5 dev veth0",
        f"{k} > /tmp/ours",
        f"{NET_TOOLS_ROUTE} > /tmp/theirs",
        "cat /tmp/ours; echo ==; cat /tmp/theirs",
    ])
    r = run_in_sandbox(["sh", "-ec", script], etc_overlay=True, timeout=120)
    assert r.returncode == 0, r.stderr.decode()
    if not tree.legacy:
        assert r.stderr == b""
    ours, theirs = r.stdout.decode().split("==\n")
    # This net-tools writes a zero gateway as 0.0.0.0, the gateway's own
    # route (and the older net-tools) as "*".
    theirs = theirs.replace(" 0.0.0.0         255.", " *               255.")
    # A destination with no bits outside its mask (a host route's /32
    # among them) is a network and keeps its number; net-tools looks it up.
    theirs = theirs.replace("h5.example     ", "203.0.113.5    ")
    assert ours == theirs
    assert ours == HEADER + (
        "198.51.100.0    *               255.255.255.0   U     0      0        0 veth0\n"
        "203.0.113.0     a-gateway-with- 255.255.255.128 UG    0      0        0 veth0\n"
        "203.0.113.5     *               255.255.255.255 UH    0      0        0 veth0\n")


@pytest.fixture(scope="module")
def recorder(tmp_path_factory):
    return IfreqRecorder(tmp_path_factory.mktemp("shim"))


SIOCADDRT = 0x890b


def test_ipv6_request_carries_the_metric_as_given(tree, tmp_path, recorder):
    # The kernel makes metric 0 its default; the request itself says 0.
    log = tmp_path / "ioctl.log"
    # struct in6_rtmsg: dst, src, gateway (16 each), type, dst_len, src_len,
    # metric, (padding to the long's alignment), info (unsigned long), flags,
    # ifindex: 80 bytes here, 72 on the target with its 32-bit long.
    long, order = (4, "big") if tree.target else (8, "little")
    info = 60 if tree.target else 64
    size = info + long + 8
    env = {**recorder.env(tree), "KX_IOCTL_LOG": str(log),
           "KX_IOCTL_RECORD": f"{SIOCADDRT:x}", "KX_IOCTL_FAKE": f"{SIOCADDRT:x}",
           "KX_IOCTL_BYTES": str(size),
           "ASAN_OPTIONS": "exitcode=99:detect_leaks=0:verify_asan_link_order=0"}
    steps = in_netns([route(tree, "-A inet6 add 2001:db8::/32 metric 0 dev veth0"),
                      route(tree, "-A inet6 add 2001:db8::7 mod dyn"),
                      ["ip", "-o", "link", "show", "veth0"]], env=env)
    assert [s.status for s in steps] == [0, 0, 0], steps
    first, second = (bytes.fromhex(line.split()[1]) for line in log.read_text().splitlines())
    flags = info + long

    def fields(b):
        return (b[0:16].hex(), int.from_bytes(b[52:54], order),
                int.from_bytes(b[56:60], order), int.from_bytes(b[flags:flags + 4], order),
                int.from_bytes(b[flags + 4:flags + 8], order, signed=True))
    assert fields(first) == ("20010db8" + "0" * 24, 32, 0, 0x1, int(steps[2].stdout.split(":")[0]))
    assert fields(second) == ("20010db8" + "0" * 22 + "07", 128, 1, 0x1 | 0x4 | 0x20 | 0x10, 0)


@pytest.mark.skipif(not shutil.which(NET_TOOLS_ROUTE), reason="net-tools' route is not installed")
def test_the_same_commands_leave_the_kernel_as_net_tools_leaves_it(tree):
    show = [["ip", "-4", "route", "show", "table", "all"], ["ip", "-6", "route", "show"]]
    adds6 = ["-A inet6 add 2001:db8:1::/48 gw 2001:db8::2 dev veth0",
             "-A inet6 add 2001:db8::1 dev veth0"]
    setup = VETH_PAIR + ["ip -6 addr add 2001:db8::1/64 dev veth0 nodad"]
    # (net-tools refuses the /32 with "Invalid argument": its mask of a
    # length of 32 is a shift by 32.)
    words = [w for w in ADDS if "/32" not in w] + adds6
    ours = in_netns([route(tree, w) for w in words] + show, setup=setup)
    theirs = in_netns([[NET_TOOLS_ROUTE, *w.split()] for w in words] + show, setup=setup)
    assert [s.status for s in theirs] == [0] * len(theirs), theirs
    assert [s.status for s in ours] == [0] * len(ours), ours
    assert ours[-2].stdout == theirs[-2].stdout
    assert ours[-1].stdout == theirs[-1].stdout
