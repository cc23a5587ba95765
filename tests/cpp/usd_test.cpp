// Tests of the USD ASCII layer, fan triangulation, and the crate writer and reader.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "io/mesh_io.hpp"
#include "io/usd/crate_format.hpp"
#include "io/usd/crate_reader.hpp"
#include "io/usd/crate_writer.hpp"
#include "io/usd/int_coding.hpp"
#include "io/usd/usda.hpp"
#include "io_test_support.hpp"

namespace corvane::io {
namespace {

using test::error_message;
using test::TempDir;

// Views the string's bytes as an unsigned span without copying, so the string must outlive every
// use of the span; the readers take bytes this way, which lets tests feed edited text or crate
// images straight from memory.
std::span<const unsigned char> bytes_of(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// " v" with the value rounded to f32 and nine significant digits (enough to read it back exactly).
std::string fmt_f32(double v) {
    // Rounds through float first, because the library stores and reports f32, then prints with
    // %.9g, which is enough digits to round-trip any f32; for example 0.1 becomes " 0.100000001",
    // and the leading space separates values on one line.
    char buf[32];
    std::snprintf(buf, sizeof buf, " %.9g", static_cast<double>(static_cast<float>(v)));
    return buf;
}

// Three vertices in the XY plane and one triangle; small enough that the exact .usda text and the
// crate tables can be pinned literally.
Mesh one_triangle() { return Mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}); }

// A strip of n triangles over n + 2 vertices.
Mesh strip(std::size_t n) {
    // Vertices zigzag: x = 0.5 i, y alternates 0 and 1, and z stays 0.25.
    std::vector<Vec3> p;
    std::vector<Triangle> t;
    for (std::size_t i = 0; i < n + 2; ++i)
        p.push_back({0.5 * static_cast<double>(i), static_cast<double>(i % 2), 0.25});
    // Odd triangles swap their first two indices so every triangle keeps the same winding; for n =
    // 3 this gives {0,1,2}, {2,1,3}, {2,3,4}.
    for (std::uint32_t i = 0; i < n; ++i)
        t.push_back(i % 2 == 0 ? Triangle{i, i + 1, i + 2} : Triangle{i + 1, i, i + 2});
    return Mesh(p, t);
}

// ---- fan triangulation ------------------------------------------------------------------------

TEST(FanTriangulate, FansAndErrors) {
    using V = std::vector<std::int64_t>;
    // Takes vectors by value and wraps them as int64 spans, so each case is one initializer list
    // and can hold negative or above-32-bit indices.
    auto fan = [](V counts, V indices) {
        return fan_triangulate(std::span<const std::int64_t>(counts), std::span<const std::int64_t>(indices));
    };
    // A quad fans from its first corner: (0,1,2) then (0,2,3).
    EXPECT_EQ(*fan({4}, {0, 1, 2, 3}), (std::vector<Triangle>{{0, 1, 2}, {0, 2, 3}}));
    // Counts sum to 8, so the trailing 99 is never read and causes no error; the pentagon fans
    // around 7 into three triangles.
    EXPECT_EQ(*fan({5, 3}, {7, 1, 2, 3, 4, 5, 6, 8, 99}),
              (std::vector<Triangle>{{7, 1, 2}, {7, 2, 3}, {7, 3, 4}, {5, 6, 8}}));
    // 4294967295 is the largest uint32 and is kept; one more (4294967296, below) is rejected.
    EXPECT_EQ(*fan({3}, {0, 1, 4294967295}), (std::vector<Triangle>{{0, 1, 4294967295u}}));
    struct Case {
        V counts, indices;
        const char* error;
    };
    // A count below 3, or a single face asking for more indices than exist, is reported as a bad
    // entry; a later face that runs off the end is reported as truncation.
    const Case cases[] = {
        {{2}, {0, 1, 2}, "USD parse error: bad faceVertexCounts entry"},
        {{4}, {0, 1, 2}, "USD parse error: bad faceVertexCounts entry"},
        {{3, 3}, {0, 1, 2, 3, 4}, "USD parse error: faceVertexIndices truncated"},
        {{3}, {0, -1, 2}, "USD parse error: vertex index out of range"},
        {{3}, {0, 1, 4294967296}, "USD parse error: vertex index out of range"},
    };
    // error_message gives the error text, so a wrong kind of error fails with the message shown.
    for (const Case& c : cases) EXPECT_EQ(error_message(fan(c.counts, c.indices)), c.error);
}

// ---- ASCII layer --------------------------------------------------------------------------------

Result<LoadedMesh, MeshIoError> read_text(const std::string& text) { return read_usda_bytes(bytes_of(text)); }

// Puts the body inside a Mesh block preceded by an Xform prim, so each read must skip a non-Mesh
// def before finding the mesh.
std::string mesh_text(const std::string& body) {
    return "#usda 1.0\ndef Xform \"x\" {}\ndef Mesh \"m\"\n{\n" + body + "\n}\n";
}

TEST(UsdaRead, ArraysAndPoints) {
    // Exercises a trailing comma, CRLF line ends, a tab, a leading '+', exponent and dot-only
    // forms, INF, -infinity, NaN and a nested def block inside the mesh.
    auto r = read_text(
        mesh_text("int[] faceVertexCounts = [4, ]\r\n int[] faceVertexIndices = [0,1, +2 ,\t3]\r\n"
                  " point3f[] points = [(1, 2.5, -3e2), (.5, 1., INF), (-infinity, NaN, 0), (1,1,1)]\r\n"
                  " def Scope \"child\" { }"));
    ASSERT_TRUE(r.has_value()) << error_message(r);
    // One face of 4 fans into 2 triangles.
    EXPECT_EQ(r->mesh.indices().size(), 2u);
    EXPECT_EQ(r->mesh.indices()[1], (Triangle{0, 2, 3}));
    ASSERT_EQ(r->mesh.positions().size(), 4u);
    // -3e2 parses to exactly -300.
    EXPECT_EQ(r->mesh.positions()[0], (Vec3{1, 2.5, -300}));
    EXPECT_EQ(r->mesh.positions()[1].x, 0.5);
    EXPECT_TRUE(std::isinf(r->mesh.positions()[1].z));
    EXPECT_TRUE(std::isnan(r->mesh.positions()[2].y));
    // No normals or primvars:st are present, so both optional corner arrays stay empty.
    EXPECT_FALSE(r->corner_uvs || r->corner_normals);

    // Indices beyond the points load; an empty points array gives no points; later meshes are ignored.
    auto beyond = read_text(mesh_text("faceVertexCounts=[3] faceVertexIndices=[0,1,10] points=[]") +
                            "def Mesh \"n\" { bad }");
    // The ASCII reader does not check indices against the points, and only the first Mesh is
    // parsed, so the broken second block is never seen.
    ASSERT_TRUE(beyond.has_value()) << error_message(beyond);
    EXPECT_EQ(beyond->mesh.vertex_count(), 0u);
    EXPECT_EQ(beyond->mesh.indices()[0], (Triangle{0, 1, 10}));
    // Unicode white space around a number is trimmed.
    EXPECT_TRUE(
        read_text(mesh_text("faceVertexCounts=[3\xC2\xA0] faceVertexIndices=[0,1,2] points=[]")).has_value());
}

TEST(UsdaRead, Errors) {
    // Appended to most cases so that only the attribute under test is faulty.
    const std::string ok_points = " points = [(0,0,0)]";
    // A count written as 3.0, one too large for an integer, or an array left unclosed all count as
    // the attribute missing; points must be tuples of exactly three numbers.
    const std::pair<std::string, const char*> cases[] = {
        {"#usda 1.0\n", "USD parse error: no `def Mesh` found"},
        {"def Mesh \"m\"", "USD parse error: malformed Mesh block"},
        {"def Mesh \"m\" {", "USD parse error: unclosed Mesh block"},
        {"def Mesh \"m\" { { }", "USD parse error: unclosed Mesh block"},
        {mesh_text("faceVertexIndices = [0,1,2]" + ok_points), "USD parse error: faceVertexCounts missing"},
        {mesh_text("faceVertexCounts = [3.0] faceVertexIndices = [0,1,2]" + ok_points),
         "USD parse error: faceVertexCounts missing"},
        {mesh_text("faceVertexCounts = [99999999999999999999] faceVertexIndices = [0,1,2]" + ok_points),
         "USD parse error: faceVertexCounts missing"},
        {mesh_text("faceVertexCounts = [3] faceVertexIndices = [0,1,2" + ok_points + ")"),
         "USD parse error: faceVertexIndices missing"},
        {mesh_text("faceVertexCounts = [3] faceVertexIndices = [0,1,2] points = [(0,0)]"),
         "USD parse error: points missing"},
        {mesh_text("faceVertexCounts = [3] faceVertexIndices = [0,1,2] points = [(0,0,0,0)]"),
         "USD parse error: points missing"},
        {mesh_text("faceVertexCounts = [3] faceVertexIndices = [0,1,2] points = [(0,0,1 0)]"),
         "USD parse error: points missing"},
        {mesh_text("faceVertexCounts = [3] faceVertexIndices = [0,1,2] points = [(0,0,0]"),
         "USD parse error: points missing"},
        {mesh_text("faceVertexCounts = [2] faceVertexIndices = [0,1,2]" + ok_points),
         "USD parse error: bad faceVertexCounts entry"},
        {mesh_text("faceVertexCounts = [3] faceVertexIndices = [0,-1,2]" + ok_points),
         "USD parse error: vertex index out of range"},
        {"def Mesh \xff", "I/O error: Invalid or incomplete multibyte or wide character"},
    };
    // Streams the input text on failure so the failing case can be told apart.
    for (const auto& [text, error] : cases) EXPECT_EQ(error_message(read_text(text)), error) << text;
}

TEST(UsdaWrite, OneTriangleIsExactAndReadsBack) {
    TempDir dir;
    // The .usda extension selects the ASCII writer.
    ASSERT_TRUE(save_mesh(one_triangle(), dir / "t.usda").has_value());
    // Pins the whole layer: fixed six-decimal numbers, Y up, one metre per unit, and the extent as
    // the min and max corners.
    EXPECT_EQ(test::read_bytes(dir / "t.usda"),
              "#usda 1.0\n(\n    defaultPrim = \"proxy\"\n    metersPerUnit = 1\n    upAxis = \"Y\"\n)\n\n"
              "def Mesh \"proxy\"\n{\n"
              "    uniform token subdivisionScheme = \"none\"\n"
              "    uniform token purpose = \"proxy\"\n"
              "    float3[] extent = [(0.000000, 0.000000, 0.000000), (1.000000, 1.000000, 0.000000)]\n"
              "    int[] faceVertexCounts = [3]\n"
              "    int[] faceVertexIndices = [0, 1, 2]\n"
              "    point3f[] points = [(0.000000, 0.000000, 0.000000), (1.000000, 0.000000, 0.000000), "
              "(0.000000, 1.000000, 0.000000)]\n"
              "}\n");

    // Seven triangles over nine vertices.
    const Mesh m = strip(7);
    ASSERT_TRUE(save_mesh(m, dir / "s.usda").has_value());
    auto back = load_mesh(dir / "s.usda");
    ASSERT_TRUE(back.has_value()) << error_message(back);
    // Indices must round-trip exactly.
    EXPECT_EQ(std::vector<Triangle>(back->mesh.indices().begin(), back->mesh.indices().end()),
              std::vector<Triangle>(m.indices().begin(), m.indices().end()));
    // Positions were written with six decimals, so they are compared only to within 5e-7.
    for (std::size_t i = 0; i < m.positions().size(); ++i) {
        EXPECT_NEAR(back->mesh.positions()[i].x, m.positions()[i].x, 5e-7);
        EXPECT_NEAR(back->mesh.positions()[i].y, m.positions()[i].y, 5e-7);
    }
}

TEST(UsdaWrite, AttributesExtentRulesAndEmptyMesh) {
    TempDir dir;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN in a different axis of each vertex shows the extent skips NaN per coordinate, not per
    // point.
    const Mesh m({{nan, 2, 0.1}, {-1, nan, 3}, {4, 5, nan}}, {{0, 1, 2}});
    const std::vector<Vec3> normals(3, Vec3{0, 0, 1});
    // One UV per triangle corner, three for the single triangle.
    const std::vector<CornerUv> uvs = {{0.25f, 0.5f}, {1, 0}, {0.1f, 0.2f}};
    ASSERT_TRUE(write_usda(dir / "a.usda", m, normals, uvs).has_value());
    const std::string text = test::read_bytes(dir / "a.usda");
    // Extent from f32 (0.1 rounds to 0.100000001...), NaN coordinates ignored.
    EXPECT_NE(
        text.find(
            "    float3[] extent = [(-1.000000, 2.000000, 0.100000), (4.000000, 5.000000, 3.000000)]\n"),
        std::string::npos);
    // NaN coordinates are still written into points as NaN.
    EXPECT_NE(text.find("    point3f[] points = [(NaN, 2.000000, 0.100000), "), std::string::npos);
    // Normals and texture coordinates follow the points, each with faceVarying interpolation, and
    // close the block.
    EXPECT_NE(
        text.find("    normal3f[] normals = [(0.000000, 0.000000, 1.000000), (0.000000, 0.000000, 1.000000), "
                  "(0.000000, 0.000000, 1.000000)] (\n        interpolation = \"faceVarying\"\n    )\n"
                  "    texCoord2f[] primvars:st = [(0.250000, 0.500000), (1.000000, 0.000000), "
                  "(0.100000, 0.200000)] (\n        interpolation = \"faceVarying\"\n    )\n}\n"),
        std::string::npos);

    // An empty mesh still writes a zero extent and empty arrays.
    ASSERT_TRUE(save_mesh(Mesh(), dir / "e.usda").has_value());
    const std::string empty = test::read_bytes(dir / "e.usda");
    EXPECT_NE(empty.find("extent = [(0.000000, 0.000000, 0.000000), (0.000000, 0.000000, 0.000000)]\n"
                         "    int[] faceVertexCounts = []\n    int[] faceVertexIndices = []\n"
                         "    point3f[] points = []\n}\n"),
              std::string::npos);
    // The empty layer reads back with no vertices and no faces.
    auto back = load_mesh(dir / "e.usda");
    ASSERT_TRUE(back.has_value()) << error_message(back);
    EXPECT_EQ(back->mesh.vertex_count() + back->mesh.face_count(), 0u);
}

// ---- crate writer ------------------------------------------------------------------------------

std::string assemble(const CrateTables& t) {
    const CrateLayout l = lay_out_usdc(t);
    std::string out = l.bootstrap + t.values;
    for (const std::string& s : l.sections) out += s;
    return out + l.toc;
}

TEST(UsdcWrite, TablesComeOutInTheirFixedOrder) {
    // Token, field, fieldset, spec and path tables are pinned entry by entry, so any change in
    // emission order fails here.
    const CrateTables t = plan_usdc(one_triangle(), std::nullopt, std::nullopt);
    EXPECT_EQ(t.tokens, (std::vector<std::string>{";-)",
                                                  "",
                                                  "Y",
                                                  "upAxis",
                                                  "metersPerUnit",
                                                  "proxy",
                                                  "primChildren",
                                                  "defaultPrim",
                                                  "none",
                                                  "specifier",
                                                  "Mesh",
                                                  "typeName",
                                                  "extent",
                                                  "faceVertexCounts",
                                                  "faceVertexIndices",
                                                  "points",
                                                  "purpose",
                                                  "subdivisionScheme",
                                                  "properties",
                                                  "float3[]",
                                                  "default",
                                                  "int[]",
                                                  "point3f[]",
                                                  "token",
                                                  "variability"}));
    // One triangle without normals or UVs yields 18 fields.
    EXPECT_EQ(t.fields.size(), 18u);
    using crate::make_rep;
    // Field 0 names token 3 ("upAxis") and holds token 2 ("Y") inlined in its representation
    // rather than in the value blob.
    EXPECT_EQ(t.fields[0],
              (std::pair<std::int32_t, std::uint64_t>{3, make_rep(crate::kToken, 2, crate::kInlinedBit)}));
    EXPECT_EQ(t.fields[1].second, 0x400900003F800000ull);
    // primChildren points at offset 88 of the value blob, the extent array at 100.
    EXPECT_EQ(t.fields[2].second, make_rep(crate::kTokenVector, 88));
    EXPECT_EQ(t.fields[4].second, 0x402A000000000000ull);
    EXPECT_EQ(t.fields[8].second, make_rep(crate::kVec3f, 100, crate::kArrayBit));
    EXPECT_EQ(t.fields[15].second, 0x402C000000000001ull);
    // Each field set is a run of field indices closed by -1.
    EXPECT_EQ(t.field_sets,
              (std::vector<std::int32_t>{0, 1,  2,  3,  -1, 4,  5,  6,  -1, 7,  8,  -1, 9,  10, -1,
                                         9, 11, -1, 12, 13, -1, 14, 15, 16, -1, 14, 15, 17, -1}));
    // Each spec is {path index, start of its run in field_sets, spec type}; for example path 1
    // starts at 5, so it owns fields 4, 5 and 6.
    EXPECT_EQ(
        t.specs,
        (std::vector<std::array<std::int32_t, 3>>{
            {0, 0, 7}, {1, 5, 6}, {2, 9, 1}, {3, 12, 1}, {4, 15, 1}, {5, 18, 1}, {6, 21, 1}, {7, 25, 1}}));
    EXPECT_EQ(t.path_indexes, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    // Prims carry a positive token (1 is the empty token, 5 "proxy"), properties a negated one
    // (-12 is "extent", -17 "subdivisionScheme").
    EXPECT_EQ(t.element_tokens, (std::vector<std::int32_t>{1, 5, -12, -13, -14, -15, -16, -17}));
    // The last entry is marked -2; add_orientation turns that into 0 before appending a new last
    // entry.
    EXPECT_EQ(t.jumps, (std::vector<std::int32_t>{-1, -1, 0, 0, 0, 0, 0, -2}));
    // primChildren: count 1 and token 5 at offset 88; the extent follows at 100.
    EXPECT_EQ(t.values.substr(0, 12), std::string("\1\0\0\0\0\0\0\0\5\0\0\0", 12));
}

TEST(UsdcWrite, AttributeDescriptorsAndIntArrayCompression) {
    // 18 corners match the 3 corners of each of strip(6)'s 6 triangles.
    const std::vector<Vec3> normals(18, Vec3{0, 0, 1});
    const std::vector<CornerUv> uvs(18, CornerUv{0.5f, 0.5f});
    const CrateTables t = plan_usdc(strip(6), normals, uvs);
    // Tokens from index 12 on are the attribute names and type names, which grow with normals and
    // primvars:st.
    const std::vector<std::string> tail(t.tokens.begin() + 12, t.tokens.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{
                  "extent", "faceVertexCounts", "faceVertexIndices", "normals", "points", "primvars:st",
                  "purpose", "subdivisionScheme", "properties", "float3[]", "default", "int[]", "normal3f[]",
                  "faceVarying", "interpolation", "point3f[]", "texCoord2f[]", "token", "variability"}));
    EXPECT_EQ(t.jumps.back(), -2);
    // Pseudo-root, the Mesh prim and eight attributes.
    EXPECT_EQ(t.specs.size(), 10u);
    // 6 counts are stored plainly, 18 indices compressed; 5 triangles store both plainly.
    auto compressed = [](const CrateTables& tables, std::size_t field) {
        // Tests the compression flag bit of a field's representation.
        return (tables.fields[field].second & crate::kCompressedBit) != 0;
    };
    EXPECT_FALSE(compressed(t, 10));
    EXPECT_TRUE(compressed(t, 11));
    // With 15 indices both arrays stay plain, while 18 are compressed, so the switch lies between
    // those sizes.
    const CrateTables five = plan_usdc(strip(5), std::nullopt, std::nullopt);
    EXPECT_FALSE(compressed(five, 10));
    EXPECT_FALSE(compressed(five, 11));
}

TEST(UsdcWrite, ReproducibleAndReadsBack) {
    TempDir dir;
    const Mesh m = strip(40);
    // The same mesh is saved as .usdc and as .usd; both come out identical, so .usd is written as
    // a crate and output is deterministic.
    ASSERT_TRUE(save_mesh(m, dir / "a.usdc").has_value());
    ASSERT_TRUE(save_mesh(m, dir / "b.usd").has_value());
    const std::string a = test::read_bytes(dir / "a.usdc");
    EXPECT_EQ(a, test::read_bytes(dir / "b.usd"));
    // Bytes 8 and 9 are the major and minor version, which OrientationAndVersions patches.
    EXPECT_EQ(a.substr(0, 16), std::string("PXR-USDC\0\x08\0\0\0\0\0\0", 16));
    EXPECT_EQ(a, assemble(plan_usdc(m, std::nullopt, std::nullopt)));

    // Values that f32 cannot hold exactly, so the check below shows rounding, not truncation.
    std::vector<Vec3> fine = {{0.1, 1e-3, 123456.789}, {0, 0, 0}, {1, 2, 3}};
    // A strip, a mesh with a reversed triangle, and an empty mesh.
    for (const Mesh& mesh : {m, Mesh(fine, {{0, 2, 1}}), Mesh()}) {
        ASSERT_TRUE(save_mesh(mesh, dir / "m.usdc").has_value());
        auto back = load_mesh(dir / "m.usdc");
        ASSERT_TRUE(back.has_value()) << error_message(back);
        EXPECT_EQ(std::vector<Triangle>(back->mesh.indices().begin(), back->mesh.indices().end()),
                  std::vector<Triangle>(mesh.indices().begin(), mesh.indices().end()));
        ASSERT_EQ(back->mesh.vertex_count(), mesh.vertex_count());
        for (std::size_t i = 0; i < mesh.positions().size(); ++i) {
            const Vec3 p = mesh.positions()[i], q = back->mesh.positions()[i];
            // Stored as f32: the value read back is the f32 nearest to the one written.
            EXPECT_EQ(q.x, static_cast<double>(static_cast<float>(q.x)));
            EXPECT_EQ(static_cast<float>(q.x), static_cast<float>(p.x));
            EXPECT_EQ(static_cast<float>(q.y), static_cast<float>(p.y));
            EXPECT_EQ(static_cast<float>(q.z), static_cast<float>(p.z));
        }
        EXPECT_FALSE(back->corner_normals || back->corner_uvs);
    }
}

// ---- crate reader ------------------------------------------------------------------------------

void put_u64(std::string& s, std::size_t at, std::uint64_t v) { std::memcpy(s.data() + at, &v, 8); }
std::uint64_t get_u64(const std::string& s, std::size_t at) {
    // Reads eight bytes at `at` as little-endian, matching the crate's byte order.
    return crate::load_le<std::uint64_t>(reinterpret_cast<const unsigned char*>(s.data()) + at);
}

// Section starts of an assembled file, from its table of contents.
std::uint64_t section_start(const std::string& file, int section) {
    // The table-of-contents offset sits at byte 16; the table starts with an 8-byte count and then
    // 32-byte entries whose start field is at +16, so section 3 starts at toc + 8 + 96 + 16.
    return get_u64(
        file, static_cast<std::size_t>(get_u64(file, 16)) + 8 + 32 * static_cast<std::size_t>(section) + 16);
}

std::int32_t token_of(const CrateTables& t, const std::string& text) {
    // Linear search; -1 when the text is not a token.
    for (std::size_t i = 0; i < t.tokens.size(); ++i) {
        if (t.tokens[i] == text) return static_cast<std::int32_t>(i);
    }
    return -1;
}

// Index of the default field of the named attribute.
std::size_t default_field(const CrateTables& t, const std::string& attribute) {
    // Finds the path whose element token is the negated attribute token, then walks that spec's
    // field run up to -1; it relies on specs being listed in path order, as plan_usdc emits them.
    for (std::size_t p = 0; p < t.element_tokens.size(); ++p) {
        if (t.element_tokens[p] != -token_of(t, attribute)) continue;
        for (std::size_t i = static_cast<std::size_t>(t.specs[p][1]); t.field_sets[i] != -1; ++i) {
            const auto f = static_cast<std::size_t>(t.field_sets[i]);
            if (t.fields[f].first == token_of(t, "default")) return f;
        }
    }
    // Reached when no such attribute or no default field exists.
    throw std::runtime_error("no default field");
}

// Adds an attribute "orientation" to /proxy with the inlined token `value`.
void add_orientation(CrateTables& t, const std::string& value) {
    // Appends the string only if absent, so a repeated value reuses its index.
    auto token = [&](const std::string& s) {
        if (token_of(t, s) < 0) t.tokens.push_back(s);
        return token_of(t, s);
    };
    const std::int32_t name = token("orientation");
    const std::uint64_t rep =
        crate::make_rep(crate::kToken, static_cast<std::uint64_t>(token(value)), crate::kInlinedBit);
    // The value is an inlined token, so no bytes are added to the value blob.
    t.fields.push_back({token("default"), rep});
    const auto set = static_cast<std::int32_t>(t.field_sets.size());
    t.field_sets.push_back(static_cast<std::int32_t>(t.fields.size() - 1));
    t.field_sets.push_back(-1);
    // The previous last path is no longer last, so its -2 becomes 0.
    t.jumps.back() = 0;
    // The new path takes the next free index.
    t.path_indexes.push_back(static_cast<std::int32_t>(t.path_indexes.size()));
    t.element_tokens.push_back(-name);
    t.jumps.push_back(-2);
    // The spec points at the two-entry field set built above.
    t.specs.push_back({t.path_indexes.back(), set, crate::kAttributeSpec});
}

TEST(UsdcRead, OrientationAndVersions) {
    CrateTables left = plan_usdc(one_triangle(), std::nullopt, std::nullopt);
    add_orientation(left, "leftHanded");
    // A leftHanded orientation makes the reader reverse each triangle's winding.
    auto r = read_usdc_bytes(bytes_of(assemble(left)));
    ASSERT_TRUE(r.has_value()) << error_message(r);
    EXPECT_EQ(r->mesh.indices()[0], (Triangle{0, 2, 1}));
    CrateTables right = plan_usdc(one_triangle(), std::nullopt, std::nullopt);
    add_orientation(right, "rightHanded");
    // rightHanded leaves the winding unchanged.
    EXPECT_EQ(read_usdc_bytes(bytes_of(assemble(right)))->mesh.indices()[0], (Triangle{0, 1, 2}));

    std::string file = assemble(plan_usdc(one_triangle(), std::nullopt, std::nullopt));
    for (auto [major, minor, error] : {std::tuple{0, 3, "crate file version 0.3 unsupported (need 0.4.0+)"},
                                       std::tuple{1, 0, "crate file version 1.0 unsupported (need 0.4.0+)"},
                                       std::tuple{0, 10, ""}, std::tuple{0, 4, ""}}) {
        // The same buffer is patched in each pass; both version bytes are overwritten each time.
        file[8] = static_cast<char>(major);
        file[9] = static_cast<char>(minor);
        const std::string got = error_message(read_usdc_bytes(bytes_of(file)));
        // An empty expected error means the read must succeed.
        EXPECT_EQ(got, *error ? std::string("USD parse error: ") + error : "<success>");
    }
}

TEST(UsdcRead, StructuralErrors) {
    const CrateTables base = plan_usdc(strip(8), std::nullopt, std::nullopt);
    const std::string good = assemble(base);
    // Byte 16 of the header holds the table-of-contents offset.
    const std::size_t toc = static_cast<std::size_t>(get_u64(good, 16));
    // Copies the good file and overwrites eight bytes at `at`.
    auto patched = [&](std::size_t at, std::uint64_t v) {
        std::string s = good;
        put_u64(s, at, v);
        return s;
    };
    // Edits the tables and reassembles, so every offset stays consistent and only the edited
    // meaning is wrong.
    auto with_tables = [&](auto edit) {
        CrateTables t = base;
        edit(t);
        return assemble(t);
    };
    // Start offset of section i as recorded in the good file.
    auto section = [&](int i) { return static_cast<std::size_t>(section_start(good, i)); };
    std::string renamed = good;
    // Overwrites the name of section 3 so FIELDSETS cannot be found.
    std::memcpy(renamed.data() + toc + 8 + 3 * 32, "FIELDSETX", 9);
    // An oversized TOKENS size together with an invalid byte in the name; the expected message
    // shows the name printed with the byte replaced.
    std::string bad_name = patched(toc + 8 + 24, 1u << 30);
    std::memcpy(bad_name.data() + toc + 8, "TOK\xffNS", 6);
    // FIELDS with fewer representations than fields.
    std::string short_reps = good;
    {
        // Rebuilds FIELDS as count, compressed name indices, then compressed representations one
        // entry short.
        std::string s;
        crate::append_le<std::uint64_t>(s, base.fields.size());
        std::vector<std::int32_t> names;
        for (const auto& f : base.fields) names.push_back(f.first);
        crate::write_compressed_ints(names, s);
        const std::string reps(8 * base.fields.size() - 8, '\0');
        const std::string c = crate::compress_container(bytes_of(reps));
        crate::append_le<std::uint64_t>(s, c.size());
        s += c;
        // Writes the rebuilt section over the old one in place without changing the file length.
        short_reps.replace(section(2), s.size(), s);
    }
    const std::size_t points = default_field(base, "points");
    const std::size_t counts = default_field(base, "faceVertexCounts");
    // The payloads of points and faceVertexCounts are their offsets in the file, where each array
    // starts with its element count.
    const std::uint64_t points_at = crate::rep_payload(base.fields[points].second);
    const std::uint64_t counts_at = crate::rep_payload(base.fields[counts].second);

    // Each case expects its message after the "USD parse error: " prefix added below.
    const std::pair<std::string, const char*> cases[] = {
        {good.substr(0, 87), "not a USD crate file"},
        {"PXR-USDX" + good.substr(8), "not a USD crate file"},
        {patched(16, good.size() - 7), "unexpected end of file"},
        {patched(toc, 65), "implausible section count"},
        {patched(toc, 7), "unexpected end of file"},
        {patched(toc + 8 + 24, good.size()), "section TOKENS out of bounds"},
        {patched(toc + 8 + 16, ~0ull), "section TOKENS out of bounds"},
        {bad_name, "section TOK\xEF\xBF\xBDNS out of bounds"},
        {renamed, "missing FIELDSETS section"},
        {patched(section(0) + 8, (1ull << 33) + 1), "implausible token table"},
        {patched(section(0), get_u64(good, section(0) + 8) + 2), "implausible token table"},
        {patched(section(0), base.tokens.size() + 2), "token table truncated"},
        {patched(section(2), good.size() + 1), "implausible field count"},
        {short_reps, "field reps truncated"},
        {with_tables([](CrateTables& t) { t.fields[3].first = 1000; }), "field token index out of range"},
        {patched(section(3), good.size() + 1), "implausible fieldset count"},
        {patched(section(4) + 8, good.size() + 1), "implausible path count"},
        {with_tables([](CrateTables& t) { std::fill(t.jumps.begin(), t.jumps.end(), 1); }),
         "malformed path tree"},
        {with_tables([](CrateTables& t) {
             // A jump far past the end, and no entry marked last, leave the tree unwalkable.
             t.jumps[3] = 100;
             t.jumps.back() = 0;
         }),
         "malformed path tree"},
        {with_tables([](CrateTables& t) { t.element_tokens[4] = -1000; }), "path entry out of range"},
        {patched(section(5), good.size() + 1), "implausible spec count"},
        {with_tables(
             [](CrateTables& t) { t.tokens[static_cast<std::size_t>(token_of(t, "Mesh"))] = "Xform"; }),
         "no Mesh prim found"},
        {with_tables([](CrateTables& t) { t.element_tokens[5] = -token_of(t, "extent"); }),
         "Mesh prim has no points"},
        {with_tables([&](CrateTables& t) { t.fields[points].first = token_of(t, "typeName"); }),
         "points has no default value"},
        {with_tables([&](CrateTables& t) {
             // Replaces the type byte in bits 48 to 55 with a different type.
             t.fields[points].second = (t.fields[points].second & ~(0xFFull << 48)) | (21ull << 48);
         }),
         "points must be float3[] or double3[]"},
        {with_tables([&](CrateTables& t) { t.fields[points].second |= crate::kCompressedBit; }),
         "compressed vec arrays not supported"},
        {patched(points_at, 200'000'001), "implausible point count"},
        {patched(points_at, 1'000'000), "unexpected end of file"},
        {with_tables([&](CrateTables& t) {
             // Gives faceVertexCounts a type other than an int array.
             t.fields[counts].second = (t.fields[counts].second & ~(0xFFull << 48)) | (24ull << 48);
         }),
         "expected an int[] value"},
        {patched(counts_at, 1'600'000'001), "implausible array length"},
        {patched(counts_at, 1'000'000), "unexpected end of file"},
    };
    // The error text is also streamed so a failing case names itself.
    for (const auto& [file, error] : cases) {
        EXPECT_EQ(error_message(read_usdc_bytes(bytes_of(file))), std::string("USD parse error: ") + error)
            << error;
    }
    // The unmodified file still reads, so every failure above comes from its own edit.
    EXPECT_EQ(error_message(read_usdc_bytes(bytes_of(good))), "<success>");
}

// Of several Mesh prims the smallest path index is read, wherever its record stands.
// The mesh read is the first defined Mesh in namespace order (the pseudo-root's primChildren
// list /proxy); other Mesh prim records, whatever their path index or record order, are not.
TEST(UsdcRead, MeshInNamespaceOrderIsChosen) {
    const CrateTables base = plan_usdc(one_triangle(), std::nullopt, std::nullopt);
    CrateTables later = base;  // a Mesh prim at path 100, its record first
    // Reuses the Mesh prim's field set for a new prim spec at path 100 placed first; the read must
    // still succeed.
    later.specs.insert(later.specs.begin(), {100, later.specs[1][1], crate::kPrimSpec});
    EXPECT_EQ(error_message(read_usdc_bytes(bytes_of(assemble(later)))), "<success>");
    CrateTables earlier = base;  // a Mesh prim at path 0 (without attributes), its record last
    // The same field set again for path 0, appended after every other spec.
    earlier.specs.push_back({0, earlier.specs[1][1], crate::kPrimSpec});
    EXPECT_EQ(error_message(read_usdc_bytes(bytes_of(assemble(earlier)))), "<success>");
}

// Triangles beyond the reader's limit are counted and checked but not stored.
TEST(FanTriangulate, CheckedFormCountsBeyondWhatItKeeps) {
    const std::vector<std::int32_t> counts = {4, 3, 3}, indices = {0, 1, 2, 3, 0, 2, 9, 3, 2, 1};
    // Faces of 4, 3 and 3 give 4 triangles; only the first 2 are kept, and every index is checked
    // against 10 vertices.
    auto r = fan_triangulate_checked(counts, indices, 10, 2);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->total, 4u);
    EXPECT_EQ(r->triangles, (std::vector<Triangle>{{0, 1, 2}, {0, 2, 3}}));
    // The largest index is 9, under the vertex count of 10.
    EXPECT_FALSE(r->beyond);
    // With 9 vertices, index 9 is beyond the points.
    EXPECT_TRUE(fan_triangulate_checked(counts, indices, 9, 100)->beyond);
    const std::vector<std::int32_t> negative = {0, 1, 2, 3, 0, 2, 9, 3, 2, -1};
    // The -1 sits in a face past the kept triangles, yet it still fails, so checking continues
    // beyond what is stored.
    EXPECT_EQ(error_message(fan_triangulate_checked(counts, negative, 10, 2)),
              "USD parse error: vertex index out of range");
}

TEST(UsdcRead, IndexBeyondThePointsAndTheSniffer) {
    TempDir dir;
    ASSERT_TRUE(
        save_mesh(Mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 3}}), dir / "bad.usdc").has_value());
    // The crate reader rejects the index, while the ASCII reader below keeps it.
    EXPECT_EQ(error_message(load_mesh(dir / "bad.usdc")), "USD parse error: faceVertexIndices out of range");
    ASSERT_TRUE(
        save_mesh(Mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 3}}), dir / "bad.usda").has_value());
    EXPECT_EQ(load_mesh(dir / "bad.usda")->mesh.indices()[0], (Triangle{0, 1, 3}));

    // The content, not the extension, decides: a crate file named .usda, a layer named .usdc.
    std::filesystem::rename(dir / "bad.usda", dir / "layer.usdc");
    // An ASCII layer named .usdc loads.
    EXPECT_TRUE(load_mesh(dir / "layer.usdc").has_value());
    ASSERT_TRUE(save_mesh(one_triangle(), dir / "crate.usd").has_value());
    std::filesystem::rename(dir / "crate.usd", dir / "crate.usda");
    // A crate file named .usda loads.
    EXPECT_TRUE(load_mesh(dir / "crate.usda").has_value());
    // Short content that is neither crate nor zip is read as a layer.
    test::write_bytes(dir / "short.usdc", "PXR-USD");
    // Seven bytes are too short to be a crate, so the layer parser runs and finds no Mesh.
    EXPECT_EQ(error_message(load_mesh(dir / "short.usdc")), "USD parse error: no `def Mesh` found");
}

}  // namespace
}  // namespace corvane::io

