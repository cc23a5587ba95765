// Tests of the glTF reader (sample files, constructed documents, hostile accessors) and of the
// byte-exact GLB writer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "allocation_counter.hpp"
#include "io/file_bytes.hpp"

#include "io/gltf.hpp"
#include "io/mesh_io.hpp"
#include "io_test_support.hpp"

namespace corvane::io {
namespace {

using test::error_message;
using test::TempDir;

// Encodes v as four little-endian bytes by shifting, so the result does not depend on the host's
// byte order; for example 2 becomes 02 00 00 00.
std::string u32le(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
}

// The GLB container around a JSON text and binary data, as the writer must produce it.
std::string glb(const std::string& json, const std::string& bin) {
    // GLB requires the JSON chunk to end on a four-byte boundary, padded with spaces; a 101-byte
    // text gets three spaces and becomes 104 bytes.
    std::string padded = json;
    while (padded.size() % 4 != 0) padded += ' ';
    // The total length counts the 12-byte file header and the two 8-byte chunk headers (28 bytes)
    // plus both payloads, so 104 bytes of JSON and 48 bytes of data give 180. The binary data is
    // not padded here; every caller in this file passes a length that is a multiple of four.
    std::string out = "glTF" + u32le(2) + u32le(static_cast<std::uint32_t>(28 + padded.size() + bin.size())) +
                      u32le(static_cast<std::uint32_t>(padded.size())) + "JSON" + padded;
    // The BIN chunk is written even when bin is empty, as the empty-mesh expectation requires; its
    // type is built with an explicit length of 4 because a plain literal would stop at its NUL
    // byte.
    return out + u32le(static_cast<std::uint32_t>(bin.size())) + std::string("BIN\0", 4) + bin;
}

// Appends the four in-memory bytes of each float in order, giving packed float data such as three
// VEC3 vertices in 36 bytes.
std::string f32s(std::initializer_list<float> values) {
    std::string s;
    for (float f : values) s.append(reinterpret_cast<const char*>(&f), 4);
    return s;
}

// Packs each value as a little-endian 32-bit word, the layout of unsigned-int index data; {0, 1,
// 2} yields 12 bytes.
std::string u32s(std::initializer_list<std::uint32_t> values) {
    std::string s;
    for (std::uint32_t v : values) s += u32le(v);
    return s;
}

TEST(GlbWrite, OneTriangleIsByteExact) {
    TempDir dir;
    const Mesh tri({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
    ASSERT_TRUE(write_glb(dir / "t.glb", tri).has_value());
    // The expected text fixes key order, number formatting (1, not 1.0) and layout: 36 bytes of
    // positions (3 vertices × 3 floats × 4 bytes), then 12 bytes of indices at byteOffset 36, 48
    // bytes in all.
    const std::string json =
        R"({"asset":{"version":"2.0","generator":"corvane"},"buffers":[{"byteLength":48}],"bufferViews":[)"
        R"({"buffer":0,"byteOffset":0,"byteLength":36,"target":34962},{"buffer":0,"byteOffset":36,"byteLength":12,)"
        R"("target":34963}],"accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","max":[1,1,0],)"
        R"("min":[0,0,0]},{"bufferView":1,"componentType":5125,"count":3,"type":"SCALAR"}],"materials":[{"doubleSided")"
        R"(:true,"pbrMetallicRoughness":{"baseColorFactor":[0.8,0.8,0.8,1.0]}}],"meshes":[{"primitives":[{"attributes")"
        R"(:{"POSITION":0},"indices":1,"material":0}]}],"nodes":[{"mesh":0}],"scenes":[{"nodes":[0]}],"scene":0})";
    // The binary chunk holds the positions as floats, then the indices as 32-bit words, matching
    // the two buffer views.
    EXPECT_EQ(test::read_bytes(dir / "t.glb"), glb(json, f32s({0, 0, 0, 1, 0, 0, 0, 1, 0}) + u32s({0, 1, 2})));
}

TEST(GlbWrite, EmptyMeshIsByteExact) {
    TempDir dir;
    // An empty mesh still gets both views and both accessors, with count 0 and byteLength 0.
    ASSERT_TRUE(write_glb(dir / "e.glb", Mesh()).has_value());
    // The largest finite float, written without an exponent. With no vertices the bounds keep
    // their starting values, max at its negative and min at it, so max lies below min on every
    // axis.
    const std::string big = "340282350000000000000000000000000000000";
    const std::string json =
        R"({"asset":{"version":"2.0","generator":"corvane"},"buffers":[{"byteLength":0}],"bufferViews":[)"
        R"({"buffer":0,"byteOffset":0,"byteLength":0,"target":34962},{"buffer":0,"byteOffset":0,"byteLength":0,)"
        R"("target":34963}],"accessors":[{"bufferView":0,"componentType":5126,"count":0,"type":"VEC3","max":[-)" +
        big + ",-" + big + ",-" + big + R"(],"min":[)" + big + "," + big + "," + big +
        R"(]},{"bufferView":1,"componentType":5125,"count":0,"type":"SCALAR"}],"materials":[{"doubleSided")"
        R"(:true,"pbrMetallicRoughness":{"baseColorFactor":[0.8,0.8,0.8,1.0]}}],"meshes":[{"primitives":[{"attributes")"
        R"(:{"POSITION":0},"indices":1,"material":0}]}],"nodes":[{"mesh":0}],"scenes":[{"nodes":[0]}],"scene":0})";
    EXPECT_EQ(test::read_bytes(dir / "e.glb"), glb(json, ""));
}

TEST(GlbWrite, BoundsSkipNaNAndGltfPathsGetTheBinaryContainer) {
    TempDir dir;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each axis has one NaN, so its bounds come from the other two values: x from 3 and -1, y from
    // 0.1 and 7, z from -2.5 and 0.001.
    const Mesh mesh({{nan, 0.1, -2.5}, {3, nan, 1e-3}, {-1, 7, nan}}, {{0, 1, 2}});
    // Saving under a .gltf name still produces the binary container, as the magic check below
    // requires.
    ASSERT_TRUE(save_mesh(mesh, dir / "m.gltf").has_value());
    const std::string bytes = test::read_bytes(dir / "m.gltf");
    EXPECT_EQ(bytes.substr(0, 4), "glTF");
    EXPECT_NE(bytes.find(R"("max":[3,7,0.001],"min":[-1,0.1,-2.5])"), std::string::npos);
}

// An infinite coordinate has no JSON number: its bound is clamped so the document stays readable.
TEST(GlbWrite, InfiniteCoordinatesKeepTheJsonValid) {
    TempDir dir;
    const double inf = std::numeric_limits<double>::infinity();
    // The max of x comes from infinity and the max of y from 1e300, which lies beyond the float
    // range; both are written as the largest finite float. The max of z is 0 because its only
    // infinity is negative.
    const Mesh mesh({{inf, 0, 0}, {1, 1e300, 0}, {0, 1, -inf}}, {{0, 1, 2}});
    ASSERT_TRUE(write_glb(dir / "i.glb", mesh).has_value());
    EXPECT_NE(test::read_bytes(dir / "i.glb").find(R"("max":[340282350000000000000000000000000000000,)"
                                                   R"(340282350000000000000000000000000000000,0])"),
              std::string::npos);
    // Reading back shows that the position itself is not clamped: the 1e300 coordinate comes back
    // infinite.
    auto back = read_gltf(dir / "i.glb");
    ASSERT_TRUE(back.has_value()) << error_message(back);
    EXPECT_TRUE(std::isinf(back->mesh.positions()[1].y));
}

TEST(GlbRoundTrip, ExactInF32) {
    TempDir dir;
    // A fixed seed keeps the random mesh the same on every run.
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> coord(-50.0, 50.0);
    std::vector<Vec3> positions(4000);
    for (Vec3& p : positions) p = {coord(rng), coord(rng), coord(rng)};
    std::vector<Triangle> triangles(6000);
    // Random corners may repeat a vertex, so degenerate triangles are included; the round trip
    // must keep every triangle unchanged and in order.
    for (Triangle& t : triangles) t = {static_cast<std::uint32_t>(rng() % 4000), static_cast<std::uint32_t>(rng() % 4000),
                                       static_cast<std::uint32_t>(rng() % 4000)};
    ASSERT_TRUE(save_mesh(Mesh(positions, triangles), dir / "r.glb").has_value());
    auto back = load_mesh(dir / "r.glb");
    ASSERT_TRUE(back.has_value()) << error_message(back);
    ASSERT_EQ(back->mesh.vertex_count(), positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        for (std::size_t a = 0; a < 3; ++a) {
            // Positions are stored as 32-bit floats, so each coordinate must come back exactly
            // equal to its double rounded to float and widened again.
            ASSERT_EQ(back->mesh.positions()[i][a], static_cast<double>(static_cast<float>(positions[i][a])));
        }
    }
    EXPECT_TRUE(std::equal(triangles.begin(), triangles.end(), back->mesh.indices().begin()));
    // A mesh without texture coordinates or normals yields neither corner array.
    EXPECT_FALSE(back->corner_uvs.has_value());
    EXPECT_FALSE(back->corner_normals.has_value());
}

TEST(GltfRead, SampleModels) {
    struct Case {
        const char* file;
        std::uint64_t vertices, triangles;
    };
    // Expected counts per file; the first three are the same box in binary, embedded-data and
    // external-buffer form.
    const Case cases[] = {
        {"BoxTextured.glb", 24, 12},
        {"BoxTexturedEmbedded.gltf", 24, 12},
        {"box_external/BoxTextured.gltf", 24, 12},
        {"2CylinderEngine.glb", 55843, 75730},
    };
    std::vector<Vec3> box;
    for (const Case& c : cases) {
        auto r = load_mesh(test::data_path(c.file));
        ASSERT_TRUE(r.has_value()) << c.file << ": " << error_message(r);
        EXPECT_EQ(r->mesh.vertex_count(), c.vertices) << c.file;
        EXPECT_EQ(r->mesh.face_count(), c.triangles) << c.file;
        if (c.vertices == 24) {
            // The box has normals and texture coordinates; its three encodings agree.
            ASSERT_TRUE(r->corner_uvs && r->corner_normals);
            // 36 corners: 12 triangles of 3 corners each.
            EXPECT_EQ(r->corner_uvs->size(), 36u);
            EXPECT_EQ(r->corner_normals->size(), 36u);
            const std::vector<Vec3> p(r->mesh.positions().begin(), r->mesh.positions().end());
            // The first box read becomes the reference; each later encoding must match it exactly,
            // vertex for vertex and in order.
            if (box.empty()) box = p;
            EXPECT_EQ(p, box) << c.file;
            // Untransformed: the box spans -0.5 to 0.5 in its mesh space.
            for (const Vec3& v : p) EXPECT_EQ(std::fabs(v.x), 0.5);
        }
    }
}

// Builds .gltf documents with an external buffer file, accessor by accessor.
class DocumentBuilder {
public:
    // Appends the bytes as a new buffer view and an accessor over them; returns the accessor.
    int add(const std::string& bytes, int component_type, std::size_t count, const char* type,
            const std::string& extra = "") {
        // Each view starts where the data ended, which the padding below keeps at a multiple of
        // four, so float and integer views stay aligned; the view's byteLength is the unpadded
        // size.
        const std::size_t offset = bin_.size();
        bin_ += bytes;
        while (bin_.size() % 4 != 0) bin_ += '\0';
        views_.push_back(R"({"buffer":0,"byteOffset":)" + std::to_string(offset) + R"(,"byteLength":)" +
                         std::to_string(bytes.size()) + "}");
        // The new view is the last one, so its index is views_.size() - 1; the accessor index
        // returned can differ from it once add_view or add_accessor have been called on their own.
        return add_accessor(R"({"bufferView":)" + std::to_string(views_.size() - 1) + R"(,"componentType":)" +
                            std::to_string(component_type) + R"(,"count":)" + std::to_string(count) +
                            R"(,"type":")" + type + "\"" + extra + "}");
    }
    // Adds hand-written accessor JSON as it stands, so tests can describe accessors that add would
    // never build.
    int add_accessor(const std::string& json) {
        accessors_.push_back(json);
        return static_cast<int>(accessors_.size()) - 1;
    }
    // Adds a hand-written view, for instance one with a stride or an offset that add never sets.
    int add_view(const std::string& json) {
        views_.push_back(json);
        return static_cast<int>(views_.size()) - 1;
    }

    // Writes the document with the given meshes (and optional nodes) and reads it back.
    Result<LoadedMesh, MeshIoError> read(const TempDir& dir, const std::string& meshes,
                                         const std::string& nodes = "") const {
        // The buffer's byteLength is the padded data size. Both files have fixed names, so each
        // call overwrites the previous document and buffer in dir.
        std::string json = R"({"asset":{"version":"2.0"},"buffers":[{"uri":"b.bin","byteLength":)" +
                           std::to_string(bin_.size()) + R"(}],"bufferViews":[)" + join(views_) +
                           R"(],"accessors":[)" + join(accessors_) + R"(],"meshes":)" + meshes;
        // The nodes key is left out entirely when no nodes are given.
        if (!nodes.empty()) json += R"(,"nodes":)" + nodes;
        json += "}";
        test::write_bytes(dir / "b.bin", bin_);
        test::write_bytes(dir / "doc.gltf", json);
        return read_gltf(dir / "doc.gltf");
    }

private:
    // Joins the parts with commas for a JSON array body; an empty list yields an empty string,
    // giving [].
    static std::string join(const std::vector<std::string>& parts) {
        std::string s;
        for (const std::string& p : parts) s += (s.empty() ? "" : ",") + p;
        return s;
    }
    // All views' data back to back, each padded to four bytes; it is written out as b.bin.
    std::string bin_;
    // JSON text of each view and accessor, in index order.
    std::vector<std::string> views_, accessors_;
};

// glTF componentType codes for float, unsigned byte, unsigned short and unsigned int data.
constexpr int kFloat = 5126, kU8 = 5121, kU16 = 5123, kU32 = 5125;

TEST(GltfRead, PrimitivesAppendWithTheirOwnIndexRules) {
    TempDir dir;
    DocumentBuilder doc;
    // Accessor indices follow the order of the add calls: tri is 0, through strip at 5.
    const int tri = doc.add(f32s({0, 0, 0, 1, 0, 0, 0, 1, 0}), kFloat, 3, "VEC3");
    const int six = doc.add(f32s({0, 0, 1, 1, 0, 1, 0, 1, 1, 0, 0, 2, 1, 0, 2, 0, 1, 2}), kFloat, 6, "VEC3");
    // 16-bit indices that produce the first expected triangle, {2, 1, 0}, over the first three
    // vertices.
    const int idx16 = doc.add(std::string("\x02\x00\x01\x00\x00\x00", 6), kU16, 3, "SCALAR");
    // 8-bit indices; the 7 points past the three vertices of the primitive that uses them.
    const int idx8 = doc.add(std::string("\x00\x01\x07", 3), kU8, 3, "SCALAR");
    // Normalized unsigned bytes map into the range 0 to 1, so 255 reads as 1.
    const int uv8 = doc.add(std::string("\xff\x00\x00\xff\x33\x66", 6), kU8, 3, "VEC2", R"(,"normalized":true)");
    // Four points drawn as a triangle strip (mode 5), which the reader skips: it adds no vertices
    // and no faces.
    const int strip = doc.add(f32s({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}), kFloat, 4, "VEC3");
    const auto a = [](int i) { return std::to_string(i); };
    const std::string meshes =
        R"([{"primitives":[{"attributes":{"POSITION":)" + a(tri) + R"(},"indices":)" + a(idx16) + "}," +
        R"({"attributes":{"POSITION":)" + a(strip) + R"(},"mode":5},)" +
        R"({"attributes":{"POSITION":)" + a(six) + "}}]}," +
        R"({"primitives":[{"attributes":{"POSITION":)" + a(tri) + R"(,"TEXCOORD_0":)" + a(uv8) + R"(},"indices":)" +
        a(idx8) + "}]}]";
    // The last mesh is referenced by two transformed nodes and still read once, untransformed.
    auto r = doc.read(dir, meshes, R"([{"mesh":1,"translation":[5,0,0]},{"mesh":1,"scale":[2,2,2]}])");
    ASSERT_TRUE(r.has_value()) << error_message(r);
    // 12 vertices: 3 from the indexed triangle, 6 from the unindexed primitive and 3 from the
    // second mesh; the strip adds none.
    EXPECT_EQ(r->mesh.vertex_count(), 12u);
    // Each primitive's indices are shifted by the count of vertices read before it: the unindexed
    // one gets 3 to 8 in order, and the second mesh's 0, 1, 7 become 9, 10, 16, so the
    // out-of-range index is kept rather than its face dropped.
    const std::vector<Triangle> expected = {{2, 1, 0}, {3, 4, 5}, {6, 7, 8}, {9, 10, 16}};
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), r->mesh.indices().begin()));
    EXPECT_EQ(r->mesh.face_count(), 4u);
    // Vertex 9 is the shared accessor's first vertex copied again for the second mesh, with
    // neither node's transform applied.
    EXPECT_EQ(r->mesh.positions()[9], (Vec3{0, 0, 0}));
    // Only the last primitive has texture coordinates (normalized bytes); the corner whose index
    // lies past its vertices gets zeros, as do all corners before it.
    ASSERT_TRUE(r->corner_uvs.has_value());
    // 9 corners precede the last primitive: 3 from the indexed triangle and 6 from the unindexed
    // primitive.
    std::vector<CornerUv> uvs(9, CornerUv{0, 0});
    uvs.insert(uvs.end(), {CornerUv{1, 0}, CornerUv{0, 1}, CornerUv{0, 0}});
    EXPECT_EQ(*r->corner_uvs, uvs);
    EXPECT_FALSE(r->corner_normals.has_value());
}

