"""USD scenes written by the real USD library, read whole by load_scene and compared with the
world-space points that the library itself computes (UsdGeom.XformCache)."""
import os
import subprocess
import sys

import numpy as np
import pytest

import corvane

pxr = pytest.importorskip("pxr")
from pxr import Gf, Sdf, Usd, UsdGeom, Vt  # noqa: E402

needs_scene = pytest.mark.skipif(not hasattr(corvane, "load_scene"), reason="load_scene not in this build")

# A unit cube as six outward quads.
CUBE_POINTS = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)]
CUBE_COUNTS = [4] * 6
CUBE_INDICES = [0, 3, 2, 1, 4, 5, 6, 7, 0, 1, 5, 4, 1, 2, 6, 5, 2, 3, 7, 6, 3, 0, 4, 7]


def cube(stage, path, offset=(0, 0, 0), **attrs):
    mesh = UsdGeom.Mesh.Define(stage, path)
    mesh.CreatePointsAttr([Gf.Vec3f(*(float(v) for v in np.add(p, offset))) for p in CUBE_POINTS])
    mesh.CreateFaceVertexCountsAttr(CUBE_COUNTS)
    mesh.CreateFaceVertexIndicesAttr(CUBE_INDICES)
    for name, value in attrs.items():
        getattr(mesh, f"Create{name}Attr")(value)
    return mesh


def both_forms(stage, folder, name):
    """The stage's root layer exported as an ASCII layer and as a crate file."""
    paths = []
    for ext in ("usda", "usdc"):
        p = folder / f"{name}.{ext}"
        assert stage.GetRootLayer().Export(str(p))
        paths.append(p)
    return paths


def pxr_world(path):
    """World-space points of every mesh instance that the library's stage shows (defined, active,
    not abstract, not invisible), at the default time or else the earliest sample; and the
    number of triangles it would give without holes."""
    stage = Usd.Stage.Open(str(path))
    cache = UsdGeom.XformCache(Usd.TimeCode.Default())
    chunks = []
    for prim in stage.Traverse(Usd.TraverseInstanceProxies()):
        if not prim.IsA(UsdGeom.Mesh):
            continue
        if UsdGeom.Imageable(prim).ComputeVisibility() == UsdGeom.Tokens.invisible:
            continue
        attr = UsdGeom.Mesh(prim).GetPointsAttr()
        points = attr.Get()
        if points is None and attr.GetTimeSamples():
            points = attr.Get(attr.GetTimeSamples()[0])
        if not points:
            continue
        m = np.array(cache.GetLocalToWorldTransform(prim))
        p = np.array(points, dtype=np.float64)
        chunks.append(p @ m[:3, :3] + m[3, :3])
    return np.concatenate(chunks) if chunks else np.zeros((0, 3))


def scene(path):
    """load_scene's mesh (also when the call gives the mesh together with other results)."""
    got = corvane.load_scene(str(path))
    if isinstance(got, (tuple, list)):
        return got[0]
    if isinstance(got, dict):
        return got["mesh"]
    return got


def corner_attributes(path):
    """The corner normals and texture coordinates that load_scene carried along."""
    got = corvane.load_scene(str(path))
    found = []
    for name in ("corner_normals", "corner_uvs", "normals", "uvs"):
        if isinstance(got, dict):
            value = got.get(name)
        else:
            holder = got[1] if isinstance(got, (tuple, list)) and len(got) > 1 else got
            value = holder.get(name) if isinstance(holder, dict) else getattr(holder, name, None)
        if value is not None:
            found.append(value() if callable(value) else value)
    if len(found) < 2:
        pytest.skip("this build's load_scene result does not expose corner attributes")
    return found[:2]


def sort_rows(a):
    a = np.round(np.asarray(a, dtype=np.float64), 4) + 0.0
    return a[np.lexsort(a.T[::-1])]


