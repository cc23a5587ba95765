"""load_scene on a USD crate scene against the USD library itself.

The scene, written by the library (usd-core): 10,000 instanceable prims referencing ten
prototypes, and 1,000 distinct meshes, each placed by its own transform. The reference is the
library opening the file and gathering every mesh's points into world space with numpy
(UsdGeom.XformCache, instance proxies included). Prints the medians of several alternating rounds
and their ratio; the target is load_scene at most 0.5x the reference.

    python bench/usd_scene.py [--instances 10000] [--distinct 1000] [--rounds 7] [--keep DIR]
"""
import argparse
import gc
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import corvane
from pxr import Gf, Sdf, Usd, UsdGeom, Vt


def sphere_points(rings=8, segments=12, radius=1.0):
    pts = [(0.0, 0.0, radius)]
    for r in range(1, rings):
        th = np.pi * r / rings
        for s in range(segments):
            ph = 2 * np.pi * s / segments
            pts.append((radius * np.sin(th) * np.cos(ph), radius * np.sin(th) * np.sin(ph), radius * np.cos(th)))
    pts.append((0.0, 0.0, -radius))
    counts, idx = [], []
    for s in range(segments):
        counts.append(3)
        idx += [0, 1 + s, 1 + (s + 1) % segments]
    for r in range(rings - 2):
        a, b = 1 + r * segments, 1 + (r + 1) * segments
        for s in range(segments):
            counts.append(4)
            idx += [a + s, b + s, b + (s + 1) % segments, a + (s + 1) % segments]
    last, a = len(pts) - 1, 1 + (rings - 2) * segments
    for s in range(segments):
        counts.append(3)
        idx += [last, a + (s + 1) % segments, a + s]
    return np.array(pts), counts, idx


def write_scene(path, instances, distinct):
    """The scene through the library's layer API (its stage API takes minutes for 11,000 prims)."""
    rng = np.random.default_rng(7)
    pts, counts, idx = sphere_points()
    layer = Sdf.Layer.CreateNew(str(path))

    def attribute(spec, name, type_name, value, uniform=False):
        a = Sdf.AttributeSpec(spec, name, type_name,
                              variability=Sdf.VariabilityUniform if uniform else Sdf.VariabilityVarying)
        a.default = value

    def prim(path, type_name, specifier=Sdf.SpecifierDef):
        spec = Sdf.CreatePrimInLayer(layer, path)
        spec.specifier = specifier
        if type_name:
            spec.typeName = type_name
        return spec

    def mesh(path, points):
        spec = prim(path, "Mesh")
        attribute(spec, "points", Sdf.ValueTypeNames.Point3fArray, Vt.Vec3fArray.FromNumpy(points.astype(np.float32)))
        attribute(spec, "faceVertexCounts", Sdf.ValueTypeNames.IntArray, Vt.IntArray(counts))
        attribute(spec, "faceVertexIndices", Sdf.ValueTypeNames.IntArray, Vt.IntArray(idx))
        return spec

    with Sdf.ChangeBlock():
        prim("/Protos", "", Sdf.SpecifierClass)
        for k in range(10):
            prim(f"/Protos/P{k}", "Xform")
            mesh(f"/Protos/P{k}/Shape", pts * (1 + 0.1 * k))
        prim("/World", "Xform")
        for i in range(instances):
            spec = prim(f"/World/I{i}", "Xform")
            attribute(spec, "xformOp:translate", Sdf.ValueTypeNames.Double3, Gf.Vec3d(*rng.uniform(-100, 100, 3)))
            attribute(spec, "xformOp:rotateY", Sdf.ValueTypeNames.Float, float(rng.uniform(0, 360)))
            attribute(spec, "xformOpOrder", Sdf.ValueTypeNames.TokenArray,
                      Vt.TokenArray(["xformOp:translate", "xformOp:rotateY"]), uniform=True)
            spec.referenceList.Prepend(Sdf.Reference(primPath=f"/Protos/P{i % 10}"))
            spec.instanceable = True
        for i in range(distinct):
            spec = mesh(f"/World/D{i}", pts + rng.normal(0, 0.05, pts.shape))
            attribute(spec, "xformOp:translate", Sdf.ValueTypeNames.Double3, Gf.Vec3d(*rng.uniform(-100, 100, 3)))
            attribute(spec, "xformOp:scale", Sdf.ValueTypeNames.Float3, Gf.Vec3f(*rng.uniform(0.5, 2, 3)))
            attribute(spec, "xformOpOrder", Sdf.ValueTypeNames.TokenArray,
                      Vt.TokenArray(["xformOp:translate", "xformOp:scale"]), uniform=True)
    layer.Save()


def library_gather(path):
    stage = Usd.Stage.Open(str(path))
    cache = UsdGeom.XformCache(Usd.TimeCode.Default())
    chunks = []
    for prim in stage.Traverse(Usd.TraverseInstanceProxies()):
        if prim.IsA(UsdGeom.Mesh):
            p = np.asarray(UsdGeom.Mesh(prim).GetPointsAttr().Get(), dtype=np.float64)
            m = np.asarray(cache.GetLocalToWorldTransform(prim))
            chunks.append(p @ m[:3, :3] + m[3, :3])
    return np.concatenate(chunks)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--instances", type=int, default=10000)
    ap.add_argument("--distinct", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--keep", type=Path, default=None, help="write the scene here and keep it")
    args = ap.parse_args()
    if not hasattr(corvane, "load_scene"):
        sys.exit("this build of corvane has no load_scene")

    folder = args.keep or Path(tempfile.mkdtemp())
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "scene.usdc"
    t = time.perf_counter()
    write_scene(path, args.instances, args.distinct)
    print(f"scene: {args.instances} instances, {args.distinct} distinct meshes, "
          f"{path.stat().st_size / 1e6:.1f} MB, written in {time.perf_counter() - t:.1f} s")

    ours, theirs = [], []
    reference = library_gather(path)
    mesh = corvane.load_scene(str(path))
    assert mesh.vertex_count == len(reference), (mesh.vertex_count, len(reference))
    for _ in range(args.rounds):
        gc.collect()
        t = time.perf_counter()
        library_gather(path)
        theirs.append(time.perf_counter() - t)
        gc.collect()
        t = time.perf_counter()
        corvane.load_scene(str(path))
        ours.append(time.perf_counter() - t)
    a, b = statistics.median(ours), statistics.median(theirs)
    print(f"load_scene:               median {a * 1e3:8.1f} ms  (rounds: {', '.join(f'{x * 1e3:.0f}' for x in ours)})")
    print(f"library open + gather:    median {b * 1e3:8.1f} ms  (rounds: {', '.join(f'{x * 1e3:.0f}' for x in theirs)})")
    print(f"ratio load_scene / library: {a / b:.3f}  (target <= 0.5)")


if __name__ == "__main__":
    main()
