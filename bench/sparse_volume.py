#!/usr/bin/env python3
"""Time and memory of the signed-distance volume: generate_proxy(smooth=0, project=0) on the
3.3-million-triangle armadillo against OpenVDB's level set plus mesher at the same voxel size, how
time and memory grow with voxel_res and with the triangle count, and a scene of many small parts
scattered through a big box. Every run is a fresh process.

Run it with the Python that imports the module to measure (e.g. the venv's); OpenVDB runs under
--vdb-python (Debian's python3 with python3-openvdb). --baseline-dir DIR holds another build of the
module (corvane.abi3.so), put first on that Python's path, for build-against-build ratios in the same
run. Memory is the peak RSS of the call over the RSS after loading the input (peak minus base), and
for OpenVDB also its whole-process peak. A case is skipped, and says so, when MemAvailable is below
what its earlier, smaller runs extrapolate to.

usage: sparse_volume.py [MESH_DIR] [--baseline-dir DIR [--baseline-max-res R]] [--pairs N] [--quick]
                        [--only main scaling triangles scene] [--main-res R ...] [--work DIR]
                        [--vdb-python PY] [--headroom-gb G]
       sparse_volume.py --write-scene [PATH] [--scene-mesh NAME] [--scene-copies N] [--seed S]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _meshes  # noqa: E402
import proxy_scaling  # noqa: E402
import proxy_vs_openvdb  # noqa: E402

GB = 1e9
BARE = {'smooth': 0, 'project': 0}

# Settings of the full run and of the quick check of the script itself.
FULL = dict(main_level=3, main_res=(256, 512, 1024), pairs=3, scaling_level=0,
            scaling_res=(128, 256, 512, 1024), tri_levels=(0, 1, 2, 3), tri_res=512, copies=200,
            scene_res=(256, 512, 1024), identity_res=512)
QUICK = dict(main_level=0, main_res=(64, 128), pairs=1, scaling_level=0, scaling_res=(32, 64, 128),
             tri_levels=(0, 1), tri_res=64, copies=20, scene_res=(64, 128), identity_res=64)

# Targets at a voxel_res of the main table: highest ours / OpenVDB time, highest peak over the input
# (bytes), highest ours / baseline time.
TARGETS = {1024: dict(vdb=0.3, over=2 * GB), 256: dict(base=1.0)}


def vdb_child(npz, voxel):
    """One measured OpenVDB run: loads the arrays as float32 points and int32 triangles, resets the
    peak-RSS mark, builds the level set and meshes it, and prints a JSON record on stdout."""
    _meshes.start_measured_child()
    import pyopenvdb as vdb
    data = np.load(npz)
    points = data['positions'].astype(np.float32)
    tris = data['triangles'].astype(np.int32)
    del data
    # Starts the library's thread pool before anything is timed, as the module's run does.
    tiny = _meshes.read_obj(_meshes.SAMPLE)
    proxy_vs_openvdb.run_vdb(vdb, tiny[0].astype(np.float32), tiny[1].astype(np.int32), 0.1)
    record = dict(base_kb=_meshes.status_kb('VmRSS'), load_peak_kb=_meshes.status_kb('VmHWM'),
                  version='.'.join(map(str, vdb.LIBRARY_VERSION)))
    _meshes.reset_peak_rss()
    record['seconds'], record['faces'] = proxy_vs_openvdb.run_vdb(vdb, points, tris, voxel)
    record['peak_kb'] = _meshes.status_kb('VmHWM')
    print(json.dumps(record))


# Option sets whose proxies the two builds must give alike, byte for byte.
IDENTITY_RUNS = (('bare', BARE), ('defaults', {}), ('remesh', {'remesh': 3}))


def digest_child(npz, res):
    """Prints a JSON record of short digests of the proxies' arrays for each option set and for the
    LOD chain from `res`, with the module's path."""
    _meshes.start_measured_child()
    import corvane
    data = np.load(npz)
    mesh = corvane.Mesh.from_numpy(data['positions'], data['triangles'])

    record = {'module': corvane.__file__}
    with _meshes.stderr_to({}):
        for name, options in IDENTITY_RUNS:
            record[name] = _meshes.proxy_digest(corvane.generate_proxy(mesh, voxel_res=res, **options))
        chain = corvane.generate_lod_chain(mesh, base_res=res)
        record['lod chain'] = ' '.join(_meshes.proxy_digest(m) for m in chain)
    print(json.dumps(record))