def signed_volume(mesh):
    p, t = mesh.positions(), mesh.indices().astype(np.int64)
    a, b, c = p[t[:, 0]], p[t[:, 1]], p[t[:, 2]]
    return float(np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6.0)


def check_against_pxr(paths):
    results = []
    for path in paths:
        got = scene(path)
        np.testing.assert_allclose(sort_rows(got.positions()), sort_rows(pxr_world(path)), atol=2e-4)
        results.append(got)
    # Both forms give the same mesh, in the same order.
    np.testing.assert_allclose(results[0].positions(), results[1].positions(), atol=1e-5)
    np.testing.assert_array_equal(results[0].indices(), results[1].indices())
    return results


# ---- scenes -------------------------------------------------------------------------------------

def scene_hierarchy(folder):
    """Nested transforms with every op kind, inverse ops and a reset of the transform stack."""
    stage = Usd.Stage.CreateInMemory()
    world = UsdGeom.Xform.Define(stage, "/World")
    world.AddTranslateOp().Set(Gf.Vec3d(10, 0, 0))
    world.AddScaleOp().Set(Gf.Vec3f(2, 2, 2))
    arm = UsdGeom.Xform.Define(stage, "/World/Arm")
    arm.AddRotateXYZOp().Set(Gf.Vec3f(30, 45, 60))
    arm.AddTranslateOp(opSuffix="pivot").Set(Gf.Vec3d(0.5, 0.5, 0.5))
    arm.AddRotateZYXOp().Set(Gf.Vec3f(10, -20, 5))
    arm.AddTranslateOp(opSuffix="pivot", isInverseOp=True)
    for i, order in enumerate(["XZY", "YXZ", "YZX", "ZXY"]):
        c = cube(stage, f"/World/Arm/C{i}")
        getattr(c, f"AddRotate{order}Op")().Set(Gf.Vec3f(15 * i, 20, -35))
        c.AddRotateXOp().Set(12.0 * i)
        c.AddRotateYOp().Set(-7.0)
        c.AddRotateZOp().Set(3.0)
    o = cube(stage, "/World/Arm/Oriented")
    o.AddOrientOp().Set(Gf.Quatf(0.8, 0.2, 0.4, 0.4).GetNormalized())
    o.AddTransformOp().Set(Gf.Matrix4d(1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 3, 4, 5, 1))
    r = cube(stage, "/World/Arm/Reset")
    r.SetResetXformStack(True)
    r.AddTranslateOp().Set(Gf.Vec3d(-5, -5, -5))
    return both_forms(stage, folder, "hierarchy")


def scene_filters(folder):
    """Classes, overs, inactive and invisible prims (inherited visibility), and a typeless parent."""
    stage = Usd.Stage.CreateInMemory()
    cube(stage, "/World/Shown")
    stage.CreateClassPrim("/Template")
    cube(stage, "/Template/ClassMesh")
    stage.OverridePrim("/Over")
    cube(stage, "/Over/UnderOver", offset=(5, 0, 0))
    stage.GetPrimAtPath("/Over").SetSpecifier(Sdf.SpecifierOver)
    cube(stage, "/World/Inactive/M", offset=(7, 0, 0))
    stage.GetPrimAtPath("/World/Inactive").SetActive(False)
    hidden = UsdGeom.Xform.Define(stage, "/World/Hidden")
    hidden.MakeInvisible()
    cube(stage, "/World/Hidden/Child", offset=(9, 0, 0))
    stage.DefinePrim("/World/Plain")
    cube(stage, "/World/Plain/M", offset=(0, 3, 0))
    return both_forms(stage, folder, "filters")


