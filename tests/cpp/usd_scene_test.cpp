// The USD scene reader on small hand-written layers: composition (hierarchy, variants,
// references, instances), what is skipped, attributes in world space, and hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

#include "io/scene.hpp"
#include "io/usd/stage.hpp"
#include "io_test_support.hpp"

using namespace corvane;
using namespace corvane::io;
using corvane::io::test::TempDir;

namespace {

// A unit triangle mesh prim with the given name and body lines.
std::string tri(const std::string& name, const std::string& extra = "", const std::string& spec = "def",
                const std::string& meta = "") {
    return spec + " Mesh \"" + name + "\" " + meta + " {\n    int[] faceVertexCounts = [3]\n    int[] faceVertexIndices = [0, 1, 2]\n"
           "    point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]\n" + extra + "}\n";
}

void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

Result<LoadedMesh, MeshIoError> scene_of(const std::string& text, SceneInfo* info = nullptr) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    return usd::read_scene_bytes({bytes, text.size()}, info, {});
}

std::vector<Vec3> sorted_positions(const LoadedMesh& m) {
    std::vector<Vec3> p(m.mesh.positions().begin(), m.mesh.positions().end());
    std::sort(p.begin(), p.end(), [](const Vec3& a, const Vec3& b) {
        return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z);
    });
    return p;
}

void expect_near(Vec3 a, Vec3 b) {
    EXPECT_NEAR(a.x, b.x, 1e-9);
    EXPECT_NEAR(a.y, b.y, 1e-9);
    EXPECT_NEAR(a.z, b.z, 1e-9);
}

}  // namespace

TEST(UsdScene, HierarchyTransformsAndWhatIsSkipped) {
    const std::string text = "#usda 1.0\n(\n    doc = \"\"\"a layer { with } braces\"\"\"\n)\n"
        "def Xform \"World\" (\n    customData = { string note = \"}{\" }\n    doc = \"x { y\"\n)\n{\n"
        "    double3 xformOp:translate = (10, 0, 0)  # a comment with {\n"
        "    float3 xformOp:scale = (2, 2, 2)\n"
        "    uniform token[] xformOpOrder = [\"xformOp:translate\", \"xformOp:scale\"]\n"
        + tri("A", "    float xformOp:rotateZ = 90\n    uniform token[] xformOpOrder = [\"xformOp:rotateZ\"]\n") +
        tri("Inactive", "", "def", "(active = false)") +
        "    def Xform \"Hidden\" {\n        token visibility = \"invisible\"\n" + tri("H") + "    }\n" +
        tri("Reset", "    double3 xformOp:translate = (0, 0, 5)\n"
                     "    uniform token[] xformOpOrder = [\"!resetXformStack!\", \"xformOp:translate\"]\n") +
        "}\n" + tri("ClassMesh", "", "class") + tri("OverMesh", "", "over");
    SceneInfo info;
    auto r = scene_of(text, &info);
    ASSERT_TRUE(r.has_value()) << message(r.error());
    // A: turned a quarter about z, then scaled by 2 and moved by 10 in x; Reset ignores its
    // parents. Inactive, Hidden, the class and the over are skipped.
    const auto p = r->mesh.positions();
    ASSERT_EQ(p.size(), 6u);
    EXPECT_EQ(info.mesh_instances, 2u);
    expect_near(p[0], {10, 0, 0});
    expect_near(p[1], {10, 2, 0});
    expect_near(p[2], {8, 0, 0});
    expect_near(p[5], {0, 1, 5});
}

