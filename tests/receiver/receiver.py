#!/usr/bin/python3
"""Quorvel's loopback test receiver: the receiver's side of the control connection.

It serves /info, transient pair-setup as the SRP server, the sealed control channel
(SETUP, RECORD, /feedback, TEARDOWN), and the event channel, on which it sends requests of
its own and checks the answers. Knobs make it misbehave. Everything it sees is reported as
one JSON object per line on standard output; the first line is {"kind": "ready", ...}.

The UDP channels (audio, control, timing) live in udp_side.py; the control connection hands
them what the two SETUP requests carry.
"""
import argparse
import json
import os
import plistlib
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import frames  # noqa: E402
import rtsp_msg  # noqa: E402
import srp_server  # noqa: E402
import tlv8  # noqa: E402
import udp_side  # noqa: E402

_print_lock = threading.Lock()


def report(kind, **fields):
    fields["kind"] = kind
    with _print_lock:
        sys.stdout.write(json.dumps(fields) + "\n")
        sys.stdout.flush()


def recv_exact_fn(sock):
    def recv_exact(n):
        buf = b""
        while len(buf) < n:
            chunk = sock.recv(n - len(buf))
            if not chunk:
                raise EOFError
            buf += chunk
        return buf

    return recv_exact


def describe_plist(body):
    """Keys, types and values of a binary plist body, in stored order."""

    def walk(v):
        if isinstance(v, dict):
            return {"type": "dict", "items": [[k, walk(x)] for k, x in v.items()]}
        if isinstance(v, list):
            return {"type": "array", "items": [walk(x) for x in v]}
        if isinstance(v, bool):
            return {"type": "bool", "value": v}
        if isinstance(v, int):
            return {"type": "int", "value": v}
        if isinstance(v, bytes):
            return {"type": "data", "hex": v.hex()}
        return {"type": "string", "value": str(v)}

    try:
        return walk(plistlib.loads(body, fmt=plistlib.FMT_BINARY))
    except Exception as e:  # noqa: BLE001 - a malformed body is reported, not fatal
        return {"type": "invalid", "error": str(e)}


def hostile_setup1_body(kind):
    """A SETUP reply body no real receiver sends: "deep" nests 10,000 arrays in 50 KB (a reader
    that recurses without a limit goes that deep), "big" is a valid plist of 70,000 bytes."""
    if kind == "big":
        return plistlib.dumps({"eventPort": 1, "pad": b"p" * 70000}, fmt=plistlib.FMT_BINARY)
    depth = 10000
    # Object k is an array holding object k + 1; the last one is an empty array. References and
    # offsets are 2 bytes wide.
    objects = [b"\xa1" + (k + 1).to_bytes(2, "big") for k in range(depth - 1)] + [b"\xa0"]
    body = bytearray(b"bplist00")
    offsets = []
    for obj in objects:
        offsets.append(len(body))
        body += obj
    table = len(body)
    for off in offsets:
        body += off.to_bytes(2, "big")
    body += bytes(6) + bytes([2, 2]) + depth.to_bytes(8, "big") + bytes(8) + table.to_bytes(8, "big")
    return bytes(body)


