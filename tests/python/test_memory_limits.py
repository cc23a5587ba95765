"""Inputs larger than the memory a process may use are refused up front with a MemoryError that
names the need, and the process lives on; each case runs in a child whose address space is capped
with RLIMIT_AS a little above what it already uses."""
import json
import re
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

# The child: warms the thread pool (its stacks and arenas are address space too), caps the address
# space at its current size plus HEADROOM, runs CASE, then shows it still works with a small proxy.
CHILD = textwrap.dedent("""
    import json, resource, sys
    import numpy as np
    import corvane

    def vm_size():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))

    cube = corvane.Mesh.from_numpy(
        np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0], [0, 0, 1], [1, 0, 1], [0, 1, 1], [1, 1, 1]], float),
        np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4], [2, 6, 3], [3, 6, 7],
                  [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.uint32))
    corvane.generate_proxy(cube, voxel_res=16)
    {setup}
    limit = vm_size() + {headroom}
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
    result = {{}}
    try:
        {case}
        result["outcome"] = "completed"
    except MemoryError as e:
        result["outcome"] = "MemoryError"
        result["message"] = str(e)
    result["after"] = corvane.generate_proxy(cube, voxel_res=16).face_count
    print(json.dumps(result))
""")

MB = 1 << 20


def run_capped(setup, case, headroom):
    code = CHILD.format(setup=setup, case=case, headroom=headroom)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    # A child killed (or crashing on a failed allocation) has no record to give.
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    record = json.loads(proc.stdout.strip().splitlines()[-1])
    assert record["after"] > 0
    return record


def grid_mesh(rows):
    """A flat grid of 2 * rows^2 triangles: float32 positions and u32 triangles."""
    n = rows + 1
    xs, ys = np.meshgrid(np.arange(n, dtype=np.float32), np.arange(n, dtype=np.float32))
    positions = np.stack([xs.ravel(), ys.ravel(), np.zeros(n * n, np.float32)], axis=1)
    a = (np.arange(rows)[None, :] + n * np.arange(rows)[:, None]).ravel().astype(np.uint32)
    return positions, np.concatenate([np.stack([a, a + 1, a + n], 1), np.stack([a + 1, a + n + 1, a + n], 1)])


def write_glb(path, positions, indices, nodes):
    """A GLB of the mesh placed by `nodes` nodes, one above the other."""
    blobs = [positions.tobytes(), indices.tobytes()]
    doc = {
        "asset": {"version": "2.0"},
        "buffers": [{"byteLength": len(blobs[0]) + len(blobs[1])}],
        "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": len(blobs[0])},
                        {"buffer": 0, "byteOffset": len(blobs[0]), "byteLength": len(blobs[1])}],
        "accessors": [{"bufferView": 0, "componentType": 5126, "count": len(positions), "type": "VEC3",
                       "min": positions.min(axis=0).tolist(), "max": positions.max(axis=0).tolist()},
                      {"bufferView": 1, "componentType": 5125, "count": indices.size, "type": "SCALAR"}],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "indices": 1}]}],
        "nodes": [{"mesh": 0, "translation": [0.0, 0.0, float(k)]} for k in range(nodes)],
        "scenes": [{"nodes": list(range(nodes))}],
        "scene": 0,
    }
    text = json.dumps(doc).encode()
    text += b" " * (-len(text) % 4)
    binary = b"".join(blobs)
    with open(path, "wb") as f:
        f.write(b"glTF" + struct.pack("<II", 2, 28 + len(text) + len(binary)))
        f.write(struct.pack("<I", len(text)) + b"JSON" + text + struct.pack("<I", len(binary)) + b"BIN\0" + binary)


def write_usda(path, positions, indices, nodes):
    """A USD layer of the mesh as a prototype and `nodes` instanceable prims referencing it."""
    points = ", ".join("(%g, %g, %g)" % tuple(p) for p in positions)
    lines = ["#usda 1.0", 'class Xform "Proto"', "{", '    def Mesh "Grid"', "    {",
             "        point3f[] points = [%s]" % points,
             "        int[] faceVertexCounts = [%s]" % ", ".join(["3"] * len(indices)),
             "        int[] faceVertexIndices = [%s]" % ", ".join(map(str, indices.ravel())), "    }", "}"]
    for k in range(nodes):
        lines += ['def Xform "I%d" (instanceable = true references = </Proto>)' % k, "{",
                  "    double3 xformOp:translate = (0, 0, %d)" % k,
                  '    uniform token[] xformOpOrder = ["xformOp:translate"]', "}"]
    path.write_text("\n".join(lines) + "\n")


@pytest.mark.parametrize("suffix, write", [(".glb", write_glb), (".usda", write_usda)])
def test_scene_larger_than_memory_is_refused_before_it_is_flattened(tmp_path, suffix, write):
    # 2,000 instances of a 20,000-triangle mesh: a small file whose scene needs about 1 GB.
    path = tmp_path / ("instanced" + suffix)
    positions, indices = grid_mesh(100)
    write(path, positions, indices, 2000)
    vertices, triangles = 2000 * len(positions), 2000 * len(indices)
    record = run_capped("", f"corvane.load_scene({str(path)!r})", 256 * MB)
    assert record["outcome"] == "MemoryError"
    assert re.fullmatch(rf"the scene \({vertices} vertices and {triangles} triangles in world space\) needs about "
                        r"1\.0 GB of memory; 0\.\d GB is available", record["message"]), record["message"]
    # The same file with room to spare reads in full.
    record = run_capped("", f"assert corvane.load_scene({str(path)!r}).face_count == {triangles}", 2048 * MB)
    assert record["outcome"] == "completed"


def test_proxy_input_larger_than_memory_is_refused_before_it_is_copied():
    # Ten million triangles over three vertices: the mesh itself fits, its copy and the band's
    # records (about 0.2 GB) do not.
    setup = ("big = corvane.Mesh.from_numpy(np.eye(3), np.tile(np.array([[0, 1, 2]], np.uint32), (10_000_000, 1)))")
    case = "corvane.generate_proxy(big, voxel_res=32)"
    record = run_capped(setup, case, 64 * MB)
    assert record["outcome"] == "MemoryError"
    assert record["message"].startswith("a proxy of 10000000 triangles needs about 0.2 GB of memory; 0.")
    # A LOD chain refuses the same input the same way.
    record = run_capped(setup, "corvane.generate_lod_chain(big, levels=2, base_res=32)", 64 * MB)
    assert record["outcome"] == "MemoryError"
    assert record["message"].startswith("a proxy of 10000000 triangles needs about")
