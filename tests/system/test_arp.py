"""arp: the ARP cache of a fresh network namespace (a veth pair whose far
end lives in a namespace of its own), its listing against net-tools' arp,
fixed /proc/net/arp tables of the test's making, and the gratuitous ARP
frames as the far end receives them."""
import struct

import pytest

from netlab import lab

LINK = [
    "ip link add va type veth peer name vb",
    "ip netns add peer",
    "ip link set vb netns peer",
    "ip link set va address 02:00:5e:00:53:0a",
    "ip -n peer link set vb address 02:00:5e:00:53:0b",
    "ip addr add 192.0.2.1/24 dev va",
    "ip link set va up",
    "ip -n peer addr add 192.0.2.2/24 dev vb",
    "ip -n peer link set vb up",
    "ip link add br0 address 02:00:5e:00:53:01 type bridge",
    "ip addr add 198.51.100.1/24 dev br0",
]
# The far end answers once: 192.0.2.2 becomes a complete, learnt entry.
LEARN = ["ping -c 1 -W 5 192.0.2.2 >/dev/null"]


def arp(tree, *args, netns=None):
    c = {"argv": [str(tree.kaltrop), "arp", *args]}
    if netns:
        c["netns"] = netns
    return c


def outcome(r):
    return r["status"], r["stdout"], r["stderr"]


def test_set_list_and_delete_against_net_tools(tree):
    report = lab(tree, {"setup": LINK + LEARN, "commands": [
        arp(tree, "-s", "192.0.2.7", "02:11"),
        arp(tree, "-s", "192.0.2.8", "02:00:5e:00:53:08", "temp"),
        arp(tree, "-s", "192.0.2.9", "02:00:5e:00:53:09", "dev", "va", "trail"),
        arp(tree, "-D", "-s", "192.0.2.10", "br0"),
        arp(tree, "-n"),
        {"argv": ["arp", "-a", "-n"]},
        arp(tree, "-a", "-n", "192.0.2.8"),
        {"argv": ["arp", "-a", "-n", "192.0.2.8"]},
        arp(tree, "-n", "-i", "va", "-H", "ether"),
        {"argv": ["arp", "-a", "-n", "-i", "va", "-H", "ether"]},
        arp(tree, "-a", "-n", "192.0.2.66"),
        arp(tree, "-n", "-i", "br0"),
        arp(tree, "-d", "192.0.2.7"),
        arp(tree, "-d", "192.0.2.8", "priv"),
        arp(tree, "-d", "192.0.2.77"),
        arp(tree, "-d", "192.0.2.77", "pub"),
        arp(tree, "-d", "192.0.2.77", "priv"),
        arp(tree, "-d", "192.0.2.77", "pub", "netmask", "255.255.0.0"),
        arp(tree, "-i", "vethAAAAAAAAAAAX", "-d", "192.0.2.77"),
    ], "after": ["cat /proc/net/arp"]})
    res = report["results"]
    for r in res[:4]:
        assert outcome(r) == (0, "", "")
    table = res[4]["stdout"]
    assert outcome(res[4]) == (0, table, "")
    # net-tools' BSD-style listing is ours byte for byte for entries that
    # are not published.
    assert table == res[5]["stdout"]
    assert sorted(table.splitlines()) == [
        "? (192.0.2.10) at 02:00:5e:00:53:01 [ether] PERM on va",
        "? (192.0.2.2) at 02:00:5e:00:53:0b [ether] on va",
        "? (192.0.2.7) at 02:11:00:00:00:00 [ether] PERM on va",
        "? (192.0.2.8) at 02:00:5e:00:53:08 [ether] on va",
        "? (192.0.2.9) at 02:00:5e:00:53:09 [ether] PERM on va",
    ]
    assert outcome(res[6]) == (0, res[7]["stdout"], "")
    assert res[6]["stdout"] == "? (192.0.2.8) at 02:00:5e:00:53:08 [ether] on va\n"
    assert outcome(res[8]) == (0, table, "") and res[9]["stdout"] == table
    assert outcome(res[10]) == (0, "No match found in 5 entries\n", "")
    assert outcome(res[11]) == (0, "No match found in 5 entries\n", "")
    assert outcome(res[12]) == (0, "", "")
    assert outcome(res[13]) == (0, "", "")
    # An absent entry: the private one answers ENXIO, the published one
    # ENOENT; both mean there is none.
    for r in res[14:17]:
        assert outcome(r) == (255, "No ARP entry for 192.0.2.77\n", "")
    # A published entry's mask must be a host's: the kernel's refusal.
    assert outcome(res[17]) == (1, "", "arp: SIOCDARP(pub): Invalid argument\n")
    # A name the kernel would cut to an existing one names no interface.
    assert outcome(res[18]) == (1, "", "arp: SIOCDARP(priv): No such device\n")
    left = report["after"][0]
    assert "192.0.2.7 " not in left and "192.0.2.8 " not in left and "192.0.2.9 " in left


