// Tests of the glTF scene reader on documents built here: node hierarchies with matrix and TRS
// transforms, instancing, mirrored instances (winding and normals), quantized, meshopt- and
// draco-compressed primitives, and the refusals (cycles, depth, extensions, bad indices).
#include <gtest/gtest.h>

#include <draco/compression/encode.h>
#include <draco/mesh/triangle_soup_mesh_builder.h>
#include <meshoptimizer.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "io/gltf.hpp"
#include "io/scene.hpp"
#include "io_test_support.hpp"

namespace corvane::io {
namespace {

using test::error_message;
using test::TempDir;

// The elements' bytes as they lie in memory, count times sizeof(T); three floats give 12 bytes.
template <class T>
std::string bytes_of(const std::vector<T>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

// A document under construction: one binary buffer with its views and accessors; written as a
// .gltf with an external buffer, or as .glb.
class Doc {
public:
    // Appends the bytes to the one buffer and pads it with zeros to a multiple of 4, so the next
    // view starts 4-aligned; byteLength keeps the unpadded size. Six bytes at offset 0 grow the
    // buffer to 8, and the next view starts at 8. The extra text, if given, must begin with a
    // comma. Returns the new view's index.
    int view(const std::string& bytes, const std::string& extra = "") {
        const std::size_t offset = bin_.size();
        bin_ += bytes;
        while (bin_.size() % 4 != 0) bin_ += '\0';
        views_.push_back(R"({"buffer":0,"byteOffset":)" + std::to_string(offset) + R"(,"byteLength":)" +
                         std::to_string(bytes.size()) + extra + "}");
        return static_cast<int>(views_.size()) - 1;
    }
    // Adds an accessor over the given view and returns its index; the extra text must begin with a
    // comma.
    int accessor(int view, int component_type, std::size_t count, const char* type, const std::string& extra = "") {
        accessors_.push_back(R"({"bufferView":)" + std::to_string(view) + R"(,"componentType":)" +
                             std::to_string(component_type) + R"(,"count":)" + std::to_string(count) +
                             R"(,"type":")" + type + "\"" + extra + "}");
        return static_cast<int>(accessors_.size()) - 1;
    }
    // A new view holding the bytes, plus an accessor over it; returns the accessor's index.
    int add(const std::string& bytes, int component_type, std::size_t count, const char* type,
            const std::string& extra = "") {
        return accessor(view(bytes), component_type, count, type, extra);
    }
    // An accessor given as its whole JSON object.
    int raw_accessor(const std::string& object) {
        // Accessors keep their order, so the returned index is the one a primitive must name.
        accessors_.push_back(object);
        return static_cast<int>(accessors_.size()) - 1;
    }
    // Returns a copy, so later views added to the document do not change it.
    std::string bin() const { return bin_; }

    // The document with `rest` (meshes, nodes, scenes, ...: JSON members without braces).
    std::string json(const std::string& rest, const std::string& buffers_extra = "") const {
        // Buffer 0 is b.bin, with byteLength equal to the buffer size at this call. buffers_extra
        // adds further buffers after buffer 0 and must begin with a comma. rest must not begin
        // with a comma, because the text written before it already ends in one.
        return R"({"asset":{"version":"2.0"},"buffers":[{"uri":"b.bin","byteLength":)" + std::to_string(bin_.size()) +
               "}" + buffers_extra + R"(],"bufferViews":[)" + join(views_) + R"(],"accessors":[)" + join(accessors_) +
               "]," + rest + "}";
    }
    // Writes b.bin and doc.gltf into the directory and reads them back. Each call overwrites both
    // files, so a later read of doc.gltf sees the last document written.
    Result<LoadedMesh, MeshIoError> read(const TempDir& dir, const std::string& rest, SceneInfo* info = nullptr,
                                         const std::string& buffers_extra = "") const {
        test::write_bytes(dir / "b.bin", bin_);
        test::write_bytes(dir / "doc.gltf", json(rest, buffers_extra));
        return read_gltf_scene(dir / "doc.gltf", info);
    }

private:
    // Joins with commas; an empty list gives an empty string, so the arrays print as [].
    static std::string join(const std::vector<std::string>& parts) {
        std::string s;
        for (const std::string& p : parts) s += (s.empty() ? "" : ",") + p;
        return s;
    }
    // One binary buffer, with every view padded to 4 bytes; the views and accessors are kept as
    // JSON object texts.
    std::string bin_;
    std::vector<std::string> views_, accessors_;
};

// glTF component-type codes for 32-bit float, unsigned short and unsigned int.
constexpr int kFloat = 5126, kUShort = 5123, kUInt = 5125;

// A unit right-angled tetrahedron with outward winding, flat per-corner normals and UVs (each
// face has its own three vertices).
struct Tetra {
    // Twelve corners: 36 position floats, 36 normal floats, 24 UV floats, and indices 0..11 in
    // order.
    std::vector<float> positions, normals, uvs;
    std::vector<std::uint32_t> indices;
    Tetra() {
        // Corner points: the origin and the three unit axes. Each face's order makes (b - a) x (c
        // - a) point away from the solid; for face {0, 2, 1}, u = (0,1,0) and v = (1,0,0) give
        // (0,0,-1), outward through the z = 0 face.
        const float p[4][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        const int faces[4][3] = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
        for (const auto& f : faces) {
            float n[3];
            const float* a = p[f[0]];
            const float* b = p[f[1]];
            const float* c = p[f[2]];
            const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
            // Cross product of the two edges. The slanted face {1, 2, 3} gives (1,1,1), which the
            // division by its length sqrt(3) makes unit.
            n[0] = u[1] * v[2] - u[2] * v[1];
            n[1] = u[2] * v[0] - u[0] * v[2];
            n[2] = u[0] * v[1] - u[1] * v[0];
            const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            for (int k = 0; k < 3; ++k) {
                // The index is the number of corners written so far, so no corner is shared
                // between faces.
                indices.push_back(static_cast<std::uint32_t>(positions.size() / 3));
                positions.insert(positions.end(), p[f[k]], p[f[k]] + 3);
                normals.insert(normals.end(), {n[0] / len, n[1] / len, n[2] / len});
                // u is the corner's slot (0, 0.5, 1) and v is its point number times 0.25, so a
                // reordered or dropped corner changes the UVs seen.
                uvs.insert(uvs.end(), {static_cast<float>(k) * 0.5f, static_cast<float>(f[k]) * 0.25f});
            }
        }
    }
    // The primitive's attributes JSON, with its accessors added to the document.
    std::string primitive(Doc& doc) const {
        // POSITION accessors carry min and max in glTF; 12 is the corner count, not the four
        // distinct points.
        const int pos = doc.add(bytes_of(positions), kFloat, 12, "VEC3", R"(,"min":[0,0,0],"max":[1,1,1])");
        const int nrm = doc.add(bytes_of(normals), kFloat, 12, "VEC3");
        const int uv = doc.add(bytes_of(uvs), kFloat, 12, "VEC2");
        const int idx = doc.add(bytes_of(indices), kUInt, 12, "SCALAR");
        return R"({"attributes":{"POSITION":)" + std::to_string(pos) + R"(,"NORMAL":)" + std::to_string(nrm) +
               R"(,"TEXCOORD_0":)" + std::to_string(uv) + R"(},"indices":)" + std::to_string(idx) + "}";
    }
};


// Sums a . (b x c) / 6 over the triangles: the signed volume enclosed, positive when faces wind
// outward. The unit tetrahedron gives 1/6, and a uniform scale of 2 multiplies it by 8.
double signed_volume(const Mesh& m) {
    double v = 0;
    for (const Triangle& t : m.indices()) {
        v += dot(m.positions()[t[0]], cross(m.positions()[t[1]], m.positions()[t[2]])) / 6;
    }
    return v;
}

// Every corner normal is unit length and points along its face's geometric normal, and every
// corner UV is one of the tetrahedron's.
void expect_outward_unit_normals(const LoadedMesh& r) {
    ASSERT_TRUE(r.corner_normals.has_value());
    ASSERT_EQ(r.corner_normals->size(), 3 * r.mesh.face_count());
    for (std::size_t t = 0; t < r.mesh.face_count(); ++t) {
        const Triangle& tri = r.mesh.indices()[t];
        const Vec3 a = r.mesh.positions()[tri[0]], b = r.mesh.positions()[tri[1]], c = r.mesh.positions()[tri[2]];
        // The geometric normal comes from the winding, so a mirrored instance whose winding was
        // not flipped back makes the dot product below come out near -1.
        Vec3 g = cross(b - a, c - a);
        const double len = std::sqrt(dot(g, g));
        g = g * (1 / len);
        for (std::size_t k = 0; k < 3; ++k) {
            const Vec3 n = (*r.corner_normals)[3 * t + k];
            EXPECT_NEAR(dot(n, n), 1.0, 1e-9);
            // A dot product near 1 between two unit vectors means they point the same way.
            EXPECT_NEAR(dot(n, g), 1.0, 1e-5) << "triangle " << t;
        }
    }
}

// Wraps member text into a node object.
std::string node_json(const std::string& fields) { return "{" + fields + "}"; }

// Scene 0 lists roots 0 and 3, so node 4 is never reached: four instances of 12 vertices and 4
// faces each.
TEST(GltfScene, HierarchyTransformsAndInstancing) {
    TempDir dir;
    Doc doc;
    const Tetra tet;
    const std::string prim = tet.primitive(doc);
    // Node 0 (root, TRS: translate 10 on x, scale 2) has child 1 (matrix: translate 0,5,0) and
    // child 2 (rotation 90 degrees about z); node 3 is a second root placing the same mesh at -5 on
    // x, and node 4 is not in the default scene.
    const std::string rest = R"("meshes":[{"primitives":[)" + prim + R"(]}],"nodes":[)" +
                             node_json(R"("mesh":0,"translation":[10,0,0],"scale":[2,2,2],"children":[1,2])") + "," +
                             node_json(R"("mesh":0,"matrix":[1,0,0,0, 0,1,0,0, 0,0,1,0, 0,5,0,1])") + "," +
                             node_json(R"("mesh":0,"rotation":[0,0,0.7071067811865476,0.7071067811865476])") + "," +
                             node_json(R"("mesh":0,"translation":[-5,0,0])") + "," +
                             node_json(R"("mesh":0,"translation":[100,0,0])") +
                             R"(],"scenes":[{"nodes":[0,3]}],"scene":0)";
    SceneInfo info;
    auto r = doc.read(dir, rest, &info);
    ASSERT_TRUE(r.has_value()) << error_message(r);
    EXPECT_EQ(info.mesh_instances, 4u);
    EXPECT_EQ(info.distinct_meshes, 1u);
    EXPECT_EQ(info.nodes, 4u);
    ASSERT_EQ(r->mesh.vertex_count(), 48u);
    ASSERT_EQ(r->mesh.face_count(), 16u);
    // The tip (0,0,1) of each instance, in document order of the walk: 0, 1, 2, then 3.
    const Vec3 tips[4] = {{10, 0, 2}, {10, 10, 2}, {10, 0, 2}, {-5, 0, 1}};
    const Vec3 x_corner[4] = {{12, 0, 0}, {12, 10, 0}, {10, 2, 0}, {-4, 0, 0}};
    // Instance k occupies vertices 12k to 12k+11.
    for (std::size_t k = 0; k < 4; ++k) {
        // Vertex 5 is the tip of face 1 (corner 2); vertex 4 is its (1,0,0) corner.
        EXPECT_EQ(r->mesh.positions()[12 * k + 5], tips[k]) << k;
        const Vec3 p = r->mesh.positions()[12 * k + 4];
        // A tolerance because the rotation's quaternion components are rounded.
        EXPECT_NEAR(p.x, x_corner[k].x, 1e-12);
        EXPECT_NEAR(p.y, x_corner[k].y, 1e-12);
        EXPECT_NEAR(p.z, x_corner[k].z, 1e-12);
    }
    // Three instances under node 0's scale of 2 (8/6 each) and one unscaled (1/6).
    EXPECT_NEAR(signed_volume(r->mesh), (8 + 8 + 8 + 1) / 6.0, 1e-9);
    expect_outward_unit_normals(*r);
    ASSERT_TRUE(r->corner_uvs.has_value());
    for (std::size_t k = 0; k < r->corner_uvs->size(); ++k) {
        // Instance transforms leave UVs alone, so every block of 12 corners repeats the
        // tetrahedron's UVs.
        EXPECT_EQ((*r->corner_uvs)[k], (CornerUv{tet.uvs[2 * (k % 12)], tet.uvs[2 * (k % 12) + 1]})) << k;
    }

    // Without a default scene, every root node: 0 (with its children), 3 and 4.
    auto roots = doc.read(dir, rest.substr(0, rest.find(R"(,"scenes")")), &info);
    ASSERT_TRUE(roots.has_value()) << error_message(roots);
    EXPECT_EQ(info.mesh_instances, 5u);
    EXPECT_EQ(roots->mesh.face_count(), 20u);
}

// A mirrored instance (negative determinant, also under non-uniform scale) keeps its faces and
// normals outward: the winding is flipped back and normals go through the inverse transpose.
TEST(GltfScene, MirroredAndSkewedInstancesStayOutward) {
    TempDir dir;
    Doc doc;
    const Tetra tet;
    const std::string prim = tet.primitive(doc);
    const std::string rest = R"("meshes":[{"primitives":[)" + prim + R"(]}],"nodes":[)" +
                             node_json(R"("mesh":0,"scale":[-1,3,0.5])") + "," +
                             node_json(R"("mesh":0,"matrix":[1,0,0,0, 2,1,0,0, 0,0,-1,0, 0,0,0,1])") + "," +
                             node_json(R"("mesh":0,"scale":[4,1,1])") + R"(])";
    auto r = doc.read(dir, rest);
    ASSERT_TRUE(r.has_value()) << error_message(r);
    ASSERT_EQ(r->mesh.face_count(), 12u);
    // The first instance alone: the first 12 vertices and 4 faces.
    const Mesh first(std::vector<Vec3>(r->mesh.positions().begin(), r->mesh.positions().begin() + 12),
                     std::vector<Triangle>(r->mesh.indices().begin(), r->mesh.indices().begin() + 4));
    EXPECT_NEAR(signed_volume(first), 1.5 / 6, 1e-9);
    EXPECT_NEAR(signed_volume(r->mesh), (1.5 + 1 + 4) / 6, 1e-9);
    expect_outward_unit_normals(*r);
}

// KHR_mesh_quantization: positions as unsigned shorts with a node scale, normals as normalized
// bytes, UVs as normalized unsigned shorts, indices as unsigned shorts.
TEST(GltfScene, QuantizedAttributes) {
    TempDir dir;
    Doc doc;
    // 1000 under the node scale 0.001 gives 1.0.
    const std::vector<std::uint16_t> pos = {0, 0, 0, 1000, 0, 0, 0, 1000, 0};
    // Each normal takes four bytes, three components and a zero pad, to match the view's
    // byteStride of 4.
    const std::vector<std::int8_t> nrm = {0, 0, 127, 0, 0, 0, 127, 0, 0, 0, 127, 0};
    const std::vector<std::uint16_t> uv = {0, 0, 65535, 0, 0, 65535};
    const std::vector<std::uint16_t> idx = {0, 1, 2};
    const int p = doc.add(bytes_of(pos), kUShort, 3, "VEC3");
    // 5120 is the signed byte type; normalized 127 reads as exactly 1.
    const int n = doc.accessor(doc.view(bytes_of(nrm), R"(,"byteStride":4)"), 5120, 3, "VEC3", R"(,"normalized":true)");
    // Normalized 65535 reads as exactly 1.
    const int t = doc.add(bytes_of(uv), kUShort, 3, "VEC2", R"(,"normalized":true)");
    const int i = doc.add(bytes_of(idx), kUShort, 3, "SCALAR");
    // The extension is listed as required, so a reader that could not decode these types would
    // refuse the document.
    const std::string rest = R"("extensionsUsed":["KHR_mesh_quantization"],"extensionsRequired":["KHR_mesh_quantization"],)"
                             R"("meshes":[{"primitives":[{"attributes":{"POSITION":)" +
                             std::to_string(p) + R"(,"NORMAL":)" + std::to_string(n) + R"(,"TEXCOORD_0":)" +
                             std::to_string(t) + R"(},"indices":)" + std::to_string(i) +
                             R"(}]}],"nodes":[{"mesh":0,"scale":[0.001,0.001,0.001]}])";
    auto r = doc.read(dir, rest);
    ASSERT_TRUE(r.has_value()) << error_message(r);
    ASSERT_EQ(r->mesh.vertex_count(), 3u);
    EXPECT_NEAR(r->mesh.positions()[1].x, 1.0, 1e-12);
    EXPECT_NEAR(r->mesh.positions()[2].y, 1.0, 1e-12);
    // Exact equality holds because 127 / 127 is exactly 1.
    EXPECT_EQ((*r->corner_normals)[0], (Vec3{0, 0, 1}));
    EXPECT_EQ((*r->corner_uvs)[1], (CornerUv{1, 0}));
    EXPECT_EQ((*r->corner_uvs)[2], (CornerUv{0, 1}));
}

// The same tetrahedron, meshopt-compressed (attributes and triangles) and draco-compressed, reads
// as the plain one.
TEST(GltfScene, CompressedPrimitives) {
    TempDir dir;
    const Tetra tet;
    Doc plain_doc;
    const std::string plain_rest = R"("meshes":[{"primitives":[)" + tet.primitive(plain_doc) +
                                   R"(]}],"nodes":[{"mesh":0,"translation":[1,2,3]}])";
    // The reference read: plain accessors with the same translation as both compressed documents.
    auto plain = plain_doc.read(dir, plain_rest);
    ASSERT_TRUE(plain.has_value()) << error_message(plain);

    // meshopt: each attribute stream and the index buffer encoded into buffer 0 (real data);
    // buffer 1 is the fallback without data that the views nominally point into.
    {
        Doc doc;
        // Allocates the bound for 12 vertices of the given stride, then shrinks to the size
        // actually encoded.
        auto encode_vertices = [&](const std::vector<float>& values, std::size_t stride) {
            std::vector<unsigned char> out(meshopt_encodeVertexBufferBound(12, stride));
            out.resize(meshopt_encodeVertexBuffer(out.data(), out.size(), values.data(), 12, stride));
            return bytes_of(out);
        };
        std::vector<unsigned char> ib(meshopt_encodeIndexBufferBound(12, 12));
        // Twelve indices over 12 vertices.
        ib.resize(meshopt_encodeIndexBuffer(ib.data(), ib.size(), tet.indices.data(), 12));
        std::string views;
        // The compressed bytes go into buffer 0 as a view of their own; the returned view points
        // into buffer 1 with the decoded size, 12 times the stride. Its extension says where in
        // buffer 0 the compressed bytes lie, and OFFSET is filled in by the caller. Only attribute
        // views carry a byteStride.
        auto compressed_view = [&](const std::string& bytes, std::size_t stride, const char* mode) {
            const int source = doc.view(bytes);  // where the compressed bytes sit in buffer 0
            (void)source;
            return std::string(R"({"buffer":1,"byteLength":)") + std::to_string(12 * stride) +
                   (std::string(mode) == "ATTRIBUTES" ? R"(,"byteStride":)" + std::to_string(stride) : "") +
                   R"(,"extensions":{"EXT_meshopt_compression":{"buffer":0,"byteLength":)" +
                   std::to_string(bytes.size()) + R"(,"byteOffset":OFFSET,"byteStride":)" + std::to_string(stride) +
                   R"(,"count":12,"mode":")" + mode + R"("}}})";
        };
        // Offsets of the compressed streams in buffer 0, in the order they are added.
        std::vector<std::string> streams = {encode_vertices(tet.positions, 12), encode_vertices(tet.normals, 12),
                                            encode_vertices(tet.uvs, 8), bytes_of(ib)};
        // Positions and normals are three floats (12 bytes), UVs two (8), indices one unsigned int
        // (4).
        const std::size_t strides[4] = {12, 12, 8, 4};
        const char* modes[4] = {"ATTRIBUTES", "ATTRIBUTES", "ATTRIBUTES", "TRIANGLES"};
        std::size_t offset = 0;
        std::string compressed_views;
        for (std::size_t k = 0; k < 4; ++k) {
            std::string v = compressed_view(streams[k], strides[k], modes[k]);
            v.replace(v.find("OFFSET"), 6, std::to_string(offset));
            // Advances by the stream size rounded up to 4, matching the padding view() adds; a
            // 37-byte stream moves the next offset by 40.
            offset += (streams[k].size() + 3) / 4 * 4;
            compressed_views += "," + v;
        }
        // The document's own views are the four source views (0..3); the compressed ones follow
        // (4..7), and the accessors point at those.
        std::string json = doc.json(
            R"("extensionsUsed":["EXT_meshopt_compression"],"extensionsRequired":["EXT_meshopt_compression"],)"
            R"("meshes":[{"primitives":[{"attributes":{"POSITION":0,"NORMAL":1,"TEXCOORD_0":2},"indices":3}]}],)"
            R"("nodes":[{"mesh":0,"translation":[1,2,3]}])",
            R"(,{"byteLength":1000,"extensions":{"EXT_meshopt_compression":{"fallback":true}}})");
        // An insertion of length 0 just before the end of bufferViews. The text begins with a
        // comma, so the four compressed views follow the four source views as 4..7.
        json.replace(json.find(R"(],"accessors")"), 0, compressed_views);
        // 13 is the length of "accessors":[ . The document has no accessors of its own, so these
        // four are the whole array, numbered 0..3.
        json.replace(json.find(R"("accessors":[)") + 13, 0,
                     R"({"bufferView":4,"componentType":5126,"count":12,"type":"VEC3"},)"
                     R"({"bufferView":5,"componentType":5126,"count":12,"type":"VEC3"},)"
                     R"({"bufferView":6,"componentType":5126,"count":12,"type":"VEC2"},)"
                     R"({"bufferView":7,"componentType":5125,"count":12,"type":"SCALAR"})");
        test::write_bytes(dir / "b.bin", doc.bin());
        test::write_bytes(dir / "m.gltf", json);
        auto r = read_gltf_scene(dir / "m.gltf", nullptr);
        ASSERT_TRUE(r.has_value()) << error_message(r);
        EXPECT_EQ(r->mesh.positions().size(), plain->mesh.positions().size());
        // Positions and indices match the plain read exactly, so the meshopt decode is lossless
        // here.
        EXPECT_TRUE(std::equal(r->mesh.positions().begin(), r->mesh.positions().end(), plain->mesh.positions().begin()));
        EXPECT_TRUE(std::equal(r->mesh.indices().begin(), r->mesh.indices().end(), plain->mesh.indices().begin()));
        EXPECT_EQ(*r->corner_normals, *plain->corner_normals);
        EXPECT_EQ(*r->corner_uvs, *plain->corner_uvs);

        // A corrupted stream is an error naming the extension, not a crash or a silent skip.
        std::string bad = doc.bin();
        // Overwrites bytes 1..11, the start of the position stream, which sits at offset 0 of
        // buffer 0.
        for (std::size_t k = 1; k < 12; ++k) bad[k] = static_cast<char>(0xFF);
        test::write_bytes(dir / "b.bin", bad);
        // rfind at position 0 tests that the message begins with this text.
        EXPECT_EQ(error_message(read_gltf_scene(dir / "m.gltf", nullptr)).rfind("OBJ parse error: glTF: EXT_meshopt_compression", 0),
                  0u);
    }

    // draco: positions, normals and UVs of a triangle soup, lossless enough at 20 bits.
    {
        // A soup of 4 faces. Each face takes three corner values per attribute: 9 floats a face
        // for positions and normals, 6 for UVs.
        draco::TriangleSoupMeshBuilder builder;
        builder.Start(4);
        const int pa = builder.AddAttribute(draco::GeometryAttribute::POSITION, 3, draco::DT_FLOAT32);
        const int na = builder.AddAttribute(draco::GeometryAttribute::NORMAL, 3, draco::DT_FLOAT32);
        const int ta = builder.AddAttribute(draco::GeometryAttribute::TEX_COORD, 2, draco::DT_FLOAT32);
        for (std::size_t f = 0; f < 4; ++f) {
            const draco::FaceIndex face(static_cast<std::uint32_t>(f));
            builder.SetAttributeValuesForFace(pa, face, &tet.positions[9 * f], &tet.positions[9 * f + 3],
                                              &tet.positions[9 * f + 6]);
            builder.SetAttributeValuesForFace(na, face, &tet.normals[9 * f], &tet.normals[9 * f + 3],
                                              &tet.normals[9 * f + 6]);
            builder.SetAttributeValuesForFace(ta, face, &tet.uvs[6 * f], &tet.uvs[6 * f + 2], &tet.uvs[6 * f + 4]);
        }
        std::unique_ptr<draco::Mesh> mesh = builder.Finalize();
        ASSERT_TRUE(mesh);
        draco::Encoder encoder;
        // 20 quantization bits for every attribute keep decoded values within the 1e-4 tolerance
        // used below.
        encoder.SetAttributeQuantization(draco::GeometryAttribute::POSITION, 20);
        encoder.SetAttributeQuantization(draco::GeometryAttribute::NORMAL, 20);
        encoder.SetAttributeQuantization(draco::GeometryAttribute::TEX_COORD, 20);
        draco::EncoderBuffer encoded;
        ASSERT_TRUE(encoder.EncodeMeshToBuffer(*mesh, &encoded).ok());
        Doc doc;
        // The encoded mesh is the document's only view.
        const int view = doc.view(std::string(encoded.data(), encoded.size()));
        // The extension maps each glTF attribute name to the draco attribute's unique id.
        const std::string rest =
            R"("extensionsUsed":["KHR_draco_mesh_compression"],"extensionsRequired":["KHR_draco_mesh_compression"],)"
            R"("meshes":[{"primitives":[{"attributes":{"POSITION":0,"NORMAL":1,"TEXCOORD_0":2},"indices":3,)"
            R"("extensions":{"KHR_draco_mesh_compression":{"bufferView":)" +
            std::to_string(view) + R"(,"attributes":{"POSITION":)" + std::to_string(mesh->attribute(pa)->unique_id()) +
            R"(,"NORMAL":)" + std::to_string(mesh->attribute(na)->unique_id()) + R"(,"TEXCOORD_0":)" +
            std::to_string(mesh->attribute(ta)->unique_id()) +
            R"(}}}}]}],"nodes":[{"mesh":0,"translation":[1,2,3]}])";
        // The primitive's accessors describe the decoded data and have no view of their own.
        std::string json = doc.json(rest);
        // The document has no other accessors, so these four are numbered 0..3, as the primitive
        // names them.
        json.replace(json.find(R"("accessors":[)") + 13, 0,
                     R"({"componentType":5126,"count":12,"type":"VEC3"},{"componentType":5126,"count":12,"type":"VEC3"},)"
                     R"({"componentType":5126,"count":12,"type":"VEC2"},{"componentType":5125,"count":12,"type":"SCALAR"})");
        test::write_bytes(dir / "b.bin", doc.bin());
        test::write_bytes(dir / "d.gltf", json);
        auto r = read_gltf_scene(dir / "d.gltf", nullptr);
        ASSERT_TRUE(r.has_value()) << error_message(r);
        // Draco may reorder and merge points: compare triangle by triangle through positions.
        ASSERT_EQ(r->mesh.face_count(), 4u);
        // Equal volumes mean the winding survives the decode.
        EXPECT_NEAR(signed_volume(r->mesh), signed_volume(plain->mesh), 1e-5);
        expect_outward_unit_normals(*r);
        std::vector<std::array<double, 3>> a, b;
        for (const Vec3& p : r->mesh.positions()) a.push_back({p.x, p.y, p.z});
        for (const Vec3& p : plain->mesh.positions()) b.push_back({p.x, p.y, p.z});
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        // Merges decoded points within 1e-4 of each other; the plain points are merged exactly.
        // Both lists should come down to the four corner points, moved by (1,2,3).
        a.erase(std::unique(a.begin(), a.end(), [](auto& x, auto& y) {
                    return std::abs(x[0] - y[0]) + std::abs(x[1] - y[1]) + std::abs(x[2] - y[2]) < 1e-4;
                }),
                a.end());
        b.erase(std::unique(b.begin(), b.end()), b.end());
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t k = 0; k < a.size(); ++k) {
            for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(a[k][c], b[k][c], 1e-4);
        }
    }
}

// Sparse accessors replace the elements their indices name, over the base view or over zeros;
// indices or values that do not fit, and a base-less count the document cannot back, are refused.
TEST(GltfScene, SparseAccessorsAreApplied) {
    TempDir dir;
    Doc doc;
    // Base positions (0,0,0), (1,0,0), (0,1,0), (0,0,1); indices 1, 3, 4 as unsigned bytes; values
    // (5,0,0) and (0,0,9).
    const int base_view = doc.view(bytes_of(std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}));
    const int index_view = doc.view(bytes_of(std::vector<std::uint8_t>{1, 3, 4}));
    const int value_view = doc.view(bytes_of(std::vector<float>{5, 0, 0, 0, 0, 9}));
    const int tri_view = doc.view(bytes_of(std::vector<std::uint16_t>{0, 1, 2, 0, 3, 1}));
    // head is either a bufferView member or nothing (a zero base). count is the number of
    // replacements. The default index type 5121 is unsigned byte, and index_offset skips bytes of
    // the index view.
    auto sparse = [&](const std::string& head, int count, int index_type = 5121, int index_offset = 0) {
        return "{" + head + R"("componentType":5126,"count":4,"type":"VEC3","sparse":{"count":)" +
               std::to_string(count) + R"(,"indices":{"bufferView":)" + std::to_string(index_view) +
               R"(,"byteOffset":)" + std::to_string(index_offset) + R"(,"componentType":)" +
               std::to_string(index_type) + R"(},"values":{"bufferView":)" + std::to_string(value_view) + "}}}";
    };
    const int over_base = doc.raw_accessor(sparse(R"("bufferView":)" + std::to_string(base_view) + ",", 2));
    const int over_zeros = doc.raw_accessor(sparse("", 2));
    const int tris = doc.accessor(tri_view, kUShort, 6, "SCALAR");
    auto scene_of = [&](int position) {
        return R"("meshes":[{"primitives":[{"attributes":{"POSITION":)" + std::to_string(position) +
               R"(},"indices":)" + std::to_string(tris) + R"(}]}],"nodes":[{"mesh":0}])";
    };
    auto r = doc.read(dir, scene_of(over_base));
    ASSERT_TRUE(r.has_value()) << error_message(r);
    // With count 2, indices 1 and 3 take the two values: (1,0,0) becomes (5,0,0) and (0,0,1)
    // becomes (0,0,9).
    const std::vector<Vec3> expected = {{0, 0, 0}, {5, 0, 0}, {0, 1, 0}, {0, 0, 9}};
    EXPECT_EQ(std::vector<Vec3>(r->mesh.positions().begin(), r->mesh.positions().end()), expected);
    auto z = doc.read(dir, scene_of(over_zeros));
    ASSERT_TRUE(z.has_value()) << error_message(z);
    // Over zeros, only the replaced elements differ from (0,0,0).
    const std::vector<Vec3> zeros = {{0, 0, 0}, {5, 0, 0}, {0, 0, 0}, {0, 0, 9}};
    EXPECT_EQ(std::vector<Vec3>(z->mesh.positions().begin(), z->mesh.positions().end()), zeros);
    // The single-mesh reader does not apply them: the primitive is skipped, with a warning.
    testing::internal::CaptureStderr();
    // doc.gltf on disk is the one the last read wrote, the over-zeros document.
    EXPECT_EQ(error_message(read_gltf(dir / "doc.gltf")), "OBJ parse error: no triangle meshes found in glTF");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "  warning: glTF: sparse accessors not applied (load_scene applies them)\n");

