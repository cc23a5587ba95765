// The bake: texels assigned to the nearest proxy triangle of their chart (in the atlas plane),
// a two-way search along the proxy's shading normal through a hierarchy over the input, the
// input's colour and normal at the hit (or at its nearest point), and the charts' borders spread
// into the gutters.
#include "core/appearance/bake.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/appearance/texel_raster.hpp"
#include "core/detail/parallel.hpp"
#include "core/fault.hpp"
#include "core/sdf/band.hpp"
#include "core/validity/bvh.hpp"

namespace corvane {

namespace {

// Marks a texel with no proxy triangle, or a search that found no input face.
constexpr std::uint32_t kNoFace = std::numeric_limits<std::uint32_t>::max();

Vec3 normalized(Vec3 v) {
    const double l = length(v);
    // A zero vector stays zero; callers test length_squared to catch it.
    return l > 0.0 ? v * (1.0 / l) : Vec3{0.0, 0.0, 0.0};
}

// The point of triangle (a, b, c) in the plane nearest to p, as barycentric weights, and the
// squared distance to it.
std::array<double, 3> nearest_in_triangle(const double p[2], const double a[2], const double b[2], const double c[2],
                                          double& distance_squared) {
    // Reuses the 3-D closest-point routine by lifting the plane to z = 0.
    const Vec3 q = closest_point_on_triangle({p[0], p[1], 0.0}, {a[0], a[1], 0.0}, {b[0], b[1], 0.0},
                                             {c[0], c[1], 0.0});
    distance_squared = (q.x - p[0]) * (q.x - p[0]) + (q.y - p[1]) * (q.y - p[1]);
    const double area = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
    // For a degenerate triangle, all the weight goes to the first corner.
    if (area == 0.0) return {1.0, 0.0, 0.0};
    // Cramer's rule on the edges a→b and a→c gives the weights of b and c.
    const double w1 = ((q.x - a[0]) * (c[1] - a[1]) - (q.y - a[1]) * (c[0] - a[0])) / area;
    const double w2 = ((b[0] - a[0]) * (q.y - a[1]) - (b[1] - a[1]) * (q.x - a[0])) / area;
    // Clamping keeps both weights in [0, 1] with a sum of at most 1 despite rounding, so the first
    // weight never goes negative.
    const double u = std::clamp(w1, 0.0, 1.0), v = std::clamp(w2, 0.0, 1.0 - std::clamp(w1, 0.0, 1.0));
    return {1.0 - u - v, u, v};
}

struct Hit {
    std::uint32_t face = kNoFace;
    std::array<double, 3> bary{1.0, 0.0, 0.0};
};

// The input triangle hit nearest to `origin` along the line origin + t * dir, |t| <= reach
// (Möller and Trumbore's test in doubles); ties go to the lower triangle index.
Hit cast_both_ways(const TriangleBvh& bvh, std::span<const Vec3> pos, std::span<const Triangle> tris,
                   const Vec3& origin, const Vec3& dir, double reach) {
    Hit hit;
    double best = reach;
    // A zero component divides to infinity; those axes are handled apart in the slab test.
    const double inv[3] = {1.0 / dir.x, 1.0 / dir.y, 1.0 / dir.z};
    visit_bvh(
        bvh,
        [&](const Box& box) {
            // The slab interval runs over [-best, best] because the search goes both ways; it
            // narrows as best shrinks.
            double t0 = -best, t1 = best;
            for (int a = 0; a < 3; ++a) {
                if (dir[a] == 0.0) {
                    // A line parallel to a slab either lies within it or misses the box.
                    if (origin[a] < box.lo[a] || origin[a] > box.hi[a]) return false;
                    continue;
                }
                double ta = (box.lo[a] - origin[a]) * inv[a], tb = (box.hi[a] - origin[a]) * inv[a];
                if (ta > tb) std::swap(ta, tb);
                t0 = std::max(t0, ta);
                t1 = std::min(t1, tb);
            }
            return t0 <= t1;
        },
        [&](std::uint32_t f) {
            const Triangle& t = tris[f];
            const Vec3 e1 = pos[t[1]] - pos[t[0]], e2 = pos[t[2]] - pos[t[0]];
            const Vec3 pv = cross(dir, e2);
            const double det = dot(e1, pv);
            // A zero determinant means the line is parallel to the triangle's plane.
            if (det == 0.0 || !std::isfinite(det)) return;
            const double inv_det = 1.0 / det;
            const Vec3 tv = origin - pos[t[0]];
            const double u = dot(tv, pv) * inv_det;
            // Edges are inclusive, so a line through a shared edge hits both faces, and the tie
            // rule below chooses between them.
            if (u < 0.0 || u > 1.0) return;
            const Vec3 qv = cross(tv, e1);
            const double v = dot(dir, qv) * inv_det;
            if (v < 0.0 || u + v > 1.0) return;
            // The signed line parameter, made absolute because hits behind the origin count too;
            // with a unit dir it is a world distance.
            const double d = std::fabs(dot(e2, qv) * inv_det);
            // Breaking ties on the index makes the result independent of traversal order.
            if (d < best || (d == best && f < hit.face)) {
                best = d;
                hit.face = f;
                hit.bary = {1.0 - u - v, u, v};
            }
        });
    return hit;
}

// The input triangle nearest to p, with the weights of the nearest point on it.
Hit nearest_point(const TriangleBvh& bvh, std::span<const Vec3> pos, std::span<const Triangle> tris, const Vec3& p) {
    Hit hit;
    double best = std::numeric_limits<double>::infinity();
    Vec3 best_point;
    // An empty hierarchy has no root, so no face is found.
    if (bvh.nodes.empty()) return hit;
    const auto box_distance = [&](const Box& b) {
        const double dx = std::max(std::max(b.lo.x - p.x, 0.0), p.x - b.hi.x);
        const double dy = std::max(std::max(b.lo.y - p.y, 0.0), p.y - b.hi.y);
        const double dz = std::max(std::max(b.lo.z - p.z, 0.0), p.z - b.hi.z);
        return dx * dx + dy * dy + dz * dz;
    };
    // Depth first, the nearer child first, skipping boxes farther than the best point so far.
    struct Waiting {
        std::uint32_t node;
        double distance;
    };
    Waiting stack[256];
    int top = 0;
    stack[top++] = {0, box_distance(bvh.nodes[0].box)};
    while (top > 0) {
        const Waiting w = stack[--top];
        // Both the box distances and best are squared, so they compare directly.
        if (w.distance > best) continue;
        const TriangleBvh::Node& node = bvh.nodes[w.node];
        // A leaf lists its faces in order[first, first + count); an inner node's children are
        // first and first + 1.
        if (node.count > 0) {
            for (std::uint32_t i = node.first; i < node.first + node.count; ++i) {
                const std::uint32_t f = bvh.order[i];
                const Triangle& t = tris[f];
                const Vec3 q = closest_point_on_triangle(p, pos[t[0]], pos[t[1]], pos[t[2]]);
                const double d = length_squared(q - p);
                if (d < best || (d == best && f < hit.face)) best = d, hit.face = f, best_point = q;
            }
            continue;
        }
        const Waiting l{node.first, box_distance(bvh.nodes[node.first].box)};
        const Waiting r{node.first + 1, box_distance(bvh.nodes[node.first + 1].box)};
        // build_bvh's trees are at most 64 levels deep: two entries a level stay far below the room.
        CORVANE_CHECK(top + 2 <= 256, "hierarchy deeper than its traversal stack");
        // The farther child is pushed first, so the nearer one is popped first and tightens best
        // early.
        stack[top++] = l.distance <= r.distance ? r : l;
        stack[top++] = l.distance <= r.distance ? l : r;
    }
    if (hit.face == kNoFace) return hit;
    // Weights of the nearest point, from the areas it cuts the triangle into.
    const Triangle& t = tris[hit.face];
    const Vec3 a = pos[t[0]], b = pos[t[1]], c = pos[t[2]];
    const Vec3 n = cross(b - a, c - a);
    const double nn = length_squared(n);
    // A degenerate nearest face keeps the default weights, all on its first corner.
    if (nn > 0.0) {
        // Each weight is a sub-triangle's area over the whole, projected on the normal: (p, a, c)
        // gives b's weight, and (a, b, p) gives c's.
        const double w1 = dot(cross(best_point - a, c - a), n) / nn;
        const double w2 = dot(cross(b - a, best_point - a), n) / nn;
        hit.bary = {1.0 - w1 - w2, w1, w2};
    }
    return hit;
}

}  // namespace

double bake_search_distance(double offset, double cell_size) {
    // NaN and negative offsets count as 0. For example, an offset of 0.1 with a cell of 0.05 gives
    // 0.1 + 0.1 = 0.2.
    const double o = std::isnan(offset) ? 0.0 : std::max(offset, 0.0);
    return o + 2.0 * std::max(cell_size, 0.0);
}

ShadingFrame shading_frame(std::span<const Vec3> positions, std::span<const Triangle> triangles, const Atlas& atlas) {
    ShadingFrame frame;
    const std::size_t n = triangles.size();
    // Textured vertices: the corners grouped by (proxy vertex, chart), numbered in that order.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(3 * n);
    for (std::size_t c = 0; c < 3 * n; ++c) {
        const std::uint64_t chart = atlas.face_chart.empty() ? 0 : atlas.face_chart[c / 3];
        keyed[c] = {std::uint64_t(triangles[c / 3][c % 3]) << 32 | chart, static_cast<std::uint32_t>(c)};
    }
    // Sorting groups equal keys and orders them by corner index within a group, so each textured
    // vertex takes the uv of its lowest corner, and the numbering follows vertex, then chart.
    std::sort(keyed.begin(), keyed.end());
    frame.corner_vertex.resize(3 * n);
    for (std::size_t i = 0; i < keyed.size(); ++i) {
        if (i == 0 || keyed[i].first != keyed[i - 1].first) {
            frame.vertex_source.push_back(static_cast<std::uint32_t>(keyed[i].first >> 32));
            frame.vertex_uv.push_back(atlas.corner_uvs[keyed[i].second]);
        }
        // Every corner of a group maps to that group's textured vertex.
        frame.corner_vertex[keyed[i].second] = static_cast<std::uint32_t>(frame.vertex_source.size() - 1);
    }
    const std::size_t count = frame.vertex_source.size();

    // Normals: area-weighted over every face of the proxy vertex. Tangents and bitangents: the
    // faces' directions of +u and +v (weighted by area) over the faces of the textured vertex.
    std::vector<Vec3> vertex_normal(positions.size(), Vec3{0, 0, 0});
    std::vector<Vec3> tangent(count, Vec3{0, 0, 0}), bitangent(count, Vec3{0, 0, 0});
    for (std::size_t f = 0; f < n; ++f) {
        const Triangle& t = triangles[f];
        const Vec3 e1 = positions[t[1]] - positions[t[0]], e2 = positions[t[2]] - positions[t[0]];
        const Vec3 area_normal = cross(e1, e2);
        const Uv* uv = &atlas.corner_uvs[3 * f];
        const double du1 = double(uv[1][0]) - uv[0][0], dv1 = double(uv[1][1]) - uv[0][1];
        const double du2 = double(uv[2][0]) - uv[0][0], dv2 = double(uv[2][1]) - uv[0][1];
        const double det = du1 * dv2 - du2 * dv1;
        const double area = length(area_normal);
        // Solves e1 = T*du1 + B*dv1 and e2 = T*du2 + B*dv2 for T = dP/du and B = dP/dv, then
        // normalizes them and scales by twice the face's area, so larger faces weigh more. A zero
        // uv determinant contributes nothing.
        const Vec3 tu = det != 0.0 ? normalized((e1 * dv2 - e2 * dv1) * (1.0 / det)) * area : Vec3{0, 0, 0};
        const Vec3 tv = det != 0.0 ? normalized((e2 * du1 - e1 * du2) * (1.0 / det)) * area : Vec3{0, 0, 0};
        for (int k = 0; k < 3; ++k) {
            vertex_normal[t[k]] += area_normal;
            tangent[frame.corner_vertex[3 * f + k]] += tu;
            bitangent[frame.corner_vertex[3 * f + k]] += tv;
        }
    }
    frame.vertex_normal.resize(count);
    frame.vertex_tangent.resize(count);
    for (std::size_t v = 0; v < count; ++v) {
        Vec3 nv = normalized(vertex_normal[frame.vertex_source[v]]);
        // A vertex whose normals cancel or vanish falls back to +z.
        if (length_squared(nv) == 0.0) nv = {0, 0, 1};
        // Gram-Schmidt: removes the normal's part of the summed tangent.
        Vec3 tv = normalized(tangent[v] - nv * dot(nv, tangent[v]));
        if (length_squared(tv) == 0.0) {
            // With no usable tangent, any direction perpendicular to the normal is taken; the x
            // axis is avoided when the normal lies near it.
            tv = normalized(cross(nv, std::fabs(nv.x) < 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0}));
        }
        frame.vertex_normal[v] = nv;
        // The fourth component is -1 when the summed bitangent points against cross(n, t), as on
        // mirrored uvs.
        frame.vertex_tangent[v] = {tv.x, tv.y, tv.z, dot(cross(nv, tv), bitangent[v]) < 0.0 ? -1.0 : 1.0};
    }
    return frame;
}

