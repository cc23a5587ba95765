// The bake: a constant colour everywhere, gutters filled from the charts, the same bytes on one and
// four workers, a checker texture carried over within a bound, and the record's errors.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <random>

#include "appearance_support.hpp"
#include "core/appearance/bake.hpp"

namespace corvane {
namespace {

using testing_support::grid_box;
using testing_support::octasphere;

const std::uint8_t* texel(const Image& image, std::size_t x, std::size_t y) {
    // Texels are stored row by row, four bytes each. For example, x 3, y 2 in a 64-wide image
    // starts at byte 4 × (2 × 64 + 3) = 524.
    return &image.rgba[4 * (y * image.width + x)];
}

TEST(Bake, ConstantColourEverywhere) {
    const Mesh input = octasphere(4, 1.0);
    // The proxy is a coarser sphere 5% larger, so it encloses the input everywhere.
    const Mesh proxy = octasphere(3, 1.05);
    AtlasSettings as;
    as.size = 128;
    const Atlas atlas = build_atlas(proxy.positions(), proxy.indices(), as);
    Appearance appearance;
    Material m;
    m.base_color_factor = {0.2f, 0.5f, 0.8f, 1.0f};
    appearance.materials = {m};
    auto baked = bake_textures(proxy.positions(), proxy.indices(), atlas, input.positions(), input.indices(), appearance);
    ASSERT_TRUE(baked) << message(baked.error());
    // base_color_factor holds linear values while the baked image holds sRGB bytes, hence
    // linear_to_srgb on the expected values.
    const std::uint8_t want[4] = {linear_to_srgb(0.2f), linear_to_srgb(0.5f), linear_to_srgb(0.8f), 255};
    std::size_t covered = 0;
    for (std::size_t y = 0; y < 128; ++y) {
        for (std::size_t x = 0; x < 128; ++x) {
            const std::uint8_t* p = texel(baked->base_color, x, y);
            // Every texel must match, covered or not, so the gutter and leftover fill also carry
            // the constant colour.
            ASSERT_TRUE(p[0] == want[0] && p[1] == want[1] && p[2] == want[2] && p[3] == want[3]) << x << " " << y;
            // The input is a finer sphere: its normals stay within a few degrees of the proxy's.
            const std::uint8_t* n = texel(baked->normal, x, y);
            EXPECT_GE(n[2], 250) << x << " " << y;
            covered += baked->covered[y * 128 + x];
        }
    }
    // More than half of the 16384 texels, that is over 8192, must be touched by a chart.
    EXPECT_GT(covered, 128u * 128u / 2);
}

// A box whose top half is red and bottom half blue (by face), baked onto a slightly larger box.
struct TwoColourBox {
    Mesh input = grid_box(8, 1.0);
    // The input box is finer and the proxy 3% larger, so proxy points lie just outside the input
    // faces.
    Mesh proxy = grid_box(4, 1.03);
    Appearance appearance;
    Atlas atlas;

