// Adaptive-precision orientation tests. The fast path evaluates the determinant in doubles and
// accepts its sign when the magnitude exceeds a bound on the rounding error; otherwise the
// determinant is recomputed exactly as a floating-point expansion (a sum of non-overlapping
// doubles, after Shewchuk's "Adaptive Precision Floating-Point Arithmetic and Fast Robust Geometric
// Predicates", 1997), whose largest component carries the exact sign.
#include "core/validity/predicates.hpp"

#include <cmath>
#include <cstddef>

namespace corvane {
namespace {

constexpr double kEpsilon = 0x1p-53;
constexpr double kOrient3dBound = (7.0 + 56.0 * kEpsilon) * kEpsilon;

// A sum of at most N doubles with non-overlapping bits, in increasing magnitude, zeros removed.
template <std::size_t N>
struct Expansion {
    double c[N];
    std::size_t n = 0;
};

inline void two_sum(double a, double b, double& x, double& y) {
    x = a + b;
    const double bv = x - a;
    const double av = x - bv;
    y = (a - av) + (b - bv);
}

inline void two_product(double a, double b, double& x, double& y) {
    x = a * b;
    y = std::fma(a, b, -x);
}

// a - b exactly, as a two-component expansion.
Expansion<2> difference(double a, double b) {
    Expansion<2> e;
    double x, y;
    two_sum(a, -b, x, y);
    if (y != 0.0) e.c[e.n++] = y;
    if (x != 0.0) e.c[e.n++] = x;
    return e;
}

Expansion<1> single(double a) {
    Expansion<1> e;
    if (a != 0.0) e.c[e.n++] = a;
    return e;
}

// h += f (Shewchuk's expansion sum with zero elimination: grow h by each component of f). The
// capacity N must hold both lengths together.
template <std::size_t N, std::size_t M>
void add(Expansion<N>& h, const Expansion<M>& f) {
    for (std::size_t j = 0; j < f.n; ++j) {
        double q = f.c[j];
        std::size_t out = 0;
        for (std::size_t i = 0; i < h.n; ++i) {
            double x, y;
            two_sum(q, h.c[i], x, y);
            q = x;
            if (y != 0.0) h.c[out++] = y;
        }
        if (q != 0.0) h.c[out++] = q;
        h.n = out;
    }
}

// e * b for a double b (scale-expansion with zero elimination).
template <std::size_t N>
Expansion<2 * N> scaled(const Expansion<N>& e, double b) {
    Expansion<2 * N> h;
    if (e.n == 0 || b == 0.0) return h;
    double q, lo;
    two_product(e.c[0], b, q, lo);
    if (lo != 0.0) h.c[h.n++] = lo;
    for (std::size_t i = 1; i < N && i < e.n; ++i) {
        double p1, p0, s, t;
        two_product(e.c[i], b, p1, p0);
        two_sum(q, p0, s, t);
        if (t != 0.0) h.c[h.n++] = t;
        two_sum(p1, s, q, t);
        if (t != 0.0) h.c[h.n++] = t;
    }
    if (q != 0.0) h.c[h.n++] = q;
    return h;
}

template <std::size_t N, std::size_t M>
Expansion<2 * N * M> product(const Expansion<N>& e, const Expansion<M>& f) {
    Expansion<2 * N * M> h;
    for (std::size_t j = 0; j < f.n; ++j) add(h, scaled(e, f.c[j]));
    return h;
}

template <std::size_t N>
Expansion<N> negated(Expansion<N> e) {
    for (std::size_t i = 0; i < e.n; ++i) e.c[i] = -e.c[i];
    return e;
}

template <std::size_t N>
int sign(const Expansion<N>& e) {
    if (e.n == 0) return 0;
    return e.c[e.n - 1] > 0.0 ? 1 : -1;
}

int sign(double x) { return x > 0.0 ? 1 : (x < 0.0 ? -1 : 0); }

// u1 * v2 - u2 * v1 for expansions.
template <std::size_t N>
Expansion<4 * N * N> cross_term(const Expansion<N>& u1, const Expansion<N>& v2, const Expansion<N>& u2,
                                const Expansion<N>& v1) {
    Expansion<4 * N * N> h;
    add(h, product(u1, v2));
    add(h, negated(product(u2, v1)));
    return h;
}

// The exact determinants over differences given as expansions of N components. Where the
// differences are exact in doubles (the common case for nearby points) N is 1 and the work small.
template <std::size_t N>
int orient2d_of(const Expansion<N>& acx, const Expansion<N>& acy, const Expansion<N>& bcx,
                const Expansion<N>& bcy) {
    return sign(cross_term(acx, bcy, acy, bcx));
}

template <std::size_t N>
int orient3d_of(const Expansion<N> (&d)[9]) {
    // d: a - d, b - d, c - d, each as x, y, z.
    const auto &adx = d[0], &ady = d[1], &adz = d[2], &bdx = d[3], &bdy = d[4], &bdz = d[5], &cdx = d[6],
               &cdy = d[7], &cdz = d[8];
    Expansion<3 * 8 * N * N * N> det;
    add(det, product(adx, cross_term(bdy, cdz, bdz, cdy)));
    add(det, product(bdx, cross_term(cdy, adz, cdz, ady)));
    add(det, product(cdx, cross_term(ady, bdz, adz, bdy)));
    return sign(det);
}

int orient2d_exact(double ax, double ay, double bx, double by, double cx, double cy) {
    const double v[4] = {ax - cx, ay - cy, bx - cx, by - cy};
    const Expansion<2> e[4] = {difference(ax, cx), difference(ay, cy), difference(bx, cx),
                               difference(by, cy)};
    if (e[0].n <= 1 && e[1].n <= 1 && e[2].n <= 1 && e[3].n <= 1) {
        return orient2d_of(single(v[0]), single(v[1]), single(v[2]), single(v[3]));
    }
    return orient2d_of(e[0], e[1], e[2], e[3]);
}

int orient3d_exact(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
    const Vec3 p[3] = {a, b, c};
    Expansion<2> e[9];
    bool exact = true;
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) {
            e[3 * i + k] = difference(p[i][k], d[k]);
            exact = exact && e[3 * i + k].n <= 1;
        }
    if (exact) {
        Expansion<1> s[9];
        for (int i = 0; i < 9; ++i) s[i] = single(e[i].n == 0 ? 0.0 : e[i].c[0]);
        return orient3d_of(s);
    }
    return orient3d_of(e);
}

}  // namespace

