"""scripts/wheel builds a repaired manylinux wheel whose module finds every library it links inside
the wheel or in the base system, and works in a fresh environment of another interpreter."""
import os
import pathlib
import re
import subprocess
import sys
import zipfile

from conftest import system_python

ROOT = pathlib.Path(__file__).resolve().parents[2]
# What a manylinux wheel may take from the machine it is installed on.
BASE_SYSTEM = re.compile(r"^(linux-vdso|ld-linux-x86-64|libc|libm|libstdc\+\+|libgcc_s|libpthread|libdl|librt)\.so")


def test_repaired_wheel_installs_and_runs_in_a_fresh_environment(tmp_path):
    system = system_python()
    build = subprocess.run([str(ROOT / "scripts/wheel"), str(tmp_path / "dist")], capture_output=True, text=True,
                           env={**os.environ, "PYTHON": sys.executable}, timeout=900)
    assert build.returncode == 0, build.stderr
    wheel = pathlib.Path(build.stdout.strip().splitlines()[-1])
    assert re.fullmatch(r"corvane-0\.2\.4-cp39-abi3-manylinux_2_\d+_x86_64\.whl", wheel.name)
    names = zipfile.ZipFile(wheel).namelist()
    assert {"corvane.pyi", "corvane-stubs/__init__.pyi", "corvane_cli/main.py"} <= set(names)
    bundled = {pathlib.PurePath(n).name.split("-")[0] for n in names if n.startswith("corvane.libs/")}
    assert {"libtbb", "libfmt"} <= bundled

    # Debian's interpreter (numpy from the system), none of our build tools or packages.
    env_dir = tmp_path / "env"
    subprocess.run([system, "-m", "venv", "--without-pip", "--system-site-packages", str(env_dir)], check=True)
    python = env_dir / "bin/python"
    subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "install", "-q", "--no-deps", str(wheel)],
                   check=True, capture_output=True)
    clean_env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH", "PYTHONHOME")}
    site = subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                          capture_output=True, text=True, check=True, env=clean_env).stdout.strip()
    module = pathlib.Path(site) / "corvane.abi3.so"
    ldd = subprocess.run(["ldd", str(module)], capture_output=True, text=True, check=True, env=clean_env).stdout
    for line in ldd.splitlines():
        name, _, where = line.strip().partition(" => ")
        name = pathlib.PurePath(name.split(" (")[0]).name
        resolved = where.split(" (")[0]
        assert "not found" not in line, line
        assert resolved.startswith(f"{site}/corvane.libs/") or BASE_SYSTEM.match(name), line

    code = ("import numpy as np, corvane\n"
            "p = np.array([[0,0,0],[1,0,0],[0,1,0],[0,0,1]], dtype=np.float64)\n"
            "t = np.array([[0,2,1],[0,1,3],[0,3,2],[1,2,3]], dtype=np.uint32)\n"
            "proxy = corvane.generate_proxy(corvane.Mesh.from_numpy(p, t), voxel_res=16)\n"
            "print(corvane.__file__, proxy.face_count)\n")
    run = subprocess.run([str(python), "-c", code], capture_output=True, text=True, env=clean_env, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    path, faces = run.stdout.split()
    assert path == str(module) and int(faces) > 0
    script = subprocess.run([str(env_dir / "bin/corvane"), "--version"], capture_output=True, text=True, env=clean_env)
    assert script.returncode == 0 and script.stdout.strip() == "corvane 0.2.4"
