"""load and save: docstrings, argument and error rules, round trips, and peers opening our files."""
import pathlib

import numpy as np
import pytest

import corvane
from conftest import DATA, box_arrays, sphere_arrays


def sphere():
    return corvane.Mesh.from_numpy(*sphere_arrays(radius=3.0, rings=12, segments=24))


def test_docstrings():
    assert corvane.load.__doc__ == (
        "Load a mesh from a supported format (.obj, .glb, .gltf, .usd, .usda,\n"
        ".usdc). USD files are sniffed, so both crate and ASCII layers work.")
    assert corvane.save.__doc__ == (
        "Save a mesh to a supported format (.obj, .glb, .gltf, .usd, .usda,\n"
        ".usdc). `.usd` and `.usdc` write the binary crate format; `.usda`\n"
        "writes ASCII.")
    assert corvane.load.__text_signature__ == "(path)"
    assert corvane.save.__text_signature__ == "(mesh, path)"


@pytest.mark.parametrize("name, text", [
    ("mesh.xyz", "unsupported format: xyz"),
    ("mesh.OBJ", "unsupported format: OBJ"),
    ("mesh", "unsupported format: "),
    ("mesh.usdz", "unsupported format: usdz"),
])
def test_unsupported_extensions(tmp_path, box, name, text):
    with pytest.raises(ValueError) as err:
        corvane.load(str(tmp_path / name))
    assert str(err.value) == text
    with pytest.raises(ValueError) as err:
        corvane.save(box, str(tmp_path / name))
    assert str(err.value) == text
    assert not (tmp_path / name).exists()


def test_io_failures_are_value_errors_with_the_bare_message(tmp_path, box):
    with pytest.raises(ValueError) as err:
        corvane.load(str(tmp_path / "missing.obj"))
    assert not isinstance(err.value, OSError)
    assert str(err.value) == "I/O error: No such file or directory"
    with pytest.raises(ValueError) as err:
        corvane.save(box, str(tmp_path / "no" / "such" / "dir.glb"))
    assert str(err.value) == "I/O error: No such file or directory"
    (tmp_path / "faces.obj").write_text("v 0 0 0\nv 1 0 0\nf 1 2 3\n")
    with pytest.raises(ValueError) as err:
        corvane.load(str(tmp_path / "faces.obj"))
    assert str(err.value) == "OBJ parse error: face vertex index out of range"
    with pytest.raises(ValueError) as err:
        corvane.load(str(tmp_path / "missing.glb"))
    assert str(err.value) == "OBJ parse error: glTF: cannot read file: No such file or directory"


SAVE_LIMITED = """
import resource, sys
import corvane
sys.path.insert(0, {tests!r})
from conftest import sphere_arrays
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
try:
    corvane.save(corvane.Mesh.from_numpy(*sphere_arrays(rings=32, segments=64)), sys.argv[1])
except ValueError as e:
    print(e)
"""


@pytest.mark.parametrize("ext", ["obj", "glb", "usda", "usdc"])
def test_a_failed_save_leaves_the_existing_file_whole(tmp_path, ext):
    """Files may grow to 4 KiB only: the write fails after bytes went to disk."""
    import signal
    import subprocess
    import sys
    target = tmp_path / f"mesh.{ext}"
    target.write_bytes(b"the file that was there")
    code = SAVE_LIMITED.format(tests=str(pathlib.Path(__file__).parent))
    result = subprocess.run([sys.executable, "-c", code, str(target)], capture_output=True, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGXFSZ, signal.SIG_IGN), timeout=60)
    assert result.stdout.strip() == "I/O error: File too large", result.stderr
    assert target.read_bytes() == b"the file that was there"
    assert [p.name for p in tmp_path.iterdir()] == [target.name]


@pytest.mark.parametrize("call, message", [
    (lambda m, p: corvane.load(pathlib.Path(p)), "argument 'path': expected str, got PosixPath"),
    (lambda m, p: corvane.save(m, pathlib.Path(p)), "argument 'path': expected str, got PosixPath"),
    (lambda m, p: corvane.save(p, m), "argument 'mesh': expected Mesh, got str"),
    (lambda m, p: corvane.load(), "load() missing 1 required positional argument: 'path'"),
    (lambda m, p: corvane.save(m), "save() missing 1 required positional argument: 'path'"),
    (lambda m, p: corvane.load(p, p), "load() takes 1 positional argument but 2 were given"),
])
def test_argument_errors(tmp_path, box, call, message):
    with pytest.raises(TypeError) as err:
        call(box, str(tmp_path / "m.obj"))
    assert str(err.value) == message


@pytest.mark.parametrize("ext", ["obj", "glb", "gltf"])
def test_round_trip(tmp_path, ext):
    mesh = sphere()
    path = str(tmp_path / f"s.{ext}")
    assert corvane.save(mesh=mesh, path=path) is None
    back = corvane.load(path=path)
    assert isinstance(back, corvane.Mesh)
    assert (back.vertex_count, back.face_count) == (mesh.vertex_count, mesh.face_count)
    np.testing.assert_array_equal(back.indices(), mesh.indices())
    if ext == "obj":
        np.testing.assert_allclose(back.positions(), mesh.positions(), rtol=0, atol=5e-9)
    else:
        np.testing.assert_array_equal(back.positions(), mesh.positions().astype(np.float32).astype(np.float64))
    if ext == "gltf":
        assert (tmp_path / "s.gltf").read_bytes()[:4] == b"glTF"


def test_loaded_attributes_stay_out_of_reach(tmp_path):
    # The same triangle with and without texture coordinates and normals loads as the same Mesh.
    (tmp_path / "plain.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
    (tmp_path / "attrs.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvn 0 0 1\nf 1/1/1 2/1/1 3/1/1\n")
    plain, attrs = (corvane.load(str(tmp_path / n)) for n in ("plain.obj", "attrs.obj"))
    np.testing.assert_array_equal(plain.positions(), attrs.positions())
    np.testing.assert_array_equal(plain.indices(), attrs.indices())
    assert not any("normal" in n or "uv" in n for n in dir(attrs))


@pytest.mark.parametrize("name, vertices, faces", [
    ("BoxTextured.glb", 24, 12),
    ("2CylinderEngine.glb", 55843, 75730),
    ("box_external/BoxTextured.gltf", 24, 12),
])
def test_sample_models(name, vertices, faces):
    mesh = corvane.load(str(DATA / name))
    assert (mesh.vertex_count, mesh.face_count) == (vertices, faces)


@pytest.mark.parametrize("ext", ["obj", "glb"])
def test_trimesh_opens_our_files(tmp_path, ext):
    trimesh = pytest.importorskip("trimesh")
    p, t = box_arrays(lo=(-1.5, 0.25, 2.0), hi=(0.75, 3.5, 4.125))
    ours = corvane.Mesh.from_numpy(p, t)
    path = tmp_path / f"box.{ext}"
    corvane.save(ours, str(path))
    peer = trimesh.load(str(path), force="mesh", process=False)
    assert len(peer.vertices) == ours.vertex_count
    assert len(peer.faces) == ours.face_count
    np.testing.assert_allclose(peer.bounds, [p.min(axis=0), p.max(axis=0)], rtol=0, atol=1e-7)
    np.testing.assert_array_equal(np.asarray(peer.faces), t)
