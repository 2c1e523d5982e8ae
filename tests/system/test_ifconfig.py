"""ifconfig: the interface listing and the settings, in network namespaces
of the test's own (veth pairs, documentation addresses only), on fixed
/proc/net files, and the exact bytes of the requests the test host's
kernel refuses (through tests/shims/ifreq_recorder.c)."""
import json
import pathlib
import re
import shutil

import pytest

from conftest import IfreqRecorder
from netns import PY, VETH_PAIR, WAIT_RUNNING, in_netns
from sandbox import run_in_sandbox

FAKEPROC = pathlib.Path(__file__).with_name("procps_fakeproc.py")
NET_TOOLS_IFCONFIG = "/sbin/ifconfig"
USAGE = "Usage: ifconfig [-a] interface [address]"

# Two ends of a pair named so that byte order and number order differ,
# both down, with fixed hardware addresses.
PAIR_DOWN = [
    "ip link set lo up",
    "ip link add eth10 type veth peer name eth2",
    "ip link set eth10 address 02:00:00:00:00:10",
    "ip link set eth2 address 02:00:00:00:00:02",
    "ip addr add 192.0.2.1/24 brd + dev eth10",
]

LO = ("lo        Link encap:Local Loopback  \n"
      "          inet addr:127.0.0.1  Mask:255.0.0.0\n"
      "          inet6 addr: ::1/128 Scope:Host\n"
      "          UP LOOPBACK RUNNING  MTU:65536  Metric:1\n"
      "          RX packets:0 errors:0 dropped:0 overruns:0 frame:0\n"
      "          TX packets:0 errors:0 dropped:0 overruns:0 carrier:0\n"
      "          collisions:0 txqueuelen:1000 \n"
      "          RX bytes:0 (0.0 B)  TX bytes:0 (0.0 B)\n\n")
ETH10 = ("eth10     Link encap:Ethernet  HWaddr 02:00:00:00:00:10  \n"
         "          inet addr:192.0.2.1  Bcast:192.0.2.255  Mask:255.255.255.0\n"
         "          BROADCAST MULTICAST  MTU:1500  Metric:1\n"
         "          RX packets:0 errors:0 dropped:0 overruns:0 frame:0\n"
         "          TX packets:0 errors:0 dropped:0 overruns:0 carrier:0\n"
         "          collisions:0 txqueuelen:1000 \n"
         "          RX bytes:0 (0.0 B)  TX bytes:0 (0.0 B)\n\n")
ETH2 = ("eth2      Link encap:Ethernet  HWaddr 02:00:00:00:00:02  \n"
        "          BROADCAST MULTICAST  MTU:1500  Metric:1\n"
        "          RX packets:0 errors:0 dropped:0 overruns:0 frame:0\n"
        "          TX packets:0 errors:0 dropped:0 overruns:0 carrier:0\n"
        "          collisions:0 txqueuelen:1000 \n"
        "          RX bytes:0 (0.0 B)  TX bytes:0 (0.0 B)\n\n")


def ifconfig(tree, words=""):
    return [str(tree.kaltrop), "ifconfig", *words.split()]


def test_listings(tree):
    steps = in_netns([ifconfig(tree), ifconfig(tree, "-a"), ifconfig(tree, "eth2"),
                      ifconfig(tree, "-a eth10"), ifconfig(tree, "nosuch0"),
                      ifconfig(tree, "vethAAAAAAAAAAAX")],
                     setup=PAIR_DOWN + ["ip link add vethAAAAAAAAAAA type veth peer name vethB"])
    up, every, one, named, absent, long_name = steps
    assert (up.status, up.stdout, up.stderr) == (0, LO, "")
    # Sorted by name byte by byte: eth10 before eth2.
    assert every.status == 0
    assert every.stdout.startswith(ETH10 + ETH2 + LO)
    assert (one.status, one.stdout) == (0, ETH2)
    assert (named.status, named.stdout) == (0, ETH10)
    assert (absent.status, absent.stdout, absent.stderr) == (
        1, "", "ifconfig: nosuch0: error fetching interface information: Device not found\n")
    # The kernel would cut the name to vethAAAAAAAAAAA, another interface.
    assert (long_name.status, long_name.stdout, long_name.stderr) == (
        1, "", "ifconfig: vethAAAAAAAAAAAX: error fetching interface information: "
               "Device not found\n")


