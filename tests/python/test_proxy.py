"""generate_proxy end to end: the proxy's shape, the stage log, input checks, determinism and the
interpreter lock."""
import re
import threading

import numpy as np
import pytest

import corvane
from conftest import DATA, box_arrays, edge_use, lock_was_released, python_thread_ticks, run_python, sphere_arrays


def assert_closed_and_oriented(mesh):
    idx = mesh.indices()
    assert len(idx) > 0
    und, dirs = edge_use(idx)
    assert (und == 2).all(), "open or non-manifold edges"
    assert (dirs == 1).all(), "inconsistent orientation"
    assert not ((idx[:, 0] == idx[:, 1]) | (idx[:, 1] == idx[:, 2]) | (idx[:, 0] == idx[:, 2])).any()


def box_distance(points, lo=0.0, hi=1.0):
    """Unsigned distance from points to the surface of the cube [lo, hi]^3."""
    q = np.maximum(np.maximum(lo - points, points - hi), 0.0)
    outside = np.linalg.norm(q, axis=1)
    inside = np.min(np.minimum(points - lo, hi - points), axis=1)
    return np.where((q > 0).any(axis=1), outside, inside)


def test_cube_proxy_is_closed_and_sits_at_the_offset(box):
    proxy = corvane.generate_proxy(box, voxel_res=64)
    assert_closed_and_oriented(proxy)
    cell = 1.0 / 64
    d = box_distance(proxy.positions())
    # The final projection puts every vertex at 0.1 cell from the closest input point, outside (up
    # to the rounding of the proxy's positions to f32: half a unit in the last place of 1 on each
    # axis, so sqrt(3) * 2^-24 in all).
    np.testing.assert_allclose(d, 0.1 * cell, rtol=0, atol=1.1e-7)
    assert (p32 := proxy.positions()).dtype == np.float64 and (p32 == p32.astype(np.float32)).all()
    p = proxy.positions()
    assert ((p < 0) | (p > 1)).any(axis=1).all()


@pytest.mark.parametrize("offset", [3, 4, 5, 8, 10, 16])
def test_cube_proxy_sits_at_large_offsets(box, offset):
    # Beyond the narrow band the distances are measured exactly near the extraction level, and the
    # grid's margin grows with the offset, so the proxy closes at the asked standoff.
    proxy = corvane.generate_proxy(box, voxel_res=32, offset=offset)
    assert_closed_and_oriented(proxy)
    d = box_distance(proxy.positions()) * 32
    assert np.abs(d - offset).max() < 0.05


@pytest.mark.parametrize("offset", [1e9, float("inf"), float("nan")])
def test_offsets_beyond_the_grid_are_refused(box, tmp_path, offset):
    # The grid's margin grows with the offset; one that no grid within the cell budget can hold (or
    # NaN) is a ValueError naming it, before any work, from every function that takes an offset.
    path = tmp_path / "box.obj"
    corvane.save(box, str(path))
    calls = [lambda: corvane.generate_proxy(box, offset=offset),
             lambda: corvane.generate_lod_chain(box, offset=offset),
             lambda: corvane.proxy_from_path(str(path), str(tmp_path / "out.obj"), offset=offset)]
    for call in calls:
        with pytest.raises(ValueError, match=r"^offset \S+ is out of range; expected at most 500 cells$"):
            call()
    assert not (tmp_path / "out.obj").exists()
    # Negative offsets, minus infinity too, still act as 0.
    corvane.generate_proxy(box, voxel_res=16, offset=float("-inf"))


def test_without_projection_the_proxy_lies_about_one_cell_out(box):
    proxy = corvane.generate_proxy(box, voxel_res=32, smooth=0, project=0)
    assert_closed_and_oriented(proxy)
    d = box_distance(proxy.positions())
    cell = 1.0 / 32
    assert d.min() > 0.5 * cell and d.max() < 1.5 * cell


def test_sphere_volume_and_offset():
    mesh = corvane.Mesh.from_numpy(*sphere_arrays(radius=1.0))
    offset = 2.5
    proxy = corvane.generate_proxy(mesh, voxel_res=64, offset=offset)
    assert_closed_and_oriented(proxy)
    r = np.linalg.norm(proxy.positions(), axis=1)
    cell = 2.0 / 64
    # The faceted input sphere is slightly inside the unit sphere; the proxy is offset from it.
    assert np.abs(r - (1.0 + offset * cell)).max() < 0.2 * cell


def test_messy_sample_gives_a_closed_proxy():
    text = (DATA / "messy_sample.obj").read_text().split("\n")
    v = np.array([l.split()[1:4] for l in text if l.startswith("v ")], dtype=np.float64)
    f = np.array([l.split()[1:4] for l in text if l.startswith("f ")], dtype=np.int64) - 1
    proxy = corvane.generate_proxy(corvane.Mesh.from_numpy(v, f.astype(np.uint32)), voxel_res=64)
    assert_closed_and_oriented(proxy)


