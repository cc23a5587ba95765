"""proxy_from_path: attribute transfer into the written file, the result dictionary, the failure
messages and their order, agreement with load + generate_proxy, and the interpreter lock."""
import re
import struct
import time

import numpy as np
import pytest

import corvane
from conftest import DATA, lock_was_released, python_thread_ticks, run_python, sphere_arrays


def read_obj(path):
    """Positions, and per corner of each face: vertex, UV (or None) and normal (or None)."""
    v, vt, vn, corners = [], [], [], []
    for line in open(path):
        parts = line.split()
        if not parts:
            continue
        if parts[0] == "v":
            v.append([float(x) for x in parts[1:4]])
        elif parts[0] == "vt":
            vt.append([float(x) for x in parts[1:3]])
        elif parts[0] == "vn":
            vn.append([float(x) for x in parts[1:4]])
        elif parts[0] == "f":
            for ref in parts[1:]:
                fields = ref.split("/") + ["", ""]
                corners.append((int(fields[0]) - 1,
                                vt[int(fields[1]) - 1] if fields[1] else None,
                                vn[int(fields[2]) - 1] if fields[2] else None))
    return np.array(v), corners


def write_textured_sphere(path, rings=16, segments=32):
    """A sphere whose vertices each carry one UV (from their angles) and one normal (tilted away
    from the radial direction, so transferred normals differ from geometric ones)."""
    p, t = sphere_arrays(radius=1.0, rings=rings, segments=segments)
    uv = np.stack([np.arctan2(p[:, 1], p[:, 0]) / (2 * np.pi) + 0.5, np.arccos(np.clip(p[:, 2], -1, 1)) / np.pi], 1)
    n = p + np.array([0.3, 0.0, 0.0])
    n /= np.linalg.norm(n, axis=1, keepdims=True)
    with open(path, "w") as f:
        for q in p:
            f.write("v %.17g %.17g %.17g\n" % tuple(q))
        for q in uv:
            f.write("vt %.9g %.9g\n" % tuple(q))
        for q in n:
            f.write("vn %.17g %.17g %.17g\n" % tuple(q))
        for a, b, c in t + 1:
            f.write(f"f {a}/{a}/{a} {b}/{b}/{b} {c}/{c}/{c}\n")
    return p, uv.astype(np.float32), n


def nearest_input(v, w, p):
    """For each corner's proxy vertex w, the index of the nearest input vertex (brute force)."""
    d = ((v[:, None, :] - p[None, :, :]) ** 2).sum(axis=2)
    return d.argmin(axis=1)[w]


def area_weighted_normals(v, faces):
    acc = np.zeros_like(v)
    fn = np.cross(v[faces[:, 1]] - v[faces[:, 0]], v[faces[:, 2]] - v[faces[:, 0]])
    for k in range(3):
        np.add.at(acc, faces[:, k], fn)
    return acc / np.linalg.norm(acc, axis=1, keepdims=True)


def test_corner_uvs_and_normals_come_from_the_nearest_input_vertex(tmp_path):
    src = tmp_path / "in.obj"
    p, uv, n = write_textured_sphere(src)
    out = tmp_path / "out.obj"
    corvane.proxy_from_path(str(src), str(out), voxel_res=32, transfer_uvs=True)
    v, corners = read_obj(out)
    assert all(c[1] is not None and c[2] is not None for c in corners)
    # A few corners by hand: the input vertex nearest to the corner's proxy vertex.
    for k in (0, 1, 2, 100, len(corners) - 1):
        w, got_uv, got_n = corners[k]
        i = np.argmin(((p - v[w]) ** 2).sum(axis=1))
        np.testing.assert_allclose(got_uv, uv[i], atol=1e-6)
        np.testing.assert_allclose(got_n, n[i], atol=1e-6)
    # And all of them.
    w = np.array([c[0] for c in corners])
    nearest = nearest_input(v, w, p)
    np.testing.assert_allclose(np.array([c[1] for c in corners]), uv[nearest], atol=1e-6)
    np.testing.assert_allclose(np.array([c[2] for c in corners]), n[nearest], atol=1e-6)