class Runner:
    """Runs the three kinds of measured process (this module, the baseline build, OpenVDB), guards
    memory from what earlier runs of the same kind and input used, and keeps every record."""

    def __init__(self, args):
        self.args = args
        self.history = {}  # (kind, input) -> [(R, whole-process peak bytes)]
        self.killed = {}  # (kind, input) -> smallest R at which a run was ended by a signal
        self.kinds = ['ours', 'vdb'] + (['base'] if args.baseline_dir else [])

    def env(self, kind):
        if kind != 'base':
            return None
        env = dict(os.environ)
        env['PYTHONPATH'] = os.path.abspath(self.args.baseline_dir) + os.pathsep + env.get('PYTHONPATH', '')
        return env

    def estimate(self, kind, case, res):
        """Whole-process bytes this run is expected to need, from this kind's earlier runs on the
        same input: the largest peak at this R, else the peak at the nearest smaller R grown with the
        exponent between the two nearest (clamped to 2..3; 3 after a single run); before any of them a
        dense-volume budget (for OpenVDB 1 GB plus 200 B per triangle)."""
        peaks = {}
        for r, m in self.history.get((kind, case.name), []):
            peaks[r] = max(m, peaks.get(r, 0))
        if res in peaks:
            return peaks[res]
        below = sorted((r, m) for r, m in peaks.items() if r < res)
        if below:
            (r0, m0), exponent = below[-1], 3.0
            if len(below) >= 2:
                (ra, ma) = below[-2]
                exponent = min(3.0, max(2.0, np.log(m0 / ma) / np.log(r0 / ra)))
            return m0 * (res / r0) ** exponent
        if kind == 'vdb':
            return GB + 200 * case.triangles
        cells, _ = _meshes.planned_cells(case.box, res)
        return proxy_scaling.budget_bytes(cells, case.triangles) + 100 * case.triangles

    def run(self, kind, case, res):
        if kind == 'base' and self.args.baseline_max_res and res > self.args.baseline_max_res:
            return dict(skipped='above --baseline-max-res')
        killed_at = self.killed.get((kind, case.name))
        if killed_at is not None and res >= killed_at:
            return dict(skipped='a run at R=%d was killed' % killed_at)
        need = 1.1 * self.estimate(kind, case, res) + self.args.headroom_gb * GB
        available = _meshes.meminfo_gib('MemAvailable') * 2**30
        if need > available:
            return dict(skipped='needs about %.1f GB, MemAvailable %.1f GB' % (need / GB, available / GB))
        if kind == 'vdb':
            voxel = float((case.box.max(axis=0) - case.box.min(axis=0)).max()) / res
            rec = _meshes.run_child([self.args.vdb_python, os.path.abspath(__file__), '--vdb-child',
                                     case.npz, repr(voxel)])
        else:
            rec = proxy_scaling.measure(case.npz, res, BARE, env=self.env(kind))
            if kind == 'base' and 'module' in rec and not rec['module'].startswith(
                    os.path.abspath(self.args.baseline_dir)):
                sys.exit('the baseline run loaded %s, not the build in %s' % (rec['module'],
                                                                             self.args.baseline_dir))
        if ok(rec):
            self.history.setdefault((kind, case.name), []).append((res, whole_gb(rec) * GB))
        elif rec['exit'] < 0:
            self.killed[(kind, case.name)] = min(res, killed_at or res)
        return rec


class Case:
    """One input: its name, bounding box corners (as two positions), triangle count and the cached
    arrays the children load; the driver keeps no arrays, so its memory stays out of the children's way."""

    def __init__(self, work, name, positions, triangles):
        self.name, self.triangles = name, len(triangles)
        self.box = np.stack([positions.min(axis=0), positions.max(axis=0)])
        self.npz = _meshes.cache_arrays(work, name, positions, triangles)


def armadillo(args, level):
    name = 'armadillo_l%d' % level
    cached = os.path.join(args.work, name + '.npz')
    if os.path.exists(cached):
        with np.load(cached) as data:
            return Case(args.work, name, data['positions'], data['triangles'])
    positions, triangles = _meshes.read_obj(_meshes.subdivided(args.mesh_dir, level))
    return Case(args.work, name, positions, triangles)


