// The baked GLB: reopened by the glTF reader with the atlas coordinates at every corner, and the
// embedded images decode to the baked textures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "appearance_support.hpp"
#include "core/appearance/bake.hpp"
#include "io/glb_baked.hpp"
#include "io/gltf.hpp"
#include "io_test_support.hpp"

namespace corvane {
namespace {

// Builds the input and the proxy from octasphere with different arguments, colours each input
// corner from its position, bakes onto the proxy's atlas, then writes a GLB and reads it back.
TEST(BakedGlb, ReopensWithAtlasCoordinatesAndImages) {
    const Mesh input = testing_support::octasphere(3, 1.0);
    const Mesh proxy = testing_support::octasphere(2, 1.05);
    AtlasSettings as;
    as.size = 64;
    const Atlas atlas = build_atlas(proxy.positions(), proxy.indices(), as);
    Appearance appearance;
    // Corner c is slot c % 3 of face c / 3, the same flat corner order the atlas and the reader
    // use; x and y are mapped by v * 0.5 + 0.5, so x = -1 gives red 0 and x = 1 gives red 1.
    for (std::size_t c = 0; c < 3 * input.face_count(); ++c) {
        const Vec3& p = input.positions()[input.indices()[c / 3][c % 3]];
        appearance.corner_colors.push_back({float(p.x * 0.5 + 0.5), float(p.y * 0.5 + 0.5), 0.3f, 1.0f});
    }
    auto baked = bake_textures(proxy.positions(), proxy.indices(), atlas, input.positions(), input.indices(), appearance);
    ASSERT_TRUE(baked);
    // Corners that share a textured vertex share its coordinates.
    for (std::size_t c = 0; c < atlas.corner_uvs.size(); ++c) {
        // corner_vertex sends each corner to its textured vertex, and vertex_uv holds that
        // vertex's coordinates, so a lookup through both must give back the atlas's own value for
        // the corner.
        EXPECT_EQ(atlas.corner_uvs[c], baked->frame.vertex_uv[baked->frame.corner_vertex[c]]);
    }

    io::test::TempDir dir;
    const auto path = dir.path() / "baked.glb";
    ASSERT_TRUE(io::write_glb_baked(path, proxy, *baked));
    auto back = io::read_gltf(path);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->mesh.face_count(), proxy.face_count());
    ASSERT_TRUE(back->corner_uvs);
    ASSERT_TRUE(back->corner_normals);
    // Positions are compared after narrowing to float, because glTF stores POSITION as floats;
    // corner coordinates must come back exactly equal.
    for (std::size_t c = 0; c < atlas.corner_uvs.size(); ++c) {
        EXPECT_EQ((*back->corner_uvs)[c], atlas.corner_uvs[c]) << c;
        const Vec3& want = proxy.positions()[proxy.indices()[c / 3][c % 3]];
        const Vec3& got = back->mesh.positions()[back->mesh.indices()[c / 3][c % 3]];
        EXPECT_EQ(float(got.x), float(want.x));
        EXPECT_EQ(float(got.z), float(want.z));
    }
    // Both PNG images are in the file, and decode to the bake's textures.
    std::ifstream in(path, std::ios::binary);
    // The whole file is read as raw bytes so the embedded images can be found without the glTF
    // reader.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t found = 0;
    for (const Image* image : {&baked->base_color, &baked->normal}) {
        // This works only because encode_png gives the same bytes on every call for the same
        // image, so the writer's embedded PNG can be found with an exact byte search.
        const std::vector<std::uint8_t> png = encode_png(*image);
        const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
        const auto* end = begin + bytes.size();
        const auto* at = std::search(begin, end, png.begin(), png.end());
        ASSERT_NE(at, end);
        // Only png.size() bytes from the match are decoded, so anything after the image in the
        // file is not read.
        auto decoded = decode_image(std::span<const std::uint8_t>(at, png.size()));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->rgba, image->rgba);
        ++found;
    }
    EXPECT_EQ(found, 2u);
}

}  // namespace
}  // namespace corvane