TEST(GltfRead, NothingToReadIsAnError) {
    TempDir dir;
    DocumentBuilder doc;
    const int strip = doc.add(f32s({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}), kFloat, 4, "VEC3");
    // All three documents must end in this same message.
    const std::string no_meshes = "OBJ parse error: no triangle meshes found in glTF";
    // Only a triangle strip, so no triangle primitive remains.
    EXPECT_EQ(error_message(doc.read(dir, R"([{"primitives":[{"attributes":{"POSITION":)" + std::to_string(strip) +
                                               R"(},"mode":5}]}])")),
              no_meshes);
    // No meshes at all.
    EXPECT_EQ(error_message(doc.read(dir, "[]")), no_meshes);
    // A primitive with normals but no POSITION is not read either.
    EXPECT_EQ(error_message(doc.read(dir, R"([{"primitives":[{"attributes":{"NORMAL":0}}]}])")), no_meshes);
}

// Accessors whose element range leaves their view, or views that leave their buffer, cannot be
// read: the primitive is skipped rather than decoded out of bounds.
TEST(GltfRead, OutOfBoundsAccessorsAreNotRead) {
    TempDir dir;
    const std::string no_meshes = "OBJ parse error: no triangle meshes found in glTF";
    const std::string nine = f32s({0, 0, 0, 1, 0, 0, 0, 1, 0});
    struct Case {
        const char* what;
        std::string accessor;  // over view 0 (36 bytes) unless it names another
        std::string view;      // an extra view, when given
    };
    // View 0 holds 36 bytes and one float VEC3 is 12, so three fit. Count 4 needs 48; count 2^62
    // needs 12 × 2^62 = 3 × 2^64 bytes, which wraps to 0 in 64-bit arithmetic; offset 40 starts
    // past the end; offset 28 leaves 8 bytes; view 1 at offset 8 would end at 44 in a 36-byte
    // buffer; a 4-byte stride is shorter than the 12-byte element.
    const Case cases[] = {
        {"count past the view", R"({"bufferView":0,"componentType":5126,"count":4,"type":"VEC3"})", ""},
        {"huge count", R"({"bufferView":0,"componentType":5126,"count":4611686018427387904,"type":"VEC3"})", ""},
        {"offset past the view", R"({"bufferView":0,"byteOffset":40,"componentType":5126,"count":1,"type":"VEC3"})",
         ""},
        {"offset leaves no full element",
         R"({"bufferView":0,"byteOffset":28,"componentType":5126,"count":1,"type":"VEC3"})", ""},
        {"view past the buffer", R"({"bufferView":1,"componentType":5126,"count":3,"type":"VEC3"})",
         R"({"buffer":0,"byteOffset":8,"byteLength":36})"},
        {"stride below the element", R"({"bufferView":1,"componentType":5126,"count":3,"type":"VEC3"})",
         R"({"buffer":0,"byteLength":36,"byteStride":4})"},
        {"missing view", R"({"bufferView":7,"componentType":5126,"count":3,"type":"VEC3"})", ""},
        {"sparse", R"({"componentType":5126,"count":3,"type":"VEC3","sparse":{"count":1,"indices":)"
                   R"({"bufferView":0,"componentType":5125},"values":{"bufferView":0}}})",
         ""},
        {"wrong type", R"({"bufferView":0,"componentType":5126,"count":3,"type":"VEC2"})", ""},
    };
    for (const Case& c : cases) {
        DocumentBuilder doc;
        // View 0 and accessor 0 are the valid triangle; the extra view becomes view 1 and the
        // case's accessor becomes accessor 1.
        doc.add(nine, kFloat, 3, "VEC3");
        if (!c.view.empty()) doc.add_view(c.view);
        const int bad = doc.add_accessor(c.accessor);
        auto r = doc.read(dir, R"([{"primitives":[{"attributes":{"POSITION":)" + std::to_string(bad) + "}}]}]");
        // Some of these the document library rejects itself; either way nothing is decoded.
        const std::string text = error_message(r);
        // The no-meshes message lacks the "glTF: " prefix, so the prefix check tells a skipped
        // primitive apart from a failure while loading the document.
        EXPECT_TRUE(text == no_meshes || text.rfind("OBJ parse error: glTF: ", 0) == 0) << c.what << ": " << text;
    }

    // Bad index and attribute accessors fall back to the documented defaults instead.
    DocumentBuilder doc;
    const int pos = doc.add(nine, kFloat, 3, "VEC3");
    // 300 32-bit indices need 1200 bytes, but view 0 holds only 36.
    const int bad_idx = doc.add_accessor(R"({"bufferView":0,"componentType":5125,"count":300,"type":"SCALAR"})");
    // 30 float pairs need 240 bytes, also past the view.
    const int bad_uv = doc.add_accessor(R"({"bufferView":0,"componentType":5126,"count":30,"type":"VEC2"})");
    auto r = doc.read(dir, R"([{"primitives":[{"attributes":{"POSITION":)" + std::to_string(pos) +
                               R"(,"TEXCOORD_0":)" + std::to_string(bad_uv) + R"(},"indices":)" +
                               std::to_string(bad_idx) + "}]}]");
    ASSERT_TRUE(r.has_value()) << error_message(r);
    // With its index accessor unreadable the primitive is read unindexed, so its three vertices
    // form {0, 1, 2}.
    EXPECT_EQ(r->mesh.indices()[0], (Triangle{0, 1, 2}));
    EXPECT_FALSE(r->corner_uvs.has_value());
}