    explicit TwoColourBox(std::uint32_t size) {
        for (const Triangle& t : input.indices()) {
            // The sum of the three corner z values has the sign of the centroid's z. Faces above z
            // = 0 get red and the rest get blue, with the same colour on all three corners of a
            // face.
            const double z = input.positions()[t[0]].z + input.positions()[t[1]].z + input.positions()[t[2]].z;
            for (int k = 0; k < 3; ++k) {
                appearance.corner_colors.push_back(z > 0 ? Rgba{1, 0, 0, 1} : Rgba{0, 0, 1, 1});
            }
        }
        AtlasSettings as;
        as.size = size;
        // The atlas is built once and reused by every bake() call, so repeated bakes see the same
        // layout.
        atlas = build_atlas(proxy.positions(), proxy.indices(), as);
    }
    Result<BakedTextures, AppearanceError> bake() const {
        return bake_textures(proxy.positions(), proxy.indices(), atlas, input.positions(), input.indices(), appearance);
    }
};

TEST(Bake, GuttersTakeTheirChartsColours) {
    const TwoColourBox box(64);
    auto baked = box.bake();
    ASSERT_TRUE(baked);
    const std::int64_t n = 64;
    std::size_t gutter_texels = 0;
    for (std::int64_t y = 0; y < n; ++y) {
        for (std::int64_t x = 0; x < n; ++x) {
            // Only uncovered texels are tested. A 5 × 5 window (Chebyshev distance two) gathers
            // the per-channel range of the covered texels around each one.
            if (baked->covered[y * n + x]) continue;
            // An empty texel within two texels of a chart holds a colour from the chart texels
            // around it (a blend of red and blue at most, never the leftover fill or black).
            bool near = false;
            int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
            for (std::int64_t dy = -2; dy <= 2; ++dy) {
                for (std::int64_t dx = -2; dx <= 2; ++dx) {
                    const std::int64_t xx = x + dx, yy = y + dy;
                    if (xx < 0 || yy < 0 || xx >= n || yy >= n || !baked->covered[yy * n + xx]) continue;
                    near = true;
                    for (int c = 0; c < 3; ++c) {
                        lo[c] = std::min<int>(lo[c], texel(baked->base_color, xx, yy)[c]);
                        hi[c] = std::max<int>(hi[c], texel(baked->base_color, xx, yy)[c]);
                    }
                }
            }
            // Texels farther than two from every chart are not checked; the count below ensures at
            // least one gutter texel was.
            if (!near) continue;
            ++gutter_texels;
            const std::uint8_t* p = texel(baked->base_color, x, y);
            for (int c = 0; c < 3; ++c) {
                // Each channel must fall within the neighbours' range. For example, with only red
                // and blue neighbours the green channel must be 0.
                EXPECT_TRUE(p[c] >= lo[c] && p[c] <= hi[c]) << x << " " << y << " channel " << c;
            }
            EXPECT_EQ(p[3], 255);
        }
    }
    EXPECT_GT(gutter_texels, 0u);
}

TEST(Bake, SameBytesOnOneAndFourWorkers) {
    const TwoColourBox box(96);
    std::vector<std::uint8_t> color[2], normal[2];
    int i = 0;
    // i counts the runs: 0 for one worker, 1 for four.
    for (const int workers : {1, 4}) {
        tbb::task_arena(workers).execute([&] {
            auto baked = box.bake();
            ASSERT_TRUE(baked);
            color[i] = encode_png(baked->base_color);
            normal[i] = encode_png(baked->normal);
        });
        ++i;
    }
    // Comparing the PNG encodings of both textures checks that the bake does not depend on the
    // worker count.
    EXPECT_EQ(color[0], color[1]);
    EXPECT_EQ(normal[0], normal[1]);
}

// A checker texture on the input box (each face mapped to the whole image), baked at 512 onto a
// box 2% larger; colours compared at area-weighted samples away from the box's edges.
TEST(Bake, CheckerErrorBound) {
    const Mesh input = grid_box(6, 1.0);
    const Mesh proxy = grid_box(3, 1.02);
    Appearance a;
    Image checker;
    checker.width = checker.height = 64;
    for (std::uint32_t y = 0; y < 64; ++y) {
        for (std::uint32_t x = 0; x < 64; ++x) {
            // Squares of 8 texels alternate between two colours, giving an 8 × 8 checker over the
            // 64 × 64 image.
            const bool odd = ((x / 8) + (y / 8)) % 2;
            for (const std::uint8_t v : {std::uint8_t(odd ? 230 : 20), std::uint8_t(odd ? 40 : 200), std::uint8_t(60), std::uint8_t(255)}) {
                checker.rgba.push_back(v);
            }
        }
    }
    a.images.push_back(checker);
    Material m;
    m.has_base_color_texture = true;
    a.materials = {m};
    // One UV set, filled with three corners per face in face order to match the mesh's corners.
    a.corner_uvs.emplace_back();
    // Each face's (u, v) from its two in-plane coordinates.
    for (const Triangle& t : input.indices()) {
        const Vec3 n = cross(input.positions()[t[1]] - input.positions()[t[0]], input.positions()[t[2]] - input.positions()[t[0]]);
        const int axis = std::fabs(n.x) > 0.5 ? 0 : (std::fabs(n.y) > 0.5 ? 1 : 2);
        for (int k = 0; k < 3; ++k) {
            const Vec3& p = input.positions()[t[k]];
            // The two coordinates after the face axis are mapped from [-1, 1] to [0, 1].
            a.corner_uvs[0].push_back({float((p[(axis + 1) % 3] + 1) / 2), float((p[(axis + 2) % 3] + 1) / 2)});
        }
    }
    AtlasSettings as;
    as.size = 512;
    const Atlas atlas = build_atlas(proxy.positions(), proxy.indices(), as);
    auto baked = bake_textures(proxy.positions(), proxy.indices(), atlas, input.positions(), input.indices(), a);
    ASSERT_TRUE(baked);

    std::mt19937 rng(3);
    std::uniform_int_distribution<std::size_t> pick(0, input.face_count() - 1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    double error = 0.0;
    int samples = 0;
    while (samples < 4000) {
        const std::size_t f = pick(rng);  // the faces all have the same area
        double r1 = unit(rng), r2 = unit(rng);
        // Reflecting r1 and r2 when their sum passes 1 folds the unit square onto the triangle,
        // giving barycentric weights uniform over its area.
        if (r1 + r2 > 1) r1 = 1 - r1, r2 = 1 - r2;
        const std::array<double, 3> w{1 - r1 - r2, r1, r2};
        const Triangle& t = input.indices()[f];
        Vec3 p{0, 0, 0};
        for (int k = 0; k < 3; ++k) p += input.positions()[t[k]] * w[k];
        // A point on the box surface has one coordinate at ±1, and that coordinate picks its face
        // axis.
        const int axis = std::fabs(std::fabs(p.x) - 1) < 1e-9 ? 0 : (std::fabs(std::fabs(p.y) - 1) < 1e-9 ? 1 : 2);
        // Samples with an in-plane coordinate beyond 0.9 are dropped and do not count toward the
        // 4000.
        if (std::fabs(p[(axis + 1) % 3]) > 0.9 || std::fabs(p[(axis + 2) % 3]) > 0.9) continue;
        // The nearest proxy point: the same point pushed out to the proxy's face.
        Vec3 q = p;
        // The proxy box is 2% larger, so scaling along the face axis by 1.02 lands on the proxy's
        // matching side.
        q[axis] *= 1.02;
        bool found = false;
        for (std::size_t g = 0; g < proxy.face_count() && !found; ++g) {
            const Triangle& u = proxy.indices()[g];
            const Vec3 A = proxy.positions()[u[0]], B = proxy.positions()[u[1]], C = proxy.positions()[u[2]];
            const Vec3 n = cross(B - A, C - A);
            // dot(q - A, n) / |n| is q's distance to the face plane, so faces more than 1e-9 away
            // are skipped.
            if (std::fabs(dot(q - A, n)) > 1e-9 * length(n)) continue;
            const double nn = length_squared(n);
            // The weights of B and C are ratios of sub-triangle normals projected on n, over n·n.
            // q lies in the face when both are non-negative and sum to at most 1, with 1e-12
            // slack.
            const double w1 = dot(cross(q - A, C - A), n) / nn, w2 = dot(cross(B - A, q - A), n) / nn;
            if (w1 < -1e-12 || w2 < -1e-12 || w1 + w2 > 1 + 1e-12) continue;
            const Uv* uv = &atlas.corner_uvs[3 * g];
            // The atlas UV at q interpolates the face's three corner UVs with the same weights.
            const Uv at{float((1 - w1 - w2) * uv[0][0] + w1 * uv[1][0] + w2 * uv[2][0]),
                        float((1 - w1 - w2) * uv[0][1] + w1 * uv[1][1] + w2 * uv[2][1])};
            const Rgba got = sample_image(baked->base_color, at, WrapMode::ClampToEdge, WrapMode::ClampToEdge, false);
            const Rgba want = surface_color(a, f, w);
            // The expected colour is turned into an sRGB byte and scaled by 1/255 before
            // comparing. Errors are summed over three channels, then divided by 3 × samples below,
            // giving the mean per channel.
            for (int c = 0; c < 3; ++c) error += std::fabs(got[c] - linear_to_srgb(want[c]) / 255.0);
            found = true;
        }
        // Every kept sample must land on some proxy face.
        ASSERT_TRUE(found);
        ++samples;
    }
    error /= 3.0 * samples;
    std::printf("checker bake at 512: mean absolute error per channel %.4f\n", error);
    EXPECT_LE(error, 0.08);
}

TEST(Bake, RecordErrors) {
    const Mesh input = grid_box(1);
    const Mesh proxy = grid_box(1, 1.1);
    const Atlas atlas = build_atlas(proxy.positions(), proxy.indices(), {64, 2, 50.0});
    const auto kind = [&](const Appearance& a) {
        auto r = bake_textures(proxy.positions(), proxy.indices(), atlas, input.positions(), input.indices(), a);
        // Yields no value when the bake succeeds, and the error kind otherwise.
        return r ? std::optional<AppearanceErrorKind>() : r.error().kind;
    };
    Appearance colours;
    // Five corner colours cannot match three per face, so the bake fails with CountMismatch.
    colours.corner_colors.resize(5);
    EXPECT_EQ(kind(colours), AppearanceErrorKind::CountMismatch);
    Appearance materials;
    // Material index 1 with an empty material list is out of range.
    materials.face_material.assign(input.face_count(), 1);
    EXPECT_EQ(kind(materials), AppearanceErrorKind::BadMaterialIndex);
    Appearance texture;
    texture.materials.resize(1);
    // A material that asks for a texture while there are no images fails as BadTextureRef.
    texture.materials[0].has_base_color_texture = true;
    EXPECT_EQ(kind(texture), AppearanceErrorKind::BadTextureRef);
    // An empty appearance is accepted.
    EXPECT_EQ(kind(Appearance{}), std::nullopt);
    Mesh broken = input;
    // Index 1000 in face 3 points past the input's vertices, and the error carries its own message
    // text.
    broken.indices_mut()[3][1] = 1000;
    auto r = bake_textures(proxy.positions(), proxy.indices(), atlas, broken.positions(), broken.indices(), Appearance{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AppearanceErrorKind::BadVertexIndex);
    EXPECT_EQ(message(r.error()), "vertex index out of range");
}

}  // namespace
}  // namespace corvane
