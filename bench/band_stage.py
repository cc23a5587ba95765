"""The "sdf band" stage against another build of the module, in the same run: on the 3.3M-triangle
armadillo, `generate_proxy(mesh, voxel_res=R, smooth=0, project=0)` at each R, every run in a fresh
process, the two builds alternating. Prints each run's band, sign and total times from the stage log,
the band-time ratio (installed / baseline, median over the rounds) and whether both builds gave the
same proxy arrays (hashes of the positions and indices).

Run it with the Python that imports the module to measure:
  $PYTHON bench/band_stage.py --baseline-dir DIR [--res 256 512 1024] [--rounds 1] [--npz PATH]
DIR holds the other build's corvane.abi3.so (for instance a copy of it made before a change). Without
--npz the armadillo is subdivided into /tmp on first use (the meshes' own script) and cached as .npz.
"""
import argparse
import hashlib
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


def child(res, npz):
    import corvane
    data = np.load(npz)
    mesh = corvane.Mesh.from_numpy(data['positions'], data['triangles'])
    sink = {}
    t0 = time.perf_counter()
    with _meshes.stderr_to(sink):
        proxy = corvane.generate_proxy(mesh, voxel_res=res, smooth=0, project=0)
    total = time.perf_counter() - t0
    stages = dict(_meshes.stage_times(sink['text']))
    digest = hashlib.sha1(np.ascontiguousarray(proxy.positions()).tobytes())
    digest.update(np.ascontiguousarray(proxy.indices()).tobytes())
    print(json.dumps({'band': stages.get('sdf band'), 'sign': stages.get('sdf sign'), 'total': total,
                      'hash': digest.hexdigest()[:16], 'faces': len(proxy.indices())}))


def run(res, npz, module_dir):
    env = dict(os.environ)
    if module_dir:
        env['PYTHONPATH'] = module_dir + os.pathsep + env.get('PYTHONPATH', '')
    return _meshes.run_child([sys.executable, os.path.abspath(__file__), '--child', str(res), npz], env=env)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--baseline-dir', required=False)
    ap.add_argument('--res', type=int, nargs='+', default=[256, 512, 1024])
    ap.add_argument('--rounds', type=int, default=1)
    ap.add_argument('--npz')
    ap.add_argument('--mesh-dir', default=_meshes.DEFAULT_MESH_DIR)
    ap.add_argument('--child', nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(int(args.child[0]), args.child[1])
        return 0
    if not args.baseline_dir:
        ap.error('--baseline-dir is required')
    npz = args.npz
    if not npz:
        positions, triangles = _meshes.read_obj(_meshes.subdivided(args.mesh_dir, 3))
        npz = _meshes.cache_arrays(tempfile.gettempdir(), 'armadillo_3m', positions, triangles)

    builds = [('baseline', os.path.abspath(args.baseline_dir)), ('installed', None)]
    same = True
    for res in args.res:
        band = {name: [] for name, _ in builds}
        hashes = set()
        for r in range(args.rounds):
            for name, module_dir in (builds if r % 2 == 0 else builds[::-1]):
                rec = run(res, npz, module_dir)
                if rec.get('exit') != 0 or rec.get('band') is None:
                    print('R=%d %s: failed (%s)' % (res, name, rec))
                    return 1
                band[name].append(rec['band'])
                hashes.add(rec['hash'])
                print('R=%-5d %-9s band %6.2fs  sign %5.2fs  total %6.2fs  peak %.2f GB  proxy %s (%d faces)'
                      % (res, name, rec['band'], rec['sign'], rec['total'], rec['maxrss_kb'] / 1e6,
                         rec['hash'], rec['faces']))
                sys.stdout.flush()
        ratio = statistics.median(band['installed']) / statistics.median(band['baseline'])
        print('R=%-5d band time installed / baseline: %.3f; same proxy: %s'
              % (res, ratio, 'yes' if len(hashes) == 1 else 'NO'))
        same = same and len(hashes) == 1
    return 0 if same else 1


if __name__ == '__main__':
    sys.exit(main())
