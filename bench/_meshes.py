"""Shared helpers of the bench scripts: a fast numpy OBJ reader and a writer, the mesh list, surface
sampling, made scenes, the parsing of the stage log and the memory figures of a measured child process.
Works under any Python 3.9+ with numpy 1.24 or later."""
import contextlib
import glob
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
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


def write_obj(path, positions, triangles):
    with open(path, 'w') as f:
        f.write(''.join('v %.17g %.17g %.17g\n' % tuple(p) for p in positions))
        f.write(''.join('f %d %d %d\n' % tuple(t + 1) for t in triangles))


def join(parts):
    """One mesh of several (positions, triangles) pairs, the indices shifted to match."""
    ps, ts, n = [], [], 0
    for p, t in parts:
        ps.append(p)
        ts.append(t + n)
        n += len(p)
    return np.vstack(ps), np.vstack(ts)


def rotation(rng):
    """A random orthogonal 3x3 matrix from the generator."""
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    return q


def scattered_scene(positions, triangles, copies=200, spread=(50.0, 50.0, 40.0), seed=15):
    """`copies` copies of one mesh, each turned by a random rotation and centred at a random point of a
    box `spread` times the mesh's size (the diameter of its bounding sphere about the box centre) along
    each axis, no two copies' bounding spheres overlapping. The same seed gives the same scene.

    Returns positions (float64) and triangles (uint32, the input's type when it is one)."""
    positions = np.asarray(positions, dtype=np.float64)
    triangles = np.asarray(triangles)
    centre = 0.5 * (positions.min(axis=0) + positions.max(axis=0))
    local = positions - centre
    size = 2.0 * float(np.sqrt((local * local).sum(axis=1).max()))
    box = np.asarray(spread, dtype=np.float64) * size
    if np.any(box < size):
        raise ValueError('the scene box must hold one copy on every axis')
    rng = np.random.default_rng(seed)
    centres, tries = np.zeros((0, 3)), 0
    while len(centres) < copies:
        tries += 1
        if tries > 1000 * copies:
            raise ValueError('no room for %d copies in the box' % copies)
        c = size / 2 + rng.random(3) * (box - size)
        if np.all(np.linalg.norm(centres - c, axis=1) >= size):
            centres = np.vstack([centres, c])
    parts = [(local @ rotation(rng).T + c, triangles) for c in centres]
    p, t = join(parts)
    return p, t.astype(np.uint32)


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


def armadillo_npz(mesh_dir, path):
    """The subdivided armadillo (3 levels) as numpy arrays in PATH, made from the OBJ on first use."""
    if not os.path.exists(path):
        positions, triangles = read_obj(subdivided(mesh_dir, 3))
        os.makedirs(os.path.dirname(path) or '.', exist_ok=True)
        np.savez(path, positions=positions, triangles=triangles)
    return path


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


def cache_arrays(work, name, positions, triangles):
    """Writes positions and triangles once to WORK/NAME.npz, for measured children to load quickly."""
    path = os.path.join(work, name + '.npz')
    if not os.path.exists(path):
        np.savez(path, positions=positions, triangles=triangles)
    return path


def proxy_digest(mesh):
    """A short digest of a corvane mesh's positions and indices, for comparing builds' proxies."""
    h = hashlib.sha256(np.ascontiguousarray(mesh.positions()).tobytes())
    h.update(np.ascontiguousarray(mesh.indices()).tobytes())
    return h.hexdigest()[:16]


def status_kb(field):
    """A kB field of this process's /proc status (VmRSS, VmHWM), 0 where there is none."""
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith(field + ':'):
                return int(line.split()[1])
    return 0


def meminfo_gib(field):
    """A field of /proc/meminfo (MemAvailable, MemTotal) in GiB."""
    with open('/proc/meminfo') as f:
        for line in f:
            if line.startswith(field + ':'):
                return int(line.split()[1]) / 2**20
    return 0.0


def start_measured_child():
    """Makes this process the kernel's first choice under memory pressure, so a run that outgrows the
    machine is the one ended rather than a neighbour's process."""
    try:
        with open('/proc/self/oom_score_adj', 'w') as f:
            f.write('1000')
    except OSError:
        pass


def measured_input(npz):
    """In a measured child: the corvane module and the mesh of the arrays in npz, with the module's
    thread pool already started by a tiny proxy, so that nothing timed or measured later pays for it."""
    start_measured_child()
    import corvane
    data = np.load(npz)
    mesh = corvane.Mesh.from_numpy(data['positions'], data['triangles'])
    del data
    with stderr_to({}):
        corvane.generate_proxy(corvane.Mesh.from_numpy(*read_obj(SAMPLE)), voxel_res=8)
    return corvane, mesh


def reset_peak_rss():
    """Resets VmHWM to the current RSS, so a later VmHWM is the peak of what runs after this call."""
    with open('/proc/self/clear_refs', 'w') as f:
        f.write('5')


def run_child(argv, env=None):
    """Runs a measuring child that prints one JSON record as its last stdout line; returns the record
    with the whole-process peak RSS from wait4 (`maxrss_kb`) and the exit status (`exit`, negative for
    the signal that ended it). A child that died before printing gives a record with just those two."""
    with tempfile.TemporaryFile() as out:
        proc = subprocess.Popen(argv, stdout=out, env=env)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        text = out.read().decode()
    lines = text.strip().splitlines()
    record = {}
    if lines:
        try:
            record = json.loads(lines[-1])
        except ValueError:
            record = {}
    record['maxrss_kb'] = usage.ru_maxrss
    record['exit'] = proc.returncode
    return record


@contextlib.contextmanager
def stderr_to(sink):
    """Sends file descriptor 2 (where the stage log goes) to a temporary file; its text lands in
    sink['text'] when the block ends."""
    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.TemporaryFile() as tmp:
        os.dup2(tmp.fileno(), 2)
        try:
            yield
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            tmp.seek(0)
            sink['text'] = tmp.read().decode('utf-8', 'replace')


_DONE = re.compile(r'^  (.+?): done (?:(\d+) items )?in ([0-9.]+)s')
_UNTANGLE = re.compile(r'^  (untangle): .* in ([0-9.]+)s\s*$')


def stage_times(log_text):
    """[(stage, seconds)] from the closing lines of a captured stage log (and untangle's summary line),
    in order."""
    out = []
    for piece in re.split(r'[\r\n]', log_text):
        m = _DONE.match(piece)
        if m:
            out.append((m.group(1), float(m.group(3))))
        m = _UNTANGLE.match(piece)
        if m:
            out.append((m.group(1), float(m.group(2))))
    return out
