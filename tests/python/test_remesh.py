"""Remeshing in generate_proxy (presets, face targets, adaptive sizing), its log lines and
determinism, and generate_lod_chain."""
import os
import re

import numpy as np
import pytest

import corvane
from conftest import box_arrays, lock_was_released, python_thread_ticks, run_python, sphere_arrays
from test_proxy import assert_closed_and_oriented, stage_lines

TESTS = os.path.dirname(__file__)

REMESH_SCRIPT = """
import sys, numpy as np, corvane
sys.path.insert(0, {tests!r})
from conftest import sphere_arrays
p, t = sphere_arrays(radius=1.0, rings=40, segments=80)
p = p + 0.05 * np.sin(5 * p[:, [1, 2, 0]])
proxy = corvane.generate_proxy(corvane.Mesh.from_numpy(p, t), **{options!r})
np.save({out!r}, np.concatenate([proxy.positions().view(np.uint64).ravel(), proxy.indices().ravel().astype(np.uint64)]))
"""


def remesh_in_fresh_process(tmp_path, name, options, affinity=None):
    out = tmp_path / f"{name}.npy"
    _, err = run_python(REMESH_SCRIPT.format(tests=TESTS, out=str(out), options=options), affinity=affinity)
    return np.load(out), err


@pytest.mark.parametrize("options", [
    dict(voxel_res=48, remesh=3),
    dict(target_faces=1500),
    dict(voxel_res=48, remesh=3, adaptive_remesh=True),
], ids=["isotropic", "face-target", "adaptive"])
def test_remesh_is_identical_across_processes_and_worker_counts(tmp_path, options):
    first, log = remesh_in_fresh_process(tmp_path, "first", options)
    second, _ = remesh_in_fresh_process(tmp_path, "second", options)
    single, _ = remesh_in_fresh_process(tmp_path, "single", options, affinity={0})
    assert "    Iter 1: " in log
    assert np.array_equal(first, second)
    assert np.array_equal(first, single)


def sphere():
    return corvane.Mesh.from_numpy(*sphere_arrays(radius=1.0))


@pytest.mark.parametrize("quality, res", [("balanced", 128), ("high", 256)])
def test_quality_presets_remesh(capfd, quality, res):
    proxy = corvane.generate_proxy(sphere(), quality=quality)
    assert_closed_and_oriented(proxy)
    lines = stage_lines(capfd.readouterr().err)
    remesh = [line for line in lines if line.startswith("    ")]
    assert re.fullmatch(r"    Remeshing: target_edge=\d+\.\d{4}, high=\d+\.\d{4}, low=\d+\.\d{4}, "
                        r"(3|5) iterations", remesh[0])
    assert remesh[0].endswith(f"{3 if quality == 'balanced' else 5} iterations")
    assert all(re.fullmatch(r"    Iter \d+: \d+ splits, \d+ collapses, \d+ flips, \d+ -> \d+ tris", line)
               for line in remesh[1:] if not line.startswith("    Cleanup"))
    # Remeshing comes after smoothing and before the final projection.
    names = [line for line in lines if not line.startswith("    ")]
    smooth = max(i for i, line in enumerate(lines) if line.startswith("  Taubin smooth: done"))
    project = min(i for i, line in enumerate(lines) if line.startswith("  project to offset surface"))
    first_remesh = lines.index(remesh[0])
    assert smooth < first_remesh < project
    assert names[-1].startswith("  proxy: ")
    # The sphere's radius is kept: the proxy still sits at the small offset.
    r = np.linalg.norm(proxy.positions(), axis=1)
    cell = 2.0 / res
    assert np.abs(r - 1.0).max() < 2 * cell


@pytest.mark.parametrize("target", [800, 3000])
def test_target_faces_lands_near_the_target(capfd, target):
    proxy = corvane.generate_proxy(sphere(), target_faces=target)
    assert_closed_and_oriented(proxy)
    log = capfd.readouterr().err
    assert ", 25 iterations\n" in log
    assert abs(proxy.indices().shape[0] - target) <= 0.15 * target


def test_remesh_without_projection_and_adaptive(capfd):
    mesh = corvane.Mesh.from_numpy(*box_arrays())
    plain = corvane.generate_proxy(mesh, voxel_res=32, remesh=2, project=0)
    assert_closed_and_oriented(plain)
    p = plain.positions()
    # Without the level projection and the final fit the vertices stay near the extraction level.
    assert ((p < -0.01) | (p > 1.01)).any(axis=1).all()
    adaptive = corvane.generate_proxy(mesh, voxel_res=32, remesh=2, adaptive_remesh=True)
    assert_closed_and_oriented(adaptive)
    lines = stage_lines(capfd.readouterr().err)
    adaptive_line = [line for line in lines if line.startswith("    Adaptive remeshing: ")]
    assert len(adaptive_line) == 1
    assert re.fullmatch(r"    Adaptive remeshing: base_target=\d+\.\d{4}, min_factor=0\.25, max_factor=3\.00, "
                        r"2 iterations", adaptive_line[0])


