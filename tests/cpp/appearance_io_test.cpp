// Reading appearance from files (OBJ materials, glTF materials and images) with its refusals, and
// the textured writers' files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "appearance_support.hpp"
#include "core/appearance/bake.hpp"
#include "io/baked_writers.hpp"
#include "io/scene_appearance.hpp"
#include "io_test_support.hpp"

namespace corvane {
namespace {

using io::test::read_bytes;
using io::test::TempDir;
using io::test::write_bytes;

// Builds a w x h image with every texel set to px and returns its PNG encoding as a string, the
// form write_bytes takes; for example (2, 3, px) gives 6 texels and 24 RGBA bytes.
std::string png_bytes(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px) {
    Image im;
    im.width = w;
    im.height = h;
    for (std::uint32_t i = 0; i < w * h; ++i) im.rgba.insert(im.rgba.end(), px.begin(), px.end());
    const auto png = encode_png(im);
    return std::string(png.begin(), png.end());
}

// A unit square as a quad (two triangles) with material a, and a pentagon (three triangles) with
// material b, with texture coordinates on the quad.
constexpr const char* kObj =
    "mtllib scene.mtl\n"
    "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 2 0 0\nv 3 0 0\nv 3 1 0\nv 2.5 1.5 0\nv 2 1 0\n"
    "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
    "usemtl a\nf 1/1 2/2 3/3 4/4\n"
    "g other\nusemtl b\nf 5 6 7 8 9\n";

// The OBJ's quad becomes two triangles and its pentagon three, which is why face_material reads
// {0, 0, 1, 1, 1}. The option -clamp on turns into ClampToEdge wrapping, and the file name is
// still found though it contains a space. Kd fills the colour factor, and d 0.5 becomes its alpha.
TEST(ObjAppearance, MaterialsPerTriangleWithTextureAndFlippedV) {
    TempDir dir;
    write_bytes(dir / "scene.obj", kObj);
    write_bytes(dir / "scene.mtl",
                "newmtl a\nKd 0.5 0.25 1\nmap_Kd -clamp on textures/tex one.png\nnewmtl b\nKd 0.2 0.4 0.6\nd 0.5\n");
    std::filesystem::create_directory(dir / "textures");
    write_bytes(dir / "textures/tex one.png", png_bytes(2, 3, {10, 20, 30, 255}));
    auto r = io::read_obj_appearance(dir / "scene.obj");
    ASSERT_TRUE(r) << io::message(r.error());
    const Appearance& a = r->appearance;
    ASSERT_TRUE(validate_appearance(a, r->loaded.mesh.face_count()));
    ASSERT_EQ(r->loaded.mesh.face_count(), 5u);
    EXPECT_EQ(a.face_material, (std::vector<std::uint32_t>{0, 0, 1, 1, 1}));
    ASSERT_GE(a.materials.size(), 2u);
    EXPECT_TRUE(a.materials[0].has_base_color_texture);
    EXPECT_EQ(a.materials[0].base_color_texture.wrap_u, WrapMode::ClampToEdge);
    EXPECT_EQ(a.materials[0].base_color_factor, (Rgba{0.5f, 0.25f, 1.0f, 1.0f}));
    EXPECT_FALSE(a.materials[1].has_base_color_texture);
    EXPECT_EQ(a.materials[1].base_color_factor, (Rgba{0.2f, 0.4f, 0.6f, 0.5f}));
    ASSERT_EQ(a.images.size(), 1u);
    EXPECT_EQ(a.images[0].width, 2u);
    EXPECT_EQ(a.images[0].height, 3u);
    // vt (0, 0) is the image's bottom-left: v counted from the top row is 1.
    ASSERT_EQ(a.corner_uvs.size(), 1u);
    EXPECT_EQ(a.corner_uvs[0][0], (Uv{0.0f, 1.0f}));
    EXPECT_EQ(a.corner_uvs[0][2], (Uv{1.0f, 0.0f}));
}

// Every refusal case has to fail the whole read. The cases cover a parent path, an absolute path,
// a symlink whose target lies outside the folder, a FIFO and a PNG that won't decode. Messages are
// matched as substrings, so the last case checks only its prefix.
TEST(ObjAppearance, NamedFilesOutsideTheFolderOrNotRegularAreRefused) {
    TempDir dir;
    std::filesystem::create_directory(dir / "in");
    write_bytes(dir / "secret.png", png_bytes(1, 1, {1, 2, 3, 255}));
    write_bytes(dir / "outside.mtl", "newmtl a\nKd 1 0 0\n");
    std::filesystem::create_symlink(dir / "secret.png", dir / "in/link.png");
    // mkfifo returns 0 on success; the FIFO gives a path that exists but is not a regular file.
    ASSERT_EQ(::mkfifo((dir / "in/fifo.png").c_str(), 0600), 0);
    struct Case {
        std::string obj_head, mtl, expect;
    };
    const Case cases[] = {
        {"mtllib ../outside.mtl\n", "", "material library ../outside.mtl: outside the file's folder"},
        {"mtllib /etc/passwd\n", "", "material library /etc/passwd: absolute path refused"},
        {"mtllib s.mtl\n", "newmtl a\nmap_Kd ../secret.png\n", "texture ../secret.png: outside the file's folder"},
        {"mtllib s.mtl\n", "newmtl a\nmap_Kd link.png\n", "texture link.png: outside the file's folder"},
        {"mtllib s.mtl\n", "newmtl a\nmap_Kd fifo.png\n", "texture fifo.png: not a regular file"},
        {"mtllib s.mtl\n", "newmtl a\nmap_Kd bad.png\n", "texture bad.png: "},
    };
    // The file starts with a valid PNG signature, so it is taken as a PNG and fails when decoded
    // instead of being refused as an unknown format.
    write_bytes(dir / "in/bad.png", "\x89PNG\r\n\x1a\n broken");
    for (const Case& c : cases) {
        // Each case rewrites both files, and the OBJ's single face always uses material a, so the
        // library and its texture are always looked up.
        write_bytes(dir / "in/s.mtl", c.mtl);
        write_bytes(dir / "in/m.obj", c.obj_head + "v 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl a\nf 1 2 3\n");
        auto r = io::read_obj_appearance(dir / "in/m.obj");
        ASSERT_FALSE(r) << c.expect;
        EXPECT_NE(io::message(r.error()).find(c.expect), std::string::npos) << io::message(r.error());
    }
    // A missing library or texture is only warned about: the material keeps its Kd.
    write_bytes(dir / "in/s.mtl", "newmtl a\nKd 0 1 0\nmap_Kd none.png\n");
    // The mtllib line names two libraries, and the second one does not exist.
    write_bytes(dir / "in/m.obj", "mtllib s.mtl gone.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl a\nf 1 2 3\n");
    auto r = io::read_obj_appearance(dir / "in/m.obj");
    ASSERT_TRUE(r) << io::message(r.error());
    EXPECT_FALSE(r->appearance.materials[0].has_base_color_texture);
    EXPECT_EQ(r->appearance.materials[0].base_color_factor, (Rgba{0.0f, 1.0f, 0.0f, 1.0f}));
}

// Covers three ways a texture can be stored: a buffer view inside the GLB, a data URI in the
// embedded .gltf, and a file next to the external .gltf.
TEST(GltfAppearance, TexturesEmbeddedAsViewOrDataUriOrBesideTheFile) {
    const std::string data = CORVANE_TEST_DATA;
    TempDir dir;
    for (const char* f : {"BoxTextured.gltf", "BoxTextured0.bin"}) {
        std::filesystem::copy_file(data + "/box_external/" + f, dir / f);
    }
    // Without its image file the external box reads untextured (with a warning).
    auto bare = io::read_gltf_appearance(dir / "BoxTextured.gltf", nullptr);
    ASSERT_TRUE(bare) << io::message(bare.error());
    EXPECT_TRUE(bare->appearance.images.empty());
    // The image is written under the name the external .gltf refers to, so the third read in the
    // loop now finds its texture.
    write_bytes(dir / "CesiumLogoFlat.png", png_bytes(4, 4, {200, 100, 50, 255}));
    for (const std::string& name : {data + "/BoxTextured.glb", data + "/BoxTexturedEmbedded.gltf",
                                   (dir / "BoxTextured.gltf").string()}) {
        auto r = io::read_gltf_appearance(name, nullptr);
        ASSERT_TRUE(r) << name << ": " << io::message(r.error());
        const Appearance& a = r->appearance;
        EXPECT_TRUE(validate_appearance(a, r->loaded.mesh.face_count())) << name;
        ASSERT_EQ(a.images.size(), 1u) << name;
        EXPECT_GT(a.images[0].texel_count(), 0u) << name;
        ASSERT_FALSE(a.face_material.empty()) << name;
        for (const std::uint32_t m : a.face_material) EXPECT_TRUE(a.materials[m].has_base_color_texture) << name;
    }
}

// The buffer holds 48 bytes of positions (4 x 3 floats), then 64 bytes of colours at offset 48 (4
// x 4 floats), then 12 bytes of indices at offset 112 (6 unsigned shorts), 124 in all, matching
// byteLength. In glTF, componentType 5126 is float and 5123 is unsigned short.
TEST(GltfAppearance, VertexColoursAndFactorsReachTheBake) {
    // A flat square (two triangles) with COLOR_0 red at every vertex and baseColorFactor half grey:
    // the surface colour is their product everywhere.
    TempDir dir;
    std::string bin;
    const float pos[4][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    const float col[4][4] = {{1, 0, 0, 1}, {1, 0, 0, 1}, {1, 0, 0, 1}, {1, 0, 0, 1}};
    const std::uint16_t idx[6] = {0, 1, 2, 0, 2, 3};
    bin.append(reinterpret_cast<const char*>(pos), sizeof pos);
    bin.append(reinterpret_cast<const char*>(col), sizeof col);
    bin.append(reinterpret_cast<const char*>(idx), sizeof idx);
    write_bytes(dir / "sq.bin", bin);
    write_bytes(dir / "sq.gltf", R"({"asset":{"version":"2.0"},"buffers":[{"uri":"sq.bin","byteLength":124}],
      "bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":48},{"buffer":0,"byteOffset":48,"byteLength":64},
                     {"buffer":0,"byteOffset":112,"byteLength":12}],
      "accessors":[{"bufferView":0,"componentType":5126,"count":4,"type":"VEC3","min":[0,0,0],"max":[1,1,0]},
                   {"bufferView":1,"componentType":5126,"count":4,"type":"VEC4"},
                   {"bufferView":2,"componentType":5123,"count":6,"type":"SCALAR"}],
      "materials":[{"pbrMetallicRoughness":{"baseColorFactor":[0.5,0.5,0.5,1]}}],
      "meshes":[{"primitives":[{"attributes":{"POSITION":0,"COLOR_0":1},"indices":2,"material":0}]}],
      "nodes":[{"mesh":0}],"scenes":[{"nodes":[0]}],"scene":0})");
    auto r = io::read_gltf_appearance(dir / "sq.gltf", nullptr);
    ASSERT_TRUE(r) << io::message(r.error());
    ASSERT_EQ(r->loaded.mesh.face_count(), 2u);
    for (std::size_t f = 0; f < 2; ++f) {
        // Every vertex has the same colour, so any point on the face gives red 1 times the factor
        // 0.5, which is (0.5, 0, 0).
        const Rgba c = surface_color(r->appearance, f, {0.2, 0.3, 0.5});
        EXPECT_FLOAT_EQ(c[0], 0.5f);
        EXPECT_FLOAT_EQ(c[1], 0.0f);
        EXPECT_FLOAT_EQ(c[2], 0.0f);
    }
}

