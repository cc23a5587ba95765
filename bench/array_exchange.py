"""Time of Mesh.from_numpy and Mesh.positions()/indices() on 10 million vertices, against a plain
NumPy copy of the same arrays (the reference: one copy each way is the floor)."""
import time

import numpy as np

import corvane


def best(f, repeat=5):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def main(n=10_000_000):
    rng = np.random.default_rng(1)
    p = rng.random((n, 3))
    i = rng.integers(0, n, size=(n, 3), dtype=np.uint32)
    m = corvane.Mesh.from_numpy(p, i)
    pf = np.asfortranarray(p)
    rows = [
        ("from_numpy (contiguous)", best(lambda: corvane.Mesh.from_numpy(p, i)), best(lambda: (p.copy(), i.copy()))),
        ("from_numpy (Fortran order)", best(lambda: corvane.Mesh.from_numpy(pf, i)),
         best(lambda: (np.ascontiguousarray(pf), i.copy()))),
        ("positions() + indices()", best(lambda: (m.positions(), m.indices())), best(lambda: (p.copy(), i.copy()))),
    ]
    print(f"{n:,} vertices and triangles")
    print(f"{'operation':28s} {'ours s':>8s} {'numpy copy s':>13s} {'ratio':>6s}")
    for name, ours, ref in rows:
        print(f"{name:28s} {ours:8.3f} {ref:13.3f} {ours / ref:6.2f}")


if __name__ == "__main__":
    main()
