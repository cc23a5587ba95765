#!/usr/bin/env python3
"""Cost of the validity work on a large input: untangle's share of one generate_proxy run (from its log
line), and inspect without and with a reference, as ratios to that run's wall time, all in one process.

usage: validity_speed.py [MESH_DIR] [--res 256] [--levels 3]
"""
import argparse
import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _meshes  # noqa: E402

UNTANGLE = re.compile(r'  untangle: (\d+) intersecting pairs, (\d+) vertices moved.* in ([0-9.]+)s')


def run_proxy(mesh, **options):
    """generate_proxy with the stage log captured: (proxy, wall seconds, log text)."""
    import corvane
    with tempfile.TemporaryFile() as log:
        saved = os.dup(2)
        os.dup2(log.fileno(), 2)
        try:
            start = time.perf_counter()
            proxy = corvane.generate_proxy(mesh, **options)
            seconds = time.perf_counter() - start
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        log.seek(0)
        return proxy, seconds, log.read().decode()


def untangle_line(log):
    """(pairs found, vertices moved, seconds) from the untangle line of a captured log."""
    m = UNTANGLE.search(log)
    return (int(m.group(1)), int(m.group(2)), float(m.group(3))) if m else (None, None, float('nan'))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('mesh_dir', nargs='?', default=_meshes.DEFAULT_MESH_DIR)
    ap.add_argument('--res', type=int, default=256)
    ap.add_argument('--levels', type=int, default=3, help='subdivision levels of the armadillo (3: 3.3M triangles)')
    args = ap.parse_args()
    import corvane

    path = _meshes.subdivided(args.mesh_dir, args.levels)
    positions, triangles = _meshes.read_obj(path)
    mesh = corvane.Mesh.from_numpy(positions, triangles)
    print('input: %s, %d triangles, voxel_res %d' % (os.path.basename(path), len(triangles), args.res))

    proxy, proxy_seconds, log = run_proxy(mesh, voxel_res=args.res)
    pairs, moved, untangle_seconds = untangle_line(log)
    print('generate_proxy: %.2fs, %d faces; untangle %.2fs (%s pairs, %s vertices moved)' % (
        proxy_seconds, proxy.face_count, untangle_seconds, pairs, moved))

    start = time.perf_counter()
    report = corvane.inspect(mesh)
    inspect_input = time.perf_counter() - start
    start = time.perf_counter()
    compared = corvane.inspect(proxy, reference=mesh)
    inspect_reference = time.perf_counter() - start
    print('inspect(input): %.2fs, %d self-intersecting pairs' % (inspect_input, report['self_intersections']))
    print('inspect(proxy, reference=input): %.2fs, inside %.4f%%' % (inspect_reference, 100 * compared['inside']))
    print()
    print('| measure | seconds | ratio to generate_proxy | target |')
    print('|---|---|---|---|')
    print('| generate_proxy (reference run) | %.2f | 1.000 | |' % proxy_seconds)
    print('| untangle (inside that run) | %.2f | %.3f | < 0.10 |' % (untangle_seconds, untangle_seconds / proxy_seconds))
    print('| inspect(input) | %.2f | %.3f | < 0.25 |' % (inspect_input, inspect_input / proxy_seconds))
    print('| inspect(proxy, reference=input) | %.2f | %.3f | < 0.50 |' % (
        inspect_reference, inspect_reference / proxy_seconds))


if __name__ == '__main__':
    sys.exit(main())
