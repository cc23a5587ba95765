"""Overhead of the batch machinery: 200 small meshes (spheres and boxes of varied sizes and
resolutions) through `corvane batch --jobs 2` and through the same batch on a two-worker Dask
LocalCluster, against the single proxies' times.

The reference is measured in the same run, the way the batch works: two plain Python processes run
side by side, each with the work pool capped at one thread (as each of the batch's two workers on a
two-processor machine) and the stage log silenced (as in the workers), each building every other
mesh with `proxy_from_path` and timing each call. Their summed call times divided by two is the
reference wall time; their summed CPU time is the reference CPU time. Running them side by side
gives them the same share of the machine (caches, memory bandwidth, the other helpers' load) as the
batch's workers. Process start-up and the module's import are not part of the reference.

The batch's wall time is the command's; its CPU time is that of the command and its worker
processes (for Dask also the scheduler, which runs in this process, and the workers and nannies).
On a shared machine the CPU ratio is the steadier one. The Dask cluster's CPU time at rest (its
processes' heartbeats and monitors) is measured first and shown as its share of each Dask batch. Reference and batches alternate over a few
rounds; the median ratios are the result (targets: local 1.2, Dask 1.5).

Run `python3 bench/batch_overhead.py [--count N] [--rounds R]`; the Dask part needs `distributed`."""
import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "python"))
from conftest import box_arrays, sphere_arrays  # noqa: E402

OPTIONS = ["--voxel-res", "48"]

SINGLE = r"""
import os, sys, time, corvane
paths, out = sys.argv[1:-1], sys.argv[-1]
wall = cpu = 0.0
for i, p in enumerate(paths):
    t, c = time.monotonic(), time.process_time()
    corvane.proxy_from_path(p, os.path.join(out, f"{i}.glb"), voxel_res=48)
    wall += time.monotonic() - t
    cpu += time.process_time() - c
print(wall, cpu)
"""

ONE_THREAD = {**os.environ, "CORVANE_NUM_THREADS": "1", "CORVANE_QUIET": "1"}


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


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def own_cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def reference(paths, out):
    """(wall, cpu): two single-proxy processes side by side, each on every other mesh."""
    runs = []
    for half in range(2):
        folder = os.path.join(out, str(half))
        os.makedirs(folder)
        runs.append(subprocess.Popen([sys.executable, "-c", SINGLE, *paths[half::2], folder],
                                     stdout=subprocess.PIPE, text=True, env=ONE_THREAD))
    wall = cpu = 0.0
    for run in runs:
        stdout, _ = run.communicate()
        if run.returncode != 0:
            sys.exit("single proxies failed")
        w, c = map(float, stdout.split())
        wall += w
        cpu += c
    return wall / 2, cpu


def batch(src, out, count, *extra, cluster_cpu=None):
    """(wall, cpu) of one batch command; `cluster_cpu` reads the CPU seconds of the Dask processes."""
    before = children_cpu(), own_cpu(), cluster_cpu() if cluster_cpu else 0.0
    start = time.monotonic()
    result = subprocess.run([sys.executable, "-m", "corvane_cli", "batch", src, "--out", out, *OPTIONS, "--quiet",
                             *extra], capture_output=True, text=True)
    wall = time.monotonic() - start
    if result.returncode != 0:
        sys.exit(f"batch failed: {result.stdout}{result.stderr}")
    cpu = children_cpu() - before[0]
    if cluster_cpu:
        cpu += own_cpu() - before[1] + cluster_cpu() - before[2]
    with open(os.path.join(out, "corvane-audit.jsonl")) as f:
        records = [json.loads(line) for line in f]
    if len(records) != count or any(r["status"] != "done" for r in records):
        sys.exit(f"batch in {out}: {len(records)} records, not {count} done ones")
    return wall, cpu


def process_tree_cpu(pid):
    import psutil
    total = 0.0
    for p in psutil.Process(pid).children(recursive=True):
        try:
            t = p.cpu_times()
            total += t.user + t.system
        except psutil.NoSuchProcess:
            pass
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dask-trim-threshold", type=int, metavar="BYTES",
                        help="start the cluster's workers with MALLOC_TRIM_THRESHOLD_=BYTES instead of the "
                             "nanny's default (64 KiB), as the README advises for corvane workers")
    args = parser.parse_args()
    try:
        import distributed
    except ImportError:
        distributed = None
        print("dask: distributed not installed; skipped")
    work = tempfile.mkdtemp(prefix="corvane-batch-bench-")
    cluster = None
    try:
        src = os.path.join(work, "src")
        paths = make_meshes(src, args.count)
        if distributed is not None:
            if args.dask_trim_threshold is not None:
                import dask
                dask.config.set({"distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_":
                                 args.dask_trim_threshold})
                print(f"dask workers start with MALLOC_TRIM_THRESHOLD_={args.dask_trim_threshold}")
            cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                               dashboard_address=None)
        ratios = {"local": ([], []), "dask": ([], [])}
        print(f"{args.count} meshes at voxel_res 48, {os.cpu_count()} processors; wall / cpu seconds")
        rest = 0.0
        if cluster is not None:
            # The cluster's processes spend CPU time on their own clocks (heartbeats, monitors) whether
            # or not they work: measured here at rest, it grows with the batch's wall time.
            before, start = own_cpu() + process_tree_cpu(os.getpid()), time.monotonic()
            time.sleep(3)
            rest = (own_cpu() + process_tree_cpu(os.getpid()) - before) / (time.monotonic() - start)
            print(f"dask cluster at rest: {rest:.3f} cpu seconds per second (scheduler, workers, nannies)")
        for r in range(args.rounds):
            ref_wall, ref_cpu = reference(paths, os.path.join(work, f"single{r}"))
            line = f"round {r + 1}: reference {ref_wall:6.2f} / {ref_cpu:6.2f}"
            runs = [("local", lambda o: batch(src, o, args.count, "--jobs", "2"))]
            if cluster is not None:
                pid = os.getpid()
                runs.append(("dask", lambda o: batch(src, o, args.count, "--scheduler", cluster.scheduler_address,
                                                     cluster_cpu=lambda: process_tree_cpu(pid))))
            for name, run in runs:
                wall, cpu = run(os.path.join(work, f"{name}{r}"))
                ratios[name][0].append(wall / ref_wall)
                ratios[name][1].append(cpu / ref_cpu)
                line += f"; {name} {wall:6.2f} / {cpu:6.2f} (x{wall / ref_wall:.2f} / x{cpu / ref_cpu:.2f})"
                if name == "dask":
                    line += f", of which at-rest cpu {rest * wall:.2f}"
            print(line, flush=True)
        for name, target in (("local", 1.2), ("dask", 1.5)):
            walls, cpus = ratios[name]
            if walls:
                print(f"{name}: median ratio to the reference, wall x{statistics.median(walls):.2f}, "
                      f"cpu x{statistics.median(cpus):.2f} (target {target})")
    finally:
        if cluster is not None:
            cluster.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
