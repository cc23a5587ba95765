"""The installed type stubs: mypy --strict accepts a script that uses the whole module surface and
refuses one that passes a wrong type."""
import subprocess
import sys

import pytest

pytest.importorskip("mypy")

GOOD = '''
import numpy as np
import corvane

p = np.zeros((3, 3), dtype=np.float64)
t = np.array([[0, 1, 2]], dtype=np.uint32)
mesh: corvane.Mesh = corvane.Mesh.from_numpy(p, t)
count: int = mesh.vertex_count + mesh.face_count
points = mesh.positions() + 1.0
proxy = corvane.generate_proxy(mesh, quality="fast", voxel_res=64, use_sdf=np.bool_(True))
chain: list[corvane.Mesh] = corvane.generate_lod_chain(proxy, levels=2)
corvane.save(chain[0], "out.obj")
result = corvane.proxy_from_path("in.obj", "out.glb", target_faces=None, offset=1, transfer_uvs=True)
seconds: float = result["wall_seconds"]
report = corvane.inspect(corvane.load("out.glb"), reference=mesh)
baked = corvane.bake(proxy, "in.obj", "out.usda", texture_size=512, search_distance=0.5)
charts: int = baked["charts"]
files: list[str] = baked["files"]
closed: bool = report["closed"]
lo, hi = report["bounds"]
try:
    corvane.load("x")
except corvane.InternalError:
    pass
version: str = corvane.__version__
'''

BAD = '''
import corvane
corvane.generate_proxy(corvane.load("x"), voxel_res="many")
'''


@pytest.mark.parametrize("script, ok", [(GOOD, True), (BAD, False)], ids=["good", "bad"])
def test_mypy_strict_with_the_stubs(tmp_path, script, ok):
    (tmp_path / "use.py").write_text(script)
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "use.py"],
                            cwd=tmp_path, capture_output=True, text=True, timeout=300)
    if ok:
        assert result.returncode == 0, result.stdout
    else:
        assert result.returncode == 1 and 'Argument "voxel_res"' in result.stdout, result.stdout