Result<BakedTextures, AppearanceError> bake_textures(std::span<const Vec3> proxy_positions,
                                                     std::span<const Triangle> proxy_triangles, const Atlas& atlas,
                                                     std::span<const Vec3> input_positions,
                                                     std::span<const Triangle> input_triangles,
                                                     const Appearance& appearance, const BakeSettings& settings) {
    // All inputs are checked before any texel is written; the first failing check decides the
    // error.
    if (auto ok = validate_appearance(appearance, input_triangles.size()); !ok) return unexpected(ok.error());
    for (const Triangle& t : input_triangles) {
        if (t[0] >= input_positions.size() || t[1] >= input_positions.size() || t[2] >= input_positions.size()) {
            return unexpected(AppearanceError{AppearanceErrorKind::BadVertexIndex});
        }
    }
    if (atlas.corner_uvs.size() != 3 * proxy_triangles.size()) {
        return unexpected(AppearanceError{AppearanceErrorKind::CountMismatch});
    }
    // A zero-size atlas still gives a 1×1 image.
    const std::uint32_t size = std::max<std::uint32_t>(atlas.size, 1);
    const std::size_t texels = std::size_t(size) * size;
    BakedTextures out;
    out.frame = shading_frame(proxy_positions, proxy_triangles, atlas);

    // 1. Each texel's proxy triangle: of the triangles touching it, the one nearest to its centre
    // in the atlas plane (the lower index on a tie). Triangles are listed per band of rows, so
    // the bands fill in parallel without sharing texels.
    constexpr std::uint32_t kBand = 8;
    // Bands of 8 rows: for example, size 1024 gives 128 bands and size 20 gives 3.
    const std::size_t bands = (size + kBand - 1) / kBand;
    std::vector<std::uint32_t> band_start(bands + 1, 0);
    std::vector<std::array<std::uint32_t, 2>> rows(proxy_triangles.size());
    for (std::size_t f = 0; f < proxy_triangles.size(); ++f) {
        const Uv* uv = &atlas.corner_uvs[3 * f];
        const double lo = std::min({uv[0][1], uv[1][1], uv[2][1]}) * double(size);
        const double hi = std::max({uv[0][1], uv[1][1], uv[2][1]}) * double(size);
        // A NaN coordinate fails lo <= hi; the reversed range {1, 0} marks the face as skipped
        // here and in the fill loop.
        if (!(lo <= hi)) {
            rows[f] = {1, 0};
            continue;
        }
        rows[f] = {static_cast<std::uint32_t>(std::clamp(std::floor(lo), 0.0, double(size - 1))),
                   static_cast<std::uint32_t>(std::clamp(std::floor(hi), 0.0, double(size - 1)))};
        // Each band the face's rows reach counts it once, one slot ahead, for the prefix sum.
        for (std::size_t b = rows[f][0] / kBand; b <= rows[f][1] / kBand; ++b) ++band_start[b + 1];
    }
    std::partial_sum(band_start.begin(), band_start.end(), band_start.begin());
    std::vector<std::uint32_t> band_faces(band_start.back());
    {
        std::vector<std::uint32_t> fill(band_start.begin(), band_start.end() - 1);
        for (std::size_t f = 0; f < proxy_triangles.size(); ++f) {
            if (rows[f][0] > rows[f][1]) continue;
            for (std::size_t b = rows[f][0] / kBand; b <= rows[f][1] / kBand; ++b) {
                band_faces[fill[b]++] = static_cast<std::uint32_t>(f);
            }
        }
    }
    std::vector<std::uint32_t> texel_face(texels, kNoFace);
    std::vector<float> texel_distance(texels, std::numeric_limits<float>::infinity());
    // Each band writes only its own rows, so workers never write the same texel, and faces are
    // visited in increasing index within a band.
    detail::parallel_each(bands, 1, [&](std::size_t b) {
        const std::int64_t y_lo = std::int64_t(b * kBand), y_hi = std::min<std::int64_t>(y_lo + kBand, size);
        for (std::uint32_t i = band_start[b]; i < band_start[b + 1]; ++i) {
            const std::uint32_t f = band_faces[i];
            const Uv* uv = &atlas.corner_uvs[3 * f];
            const double c[3][2] = {{uv[0][0] * double(size), uv[0][1] * double(size)},
                                    {uv[1][0] * double(size), uv[1][1] * double(size)},
                                    {uv[2][0] * double(size), uv[2][1] * double(size)}};
            detail::for_each_touched_texel(uv, size, [&](std::int64_t x, std::int64_t y) {
                // The rasterizer walks the whole triangle; this band keeps only its own rows.
                if (y < y_lo || y >= y_hi) return;
                const double centre[2] = {double(x) + 0.5, double(y) + 0.5};
                double d2 = 0.0;
                (void)nearest_in_triangle(centre, c[0], c[1], c[2], d2);
                const std::size_t at = std::size_t(y) * size + std::size_t(x);
                const float d = static_cast<float>(d2);
                // Distances are compared as floats; an equal distance goes to the lower face
                // index.
                if (d < texel_distance[at] || (d == texel_distance[at] && f < texel_face[at])) {
                    texel_distance[at] = d;
                    texel_face[at] = f;
                }
            });
        }
    });

    // 2. Each texel's point on the proxy, the search for the input along the shading normal, and
    // the input's colour and normal there.
    TriangleBvh bvh = build_bvh(input_positions, input_triangles, BvhItems::NodesOnly);
    // A reach that is not positive, or is NaN, becomes 2% of the proxy's box diagonal: a diagonal
    // of 10 gives 0.2.
    double reach = settings.search_distance;
    if (!(reach > 0.0)) {
        Box box{proxy_positions.empty() ? Vec3{} : proxy_positions[0], proxy_positions.empty() ? Vec3{} : proxy_positions[0]};
        for (const Vec3& p : proxy_positions) unite(box, Box{p, p});
        reach = 0.02 * length(box.hi - box.lo);
    }
    out.base_color.width = out.base_color.height = size;
    out.normal.width = out.normal.height = size;
    out.base_color.rgba.assign(4 * texels, 0);
    out.normal.rgba.assign(4 * texels, 0);
    out.covered.assign(texels, 0);
    // Rows run in parallel, and each texel is written only by its own row's worker.
    detail::parallel_ranges(size, 1, [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) {
            for (std::size_t x = 0; x < size; ++x) {
                const std::size_t at = y * size + x;
                const std::uint32_t f = texel_face[at];
                if (f == kNoFace) continue;
                const Triangle& t = proxy_triangles[f];
                const Uv* uv = &atlas.corner_uvs[3 * f];
                const double c[3][2] = {{uv[0][0] * double(size), uv[0][1] * double(size)},
                                        {uv[1][0] * double(size), uv[1][1] * double(size)},
                                        {uv[2][0] * double(size), uv[2][1] * double(size)}};
                const double centre[2] = {double(x) + 0.5, double(y) + 0.5};
                double d2 = 0.0;
                // Weights are taken at the point of the face nearest the texel centre, so texels
                // only touched by the face use its edge.
                const std::array<double, 3> w = nearest_in_triangle(centre, c[0], c[1], c[2], d2);
                Vec3 p{0, 0, 0}, n{0, 0, 0}, tan{0, 0, 0};
                double handedness = 0.0;
                for (int k = 0; k < 3; ++k) {
                    p += proxy_positions[t[k]] * w[k];
                    const std::uint32_t v = out.frame.corner_vertex[3 * f + k];
                    n += out.frame.vertex_normal[v] * w[k];
                    const auto& tk = out.frame.vertex_tangent[v];
                    tan += Vec3{tk[0], tk[1], tk[2]} * w[k];
                    handedness += tk[3] * w[k];
                }
                n = normalized(n);
                // Re-orthogonalizes the tangent against the interpolated normal.
                tan = normalized(tan - n * dot(n, tan));
                // The interpolated handedness picks the bitangent's sign.
                const Vec3 bitangent = cross(n, tan) * (handedness < 0.0 ? -1.0 : 1.0);

                // White is kept when there is no input or no face is found.
                Rgba color{1.0f, 1.0f, 1.0f, 1.0f};
                Vec3 in_normal = n;
                if (!input_triangles.empty()) {
                    // A zero normal skips the line search and goes straight to the nearest point.
                    Hit hit = length_squared(n) > 0.0 ? cast_both_ways(bvh, input_positions, input_triangles, p, n, reach)
                                                      : Hit{};
                    if (hit.face == kNoFace) hit = nearest_point(bvh, input_positions, input_triangles, p);
                    if (hit.face != kNoFace) {
                        color = surface_color(appearance, hit.face, hit.bary);
                        const Triangle& it = input_triangles[hit.face];
                        Vec3 m{0, 0, 0};
                        if (!appearance.corner_normals.empty()) {
                            for (int k = 0; k < 3; ++k) m += appearance.corner_normals[3 * hit.face + k] * hit.bary[k];
                        }
                        // A zero or NaN interpolated normal falls back to the face's geometric
                        // normal.
                        if (!(length_squared(m) > 0.0)) {
                            m = cross(input_positions[it[1]] - input_positions[it[0]],
                                      input_positions[it[2]] - input_positions[it[0]]);
                        }
                        m = normalized(m);
                        // An input face wound the other way still shades the side the proxy sees.
                        if (dot(m, n) < 0.0) m = -m;
                        // If the input normal still vanishes, the proxy normal stands, giving a
                        // flat texel.
                        if (length_squared(m) > 0.0) in_normal = m;
                    }
                }
                std::uint8_t* bc = &out.base_color.rgba[4 * at];
                // Colour channels go through linear_to_srgb, while alpha is stored linearly.
                for (int ch = 0; ch < 3; ++ch) bc[ch] = linear_to_srgb(color[ch]);
                bc[3] = static_cast<std::uint8_t>(std::lround(std::clamp(double(color[3]), 0.0, 1.0) * 255.0));
                const double ts[3] = {dot(in_normal, tan), dot(in_normal, bitangent), dot(in_normal, n)};
                std::uint8_t* nm = &out.normal.rgba[4 * at];
                for (int ch = 0; ch < 3; ++ch) {
                    // Maps [-1, 1] to [0, 255]: 0 gives 127.5, which rounds to 128, and 1 gives
                    // 255.
                    nm[ch] = static_cast<std::uint8_t>(std::lround(std::clamp((ts[ch] + 1.0) * 0.5, 0.0, 1.0) * 255.0));
                }
                nm[3] = 255;
                out.covered[at] = 1;
            }
        }
    });

    // 3. Dilation: each pass gives every empty texel next to filled ones (8-neighbourhood) their
    // rounded mean; what stays empty after the passes takes the mean of the charts' texels.
    std::vector<std::uint8_t> filled = out.covered;
    std::vector<std::uint8_t> next;
    // Each pass grows the filled region by one texel, so gutters of up to settings.dilation texels
    // get filled.
    for (std::uint32_t pass = 0; pass < settings.dilation; ++pass) {
        // Reads come from filled (the previous pass) and writes go to next, so a texel filled in
        // this pass does not feed its neighbours until the next pass.
        next = filled;
        Image* images[2] = {&out.base_color, &out.normal};
        detail::parallel_ranges(size, 8, [&](std::size_t y0, std::size_t y1) {
            for (std::size_t y = y0; y < y1; ++y) {
                for (std::size_t x = 0; x < size; ++x) {
                    const std::size_t at = y * size + x;
                    if (filled[at]) continue;
                    std::uint32_t sum[2][4] = {};
                    std::uint32_t count = 0;
                    for (int dy = -1; dy <= 1; ++dy) {
                        for (int dx = -1; dx <= 1; ++dx) {
                            const std::int64_t xx = std::int64_t(x) + dx, yy = std::int64_t(y) + dy;
                            if (xx < 0 || yy < 0 || xx >= size || yy >= size) continue;
                            const std::size_t q = std::size_t(yy) * size + std::size_t(xx);
                            if (!filled[q]) continue;
                            ++count;
                            for (int i = 0; i < 2; ++i)
                                for (int ch = 0; ch < 4; ++ch) sum[i][ch] += images[i]->rgba[4 * q + ch];
                        }
                    }
                    if (count == 0) continue;
                    // Written only to texels empty in this pass, read only from texels filled before it.
                    for (int i = 0; i < 2; ++i)
                        for (int ch = 0; ch < 4; ++ch)
                            images[i]->rgba[4 * at + ch] = static_cast<std::uint8_t>((sum[i][ch] + count / 2) / count);
                    next[at] = 1;
                }
            }
        });
        filled.swap(next);
    }
    // The mean is taken over baked texels only, not over dilated ones.
    std::uint64_t mean[4] = {0, 0, 0, 0}, count = 0;
    for (std::size_t at = 0; at < texels; ++at) {
        if (!out.covered[at]) continue;
        ++count;
        for (int ch = 0; ch < 4; ++ch) mean[ch] += out.base_color.rgba[4 * at + ch];
    }
    for (std::size_t at = 0; at < texels; ++at) {
        if (filled[at]) continue;
        for (int ch = 0; ch < 4; ++ch) {
            // With no baked texels, the fill colour is opaque white.
            out.base_color.rgba[4 * at + ch] = count ? static_cast<std::uint8_t>((mean[ch] + count / 2) / count) : 255;
        }
        // The colour (128, 128, 255) decodes to about (0, 0, 1) in tangent space: the unperturbed
        // normal.
        out.normal.rgba[4 * at + 0] = 128;
        out.normal.rgba[4 * at + 1] = 128;
        out.normal.rgba[4 * at + 2] = 255;
        out.normal.rgba[4 * at + 3] = 255;
    }
    return out;
}

}  // namespace corvane