def net_tools_fields(text):
    """name -> (flags, mtu, inet, netmask, broadcast, ether, inet6 set) of
    net-tools' listing."""
    found = {}
    for block in text.strip().split("\n\n"):
        m = re.match(r"(\S+): flags=\d+<([^>]*)>\s+mtu (\d+)", block)
        name = m.group(1)
        inet = re.search(r"inet (\S+)\s+netmask (\S+)(?:\s+broadcast (\S+))?", block)
        ether = re.search(r"ether (\S+)", block)
        inet6 = set(re.findall(r"inet6 (\S+)\s+prefixlen (\d+)", block))
        found[name] = (set(m.group(2).split(",")) - {""}, int(m.group(3)),
                       inet.groups() if inet else None,
                       ether.group(1).upper() if ether else None, inet6)
    return found


def our_fields(text):
    found = {}
    for block in text.strip().split("\n\n"):
        lines = block.split("\n")
        name = lines[0].split()[0]
        ether = re.search(r"HWaddr (\S+)", lines[0])
        inet = re.search(r"inet addr:(\S+) (?: Bcast:(\S+) )? Mask:(\S+)", block)
        inet6 = set(re.findall(r"inet6 addr: ([^/]+)/(\d+)", block))
        flags_line = next(line for line in lines if "MTU:" in line)
        flags, mtu = re.match(r"\s+(.*?)\s+MTU:(\d+)", flags_line).groups()
        found[name] = (set(flags.split()) - {"[NO", "FLAGS]"}, int(mtu),
                       (inet.group(1), inet.group(3), inet.group(2)) if inet else None,
                       ether.group(1) if ether else None, inet6)
    return found


@pytest.mark.skipif(not shutil.which(NET_TOOLS_IFCONFIG), reason="net-tools is not installed")
def test_listing_agrees_with_net_tools(tree):
    steps = in_netns([ifconfig(tree, "-a"), [NET_TOOLS_IFCONFIG, "-a"]],
                     setup=VETH_PAIR + ["ip -6 addr add 2001:db8::1/64 dev veth0 nodad",
                                        "ip link set veth1 mtu 1400 promisc on"])
    ours, theirs = our_fields(steps[0].stdout), net_tools_fields(steps[1].stdout)
    assert set(ours) == {"lo", "veth0", "veth1"}
    assert ours == theirs


def ip(*args):
    return ["ip", *args]


