"""Network scenes for the resolver and ping tests, run inside tools/sandbox
(a fresh network namespace with lo up, private /var and /tmp).

    netscene.py PLAN-JSON-TEXT

The plan (JSON) says which DNS relay listens on 127.0.0.1 and ::1 port 53:
dnsmasq (the gateway's real relay, --no-resolv, only the plan's records) or
the scripted responder below, whose replies are chosen by the first label of
the question; which files to write first; which links to build (a veth pair
to a peer namespace with documentation addresses); and the commands to run.
It prints one JSON object: each command's status and output, and the
queries the scripted responder saw (time, server, name, type, id).
A plan with "scene": "MODULE:FUNCTION" instead runs that function of a
test module with the plan and prints what it returns.
"""
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

QUERIES = []
_LOCK = threading.Lock()


def _name_at(msg, off):
    labels = []
    while msg[off]:
        n = msg[off]
        labels.append(msg[off + 1:off + 1 + n].decode("latin-1"))
        off += 1 + n
    return ".".join(labels), off + 1


def _encode(name):
    out = b""
    for label in name.split("."):
        if label:
            out += bytes([len(label)]) + label.encode("latin-1")
    return out + b"\0"


def _rr(owner, rtype, rdata, ttl=60):
    return owner + struct.pack("!HHIH", rtype, 1, ttl, len(rdata)) + rdata


def _a(text):
    return socket.inet_pton(socket.AF_INET, text)


def _aaaa(text):
    return socket.inet_pton(socket.AF_INET6, text)


def scripted_reply(msg):
    """The reply the scripted responder gives to query `msg`, or None for
    silence. The first label of the question picks the behaviour."""
    qid, = struct.unpack("!H", msg[:2])
    name, end = _name_at(msg, 12)
    qtype, = struct.unpack("!H", msg[end:end + 2])
    question = msg[12:end + 4]
    kind = name.split(".")[0]
    ptr_q = b"\xc0\x0c"  # the question's name

    def reply(answers, count=None, flags=0x8180, rid=qid, q=question, qd=1):
        n = len(answers) if count is None else count
        body = b"".join(answers) if isinstance(answers, list) else answers
        return struct.pack("!HHHHHH", rid, flags, qd, n, 0, 0) + q + body

    addr = (lambda i: _a(f"192.0.2.{i}")) if qtype == 1 else (lambda i: _aaaa(f"2001:db8::{i:x}"))
    rtype = qtype
    if kind == "silent":
        return None
    if kind == "nxdomain":
        return reply([], flags=0x8183)
    if kind == "loop":
        # The answer's owner name is a pointer to itself.
        here = 12 + len(question)
        return reply([struct.pack("!H", 0xc000 | here) + struct.pack("!HHIH", rtype, 1, 60, len(addr(1))) + addr(1)])
    if kind == "forward":
        # A pointer that points forward, into the record's own bytes.
        here = 12 + len(question)
        return reply([struct.pack("!H", 0xc000 | (here + 2)) + b"\0" + struct.pack("!HHIH", rtype, 1, 60, len(addr(1))) + addr(1)])
    if kind == "rdlength":
        return reply([_rr(ptr_q, rtype, addr(1) + b"\0")])
    if kind == "cut":
        return reply([_rr(ptr_q, rtype, addr(1))])[:-2]
    if kind == "wrongid":
        return reply([_rr(ptr_q, rtype, addr(1))], rid=qid ^ 0x5555)
    if kind == "wrongq":
        other = _encode("other.example") + question[-4:]
        return reply([_rr(ptr_q, rtype, addr(1))], q=other)
    if kind == "noq":
        return struct.pack("!HHHHHH", qid, 0x8180, 0, 1, 0, 0) + _rr(_encode(name), rtype, addr(1))
    if kind == "many":
        return reply([_rr(ptr_q, rtype, addr(i)) for i in range(1, 11)])
    if kind == "cname":
        target = _encode("real.example")
        return reply([_rr(ptr_q, 5, target)] + [_rr(target, rtype, addr(i)) for i in (7, 8)])
    if kind == "onlycname":
        return reply([_rr(ptr_q, 5, _encode("real.example"))])
    if kind == "shell":
        return reply([_rr(_encode("a;touch /tmp/pwned;b.example"), rtype, addr(9))])
    return reply([_rr(ptr_q, rtype, addr(1))])


