#!/usr/bin/env python3
"""Coarse proxies on real and made meshes: for every mesh in a folder (and three made ones: thin
rods, a wavy open sheet with holes, many overlapping parts), LOD levels 1-4, target_faces 1,000 /
2,000 / 10,000 / 50,000, the presets balanced and high, and adaptive remeshing (with and without a
face target). Per row:
- valid: closed, edge-manifold, no non-manifold vertex, oriented, positive volume, no degenerate
  triangle and no self-intersection, both as returned and as loaded back from a .glb file (f32);
- inside: the share of input surface samples inside the proxy (inspect's 100,000 samples);
- proxy->input distance, mean and max, in cells of the grid the row actually used (an LOD level built
  with a face target, because its natural proxy was heavier than the level before, used the grid of
  that target; the log tells which);
- the face count against the target (or against the level before, for LOD rows), and whether the
  log warned.
Ends with the rows that break a promise: invalid, under 99.9 % inside, more than 10 % off the face
target, or a warning.

usage: coarse_quality.py MESH_DIR [--module DIR] [--only NAME ...] [--rows lod,target,preset,adaptive]
                         [--no-made]

--module DIR imports corvane from DIR first (a build of another branch, for before/after tables).
"""
import argparse
import glob
import math
import os
import re
import sys
import tempfile
import time

import numpy as np


def parse_args():
    ap = argparse.ArgumentParser()
    ap.add_argument('mesh_dir')
    ap.add_argument('--module', help='import corvane from this folder first')
    ap.add_argument('--only', nargs='*', help='mesh names (file names without extension, or made names)')
    ap.add_argument('--rows', default='lod,target,preset,adaptive')
    ap.add_argument('--no-made', action='store_true', help='only the meshes of the folder')
    return ap.parse_args()


ARGS = parse_args()
if ARGS.module:
    sys.path.insert(0, ARGS.module)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corvane  # noqa: E402
import _meshes  # noqa: E402


# ---- made meshes ---------------------------------------------------------------------------------

def tube(a, b, radius, segments=6):
    """A closed thin cylinder from a to b (capped with fans)."""
    a, b = np.asarray(a, float), np.asarray(b, float)
    axis = (b - a) / np.linalg.norm(b - a)
    u = np.cross(axis, [0.0, 0.0, 1.0] if abs(axis[2]) < 0.9 else [1.0, 0.0, 0.0])
    u /= np.linalg.norm(u)
    v = np.cross(axis, u)
    ring = [radius * (np.cos(2 * np.pi * k / segments) * u + np.sin(2 * np.pi * k / segments) * v)
            for k in range(segments)]
    p = np.array([a + r for r in ring] + [b + r for r in ring] + [a, b])
    t = []
    for k in range(segments):
        k1 = (k + 1) % segments
        t += [[k, k1, segments + k1], [k, segments + k1, segments + k]]
        t += [[2 * segments, k1, k], [2 * segments + 1, segments + k, segments + k1]]
    return p, np.array(t, dtype=np.uint32)


def thin_rods():
    """Thin parts: 24 rods of radius 0.2 % of the model's size, in random directions through a box
    of size 1, and a plate 0.5 % thick that they cross."""
    rng = np.random.default_rng(5)
    parts = []
    for _ in range(24):
        c = rng.uniform(0.2, 0.8, 3)
        d = rng.normal(size=3)
        d /= np.linalg.norm(d)
        parts.append(tube(c - 0.3 * d, c + 0.3 * d, 0.002))
    p, t = _meshes_box((0.1, 0.1, 0.4975), (0.9, 0.9, 0.5025))
    parts.append((p, t))
    return _meshes.join(parts)


def _meshes_box(lo, hi):
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    p = np.array([[x0, y0, z0], [x1, y0, z0], [x1, y1, z0], [x0, y1, z0],
                  [x0, y0, z1], [x1, y0, z1], [x1, y1, z1], [x0, y1, z1]], dtype=np.float64)
    t = np.array([[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4],
                  [1, 2, 6], [1, 6, 5], [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]], dtype=np.uint32)
    return p, t


def wavy_sheet(n=120):
    """An open sheet: a height field z = 0.08 sin(6x) cos(5y) over [0, 1]^2 with three round holes."""
    xs = np.linspace(0.0, 1.0, n + 1)
    x, y = np.meshgrid(xs, xs, indexing='ij')
    z = 0.08 * np.sin(6 * x) * np.cos(5 * y)
    p = np.stack([x.ravel(), y.ravel(), z.ravel()], axis=1)
    holes = [((0.3, 0.3), 0.1), ((0.7, 0.4), 0.12), ((0.45, 0.75), 0.08)]
    t = []
    for i in range(n):
        for j in range(n):
            cx, cy = (i + 0.5) / n, (j + 0.5) / n
            if any((cx - hx) ** 2 + (cy - hy) ** 2 < r * r for (hx, hy), r in holes):
                continue
            a, b, c, d = i * (n + 1) + j, (i + 1) * (n + 1) + j, (i + 1) * (n + 1) + j + 1, i * (n + 1) + j + 1
            t += [[a, b, c], [a, c, d]]
    return p, np.array(t, dtype=np.uint32)


def many_parts():
    """Many parts: 6 x 6 x 3 overlapping boxes of random sizes, each turned at random."""
    rng = np.random.default_rng(8)
    parts = []
    for i in range(6):
        for j in range(6):
            for k in range(3):
                p, t = _meshes_box((0, 0, 0), tuple(rng.uniform(0.08, 0.22, 3)))
                p = (p - p.mean(axis=0)) @ _meshes.rotation(rng).T + np.array([i, j, k]) * 0.15
                parts.append((p, t))
    return _meshes.join(parts)


