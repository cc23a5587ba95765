#!/usr/bin/env python3
"""Whole-run cost of the coarse proxies on the 3.3-million-triangle armadillo, this build against
another build of the module (--baseline-dir DIR holding its corvane.abi3.so), each run in a fresh
process, the builds alternating run by run: the median seconds of
- remesh=0 (voxel_res 128, smooth 5) and quality="balanced" (their ratio, this build: under 2x);
- target_faces=10000 (this build against the baseline: at most 1.5x);
- the default fine proxy (this build against the baseline: at most 1.05x).

usage: coarse_speed.py [MESH_DIR] --baseline-dir DIR [--pairs N] [--npz PATH]
"""
import argparse
import json
import os
import statistics
import sys
import time


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _meshes  # noqa: E402

RUNS = {
    'remesh=0': dict(voxel_res=128, smooth=5, remesh=0),
    'balanced': dict(quality='balanced'),
    'target 10000': dict(target_faces=10000),
    'default': dict(),
}


def child(npz, name):
    corvane, mesh = _meshes.measured_input(npz)
    sink = {}
    with _meshes.stderr_to(sink):
        start = time.perf_counter()
        proxy = corvane.generate_proxy(mesh, **RUNS[name])
        seconds = time.perf_counter() - start
    print(json.dumps(dict(module=corvane.__file__, seconds=seconds, faces=proxy.face_count)))



def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('mesh_dir', nargs='?', default=_meshes.DEFAULT_MESH_DIR)
    parser.add_argument('--baseline-dir')
    parser.add_argument('--pairs', type=int, default=3)
    parser.add_argument('--npz', default='/tmp/corvane_bench/armadillo_l3.npz')
    parser.add_argument('--child', nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return
    if not args.baseline_dir:
        parser.error('--baseline-dir is required')
    os.makedirs(os.path.dirname(os.path.abspath(args.npz)), exist_ok=True)
    npz = _meshes.armadillo_npz(args.mesh_dir, args.npz)
    base_env = dict(os.environ)
    base_env['PYTHONPATH'] = os.path.abspath(args.baseline_dir) + os.pathsep + base_env.get('PYTHONPATH', '')
    runs = {(kind, name): [] for kind in ('base', 'ours') for name in RUNS}
    for _ in range(args.pairs):
        for name in RUNS:
            for kind, env in (('base', base_env), ('ours', None)):
                rec = _meshes.run_child([sys.executable, os.path.abspath(__file__), '--child', npz, name], env=env)
                if 'seconds' not in rec:
                    sys.exit('%s run %s failed: %s' % (kind, name, rec))
                if kind == 'base' and not rec['module'].startswith(os.path.abspath(args.baseline_dir)):
                    sys.exit('the baseline run loaded %s, not the build in %s' % (rec['module'], args.baseline_dir))
                runs[(kind, name)].append(rec)
                print('  %-4s %-13s %7.2fs %8d faces' % (kind, name, rec['seconds'], rec['faces']), flush=True)

    def median(kind, name):
        return statistics.median(r['seconds'] for r in runs[(kind, name)])

    print('\nmedian of %d run(s) per build and run (seconds)\n' % args.pairs)
    print('%-14s %8s %8s %8s' % ('run', 'base', 'ours', 'ours/base'))
    for name in RUNS:
        b, o = median('base', name), median('ours', name)
        print('%-14s %8.2f %8.2f %8.2f' % (name, b, o, o / b))
    print('\nbalanced / remesh=0 (ours): %.2fx (target < 2x)' % (median('ours', 'balanced') /
                                                                 median('ours', 'remesh=0')))
    print('balanced / remesh=0 (base): %.2fx' % (median('base', 'balanced') / median('base', 'remesh=0')))
    print('target 10000, ours / base: %.2fx (target <= 1.5x)' % (median('ours', 'target 10000') /
                                                                  median('base', 'target 10000')))
    print('default, ours / base: %.2fx (target <= 1.05x)' % (median('ours', 'default') / median('base', 'default')))


if __name__ == '__main__':
    main()