def _serve(sock, server):
    while True:
        try:
            msg, peer = sock.recvfrom(2048)
        except OSError:
            return
        try:
            name, end = _name_at(msg, 12)
            qtype, = struct.unpack("!H", msg[end:end + 2])
            qid, = struct.unpack("!H", msg[:2])
        except (IndexError, struct.error):
            continue
        with _LOCK:
            QUERIES.append({"t": time.monotonic(), "server": server, "name": name,
                            "type": qtype, "id": qid, "flags": msg[2] << 8 | msg[3],
                            "len": len(msg)})
        out = scripted_reply(msg)
        if out is not None:
            sock.sendto(out, peer)


def start_scripted():
    for family, server in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        sock = socket.socket(family, socket.SOCK_DGRAM)
        sock.bind((server, 53))
        threading.Thread(target=_serve, args=(sock, server), daemon=True).start()


def _answered(server, family):
    """True once a relay on server:53 answers a query."""
    q = struct.pack("!HHHHHH", 7, 0x0100, 1, 0, 0, 0) + _encode("probe.invalid") + b"\0\1\0\1"
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        try:
            s.sendto(q, (server, 53))
            s.recvfrom(512)
            return True
        except OSError:
            return False


def start_dnsmasq(args):
    proc = subprocess.Popen(["dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                             "--conf-file=/dev/null", "--pid-file=", "--user=root",
                             "--listen-address=127.0.0.1,::1", "--bind-interfaces",
                             "--port=53", *args], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    deadline = time.monotonic() + 20
    while not (_answered("127.0.0.1", socket.AF_INET) and _answered("::1", socket.AF_INET6)):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise SystemExit("dnsmasq did not start: " + proc.stderr.read().decode())
    return proc


def sh(*argv):
    subprocess.run(argv, check=True)


def build_links(links):
    """Each link: a veth pair from this namespace to a new peer namespace,
    with addresses on both ends (no duplicate address detection)."""
    peers = []
    for i, link in enumerate(links):
        ns = f"kxpeer{os.getpid()}x{i}"
        a, b = f"kxa{i}", f"kxb{i}"
        sh("ip", "netns", "add", ns)
        sh("ip", "link", "add", a, "type", "veth", "peer", "name", b, "netns", ns)
        sh("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")
        for dev, pre in ((a, []), (b, ["ip", "netns", "exec", ns])):
            sh(*pre, "sysctl", "-q", "-w", f"net.ipv6.conf.{dev}.accept_dad=0")
        for addr in link.get("here", []):
            sh("ip", "addr", "add", addr, "dev", a, *(["nodad"] if ":" in addr else []))
        for addr in link.get("peer", []):
            sh("ip", "netns", "exec", ns, "ip", "addr", "add", addr, "dev", b,
               *(["nodad"] if ":" in addr else []))
        sh("ip", "link", "set", a, "up")
        sh("ip", "netns", "exec", ns, "ip", "link", "set", b, "up")
        for cmd in link.get("peer_setup", []):
            sh("ip", "netns", "exec", ns, *cmd)
        peers.append(ns)
    return peers


def main():
    plan = json.loads(sys.argv[1])
    if "scene" in plan:
        # A scene function of a test module: it builds what it needs with
        # the functions above and returns what the test checks.
        module, func = plan["scene"].split(":")
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        result = getattr(__import__(module), func)(plan)
        print(json.dumps(result))
        return
    for path, text in plan.get("files", {}).items():
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    relay = None
    if plan.get("relay") == "dnsmasq":
        relay = start_dnsmasq(plan.get("dnsmasq_args", []))
    elif plan.get("relay") == "scripted":
        start_scripted()
    peers = build_links(plan.get("links", []))
    results = []
    for cmd in plan.get("commands", []):
        start = time.monotonic()
        env = dict(os.environ)
        if isinstance(cmd, dict):
            env.update(cmd.get("env", {}))
            cmd = cmd["argv"]
        p = subprocess.run(cmd, capture_output=True, env=env, timeout=plan.get("timeout", 60))
        results.append({"rc": p.returncode, "out": p.stdout.decode("latin-1"),
                        "err": p.stderr.decode("latin-1"), "start": start,
                        "end": time.monotonic()})
    if relay:
        relay.send_signal(signal.SIGTERM)
        relay.wait()
    for ns in peers:
        subprocess.run(["ip", "netns", "del", ns])
    with _LOCK:
        print(json.dumps({"results": results, "queries": QUERIES}))


if __name__ == "__main__":
    main()
