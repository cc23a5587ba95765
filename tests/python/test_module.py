"""The module surface: contents, docstrings, Mesh and its array exchange, argument rules."""
import ctypes
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

import corvane
from conftest import system_python


def tetra():
    positions = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], dtype=np.float64)
    indices = np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]], dtype=np.uint32)
    return corvane.Mesh.from_numpy(positions, indices)


def test_module_contents_and_docstrings():
    assert corvane.__version__ == "0.2.4"
    assert corvane.__doc__ == "corvane: high-performance volume mesh proxy generator."
    names = [n for n in vars(corvane) if not n.startswith("__") or n == "__version__"]
    assert names[:5] == ["__version__", "Mesh", "load", "save", "generate_proxy"]
    assert issubclass(corvane.InternalError, BaseException)
    assert not issubclass(corvane.InternalError, Exception)
    assert corvane.Mesh.__doc__ == (
        "A mesh: positions and triangle indices.\n\n"
        "Construct one from numpy arrays via `Mesh.from_numpy(positions, indices)`,\n"
        "from a file via `load(path)`, or get one back from `generate_proxy()`."
    )
    assert corvane.Mesh.positions.__doc__ == "Positions as a numpy array of shape (N, 3), float64."
    assert corvane.Mesh.positions.__text_signature__ == "($self)"
    assert corvane.Mesh.indices.__doc__ == "Triangle indices as a numpy array of shape (M, 3), uint32."
    assert corvane.Mesh.from_numpy.__text_signature__ == "(positions, indices)"
    assert corvane.Mesh.from_numpy.__doc__.startswith("Build a Mesh from numpy arrays.\n\n`positions` must be")
    assert corvane.generate_proxy.__doc__.startswith("Generate a volume proxy mesh.\n\nArgs:\n    mesh: Input mesh.\n")
    assert corvane.generate_proxy.__doc__.endswith("Returns:\n    A new Mesh with the proxy geometry.")
    assert "    quality: \"fast\", \"balanced\", or \"high\". Overrides voxel_res, smooth,\n        and remesh" in (
        corvane.generate_proxy.__doc__)


def test_second_initialisation_fails_with_import_error():
    lib = ctypes.PyDLL(corvane.__file__)
    lib.PyInit_corvane.restype = ctypes.py_object
    with pytest.raises(ImportError):
        lib.PyInit_corvane()


def test_mesh_class_rules():
    with pytest.raises(TypeError, match=r"^No constructor defined for Mesh$"):
        corvane.Mesh()
    with pytest.raises(TypeError):
        class Sub(corvane.Mesh):
            pass
    m = tetra()
    assert repr(m) == str(m) == "Mesh(vertices=4, faces=4)"
    assert (m.vertex_count, m.face_count) == (4, 4)
    with pytest.raises(AttributeError):
        m.vertex_count = 3
    with pytest.raises(AttributeError):
        m.extra = 1
    assert not hasattr(m, "__dict__")


def test_arrays_handed_out_are_fresh_owned_copies():
    m = tetra()
    a, b = m.positions(), m.positions()
    assert a is not b and np.array_equal(a, b)
    assert a.dtype == np.float64 and a.shape == (4, 3) and a.flags.c_contiguous and a.flags.writeable
    assert a.flags.owndata
    a[0, 0] = 99.0
    assert b[0, 0] == 0.0 and m.positions()[0, 0] == 0.0
    idx = m.indices()
    assert idx.dtype == np.uint32 and idx.shape == (4, 3) and idx.flags.owndata
    idx[0] = 7
    assert m.indices()[0].tolist() == [0, 2, 1]
    assert len(m.positions()) == m.vertex_count and len(m.indices()) == m.face_count