def stage_lines(stderr):
    """The log as its final screen lines: each progress update overwrites the line it is on."""
    return [line.split("\r")[-1] for line in stderr.split("\n") if line]


LOG_SCRIPT = """
import numpy as np, corvane
p = np.array([[0,0,0],[1,0,0],[0,1,0],[0,0,1]], dtype=np.float64)
t = np.array([[0,2,1],[0,1,3],[0,3,2],[1,2,3]], dtype=np.uint32)
corvane.generate_proxy(corvane.Mesh.from_numpy(p, t), voxel_res=24, {options})
"""


def run_log(options=""):
    _, err = run_python(LOG_SCRIPT.format(options=options))
    return stage_lines(err)


def names(lines):
    return [l.split(":")[0].strip() for l in lines if ": starting (" in l]


def test_log_lines_in_pipeline_order():
    lines = run_log()
    assert names(lines) == ["sdf band", "sdf sign", "sdf far field (EDT)", "marching cubes", "Taubin smooth",
                            "project to offset surface (0.10 cells)"]
    assert "  Taubin smooth: starting (5 items)" in lines
    assert lines[0] == "  sdf band: starting (0 items)"
    # Every stage closes before the next opens; the untangle line, then the proxy line come last.
    for opened, closed in zip(lines[0:-2:2], lines[1:-2:2]):
        name = opened.split(":")[0]
        assert closed.startswith(name + ": done")
    assert re.fullmatch(r"  untangle: 0 intersecting pairs, 0 vertices moved in \d+\.\d\ds", lines[-2])
    assert lines[-1].startswith("  proxy: ") and lines[-1].endswith(" faces")


@pytest.mark.parametrize("options, expected", [
    ("offset=2.5, smooth=0", ["sdf band", "sdf sign", "sdf far field (EDT)", "marching cubes",
                              "project to offset surface (2.50 cells)"]),
    ("offset=-3, bilateral=True, smooth=2", ["sdf band", "sdf sign", "sdf far field (EDT)", "marching cubes",
                                             "bilateral smooth", "project to offset surface (0.00 cells)"]),
    ("project=0, smooth=0", ["sdf band", "sdf sign", "sdf far field (EDT)", "marching cubes"]),
    ("project=float('nan'), smooth=0", ["sdf band", "sdf sign", "sdf far field (EDT)", "marching cubes"]),
    # The voxel path: no dilation at the default offset, "\u00d7" in the dilation stage; 1 / 24 world per voxel.
    ("use_sdf=False", ["voxelize", "flood-fill exterior", "marching cubes", "Taubin smooth",
                       "shrink-fit (2.00 voxels = 0.0833 world)"]),
    ("use_sdf=False, offset=2.5, smooth=0, project=0, close=0",
     ["voxelize", "flood-fill exterior", "dilate (\u00d73)", "marching cubes"]),
])
def test_log_stages_follow_the_options(options, expected):
    assert names(run_log(options)) == expected


def test_empty_and_degenerate_meshes_run_through():
    empty = corvane.Mesh.from_numpy(np.zeros((0, 3)), np.zeros((0, 3), dtype=np.uint32))
    out = corvane.generate_proxy(empty)
    assert (out.vertex_count, out.face_count) == (0, 0)
    _, err = run_python("import numpy as np, corvane; corvane.generate_proxy(corvane.Mesh.from_numpy("
                        "np.zeros((3, 3)), np.zeros((0, 3), dtype=np.uint32)))")
    assert stage_lines(err)[-1] == "  proxy: 0 vertices, 0 faces"


@pytest.mark.parametrize("options", [{}, dict(target_faces=100), dict(quality="fast", target_faces=10)])
def test_indices_are_checked_before_any_stage(options):
    # Face-count targeting reads the mesh too: the check comes before it.
    bad = corvane.Mesh.from_numpy(np.zeros((3, 3)), np.array([[0, 1, 2], [2, 1, 7], [9, 0, 0]], np.uint32))
    with pytest.raises(ValueError, match=r"^invalid index 7 in face 1 \(vertex count: 3\)$"):
        corvane.generate_proxy(bad, **options)
    assert bad.indices().tolist()[2] == [9, 0, 0]
    # A bad preset is still reported first.
    with pytest.raises(ValueError, match=r"^unknown quality preset x;"):
        corvane.generate_proxy(bad, **{**options, "quality": "x"})


