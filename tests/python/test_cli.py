"""The corvane command: exit codes and JSON of proxy, inspect and info, the stage log's --quiet,
and batch runs (layout, audit log, a broken input, resume after a kill, the Dask runner)."""
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import corvane
from conftest import DATA, box_arrays, sphere_arrays

FAST = ["--voxel-res", "16"]


def cli(*args, cwd=None, timeout=120):
    result = subprocess.run([sys.executable, "-m", "corvane_cli", *map(str, args)], capture_output=True,
                            text=True, cwd=cwd, timeout=timeout)
    return result.returncode, result.stdout, result.stderr


def write_mesh(path, arrays):
    path.parent.mkdir(parents=True, exist_ok=True)
    corvane.save(corvane.Mesh.from_numpy(*arrays), str(path))
    return path


@pytest.fixture
def assets(tmp_path):
    """A folder of small meshes in two levels and one broken file."""
    src = tmp_path / "src"
    write_mesh(src / "box.obj", box_arrays())
    write_mesh(src / "props" / "ball.glb", sphere_arrays(rings=8, segments=16))
    write_mesh(src / "props" / "deep" / "slab.obj", box_arrays((0, 0, 0), (2, 1, 0.2)))
    (src / "props" / "broken.glb").write_bytes(b"glTF\x02\x00\x00\x00\xff\xff\xff\x7f" + b"\x00" * 20)
    (src / "notes.txt").write_text("not a mesh")
    return src


def read_audit(path):
    return [json.loads(line) for line in pathlib.Path(path).read_text().splitlines() if line.strip()]


def test_console_script_is_installed():
    script = pathlib.Path(sys.executable).parent / "corvane"
    result = subprocess.run([str(script), "--version"], capture_output=True, text=True)
    assert result.returncode == 0 and result.stdout.strip() == f"corvane {corvane.__version__}"


def test_proxy_prints_result_and_inspection(tmp_path):
    src = write_mesh(tmp_path / "box.obj", box_arrays())
    out = tmp_path / "box_proxy.glb"
    code, stdout, stderr = cli("proxy", src, out, *FAST, "--smooth", "2", "--no-transfer-normals", "--compare")
    assert code == 0, stderr
    report = json.loads(stdout)
    assert list(report)[:7] == ["input_path", "output_path", "input_vertices", "input_faces", "output_vertices",
                                "output_faces", "wall_seconds"]
    assert report["input_path"] == str(src) and report["input_faces"] == 12
    proxy = corvane.load(str(out))
    assert report["output_faces"] == proxy.face_count
    assert report["inspect"]["closed"] is True and report["inspect"]["faces"] == proxy.face_count
    assert report["inspect"]["inside"] == pytest.approx(1.0)
    assert "starting" in stderr  # the stage log


@pytest.mark.parametrize("args, code, stderr_has", [
    (["proxy", "{tmp}/missing.obj", "{tmp}/out.glb"], 1, "load {tmp}/missing.obj: "),
    (["proxy", "{box}", "{tmp}/out.xyz"], 1, "save {tmp}/out.xyz: unsupported format"),
    (["proxy", "{box}", "{tmp}/out.glb", "--quality", "ultra"], 2,
     "invalid choice: 'ultra' (choose from 'fast', 'balanced', 'high')"),
    (["proxy", "{box}", "{tmp}/out.glb", "--voxel-res", "-3"], 2, "must not be negative"),
    (["proxy", "{box}", "{tmp}/out.glb", "--voxel-res", "99999999999999999999999"], 2, "too large"),
    (["proxy", "{box}", "{box}"], 1, "save {box}: output is the input file"),
    (["proxy", "{box}", "{tmp}/./box.obj"], 1, "output is the input file"),
    (["batch", "{tmp}/empty", "--out", "{tmp}/o"], 1, "no mesh files found in {tmp}/empty"),
    (["batch", "{tmp}/*.usdz", "--out", "{tmp}/o"], 1, "no mesh files found in {tmp}/*.usdz"),
    (["batch", "{tmp}", "--out", "{tmp}/o", "--jobs", "0"], 2, "must be at least 1"),
    (["proxy", "{box}", "{tmp}/out.glb", "--smooth", "2.5"], 2, "not a whole number"),
    (["proxy", "{box}"], 2, "required: OUTPUT"),
    (["inspect", "{tmp}/broken.glb"], 1, "load {tmp}/broken.glb: "),
    (["info", "{tmp}/missing.usda"], 1, "load {tmp}/missing.usda: "),
    (["batch", "{tmp}/nowhere", "--out", "{tmp}/o"], 2, "no such file or folder"),
    (["batch", "{box}"], 2, "--out"),
    (["frobnicate"], 2, "invalid choice"),
])
def test_exit_codes(tmp_path, args, code, stderr_has):
    box = write_mesh(tmp_path / "box.obj", box_arrays())
    (tmp_path / "broken.glb").write_bytes(b"glTF\x02\x00\x00\x00")
    (tmp_path / "empty").mkdir()
    before = box.read_bytes()
    fill = lambda s: s.format(tmp=tmp_path, box=box)
    got, stdout, stderr = cli(*map(fill, args))
    assert got == code, stderr
    assert fill(stderr_has) in stderr
    assert "Traceback" not in stderr and stdout == ""
    assert not (tmp_path / "out.glb").exists() and not (tmp_path / "o").exists()
    assert box.read_bytes() == before and sorted(p.name for p in tmp_path.iterdir()) == [
        "box.obj", "broken.glb", "empty"]