class Receiver:
    def __init__(self, args):
        self.args = args
        self.statuses = {}
        for item in args.status or []:
            # METHOD=code, or METHOD=code,code,... for its requests in turn (the last one stays).
            method, _, codes = item.partition("=")
            self.statuses[method.upper()] = [int(c) for c in codes.split(",")]
        self.trickle = {}  # METHOD -> seconds between the bytes of its sealed reply
        for item in args.trickle or []:
            method, _, secs = item.partition("=")
            self.trickle[method.upper()] = float(secs)
        self.empty_frames = {}  # METHOD -> seconds of empty frames before its reply
        for item in args.empty_frames or []:
            method, _, secs = item.partition("=")
            self.empty_frames[method.upper()] = float(secs)
        self.srp = None
        self.control = None
        self.key = None
        self.event_thread = None
        self.event_listener = None
        self.encrypted_count = 0
        self.control_done = threading.Event()
        self.family = socket.AF_INET6 if args.ipv6 else socket.AF_INET
        self.host = listen_host(args)
        self.peer_ip = None
        self.udp = udp_side.UdpSide(args, self.family, self.host, report)

    # --- plain phase ---------------------------------------------------------------------
    def send_plain(self, sock, data):
        if self.args.drip:
            for i in range(len(data)):
                sock.sendall(data[i : i + 1])
                time.sleep(0.001)
        else:
            sock.sendall(data)

    def handle_plain(self, sock, msg):
        cseq = msg.header("CSeq")
        report("request", phase="plain", method=msg.method, uri=msg.uri, cseq=cseq,
               headers=msg.headers, header_names=[n for n, _ in msg.headers], first_line=msg.first_line, body_hex=msg.body.hex())
        a = self.args
        if msg.uri == "/info":
            if a.info_silent:
                return
            if a.info_delay:
                time.sleep(a.info_delay)
            body = plistlib.dumps({"name": "Quorvel Test Receiver", "deviceID": "AA:BB:CC:DD:EE:FF"},
                                  fmt=plistlib.FMT_BINARY)
            headers = [("Content-Type", "application/x-apple-binary-plist")]
            self.send_plain(sock, rtsp_msg.build_reply(a.info_status, "OK", cseq, headers, body))
            return
        if msg.uri == "/pair-setup":
            items = tlv8.decode(msg.body)
            state = items.get(6, b"\0")[0]
            if state == 1:
                self.m1(sock, msg, cseq)
            elif state == 3:
                self.m3(sock, items, cseq)
            return
        self.send_plain(sock, rtsp_msg.build_reply(404, "Not Found", cseq))

    def m1(self, sock, msg, cseq):
        a = self.args
        report("m1", body_hex=msg.body.hex())
        self.srp = srp_server.SrpServer(a.pin, drawn=a.srp_drawn)
        if a.m2_status != 200:
            self.send_plain(sock, rtsp_msg.build_reply(a.m2_status, "Error", cseq))
            return
        fields = [(6, b"\x02"), (2, self.srp.salt), (3, self.srp.public_bytes())]
        fields = [f for f in fields if {6: "state", 2: "salt", 3: "publickey"}[f[0]] not in (a.m2_drop or [])]
        report("m2", b_hex=self.srp.public_bytes().hex(), salt_hex=self.srp.salt.hex())
        headers = [("Content-Type", "application/octet-stream")]
        if a.m2_header:
            name, _, value = a.m2_header.partition(":")
            headers.append((name, value))
        self.send_plain(sock, rtsp_msg.build_reply(200, "OK", cseq, headers, tlv8.encode(fields)))

    def m3(self, sock, items, cseq):
        a = self.args
        a_bytes = items.get(3, b"")
        m1 = items.get(4, b"")
        m2 = self.srp.verify(a_bytes, m1) if self.srp else None
        report("m3", a_len=len(a_bytes), proof_ok=m2 is not None)
        if m2 is None:
            body = tlv8.encode([(6, b"\x04"), (7, b"\x02")])
            self.send_plain(sock, rtsp_msg.build_reply(470, "Connection Authorization Required", cseq, [], body))
            return
        if a.m4_status != 200:
            self.send_plain(sock, rtsp_msg.build_reply(a.m4_status, "Error", cseq))
            return
        if a.wrong_proof:
            m2 = bytes([m2[0] ^ 1]) + m2[1:]
        fields = [(6, b"\x04")] + ([] if a.no_proof else [(4, m2)])
        self.send_plain(sock, rtsp_msg.build_reply(200, "OK", cseq, [("Content-Type", "application/octet-stream")],
                                                   tlv8.encode(fields)))
        self.key = self.srp.K
        # The receiver reads with the sender's write key and writes with its read key.
        self.control = frames.Channel(frames.hkdf(self.key, "Control-Salt", "Control-Read-Encryption-Key"),
                                      frames.hkdf(self.key, "Control-Salt", "Control-Write-Encryption-Key"))
        report("paired", key_hex=self.key.hex())

    # --- sealed phase --------------------------------------------------------------------
    def send_sealed(self, sock, plain, method=""):
        a = self.args
        if method in self.empty_frames:
            # Empty frames, each harmless, that never complete the reply until the time is up.
            until = time.monotonic() + self.empty_frames[method]
            count = 0
            while time.monotonic() < until:
                sock.sendall(self.control.seal(b""))
                count += 1
                time.sleep(0.01)
            report("empty_frames", method=method, count=count)
        if method in self.trickle:
            # The reply's bytes one at a time, until the sender hangs up.
            data = self.control.seal_message(plain)
            sent = 0
            try:
                for i in range(len(data)):
                    sock.sendall(data[i : i + 1])
                    sent += 1
                    time.sleep(self.trickle[method])
            except OSError:
                pass
            report("trickle", method=method, bytes=sent, of=len(data))
            raise EOFError("trickled reply")
        if a.split_reply:
            data = self.control.seal_message(plain, chunk=a.split_reply)
        elif a.one_frame_reply:
            data = self.control.seal(plain)
        else:
            data = self.control.seal_message(plain)
        sock.sendall(data)

    def handle_sealed(self, sock, msg):
        a = self.args
        self.encrypted_count += 1
        cseq = msg.header("CSeq")
        entry = dict(phase="sealed", method=msg.method, uri=msg.uri, cseq=cseq, headers=msg.headers,
                     header_names=[n for n, _ in msg.headers],
                     first_line=msg.first_line, body_len=len(msg.body))
        ctype = msg.header("Content-Type") or ""
        if ("plist" in ctype or msg.method == "SETPEERS") and msg.body:
            entry["plist"] = describe_plist(msg.body)
        report("request", **entry)
        if a.silent_after is not None and self.encrypted_count > a.silent_after:
            return
        codes = self.statuses.get(msg.method.upper(), [200])
        status = codes.pop(0) if len(codes) > 1 else codes[0]
        if msg.method == "SETPEERS" and status == 200:
            self.udp.peers_told()
        if msg.method == "RECORD" and a.hold_record:
            self.hold_until(a.hold_record)
        if msg.method == "TEARDOWN" and a.hold_teardown:
            self.hold_until(a.hold_teardown)
        headers, body = [], b""
        if msg.method == "SETUP" and status == 200:
            root = plistlib.loads(msg.body, fmt=plistlib.FMT_BINARY) if msg.body else {}
            if "streams" in root:
                streams = root["streams"]
                status, stream = self.udp.setup2(streams[0] if streams and isinstance(streams[0], dict) else {})
                if status == 200:
                    body = plistlib.dumps({"streams": [stream]}, fmt=plistlib.FMT_BINARY)
            elif self.refuses_setup1(root):
                # What PTP-only receivers do with an NTP-timed SETUP1 (and receivers that
                # advertise the PTP clock but cannot take it, with a PTP-timed one).
                refusal = a.ptp_only if root.get("timingProtocol") != "PTP" else "400"
                report("setup1_refused", timing_protocol=root.get("timingProtocol"), refusal=refusal)
                if refusal == "400":
                    status = 400
                self.send_sealed(sock, rtsp_msg.build_reply(status, "OK" if status == 200 else "Bad Request", cseq))
                return
            else:
                self.udp.setup1(root, self.peer_ip)
                if a.setup1_no_event_port:
                    reply = {"timingPort": 0}
                else:
                    reply = {"eventPort": self.start_event_listener(), "timingPort": 0}
                if root.get("timingProtocol") == "PTP":
                    reply["timingPeerInfo"] = ({"Addresses": "not-a-list"} if a.bad_peer_info
                                               else {"Addresses": [self.host], "ID": self.host})
                    if a.own_grandmaster:
                        reply["timingPeerInfo"]["ClockID"] = udp_side.OWN_CLOCK_ID
                body = plistlib.dumps(reply, fmt=plistlib.FMT_BINARY)
                if a.setup1_reply:
                    body = hostile_setup1_body(a.setup1_reply)
            headers.append(("Content-Type", "application/x-apple-binary-plist"))
            if a.session is not None:
                headers.append(("Session", a.session))
        for i in range(0, a.pad_reply, 400):  # header values stay within the sender's limit
            headers.append((f"X-Padding-{i // 400}", "p" * min(400, a.pad_reply - i)))
        if a.oversize_reply:
            reply = f"RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nContent-Length: 8388609\r\n\r\n".encode()
        elif a.differing_length:
            reply = (f"RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nContent-Length: 0\r\n"
                     f"Content-Length: 4\r\n\r\nbody").encode()
        else:
            reply = rtsp_msg.build_reply(status, "OK" if status == 200 else "Error", cseq, headers, body)
        self.send_sealed(sock, reply, msg.method.upper())

    def refuses_setup1(self, root):
        ptp = root.get("timingProtocol") == "PTP"
        return (self.args.ptp_only and not ptp) or (self.args.refuse_ptp and ptp)

    def hold_until(self, path):
        # The test releases the reply once the sender has reached the state it checks.
        deadline = time.monotonic() + self.args.linger
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.005)
        report("held", released=os.path.exists(path))

    # --- event channel -------------------------------------------------------------------
    def start_event_listener(self):
        if self.event_listener is None:
            self.event_listener = socket.socket(self.family, socket.SOCK_STREAM)
            self.event_listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.event_listener.bind((self.host, 0))
            self.event_listener.listen(1)
            self.event_thread = threading.Thread(target=self.event_main, daemon=True)
            self.event_thread.start()
        return self.event_listener.getsockname()[1]

    def event_main(self):
        # Waits for the sender while the control connection lasts (and at most the linger time).
        self.event_listener.settimeout(0.05)
        deadline = time.monotonic() + self.args.linger
        sock = None
        while sock is None and not self.control_done.is_set() and time.monotonic() < deadline:
            try:
                sock, _ = self.event_listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
        if sock is None:
            report("event_accept_failed")
            return
        sock.settimeout(10)
        report("event_connected")
        ch = frames.Channel(frames.hkdf(self.key, "Events-Salt", "Events-Write-Encryption-Key"),
                            frames.hkdf(self.key, "Events-Salt", "Events-Read-Encryption-Key"))
        recv_exact = recv_exact_fn(sock)
        try:
            for n, action in enumerate(self.args.event_script or [], start=1):
                self.event_action(sock, ch, recv_exact, action, n)
        except (OSError, EOFError, ValueError) as e:
            report("event_error", error=repr(e))
        finally:
            # Hold the channel open until the sender goes, unless the script ended it; once the
            # control connection has gone, give the sender a moment and then close.
            grace = None
            try:
                sock.settimeout(0.05)
                while True:
                    try:
                        if not sock.recv(4096):
                            break
                    except socket.timeout:
                        pass
                    if self.control_done.is_set():
                        grace = grace or time.monotonic() + 2
                        if time.monotonic() > grace:
                            break
            except OSError:
                pass
            sock.close()
            report("event_closed", frames_sent=ch.out_counter, frames_read=ch.in_counter)

    def event_answer(self, ch, recv_exact, want_cseq, n):
        buf = b""
        while True:
            msg, buf = rtsp_msg.split_complete(buf)
            if msg:
                break
            buf += ch.read_frame(recv_exact)
        got = msg.header("CSeq")
        report("event_answer", n=n, first_line=msg.first_line, cseq=got,
               ok=msg.first_line == "RTSP/1.0 200 OK" and got == want_cseq and not msg.body,
               headers=msg.headers)

    def event_action(self, sock, ch, recv_exact, action, n):
        body = plistlib.dumps({"type": "updateInfo", "value": n}, fmt=plistlib.FMT_BINARY)
        hdrs = [("Content-Type", "application/x-apple-binary-plist")]
        if action in ("req", "req-lower", "req-nocseq", "req-long", "req-ctl"):
            value = {"req": str(100 + n), "req-lower": str(200 + n), "req-nocseq": None,
                     "req-long": "7" * 70, "req-ctl": "3\x01x"}[action]
            line = None if value is None else ("cseq: " if action == "req-lower" else "CSeq: ") + value
            big = body * (80 if action == "req-long" else 1)
            sock.sendall(ch.seal_message(rtsp_msg.build_request("POST", "/command", line, hdrs, big)))
            want = {"req-nocseq": None, "req-long": "7" * 63, "req-ctl": None}.get(action, value)
            self.event_answer(ch, recv_exact, want, n)
        elif action == "reply":
            sock.sendall(ch.seal(b"RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n"))
        elif action == "close":
            sock.shutdown(socket.SHUT_RDWR)
            sock.close()
            raise EOFError("closed by script")
        elif action in ("half-length", "length-only", "partial-body"):
            frame = ch.seal(b"POST /command RTSP/1.0\r\nCSeq: 1\r\n\r\n")
            cut = {"half-length": 1, "length-only": 2, "partial-body": 7}[action]
            sock.sendall(frame[:cut])
            time.sleep(0.2)
            sock.shutdown(socket.SHUT_RDWR)
            sock.close()
            raise EOFError("cut by script")
        elif action == "zero-length":
            sock.sendall(ch.seal(b""))
        elif action == "bad-tag":
            frame = bytearray(ch.seal(b"POST /command RTSP/1.0\r\nCSeq: 1\r\n\r\n"))
            frame[-1] ^= 0x55
            sock.sendall(bytes(frame))
        elif action.startswith("sleep"):
            time.sleep(float(action[5:] or "0.2"))
        else:
            raise ValueError("unknown event action " + action)

    # --- the control connection ----------------------------------------------------------
    def serve(self, sock):
        buf = b""
        recv_exact = recv_exact_fn(sock)
        while True:
            if self.control is None:
                chunk = sock.recv(65536)
                if not chunk:
                    return
                buf += chunk
                while self.control is None:
                    msg, buf = rtsp_msg.split_complete(buf)
                    if not msg:
                        break
                    if not self.args.silent:
                        self.handle_plain(sock, msg)
                if self.control is not None and buf:
                    report("plain_bytes_after_pairing", count=len(buf))
                    buf = b""
            else:
                try:
                    plain = self.control.read_frame(recv_exact)
                except EOFError:
                    return
                except frames.FrameTooLong as e:
                    report("frame_too_long", length=e.length)
                    return
                buf += plain
                while True:
                    msg, buf = rtsp_msg.split_complete(buf)
                    if not msg:
                        break
                    self.handle_sealed(sock, msg)
                    if msg.method == "TEARDOWN":
                        return


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--pin", default="3939")
    p.add_argument("--info-status", type=int, default=200)
    p.add_argument("--info-delay", type=float, default=0)
    p.add_argument("--info-silent", action="store_true")
    p.add_argument("--m2-status", type=int, default=200)
    p.add_argument("--m2-drop", action="append")
    p.add_argument("--m4-status", type=int, default=200)
    p.add_argument("--b-leading-zero", action="store_true")
    p.add_argument("--wrong-proof", action="store_true")
    p.add_argument("--no-proof", action="store_true")
    p.add_argument("--status", action="append", help="METHOD=code[,code...] for its sealed replies in turn")
    p.add_argument("--session")
    p.add_argument("--split-reply", type=int, default=0, help="sealed replies in frames of this many bytes")
    p.add_argument("--one-frame-reply", action="store_true", help="a sealed reply as one frame, however long")
    p.add_argument("--pad-reply", type=int, default=0, help="extra headers of this many bytes in all")
    p.add_argument("--oversize-reply", action="store_true")
    p.add_argument("--differing-length", action="store_true")
    p.add_argument("--silent", action="store_true", help="never answer anything")
    p.add_argument("--silent-after", type=int, help="stop answering after this many sealed requests")
    p.add_argument("--drip", action="store_true", help="plain replies one byte at a time")
    p.add_argument("--trickle", action="append", help="METHOD=SECONDS: its sealed reply a byte at a time")
    p.add_argument("--empty-frames", action="append", help="METHOD=SECONDS: empty frames before its reply")
    p.add_argument("--m2-header", help="NAME:VALUE added to the M2 reply")
    p.add_argument("--setup1-reply", choices=["deep", "big"], help="a hostile first SETUP reply body")
    p.add_argument("--event-script", type=lambda s: s.split(","), help="event channel actions, comma-separated")
    p.add_argument("--hold-record", metavar="FILE", help="answer RECORD only once FILE exists")
    p.add_argument("--hold-teardown", metavar="FILE", help="answer TEARDOWN only once FILE exists")
    p.add_argument("--linger", type=float, default=20, help="longest wait for the sender, seconds")
    p.add_argument("--ipv6", action="store_true", help="listen on ::1 instead of 127.0.0.1")
    p.add_argument("--sessions", type=int, default=1, help="serve this many control connections in turn")
    p.add_argument("--host", help="listen on this address (e.g. 127.0.0.3, as a PTP receiver must)")
    p.add_argument("--ptp-only", choices=["empty", "400"],
                   help="refuse an NTP-timed SETUP1: an empty 200 (the open receiver) or 400 (HomePods)")
    p.add_argument("--refuse-ptp", action="store_true", help="answer a PTP-timed SETUP1 with 400")
    p.add_argument("--bad-peer-info", action="store_true", help="a timingPeerInfo whose Addresses is no array")
    udp_side.add_arguments(p)
    args = p.parse_args()
    # A B with a leading zero takes a long search: it is done before the sender is let in, so
    # that the sender's wait for M2 does not depend on the search's luck or the machine's load.
    args.srp_drawn = srp_server.draw(args.pin, True) if args.b_leading_zero else None

    listener = socket.socket(socket.AF_INET6 if args.ipv6 else socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((listen_host(args), 0))
    listener.listen(1)
    listener.settimeout(args.linger)
    report("ready", port=listener.getsockname()[1])
    # A sender that recovers connects again: each further session decodes into its own file.
    base = args.pcm_out
    for n in range(1, max(1, args.sessions) + 1):
        if n > 1:
            report("session", n=n)
            if base:
                args.pcm_out = base + "." + str(n)
        code = serve_session(listener, args)
        if code:
            return code
    return 0


def listen_host(args):
    return args.host or ("::1" if args.ipv6 else "127.0.0.1")


def serve_session(listener, args):
    r = Receiver(args)
    try:
        sock, peer = listener.accept()
    except OSError:
        report("no_connection")
        r.udp.stop()
        return 1
    r.peer_ip = peer[0]
    sock.settimeout(args.linger)
    try:
        r.serve(sock)
    except (OSError, EOFError, ValueError) as e:
        report("control_error", error=repr(e))
    finally:
        sock.close()
        r.control_done.set()
        report("control_closed")
    r.udp.stop()
    if r.event_thread:
        r.event_thread.join(args.linger)
    report("done")
    return 0


if __name__ == "__main__":
    sys.exit(main())
