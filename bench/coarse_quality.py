#!/usr/bin/env python3
"""Coarse proxies on real meshes: for every mesh in a folder, LOD levels 1-4, target_faces 1,000 /
2,000 / 10,000 / 50,000, the presets balanced and high, and adaptive remeshing (with and without a
face target). Per row: valid (closed, edge-manifold, no non-manifold vertex, oriented where inspect
reports it, positive volume, no self-intersection, also after rounding the positions to f32), the
share of input surface samples inside, proxy->input distance (mean / max, in cells of the row's grid),
and the face count against the target (or against the level before, for LOD rows). Ends with the
rows that break a promise: invalid, under 99.9 % inside, or more than 10 % off the face target.

usage: coarse_quality.py MESH_DIR [--module DIR] [--only NAME ...] [--rows lod,target,preset,adaptive]

--module DIR imports corvane from DIR first (a build of another branch, for before/after tables).
"""
import argparse
import glob
import math
import os
import sys
import time

import numpy as np


def parse_args():
    ap = argparse.ArgumentParser()
    ap.add_argument('mesh_dir')
    ap.add_argument('--module', help='import corvane from this folder first')
    ap.add_argument('--only', nargs='*', help='mesh file names without extension')
    ap.add_argument('--rows', default='lod,target,preset,adaptive')
    return ap.parse_args()


ARGS = parse_args()
if ARGS.module:
    sys.path.insert(0, ARGS.module)
os.environ.setdefault('CORVANE_QUIET', '1')
import corvane  # noqa: E402


def longest_extent(mesh):
    p = mesh.positions()
    return float((p.max(axis=0) - p.min(axis=0)).max())


def target_resolution(mesh, n):
    """The grid resolution face-count targeting picks (32..512): two cells per target edge."""
    p, t = mesh.positions(), mesh.indices().astype(np.int64)
    area = 0.5 * np.linalg.norm(np.cross(p[t[:, 1]] - p[t[:, 0]], p[t[:, 2]] - p[t[:, 0]]), axis=1).sum()
    edge = max(math.sqrt(4.0 * area / (max(n, 16) * 1.7320508075688772)), 1e-12)
    return min(max(math.ceil(2.0 * max(longest_extent(mesh), 1e-12) / edge), 32), 512)


def judge(proxy, mesh, cell):
    r = corvane.inspect(proxy, mesh)
    oriented = r.get('oriented', True)
    valid = (r['closed'] and r['edge_manifold'] and r['nonmanifold_vertices'] == 0 and oriented
             and r['volume'] > 0 and r['self_intersections'] == 0 and r['degenerate_triangles'] == 0)
    p32 = proxy.positions().astype(np.float32).astype(np.float64)
    rounded = corvane.inspect(corvane.Mesh.from_numpy(p32, proxy.indices()))
    valid_f32 = rounded['self_intersections'] == 0 and rounded['degenerate_triangles'] == 0
    d = r['distance_to_reference']
    return {
        'valid': bool(valid and valid_f32),
        'why': ','.join(k for k, bad in [
            ('open', not r['closed']), ('nonmanifold', not r['edge_manifold'] or r['nonmanifold_vertices']),
            ('unoriented', not oriented or r['volume'] <= 0), ('intersecting', r['self_intersections']),
            ('degenerate', r['degenerate_triangles']), ('f32', not valid_f32)] if bad),
        'inside': r['inside'], 'mean': d['mean'] / cell, 'max': d['max'] / cell, 'faces': r['faces'],
    }


def rows_for(mesh, kinds):
    extent = longest_extent(mesh)
    if 'lod' in kinds:
        t0 = time.perf_counter()
        chain = corvane.generate_lod_chain(mesh, levels=5)
        seconds = (time.perf_counter() - t0) / 4
        previous = mesh.face_count
        for level in range(1, 5):
            res = max(128 >> (level - 1), 8)
            yield f'lod {level}', chain[level], extent / res, ('<', previous), seconds
            previous = chain[level].face_count
    if 'target' in kinds:
        for n in (1000, 2000, 10000, 50000):
            t0 = time.perf_counter()
            proxy = corvane.generate_proxy(mesh, target_faces=n)
            yield f'target {n}', proxy, extent / target_resolution(mesh, n), ('~', n), time.perf_counter() - t0
    if 'preset' in kinds:
        for preset, res in (('balanced', 128), ('high', 256)):
            t0 = time.perf_counter()
            proxy = corvane.generate_proxy(mesh, quality=preset)
            yield preset, proxy, extent / res, None, time.perf_counter() - t0
    if 'adaptive' in kinds:
        t0 = time.perf_counter()
        proxy = corvane.generate_proxy(mesh, remesh=5, adaptive_remesh=True)
        yield 'adaptive remesh=5', proxy, extent / 128, None, time.perf_counter() - t0
        t0 = time.perf_counter()
        proxy = corvane.generate_proxy(mesh, target_faces=10000, adaptive_remesh=True)
        yield 'adaptive target 10000', proxy, extent / target_resolution(mesh, 10000), ('~', 10000), \
            time.perf_counter() - t0


def main():
    paths = sorted(glob.glob(os.path.join(ARGS.mesh_dir, '*.obj')))
    if ARGS.only:
        paths = [p for p in paths if os.path.splitext(os.path.basename(p))[0] in ARGS.only]
    kinds = ARGS.rows.split(',')
    print(f'corvane from {corvane.__file__}')
    print('\n| mesh | row | valid | inside % | proxy->input mean / max (cells) | faces | target | off | s |')
    print('|---|---|---|---|---|---|---|---|---|')
    failures = []
    for path in paths:
        name = os.path.splitext(os.path.basename(path))[0]
        mesh = corvane.load(path)
        for row, proxy, cell, target, seconds in rows_for(mesh, kinds):
            j = judge(proxy, mesh, cell)
            off = ''
            bad = []
            if target is not None:
                kind, n = target
                if kind == '~':
                    off = f'{(j["faces"] - n) / n * 100:+.1f} %'
                    if abs(j['faces'] - n) > 0.1 * n:
                        bad.append('face count')
                else:
                    off = 'lighter' if j['faces'] < n else 'NOT lighter'
                    if j['faces'] >= n:
                        bad.append('not lighter')
            if not j['valid']:
                bad.append('invalid: ' + j['why'])
            if j['inside'] < 0.999:
                bad.append('inside')
            if bad:
                failures.append(f'{name} {row}: {"; ".join(bad)}')
            print(f'| {name} | {row} | {"yes" if j["valid"] else "NO " + j["why"]} | {j["inside"] * 100:.2f} | '
                  f'{j["mean"]:.3f} / {j["max"]:.3f} | {j["faces"]} | '
                  f'{"" if target is None else target[0] + " " + str(target[1])} | {off} | {seconds:.1f} |',
                  flush=True)
    print(f'\n{len(failures)} rows break a promise')
    for f in failures:
        print('  ' + f)


if __name__ == '__main__':
    main()
