"""The main job on a sample mesh: load it, build its proxy with the default options, save the proxy
next to the build files, and print the counts and the time."""
import pathlib
import sys
import time

import corvane


def main(path):
    source = pathlib.Path(path)
    mesh = corvane.load(str(source))
    print(f"input:  {mesh.vertex_count} vertices, {mesh.face_count} faces ({source.name})")
    start = time.perf_counter()
    proxy = corvane.generate_proxy(mesh)
    elapsed = time.perf_counter() - start
    print(f"proxy:  {proxy.vertex_count} vertices, {proxy.face_count} faces in {elapsed:.2f}s")
    out = pathlib.Path("build") / (source.stem + "_proxy.glb")
    out.parent.mkdir(exist_ok=True)
    corvane.save(proxy, str(out))
    print(f"saved:  {out}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tests/data/messy_sample.obj")
