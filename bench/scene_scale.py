#!/usr/bin/env python3
"""A scene of about 30 million triangles read through load_scene and turned into proxies: time per
stage and peak memory over the loaded input at voxel_res 512 and 1024, with defaults and with
smooth=0 project=0 against OpenVDB's level set plus mesher at the same voxel size.

The scene (made here from the sample meshes, never stored in the repository): the armadillo
subdivided three times (3.3M triangles) standing in the middle of a large ground plane of eight
triangles; around it 1,250 instances of the sample meshes (each mesh stored once) at random
positions, rotations and scales, some of them lifted off the ground; and 300 thin long rods (rails,
poles, cables) of one small capped cylinder scaled to 10-60 units long and 0.01-0.05 thick. It is
written twice: as a GLB whose nodes place the meshes (translation, rotation, scale) and as a USD
crate whose instanceable prims reference prototypes, and both are read by load_scene.

Every run is a fresh process: ours loads the scene with load_scene, resets the peak-RSS mark and
runs generate_proxy (the stage log captured); OpenVDB (Debian's python3-openvdb, under --vdb-python)
gets the same triangles as float32/int32 arrays and runs the wrapper of proxy_vs_openvdb.py. Memory
is the peak RSS of the call over the RSS after loading the input, and for OpenVDB also its
whole-process peak. Every proxy is checked with inspect (closed, manifold, oriented, no
intersecting pairs in double and in float32, share of input samples inside). The big cases run one
after another, once each; a case is skipped, and says so, when MemAvailable is below its estimate.

usage: scene_scale.py [MESH_DIR] [--quick] [--res 512 1024] [--work DIR] [--vdb-python PY]
                      [--only load ours vdb] [--scale F] [--seed S]
       scene_scale.py --write DIR [--quick] [--scale F]     (writes scene.glb and scene.usdc only)
"""
import argparse
import json
import os
import resource
import struct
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

# Instances per sample mesh (before --scale); the meshes are scaled to a longest side of 1 first.
INSTANCES = (('2CylinderEngine', 100), ('armadillo', 150), ('fandisk', 300), ('holes', 200), ('spider', 500))
RODS = 300
GROUND = 144.0  # side of the ground plane; instances are scattered over the middle 120 x 120
SPREAD = 120.0
LIFT = 12.0  # a third of the instances float up to this high above the ground
ARMADILLO_HEIGHT = 15.0

FULL = dict(level=3, scale=1.0, res=(512, 1024))
QUICK = dict(level=0, scale=0.005, res=(64, 128))


# ---------------------------------------------------------------------------------------------
# The scene


def unit_mesh(positions, triangles):
    """The mesh centred on its bounding box and scaled to a longest side of 1, as float32."""
    lo, hi = positions.min(axis=0), positions.max(axis=0)
    return ((positions - 0.5 * (lo + hi)) / (hi - lo).max()).astype(np.float32), triangles.astype(np.uint32)


def rod():
    """A capped cylinder along x from -0.5 to 0.5 of radius 1 with 16 sides (60 triangles)."""
    n = 16
    a = 2 * np.pi * np.arange(n) / n
    ring = np.stack([np.zeros(n), np.cos(a), np.sin(a)], axis=1)
    p = np.vstack([ring + [-0.5, 0, 0], ring + [0.5, 0, 0]]).astype(np.float32)
    t = []
    for i in range(n):
        j = (i + 1) % n
        t += [(i, j, n + j), (i, n + j, n + i)]
    t += [(0, i + 1, i) for i in range(1, n - 1)]  # cap at -0.5, facing -x
    t += [(n, n + i, n + i + 1) for i in range(1, n - 1)]  # cap at +0.5, facing +x
    return p, np.array(t, dtype=np.uint32)


