// The appearance bake on a real input: builds the proxy (timed), lays out its atlas and bakes a
// procedural checker texture of the input into it (timed), and prints the atlas figures, the
// colour error at area-weighted samples of the input and the ratio (atlas + bake) / proxy.
//
// usage: bake_bench MESH TARGET_FACES ATLAS_SIZE [VOXEL_RES]
// BAKE_BENCH_ANGLE sets the charts' cone angle; BAKE_BENCH_ATLAS_ONLY=1 stops after the atlas
// figures and the charts' sizes; BAKE_BENCH_GLB=PATH writes the baked proxy there.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "bench_mesh.hpp"
#include "core/appearance/atlas.hpp"
#include "core/appearance/bake.hpp"
#include "core/sdf/band.hpp"
#include "core/settings.hpp"
#include "core/validity/bvh.hpp"
#include "io/glb_baked.hpp"

using namespace corvane;

namespace {

// Wall-clock seconds since t0, taken on the steady clock so that changes to the system clock
// cannot distort the timings.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A 256 x 256 checker of 8 x 8 squares in two colours, read through a planar projection of the
// input repeated 6 times across its box: colour edges everywhere, the hard case for a bake.
Appearance checker_appearance(const Mesh& mesh, Vec3 lo, double extent) {
    Appearance a;
    Image image;
    image.width = image.height = 256;
    for (std::uint32_t y = 0; y < 256; ++y) {
        for (std::uint32_t x = 0; x < 256; ++x) {
            // Squares are 32 texels wide, which gives the 8 x 8 grid across 256 texels; for
            // example x = 40, y = 10 gives 1 + 0 = 1, which is odd, so that texel gets the colour
            // (220, 60, 40).
            const bool odd = ((x / 32) + (y / 32)) % 2;
            // Alpha is always opaque. Texels are appended row by row, four bytes each, so rgba
            // ends at 256 * 256 * 4 = 262144 bytes.
            const std::uint8_t px[4] = {std::uint8_t(odd ? 220 : 30), std::uint8_t(odd ? 60 : 180),
                                        std::uint8_t(odd ? 40 : 200), 255};
            image.rgba.insert(image.rgba.end(), px, px + 4);
        }
    }
    a.images.push_back(std::move(image));
    Material m;
    m.has_base_color_texture = true;
    a.materials.push_back(m);
    // One UV set is created empty and then filled per corner, in face order, three entries per
    // triangle, so corner_uvs[0] ends with 3 * face_count entries.
    a.corner_uvs.emplace_back();
    for (const Triangle& t : mesh.indices()) {
        for (int k = 0; k < 3; ++k) {
            // Positions are made relative to the box's low corner, so along the longest axis they
            // run from 0 to extent.
            const Vec3 p = mesh.positions()[t[k]] - lo;
            // The z terms shear the projection, so faces parallel to z still get changing
            // coordinates instead of one stretched texel line; for example p = (extent/2, 0, 0)
            // maps to (3, 0).
            a.corner_uvs[0].push_back({float(6.0 * (p.x + 0.37 * p.z) / extent), float(6.0 * (p.y - 0.21 * p.z) / extent)});
        }
    }
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bake_bench MESH TARGET_FACES ATLAS_SIZE [VOXEL_RES]\n");
        return 2;
    }
    auto input = bench::read_mesh(argv[1]);
    if (!input) return 1;
    ProxyOptions options;
    // Non-numeric text parses to 0 here; resolve_settings receives whatever results.
    options.target_faces = std::strtoull(argv[2], nullptr, 10);
    // voxel_res is overridden only when a fourth argument is present; otherwise the ProxyOptions
    // value is passed through.
    if (argc > 4) options.voxel_res = std::strtoull(argv[4], nullptr, 10);
    auto settings = resolve_settings(*input, options);
    if (!settings) return 1;
    const std::uint32_t atlas_size = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));

    // Only build_proxy is inside this timing; settings resolution and reading the mesh are not.
    auto t0 = std::chrono::steady_clock::now();
    const Mesh proxy = build_proxy(input->positions(), input->indices(), *settings);
    const double proxy_s = seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
    AtlasSettings as;
    as.size = atlas_size;
    if (const char* angle = std::getenv("BAKE_BENCH_ANGLE")) as.max_chart_angle = std::strtod(angle, nullptr);
    // Only the variable's presence is checked, so any value, "0" included, takes this branch.
    if (std::getenv("BAKE_BENCH_ATLAS_ONLY")) {
        const Atlas at = build_atlas(proxy.positions(), proxy.indices(), as);
        const AtlasFigures f = measure_atlas(proxy.positions(), proxy.indices(), at);
        // Faces are counted per chart from face_chart, which indexes this vector, so every entry
        // must be below chart_count.
        std::vector<int> faces(at.chart_count, 0);
        for (auto c : at.face_chart) ++faces[c];
        int buckets[6] = {};
        // Chart sizes are bucketed by face count: a chart of 3 faces lands in bucket 1 (below 5),
        // one of 120 in bucket 4 (below 500).
        for (int n : faces) ++buckets[n < 2 ? 0 : n < 5 ? 1 : n < 20 ? 2 : n < 100 ? 3 : n < 500 ? 4 : 5];
        std::printf("charts %u: <2 %d, <5 %d, <20 %d, <100 %d, <500 %d, more %d\n", at.chart_count, buckets[0],
                    buckets[1], buckets[2], buckets[3], buckets[4], buckets[5]);
        std::printf("atlas figures: density spread %.3f, coverage %.3f, gap %lld texels, overlaps %zu\n", f.density_spread, f.coverage,
                    static_cast<long long>(f.min_gap_texels), f.overlapping_pairs);
        return 0;
    }
    // The atlas is rebuilt here with the same settings; this is the build that is timed.
    const Atlas atlas = build_atlas(proxy.positions(), proxy.indices(), as);
    const double atlas_s = seconds_since(t0);

    // The box starts at the first input vertex, so this needs at least one position.
    Box box{input->positions()[0], input->positions()[0]};
    for (const Vec3& p : input->positions()) unite(box, Box{p, p});
    // extent is the longest side of the box. It sets both the checker's UV scale and the cell size
    // below.
    const double extent = std::max({box.hi.x - box.lo.x, box.hi.y - box.lo.y, box.hi.z - box.lo.z});
    const Appearance appearance = checker_appearance(*input, box.lo, extent);
    BakeSettings bs;
    // Cell size in input units; for example an extent of 2.0 at voxel_res 256 gives 0.0078125.
    const double cell = extent / double(settings->voxel_res);
    // settings->offset is scaled by cell here, so it is treated as a count of cells.
    bs.search_distance = bake_search_distance(settings->offset * cell, cell);
    t0 = std::chrono::steady_clock::now();
    auto baked = bake_textures(proxy.positions(), proxy.indices(), atlas, input->positions(), input->indices(),
                               appearance, bs);
    const double bake_s = seconds_since(t0);
    // The bake time is already recorded, but a failed bake ends the run with status 1 before
    // anything is printed.
    if (!baked) return 1;
    t0 = std::chrono::steady_clock::now();
    // PNG encoding of both baked images is timed on its own, and the byte sizes are reported with
    // the times.
    const auto png_color = encode_png(baked->base_color);
    const auto png_normal = encode_png(baked->normal);
    const double png_s = seconds_since(t0);

    if (const char* glb = std::getenv("BAKE_BENCH_GLB")) {
        // A failed write is only reported; the run still prints all its figures.
        if (!io::write_glb_baked(glb, proxy, *baked)) std::fprintf(stderr, "cannot write %s\n", glb);
    }
    t0 = std::chrono::steady_clock::now();
    const AtlasFigures fig = measure_atlas(proxy.positions(), proxy.indices(), atlas);
    const double figures_s = seconds_since(t0);

    // Colour error: area-weighted samples of the input, their colour against the baked colour at
    // the nearest proxy point (sRGB values in [0, 1]).
    std::vector<double> cumulative(input->face_count());
    double total = 0.0;
    // cumulative[f] holds the summed area of faces 0..f; for example areas 1, 3, 2 give 1, 4, 6
    // and total 6.
    for (std::size_t f = 0; f < input->face_count(); ++f) {
        const Triangle& t = input->indices()[f];
        const auto& p = input->positions();
        total += 0.5 * length(cross(p[t[1]] - p[t[0]], p[t[2]] - p[t[0]]));
        cumulative[f] = total;
    }
    const TriangleBvh proxy_bvh = build_bvh(proxy.positions(), proxy.indices(), BvhItems::NodesOnly);
    // The fixed seed makes the colour error repeat from run to run on the same input.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    double error = 0.0;
    const int samples = 20000;
    for (int s = 0; s < samples; ++s) {
        // lower_bound picks the first face whose running area reaches u * total, so faces are
        // chosen in proportion to their area: with 1, 4, 6 and u * total = 3.5, face 1 is chosen.
        const std::size_t f = std::lower_bound(cumulative.begin(), cumulative.end(), uniform(rng) * total) - cumulative.begin();
        double r1 = uniform(rng), r2 = uniform(rng);
        // A pair that falls outside the triangle is reflected back inside, which keeps the sample
        // uniform over the area; for example (0.7, 0.6) becomes (0.3, 0.4).
        if (r1 + r2 > 1.0) r1 = 1.0 - r1, r2 = 1.0 - r2;
        const std::array<double, 3> bary{1.0 - r1 - r2, r1, r2};
        // The index is clamped because rounding can let lower_bound return one past the last face.
        const Triangle& t = input->indices()[std::min(f, cumulative.size() - 1)];
        Vec3 p{0, 0, 0};
        for (int k = 0; k < 3; ++k) p += input->positions()[t[k]] * bary[k];
        const Rgba want = surface_color(appearance, std::min(f, cumulative.size() - 1), bary);
        // The nearest proxy point and its atlas coordinates.
        double best = 1e300;
        std::uint32_t best_face = 0;
        Vec3 best_q;
        visit_bvh(
            proxy_bvh,
            [&](const Box& b) {
                // Each term is the distance from p to the box along one axis, or 0 when p lies
                // inside that slab. A box is visited only if it could hold a point no farther than
                // the best found so far.
                const double dx = std::max({b.lo.x - p.x, 0.0, p.x - b.hi.x});
                const double dy = std::max({b.lo.y - p.y, 0.0, p.y - b.hi.y});
                const double dz = std::max({b.lo.z - p.z, 0.0, p.z - b.hi.z});
                return dx * dx + dy * dy + dz * dz <= best;
            },
            [&](std::uint32_t g) {
                const Triangle& u = proxy.indices()[g];
                const Vec3 q = closest_point_on_triangle(p, proxy.positions()[u[0]], proxy.positions()[u[1]],
                                                         proxy.positions()[u[2]]);
                // A triangle replaces the current best only if strictly closer, so on a tie the
                // first triangle visited is kept.
                if (length_squared(q - p) < best) best = length_squared(q - p), best_face = g, best_q = q;
            });
        const Triangle& u = proxy.indices()[best_face];
        const Vec3 a = proxy.positions()[u[0]], b = proxy.positions()[u[1]], c = proxy.positions()[u[2]];
        // Barycentric weights of best_q are found from cross products projected on the face
        // normal. The 1e-300 floor keeps a degenerate triangle from dividing by zero.
        const Vec3 n = cross(b - a, c - a);
        const double nn = std::max(length_squared(n), 1e-300);
        // w1 is the weight of corner b and w2 the weight of corner c; corner a gets 1 - w1 - w2.
        const double w1 = dot(cross(best_q - a, c - a), n) / nn, w2 = dot(cross(b - a, best_q - a), n) / nn;
        // The atlas stores three UVs per proxy face, in face order.
        const Uv* uv = &atlas.corner_uvs[3 * best_face];
        const Uv at{float((1 - w1 - w2) * uv[0][0] + w1 * uv[1][0] + w2 * uv[2][0]),
                    float((1 - w1 - w2) * uv[0][1] + w1 * uv[1][1] + w2 * uv[2][1])};
        const Rgba got = sample_image(baked->base_color, at, WrapMode::ClampToEdge, WrapMode::ClampToEdge, false);
        // Only the three colour channels count; alpha is left out of the error.
        for (int ch = 0; ch < 3; ++ch) error += std::fabs(linear_to_srgb(want[ch]) / 255.0 - got[ch]);
    }
    // Mean over three channels and all 20000 samples.
    error /= 3.0 * samples;

    std::printf("input %llu faces, proxy %llu faces, atlas %u, charts %u\n",
                static_cast<unsigned long long>(input->face_count()), static_cast<unsigned long long>(proxy.face_count()),
                atlas_size, atlas.chart_count);
    std::printf("atlas figures: overlaps %zu, flipped %zu, degenerate %zu, density spread %.3f, coverage %.3f, "
                "gap %lld texels\n",
                fig.overlapping_pairs, fig.flipped, fig.degenerate, fig.density_spread, fig.coverage,
                static_cast<long long>(fig.min_gap_texels));
    std::printf("colour error (mean absolute, per channel, sRGB): %.4f\n", error);
    std::printf("times: proxy %.3f s, atlas %.3f s, bake %.3f s, png %.3f s (%zu + %zu bytes), figures %.3f s\n",
                proxy_s, atlas_s, bake_s, png_s, png_color.size(), png_normal.size(), figures_s);
    // Both ratios are relative to the proxy build time alone; the png ratio also adds the encoding
    // time.
    std::printf("ratio (atlas + bake) / proxy: %.3f; with png: %.3f\n", (atlas_s + bake_s) / proxy_s,
                (atlas_s + bake_s + png_s) / proxy_s);
    return 0;
}
