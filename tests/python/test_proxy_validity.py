"""Every proxy the pipeline returns is valid: closed, edge-manifold, without non-manifold vertices or
repeated indices, wound outwards and free of self-intersections, also once saved as GLB. The cases
are runs that used to end open, non-manifold or tangled (cleanup deleting bad triangles, pinhole
fans reusing an edge or a vertex, untangling giving up); the log never calls one of them invalid."""
import numpy as np
import pytest

import corvane
from conftest import DATA


def assert_valid(proxy, tmp_path, name):
    report = corvane.inspect(proxy)
    assert report["faces"] > 0
    bad = {k: report[k] for k in ("boundary_edges", "nonmanifold_edges", "nonmanifold_vertices",
                                  "self_intersections") if report[k]}
    assert not bad and report["oriented"] and report["volume"] > 0, (report, bad)
    idx = proxy.indices()
    assert not ((idx[:, 0] == idx[:, 1]) | (idx[:, 1] == idx[:, 2]) | (idx[:, 0] == idx[:, 2])).any()
    # What a GLB file stores (f32 positions) is the same mesh.
    path = tmp_path / f"{name}.glb"
    corvane.save(proxy, str(path))
    assert corvane.inspect(corvane.load(str(path)))["self_intersections"] == 0


REPRODUCTIONS = [
    ("engine 2000 faces", "2CylinderEngine.glb", dict(target_faces=2000)),
    ("engine 1000 faces", "2CylinderEngine.glb", dict(target_faces=1000)),
    ("holes 10 faces", "holes.obj", dict(target_faces=10)),
    ("spider 1000 faces", "spider.obj", dict(target_faces=1000)),
    ("spider remesh 1 at 64", "spider.obj", dict(voxel_res=64, remesh=1)),
    ("spider adaptive at 32", "spider.obj", dict(voxel_res=32, remesh=10, adaptive_remesh=True)),
    ("holes voxel path remesh 3", "holes.obj", dict(use_sdf=False, remesh=3)),
]


@pytest.fixture(scope="module")
def inputs():
    cache = {}

    def get(name):
        if name not in cache:
            cache[name] = corvane.load(str(DATA / name))
        return cache[name]
    return get


@pytest.mark.parametrize("name, source, options", REPRODUCTIONS, ids=[c[0] for c in REPRODUCTIONS])
def test_coarse_proxies_are_valid(name, source, options, inputs, tmp_path, capfd):
    proxy = corvane.generate_proxy(inputs(source), **options)
    assert "warning: the proxy is not valid" not in capfd.readouterr().err
    assert_valid(proxy, tmp_path, name.replace(" ", "_"))
    target = options.get("target_faces", 0)
    if target >= 1000:  # the remesh keeps its face target (no larger target, no unremeshed fallback)
        assert abs(proxy.face_count - target) <= 0.1 * target


# Coarse proxies of thin and open inputs hold all of them: the caps over the rims of an open sheet
# (the conservative fit checks input samples, whose side an open input cannot tell), thin legs whose
# remesh ties knots of a few triangles, a thin sheet under adaptive remeshing (whose long edges on
# flat ground let the sheet's two sides cross).
CONTAINED = [
    ("holes rims", "holes.obj", dict(target_faces=1000)),
    ("spider legs", "spider.obj", dict(target_faces=2000)),
    ("holes adaptive", "holes.obj", dict(target_faces=3000, adaptive_remesh=True)),
]


@pytest.mark.parametrize("name, source, options", CONTAINED, ids=[c[0] for c in CONTAINED])
def test_coarse_proxies_contain_thin_and_open_inputs(name, source, options, inputs, tmp_path, capfd):
    proxy = corvane.generate_proxy(inputs(source), **options)
    assert "warning: " not in capfd.readouterr().err
    assert_valid(proxy, tmp_path, name.replace(" ", "_"))
    target = options["target_faces"]
    assert abs(proxy.face_count - target) <= 0.1 * target
    assert corvane.inspect(proxy, inputs(source))["inside"] >= 0.999


def test_every_level_of_the_spider_chain_is_valid(inputs, tmp_path, capfd):
    levels = corvane.generate_lod_chain(inputs("spider.obj"))
    assert "warning: the proxy is not valid" not in capfd.readouterr().err
    for level, proxy in enumerate(levels[1:], start=1):
        assert_valid(proxy, tmp_path, f"level{level}")