def test_quiet_silences_the_stage_log(tmp_path):
    src = write_mesh(tmp_path / "ball.obj", sphere_arrays())
    code, stdout, stderr = cli("proxy", src, tmp_path / "p.obj", *FAST, "--quiet")
    assert code == 0 and stderr == "" and json.loads(stdout)["output_faces"] > 0


def test_inspect_and_info(tmp_path):
    src = write_mesh(tmp_path / "slab.obj", box_arrays((0, 0, 0), (2, 1, 0.5)))
    code, stdout, _ = cli("inspect", src, "--reference", src)
    report = json.loads(stdout)
    assert code == 0 and report["closed"] and report["components"] == 1
    assert report["volume"] == pytest.approx(1.0) and report["distance_to_reference"]["max"] == pytest.approx(0)
    code, stdout, _ = cli("info", DATA / "BoxTextured.glb")
    info = json.loads(stdout)
    assert code == 0 and (info["vertices"], info["faces"]) == (24, 12)
    assert info["bounds"] == [[-0.5, -0.5, -0.5], [0.5, 0.5, 0.5]] and info["attributes"] == ["normals", "uvs"]
    code, stdout, _ = cli("info", src)
    assert json.loads(stdout)["attributes"] == []


@pytest.mark.parametrize("unbuffered", [False, True])
def test_closed_standard_output_ends_quietly(unbuffered):
    # `corvane info x | head -0`: the reader is gone before the JSON is written. Buffered (the
    # default), the write fails only when standard output is flushed; unbuffered, in print itself.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    if unbuffered:
        env["PYTHONUNBUFFERED"] = "1"
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        result = subprocess.run([sys.executable, "-m", "corvane_cli", "info", str(DATA / "BoxTextured.glb")],
                                stdout=write_end, stderr=subprocess.PIPE, text=True, timeout=60, env=env)
    finally:
        os.close(write_end)
    assert result.returncode == 1 and result.stderr == ""


