#!/usr/bin/python3
"""Speed of generate_proxy against OpenVDB's level set plus mesher on the same mesh and voxel size, as
the median ours/OpenVDB ratio over alternating pairs, plus the default pipeline with its stage times.

Runs under Debian's python3 with python3-openvdb; the abi3 module is loaded from --module-dir or from
wherever the PATH's python3 has it installed.
usage: /usr/bin/python3 proxy_vs_openvdb.py [MESH_DIR] [--pairs 3] [--only NAME ...] [--no-large]
                                            [--module-dir DIR]
"""
import argparse
import glob
import importlib.util
import os
import statistics
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _meshes  # noqa: E402

LARGE = 'armadillo_3m'
# (case, R) -> highest acceptable median ratio ours / OpenVDB
LARGE_TARGETS = {256: 0.6, 512: 1.0}
SMALL_TARGET = 1.0
SMALL_RES = (128, 256)


def load_corvane(module_dir):
    """Imports the module's shared object by path, so no other site directory shadows our numpy."""
    if module_dir is None:
        try:
            out = subprocess.run(['python3', '-c', 'import corvane; print(corvane.__file__)'],
                                 capture_output=True, text=True, check=True)
        except (OSError, subprocess.CalledProcessError) as e:
            sys.exit('cannot locate the installed corvane module (%s); pass --module-dir' % e)
        so = out.stdout.strip()
    else:
        found = sorted(glob.glob(os.path.join(module_dir, 'corvane*.so')))
        if not found:
            sys.exit('no corvane*.so in %s' % module_dir)
        so = found[0]
    spec = importlib.util.spec_from_file_location('corvane', so)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    sys.modules['corvane'] = module
    return module


def run_ours(corvane, mesh, res, **options):
    """Seconds of one generate_proxy call, the proxy's face count and the stage times it logged."""
    sink = {}
    with _meshes.stderr_to(sink):
        start = time.perf_counter()
        proxy = corvane.generate_proxy(mesh, voxel_res=res, **options)
        seconds = time.perf_counter() - start
    faces = len(proxy.indices())
    return seconds, faces, _meshes.stage_times(sink['text'])


def run_vdb(vdb, points, triangles, voxel):
    """Seconds of the level set build plus the mesher, and the mesher's polygon count."""
    start = time.perf_counter()
    grid = vdb.FloatGrid.createLevelSetFromPolygons(
        points, triangles=triangles, transform=vdb.createLinearTransform(voxelSize=voxel), halfWidth=3.0)
    _, tris, quads = grid.convertToPolygons(isovalue=voxel, adaptivity=0)
    seconds = time.perf_counter() - start
    return seconds, len(tris) + len(quads)


def fmt_stages(stages):
    return ', '.join('%s %.2f' % (name, s) for name, s in stages)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('mesh_dir', nargs='?', default=_meshes.DEFAULT_MESH_DIR)
    ap.add_argument('--pairs', type=int, default=3, help='alternating timing pairs per case (>= 3)')
    ap.add_argument('--only', nargs='+', help='mesh names to run, e.g. armadillo_3m spider')
    ap.add_argument('--no-large', action='store_true', help='skip the 3.3M-triangle armadillo')
    ap.add_argument('--module-dir', help='directory holding corvane.abi3.so')
    args = ap.parse_args()
    if args.pairs < 3:
        ap.error('--pairs must be at least 3')

    import pyopenvdb as vdb
    corvane = load_corvane(args.module_dir)
    print('corvane %s from %s; OpenVDB %s; python %s, numpy %s' % (
        corvane.__version__, corvane.__file__, '.'.join(map(str, vdb.LIBRARY_VERSION)),
        sys.version.split()[0], np.__version__))

    cases = []
    if not args.no_large:
        cases += [(_meshes.subdivided(args.mesh_dir, 3), r, t) for r, t in LARGE_TARGETS.items()]
    cases += [(p, r, SMALL_TARGET) for p in _meshes.mesh_paths(args.mesh_dir) for r in SMALL_RES]
    if args.only:
        cases = [c for c in cases if _meshes.name_of(c[0]) in args.only]

    # Start both libraries' thread pools before anything is timed.
    tiny = _meshes.read_obj(_meshes.SAMPLE)
    run_ours(corvane, corvane.Mesh.from_numpy(*tiny), 16, smooth=0, project=0)
    run_vdb(vdb, tiny[0].astype(np.float32), tiny[1].astype(np.int32), 0.1)

    rows, details = [], []
    loaded = {}
    for path, res, target in cases:
        name = _meshes.name_of(path)
        if path not in loaded:
            loaded.clear()
            positions, triangles = _meshes.read_obj(path)
            loaded[path] = (positions, triangles, corvane.Mesh.from_numpy(positions, triangles),
                            positions.astype(np.float32), triangles.astype(np.int32))
        positions, triangles, mesh, points32, tris32 = loaded[path]
        voxel = float((positions.max(axis=0) - positions.min(axis=0)).max()) / res

        ours, theirs, ratios, logs = [], [], [], []
        for i in range(args.pairs):
            # Alternate which side goes first so drift in machine load hits both alike.
            if i % 2 == 0:
                o = run_ours(corvane, mesh, res, smooth=0, project=0)
                v = run_vdb(vdb, points32, tris32, voxel)
            else:
                v = run_vdb(vdb, points32, tris32, voxel)
                o = run_ours(corvane, mesh, res, smooth=0, project=0)
            ours.append(o[0])
            theirs.append(v[0])
            ratios.append(o[0] / v[0])
            logs.append(o[2])
        ratio = statistics.median(ratios)
        median_pair = ratios.index(ratio) if ratio in ratios else 0
        full_s, _, full_log = run_ours(corvane, mesh, res)
        full_log.append(('outside stages', full_s - sum(t for _, t in full_log)))
        rows.append((name, res, len(triangles), statistics.median(ours), statistics.median(theirs),
                     ratio, target, o[1], v[1], full_s))
        bare = logs[median_pair]
        bare = bare + [('outside stages', ours[median_pair] - sum(t for _, t in bare))]
        details.append((name, res, bare, full_log))
        print('  %s R=%d: ratios %s' % (name, res, ' '.join('%.2f' % r for r in ratios)), flush=True)

    head = '%-16s %4s %8s %9s %9s %6s %6s %4s %9s %9s %9s' % (
        'mesh', 'R', 'in tris', 'ours s', 'vdb s', 'ratio', 'target', 'ok', 'ours tris', 'vdb polys',
        'default s')
    print('\n' + head)
    print('-' * len(head))
    for name, res, ntri, o, v, ratio, target, of, vf, full_s in rows:
        print('%-16s %4d %8d %9.3f %9.3f %6.2f %6.2f %4s %9d %9d %9.3f' % (
            name, res, ntri, o, v, ratio, target, 'yes' if ratio <= target else 'NO', of, vf, full_s))
    print('\nstage times (s): smooth=0 project=0 run of the median pair | default run (smooth=5, project=2)')
    for name, res, bare, full in details:
        print('  %s R=%d\n    bare:    %s\n    default: %s' % (name, res, fmt_stages(bare), fmt_stages(full)))
    return 0 if all(r[5] <= r[6] for r in rows) else 1


if __name__ == '__main__':
    sys.exit(main())