def ground():
    """A square of side GROUND at y = 0 in 2 x 2 quads (8 triangles), facing up."""
    h = GROUND / 2
    xs = np.array([-h, 0.0, h])
    p = np.array([(x, 0.0, z) for z in xs for x in xs], dtype=np.float32)
    t = []
    for r in range(2):
        for c in range(2):
            a, b, d = 3 * r + c, 3 * r + c + 1, 3 * (r + 1) + c
            t += [(a, d, b), (b, d, d + 1)]
    return p, np.array(t, dtype=np.uint32)


def random_quaternion(rng):
    """A uniformly random unit quaternion as (x, y, z, w)."""
    q = rng.normal(size=4)
    return q / np.linalg.norm(q)


def quaternion_about(axis, angle):
    axis = np.asarray(axis, dtype=np.float64)
    axis = axis / np.linalg.norm(axis)
    return np.append(axis * np.sin(angle / 2), np.cos(angle / 2))


def make_scene(mesh_dir, level, scale, seed):
    """Prototypes [(name, positions f32, triangles u32)] and instances [(prototype, translation,
    rotation (x, y, z, w), scale (3,))]."""
    rng = np.random.default_rng(seed)
    protos = [('ground', *ground())]
    instances = [(0, (0.0, 0.0, 0.0), (0.0, 0.0, 0.0, 1.0), (1.0, 1.0, 1.0))]

    big = unit_mesh(*_meshes.read_obj(_meshes.subdivided(mesh_dir, level)))
    protos.append(('armadillo_l%d' % level, *big))
    h = ARMADILLO_HEIGHT
    instances.append((1, (0.0, 0.5 * h + 0.2, 0.0), tuple(quaternion_about((0, 1, 0), 0.7)), (h, h, h)))

    for name, count in INSTANCES:
        protos.append((name, *unit_mesh(*_meshes.read_obj(os.path.join(mesh_dir, name + '.obj')))))
        k = len(protos) - 1
        for _ in range(max(1, round(count * scale))):
            s = float(rng.uniform(0.5, 3.0))
            x, z = rng.uniform(-SPREAD / 2, SPREAD / 2, 2)
            y = s / 2 + (rng.uniform(0, LIFT) if rng.random() < 1 / 3 else 0.0)
            instances.append((k, (float(x), float(y), float(z)), tuple(random_quaternion(rng)), (s, s, s)))

    protos.append(('rod', *rod()))
    k = len(protos) - 1
    for i in range(max(1, round(RODS * scale))):
        length, radius = float(rng.uniform(10, 60)), float(rng.uniform(0.01, 0.05))
        x, z = rng.uniform(-SPREAD / 2, SPREAD / 2, 2)
        if i % 3 == 0:  # a pole: standing, slightly tilted
            tilt = quaternion_about((rng.normal(), 0, rng.normal()), rng.uniform(0, 0.1))
            q = quat_mul(tilt, quaternion_about((0, 0, 1), np.pi / 2))
            length = length / 4
            y = length / 2
        else:  # a rail or a cable: lying or slanted, at any heading
            q = quat_mul(quaternion_about((0, 1, 0), rng.uniform(0, 2 * np.pi)),
                         quaternion_about((0, 0, 1), rng.uniform(-0.3, 0.3)))
            y = float(rng.uniform(0.1, LIFT))
        instances.append((k, (float(x), y, float(z)), tuple(q), (length, radius, radius)))
    return protos, instances


def quat_mul(a, b):
    """Product a * b of quaternions (x, y, z, w): b's rotation first, then a's."""
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    return np.array([aw * bx + ax * bw + ay * bz - az * by, aw * by - ax * bz + ay * bw + az * bx,
                     aw * bz + ax * by - ay * bx + az * bw, aw * bw - ax * bx - ay * by - az * bz])


def scene_triangles(protos, instances):
    return sum(len(protos[k][2]) for k, _, _, _ in instances)


