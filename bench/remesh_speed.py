#!/usr/bin/env python3
"""Whole-run cost of remeshing: generate_proxy(quality="balanced") against the same run with
remesh=0 (voxel_res 128, smooth 5), each in a fresh process on the 3.3-million-triangle armadillo
(made in /tmp on first use), with the per-stage times and remesh lines from the log.

usage: remesh_speed.py [MESH_DIR] [--levels 3] [--repeats 1]
The per-iteration ratio and the remesher's peak heap come from the C++ program remesh_bench
(build with -DCORVANE_BUILD_BENCH=ON): remesh_bench MESH.obj VOXEL_RES.
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _meshes  # noqa: E402

RUN = """
import sys, time, resource
sys.path.insert(0, {bench!r})
import _meshes, corvane
p, t = _meshes.read_obj({path!r})
mesh = corvane.Mesh.from_numpy(p, t)
del p, t
start = time.perf_counter()
proxy = corvane.generate_proxy(mesh, {options})
print('%.3f %d %d' % (time.perf_counter() - start, proxy.indices().shape[0],
      resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))
"""


def run(path, options):
    code = RUN.format(bench=os.path.dirname(os.path.abspath(__file__)), path=path, options=options)
    r = subprocess.run([sys.executable, '-c', code], capture_output=True, check=True)
    seconds, faces, rss = r.stdout.decode().split()
    return float(seconds), int(faces), int(rss) * 1024, r.stderr.decode()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('mesh_dir', nargs='?', default=_meshes.DEFAULT_MESH_DIR)
    ap.add_argument('--levels', type=int, default=3)
    args = ap.parse_args()
    path = _meshes.subdivided(args.mesh_dir, args.levels)
    rows = []
    for label, options in (('remesh=0', 'voxel_res=128, smooth=5, remesh=0'), ('balanced', 'quality="balanced"')):
        seconds, faces, rss, log = run(path, options)
        rows.append((label, seconds, faces, rss, log))
        print('%-10s %8.2fs  %8d faces  peak RSS %6.0f MB' % (label, seconds, faces, rss / 1e6), flush=True)
        for stage, t in _meshes.stage_times(log):
            print('    %-40s %7.2fs' % (stage, t))
        for line in log.splitlines():
            if line.startswith('    '):
                print('   ' + line)
    ratio = rows[1][1] / rows[0][1]
    print('balanced / remesh=0: %.2fx (target < 4x)' % ratio)


if __name__ == '__main__':
    main()