def test_batch_keeps_layout_and_fails_only_the_broken_file(assets, tmp_path):
    out = tmp_path / "out"
    code, stdout, stderr = cli("batch", assets, "--out", out, "--format", "obj", "--jobs", "2", *FAST)
    assert code == 1, stderr
    built = sorted(str(p.relative_to(out)) for p in out.rglob("*") if p.is_file())
    assert built == ["box.obj", "corvane-audit.jsonl", "props/ball.obj", "props/deep/slab.obj"]
    records = {pathlib.Path(r["input"]).name: r for r in read_audit(out / "corvane-audit.jsonl")}
    assert set(records) == {"box.obj", "ball.glb", "slab.obj", "broken.glb"}
    bad = records.pop("broken.glb")
    assert bad["status"] == "failed" and bad["error"].startswith(f"load {assets}/props/broken.glb: ")
    for name, r in records.items():
        assert r["status"] == "done" and r["error"] is None, name
        assert r["counts"]["output_faces"] == corvane.load(r["output"]).face_count
        assert r["inspect"]["closed"] is True and r["seconds"] > 0
        # The summary is taken from the proxy as built; it agrees with inspecting the written file.
        written = corvane.inspect(corvane.load(r["output"]), corvane.load(r["input"]))
        assert r["inspect"] == {**{k: written[k] for k in r["inspect"]}, "volume": pytest.approx(written["volume"]),
                                "inside": pytest.approx(written["inside"])}
        assert r["validity"] == {"closed": True, "manifold": True, "oriented": written.get("oriented"),
                                 "self_intersections": 0, "inside": r["inspect"]["inside"], "problems": []}
        assert len({r["options_hash"], bad["options_hash"]}) == 1
    assert "3 done, 0 skipped, 1 failed" in stdout and "broken.glb" in stdout


def test_batch_glob_and_manifest(assets, tmp_path):
    out = tmp_path / "out"
    code, _, stderr = cli("batch", f"{assets}/props/**/*.glb", f"{assets}/**/slab.obj", "--out", out,
                          "--jobs", "1", "--format", "glb", *FAST)
    assert code == 1, stderr  # broken.glb matches the glob
    assert (out / "ball.glb").is_file() and (out / "props/deep/slab.glb").is_file()
    manifest = tmp_path / "list.jsonl"
    manifest.write_text(json.dumps({"input": "src/box.obj", "output": "a/one.obj",
                                    "options": {"voxel_res": 12, "smooth": 0}}) + "\n"
                        + json.dumps({"input": "src/box.obj", "output": "two.glb"}) + "\n")
    code, _, stderr = cli("batch", manifest, "--out", out, "--jobs", "1", *FAST)
    assert code == 0, stderr
    by_output = {pathlib.Path(r["output"]).name: r for r in read_audit(out / "corvane-audit.jsonl")}
    assert by_output["one.obj"]["options_hash"] != by_output["two.glb"]["options_hash"]
    assert (out / "a/one.obj").is_file() and (out / "two.glb").is_file()
    manifest.write_text('{"input": "src/box.obj", "options": {"voxel_res": "big"}}\n')
    code, _, stderr = cli("batch", manifest, "--out", out)
    assert code == 2 and "list.jsonl:1: option 'voxel_res'" in stderr


@pytest.mark.parametrize("fmt", ["usdc", "usda"])
def test_batch_writes_usd(tmp_path, fmt):
    src = tmp_path / "src"
    write_mesh(src / "box.obj", box_arrays())
    write_mesh(src / "sub" / "ball.obj", sphere_arrays(rings=8, segments=16))
    out = tmp_path / "out"
    code, _, stderr = cli("batch", src, "--out", out, "--format", fmt, "--jobs", "2", *FAST)
    assert code == 0, stderr
    records = read_audit(out / "corvane-audit.jsonl")
    assert sorted(os.path.relpath(r["output"], out) for r in records) == [f"box.{fmt}", f"sub/ball.{fmt}"]
    try:
        from pxr import Usd, UsdGeom
    except ImportError:
        Usd = None
    for r in records:
        proxy = corvane.load(r["output"])
        assert (proxy.vertex_count, proxy.face_count) == (r["counts"]["output_vertices"], r["counts"]["output_faces"])
        assert corvane.inspect(proxy)["closed"]
        if Usd is not None:
            stage = Usd.Stage.Open(r["output"])
            meshes = [UsdGeom.Mesh(p) for p in stage.Traverse() if p.IsA(UsdGeom.Mesh)]
            assert len(meshes) == 1
            assert len(meshes[0].GetPointsAttr().Get()) == proxy.vertex_count
            assert list(meshes[0].GetFaceVertexCountsAttr().Get()) == [3] * proxy.face_count


def _limit_file_size():
    import resource
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))