def write_glb(path, protos, instances):
    """A GLB: one mesh per prototype (float32 positions, u32 indices) and one node per instance
    naming its mesh with translation, rotation and scale, all children of one root node."""
    blocks, views, accessors, meshes, offset = [], [], [], [], 0
    for name, p, t in protos:
        for data in (p.tobytes(), t.tobytes()):
            views.append({'buffer': 0, 'byteOffset': offset, 'byteLength': len(data)})
            blocks.append(data + b'\0' * (-len(data) % 4))
            offset += len(blocks[-1])
        accessors.append({'bufferView': len(views) - 2, 'componentType': 5126, 'count': len(p), 'type': 'VEC3',
                          'min': p.min(axis=0).tolist(), 'max': p.max(axis=0).tolist()})
        accessors.append({'bufferView': len(views) - 1, 'componentType': 5125, 'count': t.size,
                          'type': 'SCALAR'})
        meshes.append({'name': name, 'primitives': [{'attributes': {'POSITION': len(accessors) - 2},
                                                     'indices': len(accessors) - 1}]})
    nodes = [{'name': 'scene', 'children': list(range(1, len(instances) + 1))}]
    for k, tr, q, s in instances:
        nodes.append({'mesh': k, 'translation': list(tr), 'rotation': [float(x) for x in q],
                      'scale': list(s)})
    doc = {'asset': {'version': '2.0'}, 'buffers': [{'byteLength': offset}], 'bufferViews': views,
           'accessors': accessors, 'meshes': meshes, 'nodes': nodes, 'scenes': [{'nodes': [0]}], 'scene': 0}
    text = json.dumps(doc, separators=(',', ':')).encode()
    text += b' ' * (-len(text) % 4)
    with open(path, 'wb') as f:
        f.write(b'glTF' + struct.pack('<II', 2, 12 + 8 + len(text) + 8 + offset))
        f.write(struct.pack('<I', len(text)) + b'JSON' + text)
        f.write(struct.pack('<I', offset) + b'BIN\0')
        for b in blocks:
            f.write(b)


def write_usdc(path, protos, instances):
    """A USD crate through the library's layer API: the prototypes under the class prim /Protos,
    and one instanceable Xform per instance referencing its prototype, placed by translate, orient
    and scale."""
    from pxr import Gf, Sdf, Vt

    layer = Sdf.Layer.CreateNew(str(path))

    def attribute(spec, name, type_name, value, uniform=False):
        a = Sdf.AttributeSpec(spec, name, type_name,
                              variability=Sdf.VariabilityUniform if uniform else Sdf.VariabilityVarying)
        a.default = value

    def prim(prim_path, type_name, specifier=Sdf.SpecifierDef):
        spec = Sdf.CreatePrimInLayer(layer, prim_path)
        spec.specifier = specifier
        if type_name:
            spec.typeName = type_name
        return spec

    with Sdf.ChangeBlock():
        prim('/Protos', '', Sdf.SpecifierClass)
        for k, (name, p, t) in enumerate(protos):
            prim('/Protos/P%d' % k, 'Xform')
            spec = prim('/Protos/P%d/Shape' % k, 'Mesh')
            attribute(spec, 'points', Sdf.ValueTypeNames.Point3fArray, Vt.Vec3fArray.FromNumpy(p))
            attribute(spec, 'faceVertexCounts', Sdf.ValueTypeNames.IntArray,
                      Vt.IntArray.FromNumpy(np.full(len(t), 3, dtype=np.int32)))
            attribute(spec, 'faceVertexIndices', Sdf.ValueTypeNames.IntArray,
                      Vt.IntArray.FromNumpy(t.astype(np.int32).ravel()))
        prim('/World', 'Xform')
        for i, (k, tr, q, s) in enumerate(instances):
            spec = prim('/World/I%d' % i, 'Xform')
            attribute(spec, 'xformOp:translate', Sdf.ValueTypeNames.Double3, Gf.Vec3d(*tr))
            attribute(spec, 'xformOp:orient', Sdf.ValueTypeNames.Quatf,
                      Gf.Quatf(float(q[3]), float(q[0]), float(q[1]), float(q[2])))
            attribute(spec, 'xformOp:scale', Sdf.ValueTypeNames.Float3, Gf.Vec3f(*s))
            attribute(spec, 'xformOpOrder', Sdf.ValueTypeNames.TokenArray,
                      Vt.TokenArray(['xformOp:translate', 'xformOp:orient', 'xformOp:scale']), uniform=True)
            spec.referenceList.Prepend(Sdf.Reference(primPath='/Protos/P%d' % k))
            spec.instanceable = True
    layer.Save()


