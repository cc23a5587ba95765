"""USD files against the real USD library: it opens what we write, and we read what it writes."""
import numpy as np
import pytest

import corvane
from conftest import sphere_arrays

pxr = pytest.importorskip("pxr")
from pxr import Sdf, Usd, UsdGeom, Vt  # noqa: E402


def fan(counts, indices, left_handed=False):
    """Fan triangulation of faces given as counts and flat indices."""
    tris, k = [], 0
    for n in counts:
        for j in range(1, n - 1):
            t = [indices[k], indices[k + j], indices[k + j + 1]]
            tris.append([t[0], t[2], t[1]] if left_handed else t)
        k += n
    return np.array(tris, dtype=np.uint32).reshape(-1, 3)


def opened_mesh(path):
    stage = Usd.Stage.Open(str(path))
    assert stage is not None
    prim = stage.GetPrimAtPath("/proxy")
    assert prim.IsValid() and prim.GetTypeName() == "Mesh"
    assert stage.GetDefaultPrim().GetPath() == "/proxy"
    assert UsdGeom.GetStageUpAxis(stage) == "Y" and UsdGeom.GetStageMetersPerUnit(stage) == 1.0
    return stage, UsdGeom.Mesh(prim)


@pytest.mark.parametrize("ext", ["usda", "usd", "usdc"])
@pytest.mark.parametrize("shape", ["sphere", "empty"])
def test_real_library_opens_what_we_write(tmp_path, ext, shape):
    p, t = sphere_arrays(radius=2.5, rings=10, segments=20) if shape == "sphere" else (
        np.zeros((0, 3)), np.zeros((0, 3), dtype=np.uint32))
    p = p + np.array([0.1, -7.25, 3.0])
    path = tmp_path / f"ours.{ext}"
    corvane.save(corvane.Mesh.from_numpy(p, t), str(path))
    if ext != "usda":
        assert path.read_bytes()[:8] == b"PXR-USDC"
    stage, mesh = opened_mesh(path)
    points = np.array(mesh.GetPointsAttr().Get(), dtype=np.float64).reshape(-1, 3)
    if ext == "usda":
        # Six decimals in the file, then f32 in the library.
        np.testing.assert_allclose(points, p, rtol=0, atol=1.1e-6)
    else:
        np.testing.assert_array_equal(points, p.astype(np.float32).astype(np.float64))
    assert list(mesh.GetFaceVertexCountsAttr().Get()) == [3] * len(t)
    np.testing.assert_array_equal(np.array(mesh.GetFaceVertexIndicesAttr().Get()), t.reshape(-1))
    extent = np.array(mesh.GetExtentAttr().Get(), dtype=np.float64)
    expected = [p.min(axis=0), p.max(axis=0)] if len(p) else np.zeros((2, 3))
    np.testing.assert_allclose(extent, expected, rtol=0, atol=5e-7 if ext == "usda" else 1e-6)
    assert mesh.GetPurposeAttr().Get() == "proxy"
    assert mesh.GetSubdivisionSchemeAttr().Get() == "none"
    assert not mesh.GetNormalsAttr().HasAuthoredValue()
    back = corvane.load(str(path))
    np.testing.assert_array_equal(back.indices(), t)


def write_stage(path, build):
    stage = Usd.Stage.CreateNew(str(path))
    build(stage)
    stage.GetRootLayer().Save()


def add_mesh(stage, where, points, counts, indices, double=False):
    mesh = UsdGeom.Mesh.Define(stage, where)
    if double:
        # Authored on the layer: the schema would store a point3f[] value otherwise.
        spec = Sdf.AttributeSpec(stage.GetRootLayer().GetPrimAtPath(where), "points",
                                 Sdf.ValueTypeNames.Double3Array)
        spec.default = Vt.Vec3dArray.FromNumpy(np.asarray(points, dtype=np.float64))
    else:
        mesh.CreatePointsAttr(Vt.Vec3fArray.FromNumpy(np.asarray(points, dtype=np.float32)))
    mesh.CreateFaceVertexCountsAttr(Vt.IntArray.FromNumpy(np.asarray(counts, dtype=np.int32)))
    mesh.CreateFaceVertexIndicesAttr(Vt.IntArray.FromNumpy(np.asarray(indices, dtype=np.int32)))
    return mesh


POLY_POINTS = [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [2, 0, 0], [2, 1, 0], [1.5, 2, 0], [3, 0.5, 0]]
DOUBLE_POINTS = [[0.1, 0, 0], [1, 0.2, 0], [1, 1, 0.3], [0, 1, 0], [2, 0, 0], [2, 1, 0], [1.5, 2, 0], [3, 0.5, 0]]
POLY_COUNTS = [4, 5, 3]
POLY_INDICES = [0, 1, 2, 3, 1, 4, 5, 6, 2, 4, 7, 5]


def grid(n):
    """An n by n grid of quads, with indices large enough that the library compresses them."""
    ys, xs = np.mgrid[0:n + 1, 0:n + 1]
    points = np.stack([xs.ravel() * 0.5, ys.ravel() * 0.25, np.sin(xs.ravel())], axis=1)
    quads = [[y * (n + 1) + x, y * (n + 1) + x + 1, (y + 1) * (n + 1) + x + 1, (y + 1) * (n + 1) + x]
             for y in range(n) for x in range(n)]
    return points, [4] * len(quads), np.array(quads).ravel()


def poly_file(stage, **kw):
    add_mesh(stage, "/poly", POLY_POINTS, POLY_COUNTS, POLY_INDICES, **kw)


def double_points(stage):
    add_mesh(stage, "/poly", DOUBLE_POINTS, POLY_COUNTS, POLY_INDICES, double=True)