    struct Case {
        std::string accessor;
        const char* message;
    };
    // Offset 1 reads indices 3 and 4, and 4 is not below the count of 4. A count of 5 exceeds the
    // accessor's 4. 5126 is a float index type. As unsigned shorts, two indices need 4 bytes, but
    // the index view holds 3. Last, 400000000 float VEC3 elements with no base view would need
    // 4.8e9 bytes.
    const Case cases[] = {
        {sparse("", 2, 5121, 1), "index past the accessor's count"},  // the indices 3 and 4
        {sparse("", 5), "sparse count out of range"},
        {sparse("", 2, 5126), "indices not of an unsigned integer type"},
        {sparse("", 2, 5123), "indices or values outside their buffer view"},
        {R"({"componentType":5126,"count":400000000,"type":"VEC3","sparse":{"count":0,"indices":{"bufferView":0,"componentType":5121},"values":{"bufferView":0}}})",
         "count beyond what the document can hold"},
    };
    for (const Case& c : cases) {
        // A copy for each case, so every bad accessor lands at the same index and no case sees
        // another's.
        Doc bad = doc;
        const int a = bad.raw_accessor(c.accessor);
        EXPECT_EQ(error_message(bad.read(dir, scene_of(a))),
                  "OBJ parse error: glTF: sparse accessor " + std::to_string(a) + ": " + c.message);
    }
}