def test_defaults_write_normals_without_uvs_and_no_transfer_writes_own_normals(tmp_path):
    src = tmp_path / "in.obj"
    p, _, n = write_textured_sphere(src)
    out = tmp_path / "out.obj"
    corvane.proxy_from_path(str(src), str(out), voxel_res=32)
    v, corners = read_obj(out)
    assert all(c[1] is None and c[2] is not None for c in corners)
    w = np.array([c[0] for c in corners])
    np.testing.assert_allclose(np.array([c[2] for c in corners]), n[nearest_input(v, w, p)], atol=1e-6)

    corvane.proxy_from_path(str(src), str(out), voxel_res=32, transfer_normals=False, transfer_uvs=False)
    v, corners = read_obj(out)
    assert all(c[1] is None for c in corners)
    faces = np.array([c[0] for c in corners]).reshape(-1, 3)
    own = area_weighted_normals(v, faces)
    np.testing.assert_allclose(np.array([c[2] for c in corners]), own[faces.ravel()], atol=1e-6)
    # transfer_uvs alone on an input without UVs: also the proxy's own normals.
    plain = tmp_path / "plain.obj"
    corvane.save(corvane.load(str(src)), str(plain))
    corvane.proxy_from_path(str(plain), str(out), voxel_res=32, transfer_normals=False, transfer_uvs=True)
    v, again = read_obj(out)
    assert all(c[1] is None for c in again)
    faces = np.array([c[0] for c in again]).reshape(-1, 3)
    np.testing.assert_allclose(np.array([c[2] for c in again]), area_weighted_normals(v, faces)[faces.ravel()],
                               atol=1e-6)

    # UVs only: no normals in the file.
    corvane.proxy_from_path(str(src), str(out), voxel_res=32, transfer_normals=False, transfer_uvs=True)
    _, corners = read_obj(out)
    assert all(c[1] is not None and c[2] is None for c in corners)


def test_glb_output_opens_in_trimesh_with_outward_normals(tmp_path):
    trimesh = pytest.importorskip("trimesh")
    src = tmp_path / "in.obj"
    write_textured_sphere(src)
    out = tmp_path / "out.glb"
    result = corvane.proxy_from_path(str(src), str(out), voxel_res=32)
    mesh = trimesh.load(str(out), force="mesh", process=False)
    assert len(mesh.vertices) == result["output_vertices"]
    assert len(mesh.faces) == result["output_faces"]
    # The binary container carries positions only; the normals trimesh reads are those of the
    # proxy's own geometry, and point away from the sphere's centre.
    normals = mesh.vertex_normals
    radial = mesh.vertices / np.linalg.norm(mesh.vertices, axis=1, keepdims=True)
    assert np.allclose(np.linalg.norm(normals, axis=1), 1.0)
    assert ((normals * radial).sum(axis=1) > 0.95).all()


