#!/usr/bin/env python3
"""glTF scene reading speed: a GLB whose 10,000 nodes all place one mesh (with normals and UVs),
each with its own translation and rotation, as ratios against a plain copy of the arrays that
reading produces, in the same run.

  mesh:  corvane.load_scene("scene.glb")  (file, JSON, node walk, placement of every instance:
         positions and triangles; like load, it builds no corner attributes)
         vs fresh numpy copies of positions f64 V x 3 and triangles u32 T x 3
  full:  the reading of the command line's file run (corvane._read_for_info: also the corner
         normals through the inverse transpose and the corner UVs)
         vs fresh copies of those four arrays (normals f64 3T x 3, UVs f32 3T x 2 added)
Target: read at most 2x copy (memory speed). Medians of --runs rounds, interleaved.

usage: scene_read.py [--nodes N] [--subdivisions S] [--runs R]
"""
import argparse
import json
import os
import tempfile
import time

import numpy as np
import trimesh

import corvane


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def write_scene(path, nodes, subdivisions):
    """One icosphere primitive (POSITION, NORMAL, TEXCOORD_0, u32 indices) and `nodes` nodes that
    all name it, in a grid with a rotation each."""
    sphere = trimesh.creation.icosphere(subdivisions=subdivisions)
    positions = sphere.vertices.astype(np.float32)
    normals = sphere.vertex_normals.astype(np.float32)
    uvs = (positions[:, :2] * 0.5 + 0.5).astype(np.float32)
    indices = sphere.faces.astype(np.uint32)
    blocks = [positions.tobytes(), normals.tobytes(), uvs.tobytes(), indices.tobytes()]
    views, offset = [], 0
    for b in blocks:
        views.append({"buffer": 0, "byteOffset": offset, "byteLength": len(b)})
        offset += len(b)
    n = len(positions)
    accessors = [
        {"bufferView": 0, "componentType": 5126, "count": n, "type": "VEC3",
         "min": positions.min(axis=0).tolist(), "max": positions.max(axis=0).tolist()},
        {"bufferView": 1, "componentType": 5126, "count": n, "type": "VEC3"},
        {"bufferView": 2, "componentType": 5126, "count": n, "type": "VEC2"},
        {"bufferView": 3, "componentType": 5125, "count": indices.size, "type": "SCALAR"},
    ]
    side = int(np.ceil(np.sqrt(nodes)))
    rng = np.random.default_rng(7)
    node_list = []
    for k in range(nodes):
        q = rng.normal(size=4)
        q /= np.linalg.norm(q)
        node_list.append({"mesh": 0, "translation": [3.0 * (k % side), 3.0 * (k // side), 0.0],
                          "rotation": q.tolist()})
    doc = {"asset": {"version": "2.0"}, "buffers": [{"byteLength": offset}], "bufferViews": views,
           "accessors": accessors,
           "meshes": [{"primitives": [{"attributes": {"POSITION": 0, "NORMAL": 1, "TEXCOORD_0": 2},
                                       "indices": 3}]}],
           "nodes": node_list, "scenes": [{"nodes": list(range(nodes))}], "scene": 0}
    text = json.dumps(doc, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 4)
    binary = b"".join(blocks)
    binary += b"\0" * (-len(binary) % 4)
    with open(path, "wb") as f:
        f.write(b"glTF" + (2).to_bytes(4, "little") + (28 + len(text) + len(binary)).to_bytes(4, "little"))
        f.write(len(text).to_bytes(4, "little") + b"JSON" + text)
        f.write(len(binary).to_bytes(4, "little") + b"BIN\0" + binary)
    return n * nodes, len(indices) * nodes


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=10000)
    ap.add_argument("--subdivisions", type=int, default=2)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "scene.glb")
        vertices, triangles = write_scene(path, args.nodes, args.subdivisions)
        size = os.path.getsize(path)
        print(f"scene: {args.nodes} nodes, {vertices} vertices, {triangles} triangles, {size / 1e6:.1f} MB file")
        sources = [np.ones((vertices, 3)), np.ones((triangles, 3), dtype=np.uint32),
                   np.ones((3 * triangles, 3)), np.ones((3 * triangles, 2), dtype=np.float32)]
        mesh = corvane.load_scene(path)
        assert (mesh.vertex_count, mesh.face_count) == (vertices, triangles)
        del mesh
        for label, read_fn, arrays in (("mesh", lambda: corvane.load_scene(path), sources[:2]),
                                       ("full", lambda: corvane._read_for_info(path), sources)):
            out_bytes = sum(a.nbytes for a in arrays)
            read, copy = [], []
            for _ in range(args.runs):
                read.append(timed(read_fn))
                copy.append(timed(lambda: [a.copy() for a in arrays]))
            r, c = float(np.median(read)), float(np.median(copy))
            print(f"{label}: output arrays {out_bytes / 1e6:.0f} MB; read {r:.3f} s, copy {c:.3f} s; "
                  f"ratio read/copy {r / c:.2f} (target <= 2)")


if __name__ == "__main__":
    main()
