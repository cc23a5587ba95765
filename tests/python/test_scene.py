"""load_scene: glTF scenes written by trimesh (hierarchies, instancing, mirrored transforms) against
trimesh's own world-space points, its module surface, and the command line's scene reading."""
import json
import subprocess
import sys

import numpy as np
import pytest
import trimesh

import corvane
from conftest import DATA, box_arrays


def sorted_points(points):
    points = np.round(np.asarray(points, dtype=np.float64), 5) + 0.0  # no negative zeros
    return points[np.lexsort(points.T[::-1])]


def signed_volume(mesh):
    p, t = mesh.positions(), mesh.indices().astype(np.int64)
    a, b, c = p[t[:, 0]], p[t[:, 1]], p[t[:, 2]]
    return float(np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6)


def hierarchy_scene():
    """A box at two levels of a hierarchy (the child mirrored and scaled), an icosphere used by
    three nodes, one of them rotated, and an untransformed cylinder."""
    box = trimesh.creation.box(extents=[1, 2, 3])
    ball = trimesh.creation.icosphere(subdivisions=1)
    tf = trimesh.transformations
    s = trimesh.Scene()
    s.add_geometry(box, node_name="parent", geom_name="box", transform=tf.translation_matrix([5, 0, 0]))
    s.add_geometry(box, node_name="mirrored", geom_name="box", parent_node_name="parent",
                   transform=tf.rotation_matrix(0.7, [1, 2, 3]) @ np.diag([1, -2, 1, 1]))
    for k in range(3):
        m = tf.translation_matrix([0, 4 * k, 0]) @ tf.rotation_matrix(0.5 * k, [0, 0, 1]) @ tf.scale_matrix(1 + k)
        s.add_geometry(ball, node_name=f"ball{k}", geom_name="ball", transform=m)
    s.add_geometry(trimesh.creation.cylinder(radius=0.5, height=2), node_name="cyl", geom_name="cyl")
    return s


@pytest.mark.parametrize("ext", ["glb", "gltf"])
def test_world_points_match_trimesh(tmp_path, ext):
    scene = hierarchy_scene()
    path = tmp_path / f"scene.{ext}"
    scene.export(str(path))
    mesh = corvane.load_scene(str(path))
    reference = scene.to_geometry() if hasattr(scene, "to_geometry") else scene.dump(concatenate=True)
    assert (mesh.vertex_count, mesh.face_count) == (len(reference.vertices), len(reference.faces))
    np.testing.assert_allclose(sorted_points(mesh.positions()), sorted_points(reference.vertices), atol=2e-5)
    # Every part is closed and outward, the mirrored one included: the volumes add up.
    assert signed_volume(mesh) == pytest.approx(reference.volume, rel=1e-6)
    assert signed_volume(mesh) > 0
    info = corvane._read_for_info(str(path))
    assert info["mesh_instances"] == 6 and info["nodes"] >= 6
    # load keeps reading every mesh as stored, untransformed.
    stored = corvane.load(str(path))
    assert stored.positions().max() < mesh.positions().max()


def rewrite_glb_json(path, change):
    """Applies change(document) to the JSON chunk of a GLB file."""
    data = path.read_bytes()
    length = int.from_bytes(data[12:16], "little")
    doc = json.loads(data[20:20 + length])
    change(doc)
    text = json.dumps(doc).encode()
    text += b" " * (-len(text) % 4)
    rest = data[20 + length:]
    path.write_bytes(b"glTF" + (2).to_bytes(4, "little") + (20 + len(text) + len(rest)).to_bytes(4, "little")
                     + len(text).to_bytes(4, "little") + b"JSON" + text + rest)


def test_instanced_meshes_match_trimesh(tmp_path):
    """Every ball node made to use the first ball's mesh: one mesh, three instances."""
    path = tmp_path / "scene.glb"
    hierarchy_scene().export(str(path))

    def share(doc):
        balls = [n for n in doc["nodes"] if n.get("name", "").startswith("ball")]
        for n in balls[1:]:
            n["mesh"] = balls[0]["mesh"]
    rewrite_glb_json(path, share)
    reference = trimesh.load(str(path), force="scene")
    reference = reference.to_geometry() if hasattr(reference, "to_geometry") else reference.dump(concatenate=True)
    mesh = corvane.load_scene(str(path))
    np.testing.assert_allclose(sorted_points(mesh.positions()), sorted_points(reference.vertices), atol=2e-5)
    assert signed_volume(mesh) == pytest.approx(reference.volume, rel=1e-6)
    info = corvane._read_for_info(str(path))
    assert info["mesh_instances"] == 6 and info["distinct_meshes"] == 4


