// Exact triangle-triangle tests. Two closed triangles meet exactly when an edge of one meets the
// other, so everything reduces to an exact segment-triangle test; coplanar configurations are
// decided in the three axis projections, which all intersect exactly when the sets intersect
// (one projection is injective on the common plane, and a projection never separates sets that
// meet).
#include "core/validity/triangle_test.hpp"

#include <algorithm>

#include "core/validity/predicates.hpp"

namespace corvane {
namespace {

struct P2 {
    double x, y;
};

// Drops axis k.
P2 drop(const Vec3& p, int k) {
    if (k == 0) return {p.y, p.z};
    if (k == 1) return {p.x, p.z};
    return {p.x, p.y};
}

int orient(P2 a, P2 b, P2 c) { return orient2d(a.x, a.y, b.x, b.y, c.x, c.y); }

// r is collinear with p, q: whether it lies on the closed segment.
bool within(P2 p, P2 q, P2 r) {
    return std::min(p.x, q.x) <= r.x && r.x <= std::max(p.x, q.x) && std::min(p.y, q.y) <= r.y &&
           r.y <= std::max(p.y, q.y);
}

bool segments_meet_2d(P2 p, P2 q, P2 a, P2 b) {
    const int o1 = orient(p, q, a), o2 = orient(p, q, b), o3 = orient(a, b, p), o4 = orient(a, b, q);
    if (o1 * o2 < 0 && o3 * o4 < 0) return true;
    return (o1 == 0 && within(p, q, a)) || (o2 == 0 && within(p, q, b)) || (o3 == 0 && within(a, b, p)) ||
           (o4 == 0 && within(a, b, q));
}

bool segment_meets_triangle_2d(P2 p, P2 q, P2 a, P2 b, P2 c) {
    const int area = orient(a, b, c);
    if (area != 0) {
        // A segment inside the triangle has its end points inside.
        auto inside = [&](P2 r) {
            return orient(a, b, r) * area >= 0 && orient(b, c, r) * area >= 0 && orient(c, a, r) * area >= 0;
        };
        if (inside(p) || inside(q)) return true;
    }
    return segments_meet_2d(p, q, a, b) || segments_meet_2d(p, q, b, c) || segments_meet_2d(p, q, c, a);
}

// Segment pq against triangle abc, with op, oq the orientations of p and q against its plane.
bool segment_meets_triangle(const Vec3& p, const Vec3& q, const Vec3& a, const Vec3& b, const Vec3& c, int op,
                            int oq) {
    if (op * oq > 0) return false;
    if (op != 0 || oq != 0) {
        // The segment crosses the plane at one point; it lies in the triangle when the line pq passes
        // every edge on the same side.
        const int s1 = orient3d(p, q, a, b), s2 = orient3d(p, q, b, c), s3 = orient3d(p, q, c, a);
        const bool positive = s1 > 0 || s2 > 0 || s3 > 0, negative = s1 < 0 || s2 < 0 || s3 < 0;
        return !(positive && negative);
    }
    // A degenerate triangle lies on a line, which need not be coplanar with the segment.
    if (orient3d(p, q, a, b) != 0 || orient3d(p, q, a, c) != 0 || orient3d(p, q, b, c) != 0) return false;
    for (int k = 0; k < 3; ++k) {
        if (!segment_meets_triangle_2d(drop(p, k), drop(q, k), drop(a, k), drop(b, k), drop(c, k)))
            return false;
    }
    return true;
}

// A projection axis on which the triangle keeps a non-zero area, or -1.
int area_axis(const Vec3& a, const Vec3& b, const Vec3& c) {
    for (int k = 0; k < 3; ++k) {
        if (orient(drop(a, k), drop(b, k), drop(c, k)) != 0) return k;
    }
    return -1;
}

// Relative margin above the rounding error of the few products in the early-outs below (each
// has a relative error of a few units of 2^-53).
constexpr double kMargin = 1e-12;

// Whether x and y lie clearly on the other side of the plane through s spanned by edge (s, e) and
// the normal n of a triangle whose third corner is `inner`. A corner along the ray opposite to the
// edge also counts as beyond when the triangle's angle at s is clearly below 180 degrees: the
// triangle has no point near that ray, and subdivided and CAD meshes put many corners exactly there.
// The corners are given with their distances from s (li, lx, ly, and le for e), computed once
// for the four calls below.
bool clearly_beyond(const Vec3& s, const Vec3& n, const Vec3& e, double le, const Vec3& inner, double li,
                    const Vec3& x, double lx, const Vec3& y, double ly) {
    const Vec3 m = cross(n, e - s);
    const double side = dot(m, inner - s);
    const double scale = length(m);
    const double ti = kMargin * scale * li;
    if (!(std::fabs(side) > ti)) return false;
    const bool open_wedge = dot(inner - s, e - s) > -(1.0 - 1e-3) * li * le;
    auto beyond = [&](const Vec3& p, double lp) {
        const double mp = dot(m, p - s);
        if (side > 0.0 ? mp < -kMargin * scale * lp : mp > kMargin * scale * lp) return true;
        return open_wedge && dot(p - s, e - s) < -(1.0 - 1e-6) * lp * le;
    };
    return beyond(x, lx) && beyond(y, ly);
}

// A quick sufficient test, in doubles with a margin, that triangles a and b sharing corner
// a[i] == b[j] meet only there: the far corners of one lie clearly outside the wedge of the other.
bool clearly_apart_at_vertex(const Vec3 a[3], int i, const Vec3 b[3], int j) {
    const Vec3 &s = a[i], &a1 = a[(i + 1) % 3], &a2 = a[(i + 2) % 3];
    const Vec3 &b1 = b[(j + 1) % 3], &b2 = b[(j + 2) % 3];
    const Vec3 na = cross(a1 - s, a2 - s), nb = cross(b1 - s, b2 - s);
    // The far corners of one clearly on one side of the other's plane (compared squared, no roots).
    auto one_side = [](const Vec3& n, const Vec3& s0, const Vec3& p, const Vec3& q) {
        const double dp = dot(n, p - s0), dq = dot(n, q - s0);
        const double tn = kMargin * kMargin * length_squared(n);
        return dp * dq > 0.0 && dp * dp > tn * length_squared(p - s0) &&
               dq * dq > tn * length_squared(q - s0);
    };
    if (one_side(na, s, b1, b2) || one_side(nb, s, a1, a2)) return true;
    // Neighbours in one plane (as in subdivided and CAD meshes) reach this: the wedge tests.
    const double la1 = length(a1 - s), la2 = length(a2 - s), lb1 = length(b1 - s), lb2 = length(b2 - s);
    return clearly_beyond(s, na, a1, la1, a2, la2, b1, lb1, b2, lb2) ||
           clearly_beyond(s, na, a2, la2, a1, la1, b1, lb1, b2, lb2) ||
           clearly_beyond(s, nb, b1, lb1, b2, lb2, a1, la1, a2, la2) ||
           clearly_beyond(s, nb, b2, lb2, b1, lb1, a1, la1, a2, la2);
}

// A quick sufficient test that triangles sharing edge (u, v) with far corners w1, w2 do not fold:
// the far corners lie clearly on opposite sides of the edge (the normals of the two half-planes
// point apart), which an exact fold (coplanar, same side) cannot have.
bool clearly_unfolded(const Vec3& u, const Vec3& v, const Vec3& w1, const Vec3& w2) {
    const Vec3 e = v - u;
    const Vec3 n1 = cross(e, w1 - u), n2 = cross(e, w2 - u);
    return dot(n1, n2) < -kMargin * length_squared(e) * length(w1 - u) * length(w2 - u);
}

// A quick sufficient test, in doubles with a margin, that two triangles are disjoint: their normals
// or an in-plane normal of one of their edges separates them. It settles most pairs of
// neighbouring coplanar triangles, for which the exact tests would all meet zero determinants.
bool clearly_separated(const Vec3 a[3], const Vec3 b[3]) {
    const Vec3 o = a[0];
    // The tolerances need lengths (square roots); they are taken only for an axis that shows a gap.
    double reach = -1.0;
    auto reach_of = [&] {
        if (reach < 0.0) {
            reach = 0.0;
            for (int i = 0; i < 3; ++i) reach = std::max({reach, length(a[i] - o), length(b[i] - o)});
        }
        return reach;
    };
    auto separates = [&](const Vec3& axis, auto&& magnitude) {
        double alo = dot(axis, a[0] - o), ahi = alo, blo = dot(axis, b[0] - o), bhi = blo;
        for (int i = 1; i < 3; ++i) {
            const double pa = dot(axis, a[i] - o), pb = dot(axis, b[i] - o);
            alo = std::min(alo, pa);
            ahi = std::max(ahi, pa);
            blo = std::min(blo, pb);
            bhi = std::max(bhi, pb);
        }
        if (!(ahi < blo || bhi < alo)) return false;  // no gap, whatever the tolerance
        const double tolerance = kMargin * magnitude() * reach_of();
        return ahi < blo - tolerance || bhi < alo - tolerance;
    };
    // The in-plane edge normals first: the pairs that reach this test are mostly neighbours close
    // to one plane, which the normals themselves rarely separate.
    const Vec3* sides[2] = {a, b};
    Vec3 normals[2];
    for (int side = 0; side < 2; ++side) {
        const Vec3* t = sides[side];
        const Vec3 e[3] = {t[1] - t[0], t[2] - t[1], t[0] - t[2]};
        normals[side] = cross(e[0], e[1]);
        auto ln = [&] { return length(e[0]) * length(e[1]); };
        for (const Vec3& edge : e) {
            if (separates(cross(normals[side], edge), [&] { return ln() * length(edge); })) return true;
        }
    }
    for (int side = 0; side < 2; ++side) {
        const Vec3* t = sides[side];
        if (separates(normals[side], [&] { return length(t[1] - t[0]) * length(t[2] - t[1]); })) return true;
    }
    return false;
}

// A quicker sufficient test for the same, without square roots: the corners of one triangle lie
// clearly on one side of the other's plane. The computed normal and offsets err by a few units of
// 2^-53 relative to the edge lengths and distances involved, far below the margin.
bool clearly_off_plane(const Vec3 a[3], const Vec3 b[3]) {
    auto off = [](const Vec3 t[3], const Vec3 p[3]) {
        const Vec3 e1 = t[1] - t[0], e2 = t[2] - t[0];
        const Vec3 n = cross(e1, e2);
        const double scale = kMargin * kMargin * length_squared(e1) * length_squared(e2);
        int side = 0;
        for (int i = 0; i < 3; ++i) {
            const Vec3 d = p[i] - t[0];
            const double h = dot(n, d);
            if (!(h * h > scale * length_squared(d))) return false;
            const int s = h > 0.0 ? 1 : -1;
            if (side != 0 && s != side) return false;
            side = s;
        }
        return true;
    };
    return off(a, b) || off(b, a);
}

// Triangles without a shared vertex index: whether they have a common point.
bool unshared_intersect(const Vec3 a[3], const Vec3 b[3]) {
    // Corners at the same place (as vertices snapped onto one point leave them) are a common
    // point; that settles the pair without the tests below, which would all meet zeros.
    for (int i = 0; i < 3; ++i) {
        if (a[i] == b[0] || a[i] == b[1] || a[i] == b[2]) return true;
    }
    return !clearly_off_plane(a, b) && !clearly_separated(a, b) && triangles_intersect(a, b);
}

}  // namespace

bool unshared_triangles_intersect(std::span<const Vec3> positions, const Triangle& s, const Triangle& t) {
    const Vec3 a[3] = {positions[s[0]], positions[s[1]], positions[s[2]]};
    const Vec3 b[3] = {positions[t[0]], positions[t[1]], positions[t[2]]};
    return unshared_intersect(a, b);
}

bool is_degenerate(const Vec3& a, const Vec3& b, const Vec3& c) { return area_axis(a, b, c) < 0; }

bool triangles_intersect(const Vec3 a[3], const Vec3 b[3]) {
    int oa[3], ob[3];
    for (int i = 0; i < 3; ++i) oa[i] = orient3d(b[0], b[1], b[2], a[i]);
    if ((oa[0] > 0 && oa[1] > 0 && oa[2] > 0) || (oa[0] < 0 && oa[1] < 0 && oa[2] < 0)) return false;
    for (int i = 0; i < 3; ++i) ob[i] = orient3d(a[0], a[1], a[2], b[i]);
    if ((ob[0] > 0 && ob[1] > 0 && ob[2] > 0) || (ob[0] < 0 && ob[1] < 0 && ob[2] < 0)) return false;
    for (int i = 0; i < 3; ++i) {
        const int j = (i + 1) % 3;
        if (segment_meets_triangle(a[i], a[j], b[0], b[1], b[2], oa[i], oa[j])) return true;
        if (segment_meets_triangle(b[i], b[j], a[0], a[1], a[2], ob[i], ob[j])) return true;
    }
    return false;
}

bool triangle_pair_intersects(std::span<const Vec3> positions, const Triangle& s, const Triangle& t) {
    const Vec3 a[3] = {positions[s[0]], positions[s[1]], positions[s[2]]};
    const Vec3 b[3] = {positions[t[0]], positions[t[1]], positions[t[2]]};
    // Corners of t found in s: shared[i] is the corner of s equal to t[i], or -1.
    int shared[3], count = 0;
    for (int i = 0; i < 3; ++i) {
        shared[i] = -1;
        for (int j = 0; j < 3; ++j) {
            if (t[i] == s[j]) shared[i] = j;
        }
        count += shared[i] >= 0;
    }
    if (count == 0) return unshared_intersect(a, b);
    // A triangle with a repeated index, or collinear corners, is degenerate: no fold. Repeated
    // indices and corners at the same place (as vertices snapped onto one point leave them, where
    // every exact test below would meet zeros) are ruled out first; collinear corners only once a
    // fold is otherwise found, since they are rare and cost more than the tests.
    const bool repeated =
        s[0] == s[1] || s[1] == s[2] || s[2] == s[0] || t[0] == t[1] || t[1] == t[2] || t[2] == t[0];
    if (repeated) return false;
    if (a[0] == a[1] || a[1] == a[2] || a[2] == a[0] || b[0] == b[1] || b[1] == b[2] || b[2] == b[0])
        return false;
    auto neither_degenerate = [&] {
        return !is_degenerate(a[0], a[1], a[2]) && !is_degenerate(b[0], b[1], b[2]);
    };
    if (count == 3) return neither_degenerate();  // the same three corners: they cover each other
    if (count == 2) {
        // Sharing edge uv: they overlap when the far corners lie in one plane with the edge, on the
        // same side of it.
        int far_t = 0;
        while (shared[far_t] >= 0) ++far_t;
        int far_s = 0;
        while (far_s == shared[0] || far_s == shared[1] || far_s == shared[2]) ++far_s;
        const Vec3& u = b[(far_t + 1) % 3];
        const Vec3& v = b[(far_t + 2) % 3];
        if (clearly_unfolded(u, v, a[far_s], b[far_t])) return false;
        if (orient3d(u, v, a[far_s], b[far_t]) != 0 || !neither_degenerate()) return false;
        const int k = area_axis(a[0], a[1], a[2]);
        return orient(drop(u, k), drop(v, k), drop(a[far_s], k)) *
                   orient(drop(u, k), drop(v, k), drop(b[far_t], k)) >
               0;
    }
    // Sharing one vertex: they meet elsewhere exactly when the opposite edge of one meets the other.
    int mine_t = 0;
    while (shared[mine_t] < 0) ++mine_t;
    const int mine_s = shared[mine_t];
    if (clearly_apart_at_vertex(a, mine_s, b, mine_t)) return false;
    const Vec3& p1 = a[(mine_s + 1) % 3];
    const Vec3& q1 = a[(mine_s + 2) % 3];
    const Vec3& p2 = b[(mine_t + 1) % 3];
    const Vec3& q2 = b[(mine_t + 2) % 3];
    const bool meet = segment_meets_triangle(p2, q2, a[0], a[1], a[2], orient3d(a[0], a[1], a[2], p2),
                                             orient3d(a[0], a[1], a[2], q2)) ||
                      segment_meets_triangle(p1, q1, b[0], b[1], b[2], orient3d(b[0], b[1], b[2], p1),
                                             orient3d(b[0], b[1], b[2], q1));
    return meet && neither_degenerate();
}

}  // namespace corvane