def scene_variants_and_instances(folder):
    stage = Usd.Stage.CreateInMemory()
    cube(stage, "/Protos/Box", offset=(0, 0, 0))
    stage.GetPrimAtPath("/Protos").SetSpecifier(Sdf.SpecifierClass)
    for i in range(3):
        inst = UsdGeom.Xform.Define(stage, f"/World/I{i}")
        inst.AddTranslateOp().Set(Gf.Vec3d(3 * i, 0, 0))
        inst.GetPrim().GetReferences().AddInternalReference("/Protos")
        inst.GetPrim().SetInstanceable(True)
    prim = UsdGeom.Xform.Define(stage, "/World/Switch").GetPrim()
    vset = prim.GetVariantSets().AddVariantSet("shape")
    for name, offset in (("low", (0, 10, 0)), ("high", (0, 20, 0))):
        vset.AddVariant(name)
        vset.SetVariantSelection(name)
        with vset.GetVariantEditContext():
            cube(stage, f"/World/Switch/{name}", offset=offset)
    vset.SetVariantSelection("high")
    return both_forms(stage, folder, "variants")


def scene_references(folder):
    """A second file (with its default prim and a sublayer of its own) referenced, a payload to a
    prim path in a subfolder, and an internal reference."""
    (folder / "sub").mkdir(exist_ok=True)
    asset = Usd.Stage.CreateNew(str(folder / "asset.usda"))
    UsdGeom.Xform.Define(asset, "/Asset").AddScaleOp().Set(Gf.Vec3f(1, 1, -1))
    cube(asset, "/Asset/Body")
    asset.SetDefaultPrim(asset.GetPrimAtPath("/Asset"))
    asset.GetRootLayer().Save()
    other = Usd.Stage.CreateNew(str(folder / "sub" / "other.usdc"))
    cube(other, "/Things/Far", offset=(40, 0, 0))
    other.GetRootLayer().Save()
    extra = Usd.Stage.CreateNew(str(folder / "extra.usda"))
    cube(extra, "/Extra/M", offset=(0, 0, 30))
    extra.GetRootLayer().Save()

    stage = Usd.Stage.CreateNew(str(folder / "references_source.usda"))  # so the arcs resolve
    a = UsdGeom.Xform.Define(stage, "/World/A")
    a.AddTranslateOp().Set(Gf.Vec3d(0, 5, 0))
    a.GetPrim().GetReferences().AddReference("./asset.usda")
    b = UsdGeom.Xform.Define(stage, "/World/B")
    b.GetPrim().GetPayloads().AddPayload("sub/other.usdc", "/Things")
    c = UsdGeom.Xform.Define(stage, "/World/C")
    c.AddTranslateOp().Set(Gf.Vec3d(0, -5, 0))
    c.GetPrim().GetReferences().AddInternalReference("/World/A")
    stage.GetRootLayer().subLayerPaths.append("./extra.usda")
    return both_forms(stage, folder, "references")


def scene_samples_holes_handedness(folder):
    stage = Usd.Stage.CreateInMemory()
    m = cube(stage, "/World/Sampled")
    attr = m.GetPointsAttr()
    attr.Clear()
    attr.Set([Gf.Vec3f(*(float(v) for v in np.add(p, (0, 0, 9)))) for p in CUBE_POINTS], 5.0)
    attr.Set([Gf.Vec3f(*(float(v) for v in np.add(p, (0, 0, 4)))) for p in CUBE_POINTS], 2.0)
    h = cube(stage, "/World/Holed", offset=(3, 0, 0))
    h.CreateHoleIndicesAttr([0, 2])
    left = cube(stage, "/World/Left", offset=(6, 0, 0))
    left.CreateOrientationAttr(UsdGeom.Tokens.leftHanded)
    left.CreateFaceVertexIndicesAttr([i for f in range(6) for i in reversed(CUBE_INDICES[4 * f:4 * f + 4])])
    empty = UsdGeom.Mesh.Define(stage, "/World/Empty")
    empty.CreatePointsAttr([])
    empty.CreateFaceVertexCountsAttr([])
    empty.CreateFaceVertexIndicesAttr([])
    return both_forms(stage, folder, "samples")


