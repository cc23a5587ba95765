"""Shared helpers of the bench scripts: a fast numpy OBJ reader, the mesh list, surface sampling and
the parsing of the stage log. Works under any Python 3.9+ with numpy 1.24 or later."""
import glob
import os
import re
import subprocess
import warnings

import numpy as np

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_MESH_DIR = os.path.normpath(os.path.join(REPO, '..', 'shared', 'meshes'))
SAMPLE = os.path.join(REPO, 'tests', 'data', 'messy_sample.obj')


def _fan(ids):
    return [(ids[0], ids[k - 1], ids[k]) for k in range(2, len(ids))]


def _numbers(text, dtype):
    """All whitespace-separated numbers of the text, parsed in C; parsing stops at a bad token, which
    the caller sees as a count mismatch."""
    if not text.strip():
        return np.zeros(0, dtype)
    with warnings.catch_warnings():
        warnings.simplefilter('ignore')
        return np.fromstring(text.decode('latin-1'), dtype=dtype, sep=' ')


def read_obj(path):
    """Positions (float64, N x 3) and triangles (uint32, M x 3) of an OBJ file.

    Only `v` and `f` lines are read; polygons become fans, `a/b/c` tokens keep the position index and
    negative indices count back from the vertices read so far. Plain triangle files take a vectorised
    path; anything else falls back to a per-line loop."""
    with open(path, 'rb') as f:
        lines = f.read().split(b'\n')
    vlines = [l[2:] for l in lines if l[:2] in (b'v ', b'v\t')]
    flines = [l[2:] for l in lines if l[:2] in (b'f ', b'f\t')]

    coords = _numbers(b' '.join(vlines), np.float64)
    if coords.size == 3 * len(vlines):
        positions = coords.reshape(-1, 3)
    else:  # extra per-vertex values (w or colours): keep the first three
        positions = np.array([[float(x) for x in l.split()[:3]] for l in vlines], dtype=np.float64)
    positions = positions.reshape(-1, 3)

    ftext = b' '.join(flines)
    if b'/' not in ftext and b'-' not in ftext:
        ids = _numbers(ftext, np.int64)
        if ids.size == 3 * len(flines):
            return positions, (ids.reshape(-1, 3) - 1).astype(np.uint32)

    # General path: keep the vertex count seen so far for relative indices.
    tris = []
    seen = 0
    for line in lines:
        head = line[:2]
        if head in (b'v ', b'v\t'):
            seen += 1
        elif head in (b'f ', b'f\t'):
            ids = []
            for tok in line[2:].split():
                i = int(tok.split(b'/')[0])
                ids.append(i - 1 if i > 0 else seen + i)
            tris += _fan(ids)
    return positions, np.array(tris, dtype=np.uint32).reshape(-1, 3)


def mesh_paths(mesh_dir, with_sample=True):
    """Every .obj in mesh_dir by name, then the bundled messy sample."""
    paths = sorted(glob.glob(os.path.join(mesh_dir, '*.obj')))
    if with_sample and os.path.exists(SAMPLE):
        paths.append(SAMPLE)
    return paths


def name_of(path):
    return os.path.splitext(os.path.basename(path))[0]


def subdivided(mesh_dir, levels, out_dir='/tmp'):
    """Path of the armadillo with `levels` 1-to-4 subdivisions, made with the meshes' own script
    (reused when already there)."""
    src = os.path.join(mesh_dir, 'armadillo.obj')
    if levels == 0:
        return src
    name = 'armadillo_3m.obj' if levels == 3 else 'armadillo_l%d.obj' % levels
    out = os.path.join(out_dir, name)
    if not os.path.exists(out):
        subprocess.run(['python3', os.path.join(mesh_dir, 'subdivide.py'), src, out, str(levels)],
                       check=True)
    return out


def sample_surface(positions, triangles, count, seed=1):
    """Area-weighted uniform points on the triangles, from a fixed seed."""
    p = positions[triangles.astype(np.int64)]
    area = 0.5 * np.linalg.norm(np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), axis=1)
    rng = np.random.default_rng(seed)
    pick = rng.choice(len(triangles), size=count, p=area / area.sum())
    u, v = rng.random(count), rng.random(count)
    flip = u + v > 1.0
    u[flip], v[flip] = 1.0 - u[flip], 1.0 - v[flip]
    t = p[pick]
    return t[:, 0] + u[:, None] * (t[:, 1] - t[:, 0]) + v[:, None] * (t[:, 2] - t[:, 0])


def planned_cells(positions, res, margin=5):
    """Cells of the proxy grid for this input: cell = longest extent / res, per axis
    ceil(extent / cell) + 2 * margin (before any budget reduction)."""
    extent = np.maximum(positions.max(axis=0) - positions.min(axis=0), 0.0)
    cell = extent.max() / max(res, 1)
    n = np.maximum(np.ceil(extent / cell), 1).astype(np.int64) + 2 * margin
    return int(np.prod(n)), tuple(int(x) for x in n)


_DONE = re.compile(r'^  (.+?): done (?:(\d+) items )?in ([0-9.]+)s')


def stage_times(log_text):
    """[(stage, seconds)] from the closing lines of a captured stage log, in order."""
    out = []
    for piece in re.split(r'[\r\n]', log_text):
        m = _DONE.match(piece)
        if m:
            out.append((m.group(1), float(m.group(3))))
    return out
