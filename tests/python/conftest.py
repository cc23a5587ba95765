"""Shared fixtures: small meshes built in code and a runner that captures the stage log."""
import contextlib
import os
import pathlib
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"


def box_arrays(lo=(0.0, 0.0, 0.0), hi=(1.0, 1.0, 1.0)):
    """A closed axis-aligned box of 12 outward-wound triangles."""
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    p = np.array([[x0, y0, z0], [x1, y0, z0], [x1, y1, z0], [x0, y1, z0],
                  [x0, y0, z1], [x1, y0, z1], [x1, y1, z1], [x0, y1, z1]], dtype=np.float64)
    t = np.array([[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4],
                  [1, 2, 6], [1, 6, 5], [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]], dtype=np.uint32)
    return p, t


def sphere_arrays(radius=1.0, rings=48, segments=96):
    """A closed UV sphere."""
    rows = []
    for r in range(1, rings):
        theta = np.pi * r / rings
        for s in range(segments):
            phi = 2 * np.pi * s / segments
            rows.append([np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), np.cos(theta)])
    p = np.array([[0, 0, 1]] + rows + [[0, 0, -1]], dtype=np.float64) * radius
    tris = []
    for s in range(segments):
        tris.append([0, 1 + s, 1 + (s + 1) % segments])
    for r in range(rings - 2):
        a, b = 1 + r * segments, 1 + (r + 1) * segments
        for s in range(segments):
            s1 = (s + 1) % segments
            tris += [[a + s, b + s, b + s1], [a + s, b + s1, a + s1]]
    last = len(p) - 1
    base = 1 + (rings - 2) * segments
    for s in range(segments):
        tris.append([last, base + (s + 1) % segments, base + s])
    return p, np.array(tris, dtype=np.uint32)


def edge_use(indices):
    """Directed and undirected edge counts of a triangle list."""
    idx = np.asarray(indices, dtype=np.int64)
    directed = np.concatenate([idx[:, [0, 1]], idx[:, [1, 2]], idx[:, [2, 0]]])
    undirected = np.sort(directed, axis=1)
    _, und_counts = np.unique(undirected, axis=0, return_counts=True)
    _, dir_counts = np.unique(directed, axis=0, return_counts=True)
    return und_counts, dir_counts


def run_python(code, affinity=None, timeout=300):
    """Runs code in a fresh interpreter; returns (stdout, stderr)."""
    prefix = ""
    if affinity is not None:
        prefix = f"import os; os.sched_setaffinity(0, {set(affinity)!r})\n"
    # Bytes, not text mode: universal newlines would turn the log's carriage returns into line feeds.
    result = subprocess.run([sys.executable, "-c", prefix + code], capture_output=True, timeout=timeout,
                            env=dict(os.environ))
    out, err = result.stdout.decode(), result.stderr.decode()
    assert result.returncode == 0, err
    return out, err


@contextlib.contextmanager
def python_thread_ticks():
    """Runs a Python thread that counts 1 ms sleeps while the block runs. Yields a dict that holds
    afterwards the tick count and the block's elapsed time; a block that holds the interpreter lock
    throughout starves the thread."""
    counted = {"ticks": 0, "elapsed": 0.0}
    done = threading.Event()

    def count():
        while not done.is_set():
            counted["ticks"] += 1
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    start = time.perf_counter()
    try:
        yield counted
    finally:
        counted["elapsed"] = time.perf_counter() - start
        done.set()
        counter.join()


def lock_was_released(counted):
    """The counting thread got at least 2% of its possible ticks."""
    return counted["ticks"] > 0.02 * counted["elapsed"] / 0.001


@pytest.fixture
def box():
    import corvane
    return corvane.Mesh.from_numpy(*box_arrays())
