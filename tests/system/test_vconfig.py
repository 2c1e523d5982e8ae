"""vconfig and smuxctl: the one request each sends, byte for byte, and how
they report what the kernel says.

The kernel here has no 802.1Q driver (no /proc/net/vlan/config,
SIOCSIFVLAN answers ENOPKG) and knows nothing of the gateway kernel's
overlay request 0x89C2 (ENOTTY). So the request records are read by the
ioctl recorder (tests/shims) and the gateway kernel's answer is given by it;
the VLAN driver's table is a stand-in in a /proc of the test's own. Every
run is in a fresh sandbox."""
import struct

import pytest

from conftest import run
from netlab import lab, recorded, recording_env

SIOCSIFVLAN = 0x8983
SIOCSMUXCTL = 0x89C2
ENOPKG, ENOTTY, EEXIST, ENODEV = 65, 25, 17, 19
VLAN_CONFIG = {"net/vlan/config": "VLAN Dev name    | VLAN ID\nName-Type: VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD\n"}


class Record:
    """A request record, its numbers in the byte order of the tree's platform
    (big-endian on the target)."""

    def __init__(self, pack):
        self.pack = pack

    def of(self, tree):
        return self.pack(">" if tree.target else "<")


def vlan_record(cmd, device1=b"", u=0, qos=0):
    return Record(lambda o: struct.pack(o + "i24s24sh2x", cmd, device1, struct.pack(o + "I", u), qos))


def smux_record(cmd, mode, lower, overlay):
    return Record(lambda o: struct.pack(o + "ii16s16s", cmd, mode, lower, overlay))


def commands(tree, applet, cases, answer):
    """One lab command per case, each with its own recorder log."""
    out = []
    for k, args in enumerate(cases):
        env = recording_env(f"/tmp/ioctl.{k}", {SIOCSIFVLAN: 56, SIOCSMUXCTL: 40},
                            answer, tree)
        out.append({"argv": [str(tree.kaltrop), applet, *args], "env": env})
    return out


def usage(tree, applet):
    return run([tree.kaltrop, applet, "--help"]).stderr


VLAN_SENT = [
    (["add", "eth0", "100"], vlan_record(0, b"eth0", 100)),
    (["ADD", "eth0", "5"], vlan_record(0, b"eth0", 5)),
    (["add", "eth0", "4095"], vlan_record(0, b"eth0", 4095)),
    (["rem", "eth0.100"], vlan_record(1, b"eth0.100")),
    (["set_ingress_map", "eth0.100", "4294967295", "7"],
     vlan_record(2, b"eth0.100", 0xFFFFFFFF, 7)),
    (["set_egress_map", "eth0.100", "3", "0"], vlan_record(3, b"eth0.100", 3, 0)),
    (["set_name_type", "DEV_PLUS_VID_NO_PAD"], vlan_record(6, u=3)),
    (["Set_Name_Type", "vlan_plus_vid_no_pad"], vlan_record(6, u=2)),
    (["set_name_type", "DEV_PLUS_VID"], vlan_record(6, u=1)),
    (["set_name_type", "VLAN_PLUS_VID"], vlan_record(6, u=0)),
    (["set_flag", "eth0.100", "1", "1"], vlan_record(7, b"eth0.100", 1, 1)),
    (["nfmark_to_priority", "eth0.100", "29"], vlan_record(10, b"eth0.100", 29)),
    (["add", "fifteen_chars_x", "1"], vlan_record(0, b"fifteen_chars_x", 1)),
]

VLAN_REFUSED = [
    (["add", "eth0", "4096"], b"vconfig: number 4096 is not in 0..4095 range\n"),
    (["set_flag", "eth0.100", "2", "1"], b"vconfig: number 2 is not in 0..1 range\n"),
    (["set_flag", "eth0.100", "1", "8"], b"vconfig: number 8 is not in 0..7 range\n"),
    (["nfmark_to_priority", "eth0.100", "30"], b"vconfig: number 30 is not in 0..29 range\n"),
    (["set_egress_map", "eth0.100", "x", "1"], b"vconfig: invalid number 'x'\n"),
    (["add", "averyveryverylongname", "5"], b"vconfig: if_name >= 16 chars\n"),
    (["add", "sixteen_chars_xx", "5"], b"vconfig: if_name >= 16 chars\n"),
    (["add", "eth0"], None),
    (["rem", "a", "b"], None),
    (["remove", "eth0.100"], None),
    (["set_name_type", "OTHER"], None),
]


def test_vconfig_sends_the_vlan_request(tree):
    cases = [a for a, _ in VLAN_SENT] + [a for a, _ in VLAN_REFUSED]
    report = lab(tree, {"proc": VLAN_CONFIG,
                        "commands": commands(tree, "vconfig", cases, {SIOCSIFVLAN: 0})})
    results = report["results"]
    for (args, record), r in zip(VLAN_SENT, results):
        assert (r["status"], r["stdout"], r["stderr"]) == (0, "", ""), args
        assert recorded(r["ioctls"]) == [(SIOCSIFVLAN, record.of(tree))], args
    help_text = usage(tree, "vconfig")
    for (args, err), r in zip(VLAN_REFUSED, results[len(VLAN_SENT):]):
        expected = help_text if err is None else err
        assert (r["status"], r["stderr"].encode("latin-1"), r["ioctls"]) == (1, expected, ""), args