def test_lod_chain_levels_and_resolutions(capfd):
    # Fine enough that no level is as heavy as the one before it: every level is the plain proxy.
    mesh = corvane.Mesh.from_numpy(*sphere_arrays(radius=1.0, rings=96, segments=192))
    chain = corvane.generate_lod_chain(mesh, levels=3, base_res=48, remesh=1)
    assert len(chain) == 3
    assert chain[0] is not mesh
    assert np.array_equal(chain[0].positions(), mesh.positions())
    assert np.array_equal(chain[0].indices(), mesh.indices())
    for level in chain[1:]:
        assert_closed_and_oriented(level)
    faces = [m.indices().shape[0] for m in chain[1:]]
    assert faces[0] >= faces[1]
    # Level 2 is a proxy of the input at half the base resolution.
    direct = corvane.generate_proxy(mesh, voxel_res=24, remesh=1)
    assert np.array_equal(chain[2].positions(), direct.positions())
    assert np.array_equal(chain[2].indices(), direct.indices())
    capfd.readouterr()


def test_lod_chain_levels_get_lighter_on_a_coarse_input(capfd):
    # 528 faces: the plain level 1 at resolution 64 would be several times heavier than the input.
    mesh = corvane.Mesh.from_numpy(*sphere_arrays(radius=1.0, rings=12, segments=24))
    chain = corvane.generate_lod_chain(mesh, levels=4, base_res=64)
    faces = [m.face_count for m in chain]
    assert all(a > b for a, b in zip(faces, faces[1:])), faces
    for level in chain[1:]:
        assert_closed_and_oriented(level)
        report = corvane.inspect(level, mesh)
        assert report["self_intersections"] == 0
        assert report["inside"] >= 0.999
    # A heavy level is built with three quarters of the previous level's count as its face target.
    assert abs(faces[1] - faces[0] * 3 // 4) <= 0.1 * (faces[0] * 3 // 4)
    capfd.readouterr()


def test_lod_chain_edges_and_arguments():
    mesh = corvane.Mesh.from_numpy(*box_arrays())
    assert corvane.generate_lod_chain(mesh, levels=0) == []
    (only,) = corvane.generate_lod_chain(mesh, levels=1)
    assert only is not mesh and np.array_equal(only.indices(), mesh.indices())
    with pytest.raises(TypeError):
        corvane.generate_lod_chain(mesh, 3)
    with pytest.raises(TypeError, match="levels"):
        corvane.generate_lod_chain(mesh, levels=1.5)
    with pytest.raises(TypeError):
        corvane.generate_lod_chain()
    assert corvane.generate_lod_chain.__doc__ == (
        "Generate a full LOD chain.\n\nLOD0 is the original mesh; LOD1..N are progressively coarser proxies.\n"
        "Each level has fewer faces than the one before: a level whose proxy\n"
        "would have as many faces as the level before it or more is built with\n"
        "target_faces set to three quarters of that level's face count (never\n"
        "below 16).")
    assert corvane.generate_lod_chain.__text_signature__ == (
        "(mesh, *, levels=4, base_res=128, smooth=5, remesh=3, offset=0.1, close=1, project=2.0)")


def test_lod_chain_releases_the_lock_while_levels_are_built(capfd):
    mesh = sphere()
    with python_thread_ticks() as counted:
        chain = corvane.generate_lod_chain(mesh, levels=3, base_res=160, remesh=1)
    assert len(chain) == 3
    # The counter ran while the levels were built (it would be starved with the lock held).
    assert lock_was_released(counted)
    capfd.readouterr()


def open_sheet():
    """A gently curved open square sheet: its proxy wraps both sides."""
    n = 30
    u, v = np.meshgrid(np.linspace(0, 1, n + 1), np.linspace(0, 1, n + 1), indexing='ij')
    p = np.stack([u.ravel(), v.ravel(), 0.15 * np.sin(3 * u.ravel())], axis=1)
    t = []
    for i in range(n):
        for j in range(n):
            a, b, c, d = i * (n + 1) + j, (i + 1) * (n + 1) + j, (i + 1) * (n + 1) + j + 1, i * (n + 1) + j + 1
            t += [[a, b, c], [a, c, d]]
    return corvane.Mesh.from_numpy(p, np.array(t, dtype=np.uint32))


@pytest.mark.parametrize("name, make, target, extra", [
    ("sphere", sphere, 600, {}),
    ("sphere", sphere, 5000, {}),
    ("open sheet", open_sheet, 2000, {}),  # twice the input's area to cover
    ("box", lambda: corvane.Mesh.from_numpy(*box_arrays()), 1500, {}),
    ("sphere adaptive", sphere, 3000, {"adaptive_remesh": True}),
])
def test_face_targets_are_met(capfd, name, make, target, extra):
    proxy = corvane.generate_proxy(make(), target_faces=target, **extra)
    assert abs(proxy.face_count - target) <= 0.05 * target, (name, proxy.face_count)
    assert_closed_and_oriented(proxy)
    capfd.readouterr()


def test_coarse_proxy_of_a_curved_input_contains_it(capfd):
    # 150 faces on a sphere: every chord falls far inside the 0.1-cell standoff at the vertices.
    mesh = sphere()
    proxy = corvane.generate_proxy(mesh, target_faces=150)
    report = corvane.inspect(proxy, mesh)
    assert report["inside"] == 1.0
    assert report["self_intersections"] == 0
    assert report["distance_to_reference"]["max"] < 0.2
    assert re.search(r"^  contain: \d+ of \d+ input samples outside or near the surface .* 0 left \(0 outside\)$",
                     capfd.readouterr().err, re.M)


def test_face_target_beyond_memory_is_refused_up_front():
    mesh = corvane.Mesh.from_numpy(*box_arrays())
    with pytest.raises(MemoryError, match=r"target_faces 1000000000000 needs about \d+\.\d GB of memory"):
        corvane.generate_proxy(mesh, target_faces=10**12)
