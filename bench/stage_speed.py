#!/usr/bin/env python3
"""Stage times of generate_proxy(mesh, voxel_res=R, smooth=0, project=0) on the 3.3-million-triangle
armadillo for this build against another build of the module (--baseline-dir DIR holding its
corvane.abi3.so), each run in a fresh process, the two builds alternating: per stage the median seconds
of each build and their ratio (from the stage log, with untangle's summary line), the process's peak RSS,
and whether both give the same proxy arrays (a digest of positions and indices).

usage: stage_speed.py [MESH_DIR] --baseline-dir DIR [--res 256 512 1024] [--pairs N] [--npz PATH]
"""
import argparse
import json
import os
import statistics
import sys
import time


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _meshes  # noqa: E402


def child(npz, res):
    """One measured run: prints a JSON record with the total seconds, the stage times and a digest of
    the proxy's arrays."""
    corvane, mesh = _meshes.measured_input(npz)
    sink = {}
    with _meshes.stderr_to(sink):
        start = time.perf_counter()
        proxy = corvane.generate_proxy(mesh, voxel_res=res, smooth=0, project=0)
        seconds = time.perf_counter() - start
    print(json.dumps(dict(module=corvane.__file__, seconds=seconds, stages=_meshes.stage_times(sink['text']),
                          digest=_meshes.proxy_digest(proxy), faces=len(proxy.indices()))))



def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('mesh_dir', nargs='?', default=_meshes.DEFAULT_MESH_DIR)
    parser.add_argument('--baseline-dir')
    parser.add_argument('--res', type=int, nargs='+', default=[256, 512, 1024])
    parser.add_argument('--pairs', type=int, default=1)
    parser.add_argument('--npz', default='/tmp/corvane_bench/armadillo_l3.npz')
    parser.add_argument('--child', nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]))
        return
    if not args.baseline_dir:
        parser.error('--baseline-dir is required')
    os.makedirs(os.path.dirname(os.path.abspath(args.npz)), exist_ok=True)
    npz = _meshes.armadillo_npz(args.mesh_dir, args.npz)
    base_env = dict(os.environ)
    base_env['PYTHONPATH'] = os.path.abspath(args.baseline_dir) + os.pathsep + base_env.get('PYTHONPATH', '')
    for res in args.res:
        runs = {'ours': [], 'base': []}
        for _ in range(args.pairs):
            for kind, env in (('base', base_env), ('ours', None)):
                rec = _meshes.run_child([sys.executable, os.path.abspath(__file__), '--child', npz, str(res)],
                                        env=env)
                if 'stages' not in rec:
                    sys.exit('%s run at R=%d failed: %s' % (kind, res, rec))
                runs[kind].append(rec)
        if not runs['base'][0]['module'].startswith(os.path.abspath(args.baseline_dir)):
            sys.exit('the baseline run loaded %s, not the build in %s' % (runs['base'][0]['module'],
                                                                         args.baseline_dir))
        print('\n## R=%d, median of %d run(s) per build (seconds)\n' % (res, args.pairs))
        print('%-22s %8s %8s %8s' % ('stage', 'base', 'ours', 'ratio'))
        names = [name for name, _ in runs['ours'][0]['stages']] + ['total']
        for name in names:
            def median(kind):
                values = []
                for rec in runs[kind]:
                    if name == 'total':
                        values.append(rec['seconds'])
                    else:
                        values.extend(s for n, s in rec['stages'] if n == name)
                return statistics.median(values) if values else float('nan')
            b, o = median('base'), median('ours')
            print('%-22s %8.2f %8.2f %8.2f' % (name.split(' (')[0], b, o, o / b if b > 0 else float('nan')))
        print('%-22s %8.2f %8.2f %8.2f' % ('process peak RSS (GB)', *(
            statistics.median(rec['maxrss_kb'] for rec in runs[kind]) / 1e6 for kind in ('base', 'ours')),
            statistics.median(rec['maxrss_kb'] for rec in runs['ours']) /
            statistics.median(rec['maxrss_kb'] for rec in runs['base'])))
        digests = {kind: {rec['digest'] for rec in runs[kind]} for kind in runs}
        same = digests['ours'] == digests['base'] and len(digests['ours']) == 1
        print('proxy arrays: %s (%s, %d faces)' % ('same' if same else 'DIFFERENT',
                                                   ' / '.join(sorted(digests['ours'] | digests['base'])),
                                                   runs['ours'][0]['faces']))


if __name__ == '__main__':
    main()