def scene_arrays(args, copies):
    positions, triangles = _meshes.read_obj(os.path.join(args.mesh_dir, args.scene_mesh + '.obj'))
    return _meshes.scattered_scene(positions, triangles, copies=copies, spread=args.scene_spread,
                                   seed=args.seed)


def scene_name(args, copies):
    return 'scattered_%s_%d_s%d_%s' % (args.scene_mesh, copies, args.seed,
                                       'x'.join('%g' % s for s in args.scene_spread))


def ok(rec):
    return 'seconds' in rec and 'error' not in rec and rec.get('exit') == 0


def over_gb(rec):
    return (rec['peak_kb'] - rec['base_kb']) * 1024 / GB


def whole_gb(rec):
    """Peak RSS of the child over its whole life after exec: loading or the measured call. (wait4's
    figure would also count the driver's pages the child held between fork and exec.)"""
    return max(rec['load_peak_kb'], rec['peak_kb']) * 1024 / GB


def failure(rec):
    """Why a record has no figures: skipped, a MemoryError, or the exit status of a killed child."""
    if 'skipped' in rec:
        return 'skipped: ' + rec['skipped']
    if 'error' in rec:
        return rec['error']
    return 'did not complete: exit %s, peak %.2f GB' % (rec.get('exit'), rec.get('maxrss_kb', 0) * 1024 / GB)