def test_set_refusals(tree):
    report = lab(tree, {"setup": LINK + ["ip link add vethAAAAAAAAAAA type veth peer name vc"],
                        "commands": [
        arp(tree, "-i", "vethAAAAAAAAAAAX", "-s", "192.0.2.5", "02:00:5e:00:53:05"),
        arp(tree, "-D", "-s", "192.0.2.5", "vethAAAAAAAAAAAX"),
        arp(tree, "-D", "-s", "192.0.2.5", "nosuch"),
        arp(tree, "-H", "ether", "-D", "-s", "192.0.2.5", "lo"),
        arp(tree, "-s", "192.0.2.5", "02:zz"),
        arp(tree, "-s", "192.0.2.5"),
        arp(tree, "-s"),
        arp(tree, "-d"),
        arp(tree, "-s", "192.0.2.5", "02:00:5e:00:53:05", "dontpub", "auto"),
        arp(tree, "-s", "192.0.2.6", "02:00:5e:00:53:06", "bogus"),
        arp(tree, "-s", "192.0.2.6", "02:00:5e:00:53:06", "netmask"),
        arp(tree, "-H", "foo"),
        arp(tree, "-H", "loop", "-a"),
        arp(tree, "-A", "inet6", "-a"),
        arp(tree, "-A", "ipx", "-a"),
        arp(tree, "-s", "no.such.host.invalid", "02:00:5e:00:53:05"),
    ], "after": ["cat /proc/net/arp"]})
    res = report["results"]
    assert outcome(res[0]) == (1, "", "arp: SIOCSARP: No such device\n")
    assert outcome(res[1]) == \
        (1, "", "arp: cant get HW-Address for 'vethAAAAAAAAAAAX': No such device\n")
    assert outcome(res[2]) == (1, "", "arp: cant get HW-Address for 'nosuch': No such device\n")
    assert outcome(res[3]) == (1, "", "arp: protocol type mismatch\n")
    assert outcome(res[4]) == (1, "", "arp: invalid hardware address\n")
    assert outcome(res[5]) == (1, "", "arp: need hardware address\n")
    assert outcome(res[6]) == outcome(res[7]) == (1, "", "arp: need host name\n")
    assert outcome(res[8]) == (0, "", "arp: feature ATF_DONTPUB is not supported\n"
                                      "arp: feature ATF_MAGIC is not supported\n")
    assert res[9]["status"] == 1 and res[9]["stderr"].startswith("Kaltrop")
    assert res[10]["status"] == 1 and res[10]["stderr"] == res[9]["stderr"]
    assert outcome(res[11]) == (1, "", "arp: foo: unknown hardware type\n")
    assert outcome(res[12]) == (1, "", "arp: loop: hardware type without ARP support\n")
    assert outcome(res[13]) == (1, "", "arp: inet6: kernel only supports 'inet'\n")
    assert outcome(res[14]) == (1, "", "arp: ipx: unknown address family\n")
    assert res[15]["status"] == 1 and res[15]["stderr"].startswith("arp: no.such.host.invalid: ")
    left = report["after"][0]
    assert "192.0.2.5 " in left and "192.0.2.6 " not in left and "vethAAAAAAAAAAA" not in left


def garp_frame(mac, ip):
    hw = bytes.fromhex(mac.replace(":", ""))
    addr = bytes(int(b) for b in ip.split("."))
    return (b"\xff" * 6 + hw + struct.pack("!HHHBBH", 0x0806, 1, 0x0800, 6, 4, 1) + hw + addr
            + b"\0" * 6 + addr + b"\0" * 18)