def write_scene(folder, mesh_dir, level, scale, seed):
    """Writes scene.glb and scene.usdc into folder (reused when there with the same settings);
    returns their paths and a description."""
    tag = 'l%d_x%g_s%d' % (level, scale, seed)
    glb, usdc = os.path.join(folder, 'scene_%s.glb' % tag), os.path.join(folder, 'scene_%s.usdc' % tag)
    info_path = os.path.join(folder, 'scene_%s.json' % tag)
    if not all(os.path.exists(p) for p in (glb, usdc, info_path)):
        protos, instances = make_scene(mesh_dir, level, scale, seed)
        write_glb(glb, protos, instances)
        write_usdc(usdc, protos, instances)
        counts = {}
        for k, _, _, _ in instances:
            counts[protos[k][0]] = counts.get(protos[k][0], 0) + 1
        info = dict(triangles=scene_triangles(protos, instances), instances=len(instances),
                    prototypes=len(protos), counts=counts)
        with open(info_path, 'w') as f:
            json.dump(info, f)
    with open(info_path) as f:
        info = json.load(f)
    return glb, usdc, info


# ---------------------------------------------------------------------------------------------
# Measured children


def warmed_corvane():
    """The module with its thread pool started by a tiny proxy, in a process the kernel ends first
    under memory pressure."""
    _meshes.start_measured_child()
    import corvane
    with _meshes.stderr_to({}):
        corvane.generate_proxy(corvane.Mesh.from_numpy(*_meshes.read_obj(_meshes.SAMPLE)), voxel_res=8)
    return corvane


def load_child(path):
    """load_scene alone: seconds, RSS before and after, the peak while reading, the mesh's size and a
    digest of its arrays."""
    corvane = warmed_corvane()
    before = _meshes.status_kb('VmRSS')
    _meshes.reset_peak_rss()
    start = time.perf_counter()
    mesh = corvane.load_scene(path)
    seconds = time.perf_counter() - start
    p = mesh.positions()
    print(json.dumps(dict(seconds=seconds, before_kb=before, after_kb=_meshes.status_kb('VmRSS'),
                          peak_kb=_meshes.status_kb('VmHWM'), vertices=mesh.vertex_count,
                          faces=mesh.face_count, digest=_meshes.proxy_digest(mesh),
                          lo=p.min(axis=0).tolist(), hi=p.max(axis=0).tolist())))


def arrays_child(path, npz):
    """Writes the scene as load_scene reads it to npz (float32 points, int32 triangles, for OpenVDB)."""
    import corvane
    mesh = corvane.load_scene(path)
    np.savez(npz, positions=mesh.positions().astype(np.float32), triangles=mesh.indices().astype(np.int32))


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def vdb_child(npz, voxel):
    """One measured OpenVDB run (under Debian's python3): float32 points and int32 triangles, the
    library's thread pool started first, the peak-RSS mark reset, then the level set and the mesher
    of proxy_vs_openvdb.py."""
    _meshes.start_measured_child()
    import pyopenvdb as vdb
    with np.load(npz) as data:
        points, tris = data['positions'], data['triangles']
    tiny = _meshes.read_obj(_meshes.SAMPLE)
    proxy_vs_openvdb.run_vdb(vdb, tiny[0].astype(np.float32), tiny[1].astype(np.int32), 0.1)
    record = dict(base_kb=_meshes.status_kb('VmRSS'), load_peak_kb=_meshes.status_kb('VmHWM'))
    _meshes.reset_peak_rss()
    cpu = cpu_seconds()
    record['seconds'], record['faces'] = proxy_vs_openvdb.run_vdb(vdb, points, tris, voxel)
    record['cpu_seconds'] = cpu_seconds() - cpu
    record['peak_kb'] = _meshes.status_kb('VmHWM')
    print(json.dumps(record))


