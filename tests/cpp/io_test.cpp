// Tests of format dispatch, MeshIoError messages, the buffered writer and the number texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "core/cancel.hpp"
#include "io/buffered_writer.hpp"
#include "io/mesh_io.hpp"
#include "io/number_format.hpp"
#include "io/scene.hpp"
#include "io_test_support.hpp"

namespace corvane::io {
namespace {

using test::error_message;
using test::TempDir;

// Builds the smallest mesh that saves: three vertices and one triangle. Tests that only need a
// valid mesh to hand to save_mesh use it.
Mesh one_triangle() { return Mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}); }

// Per the cases, the extension is the text after the last dot of the final path element, and
// matching is case-sensitive. A name that starts with its only dot ("dir/.obj"), a trailing dot,
// and a dot only in a directory name all give an empty extension. Bytes that are not valid UTF-8
// give empty extension text, while a valid UTF-8 "é" is kept as written.
TEST(FormatDispatch, ExtensionRules) {
    struct Case {
        const char* path;
        std::optional<FormatKind> kind;
        const char* extension;
    };
    const Case cases[] = {
        {"mesh.obj", FormatKind::Obj, "obj"},
        {"dir/mesh.tar.obj", FormatKind::Obj, "obj"},
        {"mesh.glb", FormatKind::Gltf, "glb"},
        {"mesh.gltf", FormatKind::Gltf, "gltf"},
        {"mesh.usda", FormatKind::Usda, "usda"},
        {"mesh.usd", FormatKind::Usdc, "usd"},
        {"mesh.usdc", FormatKind::Usdc, "usdc"},
        {"mesh.OBJ", std::nullopt, "OBJ"},
        {"mesh.usdz", std::nullopt, "usdz"},
        {"mesh", std::nullopt, ""},
        {"dir/.obj", std::nullopt, ""},
        {"mesh.", std::nullopt, ""},
        {"dir.obj/mesh", std::nullopt, ""},
        {"mesh.\xff\xfe", std::nullopt, ""},
        {"mesh.\xc3\xa9", std::nullopt, "\xc3\xa9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_for_path(c.path), c.kind) << c.path;
        EXPECT_EQ(extension_text(c.path), c.extension) << c.path;
    }
}

// Both load_mesh and save_mesh must reject the name before opening anything. The exists check
// after the save proves no empty file was created. The message repeats the extension exactly as
// extension_text returns it, so a name without one ends in "unsupported format: " with nothing
// after it.
TEST(FormatDispatch, UnsupportedExtensionsFailWithoutTouchingTheFile) {
    TempDir dir;
    for (const auto& [name, text] : {std::pair{"mesh.OBJ", "unsupported format: OBJ"},
                                     std::pair{"mesh", "unsupported format: "},
                                     std::pair{"mesh.usdz", "unsupported format: usdz"}}) {
        EXPECT_EQ(error_message(load_mesh(dir / name)), text);
        EXPECT_EQ(error_message(save_mesh(one_triangle(), dir / name)), text);
        EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    }
}

// message() puts a fixed prefix per kind in front of the detail. too_large renders as "<what>
// count N exceeds limit L". The expected text shows the limits as 200000000 vertices and 400000000
// triangles, so each case sits one past its limit.
TEST(MeshIoErrorMessage, EveryKind) {
    EXPECT_EQ(message(MeshIoError::unsupported_format("xyz")), "unsupported format: xyz");
    EXPECT_EQ(message(MeshIoError::io_error(std::make_error_code(std::errc::no_such_file_or_directory))),
              "I/O error: No such file or directory");
    EXPECT_EQ(message(MeshIoError::mesh_construction(MeshError::empty_mesh())),
              "mesh construction failed: empty mesh: no vertices or faces provided");
    EXPECT_EQ(message(MeshIoError::obj_parse("no meshes found in OBJ file")),
              "OBJ parse error: no meshes found in OBJ file");
    EXPECT_EQ(message(MeshIoError::usd_parse("bad")), "USD parse error: bad");
    EXPECT_EQ(message(MeshIoError::too_large("vertex", 200000001, kMaxVertices)),
              "mesh too large: vertex count 200000001 exceeds limit 200000000");
    EXPECT_EQ(message(MeshIoError::too_large("triangle", 400000001, kMaxTriangles)),
              "mesh too large: triangle count 400000001 exceeds limit 400000000");
}

// io_error keeps the system error code, and message() appends its system description, so the same
// missing-directory text appears for every format's loader and writer.
TEST(IoErrors, CarryTheSystemText) {
    TempDir dir;
    EXPECT_EQ(error_message(load_mesh(dir / "missing.obj")), "I/O error: No such file or directory");
    EXPECT_EQ(error_message(load_mesh(dir / "missing.usd")), "I/O error: No such file or directory");
    EXPECT_EQ(error_message(save_mesh(one_triangle(), dir / "no_dir" / "out.obj")),
              "I/O error: No such file or directory");
    EXPECT_EQ(error_message(save_mesh(one_triangle(), dir / "no_dir" / "out.glb")),
              "I/O error: No such file or directory");
    // A directory whose name carries a mesh extension passes format dispatch, so the failure comes
    // from the system when opening it, for both save and load.
    std::filesystem::create_directory(dir / "folder.obj");
    EXPECT_EQ(error_message(save_mesh(one_triangle(), dir / "folder.obj")), "I/O error: Is a directory");
    EXPECT_EQ(error_message(load_mesh(dir / "folder.obj")), "I/O error: Is a directory");
    // A NUL byte would cut the name short at the system call: no file is opened or created.
    test::write_bytes(dir / "a", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    // Builds a path whose string has a NUL byte followed by an extension. Dispatch sees ".obj",
    // ".usd" or ".glb", but the system call would see only ".../a". The system rejects such a name
    // with "Invalid argument".
    const auto cut = [&](const char* ext) {
        return std::filesystem::path((dir / "a").string() + std::string(1, '\0') + ext);
    };
    EXPECT_EQ(error_message(load_mesh(cut(".obj"))), "I/O error: Invalid argument");
    EXPECT_EQ(error_message(load_mesh(cut(".usd"))), "I/O error: Invalid argument");
    // The glTF loader wraps its read failure in the obj_parse kind, so this text carries the "OBJ
    // parse error: glTF:" prefix rather than "I/O error".
    EXPECT_EQ(error_message(load_mesh(cut(".glb"))), "OBJ parse error: glTF: cannot read file: Invalid argument");
    EXPECT_EQ(error_message(save_mesh(one_triangle(), cut(".obj"))), "I/O error: Invalid argument");
    EXPECT_EQ(error_message(save_mesh(one_triangle(), cut(".glb"))), "I/O error: Invalid argument");
    // The file named by the part before the NUL is untouched: neither a load nor a save reached
    // it.
    EXPECT_EQ(test::read_bytes(dir / "a"), "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
}

// /dev/full accepts the create and fails every write: the final flush of a small file and the
// writes of a large one must both report it.
TEST(IoErrors, FailedWritesAndFinalFlushAreReported) {
    // /dev/full is platform-specific, so the test skips where stat cannot find it.
    struct stat st {};
    if (::stat("/dev/full", &st) != 0) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    // 5000 vertices make the text large enough that the failure shows up while writing.
    // one_triangle is small enough that only the final flush fails. Both paths must return the
    // same error text.
    std::vector<Vec3> many(5000, Vec3{1.5, -2.25, 3});
    const Mesh big(many, {{0, 1, 2}});
    for (const char* name : {"full.obj", "full.glb", "full.usda", "full.usdc"}) {
        // Each name is a link to /dev/full, so save_mesh follows it as it does for any link target
        // (see ALinkKeepsPointingAtTheNewContent).
        std::filesystem::create_symlink("/dev/full", dir / name);
        EXPECT_EQ(error_message(save_mesh(one_triangle(), dir / name)), "I/O error: No space left on device");
        EXPECT_EQ(error_message(save_mesh(big, dir / name)), "I/O error: No space left on device");
    }
}

// Every way a write can end: the target holds the new bytes only after a complete write, keeps
// its old content (or stays absent) otherwise, and no temporary file is left either way.
TEST(WriteReplacing, TheTargetChangesOnlyWhenTheWriteCompletes) {
    // The three endings are: the callback finishes and succeeds, it finishes and then returns an
    // error, or it finishes and then throws RunCancelled. The last two run after finish(), so the
    // temporary file is complete on disk yet must not replace the target.
    enum class End { Complete, Fails, Stopped };
    for (const End end : {End::Complete, End::Fails, End::Stopped}) {
        for (const bool existing : {false, true}) {
            TempDir dir;
            const std::filesystem::path target = dir / "mesh.obj";
            if (existing) test::write_bytes(target, "old");
            // write_replacing hands the callback a temporary path. The test requires that path to
            // be in the target's own directory.
            auto write = [&](const std::filesystem::path& temporary) -> Status<MeshIoError> {
                EXPECT_EQ(temporary.parent_path(), dir.path());
                auto created = BufferedWriter::create(temporary);
                if (!created) return unexpected(created.error());
                if (auto s = created->write("new"); !s) return s;
                if (auto s = created->finish(); !s) return s;
                if (end == End::Stopped) throw RunCancelled{};
                if (end == End::Fails) {
                    return unexpected(MeshIoError::io_error(std::make_error_code(std::errc::no_space_on_device)));
                }
                return std::monostate{};
            };
            if (end == End::Stopped) {
                // The cast discards the return value. Only the exception matters here.
                EXPECT_THROW((void)write_replacing(target, write), RunCancelled);
            } else {
                EXPECT_EQ(write_replacing(target, write).has_value(), end == End::Complete);
            }
            // Listing the whole directory catches a temporary file left behind under any name.
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
                names.push_back(entry.path().filename().string());
            // The target exists afterwards only if the write completed or it existed before. In
            // the first case it holds "new", in the second its old bytes "old".
            const bool present = end == End::Complete || existing;
            EXPECT_EQ(names, present ? std::vector<std::string>{"mesh.obj"} : std::vector<std::string>{});
            if (present) {
                EXPECT_EQ(test::read_bytes(target), end == End::Complete ? "new" : "old");
            }
        }
    }
}

// Saving through a symbolic link leaves the link in place and puts the new mesh in the file it
// points to. Loading real.obj therefore finds the one saved triangle instead of "old".
TEST(WriteReplacing, ALinkKeepsPointingAtTheNewContent) {
    TempDir dir;
    test::write_bytes(dir / "real.obj", "old");
    std::filesystem::create_symlink("real.obj", dir / "link.obj");
    ASSERT_TRUE(save_mesh(one_triangle(), dir / "link.obj"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.obj"));
    auto loaded = load_mesh(dir / "real.obj");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->mesh.face_count(), 1u);
}

// USD files are classified by their leading bytes, not by .usd/.usda/.usdc. The explicit lengths 8
// and 10 make std::string keep the embedded NUL bytes, which a plain C string would cut off.
TEST(UsdSniffing, ChoosesByContent) {
    TempDir dir;
    test::write_bytes(dir / "zip.usd", std::string("PK\x03\x04rest", 8));
    EXPECT_EQ(error_message(load_mesh(dir / "zip.usd")),
              "USD parse error: usdz packages are not supported; unzip or run `usdcat in.usdz -o out.usdc` first");
    // A short crate head is read (and rejected) as a crate file, anything else as an ASCII layer.
    test::write_bytes(dir / "crate.usda", std::string("PXR-USDC\x00\x00", 10));
    test::write_bytes(dir / "short.usdc", "#usd");
    EXPECT_EQ(error_message(load_mesh(dir / "crate.usda")), "USD parse error: not a USD crate file");
    EXPECT_EQ(error_message(load_mesh(dir / "short.usdc")), "USD parse error: no `def Mesh` found");
}

// What a writer stores, its reader gives back: the empty mesh in every format (load and
// load_scene), and per-corner normals and UVs in every format that the scene reader carries.
TEST(RoundTrip, EmptyMeshInEveryFormat) {
    // Each writer must produce a file its reader accepts for a mesh with no vertices and no faces.
    // Both load_mesh and load_scene must return an empty mesh, not an error such as "no meshes
    // found".
    TempDir dir;
    for (const char* name : {"e.obj", "e.glb", "e.gltf", "e.usda", "e.usdc", "e.usd"}) {
        ASSERT_TRUE(save_mesh(Mesh(), dir / name).has_value()) << name;
        auto loaded = load_mesh(dir / name);
        ASSERT_TRUE(loaded.has_value()) << name << ": " << error_message(loaded);
        EXPECT_EQ(loaded->mesh.vertex_count(), 0u) << name;
        EXPECT_EQ(loaded->mesh.face_count(), 0u) << name;
        auto scene = load_scene(dir / name);
        ASSERT_TRUE(scene.has_value()) << name << ": " << error_message(scene);
        EXPECT_EQ(scene->mesh.face_count(), 0u) << name;
    }
}

// The normals and UVs hold one entry per corner: two triangles times three corners gives six.
// Corner k is corner k % 3 of triangle k / 3. For example, k = 4 is vertex 1 of triangle {2,1,3},
// with UV (0.5, 0.5), while the same vertex in triangle 0 has UV (1, 0).
TEST(RoundTrip, CornerAttributesInEveryFormat) {
    TempDir dir;
    // Two triangles sharing an edge with a hard crease: the shared vertices carry two normals,
    // and one corner has its own UV, so the GLB writer must split them.
    const Mesh mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}}, {{0, 1, 2}, {2, 1, 3}});
    const std::vector<Vec3> normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0.6, 0, 0.8}, {0.6, 0, 0.8}, {0.6, 0, 0.8}};
    const std::vector<CornerUv> uvs = {{0, 0}, {1, 0}, {0, 1}, {0, 1}, {0.5f, 0.5f}, {1, 1}};
    for (const char* name : {"a.obj", "a.glb", "a.usda", "a.usdc"}) {
        ASSERT_TRUE(save_mesh(mesh, dir / name, normals, uvs).has_value()) << name;
        auto loaded = load_scene(dir / name);
        ASSERT_TRUE(loaded.has_value()) << name << ": " << error_message(loaded);
        ASSERT_EQ(loaded->mesh.face_count(), 2u) << name;
        // For the USD files only the face count is checked. Corner attributes are compared for OBJ
        // and GLB.
        if (std::string(name) == "a.usda" || std::string(name) == "a.usdc") continue;  // read by the USD scene reader
        ASSERT_TRUE(loaded->corner_normals && loaded->corner_uvs) << name;
        // Compare corner by corner through the positions, whatever the vertex numbering.
        for (std::size_t k = 0; k < 6; ++k) {
            // Positions are compared through each loaded triangle's indices, since a reader may
            // number vertices differently from the saved mesh.
            const Triangle& t = loaded->mesh.indices()[k / 3];
            EXPECT_EQ(loaded->mesh.positions()[t[k % 3]], mesh.positions()[mesh.indices()[k / 3][k % 3]]) << name;
            for (std::size_t a = 0; a < 3; ++a) {
                EXPECT_NEAR((*loaded->corner_normals)[k][a], normals[k][a], 1e-6) << name << " corner " << k;
            }
            EXPECT_EQ((*loaded->corner_uvs)[k], uvs[k]) << name << " corner " << k;
        }
    }
    // The GLB split: vertex 1 and 2 each appear twice (two normals), vertex 1 also has two UVs
    // with one of them shared, so six vertices in all.
    auto glb = load_mesh(dir / "a.glb");
    ASSERT_TRUE(glb.has_value());
    EXPECT_EQ(glb->mesh.vertex_count(), 6u);
}