def test_settings_reach_the_kernel(tree):
    steps = in_netns([
        ifconfig(tree, "veth0 198.51.100.1 netmask 255.255.255.0 broadcast +"),
        ip("-4", "-o", "addr", "show", "veth0"),
        ifconfig(tree, "veth0 mtu 1400 txqueuelen 500 -arp promisc allmulti"),
        ip("-o", "link", "show", "veth0"),
        ifconfig(tree, "veth0 arp -promisc -allmulti down"),
        ip("-o", "link", "show", "veth0"),
        ifconfig(tree, "veth0 hw ether 0:11:22:33:44:5"),
        ip("-o", "link", "show", "veth0"),
        ifconfig(tree, "veth0 hw ether 02AABBCCDDEE up"),
        ip("-o", "link", "show", "veth0"),
        ifconfig(tree, "veth0 add 2001:db8::1/64"),
        ifconfig(tree, "veth0 inet 2001:db8::2/48"),
        ip("-6", "-o", "addr", "show", "veth0"),
        ifconfig(tree, "veth0 del 2001:db8::1/64"),
        ip("-6", "-o", "addr", "show", "veth0"),
        # The prefix length of an IPv4 address is not used.
        ifconfig(tree, "veth1 203.0.113.7/8"),
        ip("-4", "-o", "addr", "show", "veth1"),
        ifconfig(tree, "veth1 -broadcast"),
        ip("-o", "link", "show", "veth1"),
        ifconfig(tree, "veth1 broadcast 203.0.113.200"),
        ip("-4", "-o", "addr", "show", "veth1"),
        ifconfig(tree, "veth0 add"),
    ])
    for s in steps:
        assert s.status == 0 and s.stderr == "", s
    addr0, link_a, link_b, hw_a, hw_b, addr6, addr6_after = (
        steps[1], steps[3], steps[5], steps[7], steps[9], steps[12], steps[14])
    assert "inet 198.51.100.1/24 brd 198.51.100.255" in addr0.stdout
    assert re.search(r"<BROADCAST,MULTICAST,NOARP,ALLMULTI,PROMISC,UP,LOWER_UP> mtu 1400 .* "
                     r"qlen 500", link_a.stdout), link_a.stdout
    assert "<BROADCAST,MULTICAST> mtu 1400" in link_b.stdout
    assert "link/ether 00:11:22:33:44:05" in hw_a.stdout
    assert "link/ether 02:aa:bb:cc:dd:ee" in hw_b.stdout and ",UP" in hw_b.stdout
    assert "inet6 2001:db8::1/64" in addr6.stdout and "inet6 2001:db8::2/48" in addr6.stdout
    assert "2001:db8::1/64" not in addr6_after.stdout
    assert "2001:db8::2/48" in addr6_after.stdout
    assert "inet 203.0.113.7/24" in steps[16].stdout
    # (The kernel keeps IFF_BROADCAST of an Ethernet link whatever it is asked.)
    assert "brd 203.0.113.200" in steps[20].stdout


ERRORS = [
    ("veth0 -mtu 1400", "ifconfig: bad: '-mtu'\n"),
    ("veth0 -up", "ifconfig: bad: '-up'\n"),
    ("veth0 mtu", None),
    ("veth0 netmask 255.0.0.0 netmask 255.255.0.0", None),
    ("veth0 hw ether", None),
    ("veth0 hw foo 00:11:22:33:44:55", None),
    ("veth0 hw ether 00:11:22:33:44", "ifconfig: invalid hw-addr 00:11:22:33:44\n"),
    ("veth0 hw ether 00:11:22:33:44:55:66", "ifconfig: invalid hw-addr 00:11:22:33:44:55:66\n"),
    ("veth0 hw ether 00:11:22:33:44:5g", "ifconfig: invalid hw-addr 00:11:22:33:44:5g\n"),
    ("veth0 hw ether 00::11:22:33:44:55", "ifconfig: invalid hw-addr 00::11:22:33:44:55\n"),
    ("veth0 add 2001:db8::1/129", "ifconfig: number 129 is not in 0..128 range\n"),
    ("veth0 192.0.2.300", "ifconfig: bad address '192.0.2.300'\n"),
    ("veth0 metric 5", "ifconfig: SIOCSIFMETRIC: Operation not supported\n"),
    ("veth0 keepalive 5", "ifconfig: SIOCSKEEPALIVE: Operation not supported\n"),
    ("veth0 outfill 5", "ifconfig: SIOCSOUTFILL: Operation not supported\n"),
    ("veth0 io_addr 0x300", "ifconfig: SIOCSIFMAP: Operation not supported\n"),
    ("nosuch0 mtu 1400", "ifconfig: SIOCSIFMTU: No such device\n"),
    ("nosuch0 192.0.2.9", "ifconfig: SIOCSIFADDR: No such device\n"),
    ("nosuch0 up", "ifconfig: SIOCGIFFLAGS: No such device\n"),
    ("nosuch0 io_addr 0x300", "ifconfig: SIOCGIFMAP: No such device\n"),
    ("nosuch0 add 2001:db8::1", "ifconfig: SIOGIFINDEX: No such device\n"),
    # Names the kernel would cut to an existing interface's fail as absent.
    ("vethAAAAAAAAAAAX down", "ifconfig: SIOCGIFFLAGS: No such device\n"),
    ("vethAAAAAAAAAAAX mtu 1300", "ifconfig: SIOCSIFMTU: No such device\n"),
    ("vethAAAAAAAAAAAX add 2001:db8::1", "ifconfig: SIOGIFINDEX: No such device\n"),
]


