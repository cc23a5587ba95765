"""inspect: topology counts on meshes with known answers, volume, bounds, self-intersections, the
comparison with a reference mesh, determinism and argument errors."""
import math

import numpy as np
import pytest

import corvane
from conftest import box_arrays, lock_was_released, python_thread_ticks, sphere_arrays


def mesh(p, t):
    return corvane.Mesh.from_numpy(np.asarray(p, np.float64), np.asarray(t, np.uint32))


def merged(*parts):
    """Concatenates (positions, triangles) parts, welding vertices at identical positions."""
    p = np.vstack([q for q, _ in parts])
    offsets = np.cumsum([0] + [len(q) for q, _ in parts[:-1]])
    t = np.vstack([f + o for (_, f), o in zip(parts, offsets)])
    unique, inverse = np.unique(p, axis=0, return_inverse=True)
    return unique, inverse.reshape(-1)[t]


def cube_with_hole():
    p, t = box_arrays()
    return p, t[[i for i in range(12) if i not in (2, 3)]]  # the top face removed


def cubes_sharing_an_edge():
    return merged(box_arrays(), box_arrays((1, 1, 0), (2, 2, 1)))


def cubes_sharing_a_corner():
    return merged(box_arrays(), box_arrays((1, 1, 1), (2, 2, 2)))


def cube_with_a_flipped_triangle():
    p, t = box_arrays()
    t = t.copy()
    t[5] = t[5, ::-1]
    return p, t


def overlapping_cubes():
    a, (q, f) = box_arrays(), box_arrays((0.5, 0.25, 0.25), (1.5, 0.75, 0.75))
    return np.vstack([a[0], q]), np.vstack([a[1], f + 8])


TOPOLOGY = [
    ("cube", box_arrays(), dict(vertices=8, faces=12, closed=True, edge_manifold=True, oriented=True,
                                boundary_edges=0,
                                nonmanifold_edges=0, nonmanifold_vertices=0, components=1, euler=2,
                                degenerate_triangles=0, self_intersections=0)),
    ("cube with a hole", cube_with_hole(), dict(vertices=8, faces=10, closed=False, edge_manifold=True,
                                                oriented=False,
                                                boundary_edges=4, nonmanifold_edges=0, nonmanifold_vertices=0,
                                                components=1, euler=1, self_intersections=0)),
    ("cubes sharing an edge", cubes_sharing_an_edge(), dict(vertices=14, faces=24, closed=True,
                                                            edge_manifold=False, oriented=False,
                                                            boundary_edges=0,
                                                            nonmanifold_edges=1, nonmanifold_vertices=2,
                                                            components=1, euler=3, self_intersections=0)),
    # Two closed fans around one vertex, each wound consistently: the vertex is not a manifold one.
    ("cubes sharing a corner", cubes_sharing_a_corner(), dict(vertices=15, faces=24, closed=True,
                                                              edge_manifold=True, oriented=True,
                                                              nonmanifold_vertices=1,
                                                              components=1, euler=3)),
    # Every vertex still has one fan, but three edges run the same way in both of their triangles.
    ("cube with a flipped triangle", cube_with_a_flipped_triangle(), dict(closed=True, edge_manifold=True,
                                                                         oriented=False,
                                                                         nonmanifold_vertices=0, euler=2)),
    ("overlapping cubes", overlapping_cubes(), dict(vertices=16, faces=24, closed=True, edge_manifold=True,
                                                    oriented=True,
                                                    components=2, euler=4)),
]


@pytest.mark.parametrize("name, arrays, expected", TOPOLOGY, ids=[c[0] for c in TOPOLOGY])
def test_topology_counts(name, arrays, expected):
    report = corvane.inspect(mesh(*arrays))
    assert {k: report[k] for k in expected} == expected


def test_overlapping_cubes_intersect():
    # The second cube pierces the first one's x = 1 face; moved apart, nothing meets.
    assert corvane.inspect(mesh(*overlapping_cubes()))["self_intersections"] > 0
    p, t = overlapping_cubes()
    apart = p.copy()
    apart[8:] += [2.0, 0.0, 0.0]
    assert corvane.inspect(mesh(apart, t))["self_intersections"] == 0


def test_volume_and_bounds():
    box = corvane.inspect(mesh(*box_arrays((1, -1, 0), (3, 2, 4))))
    assert box["volume"] == pytest.approx(24.0, rel=1e-14)
    assert box["bounds"] == ((1.0, -1.0, 0.0), (3.0, 2.0, 4.0))
    assert corvane.inspect(mesh(*cubes_sharing_an_edge()))["volume"] == pytest.approx(2.0, rel=1e-14)
    p, t = box_arrays()
    inwards = corvane.inspect(mesh(p, t[:, ::-1]))  # consistently wound, but inwards
    assert inwards["volume"] == pytest.approx(-1.0) and inwards["oriented"]
    # A fine sphere: its volume approaches 4/3 pi from below.
    sphere = corvane.inspect(mesh(*sphere_arrays()))
    assert 0.99 * 4 / 3 * math.pi < sphere["volume"] < 4 / 3 * math.pi
    assert sphere["closed"] and sphere["edge_manifold"] and sphere["euler"] == 2