TEST(GltfRead, ImportFailuresAreObjParseErrors) {
    TempDir dir;
    // The text after the last colon is the system's error description for the missing file.
    EXPECT_EQ(error_message(read_gltf(dir / "missing.glb")),
              "OBJ parse error: glTF: cannot read file: No such file or directory");
    test::write_bytes(dir / "bad.gltf", "{ not json");
    EXPECT_EQ(error_message(read_gltf(dir / "bad.gltf")).rfind("OBJ parse error: glTF: ", 0), 0u);
    // Five bytes: the magic and one more byte, shorter than the 12-byte header.
    test::write_bytes(dir / "short.glb", "glTF\x02");
    EXPECT_EQ(error_message(read_gltf(dir / "short.glb")), "OBJ parse error: glTF: Too short data size for glTF Binary.");
    // A buffer file that is not a regular file is not read.
    test::write_bytes(dir / "dev.gltf",
                      R"({"asset":{"version":"2.0"},"buffers":[{"uri":"/dev/zero","byteLength":12}],"meshes":[]})");
    // Since the no-meshes error lacks the "glTF: " prefix, this check shows that the document
    // failed while loading its buffer, even though meshes is empty.
    EXPECT_EQ(error_message(read_gltf(dir / "dev.gltf")).rfind("OBJ parse error: glTF: ", 0), 0u);
}