def left_handed(stage):
    add_mesh(stage, "/poly", POLY_POINTS, POLY_COUNTS, POLY_INDICES).CreateOrientationAttr("leftHanded")


def mesh_not_first(stage):
    UsdGeom.Xform.Define(stage, "/Aaa")
    UsdGeom.Sphere.Define(stage, "/Aaa/ball")
    UsdGeom.Xform.Define(stage, "/Aaa/empty")
    add_mesh(stage, "/Aaa/poly", POLY_POINTS, POLY_COUNTS, POLY_INDICES)


def large(stage):
    add_mesh(stage, "/grid", *grid(60))


def scene(stage):
    # Several prims with the library's default settings: transforms, a camera, a material, and a
    # mesh with normals, texture coordinates, a transform and time samples on another attribute.
    stage.SetDefaultPrim(UsdGeom.Xform.Define(stage, "/World").GetPrim())
    UsdGeom.SetStageUpAxis(stage, UsdGeom.Tokens.z)
    UsdGeom.Camera.Define(stage, "/World/cam")
    from pxr import UsdShade
    UsdShade.Material.Define(stage, "/World/Looks/mat")
    mesh = add_mesh(stage, "/World/geo/grid", *grid(12))
    mesh.CreateNormalsAttr([(0, 0, 1)] * 169)
    mesh.SetNormalsInterpolation(UsdGeom.Tokens.vertex)
    UsdGeom.PrimvarsAPI(mesh).CreatePrimvar("st", Sdf.ValueTypeNames.TexCoord2fArray,
                                            UsdGeom.Tokens.faceVarying).Set([(0.5, 0.5)] * 576)
    UsdGeom.XformCommonAPI(mesh).SetTranslate((1, 2, 3))
    mesh.CreateDisplayColorAttr().Set([(1, 0, 0)], 1.0)
    mesh.GetDisplayColorAttr().Set([(0, 1, 0)], 2.0)
    UsdGeom.Cube.Define(stage, "/World/geo/box")


@pytest.mark.parametrize("build, points, counts, indices, left", [
    (poly_file, POLY_POINTS, POLY_COUNTS, POLY_INDICES, False),
    (double_points, DOUBLE_POINTS, POLY_COUNTS, POLY_INDICES, False),
    (left_handed, POLY_POINTS, POLY_COUNTS, POLY_INDICES, True),
    (mesh_not_first, POLY_POINTS, POLY_COUNTS, POLY_INDICES, False),
    (large, *grid(60), False),
    (scene, *grid(12), False),
], ids=["polygons", "double-points", "left-handed", "mesh-not-first", "large-compressed", "scene"])
@pytest.mark.parametrize("ext", ["usdc", "usda"])
def test_we_read_what_the_real_library_writes(tmp_path, build, points, counts, indices, left, ext):
    path = tmp_path / f"peer.{ext}"
    write_stage(path, build)
    assert (path.read_bytes()[:8] == b"PXR-USDC") == (ext == "usdc")
    mesh = corvane.load(str(path))
    expected_points = np.asarray(points, dtype=np.float64)
    if build is not double_points:
        expected_points = expected_points.astype(np.float32).astype(np.float64)
    if ext == "usdc":
        np.testing.assert_array_equal(mesh.positions(), expected_points)
    else:
        np.testing.assert_allclose(mesh.positions(), expected_points, rtol=1e-6, atol=1e-6)
    # Both readers honour orientation.
    np.testing.assert_array_equal(mesh.indices(), fan(counts, list(indices), left))


def test_crate_errors_reach_python(tmp_path):
    (tmp_path / "cut.usd").write_bytes(b"PXR-USDC" + bytes(90))
    with pytest.raises(ValueError) as err:
        corvane.load(str(tmp_path / "cut.usd"))
    assert str(err.value) == "USD parse error: crate file version 0.0 unsupported (need 0.4.0+)"
    write_stage(tmp_path / "xf.usdc", lambda s: UsdGeom.Xform.Define(s, "/x"))
    with pytest.raises(ValueError) as err:
        corvane.load(str(tmp_path / "xf.usdc"))
    assert str(err.value) == "USD parse error: no Mesh prim found"


@pytest.mark.parametrize("ext", ["usda", "usdc"])
def test_transferred_normals_and_uvs_open_in_the_real_library(tmp_path, ext):
    from test_file_run import read_obj, write_textured_sphere
    src = tmp_path / "in.obj"
    write_textured_sphere(src)
    # The same run written as OBJ gives the corner attributes to expect.
    corvane.proxy_from_path(str(src), str(tmp_path / "ref.obj"), voxel_res=24, transfer_uvs=True)
    v, corners = read_obj(tmp_path / "ref.obj")
    out = tmp_path / f"out.{ext}"
    corvane.proxy_from_path(str(src), str(out), voxel_res=24, transfer_uvs=True)
    stage, mesh = opened_mesh(out)
    normals = np.array(mesh.GetNormalsAttr().Get(), dtype=np.float64)
    st = UsdGeom.PrimvarsAPI(mesh).GetPrimvar("st")
    assert mesh.GetNormalsInterpolation() == "faceVarying" and st.GetInterpolation() == "faceVarying"
    assert str(st.GetTypeName()) == "texCoord2f[]"
    np.testing.assert_array_equal(np.array(mesh.GetFaceVertexIndicesAttr().Get()), [c[0] for c in corners])
    np.testing.assert_allclose(normals, [c[2] for c in corners], rtol=0, atol=2e-6)
    np.testing.assert_allclose(np.array(st.Get(), dtype=np.float64), [c[1] for c in corners], rtol=0, atol=2e-6)