def test_vconfig_reports_the_kernels_refusal(tree):
    env = recording_env("/tmp/ioctl", {SIOCSIFVLAN: 56}, {SIOCSIFVLAN: EEXIST}, tree)
    report = lab(tree, {"proc": VLAN_CONFIG, "commands": [
        # No 802.1Q driver here: the kernel's own answer.
        {"argv": [str(tree.kaltrop), "vconfig", "add", "lo", "7"]},
        {"argv": [str(tree.kaltrop), "vconfig", "Rem", "lo.7"], "env": env},
    ]})
    plain, injected = report["results"]
    assert (plain["status"], plain["stderr"]) == \
        (1, "vconfig: ioctl error for add: Package not installed\n")
    assert (injected["status"], injected["stderr"]) == \
        (1, "vconfig: ioctl error for Rem: File exists\n")
    assert recorded(injected["ioctls"]) == [(SIOCSIFVLAN, vlan_record(1, b"lo.7").of(tree))]


def test_vconfig_without_vlan_support(tree):
    report = lab(tree, {"commands": [
        {"argv": [str(tree.kaltrop), "vconfig", "add", "lo", "7"]},
        {"argv": [str(tree.kaltrop), "vconfig", "nosuch", "x"]},
        {"argv": [str(tree.kaltrop), "vconfig", "rem"]},
    ]})
    missing, unknown, short = report["results"]
    assert (missing["status"], missing["stderr"]) == \
        (1, "vconfig: can't open '/proc/net/vlan/config': No such file or directory\n")
    # The table is looked at first: an unknown word says the same.
    assert (unknown["status"], unknown["stderr"]) == (missing["status"], missing["stderr"])
    assert (short["status"], short["stderr"].encode()) == (1, usage(tree, "vconfig"))


SMUX_SENT = [
    (["add", "pppoe", "nas0", "ppp0_1"], smux_record(0, 0, b"nas0", b"ppp0_1")),
    (["add", "PPPoE", "nas0", "x"], smux_record(0, 0, b"nas0", b"x")),
    (["ADD", "ipoe", "nas1", "nas1_0"], smux_record(0, 1, b"nas1", b"nas1_0")),
    (["add", "bridge", "eth0", "br_1"], smux_record(0, 2, b"eth0", b"br_1")),
    (["rem", "ppp0_1"], smux_record(1, 0, b"", b"ppp0_1")),
    # The kernel's fields hold 15 characters and a NUL: longer names are cut.
    (["add", "ipoe", "averyveryverylongname", "sixteen_chars_xx"],
     smux_record(0, 1, b"averyveryverylo", b"sixteen_chars_x")),
]

SMUX_USAGE = [
    ["add", "wifi", "nas0", "x"],
    ["add", "nas0", "x"],
    ["add", "pppoe", "nas0", "x", "y"],
    ["rem"],
    ["rem", "a", "b"],
    ["del", "x"],
    [],
]


def test_smuxctl_sends_the_overlay_request(tree):
    if tree.legacy:
        pytest.skip("smuxctl is in the current configuration only")
    cases = [a for a, _ in SMUX_SENT] + SMUX_USAGE
    report = lab(tree, {"commands": commands(tree, "smuxctl", cases, {SIOCSMUXCTL: 0})})
    results = report["results"]
    for (args, record), r in zip(SMUX_SENT, results):
        assert (r["status"], r["stdout"], r["stderr"]) == (0, "", ""), args
        assert recorded(r["ioctls"]) == [(SIOCSMUXCTL, record.of(tree))], args
    help_text = usage(tree, "smuxctl")
    for args, r in zip(SMUX_USAGE, results[len(SMUX_SENT):]):
        assert (r["status"], r["stderr"].encode(), r["ioctls"]) == (1, help_text, ""), args


def test_smuxctl_reports_the_kernels_refusal(tree):
    if tree.legacy:
        pytest.skip("smuxctl is in the current configuration only")
    k = str(tree.kaltrop)
    env = recording_env("/tmp/ioctl", {SIOCSMUXCTL: 40}, {SIOCSMUXCTL: ENODEV}, tree)
    report = lab(tree, {"commands": [
        {"argv": [k, "smuxctl", "add", "Bridge", "nas0", "x"]},
        {"argv": [k, "smuxctl", "REM", "x"]},
        {"argv": [k, "smuxctl", "rem", "ppp0_1"], "env": env},
    ]})
    stock_add, stock_rem, gone = report["results"]
    # A stock kernel does not know the request.
    assert (stock_add["status"], stock_add["stderr"]) == \
        (1, "smuxctl: socket or ioctl error for Bridge: Inappropriate ioctl for device\n")
    assert (stock_rem["status"], stock_rem["stderr"]) == \
        (1, "smuxctl: socket or ioctl error for rem: Inappropriate ioctl for device\n")
    assert (gone["status"], gone["stderr"]) == \
        (1, "smuxctl: socket or ioctl error for rem: No such device\n")


def test_smuxctl_only_in_the_current_configuration(tree):
    r = run([tree.kaltrop, "smuxctl"])
    if tree.legacy:
        assert (r.returncode, r.stderr) == (1, b"smuxctl: applet not found\n")
    else:
        assert (r.returncode, r.stderr) == (1, usage(tree, "smuxctl"))