// Deeply nested JSON is refused before it is parsed (the parser would recurse once per level);
// brackets inside strings do not count, and ordinary nesting still loads.
TEST(GltfRead, DeeplyNestedDocumentsAreRefused) {
    TempDir dir;
    const std::string nine = f32s({0, 0, 0, 1, 0, 0, 0, 1, 0});
    const auto document = [](const std::string& extras) {
        return R"({"asset":{"version":"2.0","extras":)" + extras +
               R"(},"buffers":[{"byteLength":36}],"bufferViews":[{"buffer":0,"byteLength":36}],)"
               R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"}],)"
               R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}]})";
    };
    // 200000 levels of arrays inside asset.extras, far past the limit.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    const std::string refused = "OBJ parse error: glTF: JSON nested deeper than 256 levels";
    test::write_bytes(dir / "deep.gltf", document(deep));
    EXPECT_EQ(error_message(read_gltf(dir / "deep.gltf")), refused);
    test::write_bytes(dir / "deep.glb", glb(document(deep), nine));
    // The same limit applies to the JSON chunk of a binary file.
    EXPECT_EQ(error_message(read_gltf(dir / "deep.glb")), refused);
    // Objects count too. This text is also unbalanced, yet the depth message is what comes back,
    // so depth is checked before syntax.
    test::write_bytes(dir / "objects.gltf", document(std::string(300, '{').append("\"a\":{")));
    EXPECT_EQ(error_message(read_gltf(dir / "objects.gltf")), refused);

    // 100 arrays, then a string holding 5000 '[' and an escaped quote followed by '{'. The escaped
    // quote must not end the string, or that '{' would be counted; the real depth stays near 100.
    std::string fine(100, '[');
    fine.append("\"").append(5000, '[').append("\\\"{\"").append(100, ']');
    test::write_bytes(dir / "fine.glb", glb(document(fine), nine));
    auto r = read_gltf(dir / "fine.glb");
    ASSERT_TRUE(r.has_value()) << error_message(r);
    EXPECT_EQ(r->mesh.face_count(), 1u);
}