@pytest.mark.parametrize("make_positions", [
    lambda base: base[::2],                          # every second row of an (8, 3) array
    lambda base: np.ascontiguousarray(base.T).T,     # transposed view of a C-ordered (3, N) array
    lambda base: np.asfortranarray(base),
    lambda base: np.require(base, requirements="C")[:, :],
])
def test_from_numpy_accepts_any_strides(make_positions):
    base = np.arange(24, dtype=np.float64).reshape(8, 3) * 0.5
    positions = make_positions(base)
    indices = np.arange(positions.shape[0] // 3 * 3, dtype=np.uint32).reshape(-1, 3)
    indices_view = np.ascontiguousarray(np.vstack([indices, indices]).T).T  # strided indices too
    m = corvane.Mesh.from_numpy(positions, indices_view)
    assert np.array_equal(m.positions(), positions)
    assert np.array_equal(m.indices(), indices_view)


def test_from_numpy_read_only_and_empty_arrays():
    p = np.zeros((2, 3))
    p.flags.writeable = False
    i = np.zeros((0, 3), dtype=np.uint32)
    assert repr(corvane.Mesh.from_numpy(p, i)) == "Mesh(vertices=2, faces=0)"
    empty = corvane.Mesh.from_numpy(np.zeros((0, 3)), np.zeros((0, 3), dtype=np.uint32))
    assert repr(empty) == "Mesh(vertices=0, faces=0)"
    assert empty.positions().shape == (0, 3) and empty.indices().shape == (0, 3)
    # Values are not checked: NaN and out-of-range indices are copied as they are.
    odd = corvane.Mesh.from_numpy(np.full((1, 3), np.nan), np.array([[0, 5, 9]], dtype=np.uint32))
    assert np.isnan(odd.positions()).all() and odd.indices().tolist() == [[0, 5, 9]]


P = np.zeros((4, 3))
I = np.zeros((2, 3), dtype=np.uint32)


@pytest.mark.parametrize("positions, indices, exc, message", [
    (P.astype(np.float32), I, TypeError, "argument 'positions': "),
    (P.tolist(), I, TypeError, "argument 'positions': "),
    (np.zeros(12), I, TypeError, "argument 'positions': "),
    (np.zeros((2, 2, 3)), I, TypeError, "argument 'positions': "),
    (P, I.astype(np.int64), TypeError, "argument 'indices': "),
    (P, I.astype(np.int32), TypeError, "argument 'indices': "),
    (np.zeros((4, 4)), I.astype(np.int64), TypeError, "argument 'indices': "),   # type checks come first
    (np.zeros((4, 4)), np.zeros((2, 2), dtype=np.uint32), ValueError, "positions must have 3 columns"),
    (P, np.zeros((2, 4), dtype=np.uint32), ValueError, "indices must have 3 columns"),
])
def test_from_numpy_errors_in_documented_precedence(positions, indices, exc, message):
    with pytest.raises(exc) as info:
        corvane.Mesh.from_numpy(positions, indices)
    assert str(info.value).startswith(message)
    if exc is ValueError:
        assert str(info.value) == message


def test_float32_is_accepted_after_astype():
    m = corvane.Mesh.from_numpy(P.astype(np.float32).astype(np.float64), I)
    assert m.vertex_count == 4


@pytest.mark.parametrize("call, message", [
    (lambda: corvane.Mesh.from_numpy(P), "Mesh.from_numpy() missing 1 required positional argument: 'indices'"),
    (lambda: corvane.Mesh.from_numpy(),
     "Mesh.from_numpy() missing 2 required positional arguments: 'positions' and 'indices'"),
    (lambda: corvane.Mesh.from_numpy(P, I, P), "Mesh.from_numpy() takes 2 positional arguments but 3 were given"),
    (lambda: corvane.Mesh.from_numpy(P, I, colour=1),
     "Mesh.from_numpy() got an unexpected keyword argument 'colour'"),
    (lambda: corvane.Mesh.from_numpy(P, I, positions=P),
     "Mesh.from_numpy() got multiple values for argument 'positions'"),
    (lambda: corvane.generate_proxy(), "generate_proxy() missing 1 required positional argument: 'mesh'"),
    (lambda: corvane.generate_proxy(tetra(), 64), "generate_proxy() takes 1 positional argument but 2 were given"),
    (lambda: corvane.generate_proxy(tetra(), voxels=64),
     "generate_proxy() got an unexpected keyword argument 'voxels'"),
    (lambda: corvane.generate_proxy(tetra(), mesh=tetra()),
     "generate_proxy() got multiple values for argument 'mesh'"),
    (lambda: corvane.generate_proxy([1, 2]), "argument 'mesh': "),
    (lambda: corvane.generate_proxy(tetra(), voxel_res=None), "argument 'voxel_res': "),
    (lambda: corvane.generate_proxy(tetra(), smooth=2.0), "argument 'smooth': "),
    (lambda: corvane.generate_proxy(tetra(), offset="0.1"), "argument 'offset': "),
    (lambda: corvane.generate_proxy(tetra(), use_sdf=1), "argument 'use_sdf': "),
    (lambda: corvane.generate_proxy(tetra(), bilateral=None), "argument 'bilateral': "),
    (lambda: corvane.generate_proxy(tetra(), quality=b"fast"), "argument 'quality': "),
    (lambda: corvane.generate_proxy(tetra(), quality=pathlib.Path("fast")), "argument 'quality': "),
    (lambda: corvane.generate_proxy(tetra(), target_faces=1.5), "argument 'target_faces': "),
])
def test_argument_errors_use_pythons_wording(call, message):
    with pytest.raises(TypeError) as info:
        call()
    text = str(info.value)
    assert text == message if not message.endswith(": ") else text.startswith(message)


def test_first_failing_argument_in_signature_order_raises():
    with pytest.raises(TypeError, match="^argument 'voxel_res'"):
        corvane.generate_proxy(tetra(), use_sdf=1, voxel_res="x", smooth=1.5)


@pytest.mark.parametrize("value", [-1, 2**64])
def test_out_of_range_counts_raise_overflow_error_unwrapped(value):
    with pytest.raises(OverflowError) as info:
        corvane.generate_proxy(tetra(), smooth=value)
    assert not str(info.value).startswith("argument")


class Index:
    def __index__(self):
        return 0


class Real:
    def __float__(self):
        return 0.25


def test_accepted_conversions():
    m = tetra()
    # Counts take bools and __index__ objects; reals take ints and __float__ objects; flags take
    # NumPy booleans; optional values take None.
    out = corvane.generate_proxy(m, voxel_res=16, smooth=Index(), close=True, offset=1, project=Real(),
                                 bilateral=np.bool_(False), use_sdf=np.True_, quality=None, target_faces=None)
    assert isinstance(out, corvane.Mesh) and out is not m
    assert m.positions().tolist()[1] == [1.0, 0.0, 0.0]


def test_quality_preset_errors():
    with pytest.raises(ValueError, match=r"^unknown quality preset ultra; expected fast/balanced/high$"):
        corvane.generate_proxy(tetra(), quality="Ultra")
    with pytest.raises(ValueError, match=r"^unknown quality preset fast ; expected fast/balanced/high$"):
        corvane.generate_proxy(tetra(), quality="fast ")


def test_internal_fault_is_not_an_exception():
    assert issubclass(corvane.InternalError, BaseException)
    assert not issubclass(corvane.InternalError, Exception)


@pytest.mark.parametrize("dtype", [">f8", "<f8"])
@pytest.mark.parametrize("index_dtype", [">u4", "<u4"])
@pytest.mark.parametrize("layout", ["contiguous", "strided"])
def test_from_numpy_converts_either_byte_order(dtype, index_dtype, layout):
    positions = np.array([[1, 2, 3], [4.5, -6, 1e300], [0.1, 0, -0.0]], dtype=dtype)
    indices = np.array([[0, 1, 2], [2, 1, 70000]], dtype=index_dtype)
    if layout == "strided":
        positions = np.repeat(positions, 2, axis=0)[::2]
        indices = np.asfortranarray(indices)
    m = corvane.Mesh.from_numpy(positions, indices)
    assert m.positions().tolist() == [[1, 2, 3], [4.5, -6, 1e300], [0.1, 0, -0.0]]
    assert m.indices().tolist() == [[0, 1, 2], [2, 1, 70000]]


def test_stable_abi_audit():
    so = pathlib.Path(corvane.__file__)
    assert so.name == "corvane.abi3.so"
    audit = shutil.which("abi3audit") or os.path.join(os.path.dirname(sys.executable), "abi3audit")
    result = subprocess.run([audit, "--assume-minimum-abi3", "3.9", str(so), "--verbose"],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_same_file_imports_under_debians_python_and_numpy(tmp_path):
    python = system_python()
    so = pathlib.Path(corvane.__file__)
    shutil.copy(so, tmp_path / so.name)
    code = ("import corvane, numpy as np; m = corvane.Mesh.from_numpy(np.zeros((1, 3)), "
            "np.zeros((0, 3), dtype=np.uint32)); print(corvane.__version__, m, np.__version__)")
    result = subprocess.run([python, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                            env={"PATH": "/usr/bin:/bin", "PYTHONPATH": str(tmp_path)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("0.2.4 Mesh(vertices=1, faces=0)")