@pytest.mark.parametrize("command", ["proxy", "batch"])
def test_a_failed_write_leaves_no_file(tmp_path, command):
    """Files may grow to 4 KiB only: the proxy's write fails partway, after bytes went to disk."""
    src = write_mesh(tmp_path / "src" / "ball.obj", sphere_arrays())
    out = tmp_path / "out"
    out.mkdir()
    args = ["proxy", src, out / "ball.obj"] if command == "proxy" else ["batch", src.parent, "--out", out,
                                                                     "--format", "obj"]
    result = subprocess.run([sys.executable, "-m", "corvane_cli", *map(str, args), "--voxel-res", "32", "-q"],
                            capture_output=True, text=True, preexec_fn=_limit_file_size, timeout=120)
    assert result.returncode == 1, result.stderr
    assert sorted(p.name for p in out.iterdir()) == ([] if command == "proxy" else ["corvane-audit.jsonl"])
    message = result.stderr if command == "proxy" else read_audit(out / "corvane-audit.jsonl")[0]["error"]
    assert message.startswith(f"{'corvane proxy: ' if command == 'proxy' else ''}save {out / 'ball.obj'}: ")


def test_resume_after_killing_a_batch(tmp_path):
    src = tmp_path / "src"
    for i in range(8):
        write_mesh(src / f"m{i}.obj", sphere_arrays(radius=1 + i / 10, rings=12, segments=24))
    out = tmp_path / "out"
    audit = out / "corvane-audit.jsonl"
    args = [sys.executable, "-m", "corvane_cli", "batch", str(src), "--out", str(out), "--jobs", "1",
            "--voxel-res", "96", "--quiet"]
    run = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and (not audit.exists() or len(read_audit(audit)) < 2):
        time.sleep(0.02)
    os.killpg(run.pid, signal.SIGKILL)
    run.wait()
    first = {r["output"]: r for r in read_audit(audit)}
    assert 2 <= len(first) < 8
    # Every output that looks done has a done record; no half-written file under a final name.
    finals = sorted(p for p in out.glob("*.glb"))
    assert sorted(map(str, finals)) == sorted(first)
    stamps = {p: p.stat().st_mtime_ns for p in finals}

    code, stdout, stderr = cli("batch", src, "--out", out, "--jobs", "2", "--voxel-res", "96", "--resume",
                               timeout=300)
    assert code == 0, stderr
    assert f"{8 - len(first)} done, {len(first)} skipped, 0 failed" in stdout
    assert all(p.stat().st_mtime_ns == t for p, t in stamps.items())  # finished assets not rebuilt
    records = read_audit(audit)
    assert len(records) == 8 and all(r["status"] == "done" for r in records)
    assert sorted(p.name for p in out.iterdir()) == ["corvane-audit.jsonl"] + [f"m{i}.glb" for i in range(8)]
    # Other options make every asset stale again.
    code, stdout, _ = cli("batch", src, "--out", out, "--jobs", "2", "--voxel-res", "16", "--resume")
    assert code == 0 and "8 done, 0 skipped" in stdout


def test_environment_variables_read_at_import():
    """CORVANE_NUM_THREADS caps the work pool (no extra threads at 1); CORVANE_QUIET=1 silences the log."""
    code = ("import os, corvane\n"
            "from conftest import sphere_arrays\n"
            "m = corvane.Mesh.from_numpy(*sphere_arrays())\n"
            "before = len(os.listdir('/proc/self/task'))\n"
            "corvane.generate_proxy(m, voxel_res=48)\n"
            "print(len(os.listdir('/proc/self/task')) - before)\n")
    here = pathlib.Path(__file__).parent
    runs = {}
    for threads, quiet in (("1", "1"), ("4", "0")):
        env = {**os.environ, "PYTHONPATH": str(here), "CORVANE_NUM_THREADS": threads, "CORVANE_QUIET": quiet}
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=here)
        assert result.returncode == 0, result.stderr
        runs[threads] = int(result.stdout), result.stderr
    assert runs["1"] == (0, "")
    assert runs["4"][0] >= 1 and "proxy: " in runs["4"][1]


def _dying_run(task):
    """Stands in for a worker's asset: returns at once, except that "c" kills its worker (always, or
    only the first time), after waiting long enough for the next asset to be queued behind it."""
    marker = pathlib.Path(task["output"] + ".died")
    if task["input"] == "c" and not (marker.exists() and task["options_hash"] == "once"):
        marker.touch()
        time.sleep(0.3)
        os._exit(3)
    return {"input": task["input"], "output": task["output"], "seconds": 0.001, "status": "done", "error": None}


