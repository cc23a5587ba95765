#!/usr/bin/env python3
"""Cost of the validity work on a large input: untangle's share of one generate_proxy run (from its log
line), and inspect of the proxy and of the input without a reference, and of the proxy with the input
as its reference, as ratios to that run, all in one process. Wall time and process CPU time (all
threads) are both shown: on a shared machine the CPU ratio is the steadier. Last, untangle's share of
a voxel-path run on holes.obj, where the shrink-fit fuses many proxy vertices onto input vertices.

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
    """generate_proxy with the stage log captured: (proxy, (wall, cpu) seconds, log text)."""
    import corvane
    with tempfile.TemporaryFile() as log:
        saved = os.dup(2)
        os.dup2(log.fileno(), 2)
        try:
            start, cpu = time.perf_counter(), time.process_time()
            proxy = corvane.generate_proxy(mesh, **options)
            seconds = (time.perf_counter() - start, time.process_time() - cpu)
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

    proxy, (proxy_wall, proxy_cpu), log = run_proxy(mesh, voxel_res=args.res)
    pairs, moved, untangle_seconds = untangle_line(log)
    print('generate_proxy: %.2fs wall, %.2fs cpu, %d faces; untangle %.2fs (%s pairs, %s vertices moved)' % (
        proxy_wall, proxy_cpu, proxy.face_count, untangle_seconds, pairs, moved))

    def timed(call):
        start, cpu = time.perf_counter(), time.process_time()
        result = call()
        return result, time.perf_counter() - start, time.process_time() - cpu

    own, own_wall, own_cpu = timed(lambda: corvane.inspect(proxy))
    report, input_wall, input_cpu = timed(lambda: corvane.inspect(mesh))
    compared, ref_wall, ref_cpu = timed(lambda: corvane.inspect(proxy, reference=mesh))
    print('inspect(proxy): %d self-intersecting pairs, closed %s' % (own['self_intersections'], own['closed']))
    print('inspect(input): %d self-intersecting pairs, closed %s' % (report['self_intersections'], report['closed']))
    print('inspect(proxy, reference=input): inside %.4f%%, self-intersecting pairs %d' % (
        100 * compared['inside'], compared['self_intersections']))
    print()
    print('| measure | wall s | ratio | cpu s | ratio | target |')
    print('|---|---|---|---|---|---|')
    print('| generate_proxy (reference run) | %.2f | 1.000 | %.2f | 1.000 | |' % (proxy_wall, proxy_cpu))
    print('| untangle (inside that run, wall) | %.2f | %.3f | | | < 0.10 |' % (
        untangle_seconds, untangle_seconds / proxy_wall))
    print('| inspect(proxy) | %.2f | %.3f | %.2f | %.3f | < 0.25 |' % (
        own_wall, own_wall / proxy_wall, own_cpu, own_cpu / proxy_cpu))
    print('| inspect(input) | %.2f | %.3f | %.2f | %.3f | < 0.25 |' % (
        input_wall, input_wall / proxy_wall, input_cpu, input_cpu / proxy_cpu))
    print('| inspect(proxy, reference=input) | %.2f | %.3f | %.2f | %.3f | < 0.50 |' % (
        ref_wall, ref_wall / proxy_wall, ref_cpu, ref_cpu / proxy_cpu))

    holes = os.path.join(args.mesh_dir, 'holes.obj')
    if os.path.exists(holes):
        hp, ht = _meshes.read_obj(holes)
        voxel_proxy, (voxel_wall, _), voxel_log = run_proxy(corvane.Mesh.from_numpy(hp, ht), voxel_res=128,
                                                           use_sdf=False)
        pairs, moved, untangle_seconds = untangle_line(voxel_log)
        left = corvane.inspect(voxel_proxy)['self_intersections']
        print()
        print('voxel path, holes.obj, voxel_res 128: %.2fs wall; untangle %.2fs (%.3f of the run), %s pairs, '
              '%s vertices moved, %d pairs left' % (voxel_wall, untangle_seconds, untangle_seconds / voxel_wall,
                                                    pairs, moved, left))


if __name__ == '__main__':
    sys.exit(main())
