#!/usr/bin/python3
# Stands in for ffmpeg in the file-source tests. It records its argv and the descriptors it was
# given, then writes what QV_FAKE_FFMPEG_PLAN says to standard output and exits.
#
# The plan is a file of lines: "bytes N" (N bytes of a counting pattern, continued across runs
# by QV_FAKE_FFMPEG_STATE), "raw HEX" (those bytes), "sleep MS", "close" (closes stdout), "exit N",
# "detach" (the process exits at once; a child of it goes on with the plan, holding stdout).
import os
import sys
import time

report = os.environ.get("QV_FAKE_FFMPEG_REPORT")
plan_path = os.environ.get("QV_FAKE_FFMPEG_PLAN")
state_path = os.environ.get("QV_FAKE_FFMPEG_STATE")

fds = []
for fd in range(0, 1024):
    try:
        os.fstat(fd)
        fds.append(fd)
    except OSError:
        pass

runs = 0
pattern_at = 0
if state_path and os.path.exists(state_path):
    with open(state_path) as f:
        runs, pattern_at = (int(x) for x in f.read().split())
runs += 1

if report:
    with open(report, "a") as f:
        f.write("run %d\n" % runs)
        f.write("fds %s\n" % " ".join(str(x) for x in fds))
        for a in sys.argv[1:]:
            f.write("arg %s\n" % a)

out = sys.stdout.buffer
code = 0
for line in open(plan_path).read().splitlines() if plan_path else []:
    word, _, rest = line.partition(" ")
    if word == "bytes":
        n = int(rest)
        out.write(bytes((pattern_at + i) & 0xFF for i in range(n)))
        out.flush()
        pattern_at += n
    elif word == "raw":
        out.write(bytes.fromhex(rest))
        out.flush()
    elif word == "sleep":
        time.sleep(int(rest) / 1000.0)
    elif word == "close":
        out.flush()
        os.close(1)
    elif word == "detach":
        out.flush()
        if os.fork() != 0:
            os._exit(0)
    elif word == "exit":
        code = int(rest)

if state_path:
    # Replaced in one step, so that a reader never sees it half written.
    with open(state_path + ".new", "w") as f:
        f.write("%d %d" % (runs, pattern_at))
    os.rename(state_path + ".new", state_path)
try:
    out.flush()
except OSError:
    pass
os._exit(code)