def proxy_child(path, res, options):
    """load_scene, then one measured generate_proxy; after the measurement the proxy's digest and its
    inspection against the input."""
    corvane = warmed_corvane()
    start = time.perf_counter()
    mesh = corvane.load_scene(path)
    record = dict(load_seconds=time.perf_counter() - start, base_kb=_meshes.status_kb('VmRSS'),
                  load_peak_kb=_meshes.status_kb('VmHWM'), module=corvane.__file__, triangles=mesh.face_count)
    _meshes.reset_peak_rss()
    sink = {}
    with _meshes.stderr_to(sink):
        start, cpu = time.perf_counter(), cpu_seconds()
        try:
            proxy = corvane.generate_proxy(mesh, voxel_res=res, **options)
        except MemoryError as e:
            record['error'] = 'MemoryError: %s' % e
            proxy = None
        record['seconds'] = time.perf_counter() - start
        record['cpu_seconds'] = cpu_seconds() - cpu
    record['peak_kb'] = _meshes.status_kb('VmHWM')
    text = sink['text']
    record['stages'] = _meshes.stage_times(text)
    record['warnings'] = [l.strip() for l in text.splitlines() if 'warning:' in l]
    if proxy is not None:
        record['faces'] = proxy.face_count
        record['digest'] = _meshes.proxy_digest(proxy)
        start = time.perf_counter()
        record['check'] = judge(corvane, proxy, mesh)
        record['inspect_seconds'] = time.perf_counter() - start
    print(json.dumps(record))


def judge(corvane, proxy, mesh):
    """inspect's verdict on the proxy: valid (closed, edge-manifold, oriented with positive volume,
    no degenerate triangle, no intersecting pair, also with its positions rounded to float32) and
    the share of input surface samples inside it."""
    r = corvane.inspect(proxy, mesh)
    rounded = corvane.inspect(corvane.Mesh.from_numpy(proxy.positions().astype(np.float32).astype(np.float64),
                                                      proxy.indices()))
    why = [k for k, bad in (('open', not r['closed']),
                            ('non-manifold', not r['edge_manifold'] or r['nonmanifold_vertices']),
                            ('unoriented', not r['oriented'] or not r['volume'] > 0),
                            ('degenerate', r['degenerate_triangles']), ('intersecting', r['self_intersections']),
                            ('f32 intersecting', rounded['self_intersections'])) if bad]
    return dict(valid=not why, why=why, inside=r.get('inside'), components=r['components'])


# ---------------------------------------------------------------------------------------------
# Driver


def over_gb(rec):
    return (rec['peak_kb'] - rec['base_kb']) * 1024 / GB


def whole_gb(rec):
    return max(rec.get('load_peak_kb', 0), rec['peak_kb']) * 1024 / GB


def ok(rec):
    return 'seconds' in rec and 'error' not in rec and rec.get('exit') == 0


def failure(rec):
    if 'skipped' in rec:
        return 'skipped: ' + rec['skipped']
    if 'error' in rec:
        return rec['error']
    return 'did not complete: exit %s, peak %.2f GB' % (rec.get('exit'), rec.get('maxrss_kb', 0) * 1024 / GB)


def enough_memory(need, headroom):
    available = _meshes.meminfo_gib('MemAvailable') * 2**30
    if need + headroom * GB > available:
        return 'needs about %.1f GB, MemAvailable %.1f GB' % (need / GB, available / GB)
    return None


def niced(argv):
    """argv run at niceness 10 (not stacked on a driver that is niced already)."""
    return ['nice', '-n', str(max(0, 10 - os.nice(0)))] + argv


