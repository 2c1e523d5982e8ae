#!/usr/bin/python3
"""trace_forger: answers each IPv4 UDP or ICMP probe that passes through a
lab router's interface with forged ICMP time-exceeded messages, for the
traceroute reply checks. Runs in the router's namespace (ip netns exec).

usage: trace_forger.py IFACE MODE

MODE says what is sent back to the probe's source for every probe seen:
  full     a well-formed reply quoting the probe (the positive control)
  gap      well-formed replies to the first and third probe only
  gap2     the same, the third from r1's other address
  broken   replies that must all be ignored: an ICMP message of 4 bytes, a
           quote cut inside its IP header, a quote whose header length says
           60 bytes, and a quote cut 4 bytes into the transport header
Prints "ready" once it listens; runs until killed."""
import socket
import struct
import sys

from icmp_forger import cksum as checksum

ETH_P_IP = 0x0800


def icmp(type_, code, body):
    head = struct.pack("!BBHI", type_, code, 0, 0)
    c = checksum(head + body)
    return struct.pack("!BBHI", type_, code, c, 0) + body


def ip_header(src, dst, payload_len):
    return struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + payload_len, 0, 0, 64, 1, 0,
                       socket.inet_aton(src), socket.inet_aton(dst))


def replies(probe, me, mode, count):
    ihl = (probe[0] & 0x0F) * 4
    if mode in ("gap", "gap2"):
        if count == 2:
            return []
        if count == 3 and mode == "gap2":
            me = "198.51.100.5"
        mode = "full"
    if mode == "full":
        # The whole probe, as Linux routers quote it.
        return [ip_header(me, socket.inet_ntoa(probe[12:16]), 8 + len(probe)) + icmp(11, 0, probe)]
    to = socket.inet_ntoa(probe[12:16])
    out = []
    out.append(ip_header(me, to, 4) + icmp(11, 0, b"")[:4])
    out.append(ip_header(me, to, 8 + 10) + icmp(11, 0, probe[:10]))
    bad_ihl = bytes([0x4F]) + probe[1:ihl + 8]
    out.append(ip_header(me, to, 8 + len(bad_ihl)) + icmp(11, 0, bad_ihl))
    cut = probe[:ihl + 4]
    out.append(ip_header(me, to, 8 + len(cut)) + icmp(11, 0, cut))
    return out


def main():
    iface, mode = sys.argv[1], sys.argv[2]
    rx = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
    rx.bind((iface, ETH_P_IP))
    tx = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    me = "198.51.100.2"  # the router's own address towards the gateway
    count = 0
    print("ready", flush=True)
    while True:
        pkt, addr = rx.recvfrom(65535)
        if addr[2] == socket.PACKET_OUTGOING or len(pkt) < 28 or pkt[9] not in (1, 17):
            continue
        if pkt[9] == 1 and pkt[(pkt[0] & 0x0F) * 4] != 8:
            continue  # only echo requests among ICMP
        if pkt[8] < 2:
            continue  # this router answers those itself
        count += 1
        for reply in replies(pkt, me, mode, count):
            try:
                tx.sendto(reply, (socket.inet_ntoa(pkt[12:16]), 0))
            except OSError:
                pass


if __name__ == "__main__":
    main()
