#!/usr/bin/python3
"""A small multicast DNS responder for the discovery tests: it answers the way avahi-daemon will
not (unicast only, late, from an address off the link, with hostile extras).

Run inside a network namespace: mdns_responder.py CONFIG.json. The configuration holds
  iface      interface to listen and send on
  ipv4/ipv6  which families to serve (each: a socket on port 5353 joined to the group)
  mode       "multicast" (answers go to the group) or "unicast" (to the asker's address and port)
  answer     "asked" (only the records the questions ask for) or "all" (every record, always)
  delay_ms   wait before each answer
  source4    optional source address for IPv4 answers
  hostile    names of hostile datagrams sent before each answer
  flood      number of extra TXT owners sent after each answer
  instances  [{service, instance, host, port, txt: [..], a: [..], aaaa: [..]}]
  log        file that gets one JSON line per query received and per answer sent
  ready      file written once the sockets are open
"""
import json
import re
import select
import socket
import struct
import sys
import time

GROUP4 = "224.0.0.251"
GROUP6 = "ff02::fb"
PORT = 5353
T_A, T_PTR, T_TXT, T_AAAA, T_SRV = 1, 12, 16, 28, 33


class Malformed(Exception):
    pass


def read_name(msg, pos, depth=0):
    """Returns (dotted name, position after it); strict, as a careful responder is."""
    if depth > 16:
        raise Malformed("pointer depth")
    labels = []
    while True:
        if pos >= len(msg):
            raise Malformed("name runs past the end")
        n = msg[pos]
        if n == 0:
            return ".".join(labels), pos + 1
        if n & 0xC0 == 0xC0:
            if pos + 1 >= len(msg):
                raise Malformed("cut pointer")
            target = ((n & 0x3F) << 8) | msg[pos + 1]
            rest, _ = read_name(msg, target, depth + 1)
            if rest:
                labels.append(rest)
            return ".".join(labels), pos + 2
        if n & 0xC0:
            raise Malformed("label type")
        if pos + 1 + n > len(msg):
            raise Malformed("label past the end")
        # As real responders do, names are compared label by label: a dot inside a label is
        # kept escaped, so a name split at the wrong place never matches.
        label = msg[pos + 1:pos + 1 + n].decode("utf-8", "surrogateescape")
        labels.append(label.replace("\\", "\\\\").replace(".", "\\."))
        pos += 1 + n


def parse_query(msg):
    if len(msg) < 12:
        raise Malformed("short")
    _id, flags, qd, an, ns, ar = struct.unpack("!HHHHHH", msg[:12])
    if flags & 0x8000:
        return None  # a response, not a query
    pos = 12
    questions = []
    for _ in range(qd):
        name, pos = read_name(msg, pos)
        if pos + 4 > len(msg):
            raise Malformed("question cut")
        qtype, qclass = struct.unpack("!HH", msg[pos:pos + 4])
        pos += 4
        if qclass & 0x7FFF not in (1, 255):
            raise Malformed("question class")
        questions.append((name, qtype, bool(qclass & 0x8000)))
    if an == 0 and ns == 0 and ar == 0 and pos != len(msg):
        raise Malformed("trailing bytes")
    return questions


def split_labels(name):
    """Labels of a dotted name; "\\." is a dot inside a label."""
    return [part.replace("\\.", ".") for part in re.split(r"(?<!\\)\.", name)]


def plain(name):
    """The name as read_name gives it back: escaped dots kept, lower case, no root dot."""
    name = name.lower()
    return name[:-1] if name.endswith(".") and not name.endswith("\\.") else name


def encode_name(name):
    out = b""
    for label in split_labels(name):
        raw = label.encode("utf-8", "surrogateescape")
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def rr(owner, rtype, rdata, rclass=0x8001, owner_raw=None):
    o = owner_raw if owner_raw is not None else encode_name(owner)
    return o + struct.pack("!HHIH", rtype, rclass, 120, len(rdata)) + rdata


def txt_rdata(strings):
    out = b""
    for s in strings:
        raw = s.encode()
        out += bytes([len(raw)]) + raw
    return out


def response(records):
    return struct.pack("!HHHHHH", 0, 0x8400, 0, len(records), 0, 0) + b"".join(records)