TEST(UsdScene, VariantsReferencesInstancesAndCycles) {
    const std::string text = "#usda 1.0\n"
        "class \"Protos\" {\n" + tri("T") + "}\n"
        "def Xform \"World\" {\n"
        "    def Xform \"I1\" (instanceable = true\n        references = </Protos>) {\n"
        "        double3 xformOp:translate = (5, 0, 0)\n        uniform token[] xformOpOrder = [\"xformOp:translate\"]\n"
        "        over \"T\" { point3f[] points = [(9, 9, 9), (9, 9, 9), (9, 9, 9)] }\n    }\n"
        "    def \"V\" (variants = { string look = \"b\" }\n        prepend variantSets = \"look\") {\n"
        "        variantSet \"look\" = {\n            \"a\" {\n" + tri("InA") + "            }\n"
        "            \"b\" (doc = \"b\") {\n" + tri("InB", "    double3 xformOp:translate = (0, 0, 3)\n"
                                                        "    uniform token[] xformOpOrder = [\"xformOp:translate\"]\n") +
        "            }\n        }\n    }\n"
        "    def \"Loop\" (references = </World/Loop2>) {}\n    def \"Loop2\" (references = </World/Loop>) {}\n"
        "}\n";
    SceneInfo info;
    auto r = scene_of(text, &info);
    ASSERT_TRUE(r.has_value()) << message(r.error());
    // The instance ignores its local override of the prototype's points; the variant "b".
    const std::vector<Vec3> expected = {{0, 0, 3}, {0, 1, 3}, {1, 0, 3}, {5, 0, 0}, {5, 1, 0}, {6, 0, 0}};
    EXPECT_EQ(sorted_positions(*r), expected);
    EXPECT_EQ(info.mesh_instances, 2u);
    EXPECT_NE(std::find(info.unsupported.begin(), info.unsupported.end(), "cyclic references"), info.unsupported.end());
}

// Reference list ops of one spec, as the library applies them: deletes before prepends (a deleted
// and prepended item stays, in either order of the statements), appends, and a reorder that
// makes the second reference the stronger one.
TEST(UsdScene, ReferenceListOps) {
    auto moved = [](const std::string& name, int z) {
        return "class \"" + name + "\" {\n    over \"M\" {\n        double3 xformOp:translate = (0, 0, " +
               std::to_string(z) + ")\n        uniform token[] xformOpOrder = [\"xformOp:translate\"]\n    }\n}\n";
    };
    const std::string classes = "#usda 1.0\nclass \"Shape\" {\n" + tri("M") + "}\n" + moved("A", 1) + moved("B", 2);
    struct Case {
        std::string metadata;
        double z;  // where the mesh ends up: the strongest reference's translation
    };
    const Case cases[] = {
        {"delete references = </A>\n prepend references = [</A>, </Shape>]\n append references = </B>", 1},
        {"prepend references = [</A>, </B>, </Shape>]\n reorder references = [</B>, </A>]", 2},
        {"prepend references = [</A>, </B>, </Shape>]\n delete references = [</A>, </B>]", 1},
    };
    for (const Case& c : cases) {
        auto r = scene_of(classes + "def \"X\" (\n " + c.metadata + "\n) {}\n");
        ASSERT_TRUE(r.has_value()) << message(r.error());
        ASSERT_EQ(r->mesh.vertex_count(), 3u) << c.metadata;
        EXPECT_EQ(r->mesh.positions()[0].z, c.z) << c.metadata;
    }
}

TEST(UsdScene, FilesAreFollowedRelativeToTheReferringLayer) {
    TempDir dir;
    std::filesystem::create_directories(dir / "sub");
    write(dir / "sub" / "asset.usda", "#usda 1.0\n(\n    defaultPrim = \"A\"\n)\n"
          "def Xform \"A\" (references = @../part.usda@</P>) {}\n");
    write(dir / "part.usda", "#usda 1.0\ndef \"P\" {\n" + tri("M", "    uniform token orientation = \"leftHanded\"\n") + "}\n");
    write(dir / "main.usda", "#usda 1.0\n(\n    subLayers = [@./sub/asset.usda@]\n)\n"
          "def \"R\" (prepend references = @sub/asset.usda@) {\n"
          "    float3 xformOp:scale = (-1, 1, 1)\n    uniform token[] xformOpOrder = [\"xformOp:scale\"]\n}\n"
          "def \"Missing\" (references = @nowhere.usda@) {}\n"
          "def \"Dir\" (references = @sub.usda@) {}\n");
    std::filesystem::create_directories(dir / "sub.usda");
    SceneInfo info;
    auto r = read_usd_scene(dir / "main.usda", &info);
    ASSERT_TRUE(r.has_value()) << message(r.error());
    // /A from the sublayer, then /R (root names compose from the weakest layer up): both
    // left-handed (turned), /R also mirrored (turned back).
    ASSERT_EQ(r->mesh.indices().size(), 2u);
    EXPECT_EQ(r->mesh.indices()[0], (Triangle{0, 2, 1}));
    EXPECT_EQ(r->mesh.indices()[1], (Triangle{3, 4, 5}));
    expect_near(r->mesh.positions()[1], {1, 0, 0});
    expect_near(r->mesh.positions()[4], {-1, 0, 0});
    EXPECT_NE(std::find(info.unsupported.begin(), info.unsupported.end(), "asset paths that name no regular file"),
              info.unsupported.end());
}

