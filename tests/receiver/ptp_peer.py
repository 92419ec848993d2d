#!/usr/bin/python3
"""The test receiver's PTP side alone, for the sender's PTP tests without a session: one
PtpFollower on an address of its own, told of SETPEERS at once. It runs until SIGTERM and then
reports its summary, one JSON object per line like the receiver."""
import argparse
import os
import signal
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ptp_side  # noqa: E402
from receiver import report  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", required=True)
    p.add_argument("--master", required=True, help="the sender's address")
    p.add_argument("--drift-ppm", type=float, default=0.0)
    p.add_argument("--clock-offset-ms", type=float, default=0.0)
    p.add_argument("--standalone", action="store_true")
    a = p.parse_args()
    clock = ptp_side.LocalClock(a.drift_ppm, int(a.clock_offset_ms * 1e6))
    peer = ptp_side.PtpFollower(a.host, socket.AF_INET, clock, report, 0, 0.0 if a.standalone else None)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    peer.start(a.master)
    peer.on_setpeers()
    # Its clock: local = monotonic + offset + drift x (monotonic - start), all in nanoseconds.
    report("clock", start=clock.start, offset_ns=clock.offset, drift_ppm=a.drift_ppm, clock_id=peer.standalone_id)
    done.wait()
    peer.stop()
    report("done")
    return 0


if __name__ == "__main__":
    sys.exit(main())
