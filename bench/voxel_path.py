#!/usr/bin/env python3
"""The voxel path (use_sdf=False): proxy quality over the sample meshes, and its speed and peak memory
against the signed-distance path on the 3.3M-triangle armadillo.

usage: voxel_path.py [MESH_DIR] [--mode all|quality|speed] [--res 64 128] [--speed-res 256]
                     [--samples 20000] [--work DIR]

quality: for every mesh and voxel_res, default options with use_sdf=False: vertex and face counts, open
(boundary) and non-manifold edges that remain (the path has no pinhole sealing), the share of input surface
samples inside the proxy with the default shrink-fit and without it (project=0), and the distance from the
proxy vertices to the input surface in voxels after the shrink-fit (and without it).
speed: the same options on both paths, each in its own process: seconds, peak RSS and stage times.
"""
import argparse
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _meshes  # noqa: E402
import proxy_quality  # noqa: E402
from proxy_vs_openvdb import stderr_to  # noqa: E402
import proxy_scaling  # noqa: E402


def surface_distance(points, positions, triangles, k=16, samples=400000, chunk=200000):
    """Distance from each point to the input surface: the nearest point (trimesh's closest point on a
    triangle) over candidate triangles, namely those around the point's k nearest input vertices and those
    holding its 4 nearest of `samples` area-weighted surface samples (which finds large triangles whose
    corners are all far away). Never below the true distance; exact unless the nearest triangle is neither
    next to a near vertex nor under a near sample."""
    import trimesh
    from scipy.spatial import cKDTree
    if len(points) == 0:
        return np.zeros(0)
    tri = triangles.astype(np.int64)
    # Triangles around each vertex, padded with the vertex's last triangle (or triangle 0).
    corner_vertex = tri.ravel()
    order = np.argsort(corner_vertex, kind='stable')
    counts = np.bincount(corner_vertex, minlength=len(positions))
    starts = np.concatenate([[0], np.cumsum(counts)[:-1]])
    width = max(int(counts.max()), 1)
    pick = starts[:, None] + np.minimum(np.arange(width)[None, :], np.maximum(counts[:, None] - 1, 0))
    around = np.where(counts[:, None] > 0, order[np.minimum(pick, len(order) - 1)] // 3, 0)

    _, near = cKDTree(positions).query(points, k=min(k, len(positions)))
    cand = around[near.reshape(len(points), -1)].reshape(len(points), -1)
    # Surface samples with the triangle each lies on (same draw as _meshes.sample_surface).
    p = positions[tri]
    area = 0.5 * np.linalg.norm(np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), axis=1)
    if area.sum() > 0:
        rng = np.random.default_rng(7)
        on = rng.choice(len(tri), size=samples, p=area / area.sum())
        u, v = rng.random(samples), rng.random(samples)
        flip = u + v > 1.0
        u[flip], v[flip] = 1.0 - u[flip], 1.0 - v[flip]
        t = p[on]
        spots = t[:, 0] + u[:, None] * (t[:, 1] - t[:, 0]) + v[:, None] * (t[:, 2] - t[:, 0])
        _, hit = cKDTree(spots).query(points, k=4)
        cand = np.concatenate([cand, on[hit.reshape(len(points), -1)]], axis=1)

    out = np.empty(len(points))
    per_point = cand.shape[1]
    step = max(1, chunk // per_point)
    for b in range(0, len(points), step):
        c = cand[b:b + step].reshape(-1)
        q = np.repeat(points[b:b + step], per_point, axis=0)
        closest = trimesh.triangles.closest_point(p[c], q)
        out[b:b + step] = np.linalg.norm(closest - q, axis=1).reshape(-1, per_point).min(axis=1)
    return out


def quality(args):
    import corvane
    from scipy.spatial import cKDTree
    head = '%-16s %4s %8s %9s %9s %5s %6s %7s %6s %9s %9s %13s %8s %13s %7s' % (
        'mesh', 'R', 'in tris', 'out verts', 'out faces', 'open', 'non-mf', 'flipped', 'closed',
        'contained', 'cont. p=0', 'dist med/max', 'vert max', 'p=0 med/max', 'seconds')
    print(head)
    print('-' * len(head))
    for path in _meshes.mesh_paths(args.mesh_dir):
        name = _meshes.name_of(path)
        positions, triangles = _meshes.read_obj(path)
        mesh = corvane.Mesh.from_numpy(positions, triangles)
        samples = _meshes.sample_surface(positions, triangles, args.samples)
        extent = (positions.max(axis=0) - positions.min(axis=0)).max()
        for res in args.res:
            voxel = extent / res
            with stderr_to({}):  # the stage log stays out of the table
                start = time.perf_counter()
                proxy = corvane.generate_proxy(mesh, voxel_res=res, use_sdf=False)
                seconds = time.perf_counter() - start
                unfitted = corvane.generate_proxy(mesh, voxel_res=res, use_sdf=False, project=0)
            pp, pt = np.asarray(proxy.positions()), np.asarray(proxy.indices())
            up, ut = np.asarray(unfitted.positions()), np.asarray(unfitted.indices())
            topo = proxy_quality.topology(pt)
            closed = topo['open'] == 0 and topo['nonmanifold'] == 0 and topo['flipped'] == 0
            inside = proxy_quality.contained_percent(pp, pt, samples)
            inside0 = proxy_quality.contained_percent(up, ut, samples)
            d = surface_distance(pp, positions, triangles) / voxel
            d0 = surface_distance(up, positions, triangles) / voxel
            dv = cKDTree(positions).query(pp)[0] / voxel if len(pp) else np.zeros(1)
            print('%-16s %4d %8d %9d %9d %5d %6d %7d %6s %8.2f%% %8.2f%% %6.2f/%6.2f %8.2f %6.2f/%6.2f %7.2f' % (
                name, res, len(triangles), len(pp), len(pt), topo['open'], topo['nonmanifold'],
                topo['flipped'], 'yes' if closed else 'NO', inside, inside0, np.median(d), d.max(), dv.max(),
                np.median(d0), d0.max(), seconds), flush=True)
    print('\nopen = edges of one triangle, non-mf = edges of three or more, flipped = directed edges used '
          'twice; contained = share of %d input surface samples inside the proxy (ray parity); dist = '
          'distance from proxy vertices to the input surface in voxels (voxel = longest extent / R; from '
          'candidate triangles, never below the true distance: see surface_distance); vert = distance to the nearest input '
          'vertex, which the shrink-fit moves towards by at most 2 voxels; p=0 = the same run without the '
          'shrink-fit' % args.samples)


def speed(args):
    os.makedirs(args.work, exist_ok=True)
    positions, triangles = _meshes.read_obj(_meshes.subdivided(args.mesh_dir, 3))
    npz = proxy_scaling.cache_arrays(args.work, 'armadillo_l3', positions, triangles)
    del positions
    res = args.speed_res
    runs = []
    for label, options in (('voxel (use_sdf=False)', dict(use_sdf=False)), ('signed distance', {})):
        rec = proxy_scaling.measure(npz, res, options)
        runs.append((label, rec))
        print('  done %s' % label, flush=True)
    print('\narmadillo, %d triangles, voxel_res %d, default options otherwise (each path in its own process)'
          % (len(triangles), res))
    head = '%-22s %9s %9s %9s %9s' % ('path', 'seconds', 'faces', 'base MB', 'peak MB')
    print(head)
    print('-' * len(head))
    for label, rec in runs:
        if 'seconds' not in rec or 'error' in rec:
            print('%-22s %s (exit %s)' % (label, rec.get('error', 'killed or crashed'), rec.get('exit')))
            continue
        print('%-22s %9.2f %9d %9.0f %9.0f' % (label, rec['seconds'], rec['faces'], rec['base_kb'] / 1024,
                                              rec['peak_kb'] / 1024))
    for label, rec in runs:
        stages = rec.get('stages', [])
        if 'seconds' in rec:
            stages = stages + [('outside stages', rec['seconds'] - sum(t for _, t in stages))]
        print('  %-22s %s' % (label, proxy_scaling.short_stages(stages)))
    (_, voxel), (_, sdf) = runs
    if 'seconds' in voxel and 'seconds' in sdf:
        print('\nvoxel / signed-distance time: %.3f (the voxel path takes %.1f%% of the time); '
              'peak memory ratio %.3f' % (voxel['seconds'] / sdf['seconds'], 100 * voxel['seconds'] / sdf['seconds'],
                                          voxel['peak_kb'] / sdf['peak_kb']))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('mesh_dir', nargs='?', default=_meshes.DEFAULT_MESH_DIR)
    ap.add_argument('--mode', choices=['all', 'quality', 'speed'], default='all')
    ap.add_argument('--res', type=int, nargs='+', default=[64, 128])
    ap.add_argument('--speed-res', type=int, default=256)
    ap.add_argument('--samples', type=int, default=20000)
    ap.add_argument('--work', default=os.path.join(tempfile.gettempdir(), 'corvane_bench'),
                    help='where input arrays are cached between runs')
    args = ap.parse_args()
    if args.mode in ('all', 'quality'):
        quality(args)
    if args.mode in ('all', 'speed'):
        speed(args)
    return 0


if __name__ == '__main__':
    sys.exit(main())