def main():
    if len(sys.argv) >= 2 and sys.argv[1] in ('--load-child', '--arrays-child', '--proxy-child', '--vdb-child'):
        if sys.argv[1] == '--vdb-child':
            vdb_child(sys.argv[2], float(sys.argv[3]))
        elif sys.argv[1] == '--load-child':
            load_child(sys.argv[2])
        elif sys.argv[1] == '--arrays-child':
            arrays_child(sys.argv[2], sys.argv[3])
        else:
            proxy_child(sys.argv[2], int(sys.argv[3]), json.loads(sys.argv[4]))
        return 0
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('mesh_dir', nargs='?', default=_meshes.DEFAULT_MESH_DIR)
    ap.add_argument('--quick', action='store_true', help='a scene of about 250,000 triangles at R 64 and 128')
    ap.add_argument('--res', type=int, nargs='+', help='voxel_res values (512 1024; quick 64 128)')
    ap.add_argument('--scale', type=float, help='instance counts times this (1; quick 0.005)')
    ap.add_argument('--seed', type=int, default=24)
    ap.add_argument('--only', nargs='+', choices=['load', 'ours', 'vdb'], default=['load', 'ours', 'vdb'])
    ap.add_argument('--work', default=os.path.join(tempfile.gettempdir(), 'corvane_scene'),
                    help='where the scene files and the arrays for OpenVDB are kept between runs')
    ap.add_argument('--write', metavar='DIR', help='write the scene files into DIR and stop')
    ap.add_argument('--vdb-python', default='/usr/bin/python3', help='a Python that imports pyopenvdb')
    ap.add_argument('--headroom-gb', type=float, default=1.0)
    args = ap.parse_args()
    settings = QUICK if args.quick else FULL
    scale = args.scale if args.scale is not None else settings['scale']
    resolutions = args.res or settings['res']

    folder = args.write or args.work
    os.makedirs(folder, exist_ok=True)
    start = time.perf_counter()
    glb, usdc, info = write_scene(folder, args.mesh_dir, settings['level'], scale, args.seed)
    print('scene: %d triangles, %d instances of %d meshes (%s); GLB %.0f MB, USD crate %.0f MB (%.0f s)' % (
        info['triangles'], info['instances'], info['prototypes'],
        ', '.join('%s x%d' % kv for kv in info['counts'].items()), os.path.getsize(glb) / 1e6,
        os.path.getsize(usdc) / 1e6, time.perf_counter() - start), flush=True)
    if args.write:
        return 0
    print('memory available %.1f of %.1f GiB; GB = 1e9 bytes; "over input" = peak RSS during the call minus '
          'RSS after load_scene' % (_meshes.meminfo_gib('MemAvailable'), _meshes.meminfo_gib('MemTotal')))
    me = os.path.abspath(__file__)
    invalid = 0

    if 'load' in args.only:
        print('\n## load_scene, one fresh process per file\n')
        print('| file | seconds | vertices | faces | GB read into (RSS after - before) | peak GB over before | digest |')
        print('|---|---|---|---|---|---|---|')
        loads = {}
        for label, path in (('GLB', glb), ('USD crate', usdc)):
            rec = _meshes.run_child(niced([sys.executable, me, '--load-child', path]))
            loads[label] = rec
            if 'seconds' not in rec:
                print('| %s | %s |' % (label, failure(rec)))
                invalid += 1
                continue
            print('| %s | %.2f | %d | %d | %.2f | %.2f | %s |' % (
                label, rec['seconds'], rec['vertices'], rec['faces'], (rec['after_kb'] - rec['before_kb']) * 1024 / GB,
                (rec['peak_kb'] - rec['before_kb']) * 1024 / GB, rec['digest']), flush=True)
        if all('faces' in r for r in loads.values()):
            a, b = loads['GLB'], loads['USD crate']
            same = a['faces'] == b['faces'] == info['triangles']
            print('both files give %s triangles%s; bounding boxes differ by at most %.2g' % (
                'the scene\'s' if same else 'DIFFERENT counts of', '' if same else ' (%d, %d, expected %d)' % (
                    a['faces'], b['faces'], info['triangles']),
                float(np.abs(np.subtract(a['lo'] + a['hi'], b['lo'] + b['hi'])).max())))
            invalid += not same

    rows = []
    npz = os.path.join(args.work, os.path.basename(glb)[:-4] + '.npz')
    for res in resolutions:
        for kind, options in (('defaults', {}), ('bare', BARE), ('vdb', None)):
            if kind == 'vdb' and 'vdb' not in args.only or kind != 'vdb' and 'ours' not in args.only:
                continue
            if kind == 'vdb':
                if not os.path.exists(npz):
                    subprocess.run(niced([sys.executable, me, '--arrays-child', glb, npz]), check=True)
                reason = enough_memory(GB + 200 * info['triangles'], args.headroom_gb)
                if reason:
                    rec = dict(skipped=reason)
                else:
                    with np.load(npz) as data:
                        p = data['positions']
                        voxel = float((p.max(axis=0) - p.min(axis=0)).max()) / res
                        del p
                    rec = _meshes.run_child(niced([args.vdb_python, me, '--vdb-child', npz, repr(voxel)]))
            else:
                # The scene's box is about GROUND x (LIFT + 3) x GROUND.
                n = res + 20
                cells = n * n * int(n * (LIFT + 3) / GROUND + 20)
                reason = enough_memory(proxy_scaling.budget_bytes(cells, info['triangles'])
                                       + 100 * info['triangles'], args.headroom_gb)
                rec = dict(skipped=reason) if reason else _meshes.run_child(
                    niced([sys.executable, me, '--proxy-child', glb, str(res), json.dumps(options)]))
            rows.append((res, kind, rec))
            report_run(res, kind, rec)
            invalid += kind != 'vdb' and not (ok(rec) and rec['check']['valid'])

    if rows:
        print_summary(rows)
    print('\nwhole run %.0f s' % (time.perf_counter() - start))
    return 1 if invalid else 0