@pytest.mark.parametrize("out", ["va", "vethAAAAAAAAAA", "vethAAAAAAAAAAA"])
def test_gratuitous_arp_reaches_the_far_end(tree, out):
    # The far end of `out` sits in the namespace "peer"; names of 14 and 15
    # characters do not fit the old packet address and still go out.
    setup = list(LINK)
    if out != "va":
        setup += [f"ip link add {out} type veth peer name vd", "ip link set vd netns peer",
                  f"ip link set {out} up", "ip -n peer link set vd up"]
    far = "vb" if out == "va" else "vd"
    report = lab(tree, {"setup": setup, "capture": {"netns": "peer", "ifname": far},
                        "commands": [arp(tree, "-c", "br0", "-i", out)], "wait_frames": 3})
    assert outcome(report["results"][0]) == (0, "", "")
    frames = [bytes.fromhex(f) for f in report["frames"]]
    ours = [f for f in frames if f[28:32] == bytes([198, 51, 100, 1])]
    assert ours == [garp_frame("02:00:5e:00:53:01", "198.51.100.1")] * 3


def test_gratuitous_arp_failures(tree):
    report = lab(tree, {"setup": LINK + ["ip link add vx type veth peer name vy"], "commands": [
        arp(tree, "-c", "br0"),
        arp(tree, "-c", "nosuch", "-i", "va"),
        arp(tree, "-c", "br0", "-i", "nosuch"),
        arp(tree, "-c", "br0", "-i", "vethAAAAAAAAAAAX"),
        arp(tree, "-c", "vethAAAAAAAAAAAX", "-i", "va"),
        arp(tree, "-c", "vx", "-i", "va"),
        # Down: the kernel takes none of the frames.
        arp(tree, "-c", "br0", "-i", "vx"),
        # -A after -c names the announced interface, as the two share a text.
        arp(tree, "-c", "nosuch", "-A", "br0", "-i", "va"),
    ]})
    res = report["results"]
    assert outcome(res[0]) == (1, "", "arp: br0: unknown address family\n")
    assert outcome(res[1]) == \
        (1, "", "arp: vxk,arp ,SIOCGIFADDR failed\n\narp: nosuch: unknown address family\n")
    for r in res[2:4]:
        assert outcome(r) == (1, "", "arp: SIOCGIFINDEX failed\n\narp: br0: unknown address family\n")
    assert outcome(res[4]) == (1, "", "arp: vxk,arp ,SIOCGIFADDR failed\n\n"
                                      "arp: vethAAAAAAAAAAAX: unknown address family\n")
    # vx has no IPv4 address.
    assert outcome(res[5]) == \
        (1, "", "arp: vxk,arp ,SIOCGIFADDR failed\n\narp: vx: unknown address family\n")
    assert outcome(res[6]) == \
        (1, "", "arp: sendto: Network is down\narp: br0: unknown address family\n")
    assert outcome(res[7]) == (0, "", "")


# A table of the test's own: every flag the listing shows, a hardware type
# it does not know, fields far longer than the kernel writes, huge numbers,
# and a short line, which ends the listing.
ARP_TABLE = (
    "IP address       HW type     Flags       HW address            Mask     Device\n"
    "192.0.2.1        0x1         0x2         02:00:5e:00:53:01     *        eth0\n"
    "192.0.2.2        0x1         0x0         00:00:00:00:00:00     *        eth0\n"
    "192.0.2.3        0x1         0x8         00:00:00:00:00:00     *        eth1\n"
    "192.0.2.4        0x1         0x3e        02:00:5e:00:53:04     255.255.255.0 eth1\n"
    "192.0.2.5        0x30        0x2         02:00:5e:00:53:05     *        eth0\n"
    "192.0.2.6        0xfffffffffffff 0x2     " + "A" * 300 + "     *        " + "d" * 200 + "\n"
    "192.0.2.7        0x1         0x2         02:00:5e:00:53:07\n"
    "192.0.2.8        0x1\n"
    "192.0.2.9        0x1         0x2         02:00:5e:00:53:09     *        eth0\n"
)


