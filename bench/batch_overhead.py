"""Overhead of the batch machinery: 200 small meshes (spheres and boxes of varied sizes and
resolutions) built one at a time in one process capped at one work-pool thread, against
`corvane batch --jobs 2` and the same batch on a two-worker Dask LocalCluster. Prints the sum of
the single times, each batch's wall time, and the ratio of the batch to half the single sum
(target: local within 1.2x, Dask within 1.5x). Run `python3 bench/batch_overhead.py [--count N]`."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "python"))
from conftest import box_arrays, sphere_arrays  # noqa: E402

SINGLE = r"""
import os, sys, time, corvane
paths, out = sys.argv[1:-1], sys.argv[-1]
total = 0.0
for i, p in enumerate(paths):
    t = time.monotonic()
    corvane.proxy_from_path(p, os.path.join(out, f"{i}.glb"), voxel_res=48)
    total += time.monotonic() - t
print(total)
"""


def make_meshes(folder, count):
    import corvane
    rng = np.random.default_rng(7)
    paths = []
    for i in range(count):
        if i % 3 == 0:
            lo = rng.uniform(-1, 0, 3)
            p, t = box_arrays(tuple(lo), tuple(lo + rng.uniform(0.2, 2, 3)))
        else:
            p, t = sphere_arrays(radius=float(rng.uniform(0.5, 2)), rings=int(rng.integers(8, 40)),
                                 segments=int(rng.integers(16, 80)))
        path = os.path.join(folder, f"part{i // 50}", f"m{i:03}.obj")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        corvane.save(corvane.Mesh.from_numpy(p, t), path)
        paths.append(path)
    return paths


def record_seconds(out):
    """Sum of the per-asset seconds in the audit log (proxy, reading the output back, inspect)."""
    with open(os.path.join(out, "corvane-audit.jsonl")) as f:
        return sum(json.loads(line)["seconds"] for line in f)


def batch(src, out, *extra):
    t = time.monotonic()
    result = subprocess.run([sys.executable, "-m", "corvane_cli", "batch", src, "--out", out, "--voxel-res", "48",
                             "--quiet", *extra], capture_output=True, text=True)
    elapsed = time.monotonic() - t
    if result.returncode != 0:
        sys.exit(f"batch failed: {result.stdout}{result.stderr}")
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--count", type=int, default=200)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="corvane-batch-bench-")
    try:
        src = os.path.join(work, "src")
        paths = make_meshes(src, args.count)
        single_out = os.path.join(work, "single")
        os.makedirs(single_out)
        env = {**os.environ, "CORVANE_NUM_THREADS": "1"}
        result = subprocess.run([sys.executable, "-c", SINGLE, *paths, single_out], capture_output=True, text=True,
                                env=env, check=True)
        single = float(result.stdout)
        local = batch(src, os.path.join(work, "local"), "--jobs", "2")
        print(f"{args.count} meshes at voxel_res 48; single proxies (1 thread each) sum {single:.2f} s, "
              f"half {single / 2:.2f} s")
        print(f"local batch --jobs 2: {local:.2f} s, ratio {local / (single / 2):.2f} (target 1.2); "
              f"per-asset seconds in its audit log sum {record_seconds(os.path.join(work, 'local')):.2f} s")
        try:
            import distributed
        except ImportError:
            print("dask: distributed not installed; skipped")
            return
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                      dashboard_address=None) as cluster:
            dask = batch(src, os.path.join(work, "dask"), "--scheduler", cluster.scheduler_address)
        print(f"dask batch, LocalCluster of 2 workers: {dask:.2f} s, ratio {dask / (single / 2):.2f} (target 1.5); "
              f"per-asset seconds in its audit log sum {record_seconds(os.path.join(work, 'dask')):.2f} s")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