def scene_composition(folder):
    """Layer offsets on a sublayer and a reference (time samples keep their earliest), reference
    list ops composed across layers (a stronger layer deletes a weaker one's reference, an
    explicit list replaces it), a weaker layer's local opinion stronger than a stronger layer's
    reference, and children reordered."""
    for name, z in (("a", 20), ("b", 30)):
        asset = Usd.Stage.CreateNew(str(folder / f"{name}.usda"))
        cube(asset, f"/{name.upper()}", offset=(0, 0, z))
        asset.SetDefaultPrim(asset.GetPrimAtPath(f"/{name.upper()}"))
        asset.GetRootLayer().Save()
    weak = Usd.Stage.CreateNew(str(folder / "weak.usda"))
    points = cube(weak, "/S").GetPointsAttr()
    points.Clear()
    points.Set([Gf.Vec3f(*(float(v) for v in np.add(p, (0, 8, 0)))) for p in CUBE_POINTS], 8.0)
    points.Set([Gf.Vec3f(*(float(v) for v in np.add(p, (0, 3, 0)))) for p in CUBE_POINTS], 3.0)
    for path, type_name, refs in (("/P", "", ["./a.usda", "./b.usda"]), ("/Q", "Xform", ["./a.usda"]),
                                  ("/T", "", ["./a.usda"])):
        prim = weak.DefinePrim(path, type_name)
        for r in refs:
            prim.GetReferences().AddReference(r)
    cube(weak, "/R/M1", offset=(5, 0, 1))
    cube(weak, "/R/M2", offset=(5, 0, 2))
    weak.GetRootLayer().Save()

    stage = Usd.Stage.CreateNew(str(folder / "composition_source.usda"))
    layer = stage.GetRootLayer()
    layer.subLayerPaths.append("./weak.usda")
    layer.subLayerOffsets[0] = Sdf.LayerOffset(10, 2)
    Sdf.CreatePrimInLayer(layer, "/P").referenceList.deletedItems = [Sdf.Reference("./a.usda")]
    Sdf.CreatePrimInLayer(layer, "/Q").referenceList.explicitItems = [Sdf.Reference("./b.usda")]
    Sdf.CreatePrimInLayer(layer, "/T").referenceList.explicitItems = [
        Sdf.Reference("./b.usda", layerOffset=Sdf.LayerOffset(5, 3))]
    cube(stage, "/R/M0", offset=(5, 0, 3))
    stage.GetPrimAtPath("/R").SetChildrenReorder(["M2", "M1"])
    return both_forms(stage, folder, "composition")


def scene_variant_selected_by_a_variant(folder):
    """The selection of one variant set authored inside a variant of another set."""
    stage = Usd.Stage.CreateInMemory()
    prim = UsdGeom.Xform.Define(stage, "/P").GetPrim()
    outer = prim.GetVariantSets().AddVariantSet("outer")
    inner = prim.GetVariantSets().AddVariantSet("inner")
    for name, y in (("y", 10), ("z", 20)):
        inner.AddVariant(name)
        inner.SetVariantSelection(name)
        with inner.GetVariantEditContext():
            cube(stage, f"/P/Inner_{name}", offset=(0, y, 0))
    outer.AddVariant("x")
    outer.SetVariantSelection("x")
    with outer.GetVariantEditContext():
        inner.SetVariantSelection("y")
        cube(stage, "/P/Outer_x", offset=(5, 0, 0))
    inner.ClearVariantSelection()
    return both_forms(stage, folder, "variant_selection")


SCENES = [scene_hierarchy, scene_filters, scene_variants_and_instances, scene_references,
          scene_samples_holes_handedness, scene_composition, scene_variant_selected_by_a_variant]


@needs_scene
@pytest.mark.parametrize("build", SCENES, ids=lambda f: f.__name__)
def test_scene_matches_the_library(tmp_path, build):
    check_against_pxr(build(tmp_path))


