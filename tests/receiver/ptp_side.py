"""The test receiver's PTP side: a follower of the sender's grandmaster, as PTP-timed receivers
run one, on a local clock of its own that may drift.

- Sockets on the receiver's address, ports 319 (event) and 320 (general). Sync, Announce and
  Delay_Req times are the kernel's stamps (SO_TIMESTAMPNS), moved to CLOCK_MONOTONIC and then
  onto the receiver's local clock: local = monotonic + offset + drift x (monotonic - start).
- Announce names the master; Sync (two-step) and its Follow_Up give (local receive time,
  master send time); a Delay_Req twice a second and its Delay_Resp give the path delay.
- The local-to-master map is a straight line fitted to the recent samples, so the receiver's
  drift is followed as a real receiver's servo follows it.
- As a real receiver's clock daemon does, it times the master afresh when the receiver is told
  of its peers (SETPEERS, restart()): it discards every Sync and Follow_Up until an Announce
  opens the new record, and the clock is usable only 400 ms after that Announce.
- As its own grandmaster (--own-grandmaster) it announces a better clock than the sender's and
  sends Sync/Follow_Up of its local clock to the sender, never following anyone.
- Standalone (--standalone, or --standalone-after S: a follower for S seconds, then standalone),
  as a HomePod that the Home app does not group: it never follows anyone and keeps its own
  clock (priority1 248). While the sender offers a clock (its Announce or Sync heard in the last
  1.5 s) it announces its own every 20 s and still asks the sender's clock for the delay; from
  SETPEERS on, while the sender offers none, it announces every 250 ms and sends unicast two-step
  Sync/Follow_Up at 8 a second, with the kernel's transmit stamps. It answers every Delay_Req.
  It plays only anchors that carry its own clock identity, in its own timeline.
"""
import select
import socket
import struct
import threading
import time

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
SO_TIMESTAMPING = 37
TX_STAMP_FLAGS = (1 << 1) | (1 << 4) | (1 << 11)  # TX_SOFTWARE | SOFTWARE | OPT_TSONLY
SYNC, DELAY_REQ, FOLLOW_UP, DELAY_RESP, ANNOUNCE = 0, 1, 8, 9, 11
FIT_SAMPLES = 64
OFFER_FRESH_S = 1.5          # the sender offers a clock while its Announce or Sync is this recent
OFFERED_ANNOUNCE_S = 20.0    # a standalone receiver's Announce while the sender offers a clock
OWN_ANNOUNCE_S = 0.25        # and while it does not
STANDALONE_BASE_ID = 0x0A0B0C0D0E0F2000  # its clock identity: this with the address's last byte
MASTERSHIP_NS = 400_000_000  # from the Announce that opened the record to a usable clock


def realtime_minus_monotonic():
    """The offset between the two clocks: the real one read between two reads of the monotonic
    one, the tightest of a few brackets, so that a thread preempted (or waiting for the
    interpreter lock) between two reads does not move the stamps it converts. The later
    monotonic read is taken, so that a converted stamp is never earlier than the event (at most
    the bracket later)."""
    best_gap, offset = None, 0
    for _ in range(8):
        m1 = time.monotonic_ns()
        r = time.clock_gettime_ns(time.CLOCK_REALTIME)
        m2 = time.monotonic_ns()
        if best_gap is None or m2 - m1 < best_gap:
            best_gap, offset = m2 - m1, r - m2
        if best_gap < 20_000:
            break
    return offset


def read_time(b):
    sec = int.from_bytes(b[0:6], "big")
    ns = int.from_bytes(b[6:10], "big")
    return sec * 1_000_000_000 + ns