def report_run(res, kind, rec):
    if not ok(rec):
        print('  R=%d %s: %s' % (res, kind, failure(rec)), flush=True)
        return
    line = '  R=%d %s: %.2f s (CPU %.2f s), %.2f GB over input, %.2f GB whole process' % (
        res, kind, rec['seconds'], rec['cpu_seconds'], over_gb(rec), whole_gb(rec))
    if kind != 'vdb':
        c = rec['check']
        line += ', %d faces, %s, %.4f of the input inside, digest %s' % (
            rec['faces'], 'valid' if c['valid'] else 'NOT VALID (%s)' % ', '.join(c['why']), c['inside'],
            rec['digest'])
        stages = rec['stages'] + [('outside stages', rec['seconds'] - sum(t for _, t in rec['stages']))]
        line += '\n    stages: ' + proxy_scaling.short_stages(stages)
        for w in rec.get('warnings', []):
            line += '\n    ' + w
    else:
        line += ', %d polygons' % rec['faces']
    print(line, flush=True)


def print_summary(rows):
    by = {(r, k): rec for r, k, rec in rows}
    print('\n| R | defaults s | bare s | vdb s | bare / vdb | bare / vdb CPU | defaults / bare | defaults GB over input '
          '| bare GB over input | vdb GB over input | vdb GB whole process |')
    print('|---|---|---|---|---|---|---|---|---|---|---|')
    for res in sorted({r for r, _, _ in rows}):
        d, b, v = (by.get((res, k), {'skipped': 'not run'}) for k in ('defaults', 'bare', 'vdb'))

        def s(rec):
            return '%.2f' % rec['seconds'] if ok(rec) else failure(rec)

        def ratio(x, y, key='seconds'):
            return '%.2f' % (x[key] / y[key]) if ok(x) and ok(y) else '-'

        def mem(rec, f):
            return '%.2f' % f(rec) if ok(rec) else '-'

        print('| %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |' % (
            res, s(d), s(b), s(v), ratio(b, v), ratio(b, v, 'cpu_seconds'), ratio(d, b), mem(d, over_gb),
            mem(b, over_gb), mem(v, over_gb), mem(v, whole_gb)))


if __name__ == '__main__':
    sys.exit(main())
