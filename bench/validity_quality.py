#!/usr/bin/env python3
"""Proxy validity on real and made inputs: for every mesh and voxel_res, the default proxy before and after
untangling (intersecting pairs, closed, edge-manifold, share of input surface samples inside, distances
proxy->input and input->proxy as mean / p99 / max in cells), then a cross-check of inspect's closed,
manifold, volume and containment figures against trimesh on the inputs and the proxies.

usage: validity_quality.py [MESH_DIR] [--res 64 128 256] [--build build/bench] [--skip-crosscheck]
"""
import argparse
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _meshes  # noqa: E402

MADE_DIR = '/tmp/corvane_validity_meshes'


def box(lo, hi):
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    p = np.array([[x0, y0, z0], [x1, y0, z0], [x1, y1, z0], [x0, y1, z0],
                  [x0, y0, z1], [x1, y0, z1], [x1, y1, z1], [x0, y1, z1]], dtype=np.float64)
    t = np.array([[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4],
                  [1, 2, 6], [1, 6, 5], [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]])
    return p, t


def made_meshes():
    """Inputs with thin parts, many parts, holes and creases, written as OBJ files."""
    os.makedirs(MADE_DIR, exist_ok=True)
    rng = np.random.default_rng(7)
    meshes = {}
    # Two thin plates a fraction of a cell apart (at voxel_res 128 a cell is 1/128 of the extent).
    meshes['thin_plates'] = _meshes.join([box((0, 0, 0), (1, 1, 0.004)), box((0, 0, 0.007), (1, 1, 0.011))])
    # 125 small tilted boxes on a grid, some touching.
    parts = []
    for i in range(5):
        for j in range(5):
            for k in range(5):
                p, t = box((-0.08, -0.03, -0.01), (0.08, 0.03, 0.01))
                parts.append((p @ _meshes.rotation(rng).T + [i * 0.2, j * 0.2, k * 0.2], t))
    meshes['many_parts'] = _meshes.join(parts)
    # An open sheet with square holes, gently curved.
    n = 40
    u, v = np.meshgrid(np.linspace(0, 1, n + 1), np.linspace(0, 1, n + 1), indexing='ij')
    p = np.stack([u.ravel(), v.ravel(), 0.2 * np.sin(3 * u.ravel()) * np.cos(2 * v.ravel())], axis=1)
    t = []
    for i in range(n):
        for j in range(n):
            if (i // 5) % 2 == 1 and (j // 5) % 2 == 1 and (i % 5) in (1, 2, 3) and (j % 5) in (1, 2, 3):
                continue  # holes
            a, b, c, d = i * (n + 1) + j, (i + 1) * (n + 1) + j, (i + 1) * (n + 1) + j + 1, i * (n + 1) + j + 1
            t += [[a, b, c], [a, c, d]]
    meshes['sheet_with_holes'] = (p, np.array(t))
    # A block with deep narrow grooves (creases) of several widths.
    parts = [box((0, 0, 0), (1, 1, 0.3))]
    for g, x in enumerate(np.linspace(0.1, 0.9, 8)):
        width = 0.002 * (g + 1)
        parts.append(box((x + width / 2, 0, 0.3), (x + 0.1 - width / 2, 1, 0.8)))
    meshes['deep_grooves'] = _meshes.join(parts)
    paths = []
    for name, (p, t) in meshes.items():
        path = os.path.join(MADE_DIR, name + '.obj')
        _meshes.write_obj(path, p, np.asarray(t))
        paths.append(path)
    return paths


def crosscheck(paths, res):
    """inspect against trimesh: closed and manifold (trimesh: watertight), volume, containment."""
    import corvane
    import trimesh
    print('\n| mesh | which | closed & manifold (inspect / trimesh) | volume (inspect / trimesh) | '
          'inside % (inspect / trimesh) |')
    print('|---|---|---|---|---|')
    mismatches = 0
    for path in paths:
        positions, triangles = _meshes.read_obj(path)
        mesh = corvane.Mesh.from_numpy(positions, triangles)
        proxy = corvane.generate_proxy(mesh, voxel_res=res)
        samples = _meshes.sample_surface(positions, triangles, 20000)
        for which, m in (('input', mesh), ('proxy', proxy)):
            r = corvane.inspect(m, reference=mesh) if which == 'proxy' else corvane.inspect(m)
            tm = trimesh.Trimesh(np.asarray(m.positions()), np.asarray(m.indices()).astype(np.int64), process=False)
            ours = r['closed'] and r['edge_manifold']
            theirs = bool(tm.is_watertight)
            inside = ''
            if which == 'proxy':
                t_inside = 100.0 * np.count_nonzero(tm.contains(samples)) / len(samples)
                inside = '%.3f / %.3f' % (100 * r['inside'], t_inside)
            print('| %s | %s | %s / %s | %.6g / %.6g | %s |' % (
                _meshes.name_of(path), which, ours, theirs, r['volume'], tm.volume, inside), flush=True)
            mismatches += ours != theirs
    return mismatches


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('mesh_dir', nargs='?', default=_meshes.DEFAULT_MESH_DIR)
    ap.add_argument('--res', type=int, nargs='+', default=[64, 128, 256])
    ap.add_argument('--build', default=os.path.join(_meshes.REPO, 'build', 'bench'))
    ap.add_argument('--skip-crosscheck', action='store_true')
    args = ap.parse_args()
    paths = _meshes.mesh_paths(args.mesh_dir) + made_meshes()
    tool = os.path.join(args.build, 'untangle_quality')
    print('| mesh | R | proxy | pairs | closed | manifold | inside % | proxy->input mean / p99 / max (cells) '
          '| input->proxy mean / p99 / max (cells) | untangle |')
    print('|---|---|---|---|---|---|---|---|---|---|')
    failures = []
    for res in args.res:
        for path in paths:
            out = subprocess.run([tool, str(res), path], check=True, capture_output=True, text=True).stdout
            sys.stdout.write(out)
            sys.stdout.flush()
            after = [l for l in out.splitlines() if '| after |' in l][0].split('|')
            if not (after[4].strip() == '0' and after[5].strip() == 'yes' and after[6].strip() == 'yes'
                    and float(after[7]) >= 99.9):
                failures.append((_meshes.name_of(path), res))
    print('\nrows failing (pairs left, open, non-manifold or < 99.9%% inside): %s' % (failures or 'none'))
    if not args.skip_crosscheck:
        print('\ncross-check mismatches: %d' % crosscheck(paths, 128))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