def test_degenerate_triangles_and_empty_mesh():
    p, t = box_arrays()
    p = np.vstack([p, [[0.5, 0.5, 2.0], [0.75, 0.75, 2.0], [1.0, 1.0, 2.0]]])
    t = np.vstack([t, [[8, 9, 10], [8, 8, 9]]])  # collinear corners, a repeated index
    assert corvane.inspect(mesh(p, t))["degenerate_triangles"] == 2
    empty = corvane.inspect(mesh(np.zeros((0, 3)), np.zeros((0, 3))))
    assert (empty["vertices"], empty["faces"], empty["components"], empty["volume"]) == (0, 0, 0, 0.0)


def test_reference_comparison_of_nested_cubes():
    outer, inner = mesh(*box_arrays((-1, -1, -1), (1, 1, 1))), mesh(*box_arrays((-0.5,) * 3, (0.5,) * 3))
    r = corvane.inspect(outer, reference=inner)
    assert r["samples"] > 0 and r["inside"] == 1.0
    # Every point of the inner cube's faces is 0.5 from the outer cube.
    assert r["distance_from_reference"] == pytest.approx(dict(mean=0.5, p99=0.5, max=0.5), abs=1e-12)
    to = r["distance_to_reference"]
    assert 0.5 < to["mean"] < to["p99"] <= to["max"] <= math.sqrt(0.75) + 1e-12
    assert corvane.inspect(inner, reference=outer)["inside"] == 0.0
    assert "inside" not in corvane.inspect(outer) and "inside" not in corvane.inspect(outer, reference=None)


def test_results_repeat_exactly():
    sphere = mesh(*sphere_arrays())
    shifted = mesh(sphere_arrays()[0] * 1.01 + 0.003, sphere_arrays()[1])
    assert corvane.inspect(sphere, reference=shifted) == corvane.inspect(sphere, reference=shifted)


def test_distances_to_the_reference_do_not_depend_on_its_triangle_order():
    # In ring order neighbouring triangles follow each other, shuffled they do not; the last three
    # triangles are left out so that the count is not a multiple of a small run.
    p, t = sphere_arrays()
    t = t[:-3]
    shuffled = t[np.random.default_rng(7).permutation(len(t))]
    q, f = sphere_arrays(radius=1.05, rings=20, segments=40)
    near = mesh(q + 0.01, f)
    ordered = corvane.inspect(near, reference=mesh(p, t))["distance_to_reference"]
    assert ordered == corvane.inspect(near, reference=mesh(p, shuffled))["distance_to_reference"]
    # The points near the left-out cap are farther than the rest, but within the cap's size.
    assert 0.03 < ordered["mean"] < ordered["max"] < 0.2


@pytest.mark.parametrize("call, error, message", [
    (lambda m: corvane.inspect(), TypeError, "inspect() missing 1 required positional argument: 'mesh'"),
    (lambda m: corvane.inspect(1), TypeError, "argument 'mesh': expected Mesh, got int"),
    (lambda m: corvane.inspect(m, reference=1), TypeError, "argument 'reference': expected Mesh, got int"),
    (lambda m: corvane.inspect(m, m, m), TypeError,
     "inspect() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda m: corvane.inspect(m, other=m), TypeError, "inspect() got an unexpected keyword argument 'other'"),
    (lambda m: corvane.inspect(mesh(np.zeros((3, 3)), [[0, 1, 2], [2, 1, 7]])), ValueError,
     "invalid index 7 in face 1 (vertex count: 3)"),
    (lambda m: corvane.inspect(m, mesh(np.zeros((3, 3)), [[0, 1, 9]])), ValueError,
     "invalid index 9 in face 0 (vertex count: 3)"),
])
def test_argument_errors(box, call, error, message):
    with pytest.raises(error) as err:
        call(box)
    assert str(err.value) == message


def test_docstring_starts_with_the_signature():
    assert corvane.inspect.__doc__.startswith("Report a mesh's topology")
    assert corvane.inspect.__text_signature__ == "(mesh, reference=None)"


def test_inspect_releases_the_interpreter_lock():
    sphere = mesh(*sphere_arrays(rings=200, segments=400))
    with python_thread_ticks() as counted:
        report = corvane.inspect(sphere, reference=sphere)
    assert report["self_intersections"] == 0
    assert lock_was_released(counted)
