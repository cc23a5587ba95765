"""The suite's own rule (conftest.py): a test skipped because a peer library is missing is skipped
on a developer's machine but fails under CI (CI=true), whether it skips inside a test or when its
module is imported."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent

PROBES = {
    "test_inside.py": 'import pytest\n\n\ndef test_peer():\n    pytest.importorskip("corvane_missing_peer")\n\n\n'
                      'def test_other_skip():\n    pytest.skip("not a peer")\n',
    "test_at_import.py": 'import pytest\n\npytest.importorskip("corvane_missing_peer")\n\n\n'
                         'def test_never_collected():\n    pass\n',
}


@pytest.mark.parametrize("ci, summary", [("", "3 skipped"), ("true", "2 failed, 1 skipped")], ids=["local", "ci"])
def test_missing_peer_fails_only_under_ci(tmp_path, ci, summary):
    shutil.copy(HERE / "conftest.py", tmp_path / "conftest.py")
    for name, text in PROBES.items():
        (tmp_path / name).write_text(text)
    env = {k: v for k, v in os.environ.items() if k != "CI"}
    if ci:
        env["CI"] = ci
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(tmp_path)],
                            cwd=tmp_path, capture_output=True, text=True, env=env, timeout=300)
    last = result.stdout.strip().splitlines()[-1]
    assert last.startswith(summary + " in "), result.stdout
    if ci:
        assert "missing peer under CI (CI=true), not skipped: could not import 'corvane_missing_peer'" in result.stdout
