#!/usr/bin/env python3
"""Cost of the Ctrl-C checks: generate_proxy with default options (and a second grid size) on the
3.3-million-triangle armadillo (made in /tmp on first use), each run in a fresh process, with
 - the installed module called from the main thread (checks, and the signal poll every 50 ms),
 - the installed module called from another thread (checks only: no poll off the main thread),
 - a baseline module built from a commit without the checks (--baseline-dir, put first on the path),
alternating over the rounds; prints the median times and their ratios to the baseline.

usage: interrupt_overhead.py --baseline-dir DIR [MESH_DIR] [--rounds 3] [--voxel-res 128 256]
Build a baseline with: git archive <commit> | tar -x -C SRC && pip install --no-deps --target DIR SRC
"""
import argparse
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _meshes  # noqa: E402

RUN = """
import sys, threading, time
sys.path.insert(0, {bench!r})
import _meshes, corvane
p, t = _meshes.read_obj({path!r})
mesh = corvane.Mesh.from_numpy(p, t)
del p, t
out = []
def run():
    start = time.perf_counter()
    proxy = corvane.generate_proxy(mesh, voxel_res={res})
    out.append((time.perf_counter() - start, proxy.indices().shape[0]))
if {thread}:
    worker = threading.Thread(target=run); worker.start(); worker.join()
else:
    run()
print('%.3f %d %s' % (out[0][0], out[0][1], corvane.__file__))
"""


def run_once(path, res, thread, baseline_dir):
    env = dict(os.environ)
    if baseline_dir:
        env['PYTHONPATH'] = baseline_dir + os.pathsep + env.get('PYTHONPATH', '')
    code = RUN.format(bench=os.path.dirname(os.path.abspath(__file__)), path=path, res=res, thread=thread)
    result = subprocess.run([sys.executable, '-c', code], capture_output=True, text=True, env=env, check=True)
    seconds, faces, module = result.stdout.split()
    return float(seconds), int(faces), module


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument('mesh_dir', nargs='?', default=os.path.join(here, '..', '..', 'shared', 'meshes'))
    ap.add_argument('--baseline-dir', required=True)
    ap.add_argument('--rounds', type=int, default=3)
    ap.add_argument('--voxel-res', type=int, nargs='+', default=[128, 256])
    args = ap.parse_args()
    path = _meshes.subdivided(args.mesh_dir, 3)
    modes = [('baseline (no checks)', False, args.baseline_dir), ('checks + poll, main thread', False, None),
             ('checks, other thread', True, None)]
    for res in args.voxel_res:
        times = {name: [] for name, _, _ in modes}
        faces = set()
        for _ in range(args.rounds):
            for name, thread, base in modes:
                seconds, count, module = run_once(path, res, thread, base)
                if base:
                    assert module.startswith(os.path.abspath(base)), module
                times[name].append(seconds)
                faces.add(count)
        ref = statistics.median(times[modes[0][0]])
        print(f'voxel_res {res}: faces {sorted(faces)}')
        for name, _, _ in modes:
            med = statistics.median(times[name])
            print(f'  {name:28s} median {med:7.3f}s  ratio {med / ref:.3f}  runs '
                  + ' '.join(f'{s:.3f}' for s in times[name]))


if __name__ == '__main__':
    main()
