#!/usr/bin/env python3
"""Ctrl-C latency: the time from SIGINT to the KeyboardInterrupt that a long call raises, on a soup
of random triangles (most of them long: they cross the whole grid, so one triangle is a lot of
band, sealing and far-field work) and on a large glTF file being parsed. Each round runs in a fresh
process; the signal comes at each of the given delays into the call, so it lands in different
stages (each line names the stage that was running). Prints every latency, the median and the
maximum per call (the goal is 0.5 s). Large figures: --points 60 --triangles 20 reaches every stage
within two minutes at voxel_res 700. Beside each latency, the processor time the child used in it
(all its threads): on a busy machine the latency is mostly waiting for a processor, and this figure
shows the work the stop itself took (the stage's last piece, then unwinding and freeing the run).

With --after STAGE the delays count from the log line that closes STAGE ("marching cubes: done
..."), so that the signal lands in the stretch just after it (0 is right after it).

usage: interrupt_latency.py [--rounds 3] [--delays 1 3 5] [--points 200000] [--triangles 400000]
                            [--voxel-res 700] [--calls proxy "load glb"] [--after STAGE]
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CHILD = r"""
import os, sys, time
import numpy as np
import corvane
kind, points, triangles, res, work = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
rng = np.random.default_rng(7)
mesh = corvane.Mesh.from_numpy(rng.random((points, 3)), rng.integers(0, points, (triangles, 3), dtype=np.uint32))
if kind == "proxy":
    call = lambda: corvane.generate_proxy(mesh, voxel_res=res)
else:
    path = os.path.join(work, "soup.glb")
    if not os.path.exists(path):
        corvane.save(mesh, path)
    call = lambda: [corvane.load(path) for _ in range(1000)]
print("ready", flush=True)
try:
    call()
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), time.process_time(), flush=True)
"""


def cpu_seconds(pid):
    """Processor time of a process so far (user and system, all threads), from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def one(kind, delay, args, work):
    """Seconds from SIGINT to KeyboardInterrupt (None when the call finished first), the child's
    processor seconds in that time, and the stage that was running (the last one the log opened)."""
    env = dict(os.environ)
    env.pop("CORVANE_QUIET", None)
    child = subprocess.Popen([sys.executable, "-c", CHILD, kind, str(args.points), str(args.triangles),
                              str(args.voxel_res), work], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)
    # The log is read as it comes, so that the delay can count from a stage's closing line.
    lines = []
    closed = threading.Event()

    def read_log():
        for text in child.stderr:
            lines.append(text)
            if args.after and text.strip().startswith(f"{args.after}: done"):
                closed.set()
    reader = threading.Thread(target=read_log, daemon=True)
    reader.start()
    try:
        assert child.stdout.readline().strip() == "ready"
        if args.after and not closed.wait(600):
            raise RuntimeError(f"the stage {args.after!r} never ended")
        time.sleep(delay)
        cpu_at_signal = cpu_seconds(child.pid)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().split()
        child.wait(60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        reader.join(10)
    started = [text.split(": starting")[0].strip() for text in "".join(lines).replace("\r", "\n").splitlines()
               if ": starting (" in text]
    stage = started[-1] if started else "before the first stage"
    if not line or line[0] != "interrupted":
        return None, None, stage
    return float(line[1]) - sent, float(line[2]) - cpu_at_signal, stage


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--delays", type=float, nargs="+", default=[1.0, 3.0, 5.0])
    ap.add_argument("--points", type=int, default=200_000)
    ap.add_argument("--triangles", type=int, default=400_000)
    ap.add_argument("--voxel-res", type=int, default=700)
    ap.add_argument("--calls", nargs="+", choices=("proxy", "load glb"), default=["proxy", "load glb"])
    ap.add_argument("--after", metavar="STAGE", help="count the delays from the end of this stage")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as work:
        for kind in args.calls:
            latencies = []
            for _ in range(args.rounds):
                for delay in args.delays:
                    seconds, cpu, stage = one(kind.split()[0], delay, args, work)
                    label = ("finished before the signal" if seconds is None
                             else f"{seconds:.3f}s ({cpu:.2f}s of processor time)")
                    when = f"{delay:.1f}s after {args.after}" if args.after else f"{delay:.1f}s in"
                    print(f"{kind}: SIGINT {when} ({stage}): {label}", flush=True)
                    if seconds is not None:
                        latencies.append(seconds)
            if latencies:
                print(f"{kind}: median {statistics.median(latencies):.3f}s, max {max(latencies):.3f}s "
                      f"over {len(latencies)} interrupts", flush=True)


if __name__ == "__main__":
    main()