@pytest.mark.parametrize("stray, reason", [
    ([1e300, 0, 0], "extent 1e+300 beyond the 32-bit float range"),
    ([0, -np.inf, 0], "extent inf beyond the 32-bit float range"),
])
def test_inputs_beyond_the_grid_range_are_reported(stray, reason):
    # A tetrahedron plus one far or infinite stray vertex: the grid cannot hold it, and the log
    # says so instead of the run returning an empty proxy without a word.
    code = (f"import numpy as np, corvane\n"
            f"p = np.array([[0,0,0],[1,0,0],[0,1,0],[0,0,1],{stray!r}], dtype=np.float64)\n"
            f"t = np.array([[0,2,1],[0,1,3],[0,3,2],[1,2,3]], dtype=np.uint32)\n"
            f"out = corvane.generate_proxy(corvane.Mesh.from_numpy(p, t), voxel_res=16)\n"
            f"print(out.vertex_count, out.face_count)\n").replace("inf", "np.inf")
    out, err = run_python(code)
    assert out == "0 0\n"
    lines = stage_lines(err)
    assert lines[-2:] == [f"  warning: the grid cannot represent the input ({reason}); the proxy is empty",
                          "  proxy: 0 vertices, 0 faces"]
    nothing = corvane.Mesh.from_numpy(np.full((2, 3), np.nan), np.array([[0, 1, 1]], dtype=np.uint32))
    assert corvane.generate_proxy(nothing).face_count == 0


def test_nan_vertices_leave_the_proxy_of_the_finite_part_unchanged():
    p = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], dtype=np.float64)
    t = np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]], dtype=np.uint32)
    want = corvane.generate_proxy(corvane.Mesh.from_numpy(p, t), voxel_res=24)
    # An unused NaN vertex and a triangle through it.
    p2 = np.vstack([p, [[np.nan, 0.5, 0.5]]])
    t2 = np.vstack([t, [[0, 1, 4]]]).astype(np.uint32)
    got = corvane.generate_proxy(corvane.Mesh.from_numpy(p2, t2), voxel_res=24)
    assert np.array_equal(got.positions(), want.positions())
    assert np.array_equal(got.indices(), want.indices())


def test_interpreter_exit_while_a_daemon_thread_builds_a_proxy():
    # The run finishes while the exiting interpreter sleeps in a finalizer; the thread then asks
    # for the interpreter lock back and the runtime ends it by a forced unwind, which must pass.
    code = """
import gc, os, threading, time, numpy as np, corvane
p = np.array([[0,0,0],[1,0,0],[0,1,0],[0,0,1]], dtype=np.float64)
t = np.array([[0,2,1],[0,1,3],[0,3,2],[1,2,3]], dtype=np.uint32)
mesh = corvane.Mesh.from_numpy(p, t)
running = threading.Event()
def work():
    running.set()
    corvane.generate_proxy(mesh, voxel_res=160)
class SlowTeardown:
    sleep = time.sleep
    def __del__(self):
        self.sleep(3)
gc.disable()
cycle = SlowTeardown()
cycle.me = cycle
del cycle
threading.Thread(target=work, daemon=True).start()
running.wait()
print("exiting", flush=True)
"""
    out, err = run_python(code)
    assert out == "exiting\n"
    assert "terminate" not in err


def test_voxel_path_proxy_is_closed_outside_and_shrinks_towards_the_input_vertices(box):
    base = corvane.generate_proxy(box, use_sdf=False, voxel_res=32, smooth=0, project=0)
    assert_closed_and_oriented(base)
    p = base.positions()
    # No vertex lies inside the cube (cells that only the cube's edge line touches may be missed by
    # the sampling, so some vertices sit on that edge).
    assert not ((p > 0) & (p < 1)).all(axis=1).any()
    # Shrink-fit moves each vertex straight towards its nearest input vertex (a cube corner), by at
    # most project voxels.
    fitted_mesh = corvane.generate_proxy(box, use_sdf=False, voxel_res=32, smooth=0, project=2)
    fitted = fitted_mesh.positions()
    corners = box.positions()
    gap = p[:, None, :] - corners[None, :, :]
    nearest = corners[np.argmin((gap ** 2).sum(axis=2), axis=1)]
    dist = np.linalg.norm(nearest - p, axis=1)
    step = np.minimum(dist, 2.0 / 32)
    expected = p + (nearest - p) * (step / dist)[:, None]
    assert (dist > 2.0 / 32).any() and (dist <= 2.0 / 32).any()
    # Collapsing vertices onto the corners makes triangles touch there; untangling, the path's last
    # step, moves those vertices back along the way they came. The others keep the shrink-fit's place
    # (rounded to f32, as every proxy's positions are).
    moved = np.abs(fitted - expected).max(axis=1) > 1e-6
    assert 0 < moved.sum() < 0.1 * len(p)
    np.testing.assert_allclose(fitted[~moved], expected[~moved], rtol=0, atol=6e-8)
    way, back = expected[moved] - p[moved], fitted[moved] - p[moved]
    t = (way * back).sum(axis=1) / (way * way).sum(axis=1)
    assert ((t >= 0) & (t < 1)).all()
    np.testing.assert_allclose(back, way * t[:, None], rtol=0, atol=2.5e-7)  # both proxies in f32
    assert corvane.inspect(fitted_mesh)["self_intersections"] == 0