def test_refusals(tree):
    steps = in_netns([ifconfig(tree, w) for w, _ in ERRORS]
                     + [ip("-o", "link", "show", "vethAAAAAAAAAAA")],
                     setup=VETH_PAIR + ["ip link add vethAAAAAAAAAAA type veth peer name vethB",
                                        "ip link set vethAAAAAAAAAAA up"])
    for (words, err), s in zip(ERRORS, steps):
        assert s.status == 1, (words, s)
        assert s.stdout == "", (words, s)
        if err is None:
            assert USAGE in s.stderr, (words, s)
        else:
            assert s.stderr == err, (words, s)
    assert ",UP," in steps[-1].stdout and "mtu 1500" in steps[-1].stdout


# ---------------------------------------------------------------- request bytes

@pytest.fixture(scope="module")
def recorder(tmp_path_factory):
    return IfreqRecorder(tmp_path_factory.mktemp("shim"))


SIOCSIFMETRIC, SIOCGIFMAP, SIOCSIFMAP = 0x891e, 0x8970, 0x8971
SIOCSKEEPALIVE, SIOCSOUTFILL = 0x89f0, 0x89f2


def name_field(name):
    return name.encode().ljust(16, b"\0").hex()


@pytest.mark.parametrize("words,code,value", [
    ("metric 7", SIOCSIFMETRIC, 7),
    ("keepalive 0x10", SIOCSKEEPALIVE, 16),
    ("outfill 010", SIOCSOUTFILL, 8),
    # Unchecked numbers saturate as the gateway's 32-bit strtoul does.
    ("keepalive 99999999999", SIOCSKEEPALIVE, 0xFFFFFFFF),
])
def test_refused_requests_carry_their_value(tree, tmp_path, recorder, words, code, value):
    log = tmp_path / "ioctl.log"
    env = {**recorder.env(tree), "KX_IOCTL_LOG": str(log),
           "KX_IOCTL_RECORD": f"{code:x}", "KX_IOCTL_FAKE": f"{code:x}",
           "ASAN_OPTIONS": "exitcode=99:detect_leaks=0:verify_asan_link_order=0"}
    [s] = in_netns([ifconfig(tree, "veth0 " + words)], env=env)
    assert (s.status, s.stderr) == (0, "")
    [line] = log.read_text().splitlines()
    value = value.to_bytes(4, recorder.order(tree))
    padding = bytes(recorder.ifreq_size(tree) - 16 - len(value))
    assert line == f"{code:04x} " + name_field("veth0") + (value + padding).hex()


def ifmap(tree, mem_start=0, mem_end=0, base=0, irq=0, dma=0, port=0):
    """struct ifmap as the tree's platform lays it out: mem_start, mem_end
    (unsigned long: 64-bit here, 32-bit on the target), base_addr (16-bit),
    irq, dma, port (8-bit each), padding to the long's alignment."""
    long, order = (4, "big") if tree.target else (8, "little")
    return (mem_start.to_bytes(long, order) + mem_end.to_bytes(long, order)
            + base.to_bytes(2, order) + bytes([irq, dma, port]) + bytes(3))


