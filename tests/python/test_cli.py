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
    (["proxy", "{box}", "{tmp}/out.glb", "--quality", "ultra"], 1, "settings: ValueError: unknown quality preset"),
    (["proxy", "{box}", "{tmp}/out.glb", "--voxel-res", "-3"], 2, "must not be negative"),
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
    fill = lambda s: s.format(tmp=tmp_path, box=box)
    got, stdout, stderr = cli(*map(fill, args))
    assert got == code, stderr
    assert fill(stderr_has) in stderr
    assert "Traceback" not in stderr and stdout == ""
    assert not (tmp_path / "out.glb").exists()


def test_quiet_silences_the_stage_log(tmp_path):
    src = write_mesh(tmp_path / "box.obj", box_arrays())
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


def test_closed_standard_output_ends_quietly():
    # `corvane info x | head -0`: the reader is gone before the JSON is written.
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        result = subprocess.run([sys.executable, "-m", "corvane_cli", "info", str(DATA / "BoxTextured.glb")],
                                stdout=write_end, stderr=subprocess.PIPE, text=True, timeout=60)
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
        written = corvane.inspect(corvane.load(r["output"]))
        assert r["inspect"] == {**{k: written[k] for k in r["inspect"]}, "volume": pytest.approx(written["volume"])}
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