def test_result_dictionary(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    sample = DATA / "messy_sample.obj"
    start = time.perf_counter()
    result = corvane.proxy_from_path(str(sample), "out.glb", voxel_res=48)
    elapsed = time.perf_counter() - start
    assert list(result) == ["input_path", "output_path", "input_vertices", "input_faces", "output_vertices",
                            "output_faces", "wall_seconds"]
    assert result["input_path"] == str(sample) and result["output_path"] == "out.glb"
    assert all(type(result[k]) is int for k in list(result)[2:6])
    assert type(result["wall_seconds"]) is float and 0 < result["wall_seconds"] <= elapsed
    assert (tmp_path / "out.glb").read_bytes()[:4] == b"glTF"


def test_wall_seconds_cover_the_logged_stages(tmp_path):
    code = (f"import corvane\n"
            f"r = corvane.proxy_from_path({str(DATA / 'messy_sample.obj')!r}, {str(tmp_path / 'out.obj')!r})\n"
            f"print(repr(r['wall_seconds']))")
    out, err = run_python(code)
    stages = [float(m) for m in re.findall(r": done (?:\d+ items )?in ([0-9.]+)s", err)]
    assert len(stages) >= 5
    # The closing lines show two decimals; the run lasts at least as long as its stages.
    assert float(out) >= sum(stages) - 0.005 * len(stages)


@pytest.mark.parametrize("options", [
    dict(voxel_res=48),
    dict(voxel_res=40, offset=0.6, close=2, smooth=2, smooth_lambda=0.4, project=1.0),
    dict(quality="FAST", bilateral=True, bilateral_sigma_n=0.2, project=0),
    dict(remesh=2),
    dict(target_faces=2000),
    dict(use_sdf=False, voxel_res=32),
])
def test_counts_match_load_and_generate_proxy(tmp_path, options):
    sample = str(DATA / "messy_sample.obj")
    mesh = corvane.load(sample)
    proxy = corvane.generate_proxy(mesh, **options)
    result = corvane.proxy_from_path(sample, str(tmp_path / "out.obj"), **options)
    assert (result["input_vertices"], result["input_faces"]) == (mesh.vertex_count, mesh.face_count)
    assert (result["output_vertices"], result["output_faces"]) == (proxy.vertex_count, proxy.face_count)
    written = corvane.load(str(tmp_path / "out.obj"))
    assert np.allclose(written.positions(), proxy.positions(), atol=1e-6)
    assert np.array_equal(written.indices(), proxy.indices())


def test_failures_report_the_first_failing_step(tmp_path):
    sample = str(DATA / "messy_sample.obj")
    missing = str(tmp_path / "missing.obj")
    out = tmp_path / "out.obj"
    cases = [
        ((str(tmp_path / "in.xyz"), str(out)), {}, f"load {tmp_path / 'in.xyz'}: unsupported format: xyz"),
        ((missing, str(out)), {}, f"load {missing}: I/O error: No such file or directory"),
        # The input is read before the options are resolved.
        ((missing, str(out)), dict(quality="Ultra"), f"load {missing}: I/O error: No such file or directory"),
        ((sample, str(out)), dict(quality="Ultra"),
         "settings: ValueError: unknown quality preset ultra; expected fast/balanced/high"),
        ((sample, str(tmp_path / "out.OBJ")), dict(voxel_res=32),
         f"save {tmp_path / 'out.OBJ'}: unsupported format: OBJ"),
        ((sample, str(tmp_path / "no" / "dir.glb")), dict(voxel_res=32),
         f"save {tmp_path / 'no' / 'dir.glb'}: I/O error: No such file or directory"),
    ]
    for args, options, message in cases:
        with pytest.raises(ValueError) as err:
            corvane.proxy_from_path(*args, **options)
        assert str(err.value) == message
    assert list(tmp_path.iterdir()) == []


def test_an_output_that_is_the_input_is_refused_before_any_work(tmp_path):
    src = tmp_path / "in.obj"
    corvane.save(corvane.Mesh.from_numpy(*sphere_arrays(1.0, 8, 16)), str(src))
    (tmp_path / "link.obj").symlink_to("in.obj")
    (tmp_path / "hard.obj").hardlink_to(src)
    before = src.read_bytes()
    for output in (src, tmp_path / "." / "in.obj", tmp_path / "link.obj", tmp_path / "hard.obj"):
        with pytest.raises(ValueError) as err:
            # A bad preset would fail after the load: the refusal comes first.
            corvane.proxy_from_path(str(src), str(output), quality="Ultra")
        assert str(err.value) == f"save {output}: output is the input file"
    assert src.read_bytes() == before and sorted(p.name for p in tmp_path.iterdir()) == [
        "hard.obj", "in.obj", "link.obj"]


def write_glb(path, positions, indices):
    """A minimal GLB with one triangle primitive, indices stored as given."""
    pos = np.asarray(positions, np.float32).tobytes()
    idx = np.asarray(indices, np.uint32).tobytes()
    doc = ('{"asset":{"version":"2.0"},"buffers":[{"byteLength":%d}],"bufferViews":['
           '{"buffer":0,"byteOffset":0,"byteLength":%d},{"buffer":0,"byteOffset":%d,"byteLength":%d}],'
           '"accessors":[{"bufferView":0,"componentType":5126,"count":%d,"type":"VEC3"},'
           '{"bufferView":1,"componentType":5125,"count":%d,"type":"SCALAR"}],'
           '"meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1}]}]}'
           % (len(pos) + len(idx), len(pos), len(pos), len(idx), len(positions), np.size(indices))).encode()
    doc += b" " * (-len(doc) % 4)
    binary = pos + idx
    with open(path, "wb") as f:
        f.write(struct.pack("<4sII", b"glTF", 2, 12 + 8 + len(doc) + 8 + len(binary)))
        f.write(struct.pack("<I4s", len(doc), b"JSON") + doc)
        f.write(struct.pack("<I4s", len(binary), b"BIN\0") + binary)


def test_file_with_indices_beyond_its_vertices_fails_the_load_step(tmp_path):
    src = tmp_path / "bad.glb"
    write_glb(src, [[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2], [2, 1, 7]])
    mesh = corvane.load(str(src))
    assert mesh.indices().tolist()[1] == [2, 1, 7]
    with pytest.raises(ValueError) as err:
        corvane.proxy_from_path(str(src), str(tmp_path / "out.obj"), quality="Ultra")
    assert str(err.value) == (f"load {src}: mesh construction failed: invalid index 7 in face 1 (vertex count: 3)")
    assert not (tmp_path / "out.obj").exists()


def test_signature_docstring_and_argument_rules(tmp_path):
    doc = corvane.proxy_from_path.__doc__
    assert corvane.proxy_from_path.__text_signature__ == (
        "(input_path, output_path, *, quality=None, target_faces=None, voxel_res=128, offset=0.1, close=1, "
        "smooth=5, smooth_lambda=0.5, remesh=0, adaptive_remesh=False, bilateral=False, bilateral_sigma_n=0.3, "
        "project=2.0, use_sdf=True, transfer_normals=True, transfer_uvs=False)")
    assert doc.splitlines() == [
        "One-shot file-to-file proxy generation.", "",
        "Reads the input mesh, runs the proxy pipeline, writes the output, and",
        "returns a result dict. The dict mirrors the CLI's audit JSON loosely:", "",
        "    {", '        "input_path": str,', '        "output_path": str,', '        "input_vertices": int,',
        '        "input_faces": int,', '        "output_vertices": int,', '        "output_faces": int,',
        '        "wall_seconds": float,', "    }", "",
        "This is the path the average pipeline TD wants: no numpy round-trip."]
    sample = str(DATA / "messy_sample.obj")
    out = str(tmp_path / "out.obj")
    for args, kwargs in [((sample, out, 64), {}), ((sample, out), dict(transfer_uvs=1)),
                         ((sample, tmp_path / "out.obj"), {}), ((sample,), {}),
                         ((sample, out), dict(normals=True))]:
        with pytest.raises(TypeError):
            corvane.proxy_from_path(*args, **kwargs)
    assert not (tmp_path / "out.obj").exists()
    result = corvane.proxy_from_path(output_path=out, input_path=sample, voxel_res=32, transfer_normals=False)
    assert result["output_path"] == out


def test_lock_is_released_for_the_whole_run(tmp_path):
    src = tmp_path / "big.obj"
    p, t = sphere_arrays(radius=1.0, rings=250, segments=500)
    corvane.save(corvane.Mesh.from_numpy(p + 0.01 * np.sin(9 * p[:, [1, 2, 0]]), t), str(src))
    with python_thread_ticks() as counted:
        result = corvane.proxy_from_path(str(src), str(tmp_path / "out.obj"), voxel_res=160)
    assert result["input_faces"] == len(t)
    # The counter kept running while the file was read, the proxy built and the output written.
    assert lock_was_released(counted)