TEST(BufferedWriter, PiecesAroundTheBufferSizeArriveInOrder) {
    TempDir dir;
    std::string expected;
    {
        // The inner block ends the writer's lifetime before the file is read back. The piece sizes
        // (0, 1, 3, 5, 8190, 8191, 8192 and 20000 bytes) partly fill, exactly fill and overrun the
        // buffer in turn. The fixed seed makes the random bytes, NULs included, the same on every
        // run.
        auto w = BufferedWriter::create(dir / "out.bin");
        ASSERT_TRUE(w.has_value());
        std::mt19937 rng(7);
        for (std::size_t size : {1u, 8191u, 1u, 8192u, 3u, 20000u, 0u, 8190u, 5u}) {
            std::string piece(size, '\0');
            for (char& c : piece) c = static_cast<char>(rng());
            ASSERT_TRUE(w->write(piece).has_value());
            expected += piece;
        }
        ASSERT_TRUE(w->finish().has_value());
    }
    EXPECT_EQ(test::read_bytes(dir / "out.bin"), expected);
}

std::string fixed(double x, int decimals) {
    char buf[kFixedTextMax];
    return std::string(buf, write_fixed(buf, x, decimals));
}

TEST(NumberFormat, FixedDecimalsRoundExactBinaryTiesToEven) {
    struct Case {
        double x;
        int decimals;
        const char* text;
    };
    // An exact binary tie rounds to the even digit. Take 0.001953125 at 8 decimals: the digits
    // 0.00195312 are followed by exactly 5, and since 2 is even the result stays 0.00195312. For
    // 0.005859375, the digits 0.00585937 are followed by an exact 5, and since 7 is odd the result
    // rounds up to 0.00585938.
    const Case cases[] = {
        {0.0, 8, "0.00000000"},
        {-0.0, 8, "-0.00000000"},
        {1.0, 8, "1.00000000"},
        {-2.5, 0, "-2"},
        {3.5, 0, "4"},
        // Exact binary ties: 1/512 and 3/512 at 8 decimals, 1/128 and 3/128 at 6, 1/8 and 3/8 at 2.
        {0.001953125, 8, "0.00195312"},
        {0.005859375, 8, "0.00585938"},
        {-0.001953125, 8, "-0.00195312"},
        {0.0078125, 6, "0.007812"},
        {0.0234375, 6, "0.023438"},
        {0.125, 2, "0.12"},
        {0.375, 2, "0.38"},
        // Not ties: the exact binary value of 0.000000015 lies just below the midpoint.
        {0.000000015, 8, "0.00000001"},
        {0.1, 8, "0.10000000"},
        {1e-300, 8, "0.00000000"},
        {-1e-300, 6, "-0.000000"},
        {123456789.123456789, 8, "123456789.12345679"},
        {9007199254740993.0, 6, "9007199254740992.000000"},
        {1e22, 2, "10000000000000000000000.00"},
        {std::ldexp(1.0, 127), 1, "170141183460469231731687303715884105728.0"},
        {std::numeric_limits<double>::quiet_NaN(), 8, "NaN"},
        {-std::numeric_limits<double>::quiet_NaN(), 8, "NaN"},
        {std::numeric_limits<double>::infinity(), 8, "inf"},
        {-std::numeric_limits<double>::infinity(), 6, "-inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(fixed(c.x, c.decimals), c.text) << c.x;
    // The largest double has 309 integer digits. Adding the dot and 8 decimals gives 318
    // characters.
    EXPECT_EQ(fixed(std::numeric_limits<double>::max(), 8).size(), 309u + 9u);
}

// glibc's printf formats from the exact binary value with ties to even: compare over doubles of
// every magnitude, over f32 values widened exactly, and over constructed exact ties.
TEST(NumberFormat, FixedDecimalsMatchExactPrintf) {
    std::mt19937_64 rng(42);
    char ref[400];
    // Four generators take turns by i % 4. The first makes raw bit patterns, skipping infinities
    // and NaNs. The second makes 53-bit integers scaled by 2^-0 to 2^-119. The third makes small
    // dyadic fractions rich in exact ties. The fourth makes float values widened to double.
    for (int i = 0; i < 40000; ++i) {
        double x;
        if (i % 4 == 0) {
            std::uint64_t bits = rng();
            std::memcpy(&x, &bits, sizeof x);
            if (!std::isfinite(x)) continue;
        } else if (i % 4 == 1) {
            // Shifting right by 11 leaves 53 bits, so the conversion to double is exact before
            // ldexp scales it.
            x = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 120));
        } else if (i % 4 == 2) {
            // Multiples of 2^-k with small k hold many exact ties at 6 and 8 decimals.
            x = static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000) / (1 << (rng() % 10));
        } else {
            const auto f = static_cast<float>(std::ldexp(static_cast<double>(rng() >> 40), -static_cast<int>(rng() % 40)));
            x = f;
        }
        for (int decimals : {6, 8}) {
            // The reference buffer of 400 bytes exceeds the 318 characters of the longest finite
            // double at 8 decimals, plus a sign.
            std::snprintf(ref, sizeof ref, "%.*f", decimals, x);
            // On a mismatch, hexfloat prints the exact input value, so the failing double can be
            // rebuilt.
            ASSERT_EQ(fixed(x, decimals), ref) << std::hexfloat << x;
        }
    }
}

