#!/usr/bin/env python3
"""File-layer speed on one large mesh, as ratios against references measured in the same run.

  read_obj  vs tinyobjloader's LoadObj alone   (C++ program io_obj_bench; target <= 1.3x)
  write_obj vs trimesh export_obj + write      (target: at least 3x faster)
  read_gltf vs reading the GLB and copying its binary chunk   (target <= 2x)

usage: io_bench.py [MESH.obj] [--obj-bench PATH] [--runs N]
The mesh defaults to /tmp/armadillo_3m.obj (made by ../shared/meshes/subdivide.py, level 3).
"""
import argparse
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

import corvane

ROOT = pathlib.Path(__file__).resolve().parent.parent


def best_of(runs, fn):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def copy_binary_chunk(path):
    data = pathlib.Path(path).read_bytes()
    json_length = struct.unpack_from("<I", data, 12)[0]
    offset = 20 + json_length
    bin_length = struct.unpack_from("<I", data, offset)[0]
    return bytearray(memoryview(data)[offset + 8:offset + 8 + bin_length])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mesh", nargs="?", default="/tmp/armadillo_3m.obj")
    ap.add_argument("--obj-bench", default=str(ROOT / "build" / "io-bench" / "io_obj_bench"))
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()

    start = time.perf_counter()
    mesh = corvane.load(args.mesh)
    print(f"mesh: {args.mesh}: {mesh.vertex_count} vertices, {mesh.face_count} triangles "
          f"(first load {time.perf_counter() - start:.2f} s)")

    # read_obj against LoadObj alone, both in C++ on the same file.
    if os.path.exists(args.obj_bench):
        out = subprocess.run([args.obj_bench, args.mesh, str(args.runs)], capture_output=True, text=True,
                             check=True).stdout
        print(out.rstrip())
    else:
        print(f"read_obj: {args.obj_bench} not built (configure with -DCORVANE_BUILD_BENCH=ON)")

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)

        # write_obj against trimesh's exporter writing the same mesh.
        import trimesh
        tm = trimesh.Trimesh(vertices=mesh.positions(), faces=mesh.indices(), process=False)

        def trimesh_write():
            text = trimesh.exchange.obj.export_obj(tm, include_normals=False, include_color=False,
                                                   include_texture=False)
            with open(tmp / "peer.obj", "w") as f:
                f.write(text)

        ours = best_of(args.runs, lambda: corvane.save(mesh, str(tmp / "ours.obj")))
        peer = best_of(max(1, args.runs - 1), trimesh_write)
        print(f"write_obj       {ours:8.3f} s   trimesh export_obj + write {peer:8.3f} s   "
              f"speed-up {peer / ours:.1f}x")

        # read_gltf against the least any GLB reader does: read the file and copy its binary chunk.
        glb = str(tmp / "mesh.glb")
        corvane.save(mesh, glb)
        ref = best_of(args.runs, lambda: copy_binary_chunk(glb))
        ours = best_of(args.runs, lambda: corvane.load(glb))
        print(f"read_gltf (GLB) {ours:8.3f} s   read + copy binary chunk {ref:8.3f} s   "
              f"ratio {ours / ref:.2f}")


if __name__ == "__main__":
    sys.exit(main())