// A buffer file is opened without blocking and read only up to the buffer's byteLength: longer
// files load, shorter ones, FIFOs, devices and /proc files (which report a size of 0) do not.
TEST(GltfRead, BufferFilesAreReadOnlyToTheirByteLength) {
    TempDir dir;
    const auto document = [](const std::string& uri) {
        return R"({"asset":{"version":"2.0"},"buffers":[{"uri":")" + uri +
               R"(","byteLength":36}],"bufferViews":[{"buffer":0,"byteLength":36}],)"
               R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"}],)"
               R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}]})";
    };
    test::write_bytes(dir / "big.bin", f32s({0, 0, 0, 1, 0, 0, 0, 1, 0}));
    // 256 MiB, zero-filled after the first 36 bytes; the reader must stop at byteLength.
    std::filesystem::resize_file(dir / "big.bin", 256u << 20);  // sparse beyond the 36 bytes
    test::write_bytes(dir / "big.gltf", document("big.bin"));
    {
        corvane::test::CountAllocations counter;
        auto r = read_gltf(dir / "big.gltf");
        ASSERT_TRUE(r.has_value()) << error_message(r);
        EXPECT_EQ(r->mesh.positions()[1], (Vec3{1, 0, 0}));
        // No single allocation reaches 1 MiB, so the file was not read whole.
        EXPECT_LT(counter.largest(), 1u << 20);
    }
    test::write_bytes(dir / "short.bin", f32s({0, 0, 0}));
    // A FIFO with no writer: a blocking open for reading would wait here indefinitely.
    ASSERT_EQ(::mkfifo((dir / "pipe.bin").c_str(), 0600), 0);
    // A file holding 12 of the 36 bytes, a FIFO, a /proc file and a device must each fail while
    // loading the buffer; each pass overwrites doc.gltf.
    for (const char* uri : {"short.bin", "pipe.bin", "/proc/self/status", "/dev/zero"}) {
        test::write_bytes(dir / "doc.gltf", document(uri));
        EXPECT_EQ(error_message(read_gltf(dir / "doc.gltf")).rfind("OBJ parse error: glTF: ", 0), 0u) << uri;
    }
    EXPECT_EQ(read_file_prefix(dir / "pipe.bin", 4).error(), "not a regular file");
    // Asking for 13 bytes of a 12-byte file fails; asking for exactly 12 succeeds.
    EXPECT_EQ(read_file_prefix(dir / "short.bin", 13).error(), "file shorter than the buffer's byteLength");
    EXPECT_EQ(read_file_prefix(dir / "short.bin", 12)->size(), 12u);
}