// The scene reader parses the document itself: strict JSON (a malformed text is refused with
// where it went wrong), escapes in names and strings resolved, buffers from the binary chunk, a
// data URI or a file named with URI escapes.
TEST(GltfScene, DocumentParsing) {
    TempDir dir;
    Doc doc;
    const std::string prim = Tetra().primitive(doc);
    // 1e0 and -0.5E+1 are 1 and -5, and vertex 0 is the point (0,0,0) moved by the translation.
    const std::string rest = R"("meshes":[{"primitives":[)" + prim + R"(]}],"nodes":[{"mesh":0,"translation":[1e0,-0.5E+1,2.5]}])";
    auto plain = doc.read(dir, rest);
    ASSERT_TRUE(plain.has_value()) << error_message(plain);
    EXPECT_EQ(plain->mesh.positions()[0], (Vec3{1, -5, 2.5}));

    // Escaped member names and a file name with an escaped space.
    test::write_bytes(dir / "b c.bin", doc.bin());
    std::string escaped = doc.json(rest);
    // 13 is the length of "uri":"b.bin"; %20 stands for the space in the file name written above.
    escaped.replace(escaped.find(R"("uri":"b.bin")"), 13, R"("uri":"b%20c.bin")");
    escaped.replace(escaped.find(R"("POSITION")"), 10, R"("\u0050OSITION")");
    escaped.replace(escaped.find(R"("nodes")"), 7, "\n\t\"n\\u006fdes\"\r ");
    test::write_bytes(dir / "e.gltf", escaped);
    auto e = read_gltf_scene(dir / "e.gltf", nullptr);
    ASSERT_TRUE(e.has_value()) << error_message(e);
    EXPECT_TRUE(std::equal(e->mesh.positions().begin(), e->mesh.positions().end(), plain->mesh.positions().begin()));

    // The same buffer as a data URI, and in a binary container.
    static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    const std::string bin = doc.bin();
    // Three bytes at a time, into a 24-bit value that gives four 6-bit digits.
    for (std::size_t i = 0; i < bin.size(); i += 3) {
        std::uint32_t v = static_cast<std::uint8_t>(bin[i]) << 16;
        if (i + 1 < bin.size()) v |= static_cast<std::uint8_t>(bin[i + 1]) << 8;
        if (i + 2 < bin.size()) v |= static_cast<std::uint8_t>(bin[i + 2]);
        // k <= remaining bytes keeps one digit more than the bytes left and pads the rest with
        // '='; with 2 bytes left this gives three digits and one '='.
        for (std::size_t k = 0; k < 4; ++k) b64 += k <= bin.size() - i ? kB64[(v >> (18 - 6 * k)) & 63] : '=';
    }
    std::string embedded = doc.json(rest);
    embedded.replace(embedded.find(R"("uri":"b.bin")"), 13, R"("uri":"data:application/octet-stream;base64,)" + b64 + "\"");
    test::write_bytes(dir / "d.gltf", embedded);
    std::string glb_json = doc.json(rest);
    // Removing the uri (14 characters with its comma) makes buffer 0 come from the binary chunk.
    glb_json.replace(glb_json.find(R"("uri":"b.bin",)"), 14, "");
    while (glb_json.size() % 4 != 0) glb_json += ' ';
    // The value as 4 little-endian bytes.
    auto u32 = [](std::size_t v) {
        std::string s(4, '\0');
        for (int k = 0; k < 4; ++k) s[static_cast<std::size_t>(k)] = static_cast<char>(v >> (8 * k));
        return s;
    };
    // 28 bytes of headers: magic, version and total length (12), then 8 for each chunk's length
    // and type.
    test::write_bytes(dir / "c.glb", "glTF" + u32(2) + u32(28 + glb_json.size() + bin.size()) + u32(glb_json.size()) +
                                         "JSON" + glb_json + u32(bin.size()) + std::string("BIN\0", 4) + bin);
    for (const char* name : {"d.gltf", "c.glb"}) {
        auto r = read_gltf_scene(dir / name, nullptr);
        ASSERT_TRUE(r.has_value()) << name << ": " << error_message(r);
        EXPECT_TRUE(std::equal(r->mesh.positions().begin(), r->mesh.positions().end(), plain->mesh.positions().begin()));
        EXPECT_EQ(*r->corner_uvs, *plain->corner_uvs);
    }

    // Malformed texts, each refused where it goes wrong.
    const std::string good = doc.json(rest);
    struct Case {
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {good + ",", "JSON: unexpected text after the document at offset "},
        {good.substr(0, good.size() - 1), "JSON: unexpected end of text at offset "},
        {R"({"asset":{"version":"2.0",}})", "JSON: expected a member name at offset 26"},
        {R"({"asset":{"version":"2.0"},"a":[1,]})", "JSON: unexpected character at offset 34"},
        {R"({"asset":{"version":"2.0"},"a":01})", "JSON: expected , or } at offset 32"},
        {R"({"asset":{"version":"2.0"},"a":1.})", "JSON: malformed number at offset 33"},
        {R"({"asset":{"version":"2.0"},"a":1e999})", "JSON: number out of range at offset 36"},
        {R"({"asset":{"version":"2.0"},"a":"\x"})", "JSON: bad escape in a string at offset 32"},
        {R"({"asset":{"version":"2.0"},"a":"\ud800"})", "JSON: unpaired surrogate in a string at offset 38"},
        {"{\"asset\":{\"version\":\"2.0\"},\"a\":\"\t\"}", "JSON: control character in a string at offset 32"},
        {"{\"asset\":{\"version\":\"2.0\"},\"a\":\"\xC3\"}", "JSON text is not valid UTF-8"},
        {R"({"asset":{"version":"2.0"},"a":tru})", "JSON: unexpected character at offset 31"},
        {std::string(300, '[') + std::string(300, ']'), "JSON nested deeper than 256 levels"},
        {R"([1,2])", "the document is not a JSON object"},
        {R"({"nodes":[]})", "asset object missing"},
        {R"({"asset":{},"accessors":[{"componentType":5126,"count":-1,"type":"VEC3"}]})",
         "accessor 0: count missing or invalid"},
        {R"({"asset":{},"accessors":[{"componentType":5126,"count":1,"type":"VEC5"}]})",
         "accessor 0: type missing or invalid"},
        {R"({"asset":{},"bufferViews":[{"buffer":0}]})", "buffer view 0: buffer or byteLength missing or invalid"},
        {R"({"asset":{},"buffers":[{"byteLength":8}]})", "buffer 0: no uri and no binary chunk"},
        {R"({"asset":{},"buffers":[{"byteLength":8,"uri":"data:application/octet-stream;base64,AAA*"}]})",
         "buffer 0: malformed base64 in its data URI"},
        {R"({"asset":{},"buffers":[{"byteLength":8,"uri":"data:application/octet-stream;base64,AAAA"}]})",
         "buffer 0: data URI shorter than its byteLength"},
        {R"({"asset":{},"buffers":[{"byteLength":8,"uri":"missing.bin"}]})", "buffer 0: file not found: missing.bin"},
    };
    // Only the start of each message is compared, so cases without an offset still match.
    for (const Case& c : cases) {
        test::write_bytes(dir / "bad.gltf", c.text);
        const std::string got = error_message(read_gltf_scene(dir / "bad.gltf", nullptr));
        EXPECT_EQ(got.rfind(std::string("OBJ parse error: glTF: ") + c.message, 0), 0u) << got;
    }
    // Containers whose chunks do not fit.
    const std::string header = "glTF" + u32(2);
    // 8 bytes is shorter than a header. The second declares 100 bytes in a 20-byte file. The third
    // has a total of 24 that matches the file, but its JSON chunk claims 8 bytes where only 4
    // follow. The fourth has a correct total of 36, but the binary chunk claims 100 bytes where 4
    // follow.
    const std::pair<std::string, const char*> containers[] = {
        {header, "Too short data size for glTF Binary."},
        {header + u32(100) + u32(4) + "JSON{}  ", "Invalid glTF binary."},
        {header + u32(24) + u32(8) + "JSON{}  ", "Invalid glTF binary."},
        {header + u32(36) + u32(4) + "JSON{}  " + u32(100) + std::string("BIN\0", 4) + "abcd",
         "binary chunk longer than the file"},
    };
    for (const auto& [glb, message] : containers) {
        test::write_bytes(dir / "bad.glb", glb);
        EXPECT_EQ(error_message(read_gltf_scene(dir / "bad.glb", nullptr)), std::string("OBJ parse error: glTF: ") + message);
    }
}

