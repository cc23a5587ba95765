#!/usr/bin/env python3
"""Proxy quality on real inputs: for every mesh and voxel_res, is the default proxy closed, edge-manifold
and consistently oriented, free of repeated indices, and does it contain the input surface?

usage: proxy_quality.py [MESH_DIR] [--res 64 128 256] [--samples 20000] [--only NAME ...] [--selftest]
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _meshes  # noqa: E402

CONTAINED_MIN = 99.9  # percent of input surface samples that must lie inside the proxy


def topology(triangles):
    """Edge statistics of a triangle list: open edges (one triangle), non-manifold edges (three or
    more), directed edges used twice (inconsistent orientation), and triangles with a repeated index."""
    t = np.asarray(triangles, dtype=np.int64).reshape(-1, 3)
    repeated = int(np.count_nonzero((t[:, 0] == t[:, 1]) | (t[:, 1] == t[:, 2]) | (t[:, 2] == t[:, 0])))
    if len(t) == 0:
        return dict(open=0, nonmanifold=0, flipped=0, repeated=0)
    e = np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]])
    e = e[e[:, 0] != e[:, 1]]  # a repeated index is counted above, not as an edge
    n = int(t.max()) + 1
    undirected = np.minimum(e[:, 0], e[:, 1]) * n + np.maximum(e[:, 0], e[:, 1])
    _, ucount = np.unique(undirected, return_counts=True)
    _, dcount = np.unique(e[:, 0] * n + e[:, 1], return_counts=True)
    return dict(open=int(np.count_nonzero(ucount == 1)),
                nonmanifold=int(np.count_nonzero(ucount > 2)),
                flipped=int(np.count_nonzero(dcount > 1)),
                repeated=repeated)


def contained_percent(proxy_positions, proxy_triangles, points):
    """Share of the points inside the proxy, by trimesh's ray-parity point-in-mesh test."""
    import trimesh
    if len(proxy_triangles) == 0:
        return 0.0
    tm = trimesh.Trimesh(proxy_positions, proxy_triangles.astype(np.int64), process=False)
    return 100.0 * float(np.count_nonzero(tm.contains(points))) / len(points)


def selftest():
    """Runs the checks on trimesh primitives with known defects, so a broken check shows up."""
    import trimesh
    box = trimesh.creation.box()
    sphere = trimesh.creation.icosphere(subdivisions=3)
    v, f = np.asarray(box.vertices), np.asarray(box.faces)
    fin = np.vstack([f, [[f[0, 0], f[0, 1], len(v)]]])
    cases = [
        ('closed box', f, dict(open=0, nonmanifold=0, flipped=0, repeated=0)),
        ('face removed', f[1:], dict(open=3, nonmanifold=0, flipped=0, repeated=0)),
        ('face flipped', np.vstack([f[:1, ::-1], f[1:]]), dict(open=0, nonmanifold=0, flipped=3, repeated=0)),
        ('fin on an edge', fin, dict(open=2, nonmanifold=1, flipped=1, repeated=0)),
        ('repeated index', np.vstack([f, [[0, 0, 1]]]), dict(open=0, nonmanifold=1, flipped=2, repeated=1)),
    ]
    ok = True
    for name, tris, want in cases:
        got = topology(tris)
        ok &= got == want
        print('%-16s %s %s' % (name, 'ok' if got == want else 'FAIL', got))
    samples = _meshes.sample_surface(np.asarray(sphere.vertices), np.asarray(sphere.faces), 2000)
    inner = contained_percent(np.asarray(sphere.vertices) * 1.05, np.asarray(sphere.faces), samples)
    outer = contained_percent(np.asarray(sphere.vertices) * 0.95, np.asarray(sphere.faces), samples)
    ok &= inner == 100.0 and outer == 0.0
    print('containment      %s inside a 5%% larger sphere: %.1f%%, inside a 5%% smaller one: %.1f%%'
          % ('ok' if inner == 100.0 and outer == 0.0 else 'FAIL', inner, outer))
    return ok


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('mesh_dir', nargs='?', default=_meshes.DEFAULT_MESH_DIR)
    ap.add_argument('--res', type=int, nargs='+', default=[64, 128, 256])
    ap.add_argument('--samples', type=int, default=20000)
    ap.add_argument('--only', nargs='+', help='mesh names to run (default: all)')
    ap.add_argument('--selftest', action='store_true', help='check the checks on known shapes and stop')
    args = ap.parse_args()
    if args.selftest:
        sys.exit(0 if selftest() else 1)

    import corvane
    head = '%-16s %5s %8s %9s %9s %6s %8s %8s %10s %8s' % (
        'mesh', 'R', 'in tris', 'out verts', 'out faces', 'closed', 'manifold', 'repeated',
        'contained%', 'seconds')
    print(head)
    print('-' * len(head))
    failures = []
    for path in _meshes.mesh_paths(args.mesh_dir):
        name = _meshes.name_of(path)
        if args.only and name not in args.only:
            continue
        positions, triangles = _meshes.read_obj(path)
        mesh = corvane.Mesh.from_numpy(positions, triangles)
        samples = _meshes.sample_surface(positions, triangles, args.samples)
        for res in args.res:
            start = time.perf_counter()
            proxy = corvane.generate_proxy(mesh, voxel_res=res)
            seconds = time.perf_counter() - start
            pp, pt = np.asarray(proxy.positions()), np.asarray(proxy.indices())
            topo = topology(pt)
            closed = topo['open'] == 0
            manifold = closed and topo['nonmanifold'] == 0 and topo['flipped'] == 0
            inside = contained_percent(pp, pt, samples)
            print('%-16s %5d %8d %9d %9d %6s %8s %8d %10.3f %8.2f' % (
                name, res, len(triangles), len(pp), len(pt), 'yes' if closed else 'NO',
                'yes' if manifold else 'NO', topo['repeated'], inside, seconds), flush=True)
            if not (manifold and topo['repeated'] == 0 and inside >= CONTAINED_MIN):
                failures.append((name, res, topo, inside))
    if failures:
        print('\nfailing rows:')
        for name, res, topo, inside in failures:
            print('  %s R=%d: %d open edges, %d non-manifold edges, %d doubly used directed edges, '
                  '%d repeated-index triangles, %.3f%% contained' % (
                      name, res, topo['open'], topo['nonmanifold'], topo['flipped'], topo['repeated'],
                      inside))
    else:
        print('\nall rows pass (closed, edge-manifold, oriented, no repeated index, >= %.1f%% contained)'
              % CONTAINED_MIN)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