int orient2d(double ax, double ay, double bx, double by, double cx, double cy) {
    const double left = (ax - cx) * (by - cy);
    const double right = (ay - cy) * (bx - cx);
    const double det = left - right;
    const double bound = kOrient2dErrorBound * (std::fabs(left) + std::fabs(right));
    if (det > bound || -det > bound) return sign(det);
    return orient2d_exact(ax, ay, bx, by, cx, cy);
}

int orient3d(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
    const double adx = a.x - d.x, ady = a.y - d.y, adz = a.z - d.z;
    const double bdx = b.x - d.x, bdy = b.y - d.y, bdz = b.z - d.z;
    const double cdx = c.x - d.x, cdy = c.y - d.y, cdz = c.z - d.z;
    const double bc = bdx * cdy, cb = cdx * bdy;
    const double ca = cdx * ady, ac = adx * cdy;
    const double ab = adx * bdy, ba = bdx * ady;
    const double det = adz * (bc - cb) + bdz * (ca - ac) + cdz * (ab - ba);
    const double permanent = (std::fabs(bc) + std::fabs(cb)) * std::fabs(adz) +
                             (std::fabs(ca) + std::fabs(ac)) * std::fabs(bdz) +
                             (std::fabs(ab) + std::fabs(ba)) * std::fabs(cdz);
    const double bound = kOrient3dBound * permanent;
    if (det > bound || -det > bound) return sign(det);
    return orient3d_exact(a, b, c, d);
}

}  // namespace corvane