TEST(NumberFormat, ShortestF32WithoutExponent) {
    struct Case {
        float x;
        const char* text;
    };
    const float kMax = std::numeric_limits<float>::max();
    // A shortest text that reads back exactly is padded with zeros instead of an exponent. For
    // example, the largest float prints its leading digits "34028235" followed by 31 zeros.
    const Case cases[] = {
        {1.0f, "1"},
        {0.5f, "0.5"},
        {0.0f, "0"},
        {-0.0f, "-0"},
        {0.1f, "0.1"},
        {-1.25f, "-1.25"},
        {123456.0f, "123456"},
        {1e-3f, "0.001"},
        {16777216.0f, "16777216"},
        {kMax, "340282350000000000000000000000000000000"},
        {-kMax, "-340282350000000000000000000000000000000"},
        {std::numeric_limits<float>::denorm_min(), "0.000000000000000000000000000000000000000000001"},
    };
    for (const Case& c : cases) EXPECT_EQ(shortest_f32_text(c.x), c.text) << c.x;
    // Every text reads back as the same f32.
    std::mt19937 rng(3);
    // Over 100000 random finite bit patterns, the text must never contain 'e' and must convert
    // back through strtof to the identical float.
    for (int i = 0; i < 100000; ++i) {
        std::uint32_t bits = rng();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        if (!std::isfinite(f)) continue;
        const std::string text = shortest_f32_text(f);
        ASSERT_EQ(text.find('e'), std::string::npos);
        ASSERT_EQ(std::strtof(text.c_str(), nullptr), f) << text;
    }
}

}  // namespace
}  // namespace corvane::io
