"""netstat: socket tables of the test's own making (malformed lines, huge
numbers, missing tables) in a private /proc, and the sockets and routes of
a fresh network namespace against net-tools' netstat."""
import re

import pytest

from netlab import lab

H = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
T = " 00:00000000 00000000     0        0 1001 1 0000000000000000 100 0 0 10 0\n"

TCP = H + "".join([
    "   0: 00000000:0016 00000000:0000 0A 00000000:00000000" + T,
    "   1: 0100007F:1F90 010200C0:C350 01 FFFFFFFF:0000002A" + T,
    "   2: 0100007F:0050 0100007F:D431 06 1FFFFFFFFFF:00000000" + T,
    "   3: 0100007F:0051 0100007F:D432 0F 00000000:00000000" + T,
    "this is no socket\n",
    "   5: 0100007F:0052 0100007F:D433 01 00000000:00000000\n",
    "   6: 100007F:0053 0100007F:D434 01 00000000:00000000" + T,
    "   7: 0100007F:0054 00000000000000000000000000000000:D435 01 00000000:00000000" + T,
    "   8: " + "0" * 80 + ":0055 0100007F:D436 01 00000000:00000000" + T,
    "\n",
    "   9: 0100007F:0056 0100007F:0000 01 00000000:00000000 00:00000000\n",
])
TCP6 = H + "".join([
    "   0: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 0A "
    "00000000:00000000" + T,
    "   1: 0000000000000000FFFF00000100007F:1F90 B80D0120000000000000000001000000:0035 01 "
    "00000010:00000020" + T,
])
UDP = H + "".join([
    "   0: 00000000:0044 00000000:0000 07 00000000:00000000" + T,
    "   1: 0100007F:9C40 020200C0:0035 01 00000000:00000100" + T,
    "   2: 0100007F:9C41 020200C0:0035 02 00000000:00000000" + T,
    "   3: 0100007F:9C42 00000000:0035 07 00000000:00000000" + T,
    "   4: junk\n",
])
RAW = H + "".join([
    "   0: 00000000:0001 00000000:0000 07 00000000:00000000" + T,
    "   1: 0100007F:00FF 010200C0:0000 01 00000000:00000000" + T,
])
UNIX = ("Num       RefCount Protocol Flags    Type St Inode Path\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 12345 /run/sock\n"
        "0000000000000000: 00000003 00000000 00000000 0001 03 12346\n"
        "0000000000000000: 00000003 00000000 00000000 0001 03 12347 @abstract\n"
        "0000000000000000: 00000002 00000000 00000000 0002 01 12348 /dev/log\n"
        "0000000000000000: FFFFFFFFFF 00000001 00070000 0005 02 18446744073709551615 /x y\n"
        "0000000000000000: 00000002 00000000 00000000 0009 07    99 /z\n"
        "no socket here\n"
        "0000000000000000: 00000002 00000000\n"
        "\n"
        "0000000000000000: 00000001 00000000 00000000 0001 04 100\n")
def kernel_order(tree, proc):
    """The tables as the tree's kernel writes them: each 32-bit word of an
    address is the number its bytes make in the kernel's memory, so the
    tables above (a little-endian kernel's) have those words byte-swapped
    on the big-endian target; and a UNIX socket's type is the platform's
    number (MIPS's SOCK_DGRAM is 1, its SOCK_STREAM 2)."""
    if not tree.target:
        return proc

    def swap(field):
        if len(field) not in (8, 32):
            return field
        return "".join(bytes.fromhex(field[i:i + 8])[::-1].hex().upper()
                       for i in range(0, len(field), 8))

    def line(m):
        return m[1] + swap(m[2]) + m[3] + swap(m[4]) + m[5]

    def unix_type(m):
        return m[1] + {"0001": "0002", "0002": "0001"}.get(m[2], m[2])

    return {name: re.sub(r"(?m)^([0-9A-F]+: (?:[0-9A-F]+ ){3})([0-9A-F]{4})(?= )", unix_type, text)
            if name == "net/unix" else re.sub(r"(?m)^(\s*\d+: )([0-9A-F]+)(:[0-9A-F]+ )([0-9A-F]+)(:)", line, text)
            for name, text in proc.items()}