// Many primitives sharing one accessor: the reader reserves each output once (no copy per
// primitive), and a caller that drops corner attributes never gets them built.
TEST(GltfRead, ManyPrimitivesCostLinearMemory) {
    TempDir dir;
    DocumentBuilder doc;
    std::vector<float> coords;
    // Coordinates 0 to 899 make 300 vertices of three floats; the same bytes serve as both
    // positions and normals.
    for (int i = 0; i < 3 * 300; ++i) coords.push_back(static_cast<float>(i));
    std::string bytes(reinterpret_cast<const char*>(coords.data()), coords.size() * 4);
    const int pos = doc.add(bytes, kFloat, 300, "VEC3");
    const int nrm = doc.add(bytes, kFloat, 300, "VEC3");
    std::string prims;
    const std::string one = R"({"attributes":{"POSITION":)" + std::to_string(pos) + R"(,"NORMAL":)" +
                            std::to_string(nrm) + "}}";
    // 400 unindexed primitives, all naming the same two accessors.
    for (int i = 0; i < 400; ++i) prims += (i ? "," : "") + one;
    const std::string meshes = R"([{"primitives":[)" + prims + "]}]";
    // Each primitive copies its 300 vertices, and without indices every vertex is one corner:
    // 120000 of each, 40000 triangles.
    const std::size_t vertices = 400 * 300, corners = 400 * 300;
    // Bytes of the output mesh itself: positions plus triangles.
    const std::size_t output = vertices * sizeof(Vec3) + corners / 3 * sizeof(Triangle);
    {
        corvane::test::CountAllocations counter;
        auto r = doc.read(dir, meshes);
        ASSERT_TRUE(r.has_value()) << error_message(r);
        EXPECT_EQ(r->mesh.vertex_count(), vertices);
        ASSERT_TRUE(r->corner_normals.has_value());
        EXPECT_EQ(r->corner_normals->size(), corners);
        // The last corner is the last vertex of the shared accessor, with coordinates 897, 898 and
        // 899.
        EXPECT_EQ((*r->corner_normals)[corners - 1], (Vec3{897, 898, 899}));
        // All allocations together must stay within twice the output plus the corner normals.
        EXPECT_LT(counter.total(), 2 * (output + corners * sizeof(Vec3)));
    }
    {
        corvane::test::CountAllocations counter;
        // Reuses doc.gltf and b.bin from the block above; with corner attributes turned off the
        // normals are not built, so the budget shrinks to twice the output.
        auto r = load_mesh(dir / "doc.gltf", /*corner_attributes=*/false);
        ASSERT_TRUE(r.has_value()) << error_message(r);
        EXPECT_FALSE(r->corner_normals.has_value());
        EXPECT_EQ(r->mesh.face_count(), corners / 3);
        EXPECT_LT(counter.total(), 2 * output);
    }
}