TEST(UsdScene, NormalsAndUvsInWorldSpace) {
    const std::string text = "#usda 1.0\ndef Xform \"X\" {\n"
        "    float3 xformOp:scale = (-1, 2, 1)\n    uniform token[] xformOpOrder = [\"xformOp:scale\"]\n" +
        tri("M", "    normal3f[] primvars:normals = [(0, 0, 1)] (interpolation = \"constant\")\n"
                 "    texCoord2f[] primvars:st = [(0, 0), (1, 0), (0, 1)] (interpolation = \"vertex\")\n"
                 "    int[] holeIndices = []\n") +
        tri("Plain") + "}\n";
    auto r = scene_of(text);
    ASSERT_TRUE(r.has_value()) << message(r.error());
    ASSERT_TRUE(r->corner_normals && r->corner_uvs);
    ASSERT_EQ(r->corner_normals->size(), 6u);
    // Mirrored: the winding turns back, the normal flips with the x axis but stays +z here and
    // the corners follow their vertices.
    EXPECT_EQ(r->mesh.indices()[0], (Triangle{0, 2, 1}));
    expect_near((*r->corner_normals)[0], {0, 0, 1});
    EXPECT_EQ((*r->corner_uvs)[1], (CornerUv{0, 1}));
    // The mesh without normals gets its face's normal, the one without st zeros.
    expect_near((*r->corner_normals)[3], {0, 0, 1});
    EXPECT_EQ((*r->corner_uvs)[4], (CornerUv{0, 0}));
}

TEST(UsdScene, HostileInputFailsCleanly) {
    std::string deep = "#usda 1.0\n";
    for (int i = 0; i < 5000; ++i) deep += "def \"a\" {\n";
    EXPECT_FALSE(scene_of(deep).has_value());
    std::string wide = "#usda 1.0\ndef \"A\" (values = " + std::string(100000, '[') + ") {}\n";
    EXPECT_FALSE(scene_of(wide).has_value());
    for (const char* bad : {"#usda 1.0\ndef Mesh \"M\" {\n", "#usda 1.0\ndef \"M\" (x = ) {}\n",
                            "#usda 1.0\ndef Mesh \"M\" { int[] faceVertexCounts = [3] int[] faceVertexIndices = [0, 1, 5]\n"
                            "point3f[] points = [(0,0,0)] }\n",
                            "PXR-USDC\x00\x08\x00"}) {
        EXPECT_FALSE(scene_of(bad).has_value()) << bad;
    }
    // Exponential instancing from a few lines is stopped by the prim limit.
    std::string bomb = "#usda 1.0\n" + tri("L0");
    for (int i = 1; i < 40; ++i) {
        bomb += "def \"L" + std::to_string(i) + "\" {\n    def \"a\" (references = </L" + std::to_string(i - 1) +
                ">) {}\n    def \"b\" (references = </L" + std::to_string(i - 1) + ">) {}\n}\n";
    }
    usd::SceneLimits limits;
    limits.max_prims = 100000;
    const auto* bytes = reinterpret_cast<const unsigned char*>(bomb.data());
    auto r = usd::read_scene_bytes({bytes, bomb.size()}, nullptr, limits);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(message(r.error()), "USD parse error: too many prims in the composed scene");
}
