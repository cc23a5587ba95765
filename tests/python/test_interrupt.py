"""Ctrl-C during a long run: the call raises KeyboardInterrupt promptly, leaves no output file, the
process stays usable and the next run gives the same proxy as before the interrupt."""
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import corvane

# The child prints a line before each long call, then the time at which it caught the interrupt.
CHILD = r"""
import hashlib, os, sys, time
import corvane
sys.path.insert(0, {tests!r})
from conftest import sphere_arrays

def digest(mesh):
    return hashlib.sha256(mesh.positions().tobytes() + mesh.indices().tobytes()).hexdigest()

mesh = corvane.Mesh.from_numpy(*sphere_arrays(1.0, 32, 64))
work = sys.argv[1]
source, output = os.path.join(work, "in.obj"), os.path.join(work, "out.glb")
corvane.save(mesh, source)

def short_runs():
    corvane.proxy_from_path(source, output, voxel_res=40)
    with open(output, "rb") as f:
        written = f.read()
    os.remove(output)
    return digest(corvane.generate_proxy(mesh, voxel_res=48, remesh=2)), written

before = short_runs()
long_calls = [
    lambda: corvane.generate_proxy(mesh, voxel_res=320),
    lambda: corvane.generate_proxy(mesh, voxel_res=48, smooth=10**7),
    lambda: corvane.generate_proxy(mesh, voxel_res=48, remesh=10**6, smooth=0),
    lambda: corvane.generate_lod_chain(mesh, levels=3, base_res=320),
    lambda: corvane.generate_proxy(mesh, voxel_res=320, use_sdf=False),
    lambda: corvane.proxy_from_path(source, output, voxel_res=320),
]
for call in long_calls:
    print("running", flush=True)
    try:
        call()
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
print("output left" if os.path.exists(output) else "no output", flush=True)
print("same" if short_runs() == before else "different", flush=True)
"""


def test_ctrl_c_stops_long_runs_and_the_next_run_is_unchanged(tmp_path):
    tests = os.path.dirname(os.path.abspath(__file__))
    child = subprocess.Popen([sys.executable, "-c", CHILD.format(tests=tests), str(tmp_path)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=False)
    try:
        latencies = []
        for _ in range(6):
            assert child.stdout.readline().decode().split() == ["running"]
            time.sleep(0.3)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            words = child.stdout.readline().decode().split()
            assert words[:1] == ["interrupted"], words
            latencies.append(float(words[1]) - sent)
        assert child.stdout.readline().decode().split() == ["no", "output"]
        assert child.stdout.readline().decode().split() == ["same"]
        err = child.communicate(timeout=60)[1].decode()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    assert max(latencies) < 0.5, latencies
    # Every stage that was opened got its closing line, the interrupted ones included.
    lines = err.replace("\r", "\n").splitlines()
    opened = [line.split(": starting")[0] for line in lines if ": starting (" in line]
    closed = [line.split(": done")[0] for line in lines if ": done " in line]
    assert opened == closed


@pytest.mark.parametrize("start", ["main", "thread"])
def test_signal_handler_without_an_exception_lets_the_run_finish(start):
    # A handler that returns normally does not stop the run; a run on another thread never polls.
    code = f"""
import os, signal, threading, numpy as np, corvane
seen = []
signal.signal(signal.SIGINT, lambda *a: seen.append(1))
m = corvane.Mesh.from_numpy(np.array([[0,0,0],[1,0,0],[0,1,0],[0,0,1]], dtype=np.float64),
                            np.array([[0,2,1],[0,1,3],[0,3,2],[1,2,3]], dtype=np.uint32))
threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
run = lambda: result.append(corvane.generate_proxy(m, voxel_res=32, smooth=8000))
result = []
if {start!r} == "main":
    run()
else:
    t = threading.Thread(target=run); t.start(); t.join()
print(len(result), len(seen))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=120)
    assert out.returncode == 0, out.stderr.decode()
    assert out.stdout.decode().split() == ["1", "1"]


# A soup of long random triangles: every one crosses much of the grid, so a single triangle is a
# long piece of band work. Ctrl-C must still stop the run promptly (the goal is 0.5 s; the bound
# here leaves room for a loaded machine; bench/interrupt_latency.py reports the figures).
SOUP = r"""
import os, sys, time
import numpy as np
import corvane
rng = np.random.default_rng(7)
mesh = corvane.Mesh.from_numpy(rng.random((200000, 3)), rng.integers(0, 200000, (400000, 3), dtype=np.uint32))
output = sys.argv[1]
with open(output, "w") as f:
    f.write("kept")
print("running", flush=True)
try:
    corvane.proxy_from_path(os.path.join(sys.argv[2], "soup.glb"), output, voxel_res=700)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
else:
    print("finished", flush=True)
"""


def test_ctrl_c_stops_a_run_on_long_triangles_promptly(tmp_path):
    import numpy as np
    rng = np.random.default_rng(7)
    soup = corvane.Mesh.from_numpy(rng.random((200000, 3)), rng.integers(0, 200000, (400000, 3), dtype=np.uint32))
    corvane.save(soup, str(tmp_path / "soup.glb"))
    output = tmp_path / "out.obj"
    env = {k: v for k, v in os.environ.items() if k != "CORVANE_QUIET"}
    child = subprocess.Popen([sys.executable, "-c", SOUP, str(output), str(tmp_path)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    # The signal goes once the band has started on these triangles (seconds of work even on a fast
    # machine), not after a fixed time that a fast machine could finish the whole run in.
    band = threading.Event()

    def watch_log():
        for line in child.stderr:
            if "sdf band: starting" in line:
                band.set()
    watcher = threading.Thread(target=watch_log, daemon=True)
    watcher.start()
    try:
        assert child.stdout.readline().split() == ["running"]
        assert band.wait(300), "the band stage never started"
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        words = child.stdout.readline().split()
        child.wait(60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        watcher.join(10)
    assert words[:1] == ["interrupted"], words
    assert float(words[1]) - sent < 2.0
    # The file that was at the output path is untouched, and nothing else was left behind.
    assert output.read_text() == "kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.obj", "soup.glb"]


# The file readers keep the interpreter lock, and Ctrl-C stops them only where they run the signal
# handlers themselves. A handler that raises during the read must end the reader's call with its
# exception (a "c_exception" event), not let the read finish (a "c_return") and raise afterwards.
@pytest.mark.parametrize("reader", ["load", "load_scene", "_read_for_info", "_file_attributes"])
def test_signal_during_a_file_read_stops_the_read(tmp_path, reader):
    import numpy as np
    rng = np.random.default_rng(1)
    points = 600_000
    big = corvane.Mesh.from_numpy(rng.random((points, 3)), rng.integers(0, points, (2 * points, 3), dtype=np.uint32))
    path = str(tmp_path / "big.obj")
    corvane.save(big, path)
    call = getattr(corvane, reader)

    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop()

    events = []

    def profile(frame, event, arg):
        if event in ("c_return", "c_exception") and arg is call:
            events.append(event)

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.02)
        sys.setprofile(profile)
        with pytest.raises(Stop):
            call(path)
    finally:
        sys.setprofile(None)
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert events == ["c_exception"]
