#!/usr/bin/env python3
"""Large offsets: generate_proxy(mesh, voxel_res=R, offset=O) on the 3.3-million-triangle armadillo for
this build against another build of the module (--baseline-dir DIR holding its corvane.abi3.so), each run
in a fresh process, the builds alternating: per offset the median seconds of the whole call and of the
far-field stage (from the stage log; above one cell it measures exact distances near the level), their
ratios, the process's peak RSS, whether both builds give the same proxy arrays, and inspect's verdict on
this build's proxy (closed, edge-manifold, oriented, no self-intersection, positive volume). Then, with
--identity, whether both builds give the same proxy arrays on every sample mesh at offsets 0.1, 2, 4, 8
and 16 cells (defaults otherwise), with inspect's verdict and the share of input samples inside.

usage: far_field_offsets.py [MESH_DIR] --baseline-dir DIR [--res 128] [--offsets 8 16 0.1] [--pairs N]
                            [--identity] [--npz PATH]
"""
import argparse
import json
import os
import statistics
import sys
import time


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _meshes  # noqa: E402

STAGE = 'sdf far field (EDT)'
IDENTITY_OFFSETS = [0.1, 2.0, 4.0, 8.0, 16.0]


def verdict(report):
    """'valid' when inspect finds the proxy closed, edge-manifold, oriented (where the build reports
    it), free of self-intersections and of positive volume; else what fails."""
    fails = [k for k in ('closed', 'edge_manifold', 'oriented') if report.get(k) is False]
    if report.get('self_intersections', 0):
        fails.append('%d intersecting pairs' % report['self_intersections'])
    if not report.get('volume', 0.0) > 0.0:
        fails.append('volume %g' % report.get('volume', 0.0))
    return 'valid' if not fails else ', '.join(fails)


def child_speed(npz, res, offset):
    corvane, mesh = _meshes.measured_input(npz)
    sink = {}
    with _meshes.stderr_to(sink):
        start = time.perf_counter()
        proxy = corvane.generate_proxy(mesh, voxel_res=res, offset=offset)
        seconds = time.perf_counter() - start
    stages = dict(_meshes.stage_times(sink['text']))
    print(json.dumps(dict(module=corvane.__file__, seconds=seconds, far_field=stages.get(STAGE),
                          digest=_meshes.proxy_digest(proxy), faces=len(proxy.indices()),
                          verdict=verdict(corvane.inspect(proxy)))))


def child_identity(mesh_dir):
    import corvane
    rows = []
    for path in _meshes.mesh_paths(mesh_dir):
        mesh = corvane.Mesh.from_numpy(*_meshes.read_obj(path))
        for offset in IDENTITY_OFFSETS:
            with _meshes.stderr_to({}):
                proxy = corvane.generate_proxy(mesh, offset=offset)
            report = corvane.inspect(proxy, mesh)
            rows.append(dict(mesh=_meshes.name_of(path), offset=offset, digest=_meshes.proxy_digest(proxy),
                             faces=len(proxy.indices()), verdict=verdict(report), inside=report.get('inside')))
    print(json.dumps(dict(module=corvane.__file__, rows=rows)))



def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('mesh_dir', nargs='?', default=_meshes.DEFAULT_MESH_DIR)
    parser.add_argument('--baseline-dir')
    parser.add_argument('--res', type=int, default=128)
    parser.add_argument('--offsets', type=float, nargs='+', default=[8.0, 16.0, 0.1])
    parser.add_argument('--pairs', type=int, default=1)
    parser.add_argument('--identity', action='store_true')
    parser.add_argument('--npz', default='/tmp/corvane_bench/armadillo_l3.npz')
    parser.add_argument('--child', nargs='+', help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        if args.child[0] == 'speed':
            child_speed(args.child[1], int(args.child[2]), float(args.child[3]))
        else:
            child_identity(args.child[1])
        return
    if not args.baseline_dir:
        parser.error('--baseline-dir is required')
    envs = {'base': dict(os.environ, PYTHONPATH=os.path.abspath(args.baseline_dir)), 'ours': dict(os.environ)}
    me = os.path.abspath(__file__)

    os.makedirs(os.path.dirname(os.path.abspath(args.npz)), exist_ok=True)
    npz = _meshes.armadillo_npz(args.mesh_dir, args.npz)
    print('armadillo (%s), voxel_res %d, %d pair(s) of fresh processes per offset' % (npz, args.res, args.pairs))
    print('| offset (cells) | base s | ours s | ratio | base far field s | ours far field s | ratio | '
          'peak RSS base / ours MB | same arrays | faces | inspect (ours) |')
    print('|---|---|---|---|---|---|---|---|---|---|---|')
    for offset in args.offsets:
        runs = {'base': [], 'ours': []}
        for _ in range(args.pairs):
            for build in ('base', 'ours'):
                rec = _meshes.run_child([sys.executable, me, '--child', 'speed', npz, str(args.res), str(offset)],
                                        env=envs[build])
                if 'seconds' not in rec:
                    sys.exit('%s run failed at offset %g: %s' % (build, offset, rec))
                runs[build].append(rec)
        if runs['base'][0]['module'] == runs['ours'][0]['module']:
            sys.exit('both runs imported %s: is --baseline-dir right?' % runs['ours'][0]['module'])

        def median(build, key):
            return statistics.median(r[key] or 0.0 for r in runs[build])

        base_s, ours_s = median('base', 'seconds'), median('ours', 'seconds')
        base_f, ours_f = median('base', 'far_field'), median('ours', 'far_field')
        same = len({r['digest'] for r in runs['base'] + runs['ours']}) == 1
        print('| %g | %.2f | %.2f | %.2f | %.2f | %.2f | %s | %.0f / %.0f | %s | %d | %s |' % (
            offset, base_s, ours_s, ours_s / base_s, base_f, ours_f,
            '%.2f' % (ours_f / base_f) if base_f > 0 else '-',
            median('base', 'maxrss_kb') / 1024, median('ours', 'maxrss_kb') / 1024,
            'yes' if same else 'NO', runs['ours'][0]['faces'], runs['ours'][0]['verdict']), flush=True)

    if args.identity:
        got = {}
        for build in ('base', 'ours'):
            rec = _meshes.run_child([sys.executable, me, '--child', 'identity', args.mesh_dir], env=envs[build])
            if 'rows' not in rec:
                sys.exit('%s identity run failed: %s' % (build, rec))
            got[build] = rec['rows']
        print('\nEvery sample mesh with defaults at each offset (cells):')
        print('| mesh | offset | same arrays | faces | inspect (ours) | inside (ours) |')
        print('|---|---|---|---|---|---|')
        for b, o in zip(got['base'], got['ours']):
            print('| %s | %g | %s | %d | %s | %.4f |' % (o['mesh'], o['offset'], 'yes' if b['digest'] == o['digest']
                                                      else 'NO', o['faces'], o['verdict'], o['inside'] or 0.0))


if __name__ == '__main__':
    main()
