"""Opens a USD file we wrote with the real USD library and compares its mesh with expected values.

Usage: usd_peer_check.py FILE EXPECTED. EXPECTED holds lines "name v1 v2 ..." for points, extent,
faceVertexCounts, faceVertexIndices, normals and primvars:st. Exits 0 when all match, 2 when the
library is not installed, 1 otherwise.
"""
import sys

import numpy as np

try:
    from pxr import Usd, UsdGeom
except ImportError:
    sys.exit(2)

path, expected_path = sys.argv[1], sys.argv[2]
expected = {}
for line in open(expected_path):
    name, *values = line.split()
    # Nine significant digits name an f32 exactly once read back as f32.
    expected[name] = np.array([float(v) for v in values], dtype=np.float32).astype(np.float64)
ascii_layer = path.endswith(".usda")
tolerance = 1.1e-6 if ascii_layer else 0.0

stage = Usd.Stage.Open(path)
prim = stage.GetPrimAtPath("/proxy")
assert prim.IsValid() and prim.GetTypeName() == "Mesh", "no Mesh at /proxy"
mesh = UsdGeom.Mesh(prim)
st = UsdGeom.PrimvarsAPI(mesh).GetPrimvar("st")
got = {
    "points": mesh.GetPointsAttr().Get(),
    "extent": mesh.GetExtentAttr().Get(),
    "faceVertexCounts": mesh.GetFaceVertexCountsAttr().Get(),
    "faceVertexIndices": mesh.GetFaceVertexIndicesAttr().Get(),
    "normals": mesh.GetNormalsAttr().Get(),
    "primvars:st": st.Get(),
}
assert mesh.GetPurposeAttr().Get() == "proxy"
assert mesh.GetSubdivisionSchemeAttr().Get() == "none"
assert mesh.GetNormalsInterpolation() == "faceVarying", mesh.GetNormalsInterpolation()
assert st.GetInterpolation() == "faceVarying" and str(st.GetTypeName()) == "texCoord2f[]"
for name, want in expected.items():
    have = np.array(got[name], dtype=np.float64).ravel()
    assert have.shape == want.shape, (name, have.shape, want.shape)
    assert np.allclose(have, want, rtol=0, atol=tolerance), (name, have, want)
print("ok")