def test_voxel_path_remeshes_with_the_target_edge_only_and_seals_nothing(capfd):
    mesh = corvane.Mesh.from_numpy(*sphere_arrays(radius=1.0))
    capfd.readouterr()
    corvane.generate_proxy(mesh, target_faces=1500)
    sdf = stage_lines(capfd.readouterr().err)
    proxy = corvane.generate_proxy(mesh, target_faces=1500, use_sdf=False)
    lines = stage_lines(capfd.readouterr().err)
    assert_closed_and_oriented(proxy)
    first = [l for l in sdf if l.startswith("    Remeshing: ")][0]
    voxel = [l for l in lines if l.startswith("    Remeshing: ")][0]
    # The face target drives 25 iterations on the signed-distance path only; the edge length is shared.
    assert first.endswith(", 25 iterations") and not voxel.endswith(", 25 iterations")
    assert voxel.split(",")[0] == first.split(",")[0]
    assert not any("pinholes" in l for l in lines)
    smooth = max(i for i, l in enumerate(lines) if l.startswith("  Taubin smooth: done"))
    fit = min(i for i, l in enumerate(lines) if l.startswith("  shrink-fit ("))
    assert smooth < lines.index(voxel) < fit


def test_quality_fast_runs(box):
    assert_closed_and_oriented(corvane.generate_proxy(box, quality="FAST"))


DETERMINISM_SCRIPT = """
import sys, numpy as np, corvane
sys.path.insert(0, {tests!r})
from conftest import sphere_arrays
p, t = sphere_arrays(radius=1.0, rings=40, segments=80)
p = p + 0.01 * np.sin(7 * p[:, [1, 2, 0]])
proxy = corvane.generate_proxy(corvane.Mesh.from_numpy(p, t), voxel_res=96, bilateral={bilateral})
np.save({out!r}, np.concatenate([proxy.positions().view(np.uint64).ravel(), proxy.indices().ravel().astype(np.uint64)]))
"""


@pytest.mark.parametrize("bilateral", [False, True])
def test_results_do_not_depend_on_worker_count(tmp_path, bilateral):
    import os
    tests = os.path.dirname(__file__)
    one, all_ = tmp_path / "one.npy", tmp_path / "all.npy"
    run_python(DETERMINISM_SCRIPT.format(tests=tests, out=str(one), bilateral=bilateral), affinity={0})
    run_python(DETERMINISM_SCRIPT.format(tests=tests, out=str(all_), bilateral=bilateral))
    assert np.array_equal(np.load(one), np.load(all_))


def test_lock_is_released_and_concurrent_runs_match_sequential_ones():
    sphere = corvane.Mesh.from_numpy(*sphere_arrays(radius=1.0))
    box = corvane.Mesh.from_numpy(*box_arrays())
    expected = [corvane.generate_proxy(m, voxel_res=160) for m in (sphere, box)]

    results = [None, None]

    def run(i, m):
        results[i] = corvane.generate_proxy(m, voxel_res=160)

    workers = [threading.Thread(target=run, args=(i, m)) for i, m in enumerate((sphere, box))]
    with python_thread_ticks() as counted:
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    # The counter thread ran while the proxies were built (it would be starved with the lock held).
    assert lock_was_released(counted)
    for got, want in zip(results, expected):
        assert np.array_equal(got.positions(), want.positions())
        assert np.array_equal(got.indices(), want.indices())


def test_failed_log_write_raises_the_internal_fault():
    import subprocess
    import sys
    code = ("import numpy as np, corvane\n"
            "p = np.array([[0,0,0],[1,0,0],[0,1,0],[0,0,1]], dtype=np.float64)\n"
            "t = np.array([[0,2,1],[0,1,3],[0,3,2],[1,2,3]], dtype=np.uint32)\n"
            "try:\n"
            "    corvane.generate_proxy(corvane.Mesh.from_numpy(p, t), voxel_res=16)\n"
            "except Exception:\n"
            "    print('caught as Exception')\n"
            "except corvane.InternalError as e:\n"
            "    print('internal fault:', e)\n")
    with open("/dev/full", "w") as full:
        result = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=full, text=True)
    assert result.stdout.startswith("internal fault: failed to write to standard error"), result.stdout