TABLES = {"net/tcp": TCP, "net/tcp6": TCP6, "net/udp": UDP, "net/udp6": H, "net/raw": RAW,
          "net/raw6": H, "net/unix": UNIX}

INET_HEAD = "\nProto Recv-Q Send-Q Local Address           Foreign Address         State\n"
UNIX_HEAD = "\nProto RefCnt Flags       Type       State         I-Node Path\n"


def line(proto, rq, sq, local, remote, state):
    return f"{proto}   {rq:>6} {sq:>6} {local:<23} {remote:<23} {state:<12}\n"


def uline(proto, ref, flags, kind, state, inode, path):
    return f"{proto:<5} {ref:<6} {flags:<11} {kind:<10} {state:<13} {inode:>6} {path}\n"


CONNECTED = [
    line("tcp", 42, 4294967295, "127.0.0.1:8080", "192.0.2.1:50000", "ESTABLISHED"),
    line("tcp", 0, 4294967295, "127.0.0.1:80", "127.0.0.1:54321", "TIME_WAIT"),
    line("tcp", 0, 0, "127.0.0.1:81", "127.0.0.1:54322", "UNKNOWN"),
    line("tcp", 32, 16, "::ffff:127.0.0.1:8080", "2001:db8::1:53", "ESTABLISHED"),
    line("udp", 256, 0, "127.0.0.1:40000", "192.0.2.2:53", "ESTABLISHED"),
    line("udp", 0, 0, "127.0.0.1:40001", "192.0.2.2:53", "UNKNOWN"),
    line("raw", 0, 0, "127.0.0.1:255", "192.0.2.1:*", "1"),
]
LISTENING = [
    line("tcp", 0, 0, "0.0.0.0:22", "0.0.0.0:*", "LISTEN"),
    line("tcp", 0, 0, "127.0.0.1:86", "127.0.0.1:*", "ESTABLISHED"),
    line("tcp", 0, 0, ":::22", ":::*", "LISTEN"),
    line("udp", 0, 0, "0.0.0.0:68", "0.0.0.0:*", ""),
    line("udp", 0, 0, "127.0.0.1:40002", "0.0.0.0:53", ""),
    line("raw", 0, 0, "0.0.0.0:1", "0.0.0.0:*", "7"),
]
UNIX_CONNECTED = [
    uline("unix", 3, "[ ]", "STREAM", "CONNECTED", 12346, ""),
    uline("unix", 3, "[ ]", "STREAM", "CONNECTED", 12347, "@abstract"),
    uline("unix", 2, "[ ]", "DGRAM", "", 12348, "/dev/log"),
    uline("??", 4294967295, "[ ACC W N ]", "SEQPACKET", "CONNECTING", 18446744073709551615, "/x y"),
    uline("unix", 2, "[ ]", "UNKNOWN", "UNKNOWN", 99, "/z"),
    uline("unix", 1, "[ ]", "STREAM", "DISCONNECTING", 100, ""),
]
UNIX_LISTENING = [uline("unix", 2, "[ ACC ]", "STREAM", "LISTENING", 12345, "/run/sock")]
BOGUS = ("netstat: warning, got bogus tcp line\n" * 6 + "netstat: warning, got bogus udp line\n"
         + "netstat: got bogus unix line 'no socket here'\n"
         + "netstat: got bogus unix line '0000000000000000: 00000002 00000000'\n")


def pick(rows, tcp, udp, raw):
    kinds = {"tcp": tcp, "udp": udp, "raw": raw}
    return [r for r in rows if kinds[r.split()[0]]]


def inet_section(remark, rows):
    return f"Active Internet connections {remark}" + INET_HEAD + "".join(rows)


def unix_section(remark, rows):
    return f"Active UNIX domain sockets {remark}" + UNIX_HEAD + "".join(rows)


def in_order(connected, listening):
    """The rows of both kinds in the tables' order."""
    rest = [LISTENING[2], CONNECTED[3], LISTENING[3], CONNECTED[4], CONNECTED[5], LISTENING[4],
            LISTENING[5], CONNECTED[6]]
    order = [LISTENING[0], CONNECTED[0], CONNECTED[1], CONNECTED[2], LISTENING[1]] + rest
    return [r for r in order if (r in connected) or (r in listening)]