def test_listing_of_a_table_of_our_own(tree):
    report = lab(tree, {"proc": {"net/arp": ARP_TABLE}, "commands": [
        arp(tree, "-n"),
        arp(tree, "-a", "-n", "-i", "eth1"),
        arp(tree, "-n", "-H", "ether", "-i", "eth9"),
        arp(tree, "-n", "192.0.2.9"),
    ]})
    res = report["results"]
    assert outcome(res[0]) == (0, (
        "? (192.0.2.1) at 02:00:5e:00:53:01 [ether] on eth0\n"
        "? (192.0.2.2) at <incomplete> on eth0\n"
        "? (192.0.2.3) at * PUP on eth1\n"
        "? (192.0.2.4) at 02:00:5e:00:53:04 [ether] netmask 255.255.255.0 PERM PUP TRAIL on eth1\n"
        "? (192.0.2.5) at 02:00:5e:00:53:05 [ether] on eth0\n"
        "? (192.0.2.6) at " + "A" * 300 + " [unspec] on " + "d" * 200 + "\n"
        "? (192.0.2.7) at 02:00:5e:00:53:07 [ether] on -\n"), "")
    assert outcome(res[1]) == (0, (
        "? (192.0.2.3) at * PUP on eth1\n"
        "? (192.0.2.4) at 02:00:5e:00:53:04 [ether] netmask 255.255.255.0 PERM PUP TRAIL on eth1\n"),
        "")
    assert outcome(res[2]) == (0, "No match found in 7 entries\n", "")
    # The listing ends at the short line: 192.0.2.9 is never reached.
    assert outcome(res[3]) == (0, "No match found in 7 entries\n", "")


def test_without_an_arp_table(tree):
    report = lab(tree, {"proc": {"net/dev": ""}, "commands": [arp(tree, "-a")]})
    assert outcome(report["results"][0]) == \
        (1, "", "arp: can't open '/proc/net/arp': No such file or directory\n")


# The same requests through our arp and through net-tools' leave the kernel
# with the same cache.
SAME_REQUESTS = [
    ["-s", "192.0.2.20", "02:00:5e:00:53:20"],
    ["-s", "192.0.2.21", "02:00:5e:00:53:21", "temp"],
    ["-i", "va", "-s", "192.0.2.22", "02:00:5e:00:53:22", "pub"],
    ["-s", "192.0.2.23", "02:00:5e:00:53:23", "netmask", "255.255.255.255", "pub", "dev", "va"],
    ["-D", "-s", "192.0.2.24", "br0"],
    ["-s", "192.0.2.25", "02:00:5e:00:53:25"],
    ["-d", "192.0.2.25"],
    ["-i", "va", "-d", "192.0.2.22", "pub"],
]


def test_kernel_state_as_after_net_tools(tree):
    def state(program):
        report = lab(tree, {"setup": LINK, "commands": [
            {"argv": [*program, *args]} for args in SAME_REQUESTS],
            "after": ["cat /proc/net/arp", "ip neigh show proxy"]})
        for args, r in zip(SAME_REQUESTS, report["results"]):
            assert r["status"] == 0, (program, args, r["stderr"])
        table, proxies = report["after"]
        return sorted(table.splitlines()[1:]), proxies
    ours = state([str(tree.kaltrop), "arp"])
    assert ours == state(["arp"])
    table = "\n".join(ours[0])
    assert all(f"192.0.2.{n} " in table for n in (20, 21, 24)) and "02:00:5e:00:53:25" not in table
    assert "192.0.2.23" in ours[1] and "192.0.2.22" not in ours[1]


def test_names_from_the_hosts_file(tree):
    report = lab(tree, {"setup": ["echo 'hosts: files' > /etc/nsswitch.conf",
                                  "echo '192.0.2.1 gw.example gw' >> /etc/hosts"],
                        "proc": {"net/arp": ARP_TABLE}, "commands": [arp(tree, "-i", "eth0")]})
    assert outcome(report["results"][0]) == (0, (
        "gw.example (192.0.2.1) at 02:00:5e:00:53:01 [ether] on eth0\n"
        "? (192.0.2.2) at <incomplete> on eth0\n"
        "? (192.0.2.5) at 02:00:5e:00:53:05 [ether] on eth0\n"), "")
