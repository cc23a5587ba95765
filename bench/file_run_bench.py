#!/usr/bin/env python3
"""The file-to-file run on one large mesh, as ratios measured in the same run.

  proxy_from_path(in, out)  vs  load + generate_proxy + save done separately from Python
                            (same options, same output format; target: ratio <= 1.0)
  attribute transfer's share of the whole run, from the C++ program file_run_bench, which times
                            each step of the run on its own (target: < 10%)

usage: file_run_bench.py [MESH.obj] [--voxel-res R] [--runs N] [--format glb|obj] [--exe PATH]
The mesh defaults to the 3.3-million-triangle armadillo (made by ../shared/meshes/subdivide.py,
level 3, in /tmp on first use). Build the C++ program with
  cmake -S . -B build/bench -G Ninja -DCORVANE_BUILD_MODULE=OFF -DCORVANE_BUILD_BENCH=ON
  ninja -C build/bench file_run_bench
"""
import argparse
import contextlib
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import corvane

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _meshes import DEFAULT_MESH_DIR, subdivided  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent


@contextlib.contextmanager
def quiet_stderr():
    """Sends the stage log to /dev/null (at the descriptor, where the module writes it)."""
    sys.stderr.flush()
    saved = os.dup(2)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)
    try:
        yield
    finally:
        os.dup2(saved, 2)
        os.close(devnull)
        os.close(saved)


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def timed(fn):
    """Wall-clock and CPU seconds of one call (CPU time is steadier on a shared machine)."""
    start, cpu = time.perf_counter(), cpu_seconds()
    fn()
    return time.perf_counter() - start, cpu_seconds() - cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mesh", nargs="?")
    ap.add_argument("--voxel-res", type=int, default=128)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--format", default="glb", choices=["glb", "obj"])
    ap.add_argument("--exe", default=str(ROOT / "build" / "bench" / "file_run_bench"))
    args = ap.parse_args()
    mesh_path = args.mesh or subdivided(DEFAULT_MESH_DIR, 3)
    res = args.voxel_res

    with tempfile.TemporaryDirectory() as tmp:
        run_out = os.path.join(tmp, "run." + args.format)
        sep_out = os.path.join(tmp, "separate." + args.format)

        def separate():
            mesh = corvane.load(mesh_path)
            corvane.save(corvane.generate_proxy(mesh, voxel_res=res), sep_out)

        def one_shot():
            return corvane.proxy_from_path(mesh_path, run_out, voxel_res=res)

        run_times, sep_times = [], []
        with quiet_stderr():
            result = one_shot()  # warm-up: file cache and work pool
            for _ in range(args.runs):  # alternate, so drift in the machine's load hits both
                run_times.append(timed(one_shot))
                sep_times.append(timed(separate))
        print(f"mesh: {mesh_path}: {result['input_vertices']} vertices, {result['input_faces']} faces; "
              f"proxy {result['output_vertices']} vertices, {result['output_faces']} faces (voxel_res {res})")
        for label, runs in (("proxy_from_path", run_times), ("load + generate_proxy + save", sep_times)):
            print(f"{label:29s} median {statistics.median(w for w, _ in runs):7.3f} s wall, "
                  f"{statistics.median(c for _, c in runs):7.3f} s CPU  (runs: "
                  f"{', '.join(f'{w:.2f}/{c:.2f}' for w, c in runs)})")
        for i, kind in enumerate(("wall", "CPU")):
            ratio = statistics.median(t[i] for t in run_times) / statistics.median(t[i] for t in sep_times)
            print(f"ratio one-shot / separate ({kind}): {ratio:.3f} (target <= 1.0)")

        if os.path.exists(args.exe):
            out = subprocess.run([args.exe, mesh_path, os.path.join(tmp, "steps." + args.format), str(res)],
                                 capture_output=True, text=True, check=True).stdout
            print(out.rstrip())
        else:
            print(f"step times: {args.exe} not built (see the usage above)")


if __name__ == "__main__":
    main()
