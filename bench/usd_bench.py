#!/usr/bin/env python3
"""USD crate speed on one large mesh, as ratios against the real USD library in the same run.

  write: corvane.save(mesh, "x.usdc")  vs  Usd.Stage.CreateNew + UsdGeom.Mesh.Define + setting
         points, faceVertexCounts and faceVertexIndices from numpy + Save
  read:  corvane.load("x.usdc")        vs  Usd.Stage.Open + reading the three arrays into numpy
Both readers read the same file (the library's); ours is also timed on our own file. Target: ours
faster in both directions. Also prints both writers' file sizes.

usage: usd_bench.py [MESH.obj] [--runs N]
The mesh defaults to /tmp/armadillo_3m.obj (made by ../shared/meshes/subdivide.py, level 3).
"""
import argparse
import os
import tempfile
import time

import numpy as np

import corvane
from pxr import Usd, UsdGeom, Vt


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def pxr_write(path, positions, indices):
    stage = Usd.Stage.CreateNew(path)
    mesh = UsdGeom.Mesh.Define(stage, "/proxy")
    mesh.CreatePointsAttr(Vt.Vec3fArray.FromNumpy(positions.astype(np.float32)))
    mesh.CreateFaceVertexCountsAttr(Vt.IntArray.FromNumpy(np.full(len(indices), 3, dtype=np.int32)))
    mesh.CreateFaceVertexIndicesAttr(Vt.IntArray.FromNumpy(indices.astype(np.int32).ravel()))
    stage.Save()


def pxr_read(path):
    stage = Usd.Stage.Open(path)
    mesh = UsdGeom.Mesh(stage.GetPrimAtPath("/proxy"))
    points = np.asarray(mesh.GetPointsAttr().Get())
    counts = np.asarray(mesh.GetFaceVertexCountsAttr().Get())
    indices = np.asarray(mesh.GetFaceVertexIndicesAttr().Get())
    assert len(points) and len(counts) and len(indices)
    return points, counts, indices


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mesh", nargs="?", default="/tmp/armadillo_3m.obj")
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()

    mesh = corvane.load(args.mesh)
    positions, indices = mesh.positions(), mesh.indices()
    print(f"mesh: {args.mesh}: {mesh.vertex_count} vertices, {mesh.face_count} triangles; best of {args.runs}")

    with tempfile.TemporaryDirectory() as tmp:
        ours_path = os.path.join(tmp, "ours.usdc")
        theirs_path = os.path.join(tmp, "theirs.usdc")
        # Interleaved runs, so a busy moment of the machine hits both sides alike; best of each.
        times = {"ours_write": [], "theirs_write": [], "ours_read": [], "ours_read_own": [], "theirs_read": []}
        for _ in range(args.runs):
            times["ours_write"].append(timed(lambda: corvane.save(mesh, ours_path)))
            times["theirs_write"].append(timed(lambda: pxr_write(theirs_path, positions, indices)))
            times["ours_read"].append(timed(lambda: corvane.load(theirs_path)))
            times["theirs_read"].append(timed(lambda: pxr_read(theirs_path)))
            times["ours_read_own"].append(timed(lambda: corvane.load(ours_path)))
        ours_write, theirs_write, ours_read, ours_read_own, theirs_read = (
            min(times[k]) for k in ("ours_write", "theirs_write", "ours_read", "ours_read_own", "theirs_read"))

        back = corvane.load(theirs_path)
        assert np.array_equal(back.indices(), indices)
        p, _, i = pxr_read(ours_path)
        assert np.array_equal(i.reshape(-1, 3), indices.astype(np.int32))

        print(f"write .usdc: ours {ours_write:.3f} s, library {theirs_write:.3f} s, "
              f"ratio {theirs_write / ours_write:.2f}x (library time / ours)")
        print(f"read  .usdc: ours {ours_read:.3f} s (own file {ours_read_own:.3f} s), library {theirs_read:.3f} s, "
              f"ratio {theirs_read / ours_read:.2f}x (library time / ours)")
        print(f"file sizes: ours {os.path.getsize(ours_path):,} bytes, library {os.path.getsize(theirs_path):,} bytes")


if __name__ == "__main__":
    main()
