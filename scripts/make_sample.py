#!/usr/bin/env python3
"""Writes tests/data/messy_sample.obj: the bundled messy input for the main-job demo and the benches.

Overlapping closed parts (a box, a UV sphere sunk into it, a torus threaded through it), a hole cut
into the sphere and a fin whose first triangle makes one box edge non-manifold. Fully deterministic.
usage: make_sample.py [OUT.obj]
"""
import math
import os
import sys

import numpy as np

BOX_LO = np.array([-1.0, -0.6, -0.5])
BOX_HI = np.array([1.0, 0.6, 0.5])
BOX_DIV = 10  # grid quads along each box edge


def box():
    """Welded, outward-oriented box with BOX_DIV x BOX_DIV quads per side."""
    index = {}
    verts = []
    tris = []

    def vid(key):
        if key not in index:
            index[key] = len(verts)
            verts.append(BOX_LO + (BOX_HI - BOX_LO) * np.array(key, dtype=float) / BOX_DIV)
        return index[key]

    for axis in range(3):
        u_axis, v_axis = (axis + 1) % 3, (axis + 2) % 3  # u x v = +axis
        for side in (0, BOX_DIV):
            if side == 0:
                u_axis, v_axis = v_axis, u_axis  # flip so the -axis side faces outward
            for a in range(BOX_DIV):
                for b in range(BOX_DIV):
                    def corner(da, db):
                        key = [0, 0, 0]
                        key[axis], key[u_axis], key[v_axis] = side, a + da, b + db
                        return vid(tuple(key))
                    p00, p10, p11, p01 = corner(0, 0), corner(1, 0), corner(1, 1), corner(0, 1)
                    tris += [(p00, p10, p11), (p00, p11, p01)]
            if side == 0:
                u_axis, v_axis = v_axis, u_axis
    return np.array(verts), np.array(tris), index


def uv_sphere(center, radius, segments, rings):
    """Outward-oriented UV sphere with single pole vertices."""
    verts = [(0.0, 0.0, radius)]
    for r in range(1, rings):
        theta = math.pi * r / rings
        for s in range(segments):
            phi = 2.0 * math.pi * s / segments
            verts.append((radius * math.sin(theta) * math.cos(phi),
                          radius * math.sin(theta) * math.sin(phi),
                          radius * math.cos(theta)))
    verts.append((0.0, 0.0, -radius))
    south = len(verts) - 1

    def ring_vertex(r, s):  # r in 1..rings-1
        return 1 + (r - 1) * segments + s % segments

    tris = []
    for s in range(segments):
        tris.append((0, ring_vertex(1, s), ring_vertex(1, s + 1)))
    for r in range(1, rings - 1):
        for s in range(segments):
            a, b = ring_vertex(r, s), ring_vertex(r, s + 1)
            c, d = ring_vertex(r + 1, s + 1), ring_vertex(r + 1, s)
            tris += [(a, d, c), (a, c, b)]
    for s in range(segments):
        tris.append((south, ring_vertex(rings - 1, s + 1), ring_vertex(rings - 1, s)))
    return np.array(verts) + np.asarray(center), np.array(tris)


def torus_yz(center, major, minor, segments, sides):
    """Outward-oriented torus whose ring lies in the yz plane (axis along x)."""
    verts = []
    for i in range(segments):
        u = 2.0 * math.pi * i / segments
        for j in range(sides):
            v = 2.0 * math.pi * j / sides
            rho = major + minor * math.cos(v)
            verts.append((minor * math.sin(v), rho * math.cos(u), rho * math.sin(u)))
    tris = []
    for i in range(segments):
        for j in range(sides):
            a = i * sides + j
            b = ((i + 1) % segments) * sides + j
            c = ((i + 1) % segments) * sides + (j + 1) % sides
            d = i * sides + (j + 1) % sides
            tris += [(a, b, c), (a, c, d)]
    return np.array(verts) + np.asarray(center), np.array(tris)


def build():
    parts = []

    bv, bt, box_index = box()
    parts.append((bv, bt))

    # Sphere sunk into the +x end of the box; the hole faces +x, well outside the box.
    sv, st = uv_sphere((1.0, 0.0, 0.15), 0.6, 40, 20)
    centroids = sv[st].mean(axis=1)
    hole = np.argsort(-centroids[:, 0], kind='stable')[:6]  # the six triangles furthest along +x
    st = np.delete(st, hole, axis=0)
    parts.append((sv, st))

    # Torus threaded through the box near its -x end, piercing the +-y and +-z sides.
    tv, tt = torus_yz((-0.55, 0.0, 0.0), 0.7, 0.15, 48, 16)
    parts.append((tv, tt))

    # Fin on the top (+z) edge at x = -1: a quad of two triangles. Its first triangle shares the box
    # edge between lattice points (0, 3, 10) and (0, 4, 10), which then has three faces.
    a = box_index[(0, 3, BOX_DIV)]
    b = box_index[(0, 4, BOX_DIV)]
    pa, pb = bv[a], bv[b]
    out = np.array([-1.0, 0.0, 1.0]) / math.sqrt(2.0) * 0.3
    fv = np.array([pa + out, pb + out])
    base = len(bv)
    fin = np.array([(a, b, base + 1), (a, base + 1, base)])
    parts[0] = (np.vstack([bv, fv]), np.vstack([bt, fin]))

    verts, tris, offset = [], [], 0
    for v, t in parts:
        verts.append(v)
        tris.append(t + offset)
        offset += len(v)
    return np.vstack(verts), np.vstack(tris)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, 'tests', 'data', 'messy_sample.obj')
    verts, tris = build()
    with open(out, 'w') as f:
        f.write('# corvane messy sample: overlapping box, sphere and torus, a hole, a non-manifold edge\n')
        f.write(''.join('v %.9g %.9g %.9g\n' % tuple(p) for p in verts))
        f.write(''.join('f %d %d %d\n' % (a + 1, b + 1, c + 1) for a, b, c in tris))
    print('%s: %d vertices, %d triangles' % (out, len(verts), len(tris)))


if __name__ == '__main__':
    main()