@pytest.mark.parametrize("dies", ["once", "always"])
def test_assets_queued_behind_a_dead_worker_are_built(tmp_path, dies):
    from corvane_cli import batch
    tasks = [{"input": name, "output": str(tmp_path / name), "options_hash": dies} for name in "abcdef"]
    records = []
    batch.run_local(tasks, 1, records.append, run=_dying_run)
    assert sorted(r["input"] for r in records) == list("abcdef")
    status = {r["input"]: (r["status"], r["error"]) for r in records}
    assert status.pop("c") == (("done", None) if dies == "once" else ("failed", "worker died (exit code 3) twice"))
    assert set(status.values()) == {("done", None)}


def test_dask_batch_matches_the_local_batch(assets, tmp_path):
    distributed = pytest.importorskip("distributed")
    code, _, stderr = cli("batch", assets, "--out", tmp_path / "local", "--jobs", "2", *FAST)
    assert code == 1, stderr
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster:
        code, stdout, stderr = cli("batch", assets, "--out", tmp_path / "dask", "--scheduler",
                                   cluster.scheduler_address, *FAST)
    assert code == 1 and "3 done, 0 skipped, 1 failed" in stdout, stderr
    local = {p.relative_to(tmp_path / "local"): p.read_bytes() for p in (tmp_path / "local").rglob("*.glb")}
    remote = {p.relative_to(tmp_path / "dask"): p.read_bytes() for p in (tmp_path / "dask").rglob("*.glb")}
    assert len(local) == 3 and local == remote
    records = read_audit(tmp_path / "dask" / "corvane-audit.jsonl")
    assert sorted(r["status"] for r in records) == ["done", "done", "done", "failed"]