def test_shipped_samples_read_as_scenes():
    # BoxTextured: one node with a matrix (a rotation the cube's bounds do not show).
    box = corvane.load_scene(str(DATA / "BoxTextured.glb"))
    assert (box.vertex_count, box.face_count) == (24, 12)
    engine = DATA / "2CylinderEngine.glb"
    reference = trimesh.load(str(engine), force="scene")
    reference = reference.to_geometry() if hasattr(reference, "to_geometry") else reference.dump(concatenate=True)
    mesh = corvane.load_scene(str(engine))
    assert mesh.face_count == len(reference.faces)
    np.testing.assert_allclose(mesh.positions().min(axis=0), reference.bounds[0], rtol=1e-5, atol=1e-3)
    np.testing.assert_allclose(mesh.positions().max(axis=0), reference.bounds[1], rtol=1e-5, atol=1e-3)


def test_obj_and_errors(tmp_path):
    path = tmp_path / "box.obj"
    corvane.save(corvane.Mesh.from_numpy(*box_arrays()), str(path))
    assert corvane.load_scene(str(path)).face_count == 12
    with pytest.raises(ValueError, match=r"^unsupported format: xyz$"):
        corvane.load_scene(str(tmp_path / "a.xyz"))
    with pytest.raises(TypeError):
        corvane.load_scene(path)
    with pytest.raises(TypeError, match="unexpected keyword argument 'first_mesh'"):
        corvane.proxy_from_path(str(path), str(tmp_path / "o.obj"), first_mesh=True)
    cyclic = tmp_path / "cyclic.gltf"
    cyclic.write_text(json.dumps({"asset": {"version": "2.0"}, "nodes": [{"children": [1]}, {"children": [0]}],
                                  "scenes": [{"nodes": [0]}], "scene": 0}))
    with pytest.raises(ValueError, match=r"^OBJ parse error: glTF: node 0 is its own ancestor$"):
        corvane.load_scene(str(cyclic))
    assert corvane.load_scene.__doc__.startswith("Load every mesh instance of a scene file")


def cli(*args):
    result = subprocess.run([sys.executable, "-m", "corvane_cli", *map(str, args)], capture_output=True, text=True,
                            timeout=300)
    return result.returncode, result.stdout, result.stderr


def test_command_line_reads_scenes(tmp_path):
    scene = hierarchy_scene()
    path = tmp_path / "scene.glb"
    scene.export(str(path))
    code, stdout, stderr = cli("info", path)
    assert code == 0, stderr
    info = json.loads(stdout)
    full = corvane.load_scene(str(path))
    assert info["reading"] == "scene" and info["mesh_instances"] == 6
    assert (info["vertices"], info["faces"]) == (full.vertex_count, full.face_count)
    assert info["bounds"] == [full.positions().min(axis=0).tolist(), full.positions().max(axis=0).tolist()]
    code, stdout, _ = cli("info", path, "--first-mesh")
    assert code == 0 and json.loads(stdout)["faces"] == corvane.load(str(path)).face_count

    # The proxy wraps the whole scene; --first-mesh only what load reads.
    out = tmp_path / "proxy.obj"
    code, stdout, stderr = cli("proxy", path, out, "--voxel-res", "24", "--quiet")
    assert code == 0, stderr
    assert json.loads(stdout)["input_faces"] == full.face_count
    code, stdout, stderr = cli("proxy", path, out, "--voxel-res", "24", "--quiet", "--first-mesh")
    assert code == 0, stderr
    assert json.loads(stdout)["input_faces"] == corvane.load(str(path)).face_count


def test_transferred_attributes_reach_every_format(tmp_path):
    """The proxy file keeps the transferred normals and UVs, GLB included, and info reports them."""
    src = DATA / "BoxTextured.glb"
    for ext in ("glb", "obj", "usda", "usdc"):
        out = tmp_path / f"p.{ext}"
        code, _, stderr = cli("proxy", src, out, "--voxel-res", "16", "--quiet", "--transfer-uvs")
        assert code == 0, stderr
        code, stdout, stderr = cli("info", out)
        assert code == 0, stderr
        if ext in ("glb", "obj"):  # the USD scene reader reports its own
            assert json.loads(stdout)["attributes"] == ["normals", "uvs"], ext
        reread = trimesh.load(str(out), force="mesh") if ext == "glb" else None
        if reread is not None:
            assert reread.visual.uv is not None and len(reread.visual.uv) == len(reread.vertices)


def test_empty_proxy_reads_back(tmp_path):
    """A proxy that comes out empty (here of an empty input) is written and read back."""
    src = tmp_path / "nothing.obj"
    corvane.save(corvane.Mesh.from_numpy(np.zeros((0, 3)), np.zeros((0, 3), dtype=np.uint32)), str(src))
    for ext in ("glb", "obj"):
        code, stdout, stderr = cli("proxy", src, tmp_path / f"e.{ext}", "--quiet")
        assert code == 0, stderr
        assert json.loads(stdout)["output_faces"] == 0