def unix_in_order(connected, listening):
    order = UNIX_LISTENING + UNIX_CONNECTED
    return [r for r in order if (r in connected) or (r in listening)]


def netstat(tree, *args):
    return {"argv": [str(tree.kaltrop), "netstat", *args]}


CASES = [
    # (arguments, Internet rows or None, UNIX rows or None, remark)
    (["-n"], in_order(CONNECTED, []), unix_in_order(UNIX_CONNECTED, []), "(w/o servers)"),
    (["-nl"], in_order([], LISTENING), unix_in_order([], UNIX_LISTENING), "(only servers)"),
    (["-na"], in_order(CONNECTED, LISTENING), unix_in_order(UNIX_CONNECTED, UNIX_LISTENING),
     "(servers and established)"),
    (["-n", "-l", "-a"], in_order(CONNECTED, LISTENING),
     unix_in_order(UNIX_CONNECTED, UNIX_LISTENING), "(servers and established)"),
    (["-ntu"], pick(in_order(CONNECTED, []), True, True, False), None, "(w/o servers)"),
    (["-nw", "-l"], pick(in_order([], LISTENING), False, False, True), None, "(only servers)"),
    (["-nx"], None, unix_in_order(UNIX_CONNECTED, []), "(w/o servers)"),
]


@pytest.mark.parametrize("args,inet,unix,remark", CASES, ids=[" ".join(c[0]) for c in CASES])
def test_listings_of_tables_of_our_own(tree, args, inet, unix, remark):
    report = lab(tree, {"proc": kernel_order(tree, TABLES), "commands": [netstat(tree, *args)]})
    r = report["results"][0]
    expected = ""
    if inet is not None:
        expected += inet_section(remark, inet)
    if unix is not None:
        expected += unix_section(remark, unix)
    # The bogus lines of the tables this listing reads, in their order.
    letters = "".join(a[1:] for a in args)
    kinds = {k for k in "tuwx" if k in letters} or set("tuwx")
    bogus = "".join(l for l in BOGUS.splitlines(True)
                    if (" tcp " in l and "t" in kinds) or (" udp " in l and "u" in kinds)
                    or ("unix" in l and "x" in kinds))
    if tree.target:  # the gateway's kernel writes an inode as a 32-bit unsigned long
        expected = expected.replace(" 18446744073709551615 ", " 4294967295 ")
    assert (r["status"], r["stdout"], r["stderr"]) == (0, expected, bogus)


def test_wide_columns(tree):
    report = lab(tree, {"proc": kernel_order(tree, TABLES), "commands": [netstat(tree, "-ntW")]})
    r = report["results"][0]
    rows = [l for l in pick(in_order(CONNECTED, []), True, False, False)]
    wide = []
    for row in rows:
        f = row.split()
        wide.append(f"{f[0]}   {f[1]:>6} {f[2]:>6} {f[3]:<51} {f[4]:<51} {' '.join(f[5:]):<12}\n")
    assert r["stdout"] == ("Active Internet connections (w/o servers)\nProto Recv-Q Send-Q "
                           f"{'Local Address':<51} {'Foreign Address':<51} State\n" + "".join(wide))


def test_missing_tables_are_reported_and_skipped(tree):
    report = lab(tree, {"proc": {"net/tcp": H + "   0: 00000000:0016 00000000:0000 0A "
                                 "00000000:00000000" + T},
                        "commands": [netstat(tree, "-an")]})
    r = report["results"][0]
    assert (r["status"], r["stdout"]) == (0, inet_section("(servers and established)", [
        line("tcp", 0, 0, "0.0.0.0:22", "0.0.0.0:*", "LISTEN")])
        + unix_section("(servers and established)", []))
    assert r["stderr"] == "".join(f"netstat: no support for '{n}' on this system\n" for n in [
        "AF INET6 (tcp)", "AF INET (udp)", "AF INET6 (udp)", "AF INET (raw)", "AF INET6 (raw)",
        "AF UNIX"])


