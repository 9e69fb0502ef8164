#!/usr/bin/env python3
"""What arrives on an interface: one line per IP packet received there,
"SRC DST PROTO DPORT" (DPORT 0 for protocols without ports).

    tunnet_sniff.py IFACE OUT
"""
import socket
import struct
import sys


def main(iface, out):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0003))
    s.bind((iface, 0))
    with open(out, "a", buffering=1) as f:
        while True:
            frame, meta = s.recvfrom(65535)
            if meta[2] == socket.PACKET_OUTGOING:
                continue
            ethertype = struct.unpack("!H", frame[12:14])[0]
            if ethertype == 0x0800:
                ihl = (frame[14] & 0x0F) * 4
                proto = frame[23]
                src = socket.inet_ntop(socket.AF_INET, frame[26:30])
                dst = socket.inet_ntop(socket.AF_INET, frame[30:34])
                ports = frame[14 + ihl:14 + ihl + 4]
            elif ethertype == 0x86DD:
                proto = frame[20]
                src = socket.inet_ntop(socket.AF_INET6, frame[22:38])
                dst = socket.inet_ntop(socket.AF_INET6, frame[38:54])
                ports = frame[54:58]
            else:
                continue
            dport = struct.unpack("!H", ports[2:4])[0] if proto in (6, 17) and len(ports) == 4 else 0
            f.write("%s %s %d %d\n" % (src, dst, proto, dport))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