def write_time(ns):
    return (ns // 1_000_000_000).to_bytes(6, "big") + (ns % 1_000_000_000).to_bytes(4, "big")


def header(kind, length, clock_id, seq, control, flags=0):
    return (bytes([kind, 2]) + struct.pack(">HBBH", length, 0, 0, flags) + bytes(8) + bytes(4)
            + struct.pack(">QH", clock_id, 1) + struct.pack(">HBb", seq, control, -3))


class LocalClock:
    """The receiver's own clock: the machine's monotonic clock with an offset and a drift."""

    def __init__(self, drift_ppm=0.0, offset_ns=0):
        self.start = time.monotonic_ns()
        self.drift = drift_ppm * 1e-6
        self.offset = offset_ns

    def of_mono(self, mono):
        return mono + self.offset + int((mono - self.start) * self.drift)

    def to_mono(self, local):
        return self.start + int((local - self.offset - self.start) / (1.0 + self.drift))

    def now(self):
        return self.of_mono(time.monotonic_ns())


def standalone_clock_id(host):
    """Each standalone receiver's clock identity differs with its address."""
    try:
        last = socket.inet_pton(socket.AF_INET, host)[-1]
    except OSError:
        last = socket.inet_pton(socket.AF_INET6, host)[-1]
    return STANDALONE_BASE_ID | last


class PtpFollower:
    def __init__(self, host, family, clock, report, own_clock_id=0, standalone_after=None):
        self.host = host
        self.family = family
        self.clock = clock
        self.report = report
        self.own_clock_id = own_clock_id  # nonzero: act as a grandmaster instead of following
        # Standalone from this monotonic time on (None: never).
        self.standalone_at = None if standalone_after is None else time.monotonic() + standalone_after
        self.standalone_id = standalone_clock_id(host) if standalone_after is not None else 0
        self.setpeers_at = None
        self.last_offer = None
        self.offered_announces = 0
        self.own_announces = 0
        self.own_syncs = 0
        self.delay_resps = 0
        self.foreign_anchors = 0
        self.tx_stamped = 0
        self.from_sender = {}  # message type -> how many came from the sender's clock
        self.master_ip = None
        self.lock = threading.RLock()
        self.running = False
        self.thread = None
        self.master_clock = 0
        self.announces = 0
        self.syncs = {}
        self.samples = []  # (local rx, master tx)
        self.delays = []
        self.delay_reqs = {}
        self.delay_req_seq = 0
        self.fit = None
        self.opened = None  # CLOCK_MONOTONIC of the Announce that opened the record
        self.discarded = 0
        self.event = self._bind(319, True)
        self.general = self._bind(320, True)

    def _bind(self, port, stamped):
        s = socket.socket(self.family, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if stamped:
            s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        s.bind((self.host, port))
        if port == 319:
            # Send stamps of the event messages only: on the general socket nothing takes them off
            # the error queue, which would keep select() waking at once.
            try:
                s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPING, TX_STAMP_FLAGS)
            except OSError:
                pass
        return s

    def standalone(self):
        return self.standalone_at is not None and time.monotonic() >= self.standalone_at

    def offered(self):
        return self.last_offer is not None and time.monotonic() - self.last_offer < OFFER_FRESH_S

    def on_setpeers(self):
        self.setpeers_at = time.monotonic()
        self.report("ptp_setpeers", standalone=self.standalone())

    def accepts_anchor(self, clock_id):
        """A standalone receiver takes only anchors in its own timeline."""
        if not self.standalone():
            return True
        if clock_id == self.standalone_id:
            return True
        self.foreign_anchors += 1
        return False

    def start(self, master_ip):
        self.master_ip = master_ip
        self.running = True
        self.thread = threading.Thread(target=self.main, daemon=True)
        self.thread.start()

    def stop(self):
        self.running = False
        if self.thread:
            self.thread.join(2)
        for s in (self.event, self.general):
            s.close()
        self.report("ptp_summary", master_clock=self.master_clock, announces=self.announces, discarded=self.discarded,
                    samples=len(self.samples), delays=len(self.delays), locked=self.fit is not None,
                    path_delay_ns=self.path_delay(), standalone_id=self.standalone_id,
                    offered_announces=self.offered_announces, own_announces=self.own_announces,
                    own_syncs=self.own_syncs, delay_resps=self.delay_resps, foreign_anchors=self.foreign_anchors,
                    tx_stamped=self.tx_stamped, sender_announces=self.from_sender.get(ANNOUNCE, 0),
                    sender_syncs=self.from_sender.get(SYNC, 0), sender_follow_ups=self.from_sender.get(FOLLOW_UP, 0),
                    sender_delay_reqs=self.from_sender.get(DELAY_REQ, 0),
                    sender_delay_resps=self.from_sender.get(DELAY_RESP, 0))

    def restart(self):
        """The receiver was told of its peers: the master's record starts afresh."""
        with self.lock:
            self.opened = None
            self.fit = None
            self.syncs.clear()
            self.samples = []
            self.delays = []
            self.delay_reqs.clear()

    def usable_since(self):
        """CLOCK_MONOTONIC from which the clock is usable (400 ms after the Announce that opened
        the record), or None while it is not usable yet (or has no fit to use)."""
        if self.own_clock_id or self.standalone():
            return 0  # its own clock
        with self.lock:
            if self.opened is None or self.fit is None:
                return None
            since = self.opened + MASTERSHIP_NS
        return since if time.monotonic_ns() >= since else None

    # --- clock mapping -------------------------------------------------------------------
    def path_delay(self):
        with self.lock:
            d = sorted(self.delays[-16:])
        return d[len(d) // 2] if d else 0

    def refit(self):
        pts = self.samples[-FIT_SAMPLES:]
        if len(pts) < 4:
            return
        d = self.path_delay()
        n = len(pts)
        l0, m0 = pts[0][0], pts[0][1] + d
        xs = [p[0] - l0 for p in pts]
        ys = [p[1] + d - m0 for p in pts]
        mx, my = sum(xs) / n, sum(ys) / n
        sxx = sum((x - mx) ** 2 for x in xs)
        b = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx if sxx else 1.0
        self.fit = (l0, m0, mx, my, b)

    def local_of_master(self, master_ns):
        if self.own_clock_id or self.standalone():
            return master_ns  # its own clock is the timeline
        with self.lock:
            fit = self.fit
        if fit is None:
            return None
        l0, m0, mx, my, b = fit
        return l0 + mx + (master_ns - m0 - my) / b

    # --- the wire ------------------------------------------------------------------------
    def stamp(self, anc, fallback_mono):
        for level, kind, value in anc:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
                sec, nsec = struct.unpack("qq", value[:16])
                return self.clock.of_mono(sec * 1_000_000_000 + nsec - realtime_minus_monotonic())
        return self.clock.of_mono(fallback_mono)

    def send_delay_req(self):
        self.delay_req_seq = (self.delay_req_seq + 1) & 0xFFFF
        msg = header(DELAY_REQ, 44, 0x0251760000ABCDEF, self.delay_req_seq, 1) + bytes(10)
        self.drain_tx_stamps()
        t3 = self.clock.now()
        try:
            self.event.sendto(msg, (self.master_ip, 319))
        except OSError:
            return
        stamped = self.tx_stamp()
        with self.lock:
            self.delay_reqs[self.delay_req_seq] = t3 if stamped is None else stamped
            # A clock that never answers (one we do not follow) leaves its requests here: the oldest go.
            if len(self.delay_reqs) > 64:
                self.delay_reqs.pop(next(iter(self.delay_reqs)))

    def take(self, data, rx_local, event=True, peer=None):
        with self.lock:
            self.take_locked(data, rx_local, event, peer)

    def take_locked(self, data, rx_local, event, peer):
        if len(data) < 34 or (data[1] & 0x0F) != 2:
            return
        kind = data[0] & 0x0F
        clock_id, = struct.unpack(">Q", data[20:28])
        seq, = struct.unpack(">H", data[30:32])
        if clock_id != self.standalone_id:
            self.from_sender[kind] = self.from_sender.get(kind, 0) + 1
        if kind in (ANNOUNCE, SYNC) and clock_id not in (0, self.standalone_id):
            if self.last_offer is None or not self.offered():
                self.report("ptp_offer_seen", message=kind, clock_id=clock_id, standalone=self.standalone())
            self.last_offer = time.monotonic()
        if self.standalone():
            self.take_standalone(kind, data, rx_local if event else None, seq, peer, self.standalone_id)
            return
        if self.own_clock_id:
            self.take_standalone(kind, data, rx_local if event else None, seq, peer, self.own_clock_id)
            return
        if kind == ANNOUNCE and len(data) >= 64:
            self.announces += 1
            self.master_clock = struct.unpack(">Q", data[53:61])[0]
            if self.opened is None:
                self.opened = self.clock.to_mono(rx_local)
                self.report("ptp_record_opened", discarded=self.discarded)
        elif kind in (SYNC, FOLLOW_UP) and self.opened is None and not self.own_clock_id:
            self.discarded += 1  # no record for this master yet
        elif kind == SYNC and event:
            self.syncs[seq] = rx_local
            if len(self.syncs) > 64:
                self.syncs.pop(next(iter(self.syncs)))
        elif kind == FOLLOW_UP and len(data) >= 44:
            t2 = self.syncs.pop(seq, None)
            if t2 is not None:
                t1 = read_time(data[34:44])
                self.samples.append((t2, t1))
                if len(self.samples) > 4 * FIT_SAMPLES:
                    del self.samples[:FIT_SAMPLES]
                self.refit()
                self.report("ptp_sample", seq=seq, offset_ns=t1 - t2, origin_ns=t1)
        elif kind == DELAY_RESP and len(data) >= 54:
            t3 = self.delay_reqs.pop(seq, None)
            if t3 is None or not self.samples:
                return
            t4 = read_time(data[34:44])
            # The delay is the mean of the two directions: (t2 - t1) + (t4 - t3), halved.
            t2, t1 = self.samples[-1]
            self.delays.append(((t2 - t1) + (t4 - t3)) // 2)
            if len(self.delays) > 64:
                del self.delays[:16]

    def take_standalone(self, kind, data, rx_local, seq, peer, clock_id):
        if kind == DELAY_REQ and rx_local is not None and peer is not None and len(data) >= 44:
            resp = header(DELAY_RESP, 54, clock_id, seq, 3) + write_time(rx_local) + data[20:30]
            try:
                self.general.sendto(resp, (peer[0], 320))
                self.delay_resps += 1
            except OSError:
                pass
        elif kind == DELAY_RESP and len(data) >= 54:
            self.delay_reqs.pop(seq, None)  # it asks the offered clock and never uses the answer

    def own_announce_due(self, now, state, key, interval):
        """Its own Announce when the schedule `key` says so; True when one went out."""
        if now < state[key]:
            return False
        self.send_own_announce(state["seq"], self.standalone_id, 248)
        state["seq"] = (state["seq"] + 1) & 0xFFFF
        state[key] = now + interval
        return True

    def standalone_step(self, now, state):
        """The standalone receiver's own messages: state holds its schedule."""
        if self.setpeers_at is None:
            return
        if self.offered():
            self.offered_announces += self.own_announce_due(now, state, "offered_announce", OFFERED_ANNOUNCE_S)
            if now >= state["req"]:
                self.send_delay_req()
                state["req"] = now + 0.5
            return
        self.own_announces += self.own_announce_due(now, state, "own_announce", OWN_ANNOUNCE_S)
        if now >= state["sync"]:
            self.send_own_sync(state["sync_seq"], self.standalone_id)
            self.own_syncs += 1
            state["sync_seq"] = (state["sync_seq"] + 1) & 0xFFFF
            state["sync"] = max(state["sync"] + 0.125, now)

    def main(self):
        next_req = time.monotonic() + 0.2
        next_sync = time.monotonic()
        next_announce = time.monotonic()
        gm_seq = 0
        state = {"offered_announce": 0.0, "own_announce": 0.0, "sync": 0.0, "req": 0.0, "seq": 0, "sync_seq": 0}
        was_standalone = False
        while self.running:
            r, _, _ = select.select([self.event, self.general], [], [], 0.01)
            for s in r:
                try:
                    data, anc, _, peer = s.recvmsg(2048, 256, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    if s is self.event:
                        self.drain_tx_stamps()  # a late transmit stamp woke the wait
                    continue
                except OSError:
                    continue
                mono = time.monotonic_ns()
                self.take(data, self.stamp(anc, mono), s is self.event, peer)
            now = time.monotonic()
            if self.standalone():
                if not was_standalone:
                    was_standalone = True
                    self.report("ptp_standalone", clock_id=self.standalone_id)
                self.standalone_step(now, state)
                continue
            if self.own_clock_id:
                if now >= next_announce:
                    self.send_own_announce(gm_seq, self.own_clock_id, 1)
                    next_announce = now + 1
                if now >= next_sync:
                    self.send_own_sync(gm_seq, self.own_clock_id)
                    gm_seq = (gm_seq + 1) & 0xFFFF
                    next_sync = now + 0.125
            elif now >= next_req and (self.samples or self.setpeers_at is not None):
                self.send_delay_req()
                next_req = now + 0.5

    # --- as a grandmaster of its own -----------------------------------------------------
    def send_own_announce(self, seq, clock_id, priority1):
        cls = 248 if priority1 == 248 else 6
        body = (write_time(self.clock.now()) + bytes(3) + bytes([priority1, cls, 0x21]) + struct.pack(">H", 0x4E5D)
                + bytes([priority1]) + struct.pack(">QHB", clock_id, 0, 0xA0))
        try:
            self.general.sendto(header(ANNOUNCE, 64, clock_id, seq, 5, 0x0004) + body, (self.master_ip, 320))
        except OSError:
            pass

    def tx_stamp(self):
        """The kernel's transmit stamp of the datagram just sent (local clock), or None."""
        deadline = time.monotonic() + 0.02
        while time.monotonic() < deadline:
            try:
                _, anc, _, _ = self.event.recvmsg(64, 256, socket.MSG_ERRQUEUE | socket.MSG_DONTWAIT)
            except BlockingIOError:
                select.select([], [], [self.event], 0.002)
                continue
            except OSError:
                return None
            for level, kind, value in anc:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPING and len(value) >= 16:
                    sec, nsec = struct.unpack("qq", value[:16])
                    if sec or nsec:
                        return self.clock.of_mono(sec * 1_000_000_000 + nsec - realtime_minus_monotonic())
        return None

    def drain_tx_stamps(self):
        for _ in range(64):
            try:
                self.event.recvmsg(64, 256, socket.MSG_ERRQUEUE | socket.MSG_DONTWAIT)
            except OSError:
                return

    def send_own_sync(self, seq, clock_id):
        self.drain_tx_stamps()
        t1 = self.clock.now()
        try:
            self.event.sendto(header(SYNC, 44, clock_id, seq, 0, 0x0204) + bytes(10), (self.master_ip, 319))
        except OSError:
            return
        stamped = self.tx_stamp()
        if stamped is not None:
            t1 = stamped
            self.tx_stamped += 1
        try:
            self.general.sendto(header(FOLLOW_UP, 44, clock_id, seq, 2, 0x0004) + write_time(t1),
                                (self.master_ip, 320))
        except OSError:
            pass