def test_names_and_services(tree):
    # Without -n: names from the hosts file (one longer than the old 128-byte
    # buffer), service names from the services file, numbers where none.
    long_name = "h" * 60 + "." + "x" * 60 + "." + "y" * 60 + ".example"
    report = lab(tree, {"setup": ["echo 'hosts: files' > /etc/nsswitch.conf",
                                  f"echo '192.0.2.1 {long_name}' >> /etc/hosts",
                                  "echo '192.0.2.2 dns.example' >> /etc/hosts"],
                        "proc": kernel_order(tree, {"net/tcp": TCP[:TCP.index("   2:")],
                                                    "net/udp": UDP}),
                        "commands": [netstat(tree, "-tu")]})
    r = report["results"][0]
    assert r["stdout"] == inet_section("(w/o servers)", [
        line("tcp", 42, 4294967295, "localhost:http-alt", f"{long_name}:50000", "ESTABLISHED"),
        line("udp", 256, 0, "localhost:40000", "dns.example:domain", "ESTABLISHED"),
        line("udp", 0, 0, "localhost:40001", "dns.example:domain", "UNKNOWN"),
    ])


# Sockets of every kind in the lab's namespace, made by a helper that stays
# until the lab ends.
SOCKETS = r"""
import socket, time
keep = []
def tcp_pair(family, host, port):
    s = socket.socket(family, socket.SOCK_STREAM); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6: s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind((host, port)); s.listen(); c = socket.create_connection((host, port)); a, _ = s.accept()
    c.send(b"x" * 100); keep.extend([s, c, a])
tcp_pair(socket.AF_INET, "192.0.2.1", 8080)
tcp_pair(socket.AF_INET6, "::1", 8081)
l = socket.socket(); l.bind(("0.0.0.0", 22)); l.listen(); keep.append(l)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("0.0.0.0", 5353)); keep.append(u)
u2 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u2.connect(("192.0.2.2", 53)); keep.append(u2)
u6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); u6.bind(("::", 5354)); keep.append(u6)
r = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP); keep.append(r)
open("/tmp/sockets.ready", "w").close()
time.sleep(600)
"""

LAB = [
    "ip link add va type veth peer name vb",
    "ip addr add 192.0.2.1/24 dev va",
    "ip link set va up",
    "ip link set vb up",
    "ip route add 198.51.100.0/24 via 192.0.2.2",
    "ip route add 203.0.113.128/25 dev va metric 7",
    "ip route add default via 192.0.2.254",
    f"(/usr/bin/python3 -c '{SOCKETS}' >/dev/null 2>&1 &)",
    "while [ ! -e /tmp/sockets.ready ]; do sleep 0.05; done",
]


def fields(text):
    """The rows of a socket listing as field lists, the families' names of
    net-tools (tcp6, udp6, raw6) taken as ours."""
    rows = []
    for row in text.splitlines()[2:]:
        f = row.split()
        f[0] = f[0].rstrip("6")
        rows.append(f)
    return sorted(rows)


def test_against_net_tools(tree):
    report = lab(tree, {"setup": LAB, "commands": [
        netstat(tree, "-tuwan"), {"argv": ["netstat", "-tuwan"]},
        netstat(tree, "-rn"), {"argv": ["netstat", "-rn"]},
        netstat(tree, "-rne"), {"argv": ["netstat", "-rne"]},
        netstat(tree, "-tn"),
        netstat(tree, "-tuan"), {"argv": ["netstat", "-tuan"]},
    ]})
    ours, peers, routes, peer_routes, ext, peer_ext, tcp, tu, peer_tu = report["results"]
    assert fields(tu["stdout"]) == fields(peer_tu["stdout"]) and len(fields(tu["stdout"])) == 10
    assert ours["status"] == 0 and ours["stderr"] == ""
    assert ours["stdout"].splitlines()[0] == peers["stdout"].splitlines()[0]
    assert fields(ours["stdout"]) == fields(peers["stdout"])
    assert len(fields(ours["stdout"])) == 11
    assert (routes["status"], routes["stdout"]) == (0, peer_routes["stdout"])
    assert (ext["status"], ext["stdout"]) == (0, peer_ext["stdout"])
    # Only the connected ones without -a; the queued bytes show.
    established = [f for f in fields(tcp["stdout"])]
    assert len(established) == 4 and all(f[5] == "ESTABLISHED" for f in established)
    assert sorted(f[1] for f in established) == ["0", "0", "100", "100"]