class Responder:
    def __init__(self, cfg):
        self.cfg = cfg
        self.instances = cfg.get("instances", [])
        self.log = open(cfg["log"], "a", buffering=1) if cfg.get("log") else None
        self.ifindex = socket.if_nametoindex(cfg["iface"])
        self.socks = []
        if cfg.get("ipv4", True):
            self.socks.append(self.open4())
        if cfg.get("ipv6", False):
            self.socks.append(self.open6())

    def note(self, **kw):
        if self.log:
            self.log.write(json.dumps(kw) + "\n")

    def own_ipv4(self):
        import fcntl
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        packed = struct.pack("256s", self.cfg["iface"].encode()[:15])
        addr = fcntl.ioctl(s.fileno(), 0x8915, packed)[20:24]  # SIOCGIFADDR
        s.close()
        return socket.inet_ntoa(addr)

    def open4(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("", PORT))
        local = self.own_ipv4()
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton(GROUP4) + socket.inet_aton(local))
        send = s
        if self.cfg.get("source4"):
            send = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            send.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            send.bind((self.cfg["source4"], PORT))
        send.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(local))
        send.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
        send.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        return (socket.AF_INET, s, send)

    def open6(self):
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind(("::", PORT))
        mreq = socket.inet_pton(socket.AF_INET6, GROUP6) + struct.pack("@I", self.ifindex)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP, mreq)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, self.ifindex)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 255)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_LOOP, 0)
        return (socket.AF_INET6, s, s)

    # ---- records ------------------------------------------------------------------------
    def records_for(self, name, qtype):
        name = plain(name)
        out = []
        for inst in self.instances:
            if qtype in (T_PTR, 255) and name == plain(inst["service"]):
                out.append(rr(inst["service"], T_PTR, encode_name(inst["instance"]), rclass=1))
            if qtype in (T_SRV, 255) and name == plain(inst["instance"]):
                out.append(rr(inst["instance"], T_SRV, struct.pack("!HHH", 0, 0, inst["port"]) + encode_name(inst["host"])))
            if qtype in (T_TXT, 255) and name == plain(inst["instance"]):
                out.append(rr(inst["instance"], T_TXT, txt_rdata(inst.get("txt", []))))
            if qtype in (T_A, 255) and name == plain(inst["host"]):
                for a in inst.get("a", []):
                    out.append(rr(inst["host"], T_A, socket.inet_aton(a)))
            if qtype in (T_AAAA, 255) and name == plain(inst["host"]):
                for a in inst.get("aaaa", []):
                    out.append(rr(inst["host"], T_AAAA, socket.inet_pton(socket.AF_INET6, a)))
        return out

    def all_records(self):
        out = []
        seen_hosts = set()
        for inst in self.instances:
            out.append(rr(inst["service"], T_PTR, encode_name(inst["instance"]), rclass=1))
            out += self.records_for(inst["instance"], 255)
            if inst["host"].lower() not in seen_hosts:
                seen_hosts.add(inst["host"].lower())
                out += self.records_for(inst["host"], 255)
        return out

    # ---- hostile datagrams ---------------------------------------------------------------
    def hostile(self, kind):
        svc = encode_name("_airplay._tcp.local")
        if kind == "loop":
            # the owner of the second record points at itself
            first = rr("", T_PTR, encode_name("loop1._airplay._tcp.local"), rclass=1, owner_raw=svc)
            at = 12 + len(first)
            self_ptr = bytes([0xC0 | (at >> 8), at & 0xFF])
            return response([first, rr("", T_PTR, encode_name("loop2._airplay._tcp.local"), owner_raw=self_ptr)])
        if kind == "pointer_out_of_range":
            return response([rr("", T_PTR, b"\xc3\xff", rclass=1, owner_raw=svc),
                             rr("", T_A, b"\x0a\0\0\x63", owner_raw=b"\xc0\xff")])
        if kind == "overlong_name":
            long_owner = b"".join(bytes([63]) + b"n" * 63 for _ in range(5)) + b"\0"
            return response([rr("", T_SRV, struct.pack("!HHH", 0, 0, 7000) + encode_name("x.local"),
                                owner_raw=long_owner)])
        if kind == "oversized_txt":
            rec = encode_name("huge._airplay._tcp.local") + struct.pack("!HHIH", T_TXT, 1, 120, 4000) + b"\x05hello"
            return response([rec])
        if kind == "txt_string_past_rdata":
            rdata = b"\x04ok=1" + b"\xc8" + b"z" * 10
            return response([rr("bad._airplay._tcp.local", T_TXT, rdata)])
        if kind == "big_datagram":
            return response([]) + b"\xff" * 9000
        if kind == "garbage_header":
            return b"\0\0\x84"
        raise ValueError(kind)

    def flood(self, count):
        out = []
        batch = []
        for i in range(count):
            batch.append(rr("flood%d._airplay._tcp.local" % i, T_TXT, txt_rdata(["x=%d" % i])))
            if len(batch) == 8:
                out.append(response(batch))
                batch = []
        if batch:
            out.append(response(batch))
        return out

    # ---- serving --------------------------------------------------------------------------
    def send(self, family, send_sock, data, peer):
        if self.cfg.get("mode", "multicast") == "unicast":
            dest = peer
        elif family == socket.AF_INET:
            dest = (GROUP4, PORT)
        else:
            dest = (GROUP6, PORT, 0, self.ifindex)
        send_sock.sendto(data, dest)

    def serve(self):
        if self.cfg.get("ready"):
            with open(self.cfg["ready"], "w") as f:
                f.write("ready\n")
        by_fd = {s.fileno(): (fam, s, snd) for fam, s, snd in self.socks}
        while True:
            readable, _, _ = select.select(list(by_fd), [], [], 1.0)
            for fd in readable:
                family, sock, send_sock = by_fd[fd]
                msg, peer = sock.recvfrom(65536)
                try:
                    questions = parse_query(msg)
                except Malformed as e:
                    self.note(event="malformed", why=str(e), port=peer[1])
                    continue
                if questions is None:
                    continue
                self.note(event="query", family=int(family), port=peer[1],
                          questions=[[n, t, qu] for n, t, qu in questions])
                if self.cfg.get("answer", "asked") == "all":
                    records = self.all_records()
                else:
                    records = []
                    for name, qtype, _qu in questions:
                        records += self.records_for(name, qtype)
                if not records:
                    continue
                delay = self.cfg.get("delay_ms", 0)
                if delay:
                    time.sleep(delay / 1000.0)
                for kind in self.cfg.get("hostile", []):
                    self.send(family, send_sock, self.hostile(kind), peer)
                # A real responder splits a large answer over several datagrams.
                for i in range(0, len(records), 6):
                    self.send(family, send_sock, response(records[i:i + 6]), peer)
                for d in self.flood(self.cfg.get("flood", 0)):
                    self.send(family, send_sock, d, peer)
                self.note(event="answered", family=int(family), records=len(records))


def main():
    with open(sys.argv[1]) as f:
        cfg = json.load(f)
    Responder(cfg).serve()


if __name__ == "__main__":
    main()