def test_map_fields_replace_one_field_of_the_current_map(tree, tmp_path, recorder):
    log = tmp_path / "ioctl.log"
    current = ifmap(tree, mem_start=0xd0000, mem_end=0xd7fff, base=0x220, irq=5, dma=3, port=2)
    env = {**recorder.env(tree), "KX_IOCTL_LOG": str(log),
           "KX_IOCTL_RECORD": f"{SIOCSIFMAP:x}", "KX_IOCTL_FAKE": f"{SIOCSIFMAP:x},{SIOCGIFMAP:x}",
           f"KX_IOCTL_ANSWER_{SIOCGIFMAP:x}": current.hex(),
           "ASAN_OPTIONS": "exitcode=99:detect_leaks=0:verify_asan_link_order=0"}
    steps = in_netns([ifconfig(tree, "veth0 io_addr 0x300"), ifconfig(tree, "veth0 irq 0x1ff"),
                      ifconfig(tree, "veth0 mem_start 0xe0000")], env=env)
    for s in steps:
        assert (s.status, s.stderr) == (0, ""), s
    io, irq, mem = log.read_text().splitlines()
    head = f"{SIOCSIFMAP:04x} " + name_field("veth0")
    # Every other field of the map stays as the kernel gave it.
    assert io == head + ifmap(tree, 0xd0000, 0xd7fff, 0x300, 5, 3, 2).hex()
    assert irq == head + ifmap(tree, 0xd0000, 0xd7fff, 0x220, 0xff, 3, 2).hex()
    assert mem == head + ifmap(tree, 0xe0000, 0xd7fff, 0x220, 5, 3, 2).hex()


SIOCSIFFLAGS = 0x8914


@pytest.mark.parametrize("words,flags", [
    # veth's flags as the kernel reports them: UP BROADCAST RUNNING MULTICAST
    # (and LOWER_UP, which SIOCGIFFLAGS leaves out).
    ("-broadcast", 0x1041),
    ("-pointopoint", 0x1043),
    ("dynamic -arp trailers", None),
])
def test_flag_words_write_back_the_flags_read(tree, tmp_path, recorder, words, flags):
    log = tmp_path / "ioctl.log"
    env = {**recorder.env(tree), "KX_IOCTL_LOG": str(log),
           "KX_IOCTL_RECORD": f"{SIOCSIFFLAGS:x}", "KX_IOCTL_FAKE": f"{SIOCSIFFLAGS:x}",
           "ASAN_OPTIONS": "exitcode=99:detect_leaks=0:verify_asan_link_order=0"}
    [s] = in_netns([ifconfig(tree, "veth0 " + words)], env=env)
    assert (s.status, s.stderr) == (0, ""), s
    written = [int.from_bytes(bytes.fromhex(line.split()[1])[16:18], recorder.order(tree))
               for line in log.read_text().splitlines()]
    if flags is not None:
        assert written == [flags]
    else:
        # Each word is its own read and write of the flags.
        assert written == [0x9043, 0x1043 | 0x80, 0x1043]


# ---------------------------------------------------------------- fixed tables

DEV_HEAD = ("Inter-|   Receive                                                |  Transmit\n"
            " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
            "errs drop fifo colls carrier compressed\n")
DEV_HEAD_1 = ("Inter-|   Receive                            |  Transmit\n"
              " face |bytes    packets errs drop fifo frame|bytes    packets errs drop fifo "
              "colls carrier\n")


def fixed_proc(tree, files, words, links=()):
    command = " && ".join([*links, "exec " + " ".join(ifconfig(tree, words))])
    request = {"files": files, "command": ["sh", "-c", command]}
    r = run_in_sandbox([PY, FAKEPROC, json.dumps(request)], timeout=120)
    assert r.returncode == 0, r.stderr.decode()
    return json.loads(r.stdout)


LINKS = ["ip link add eth10 type veth peer name eth2",
         "ip link set eth10 address 02:00:00:00:00:10",
         "ip link set eth2 address 02:00:00:00:00:02"]


