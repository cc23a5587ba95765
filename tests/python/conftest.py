"""Shared fixtures: small meshes built in code and a runner that captures the stage log; the rule
that a missing peer fails under CI."""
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

# Under CI (CI=true) every peer must be present: a test that would be skipped because a library it
# checks against cannot be imported (pytest.importorskip: pxr, trimesh, mypy, ...) or because the
# system's own interpreter is missing fails instead, so a broken set-up cannot pass as green.
UNDER_CI = os.environ.get("CI", "").lower() in ("1", "true", "yes")
MISSING_PEER_PREFIXES = ("could not import ", "needs the system's python3")

# Debian's own interpreter with Debian's NumPy 1.24 (python3-numpy): the module must import and
# run there too.
SYSTEM_PYTHON = "/usr/bin/python3"


def _missing_peer(report):
    """The skip reason when report is a skip for a missing peer, else None."""
    if not report.skipped:
        return None
    longrepr = report.longrepr
    reason = longrepr[2] if isinstance(longrepr, tuple) and len(longrepr) == 3 else str(longrepr)
    reason = reason.removeprefix("Skipped: ")
    return reason if reason.startswith(MISSING_PEER_PREFIXES) else None


def _missing_peer_text(reason):
    return f"missing peer under CI (CI=true), not skipped: {reason}"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    reason = _missing_peer(report)
    if UNDER_CI and reason is not None:
        report.outcome = "failed"
        report.longrepr = _missing_peer_text(reason)


class MissingPeer(pytest.Item):
    """Stands for the tests of a module that skipped itself for a missing peer, and fails."""

    def __init__(self, *, reason, **kwargs):
        super().__init__(**kwargs)
        self.reason = reason

    def runtest(self):
        pytest.fail(_missing_peer_text(self.reason), pytrace=False)

    def reportinfo(self):
        return self.path, None, self.name


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    # A module that skips itself at import (pytest.importorskip at module level) becomes one
    # failing item under CI, so the rest of the session still runs.
    outcome = yield
    report = outcome.get_result()
    reason = _missing_peer(report)
    if UNDER_CI and reason is not None and isinstance(collector, pytest.Module):
        report.outcome = "passed"
        report.longrepr = None
        report.result = [MissingPeer.from_parent(collector, name="missing_peer", reason=reason)]


def system_python():
    """Debian's own interpreter, when it is there with its NumPy; otherwise the test is skipped
    (and fails under CI)."""
    probe = subprocess.run([SYSTEM_PYTHON, "-c", "import numpy"], capture_output=True,
                           env={"PATH": "/usr/bin:/bin"}) if os.path.exists(SYSTEM_PYTHON) else None
    if probe is None or probe.returncode != 0:
        pytest.skip(f"needs the system's python3 ({SYSTEM_PYTHON}) with its numpy (python3-numpy)")
    return SYSTEM_PYTHON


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