@needs_scene
def test_scene_details(tmp_path):
    usda, usdc = scene_variants_and_instances(tmp_path)
    for path in (usda, usdc):
        got = scene(path)
        assert got.face_count == 4 * 12  # three instances and the selected variant
        assert got.positions()[:, 1].max() == pytest.approx(21)  # "high", not "low"
    usda, usdc = scene_samples_holes_handedness(tmp_path)
    for path in (usda, usdc):
        got = scene(path)
        assert got.face_count == 12 + 8 + 12  # the holed cube loses two quads
        assert got.positions()[:, 2].min() == pytest.approx(0)
        assert got.positions()[:8, 2].min() == pytest.approx(4)  # the earliest sample
    # The left-handed cube and the mirrored reference stay outward: positive volume.
    stage = Usd.Stage.CreateInMemory()
    left = cube(stage, "/Left")
    left.CreateOrientationAttr(UsdGeom.Tokens.leftHanded)
    left.CreateFaceVertexIndicesAttr([i for f in range(6) for i in reversed(CUBE_INDICES[4 * f:4 * f + 4])])
    for path in both_forms(stage, tmp_path, "left"):
        assert signed_volume(scene(path)) == pytest.approx(1)
        assert signed_volume(corvane.load(str(path))) == pytest.approx(1)
    usda, usdc = scene_references(tmp_path)
    for path in (usda, usdc):
        got = scene(path)
        assert signed_volume(got) == pytest.approx(4)  # every cube outward, the mirrored ones too


@needs_scene
def test_composition_order_and_opinions(tmp_path):
    for path in scene_composition(tmp_path):
        got = scene(path)
        # The library's own order (children composed from the weakest layer, then reordered).
        np.testing.assert_allclose(got.positions(), pxr_world(path), atol=2e-4)
        # /S at its earliest sample, /P and /T from b only, /Q an Xform (its weaker local type
        # wins over the stronger layer's reference), /R's three meshes.
        assert got.vertex_count == 8 * 6
        assert got.positions()[:8, 1].min() == pytest.approx(3)


@needs_scene
def test_normals_and_st_follow_the_transform(tmp_path):
    stage = Usd.Stage.CreateInMemory()
    x = UsdGeom.Xform.Define(stage, "/X")
    x.AddScaleOp().Set(Gf.Vec3f(-2, 1, 0.5))
    x.AddRotateYOp().Set(30.0)
    m = cube(stage, "/X/M")
    normals = []
    p = np.array(CUBE_POINTS, dtype=float)
    for f in range(6):
        q = p[CUBE_INDICES[4 * f:4 * f + 4]]
        n = np.cross(q[1] - q[0], q[2] - q[0])
        normals += [Gf.Vec3f(*(n / np.linalg.norm(n)))] * 4
    m.CreateNormalsAttr(normals)
    m.SetNormalsInterpolation(UsdGeom.Tokens.faceVarying)
    st = UsdGeom.PrimvarsAPI(m).CreatePrimvar("st", Sdf.ValueTypeNames.TexCoord2fArray, UsdGeom.Tokens.vertex)
    st.Set([Gf.Vec2f(i / 8, 1 - i / 8) for i in range(8)])
    for path in both_forms(stage, tmp_path, "attrs"):
        got = scene(path)
        assert signed_volume(got) > 0
        pos, tris = got.positions(), got.indices().astype(np.int64)
        geo = np.cross(pos[tris[:, 1]] - pos[tris[:, 0]], pos[tris[:, 2]] - pos[tris[:, 0]])
        geo /= np.linalg.norm(geo, axis=1)[:, None]
        normals, uvs = corner_attributes(path)
        corner = np.asarray(normals).reshape(-1, 3, 3)
        np.testing.assert_allclose(np.linalg.norm(corner, axis=2), 1, atol=1e-6)
        # Through the inverse-transpose, each face normal stays perpendicular to its face.
        np.testing.assert_allclose(corner, np.repeat(geo[:, None, :], 3, axis=1), atol=1e-5)
        uv = np.asarray(uvs).reshape(-1, 3, 2)
        np.testing.assert_allclose(uv[..., 0] + uv[..., 1], 1, atol=1e-6)