def test_a_killed_worker_fails_only_its_asset_and_is_retried(tmp_path):
    psutil = pytest.importorskip("psutil")
    src = tmp_path / "src"
    for i in range(2):
        write_mesh(src / f"m{i}.obj", sphere_arrays())
    out = tmp_path / "out"
    run = subprocess.Popen([sys.executable, "-m", "corvane_cli", "batch", str(src), "--out", str(out), "--jobs",
                            "1", "--voxel-res", "128", "--quiet"], stdout=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    killed = None
    while killed is None and time.monotonic() < deadline:
        for child in psutil.Process(run.pid).children():
            if "spawn_main" in " ".join(child.cmdline()):
                time.sleep(0.3)  # let it start on an asset
                child.kill()
                killed = child.pid
        time.sleep(0.05)
    stdout, _ = run.communicate(timeout=300)
    assert killed is not None
    records = read_audit(out / "corvane-audit.jsonl")
    assert run.returncode == 0 and "2 done, 0 skipped, 0 failed" in stdout
    assert sorted(pathlib.Path(r["input"]).name for r in records) == ["m0.obj", "m1.obj"]
    assert sorted(p.name for p in out.iterdir()) == ["corvane-audit.jsonl", "m0.glb", "m1.glb"]


def _tree(folder):
    return sorted(str(p.relative_to(folder)) for p in pathlib.Path(folder).rglob("*"))


def test_batch_never_writes_over_its_sources(tmp_path):
    src = tmp_path / "in"
    sphere = write_mesh(src / "sphere.obj", sphere_arrays(rings=8, segments=16))
    before = sphere.read_bytes()
    # Outputs in the source folder with the sources' own format would replace them.
    code, stdout, stderr = cli("batch", src, "--out", src, "--format", "obj", *FAST)
    assert code == 2 and "sphere.obj would replace the input" in stderr, stderr
    # A manifest output leading outside --out.
    manifest = tmp_path / "list.jsonl"
    for output in ("../in/sphere.obj", str(sphere), "a/../../x.glb"):
        manifest.write_text(json.dumps({"input": "in/sphere.obj", "output": output}) + "\n")
        code, _, stderr = cli("batch", manifest, "--out", tmp_path / "out", *FAST)
        assert code == 2 and "leads outside the output folder" in stderr, (output, stderr)
    assert sphere.read_bytes() == before and _tree(src) == ["sphere.obj"]
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("out_name", [".", "proxies"])
def test_batch_does_not_take_its_own_outputs_as_sources(tmp_path, out_name):
    src = tmp_path / "in"
    write_mesh(src / "sphere.obj", sphere_arrays(rings=8, segments=16))
    out = src / out_name
    for run in range(3):
        code, stdout, stderr = cli("batch", src, "--out", out, "--resume", *FAST)
        assert code == 0, stderr
        assert ("1 done, 0 skipped" if run == 0 else "0 done, 1 skipped, 0 failed") in stdout
    prefix = "" if out_name == "." else "proxies/"
    assert _tree(src) == sorted(["sphere.obj"] + ([] if prefix == "" else ["proxies"])
                                + [prefix + "corvane-audit.jsonl", prefix + "sphere.glb"])


def test_resume_matches_resolved_paths(tmp_path):
    src = tmp_path / "in"
    write_mesh(src / "sphere.obj", sphere_arrays(rings=8, segments=16))
    (tmp_path / "elsewhere").mkdir()
    code, stdout, _ = cli("batch", "in", "--out", "out", *FAST, cwd=tmp_path)
    assert code == 0 and "1 done" in stdout
    for source, out, cwd in ((f"./in/", "./out", tmp_path), (str(src), str(tmp_path / "out"), tmp_path),
                             ("../in", "../out", tmp_path / "elsewhere")):
        code, stdout, stderr = cli("batch", source, "--out", out, "--resume", *FAST, cwd=cwd)
        assert code == 0 and "0 done, 1 skipped" in stdout, (source, stdout, stderr)


def test_batch_selection_links_case_and_bom(tmp_path):
    src = tmp_path / "in"
    write_mesh(src / "a.obj", box_arrays())
    write_mesh(tmp_path / "other" / "b.obj", sphere_arrays(rings=8, segments=16))
    os.symlink(tmp_path / "other", src / "linked")               # a linked folder: followed once
    os.symlink(tmp_path / "other", src / "again")                # the same folder again: skipped
    os.symlink(src, tmp_path / "other" / "loop")                 # a loop back up: skipped
    (src / "C.OBJ").write_bytes((src / "a.obj").read_bytes())    # capital extension
    out = tmp_path / "out"
    code, stdout, stderr = cli("batch", src, "--out", out, "--json", *FAST)
    assert code == 0, stderr
    summary = json.loads(stdout)
    assert (summary["done"], summary["failed"], summary["failures"]) == (3, 0, [])
    assert sorted(p.name for p in out.rglob("*.glb")) == ["C.glb", "a.glb", "b.glb"]
    assert stderr.count("already searched") == 2
    # A glob through the loop would name each file many times; each is built once. (The pattern
    # itself is matched as written: *.obj does not match C.OBJ.)
    code, stdout, stderr = cli("batch", f"{src}/**/*.obj", "--out", tmp_path / "globbed", *FAST)
    assert code == 0 and "2 done" in stdout and "already searched" in stderr, stderr
    # A manifest saved with a byte-order mark.
    manifest = tmp_path / "list.jsonl"
    manifest.write_bytes(b"\xef\xbb\xbf" + json.dumps({"input": "in/a.obj"}).encode() + b"\n")
    code, stdout, stderr = cli("batch", manifest, "--out", tmp_path / "listed", *FAST)
    assert code == 0 and (tmp_path / "listed" / "a.glb").is_file(), stderr


@pytest.mark.parametrize("command", ["info", "inspect"])
def test_json_output_has_no_bare_infinity(tmp_path, command):
    path = tmp_path / "inf.obj"
    path.write_text("v inf 0 1\nv 0 0 0\nv 1 0 0\nf 1 2 3\n")
    code, stdout, stderr = cli(command, path)
    assert code == 0, stderr

    def refuse(name):
        raise AssertionError(f"bare {name} in the JSON")

    report = json.loads(stdout, parse_constant=refuse)
    assert None in report["bounds"][1] if command == "info" else report["volume"] is None


@pytest.mark.parametrize("broken, problem", [
    ({"closed": False}, "open"),
    ({"edge_manifold": False}, "not edge-manifold"),
    ({"oriented": False}, "not oriented"),
    ({"self_intersections": 3}, "3 self-intersections"),
    ({"inside": 0.75}, "holds only 75.0% of the input"),
])
def test_invalid_proxy_fails_unless_allowed(tmp_path, monkeypatch, capsys, broken, problem):
    """The inspection of the proxy is spoilt in one respect: `proxy` and a batch asset fail on it."""
    from corvane_cli import worker
    from corvane_cli.main import main
    src = write_mesh(tmp_path / "ball.obj", sphere_arrays(rings=12, segments=24))
    monkeypatch.setenv("CORVANE_QUIET", "1")  # what run_asset sets in a worker; undone afterwards
    real_inspect, real_run = corvane.inspect, corvane._proxy_from_path_inspected
    monkeypatch.setattr(corvane, "inspect", lambda *a: {**real_inspect(*a), **broken})
    monkeypatch.setattr(corvane, "_proxy_from_path_inspected",
                        lambda *a, **k: {**(r := real_run(*a, **k)), "inspect": {**r["inspect"], **broken}})
    for allow in (False, True):
        code = main(["proxy", str(src), str(tmp_path / "p.glb"), *FAST, "-q", "--compare"]
                    + ["--allow-invalid"] * allow)
        assert code == (0 if allow else 1)
        assert (f"invalid proxy {tmp_path / 'p.glb'}: {problem}" in capsys.readouterr().err) != allow
        task = {"input": str(src), "output": str(tmp_path / "b.glb"), "options": {"voxel_res": 16},
                "options_hash": "h", "allow_invalid": allow}
        record = worker.run_asset(task)
        assert record["validity"]["problems"] == [problem]
        assert (record["status"], record["error"]) == (("done", None) if allow else
                                                       ("failed", f"invalid proxy: {problem}"))


def test_proxy_with_more_faces_than_its_input_says_how_to_get_fewer(tmp_path):
    src = write_mesh(tmp_path / "box.obj", box_arrays())
    code, stdout, stderr = cli("proxy", src, tmp_path / "p.glb", *FAST, "-q")
    assert code == 0 and json.loads(stdout)["output_faces"] > 12
    assert "more than the input's 12" in stderr and "--target-faces" in stderr


@pytest.mark.parametrize("how", ["ctrl-c", "batch killed"])
def test_a_stopped_batch_ends_quietly(tmp_path, how):
    src = tmp_path / "src"
    for i in range(4):
        write_mesh(src / f"m{i}.obj", sphere_arrays(rings=12, segments=24))
    out = tmp_path / "out"
    run = subprocess.Popen([sys.executable, "-m", "corvane_cli", "batch", str(src), "--out", str(out), "--jobs",
                            "2", "--voxel-res", "400" if how == "ctrl-c" else "150", "--quiet"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    time.sleep(3)
    if how == "ctrl-c":
        os.killpg(run.pid, signal.SIGINT)  # as a terminal's Ctrl-C: the whole group
    else:
        run.kill()  # the workers, left without their batch, finish their asset and end
    stdout, stderr = run.communicate(timeout=120)  # until every worker has closed the pipes
    assert "Traceback" not in stderr and "Error" not in stderr, stderr
    if how == "ctrl-c":
        assert run.returncode == 130 and stderr == "corvane: interrupted\n", stderr
        assert [p.name for p in out.iterdir()] == ["corvane-audit.jsonl"]  # no temporary file left


def test_cli_modules_import_downward_only():
    import ast
    import corvane_cli
    folder = pathlib.Path(corvane_cli.__file__).parent
    graph = {}
    for path in folder.glob("*.py"):
        tree = ast.parse(path.read_text())
        graph[path.stem] = {node.module for node in ast.walk(tree)
                            if isinstance(node, ast.ImportFrom) and node.level == 1 and node.module}

    def visit(name, stack):
        assert name not in stack, " -> ".join(stack + [name])
        for other in graph.get(name, ()):
            visit(other, stack + [name])

    for name in graph:
        visit(name, [])
