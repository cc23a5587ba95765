#!/usr/bin/env python3
"""Scaling of generate_proxy (default options): time and peak memory against triangle count at fixed
voxel_res and against grid cell count at fixed input, each case in its own process; and a voxel_res
1000 run on a roughly cubic input that must complete or fail with MemoryError, never be killed.

usage: proxy_scaling.py [MESH_DIR] [--mode all|triangles|cells|r1000] [--work DIR]
"""
import argparse
import json
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _meshes  # noqa: E402

BYTES_PER_CELL = 24
BYTES_PER_TRIANGLE = 100


def child(npz, res, options=None):
    """One measured run: loads the arrays, warms up, resets the peak-RSS mark, runs the proxy (with any further
    generate_proxy options) with the stage log sent to a file, and prints a JSON record on stdout."""
    # The thread pool is started before anything is timed or the base memory is taken.
    corvane, mesh = _meshes.measured_input(npz)
    record = dict(base_kb=_meshes.status_kb('VmRSS'), load_peak_kb=_meshes.status_kb('VmHWM'),
                  module=corvane.__file__)
    _meshes.reset_peak_rss()
    sink = {}
    with _meshes.stderr_to(sink):
        start = time.perf_counter()
        try:
            proxy = corvane.generate_proxy(mesh, voxel_res=res, **(options or {}))
            record['faces'] = len(proxy.indices())
        except MemoryError as e:
            record['error'] = 'MemoryError: %s' % e
        record['seconds'] = time.perf_counter() - start
    record['peak_kb'] = _meshes.status_kb('VmHWM')
    text = sink['text']
    record['stages'] = _meshes.stage_times(text)
    record['warnings'] = [l.strip() for l in text.splitlines() if 'warning:' in l]
    print(json.dumps(record))


def measure(npz, res, options=None, env=None):
    """Runs the child (with `env` as its environment when given); returns its record plus the
    whole-process peak from wait4 and its exit state."""
    return _meshes.run_child([sys.executable, os.path.abspath(__file__), '--child', npz, str(res),
                              json.dumps(options or {})], env=env)


def budget_bytes(cells, triangles):
    return BYTES_PER_CELL * cells + BYTES_PER_TRIANGLE * triangles


def short_stages(stages):
    return ' '.join('%s=%.2f' % (name.split(' (')[0].replace(' ', '_'), s) for name, s in stages)


def table(title, rows):
    print('\n' + title)
    head = '%-14s %5s %9s %12s %8s %9s %9s %8s %9s %7s %8s %8s' % (
        'input', 'R', 'tris', 'cells', 'seconds', 'us/tri', 'ns/cell', 'base MB', 'peak MB', 'budget',
        'B/cell', 'B/tri')
    print(head)
    print('-' * len(head))
    for name, res, ntri, cells, rec in rows:
        if 'seconds' not in rec or 'error' in rec:
            print('%-14s %5d %9d %12d  %s (exit %s, max RSS %.0f MB)' % (
                name, res, ntri, cells, rec.get('error', 'killed or crashed'), rec.get('exit'),
                rec['maxrss_kb'] / 1024))
            continue
        peak = rec['peak_kb'] * 1024
        print('%-14s %5d %9d %12d %8.2f %9.3f %9.2f %8.0f %9.0f %7.2f %8.2f %8.1f' % (
            name, res, ntri, cells, rec['seconds'], 1e6 * rec['seconds'] / ntri,
            1e9 * rec['seconds'] / cells, rec['base_kb'] / 1024, peak / 2**20,
            peak / budget_bytes(cells, ntri),
            peak / cells, peak / ntri))
    print('stage seconds:')
    for name, res, _, _, rec in rows:
        stages = rec.get('stages', [])
        if 'seconds' in rec:
            stages = stages + [('outside stages', rec['seconds'] - sum(t for _, t in stages))]
        print('  %-14s R=%-4d %s' % (name, res, short_stages(stages)))
        for w in rec.get('warnings', []):
            print('      ' + w)


def main():
    if len(sys.argv) == 5 and sys.argv[1] == '--child':
        child(sys.argv[2], int(sys.argv[3]), json.loads(sys.argv[4]))
        return 0
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('mesh_dir', nargs='?', default=_meshes.DEFAULT_MESH_DIR)
    ap.add_argument('--mode', choices=['all', 'triangles', 'cells', 'r1000'], default='all')
    ap.add_argument('--work', default=os.path.join(tempfile.gettempdir(), 'corvane_bench'),
                    help='where input arrays are cached between runs')
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    print('base = RSS before the call (interpreter, module, input copy); '
          'peak = highest RSS during the call, base included; '
          'budget = peak / (%d B/cell + %d B/triangle); cells = grid of voxel_res along the longest axis '
          'plus 5 margin cells per side' % (BYTES_PER_CELL, BYTES_PER_TRIANGLE))

    if args.mode in ('all', 'triangles'):
        rows = []
        for level in range(4):
            name = 'armadillo_l%d' % level
            positions, triangles = _meshes.read_obj(_meshes.subdivided(args.mesh_dir, level))
            npz = _meshes.cache_arrays(args.work, name, positions, triangles)
            cells, _ = _meshes.planned_cells(positions, 256)
            rows.append((name, 256, len(triangles), cells, measure(npz, 256)))
            print('  done %s' % name, flush=True)
        table('time and memory against triangle count (voxel_res 256)', rows)

    if args.mode in ('all', 'cells'):
        rows = []
        positions, triangles = _meshes.read_obj(_meshes.subdivided(args.mesh_dir, 0))
        npz = _meshes.cache_arrays(args.work, 'armadillo_l0', positions, triangles)
        for res in (128, 256, 384, 512):
            cells, _ = _meshes.planned_cells(positions, res)
            rows.append(('armadillo_l0', res, len(triangles), cells, measure(npz, res)))
            print('  done R=%d' % res, flush=True)
        table('time and memory against cell count (armadillo, %d triangles)' % len(triangles), rows)

    if args.mode in ('all', 'r1000'):
        import trimesh
        sphere = trimesh.creation.icosphere(subdivisions=5)
        positions = np.asarray(sphere.vertices, dtype=np.float64)
        triangles = np.asarray(sphere.faces, dtype=np.uint32)
        npz = _meshes.cache_arrays(args.work, 'icosphere5', positions, triangles)
        cells, dims = _meshes.planned_cells(positions, 1000)
        print('\nvoxel_res 1000 on an icosphere (%d triangles): grid %s = %d cells, budget %.1f GiB; '
              'memory available now %.1f GiB' % (len(triangles), 'x'.join(map(str, dims)), cells,
                                                 budget_bytes(cells, len(triangles)) / 2**30,
                                                 _meshes.meminfo_gib('MemAvailable')))
        rec = measure(npz, 1000)
        if 'error' in rec:
            verdict = 'failed cleanly with %s' % rec['error']
        elif rec.get('exit') != 0 or 'seconds' not in rec:
            verdict = 'did NOT complete: exit status %s (a negative status is the signal that ended it)' \
                % rec.get('exit')
        else:
            verdict = 'completed in %.1f s, %d faces' % (rec['seconds'], rec['faces'])
        print('  %s; peak RSS %.2f GiB during the call, %.2f GiB for the whole process' % (
            verdict, rec.get('peak_kb', 0) / 2**20, rec['maxrss_kb'] / 2**20))
        table('voxel_res 1000', [('icosphere5', 1000, len(triangles), cells, rec)])
    return 0


if __name__ == '__main__':
    sys.exit(main())