@needs_scene
def test_unsupported_features_are_named(tmp_path, capfd):
    stage = Usd.Stage.CreateInMemory()
    cube(stage, "/Base")
    stage.GetPrimAtPath("/Base").SetSpecifier(Sdf.SpecifierClass)
    cube(stage, "/World/M").GetPrim().GetInherits().AddInherit("/Base")
    UsdGeom.Sphere.Define(stage, "/World/Ball")
    for path in both_forms(stage, tmp_path, "unsupported"):
        capfd.readouterr()
        scene(path)
        err = capfd.readouterr().err
        assert "inherits" in err and "Sphere prims" in err
        assert err.count("inherits") == 1


# ---- the single-mesh readers on pxr output ------------------------------------------------------

def test_load_agrees_between_forms_and_reads_braced_metadata(tmp_path):
    stage = Usd.Stage.CreateInMemory()
    UsdGeom.Xform.Define(stage, "/World")
    zeta = cube(stage, "/World/Zeta", offset=(5, 0, 0))
    zeta.GetPrim().SetCustomDataByKey("note", "a { brace")
    zeta.GetPrim().SetAssetInfoByKey("name", "}{")
    zeta.GetPrim().SetDocumentation("a cube { with braces }")
    cube(stage, "/World/Alpha")
    usda, usdc = both_forms(stage, tmp_path, "two")
    a, c = corvane.load(str(usda)), corvane.load(str(usdc))
    np.testing.assert_array_equal(a.positions(), c.positions())
    np.testing.assert_array_equal(a.indices(), c.indices())
    assert a.positions()[:, 0].min() == 5  # the first mesh in namespace order: Zeta


def test_load_reads_empty_arrays_as_pxr_writes_them(tmp_path):
    stage = Usd.Stage.CreateInMemory()
    empty = UsdGeom.Mesh.Define(stage, "/A")
    empty.CreatePointsAttr([])
    empty.CreateFaceVertexCountsAttr([])
    empty.CreateFaceVertexIndicesAttr([])
    for path in both_forms(stage, tmp_path, "empty"):
        got = corvane.load(str(path))
        assert got.vertex_count == 0 and got.face_count == 0


WRITE_OLD_CRATE = """
import sys
from pxr import Gf, Usd, UsdGeom
stage = Usd.Stage.CreateInMemory()
x = UsdGeom.Xform.Define(stage, "/W")
x.AddTranslateOp().Set(Gf.Vec3d(1, 2, 3))
m = UsdGeom.Mesh.Define(stage, "/W/M")
m.CreatePointsAttr([(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)] * 5)
m.CreateFaceVertexCountsAttr([4] * 17 + [3])
m.CreateFaceVertexIndicesAttr(list(range(4)) * 17 + [0, 1, 2])
m.CreateNormalsAttr([(0, 0, 1)] * 20)
stage.GetRootLayer().Export(sys.argv[1])
"""


@pytest.mark.parametrize("version", ["0.4.0", "0.5.0", "0.6.0", "0.7.0"])
def test_older_crate_versions(tmp_path, version):
    path = tmp_path / f"v{version}.usdc"
    env = dict(os.environ, USD_WRITE_NEW_USDC_FILES_AS_VERSION=version)
    subprocess.run([sys.executable, "-c", WRITE_OLD_CRATE, str(path)], env=env, check=True)
    assert path.read_bytes()[8:11] == bytes(int(v) for v in version.split("."))
    got = corvane.load(str(path))
    assert got.vertex_count == 20 and got.face_count == 17 * 2 + 1
    if hasattr(corvane, "load_scene"):
        placed = scene(path)
        np.testing.assert_allclose(placed.positions(), got.positions() + [1, 2, 3])