def test_fixed_dev_counters_read_at_full_width(tree):
    dev = DEV_HEAD + (
        "    lo: 1536 3 1 2 3 4 5 6 18446744073709551615 4294967296 7 8 9 10 11 12\n"
        "  eth2:100 1 0 0 0 0 0 0 1073741824 2 0 0 0 0 0 0\n"
        " eth10: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n")
    r = fixed_proc(tree, {"net/dev": dev}, "-a", LINKS)
    assert r["status"] == 0, r
    assert r["stdout"] == (
        "eth10     Link encap:Ethernet  HWaddr 02:00:00:00:00:10  \n"
        "          BROADCAST MULTICAST  MTU:1500  Metric:1\n"
        "          RX packets:0 errors:0 dropped:0 overruns:0 frame:0\n"
        "          TX packets:0 errors:0 dropped:0 overruns:0 carrier:0\n"
        "          collisions:0 txqueuelen:1000 \n"
        "          RX bytes:0 (0.0 B)  TX bytes:0 (0.0 B)\n\n"
        "eth2      Link encap:Ethernet  HWaddr 02:00:00:00:00:02  \n"
        "          BROADCAST MULTICAST  MTU:1500  Metric:1\n"
        "          RX packets:1 errors:0 dropped:0 overruns:0 frame:0\n"
        "          TX packets:2 errors:0 dropped:0 overruns:0 carrier:0\n"
        "          collisions:0 txqueuelen:1000 \n"
        "          RX bytes:100 (100.0 B)  TX bytes:1073741824 (1.0 GiB)\n\n"
        "lo        Link encap:Local Loopback  \n"
        "          inet addr:127.0.0.1  Mask:255.0.0.0\n"
        "          UP LOOPBACK RUNNING  MTU:65536  Metric:1\n"
        "          RX packets:3 errors:1 dropped:2 overruns:3 frame:4\n"
        "          TX packets:4294967296 errors:7 dropped:8 overruns:9 carrier:11\n"
        "          collisions:10 txqueuelen:1000 \n"
        "          RX bytes:1536 (1.5 KiB)  TX bytes:18446744073709551615 (16777215.9 TiB)\n\n")


def test_fixed_dev_older_format(tree):
    dev = DEV_HEAD_1 + "    lo: 2048 3 1 2 3 4 5000 6 7 8 9 10 11\n"
    r = fixed_proc(tree, {"net/dev": dev}, "lo")
    assert r["status"] == 0, r
    assert ("          RX packets:3 errors:1 dropped:2 overruns:3 frame:4\n"
            "          TX packets:6 errors:7 dropped:8 overruns:9 carrier:11\n"
            "          collisions:10 txqueuelen:1000 \n"
            "          RX bytes:2048 (2.0 KiB)  TX bytes:5000 (4.8 KiB)\n") in r["stdout"]


def test_fixed_dev_bad_name_stops_the_listing(tree):
    dev = DEV_HEAD + ("    lo: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
                      "averyverylongname0: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n")
    r = fixed_proc(tree, {"net/dev": dev}, "-a")
    assert r["status"] == 1
    assert r["stdout"] == ""
    assert r["stderr"] == "ifconfig: : error fetching interface information: Device not found\n"


def test_without_proc_net_dev_the_kernels_list_serves(tree):
    r = fixed_proc(tree, {"net/route": ""}, "")
    assert r["status"] == 0, r
    assert r["stderr"] == ("ifconfig: warning: cannot open /proc/net/dev, limiting output: "
                           "No such file or directory\n")
    assert r["stdout"] == ("lo        Link encap:Local Loopback  \n"
                           "          inet addr:127.0.0.1  Mask:255.0.0.0\n"
                           "          UP LOOPBACK RUNNING  MTU:65536  Metric:1\n\n")


def test_fixed_if_inet6_scopes(tree):
    inet6 = ("20010db8000000000000000000000001 01 40 00 80       lo\n"
             "fe800000000000000000000000000001 01 40 20 80       lo\n"
             "fec00000000000000000000000000001 01 40 40 80       lo\n"
             "00000000000000000000ffffc0000201 01 60 80 80       lo\n"
             "20010db8000000000000000000000002 01 40 0e 80       lo\n"
             "20010db8000000000000000000000003 01 40 30 80       lo\n"
             "20010db8000000000000000000000004 01 40 00 80       eth0\n")
    r = fixed_proc(tree, {"net/if_inet6": inet6, "net/dev": DEV_HEAD}, "lo")
    assert r["status"] == 0, r
    assert ("          inet6 addr: 2001:db8::1/64 Scope:Global\n"
            "          inet6 addr: fe80::1/64 Scope:Link\n"
            "          inet6 addr: fec0::1/64 Scope:Site\n"
            "          inet6 addr: ::ffff:192.0.2.1/96 Scope:Compat\n"
            "          inet6 addr: 2001:db8::2/64 Scope:Global\n"
            "          inet6 addr: 2001:db8::3/64 Scope:Unknown\n"
            "          UP LOOPBACK") in r["stdout"]
    assert "2001:db8::4" not in r["stdout"]