// The proxy is a coarser box that is slightly larger than the input. A single constant Kd must
// bake to that colour on every covered texel, and every writer must then produce a file that reads
// back.
TEST(BakedWriters, ConstantKdBakesToThatColourAndEveryFormatWritesItsFiles) {
    TempDir dir;
    const Mesh box = testing_support::grid_box(4, 1.0);
    // The input: the box as OBJ with one Kd colour.
    std::string obj = "mtllib c.mtl\nusemtl c\n";
    for (const Vec3& p : box.positions()) obj += fmt::format("v {} {} {}\n", p.x, p.y, p.z);
    // OBJ indices start at 1, so each zero-based triangle index is shifted up by one.
    for (const Triangle& t : box.indices()) obj += fmt::format("f {} {} {}\n", t[0] + 1, t[1] + 1, t[2] + 1);
    write_bytes(dir / "c.obj", obj);
    write_bytes(dir / "c.mtl", "newmtl c\nKd 0.2 0.4 0.6\n");
    auto input = io::read_obj_appearance(dir / "c.obj");
    ASSERT_TRUE(input) << io::message(input.error());
    const Mesh proxy = testing_support::grid_box(3, 1.05);
    AtlasSettings as;
    as.size = 64;
    const Atlas atlas = build_atlas(proxy.positions(), proxy.indices(), as);
    auto baked = bake_textures(proxy.positions(), proxy.indices(), atlas, input->loaded.mesh.positions(),
                               input->loaded.mesh.indices(), input->appearance);
    ASSERT_TRUE(baked);
    // The baked base colour holds sRGB bytes, so the linear Kd values are encoded before they are
    // compared.
    const std::uint8_t want[3] = {linear_to_srgb(0.2f), linear_to_srgb(0.4f), linear_to_srgb(0.6f)};
    std::size_t covered = 0;
    for (std::size_t i = 0; i < baked->covered.size(); ++i) {
        if (!baked->covered[i]) continue;
        ++covered;
        for (int c = 0; c < 3; ++c) ASSERT_EQ(baked->base_color.rgba[4 * i + c], want[c]) << i;
    }
    // More than a quarter of the 64 x 64 = 4096 texels, that is more than 1024, must be covered.
    EXPECT_GT(covered, 64u * 64u / 4);

    for (const char* name : {"p.glb", "p.usda", "p.usd", "p.obj"}) {
        ASSERT_TRUE(io::save_baked(dir / name, proxy, *baked)) << name;
        // Each side file that baked_side_files lists for the name has to exist as a regular file
        // after the save.
        for (const auto& side : io::baked_side_files(dir / name)) EXPECT_TRUE(std::filesystem::is_regular_file(side)) << side;
        // Our own readers take the files back with the proxy's triangles.
        auto back = io::load_mesh(dir / name);
        ASSERT_TRUE(back) << name << ": " << io::message(back.error());
        EXPECT_EQ(back->mesh.face_count(), proxy.face_count()) << name;
    }
    // The .mtl written beside p.obj names its textures from the file's stem.
    EXPECT_NE(read_bytes(dir / "p.mtl").find("map_Kd p_basecolor.png\nnorm p_normal.png\n"), std::string::npos);
    // A .usdc name is refused as UnsupportedFormat, and no file is left behind.
    auto refused = io::save_baked(dir / "p.usdc", proxy, *baked);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, io::MeshIoErrorKind::UnsupportedFormat);
    EXPECT_FALSE(std::filesystem::exists(dir / "p.usdc"));
}

}  // namespace
}  // namespace corvane