def median_record(recs):
    """The completed record with the median time (the lower middle one of an even count)."""
    done = sorted((r for r in recs if ok(r)), key=lambda r: r['seconds'])
    return done[(len(done) - 1) // 2] if done else (recs[0] if recs else {'skipped': 'not run'})


def most_memory(recs):
    done = [r for r in recs if ok(r)]
    return max(done, key=lambda r: r['peak_kb'] - r['base_kb']) if done else None


def verdict(value, limit):
    return '%s (<= %g)' % ('met' if value <= limit else 'MISSED', limit)


def print_table(head, rows):
    print('| ' + ' | '.join(head) + ' |')
    print('|' + '---|' * len(head))
    for row in rows:
        print('| ' + ' | '.join(str(x) for x in row) + ' |')


def print_stages(label, rec):
    if ok(rec):
        stages = rec['stages'] + [('outside stages', rec['seconds'] - sum(t for _, t in rec['stages']))]
        print('  %s: %s' % (label, proxy_scaling.short_stages(stages)))
    for w in rec.get('warnings', []):
        print('  %s: %s' % (label, w))


def main_table(runner, case, resolutions, pairs):
    """Alternating runs per voxel_res: medians, ratios of medians per pair, memory, targets."""
    kinds = runner.kinds
    print('\n## %s (%d triangles), smooth=0 project=0: %d alternating round(s) per R\n' % (
        case.name, case.triangles, pairs))
    rows, notes, missed = [], [], 0
    for res in resolutions:
        recs = {k: [] for k in kinds}
        for i in range(pairs):
            order = kinds[i % len(kinds):] + kinds[:i % len(kinds)]  # each kind goes first in turn
            for kind in order:
                recs[kind].append(runner.run(kind, case, res))
        print('  R=%d: ours %s | vdb %s%s' % (res, ' '.join(fmt_s(r) for r in recs['ours']),
                                              ' '.join(fmt_s(r) for r in recs['vdb']),
                                              ' | base ' + ' '.join(fmt_s(r) for r in recs['base'])
                                              if 'base' in recs else ''), flush=True)
        med = {k: median_record(v) for k, v in recs.items()}
        row = [res]
        for kind in kinds:
            row.append('%.2f' % med[kind]['seconds'] if ok(med[kind]) else failure(med[kind]))
        targets = TARGETS.get(res, {}) if not runner.args.quick else {}
        for other in [k for k in kinds if k != 'ours']:
            ratio = pair_ratio(recs['ours'], recs[other])
            row.append('-' if ratio is None else '%.2f' % ratio)
            if ratio is not None and other in targets:
                notes.append('R=%d: ours / %s time %.2f, target %s' % (res, other, ratio,
                                                                       verdict(ratio, targets[other])))
                missed += ratio > targets[other]
        ours_mem = most_memory(recs['ours'])
        row.append('%.2f' % over_gb(ours_mem) if ours_mem else '-')
        if ours_mem and 'over' in targets:
            notes.append('R=%d: ours peak over the input %.2f GB, target %s' % (
                res, over_gb(ours_mem), verdict(over_gb(ours_mem) * GB, targets['over'])))
            missed += over_gb(ours_mem) * GB > targets['over']
        if 'base' in recs:
            base_mem = most_memory(recs['base'])
            row.append('%.2f' % over_gb(base_mem) if base_mem else '-')
        vdb_mem = most_memory(recs['vdb'])
        row += ['%.2f' % whole_gb(vdb_mem), '%.2f' % over_gb(vdb_mem)] if vdb_mem else ['-', '-']
        row += [med[k].get('faces', '-') for k in kinds]
        rows.append(row)
        for kind in kinds:
            if kind != 'vdb':
                print_stages('%s R=%d median run' % (kind, res), med[kind])
    head = ['R'] + ['%s s' % k for k in kinds] + ['ours / %s' % k for k in kinds if k != 'ours']
    head += ['ours GB over input'] + (['base GB over input'] if 'base' in kinds else [])
    head += ['vdb GB whole process', 'vdb GB over input']
    head += ['vdb polygons' if k == 'vdb' else '%s faces' % k for k in kinds]
    print()
    print_table(head, rows)
    for note in notes:
        print(note)
    return missed


def pair_ratio(ours, other):
    """Median over the rounds of ours / other, from rounds where both completed."""
    ratios = [a['seconds'] / b['seconds'] for a, b in zip(ours, other) if ok(a) and ok(b)]
    return statistics.median(ratios) if ratios else None


def fmt_s(rec):
    return '%.2f' % rec['seconds'] if ok(rec) else '(%s)' % failure(rec)


def exponent(xs, ys):
    """Slope of log y against log x over the points where y > 0, or None with fewer than two."""
    pts = [(x, y) for x, y in zip(xs, ys) if y > 0]
    if len(pts) < 2:
        return None
    x, y = np.log([p[0] for p in pts]), np.log([p[1] for p in pts])
    return float(np.polyfit(x, y, 1)[0])


def growth_lines(label, xs, recs):
    """The fitted exponent of time and of memory over the input against x, and the local exponent
    between each pair of neighbouring rows."""
    done = [(x, r) for x, r in zip(xs, recs) if ok(r)]
    for what, value in (('time', lambda r: r['seconds']), ('memory over input', over_gb)):
        fit = exponent([x for x, _ in done], [value(r) for _, r in done])
        steps = []
        for (xa, ra), (xb, rb) in zip(done, done[1:]):
            step = exponent([xa, xb], [value(ra), value(rb)])
            steps.append('%g->%g %s' % (xa, xb, '-' if step is None else '%.2f' % step))
        print('  %s %s: fitted exponent %s; between neighbours %s' % (
            label, what, '-' if fit is None else '%.2f' % fit, ', '.join(steps) or '-'))


def scaling_table(runner, case, resolutions):
    print('\n## time and memory against voxel_res, %s (%d triangles), smooth=0 project=0, one run each\n'
          % (case.name, case.triangles))
    kinds = [k for k in runner.kinds if k != 'vdb']
    recs = {k: [] for k in kinds}
    rows = []
    for res in resolutions:
        cells, _ = _meshes.planned_cells(case.box, res)
        row = [res, cells]
        for kind in kinds:
            rec = runner.run(kind, case, res)
            recs[kind].append(rec)
            row += ['%.2f' % rec['seconds'], '%.3f' % over_gb(rec)] if ok(rec) else [failure(rec), '-']
        rows.append(row)
        print('  done R=%d' % res, flush=True)
    print()
    print_table(['R', 'cells'] + [h % k for k in kinds for h in ('%s s', '%s GB over input')], rows)
    for kind in kinds:
        growth_lines(kind, resolutions, recs[kind])
        for res, rec in zip(resolutions, recs[kind]):
            for w in rec.get('warnings', []):
                print('  %s R=%d: %s' % (kind, res, w))


def triangle_table(args, runner, levels, res):
    print('\n## time and memory against triangle count at voxel_res %d, armadillo subdivided, '
          'smooth=0 project=0, one run each\n' % res)
    kinds = [k for k in runner.kinds if k != 'vdb']
    recs = {k: [] for k in kinds}
    rows, counts = [], []
    for level in levels:
        case = armadillo(args, level)
        counts.append(case.triangles)
        row = [level, case.triangles]
        for kind in kinds:
            rec = runner.run(kind, case, res)
            recs[kind].append(rec)
            row += (['%.2f' % rec['seconds'], '%.3f' % (1e6 * rec['seconds'] / case.triangles),
                     '%.3f' % over_gb(rec)] if ok(rec) else [failure(rec), '-', '-'])
        rows.append(row)
        print('  done level %d' % level, flush=True)
    print()
    print_table(['subdivisions', 'triangles'] + [h % k for k in kinds
                                                  for h in ('%s s', '%s us/tri', '%s GB over input')], rows)
    for kind in kinds:
        growth_lines(kind, counts, recs[kind])


def scene_table(args, runner, copies, resolutions):
    name = scene_name(args, copies)
    positions, triangles = scene_arrays(args, copies)
    case = Case(args.work, name, positions, triangles)
    del positions, triangles
    cells, dims = _meshes.planned_cells(case.box, resolutions[-1])
    print('\n## scattered scene: %d copies of %s in a box %s times its size, %d triangles, seed %d; '
          'smooth=0 project=0, one run each (grid at R=%d: %s = %d cells)\n' % (
              copies, args.scene_mesh, ' x '.join('%g' % s for s in args.scene_spread), case.triangles,
              args.seed, resolutions[-1], 'x'.join(map(str, dims)), cells))
    rows = []
    for res in resolutions:
        recs = {kind: runner.run(kind, case, res) for kind in runner.kinds}
        row = [res]
        for kind in runner.kinds:
            rec = recs[kind]
            row += (['%.2f' % rec['seconds'], '%.3f' % over_gb(rec), '%.2f' % whole_gb(rec),
                     rec.get('faces', '-')] if ok(rec) else [failure(rec), '-', '-', '-'])
        ratio = pair_ratio([recs['ours']], [recs['vdb']])
        row.append('-' if ratio is None else '%.2f' % ratio)
        rows.append(row)
        for kind in runner.kinds:
            if kind != 'vdb':
                print_stages('%s R=%d' % (kind, res), recs[kind])
        print('  done R=%d' % res, flush=True)
    print()
    print_table(['R'] + [h % k for k in runner.kinds
                         for h in ('%s s', '%s GB over input', '%s GB whole process',
                                   '%s polygons' if k == 'vdb' else '%s faces')]
                + ['ours / vdb'], rows)


def identity_table(args, runner, res):
    """Whether this build and the baseline give the same proxy arrays on every sample mesh."""
    names = [n for n, _ in IDENTITY_RUNS] + ['lod chain']
    print('\n## same proxy arrays as the baseline build at voxel_res %d (LOD chain from base_res %d)\n'
          % (res, res))
    rows, differ = [], 0
    for path in _meshes.mesh_paths(args.mesh_dir):
        positions, triangles = _meshes.read_obj(path)
        case = Case(args.work, 'sample_' + _meshes.name_of(path), positions, triangles)
        need = 1.1 * runner.estimate('base', case, res) + args.headroom_gb * GB
        if need > _meshes.meminfo_gib('MemAvailable') * 2**30:
            rows.append([_meshes.name_of(path)] + ['skipped: needs about %.1f GB' % (need / GB)] * len(names))
            continue
        recs = [_meshes.run_child([sys.executable, os.path.abspath(__file__), '--digest-child', case.npz,
                                   str(res)], env=runner.env(kind)) for kind in ('ours', 'base')]
        if 'module' in recs[1] and not recs[1]['module'].startswith(os.path.abspath(args.baseline_dir)):
            sys.exit('the baseline run loaded %s, not the build in %s' % (recs[1]['module'], args.baseline_dir))
        row = [_meshes.name_of(path)]
        for name in names:
            a, b = (r.get(name) for r in recs)
            row.append('failed (exit %s %s)' % (recs[0]['exit'], recs[1]['exit']) if not a or not b
                       else 'same' if a == b else 'DIFFERENT')
            differ += row[-1] != 'same'
        rows.append(row)
        print('  done %s' % row[0], flush=True)
    print()
    print_table(['mesh'] + names, rows)
    return differ


def describe_modules(args):
    code = 'import corvane; print(corvane.__version__, corvane.__file__)'
    lines = []
    for label, env in (('ours', None), ('base', 'base')):
        if env and not args.baseline_dir:
            continue
        run_env = Runner(args).env(env) if env else None
        out = subprocess.run([sys.executable, '-c', code], capture_output=True, text=True, env=run_env)
        if out.returncode != 0:
            sys.exit('%s: cannot import corvane with %s: %s' % (label, sys.executable, out.stderr.strip()))
        lines.append('%s: corvane %s' % (label, out.stdout.strip()))
    return lines


def main():
    if len(sys.argv) == 4 and sys.argv[1] == '--vdb-child':
        vdb_child(sys.argv[2], float(sys.argv[3]))
        return 0
    if len(sys.argv) == 4 and sys.argv[1] == '--digest-child':
        digest_child(sys.argv[2], int(sys.argv[3]))
        return 0
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('mesh_dir', nargs='?', default=_meshes.DEFAULT_MESH_DIR)
    ap.add_argument('--baseline-dir', help='directory with another build of corvane.abi3.so to compare')
    ap.add_argument('--baseline-max-res', type=int,
                    help='run the baseline build only up to this voxel_res (a dense volume at 1024 takes '
                         'about 15 GB and minutes per run)')
    ap.add_argument('--pairs', type=int, help='alternating rounds per R in the main table (3; 1 quick)')
    ap.add_argument('--quick', action='store_true', help='small inputs and grids: checks the script')
    ap.add_argument('--main-res', type=int, nargs='+', help='voxel_res of the main table (256 512 1024)')
    ap.add_argument('--only', nargs='+', choices=['main', 'scaling', 'triangles', 'scene', 'identity'])
    ap.add_argument('--work', default=os.path.join(tempfile.gettempdir(), 'corvane_bench'),
                    help='where input arrays are cached between runs')
    ap.add_argument('--vdb-python', default='/usr/bin/python3', help='a Python that imports pyopenvdb')
    ap.add_argument('--headroom-gb', type=float, default=1.0,
                    help='memory left free for other processes when deciding whether a case fits')
    ap.add_argument('--scene-mesh', default='fandisk', help='sample mesh copied into the scene')
    ap.add_argument('--scene-copies', type=int, help='copies in the scene (200; 20 quick)')
    ap.add_argument('--scene-spread', type=float, nargs=3, default=[50.0, 50.0, 40.0],
                    help='scene box in mesh sizes per axis (a cube of 50 would exceed the cell budget '
                         'at voxel_res 1024 and be planned at 512)')
    ap.add_argument('--seed', type=int, default=15)
    ap.add_argument('--write-scene', nargs='?', const='', metavar='PATH',
                    help='write the scattered scene as OBJ (default /tmp/<name>.obj) and stop')
    args = ap.parse_args()
    settings = dict(QUICK if args.quick else FULL)
    copies = args.scene_copies or settings['copies']

    if args.write_scene is not None:
        path = args.write_scene or os.path.join(tempfile.gettempdir(), scene_name(args, copies) + '.obj')
        positions, triangles = scene_arrays(args, copies)
        _meshes.write_obj(path, positions, triangles)
        print('%s: %d vertices, %d triangles' % (path, len(positions), len(triangles)))
        return 0

    pairs = args.pairs or settings['pairs']
    if pairs < 1:
        ap.error('--pairs must be at least 1')
    os.makedirs(args.work, exist_ok=True)
    print('\n'.join(describe_modules(args)))
    print('vdb: %s; memory available %.1f of %.1f GiB; GB = 1e9 bytes; "over input" = peak RSS during '
          'the call minus RSS after loading the input' % (
              args.vdb_python, _meshes.meminfo_gib('MemAvailable'), _meshes.meminfo_gib('MemTotal')))
    runner = Runner(args)
    parts = args.only or ['main', 'scaling', 'triangles', 'scene', 'identity']
    missed = 0
    start = time.perf_counter()
    if 'main' in parts:
        missed += main_table(runner, armadillo(args, settings['main_level']),
                             args.main_res or settings['main_res'], pairs)
    if 'scaling' in parts:
        scaling_table(runner, armadillo(args, settings['scaling_level']), settings['scaling_res'])
    if 'triangles' in parts:
        triangle_table(args, runner, settings['tri_levels'], settings['tri_res'])
    if 'scene' in parts:
        scene_table(args, runner, copies, settings['scene_res'])
    if 'identity' in parts and args.baseline_dir:
        missed += identity_table(args, runner, settings['identity_res'])
    print('\nwhole run %.0f s' % (time.perf_counter() - start))
    return 1 if missed else 0


if __name__ == '__main__':
    sys.exit(main())