// Every prefix and a spread of byte-flipped copies of small GLB files load or fail with an error.
TEST(GltfRead, TruncatedAndCorruptedFilesNeverCrash) {
    TempDir dir;
    // Two triangles sharing an edge, written by the writer under test.
    const Mesh quad({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 3}});
    ASSERT_TRUE(write_glb(dir / "quad.glb", quad).has_value());
    for (const std::string& original : {test::read_bytes(dir / "quad.glb"), test::read_bytes(test::data_path("BoxTextured.glb"))}) {
        const auto check = [&](const std::string& bytes) {
            test::write_bytes(dir / "t.glb", bytes);
            auto r = read_gltf(dir / "t.glb");
            // Success is allowed; a failure must carry a non-empty message, and a crash ends the
            // test run.
            if (!r) {
                ASSERT_FALSE(message(r.error()).empty());
            }
        };
        // Every prefix, from the empty file up to the whole file.
        for (std::size_t n = 0; n <= original.size(); ++n) check(original.substr(0, n));
        std::mt19937 rng(17);
        for (int i = 0; i < 400; ++i) {
            std::string flipped = original;
            // Overwrites one random byte with a random value; the value can equal the old one, so
            // some copies are unchanged.
            flipped[rng() % flipped.size()] = static_cast<char>(rng());
            check(flipped);
        }
    }
}

}  // namespace
}  // namespace corvane::io
