"""The test receiver's UDP side: audio, control and timing channels, as receivers run them.

- Audio: every datagram on the data port is opened with the stream key of the second SETUP
  (ChaCha20-Poly1305, nonce = 4 zero bytes + the packet's last 8 bytes, AAD = bytes 4..11) and,
  once the first sync packet has come, handed to the FFmpeg ALAC decoder helper, which keeps the
  PCM in a file. Arrival times are the kernel's receive stamps on CLOCK_MONOTONIC.
- Control: the socket is connected to the sender's control port, so only sync packets and
  retransmitted packets from that port count. Retransmission requests ask for one packet each
  (0x80 0xD5, request number, sequence number, count 1) and every reply is checked against the
  packet first received.
- Timing: during the second SETUP three 32-byte timing requests (0x80 0xD2, transmit time in bytes
  24..31) go to the sender's timing port; each reply must come within 5 s from that port and
  echo the transmit time in bytes 8..15, or the SETUP fails. Afterwards one request every 2-3 s.
- PTP timing (a first SETUP with timingProtocol "PTP"): no timing requests at all; the receiver
  follows the sender's grandmaster (ptp_side.py) and schedules playout from the anchor packets
  (28 bytes, 0x90/0x80 0xD7, 0x0006 in bytes 2-3 or dropped): the frame of an anchor's RTP
  timestamp is due at its PTP time.
  With --play-out every packet's playout instant (on CLOCK_MONOTONIC, the machine's true time)
  is written as "seq ts instant_ns"; packets due before the follower's clock is usable are
  dropped silently (counted as "unplayable" in the summary only).
"""
import os
import random
import socket
import struct
import subprocess
import threading
import time

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

import ptp_side

NTP_UNIX = 2208988800
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
# How long a timing reply may take: an answer, not its speed, is checked, and on a busy machine
# either side may wait for a processor that long.
TIMING_REPLY_S = 5.0
OWN_CLOCK_ID = 0x0A0B0C0D0E0F1011  # the grandmaster of a receiver that runs its own


