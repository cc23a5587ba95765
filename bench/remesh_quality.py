#!/usr/bin/env python3
"""Remeshing on real inputs: face counts reached for target_faces N, and the quality of remeshed
proxies (quality="balanced" and target_faces=10000) against the unremeshed proxy at the same grid.

For every sample mesh:
- target_faces N for N in 2,000 / 10,000 / 50,000: faces reached, deviation from N, and which step
  decided the count (the face-count stop, the iteration limit, cleanup or the remesh sealing), read
  from the log;
- balanced and target_faces=10000: closed, edge-manifold and oriented; share of 20,000 input surface
  samples inside (>= 99.9%); mean and max distance of the remeshed vertices to the unremeshed proxy in
  cells (mean < 0.5); the minimum triangle angle and the share of triangles with an angle below 20
  degrees, beside the same figures for the unremeshed proxy;
- generate_lod_chain with its defaults: faces per level, and whether any level has more than the one
  before it.

usage: remesh_quality.py [MESH_DIR] [--only NAME ...] [--samples 20000]
"""
import argparse
import math
import os
import re
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _meshes  # noqa: E402
from proxy_quality import CONTAINED_MIN, contained_percent, topology  # noqa: E402

TARGETS = (2000, 10000, 50000)


class CapturedStderr:
    """Captures what the module writes to file descriptor 2 (its log) while the block runs."""

    def __enter__(self):
        self.file = tempfile.TemporaryFile()
        self.saved = os.dup(2)
        os.dup2(self.file.fileno(), 2)
        return self

    def __exit__(self, *exc):
        os.dup2(self.saved, 2)
        os.close(self.saved)
        self.file.seek(0)
        self.text = self.file.read().decode()
        self.file.close()


def run(mesh, **options):
    with CapturedStderr() as cap:
        start = time.perf_counter()
        proxy = mesh_proxy(mesh, options)
        seconds = time.perf_counter() - start
    return proxy, cap.text, seconds


def mesh_proxy(mesh, options):
    import corvane
    return corvane.generate_proxy(mesh, **options)


def target_resolution(positions, triangles, n):
    """The grid resolution face-count targeting picks (same formula as the module)."""
    extent = float((positions.max(axis=0) - positions.min(axis=0)).max())
    p = positions[triangles.astype(np.int64)]
    area = 0.5 * np.linalg.norm(np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), axis=1).sum()
    edge = max(math.sqrt(4.0 * area / (max(n, 16) * 1.7320508075688772)), 1e-12)
    return min(max(math.ceil(2.0 * max(extent, 1e-12) / edge), 32), 512)


ITER = re.compile(r'^    Iter (\d+): (\d+) splits, (\d+) collapses, (\d+) flips, (\d+) -> (\d+) tris$', re.M)
HEAD = re.compile(r'^    Remeshing: .*, (\d+) iterations$', re.M)
CLEANUP = re.compile(r'^    Cleanup: removed (\d+) bad triangles$', re.M)
SEALED = re.compile(r'^  sealed (\d+) remesh pinholes$', re.M)


def decided_by(log, target, faces):
    """Which step fixed the face count, from the remesher's log lines."""
    iters = ITER.findall(log)
    limit = int(HEAD.search(log).group(1))
    first_after = int(iters[0][4]) if iters else 0
    last = iters[-1]
    after = int(last[5])
    notes = []
    if target * 1.15 >= after:
        notes.append('face-count stop at iter %s' % last[0] if int(last[0]) > 1 or first_after > target * 1.15
                     else 'estimate (below target after iter 1)')
    elif int(last[1]) + int(last[2]) + int(last[3]) == 0:
        notes.append('no-change stop at iter %s' % last[0])
    elif int(last[0]) == limit:
        notes.append('iteration limit (%d) with %s collapses left in the last' % (limit, last[2]))
    m = CLEANUP.search(log)
    if m:
        notes.append('cleanup -%s' % m.group(1))
    m = SEALED.search(log)
    if m:
        notes.append('sealing +%s loops' % m.group(1))
    if faces != after:
        notes.append('%d -> %d after cleanup/sealing' % (after, faces))
    return '; '.join(notes)


def area(positions, triangles):
    p = positions[triangles.astype(np.int64)]
    return 0.5 * float(np.linalg.norm(np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), axis=1).sum())


def angles(positions, triangles):
    p = positions[triangles.astype(np.int64)]
    out = []
    for k in range(3):
        u = p[:, (k + 1) % 3] - p[:, k]
        v = p[:, (k + 2) % 3] - p[:, k]
        c = np.einsum('ij,ij->i', u, v) / np.maximum(np.linalg.norm(u, axis=1) * np.linalg.norm(v, axis=1), 1e-300)
        out.append(np.degrees(np.arccos(np.clip(c, -1.0, 1.0))))
    a = np.min(np.stack(out, axis=1), axis=1)
    return float(a.min()), 100.0 * float(np.count_nonzero(a < 20.0)) / len(a)