MADE = {'made_thin_rods': thin_rods, 'made_wavy_sheet': wavy_sheet, 'made_many_parts': many_parts}


# ---- rows ----------------------------------------------------------------------------------------

def longest_extent(mesh):
    p = mesh.positions()
    return float((p.max(axis=0) - p.min(axis=0)).max())


def target_resolution(mesh, n):
    """The grid resolution face-count targeting picks (32..512): two cells per target edge."""
    p, t = mesh.positions(), mesh.indices().astype(np.int64)
    area = 0.5 * np.linalg.norm(np.cross(p[t[:, 1]] - p[t[:, 0]], p[t[:, 2]] - p[t[:, 0]]), axis=1).sum()
    edge = max(math.sqrt(4.0 * area / (max(n, 16) * 1.7320508075688772)), 1e-12)
    return min(max(math.ceil(2.0 * max(longest_extent(mesh), 1e-12) / edge), 32), 512)


_PROXY_LINE = re.compile(r'^  proxy: \d+ vertices, (\d+) faces$', re.M)


def lod_resolutions(mesh, log, levels):
    """The grid resolution each LOD level used. The log holds one build per level, or two where the
    natural level came out at least as heavy as the level before: then the second build had the face
    target of three quarters of that level, on its grid."""
    built = [int(f) for f in _PROXY_LINE.findall(log)]
    out, previous, k = [], mesh.face_count, 0
    for level in range(1, levels):
        res = max(128 >> (level - 1), 8)
        faces = built[k]
        k += 1
        if faces >= previous and previous * 3 // 4 >= 16:
            res = target_resolution(mesh, previous * 3 // 4)
            faces = built[k]
            k += 1
        out.append(res)
        previous = faces
    return out


def timed(call):
    sink = {}
    with _meshes.stderr_to(sink):
        t0 = time.perf_counter()
        result = call()
        seconds = time.perf_counter() - t0
    return result, seconds, sink['text']


def warned(log):
    return 'warning:' in log


def rows_for(mesh, kinds):
    extent = longest_extent(mesh)
    if 'lod' in kinds:
        chain, seconds, log = timed(lambda: corvane.generate_lod_chain(mesh, levels=5))
        resolutions = lod_resolutions(mesh, log, 5)
        previous = mesh.face_count
        for level in range(1, 5):
            yield (f'lod {level}', chain[level], extent / resolutions[level - 1], ('<', previous), seconds / 4,
                   warned(log))
            previous = chain[level].face_count
    if 'target' in kinds:
        for n in (1000, 2000, 10000, 50000):
            proxy, seconds, log = timed(lambda: corvane.generate_proxy(mesh, target_faces=n))
            yield f'target {n}', proxy, extent / target_resolution(mesh, n), ('~', n), seconds, warned(log)
    if 'preset' in kinds:
        for preset, res in (('balanced', 128), ('high', 256)):
            proxy, seconds, log = timed(lambda: corvane.generate_proxy(mesh, quality=preset))
            yield preset, proxy, extent / res, None, seconds, warned(log)
    if 'adaptive' in kinds:
        proxy, seconds, log = timed(lambda: corvane.generate_proxy(mesh, remesh=5, adaptive_remesh=True))
        yield 'adaptive remesh=5', proxy, extent / 128, None, seconds, warned(log)
        proxy, seconds, log = timed(lambda: corvane.generate_proxy(mesh, target_faces=10000, adaptive_remesh=True))
        yield ('adaptive target 10000', proxy, extent / target_resolution(mesh, 10000), ('~', 10000), seconds,
               warned(log))


def topology_valid(r):
    return (r['closed'] and r['edge_manifold'] and r['nonmanifold_vertices'] == 0 and r.get('oriented', True)
            and r['volume'] > 0 and r['self_intersections'] == 0 and r['degenerate_triangles'] == 0)


def judge(proxy, mesh, cell, work):
    r = corvane.inspect(proxy, mesh)
    path = os.path.join(work, 'proxy.glb')
    corvane.save(proxy, path)
    back = corvane.inspect(corvane.load(path))
    valid, valid_glb = topology_valid(r), topology_valid(back)
    d = r['distance_to_reference']
    return {
        'valid': bool(valid and valid_glb),
        'why': ','.join(k for k, bad in [
            ('open', not r['closed']), ('nonmanifold', not r['edge_manifold'] or r['nonmanifold_vertices']),
            ('unoriented', not r.get('oriented', True) or r['volume'] <= 0),
            ('intersecting', r['self_intersections']), ('degenerate', r['degenerate_triangles']),
            ('glb', valid and not valid_glb)] if bad),
        'inside': r['inside'], 'mean': d['mean'] / cell, 'max': d['max'] / cell, 'faces': r['faces'],
    }


def meshes():
    paths = sorted(glob.glob(os.path.join(ARGS.mesh_dir, '*.obj')))
    items = [(os.path.splitext(os.path.basename(p))[0], p) for p in paths]
    if not ARGS.no_made:
        items += [(name, make) for name, make in MADE.items()]
    for name, source in items:
        if ARGS.only and name not in ARGS.only:
            continue
        if callable(source):
            p, t = source()
            yield name, corvane.Mesh.from_numpy(p, t)
        else:
            yield name, corvane.load(source)


def main():
    kinds = ARGS.rows.split(',')
    print(f'corvane from {corvane.__file__}')
    print('\n| mesh | row | valid | inside % | proxy->input mean / max (cells) | faces | target | off | s |')
    print('|---|---|---|---|---|---|---|---|---|')
    failures = []
    with tempfile.TemporaryDirectory() as work:
        for name, mesh in meshes():
            for row, proxy, cell, target, seconds, warning in rows_for(mesh, kinds):
                j = judge(proxy, mesh, cell, work)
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
                if warning:
                    bad.append('the log warned')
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