def test_aliases_come_from_the_kernels_list(tree):
    steps = in_netns([ifconfig(tree), ifconfig(tree, "veth0:1 192.0.2.77"),
                      ip("-4", "-o", "addr", "show", "veth0")],
                     setup=VETH_PAIR + ["ip addr add 192.0.2.5/24 dev veth0 label veth0:7"])
    listing, set_alias, addresses = steps
    assert listing.status == 0
    blocks = listing.stdout.split("\n\n")
    assert [b.split()[0] for b in blocks if b] == ["lo", "veth0", "veth0:7", "veth1"]
    alias = next(b for b in blocks if b.startswith("veth0:7"))
    assert alias.startswith("veth0:7   Link encap:Ethernet  HWaddr ")
    assert "\n          inet addr:192.0.2.5  Bcast:0.0.0.0  Mask:255.255.255.0\n" in alias
    # An alias's address goes beside the interface's own.
    assert (set_alias.status, set_alias.stderr) == (0, "")
    assert "inet 192.0.2.77/24" in addresses.stdout and "veth0:1" in addresses.stdout


@pytest.mark.skipif(not shutil.which(NET_TOOLS_IFCONFIG), reason="net-tools is not installed")
def test_the_same_settings_leave_the_kernel_as_net_tools_leaves_it(tree):
    settings = ["veth0 198.51.100.1 netmask 255.255.255.0 broadcast 198.51.100.255",
                "veth0 mtu 1400 txqueuelen 500", "veth0 -arp promisc allmulti",
                "veth1 down", "veth1 hw ether 02:11:22:33:44:55", "veth1 up",
                "veth0 add 2001:db8::1/64", "veth0 pointopoint 198.51.100.9", "veth0 -pointopoint",
                "veth0 del 2001:db8::1/64", "veth0 add 2001:db8::2/48"]
    show = ["ip -o addr show | sed 's/ \\+/ /g'", "ip -o link show | sed 's/ \\+/ /g'"]
    # Fixed hardware addresses, so that the link-local addresses agree too,
    # and no duplicate detection, whose end would come at its own time.
    setup = ["sysctl -qw net.ipv6.conf.default.accept_dad=0", "ip link set lo up",
             "ip link add veth0 address 02:00:00:00:00:01 type veth "
             "peer name veth1 address 02:00:00:00:00:02",
             "ip addr add 192.0.2.1/24 dev veth0", "ip addr add 192.0.2.2/24 dev veth1",
             "ip link set veth0 up", "ip link set veth1 up", WAIT_RUNNING]
    # An address given while its link has no carrier stays tentative until the
    # carrier comes, a moment after the link shows running.
    settled = ("for i in $(seq 100); do "
               "ip -o addr show | grep -q tentative || break; sleep 0.1; done")
    show = [WAIT_RUNNING, settled] + show
    ours = in_netns([ifconfig(tree, w) for w in settings] + show, setup=setup)
    theirs = in_netns([[NET_TOOLS_IFCONFIG, *w.split()] for w in settings] + show, setup=setup)
    assert [s.status for s in theirs] == [0] * len(theirs), theirs
    assert [(s.status, s.stderr) for s in ours] == [(0, "")] * len(ours), ours
    assert ours[-2].stdout == theirs[-2].stdout
    assert ours[-1].stdout == theirs[-1].stdout