TEST(GltfScene, RefusesHostileAndUnsupportedDocuments) {
    TempDir dir;
    Doc doc;
    const std::string prim = Tetra().primitive(doc);
    const std::string mesh = R"("meshes":[{"primitives":[)" + prim + "]}],";
    // A chain deeper than the cap, built as text.
    std::string deep = R"("nodes":[)";
    // 1100 nodes, each the only child of the one before, end in a mesh node: a chain of 1101
    // levels.
    for (int i = 0; i < 1100; ++i) {
        if (i > 0) deep.push_back(',');
        deep.append(R"({"children":[)").append(std::to_string(i + 1)).append("]}");
    }
    deep += R"(,{"mesh":0}],"scenes":[{"nodes":[0]}],"scene":0)";
    // 2^30 node instances through shared children: each node lists the next one twice; the same
    // with the mesh on every node reaches the mesh instance cap first.
    std::string wide = R"("nodes":[)";
    // Node i lists node i+1 twice, so node 30 is reached 2^30 times and the walk passes the 2^22 =
    // 4194304 node cap.
    for (int i = 0; i < 30; ++i) {
        const std::string next = std::to_string(i + 1);
        if (i > 0) wide.push_back(',');
        wide.append(R"({"children":[)").append(next).append(",").append(next).append("]}");
    }
    std::string wide_meshes = wide;
    // Puts a mesh on every node. The search resumes past the object just edited, so the same
    // object is not found again.
    for (std::size_t at = wide_meshes.find(R"({"children")"); at != std::string::npos;
         at = wide_meshes.find(R"({"children")", at + 12)) {
        wide_meshes.insert(at + 1, R"("mesh":0,)");
    }
    wide += R"(,{}],"scenes":[{"nodes":[0]}],"scene":0)";
    wide_meshes += R"(,{"mesh":0}],"scenes":[{"nodes":[0]}],"scene":0)";
    struct Case {
        std::string rest;
        const char* message;
    };
    // A two-node cycle, a self-child, an over-deep chain, the two expansion caps, a missing child,
    // a missing mesh, an unknown required extension, and a document with no mesh at all (whose
    // message lacks the glTF: prefix).
    const Case cases[] = {
        {mesh + R"("nodes":[{"mesh":0,"children":[1]},{"children":[0]}],"scenes":[{"nodes":[0]}],"scene":0)",
         "OBJ parse error: glTF: node 0 is its own ancestor"},
        {mesh + R"("nodes":[{"mesh":0,"children":[0]}],"scenes":[{"nodes":[0]}],"scene":0)",
         "OBJ parse error: glTF: node 0 is its own ancestor"},
        {mesh + deep, "OBJ parse error: glTF: node hierarchy deeper than 1024 levels"},
        {mesh + wide, "OBJ parse error: glTF: node hierarchy expands to more than 4194304 nodes"},
        {mesh + wide_meshes, "OBJ parse error: glTF: more than 1048576 mesh instances"},
        {mesh + R"("nodes":[{"mesh":0,"children":[7]}])", "OBJ parse error: glTF: node 7 does not exist"},
        {mesh + R"("nodes":[{"mesh":3}])", "OBJ parse error: glTF: node 0 names mesh 3, which does not exist"},
        {mesh + R"("nodes":[{"mesh":0}],"scenes":[{"nodes":[0]}],"scene":0,"extensionsRequired":["KHR_mesh_gizmo"])",
         "OBJ parse error: glTF: required extension KHR_mesh_gizmo is not supported"},
        {mesh + R"("nodes":[{"children":[]}])", "OBJ parse error: no triangle meshes found in glTF"},
    };
    // Only the first 200 characters of a failing case are printed.
    for (const Case& c : cases) EXPECT_EQ(error_message(doc.read(dir, c.rest)), c.message) << c.rest.substr(0, 200);

    // An index past the primitive's vertices is refused (its corner would land in another
    // instance's vertices).
    Doc bad;
    const int p = bad.add(bytes_of(std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0}), kFloat, 3, "VEC3");
    // Index 3 is one past the three vertices.
    const int i = bad.add(bytes_of(std::vector<std::uint32_t>{0, 1, 3}), kUInt, 3, "SCALAR");
    EXPECT_EQ(error_message(bad.read(dir, R"("meshes":[{"primitives":[{"attributes":{"POSITION":)" + std::to_string(p) +
                                                 R"(},"indices":)" + std::to_string(i) + R"(}]}],"nodes":[{"mesh":0}])")),
              "OBJ parse error: glTF: vertex index out of range");
}

}  // namespace
}  // namespace corvane::io