namespace corvane::io {
namespace {

// The real USD library (through the Python named by $PYTHON, or python3) opens our files with
// face-varying normals and texture coordinates and reads every array back; skipped when the
// library is not installed.
TEST(UsdPeer, NormalsAndTexCoordsOpenInTheRealLibrary) {
    TempDir dir;
    // Nine triangles give 27 corners, which the UV u coordinate spreads over [0, 1).
    const Mesh m = strip(9);
    std::vector<Vec3> normals;
    std::vector<CornerUv> uvs;
    for (std::size_t c = 0; c < 3 * m.face_count(); ++c) {
        const double a = 0.37 * static_cast<double>(c);
        normals.push_back({std::cos(a), std::sin(a), 0.125});
        uvs.push_back({static_cast<float>(c) / 27.0f, 1.0f - static_cast<float>(c % 5) * 0.2f});
    }
    // Expected values as the library sees them: f32 components, written with 9 significant digits.
    std::string expected;
    // Appends one line: the attribute name followed by every value rounded and printed as f32.
    auto line = [&](const char* name, auto values) {
        expected += name;
        for (double v : values) expected += fmt_f32(v);
        expected += '\n';
    };
    // Counts are all 3, stored as doubles so every line goes through the same formatter.
    std::vector<double> points, ns, st, counts(m.face_count(), 3.0), indices;
    for (const Vec3& p : m.positions()) points.insert(points.end(), {p.x, p.y, p.z});
    for (const Vec3& n : normals) ns.insert(ns.end(), {n.x, n.y, n.z});
    for (const CornerUv& uv : uvs) st.insert(st.end(), {uv[0], uv[1]});
    for (const Triangle& t : m.indices())
        indices.insert(indices.end(), {double(t[0]), double(t[1]), double(t[2])});
    // The expected extent comes from the same helper the writer uses.
    const auto e = usd_extent(m.positions());
    line("points", points);
    line("extent", std::vector<double>(e.begin(), e.end()));
    line("faceVertexCounts", counts);
    line("faceVertexIndices", indices);
    line("normals", ns);
    line("primvars:st", st);
    test::write_bytes(dir / "expected.txt", expected);

    const char* env = std::getenv("PYTHON");
    // An empty PYTHON is treated like an unset one.
    const std::string python = env != nullptr && *env != '\0' ? env : "python3";
    // The check script lives beside the test data directory.
    const std::string script = std::string(CORVANE_TEST_DATA) + "/../cpp/usd_peer_check.py";
    for (const char* name : {"attrs.usda", "attrs.usdc"}) {
        ASSERT_TRUE(save_mesh(m, dir / name, normals, uvs).has_value());
        const std::string cmd = python + " " + script + " " + (dir / name).string() + " " +
                                (dir / "expected.txt").string() + " > " + (dir / "log.txt").string() +
                                " 2>&1";
        const int status = std::system(cmd.c_str());
        // A run stopped by a signal has no exit status to inspect.
        ASSERT_TRUE(WIFEXITED(status)) << cmd;
        // Exit status 2 is how the script reports that the library is missing.
        if (WEXITSTATUS(status) == 2) {
            // Under CI (CI=true) every peer must be present: a missing one fails the test.
            const char* ci = std::getenv("CI");
            if (ci != nullptr && (std::string(ci) == "true" || std::string(ci) == "1")) {
                FAIL() << "the USD library is not installed for " << python << " (CI=true)";
            }
            GTEST_SKIP() << "the USD library is not installed for " << python;
        }
        // Any status other than 0 fails with the file name and the script's log.
        EXPECT_EQ(WEXITSTATUS(status), 0) << name << ": " << test::read_bytes(dir / "log.txt");
    }
}

}  // namespace
}  // namespace corvane::io
