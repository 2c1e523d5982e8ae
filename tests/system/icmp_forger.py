"""The forger of ping's tests, run in the peer's namespace (whose kernel
answers no echo requests): for each echo request to ADDR it sends, in this
order, a reply from STRAY (another address of the peer), a reply for a
sequence number never sent, a short ICMP error and a full one carrying the
request's identifier, then the true reply twice (the second a duplicate).

    icmp_forger.py 4|6 ADDR STRAY [MODE]

MODE "plain" sends the true reply once and nothing else. Prints "ready"
once it listens."""
import socket
import struct
import sys


def cksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def main():
    v6 = sys.argv[1] == "6"
    addr, stray_addr = sys.argv[2], sys.argv[3]
    mode = sys.argv[4] if len(sys.argv) > 4 else "hostile"
    family = socket.AF_INET6 if v6 else socket.AF_INET
    proto = socket.IPPROTO_ICMPV6 if v6 else socket.IPPROTO_ICMP
    sock = socket.socket(family, socket.SOCK_RAW, proto)
    sock.bind((addr, 0))
    stray = socket.socket(family, socket.SOCK_RAW, proto)
    stray.bind((stray_addr, 0))
    req_type, rep_type, err_type = (128, 129, 1) if v6 else (8, 0, 3)
    print("ready", flush=True)

    def msg(icmp_type, code, rest):
        head = struct.pack("!BBH", icmp_type, code, 0)
        if v6:  # the kernel fills in the ICMPv6 checksum
            return head + rest
        return struct.pack("!BBH", icmp_type, code, cksum(head + rest)) + rest

    while True:
        pkt, peer = sock.recvfrom(65535)
        icmp = pkt if v6 else pkt[(pkt[0] & 15) * 4:]
        if len(icmp) < 8 or icmp[0] != req_type:
            continue
        ident, seq = struct.unpack("!HH", icmp[4:8])
        payload = icmp[8:]
        to = (peer[0], 0)

        def reply(s):
            return msg(rep_type, 0, struct.pack("!HH", ident, s & 0xffff) + payload)

        if mode == "hostile":
            stray.sendto(reply(seq), to)
            sock.sendto(reply(seq + 100), to)
            sock.sendto(msg(err_type, 1, struct.pack("!HH", ident, seq)), to)
            sock.sendto(msg(err_type, 1, struct.pack("!HH", ident, seq) + bytes(len(payload))), to)
        sock.sendto(reply(seq), to)
        if mode == "hostile":
            sock.sendto(reply(seq), to)


if __name__ == "__main__":
    main()