def distance_cells(points, ref_positions, ref_triangles, cell, count=5000, candidates=16):
    """Mean and max distance (in cells) from up to `count` of the points to the reference surface:
    exact point-triangle distances to the triangles with the nearest centroids."""
    from scipy.spatial import cKDTree
    from trimesh.triangles import closest_point
    rng = np.random.default_rng(2)
    pick = points if len(points) <= count else points[rng.choice(len(points), count, replace=False)]
    tri = ref_positions[ref_triangles.astype(np.int64)]
    _, near = cKDTree(tri.mean(axis=1)).query(pick, k=min(candidates, len(tri)))
    near = near.reshape(len(pick), -1)
    q = np.repeat(pick, near.shape[1], axis=0)
    c = closest_point(tri[near.ravel()], q)
    d = np.linalg.norm(c - q, axis=1).reshape(near.shape).min(axis=1)
    return float(d.mean()) / cell, float(d.max()) / cell


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('mesh_dir', nargs='?', default=_meshes.DEFAULT_MESH_DIR)
    ap.add_argument('--only', nargs='+')
    ap.add_argument('--samples', type=int, default=20000)
    args = ap.parse_args()
    import corvane

    meshes = []
    for path in _meshes.mesh_paths(args.mesh_dir):
        name = _meshes.name_of(path)
        if args.only and name not in args.only:
            continue
        positions, triangles = _meshes.read_obj(path)
        meshes.append((name, positions, triangles, corvane.Mesh.from_numpy(positions, triangles)))

    print('Face counts for target_faces=N')
    # area ratio: proxy surface area over input surface area. The estimate sizes the edges from the
    # input's area, so a proxy with more area (both sides of an open sheet, hidden inner parts
    # dropped, ...) gets proportionally more or fewer faces at the estimated edge length.
    head = '%-20s %7s %5s %8s %7s %6s %8s  %s' % ('mesh', 'N', 'R', 'faces', 'dev%', 'area', 'seconds',
                                                 'decided by')
    print(head)
    print('-' * len(head))
    misses = 0
    for name, positions, triangles, mesh in meshes:
        for n in TARGETS:
            proxy, log, seconds = run(mesh, target_faces=n)
            faces = int(np.asarray(proxy.indices()).shape[0])
            dev = 100.0 * (faces - n) / n
            misses += abs(dev) > 15.0
            ratio = area(np.asarray(proxy.positions()), np.asarray(proxy.indices())) / area(positions, triangles)
            print('%-20s %7d %5d %8d %+7.1f %6.2f %8.2f  %s' % (
                name, n, target_resolution(positions, triangles, n), faces, dev, ratio, seconds,
                decided_by(log, n, faces)), flush=True)
    print('%d of %d counts outside 15%% of N\n' % (misses, len(meshes) * len(TARGETS)))

    print('Quality of remeshed proxies (distance to the unremeshed proxy at the same grid, in cells)')
    head = '%-20s %-10s %4s %8s %6s %8s %10s %9s %8s %7s %7s %11s' % (
        'mesh', 'run', 'R', 'faces', 'closed', 'manifold', 'contained%', 'mean dist', 'max dist',
        'min ang', '<20deg%', 'plain <20%')
    print(head)
    print('-' * len(head))
    failures = []
    for name, positions, triangles, mesh in meshes:
        samples = _meshes.sample_surface(positions, triangles, args.samples)
        extent = float((positions.max(axis=0) - positions.min(axis=0)).max())
        for label, options, res in (('balanced', dict(quality='balanced'), 128),
                                    ('faces10k', dict(target_faces=10000),
                                     target_resolution(positions, triangles, 10000))):
            plain, _, _ = run(mesh, voxel_res=res, remesh=0)
            proxy, _, _ = run(mesh, **options)
            pp, pt = np.asarray(proxy.positions()), np.asarray(proxy.indices())
            qp, qt = np.asarray(plain.positions()), np.asarray(plain.indices())
            topo = topology(pt)
            closed = topo['open'] == 0
            manifold = closed and topo['nonmanifold'] == 0 and topo['flipped'] == 0 and topo['repeated'] == 0
            inside = contained_percent(pp, pt, samples)
            mean_d, max_d = distance_cells(pp, qp, qt, extent / res)
            min_angle, below = angles(pp, pt)
            _, plain_below = angles(qp, qt)
            print('%-20s %-10s %4d %8d %6s %8s %10.3f %9.3f %8.3f %7.2f %7.2f %11.2f' % (
                name, label, res, len(pt), 'yes' if closed else 'NO', 'yes' if manifold else 'NO', inside,
                mean_d, max_d, min_angle, below, plain_below), flush=True)
            if not (manifold and inside >= CONTAINED_MIN and mean_d < 0.5):
                failures.append((name, label))
    print('failing rows: %s\n' % (', '.join('%s/%s' % f for f in failures) if failures else 'none'))

    print('LOD chain (defaults: levels 4, base_res 128, remesh 3): faces per level')
    increasing = 0
    for name, positions, triangles, mesh in meshes:
        with CapturedStderr():
            chain = corvane.generate_lod_chain(mesh)
        faces = [int(np.asarray(m.indices()).shape[0]) for m in chain]
        grows = any(b > a for a, b in zip(faces[1:], faces[2:]))
        increasing += grows
        print('%-20s %s%s' % (name, ' -> '.join(str(f) for f in faces), '   (a level has more faces)' if grows
                              else ''))
    print('levels with more faces than the level before: %s' % ('none' if increasing == 0 else increasing))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