def ntp_now():
    t = time.time_ns()
    s, ns = divmod(t, 1_000_000_000)
    return ((s + NTP_UNIX) << 32) | ((ns << 32) // 1_000_000_000)


def add_arguments(p):
    g = p.add_argument_group("UDP side")
    g.add_argument("--decoder", help="path of the ALAC decoder helper")
    g.add_argument("--pcm-out", help="file for the decoded packets")
    g.add_argument("--setup2-status", type=int, default=200, help="status of the second SETUP")
    g.add_argument("--setup1-no-event-port", action="store_true")
    g.add_argument("--setup2-no-ports", action="store_true")
    g.add_argument("--no-timing-handshake", action="store_true",
                   help="accept the second SETUP without timing requests (a sender without a timing channel)")
    g.add_argument("--timing-fail-status", type=int, default=500,
                   help="status of the second SETUP when the timing handshake fails")
    g.add_argument("--rtx-ask", type=int, default=0, help="after 40 packets ask for this many earlier ones")
    g.add_argument("--rtx-ask-layout", default="A", choices=["A", "B"])
    g.add_argument("--rtx-flood", type=int, default=0, help="from this packet on, ask for every packet")
    g.add_argument("--foreign-probe", action="store_true",
                   help="send timing and retransmission requests from another loopback address")
    g.add_argument("--ntp-request", action="store_true", help="send one NTP client request after SETUP")
    g.add_argument("--drift-ppm", type=float, default=0.0, help="the PTP receiver's clock runs this much fast")
    g.add_argument("--clock-offset-ms", type=float, default=0.0, help="and starts this far ahead")
    g.add_argument("--play-out", help="file for the playout instant of every packet (PTP timing)")
    g.add_argument("--own-grandmaster", action="store_true",
                   help="announce a better grandmaster of its own and never follow the sender's")
    g.add_argument("--standalone", action="store_true",
                   help="PTP as an ungrouped HomePod on current software: its own clock, never the sender's")
    g.add_argument("--standalone-after", type=float, metavar="S",
                   help="follow the sender's clock for S seconds, then turn standalone")


def kernel_stamp(anc):
    """The kernel's receive stamp (CLOCK_REALTIME ns) of a datagram, None when it gave none."""
    for level, kind, value in anc:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
            sec, nsec = struct.unpack("qq", value[:16])
            return sec * 1_000_000_000 + nsec
    return None


class UdpSide:
    def __init__(self, args, family, host, report):
        self.args = args
        self.family = family
        self.host = host
        self.report = report
        self.data = self._bind(socket.SOCK_DGRAM)
        self.data.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.control = self._bind(socket.SOCK_DGRAM)
        self.control.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.timing = self._bind(socket.SOCK_DGRAM)
        self.sender_ip = None
        self.sender_timing_port = 0
        self.sender_control_port = 0
        self.key = None
        self.cookie = b""
        self.running = False
        self.threads = []
        self.decoder = None
        self.playing = False
        self.lock = threading.Lock()
        self.originals = {}
        self.audio_count = 0
        self.decrypt_fail = 0
        self.before_sync = 0
        # The kernel's receive stamp (real time) of the first sync or anchor packet, set once by
        # the control thread; the audio thread orders its packets against it.
        self.play_stamp = None
        self.play_event = threading.Event()
        self.sync_waited = False
        self.other_datagrams = 0
        self.rtx_asked = 0
        self.rtx_ok = 0
        self.rtx_bad = 0
        self.rtx_request_no = 0
        self.syncs = 0
        self.timing_replies = 0
        self.timing_bad = 0
        self.timing_unanswered = 0
        self.timing_asked = set()  # the origin stamps of every request sent
        self.ptp = None
        self.anchor = None
        self.anchors = 0
        self.anchors_dropped = 0
        self.play_file = None
        self.played = 0
        self.unplayable = 0
        self.waiting = []  # (seq, ts) of packets that arrived before the clock was usable

    def _bind(self, kind):
        s = socket.socket(self.family, kind)
        s.bind((self.host, 0))
        return s

    def ports(self):
        return self.data.getsockname()[1], self.control.getsockname()[1], self.timing.getsockname()[1]

    # --- set-up --------------------------------------------------------------------------
    def setup1(self, root, sender_ip):
        self.sender_ip = sender_ip
        self.sender_timing_port = int(root.get("timingPort", 0))
        self.report("udp_setup1", device_id=root.get("deviceID"), timing_port=self.sender_timing_port,
                    timing_protocol=root.get("timingProtocol"), session_uuid=root.get("sessionUUID"))
        if root.get("timingProtocol") == "PTP" and self.ptp is None:
            info = root.get("timingPeerInfo") or {}
            addresses = info.get("Addresses") or [sender_ip]
            a = self.args
            clock = ptp_side.LocalClock(a.drift_ppm, int(a.clock_offset_ms * 1e6))
            own = OWN_CLOCK_ID if a.own_grandmaster else 0
            after = 0.0 if a.standalone else a.standalone_after
            self.ptp = ptp_side.PtpFollower(self.host, self.family, clock, self.report, own, after)
            self.ptp.start(addresses[0])
            self.report("ptp_follow", master_ip=addresses[0], clock_id=info.get("ClockID", 0),
                        standalone_id=self.ptp.standalone_id)

    def setup2(self, stream):
        """The status and the stream dictionary of the reply."""
        self.key = bytes(stream.get("shk", b""))
        self.cookie = bytes(stream.get("asc", b""))
        self.sender_control_port = int(stream.get("controlPort", 0))
        if self.args.no_timing_handshake or self.ptp:
            ok, replies = True, 0
        else:
            ok, replies = self.timing_handshake()
            self.report("timing_handshake", ok=ok, replies=replies, timing_port=self.sender_timing_port)
        if not ok:
            return self.args.timing_fail_status, None
        if self.args.setup2_status != 200:
            return self.args.setup2_status, None
        self.control.connect((self.sender_ip, self.sender_control_port))
        self.start()
        data, control, timing = self.ports()
        reply = {"type": 96, "dataPort": data, "controlPort": control, "timingPort": timing, "streamID": 77}
        if self.args.setup2_no_ports:
            reply = {"type": 96, "streamID": 77}
        return 200, reply

    def timing_request(self):
        req = bytearray(32)
        req[0], req[1], req[3] = 0x80, 0xD2, 0x07
        req[24:32] = struct.pack(">Q", ntp_now())
        return bytes(req)

    def ask_timing(self, wait_s):
        """One timing request and its reply; True when a proper reply came in time."""
        req = self.timing_request()
        self.timing_asked.add(req[24:32])
        self.timing.sendto(req, (self.sender_ip, self.sender_timing_port))
        deadline = time.monotonic() + wait_s
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.timing.settimeout(left)
            try:
                data, peer = self.timing.recvfrom(2048)
            except socket.timeout:
                return False
            if peer[0] != self.sender_ip or peer[1] != self.sender_timing_port:
                continue
            if len(data) >= 32 and data[0] == 0x80 and data[1] == 0xD3 and data[8:16] == req[24:32]:
                return True
            if len(data) >= 32 and data[0] == 0x80 and data[1] == 0xD3 and data[8:16] in self.timing_asked:
                continue  # the late reply to an earlier request
            self.timing_bad += 1

    def timing_handshake(self):
        if not self.sender_ip or not self.sender_timing_port:
            return False, 0
        replies = 0
        for _ in range(3):
            if not self.ask_timing(TIMING_REPLY_S):
                return False, replies
            replies += 1
        return True, replies

    # --- running ---------------------------------------------------------------------------
    def start(self):
        self.running = True
        if self.args.play_out:
            self.play_file = open(self.args.play_out, "w")
        if self.args.pcm_out and self.args.decoder:
            self.decoder = subprocess.Popen([self.args.decoder, self.cookie.hex(), self.args.pcm_out],
                                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        for fn in (self.audio_main, self.control_main) + (() if self.ptp else (self.timing_main,)):
            t = threading.Thread(target=fn, daemon=True)
            t.start()
            self.threads.append(t)
        if self.args.foreign_probe:
            t = threading.Thread(target=self.foreign_probe, daemon=True)
            t.start()
            self.threads.append(t)

    def stop(self):
        self.running = False
        for t in self.threads:
            t.join(2)
        if self.decoder:
            try:
                self.decoder.stdin.close()
            except OSError:
                pass
            self.decoder.wait(10)
        for s in (self.data, self.control, self.timing):
            s.close()
        if self.ptp:
            self.ptp.stop()
        if self.play_file:
            self.play_file.close()
        self.report("udp_summary", audio=self.audio_count, decrypt_fail=self.decrypt_fail,
                    before_sync=self.before_sync, other=self.other_datagrams, syncs=self.syncs,
                    rtx_asked=self.rtx_asked, rtx_ok=self.rtx_ok, rtx_bad=self.rtx_bad,
                    timing_replies=self.timing_replies, timing_bad=self.timing_bad,
                    timing_unanswered=self.timing_unanswered, anchors=self.anchors,
                    anchors_dropped=self.anchors_dropped, played=self.played, unplayable=self.unplayable)

    def open_audio(self, pkt):
        try:
            return ChaCha20Poly1305(self.key).decrypt(b"\0\0\0\0" + pkt[-8:], pkt[12:-8], pkt[4:12])
        except Exception:  # noqa: BLE001 - a packet that does not open is counted
            return None

    def audio_main(self):
        self.data.settimeout(0.1)
        draining = False
        while True:
            if not self.running and not draining:
                # The sender may have ended right after a burst: what is queued still counts.
                draining = True
                self.data.setblocking(False)
            try:
                pkt, anc, _, _ = self.data.recvmsg(4096, 256)
            except (socket.timeout, BlockingIOError):
                if draining:
                    return
                continue
            except OSError:
                return
            arrival = time.monotonic_ns()
            stamp = kernel_stamp(anc)
            if stamp is not None:
                arrival = stamp - ptp_side.realtime_minus_monotonic()
            if len(pkt) < 36 or pkt[0] != 0x80 or (pkt[1] & 0x7F) != 0x60:
                self.other_datagrams += 1
                continue
            seq, ts = struct.unpack(">HI", pkt[2:8])
            alac = self.open_audio(pkt)
            if alac is None:
                self.decrypt_fail += 1
                continue
            self.audio_count += 1
            with self.lock:
                self.originals[seq] = pkt
                if len(self.originals) > 4096:
                    self.originals.pop(next(iter(self.originals)))
            if not self.after_sync(stamp):
                self.before_sync += 1
                continue
            self.schedule(seq, ts)
            if self.decoder:
                self.decoder.stdin.write(struct.pack("<IHIQ", len(alac), seq, ts, arrival) + alac)
                self.decoder.stdin.flush()
            self.retransmission_asks(seq)

    def after_sync(self, stamp):
        """Whether an audio packet came after the first sync: the two sockets' threads run in
        any order on a busy machine, so the kernel's receive stamps decide, and a sync the
        control thread has not taken yet is waited for (once, bounded)."""
        if not self.play_event.is_set() and not self.sync_waited:
            self.sync_waited = True
            until = time.monotonic() + 5
            while self.running and time.monotonic() < until and not self.play_event.wait(0.05):
                pass
        if not self.play_event.is_set():
            return False
        return stamp is None or self.play_stamp is None or stamp >= self.play_stamp

    def started_playing(self, anc):
        if not self.play_event.is_set():
            self.play_stamp = kernel_stamp(anc)
            self.play_event.set()
        self.playing = True

    def peers_told(self):
        """SETPEERS: the PTP follower times the sender afresh (a standalone one starts its own
        clock's messages)."""
        if self.ptp:
            self.ptp.restart()
            self.ptp.on_setpeers()

    def schedule(self, seq, ts):
        """The playout instant of a packet from the last anchor and the PTP follower. Packets wait
        while the clock is not usable; those that fall due before it became usable are dropped
        silently, as a real receiver drops them (no missing or late count)."""
        if not self.ptp or not self.anchor or not self.play_file:
            return
        if len(self.waiting) < 65536:
            self.waiting.append((seq, ts))
        since = self.ptp.usable_since()
        if since is None:
            return
        anchor_ts, anchor_ptp, anchor_clock = self.anchor
        if self.ptp.standalone() and anchor_clock != self.ptp.standalone_id:
            self.waiting = []  # no timeline of its own yet: what comes meanwhile is not played
            return
        for seq, ts in self.waiting:
            frames = (ts - anchor_ts + 0x80000000) % 0x100000000 - 0x80000000
            local = self.ptp.local_of_master(anchor_ptp + frames * 1_000_000_000 / 44100)
            if local is None:
                continue
            at = self.ptp.clock.to_mono(int(local))
            if at < since:
                self.unplayable += 1
                continue
            self.played += 1
            self.play_file.write(f"{seq} {ts} {at}\n")
        self.waiting = []

    def rtx_request(self, seq):
        self.rtx_request_no = (self.rtx_request_no + 1) & 0xFFFF
        if self.args.rtx_ask_layout == "B":
            req = struct.pack(">BBHH", 0x80, 0xD5, seq, 1)
        else:
            req = struct.pack(">BBHHH", 0x80, 0xD5, self.rtx_request_no, seq, 1)
        self.rtx_asked += 1
        try:
            self.control.send(req)
        except OSError:
            pass

    def retransmission_asks(self, seq):
        a = self.args
        if a.rtx_ask and self.audio_count == 40:
            for back in range(1, a.rtx_ask + 1):
                self.rtx_request((seq - back) & 0xFFFF)
        if a.rtx_flood and self.audio_count >= a.rtx_flood:
            self.rtx_request(seq)

    def control_main(self):
        self.control.settimeout(0.1)
        while self.running:
            try:
                data, anc, _, _ = self.control.recvmsg(4096, 256)
                arrival = time.monotonic_ns()
            except socket.timeout:
                continue
            except OSError:
                return
            if len(data) == 20 and data[1] == 0xD4:
                counter, ts, ntp, ts2 = struct.unpack(">HIQI", data[2:20])
                self.syncs += 1
                self.started_playing(anc)
                self.report("sync", b0=data[0], counter=counter, rtp_ts=ts, ntp=ntp, rtp_ts2=ts2, arrival_ns=arrival)
            elif len(data) == 28 and data[1] == 0xD7:
                length, ts_less, ptp_ns, ts, clock_id = struct.unpack(">HIQIQ", data[2:28])
                if length != 6:
                    # Bytes 2-3 are the RTCP length (words less one): a strict receiver drops an
                    # anchor that gives another.
                    self.anchors_dropped += 1
                    self.report("anchor_dropped", b0=data[0], length=length)
                    continue
                self.anchors += 1
                taken = self.ptp is None or self.ptp.accepts_anchor(clock_id)
                if taken:
                    self.anchor = (ts, ptp_ns, clock_id)
                    self.started_playing(anc)
                self.report("anchor", b0=data[0], rtp_ts=ts, latency=(ts - ts_less) & 0xFFFFFFFF,
                            ptp_ns=ptp_ns, clock_id=clock_id, arrival_ns=arrival, taken=taken)
            elif len(data) >= 4 and data[1] == 0xD6:
                seq = struct.unpack(">H", data[2:4])[0]
                with self.lock:
                    original = self.originals.get(seq)
                ok = data[0] == 0x80 and original is not None and data[4:] == original
                if ok:
                    self.rtx_ok += 1
                else:
                    self.rtx_bad += 1
                self.report("rtx_reply", seq=seq, ok=ok)
            else:
                self.other_datagrams += 1

    def timing_main(self):
        if self.args.ntp_request:
            self.ntp_exchange()
        next_at = time.monotonic() + random.uniform(2, 3)
        while self.running:
            if time.monotonic() < next_at:
                time.sleep(0.05)
                continue
            # A request can meet a sender that is already closing (or a loaded one): one not
            # answered in time is counted apart from a wrong reply.
            if self.ask_timing(0.5):
                self.timing_replies += 1
            else:
                self.timing_unanswered += 1
            next_at = time.monotonic() + random.uniform(2, 3)

    def ntp_exchange(self):
        req = bytearray(48)
        req[0], req[2] = 0x23, 6
        req[40:48] = struct.pack(">Q", ntp_now())
        self.timing.sendto(bytes(req), (self.sender_ip, self.sender_timing_port))
        self.timing.settimeout(TIMING_REPLY_S)
        try:
            data, peer = self.timing.recvfrom(2048)
        except socket.timeout:
            self.report("ntp_reply", ok=False)
            return
        ok = (len(data) == 48 and data[0] == 0x24 and data[1] == 1 and data[2] == 6 and data[12:16] == b"QVNT"
              and data[24:32] == req[40:48] and peer[1] == self.sender_timing_port)
        self.report("ntp_reply", ok=ok, first=data[0], stratum=data[1] if len(data) > 1 else -1)

    def foreign_probe(self):
        """Requests from 127.0.0.2, and from another port of the receiver's own address, must get
        no answer: the sender serves only its receiver's control port."""
        # Once the stream runs, so that there is a packet to ask for.
        while self.running and not self.originals:
            time.sleep(0.02)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        other = socket.socket(self.family, socket.SOCK_DGRAM)
        try:
            s.bind(("127.0.0.2", 0))
            s.settimeout(0.3)
            s.sendto(self.timing_request(), (self.sender_ip, self.sender_timing_port))
            timing_answered = self._answered(s)
            with self.lock:
                seq = next(reversed(self.originals), None) if self.originals else None
            rtx_answered = False
            other_port_answered = False
            if seq is not None:
                request = struct.pack(">BBHHH", 0x80, 0xD5, 1, seq, 1)
                # The receiver's own address, but not its control port: anyone on that host.
                other.bind((self.host, 0))
                other.settimeout(0.3)
                other.sendto(request, (self.sender_ip, self.sender_control_port))
                other_port_answered = self._answered(other)
                s.sendto(request, (self.sender_ip, self.sender_control_port))
                rtx_answered = self._answered(s)
            self.report("foreign_probe", timing_answered=timing_answered, rtx_answered=rtx_answered,
                        rtx_other_port_answered=other_port_answered, rtx_tried=seq is not None)
        finally:
            s.close()
            other.close()

    @staticmethod
    def _answered(s):
        try:
            s.recvfrom(4096)
            return True
        except socket.timeout:
            return False
