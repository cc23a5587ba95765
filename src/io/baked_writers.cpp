// The textured writers: format choice, the USD ASCII layer with its preview material, the OBJ with
// its material library, and the PNG files beside them.
#include "io/baked_writers.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "core/fault.hpp"
#include "io/buffered_writer.hpp"
#include "io/glb_baked.hpp"
#include "io/number_format.hpp"
#include "io/usd/usda.hpp"

namespace corvane::io {

namespace {

// The name of a file beside `path`: its stem (the file name without its last extension) plus
// `suffix`, so "out/model.obj" with "_normal.png" gives "model_normal.png". Only the bare name is
// returned. Callers join it to the folder, and the USD and OBJ texts reference it unqualified so
// it resolves beside the mesh file.
std::string side_name(const std::filesystem::path& path, const char* suffix) {
    return path.stem().string() + suffix;
}

// write_fixed fills the stack buffer and returns the end of what it wrote, so the difference is
// the text's length. kFixedTextMax bounds the longest text it produces.
void append_fixed(std::string& out, double v, int decimals) {
    char buf[kFixedTextMax];
    out.append(buf, static_cast<std::size_t>(write_fixed(buf, v, decimals) - buf));
}

// Same pattern as append_fixed for unsigned integers. 24 bytes hold the 20 digits of the largest
// 64-bit value.
void append_uint(std::string& out, std::uint64_t v) {
    char buf[24];
    out.append(buf, static_cast<std::size_t>(write_uint(buf, v) - buf));
}

// Texts longer than this go to the writer before more is appended.
constexpr std::size_t kChunk = 1 << 16;

// Once the text has reached kChunk bytes it is handed to the writer and emptied, so each loop
// below holds about 64 KiB plus one element however large the mesh. Below that size nothing is
// written and success is returned. A write failure is passed back unchanged.
Status<MeshIoError> flush_if_full(BufferedWriter& w, std::string& text) {
    if (text.size() < kChunk) return std::monostate{};
    auto s = w.write(text);
    text.clear();
    return s;
}

// The PNG is encoded in full before any file is opened. It is then written through
// write_replacing, so an existing file of that name is replaced only after the whole image has
// been written and finished.
Status<MeshIoError> write_png(const std::filesystem::path& path, const Image& image) {
    const std::vector<std::uint8_t> png = encode_png(image);
    return write_replacing(path, [&](const std::filesystem::path& to) -> Status<MeshIoError> {
        auto created = BufferedWriter::create(to);
        if (!created) return unexpected(created.error());
        if (auto s = created->write(png.data(), png.size()); !s) return s;
        return created->finish();
    });
}

// The normal map for renderers that derive the tangent frame from texture coordinates whose v runs
// up the image (USD's st, OBJ's vt): their bitangent points the other way along v than the bake's,
// so the green channel is mirrored.
Image green_flipped(const Image& normal) {
    Image out = normal;
    // The bytes are RGBA in groups of four, so starting at index 1 and stepping by 4 visits each
    // pixel's green byte only. 255 - g mirrors it: 200 becomes 55, and 128 becomes 127.
    for (std::size_t i = 1; i < out.rgba.size(); i += 4) out.rgba[i] = static_cast<std::uint8_t>(255 - out.rgba[i]);
    return out;
}

// Both text writers index vertex_uv and vertex_normal through corner_vertex, three corners per
// proxy triangle. A frame whose sizes disagree would read out of range, so it stops with a fault
// before any file is created.
void check_frame(const Mesh& proxy, const ShadingFrame& frame) {
    const std::size_t v = frame.vertex_source.size();
    CORVANE_CHECK(frame.corner_vertex.size() == 3 * proxy.face_count() && frame.vertex_uv.size() == v &&
                      frame.vertex_normal.size() == v && frame.vertex_tangent.size() == v,
                  "baked frame does not match the proxy");
}

}  // namespace

// Uses the same naming as save_baked. An unknown extension gives an empty list, as GLB does, since
// GLB embeds its images.
std::vector<std::filesystem::path> baked_side_files(const std::filesystem::path& path) {
    const auto kind = format_for_path(path);
    if (!kind || *kind == FormatKind::Gltf) return {};
    const std::filesystem::path folder = path.parent_path();
    std::vector<std::filesystem::path> out{folder / side_name(path, "_basecolor.png"),
                                           folder / side_name(path, "_normal.png")};
    if (*kind == FormatKind::Obj) out.push_back(folder / side_name(path, ".mtl"));
    return out;
}

Status<MeshIoError> write_usda_baked(const std::filesystem::path& path, const Mesh& proxy, const BakedTextures& baked,
                                     const std::string& color_png, const std::string& normal_png) {
    const ShadingFrame& frame = baked.frame;
    check_frame(proxy, frame);
    auto created = BufferedWriter::create(path);
    if (!created) return unexpected(created.error());
    BufferedWriter& w = *created;

    const std::array<float, 6> e = usd_extent(proxy.positions());
    std::string t =
        "#usda 1.0\n(\n    defaultPrim = \"proxy\"\n    metersPerUnit = 1\n    upAxis = \"Y\"\n)\n\n"
        "def Xform \"proxy\"\n{\n"
        "    def Mesh \"mesh\" (\n        prepend apiSchemas = [\"MaterialBindingAPI\"]\n    )\n    {\n"
        "        uniform token subdivisionScheme = \"none\"\n"
        "        rel material:binding = </proxy/material>\n"
        "        float3[] extent = [(";
    // The six extent numbers are written as two corners: k == 2 closes the first and opens the
    // second, and k == 5 closes the array, giving "[(x0, y0, z0), (x1, y1, z1)]".
    for (int k = 0; k < 6; ++k) {
        append_fixed(t, e[static_cast<std::size_t>(k)], 8);
        t += k == 2 ? "), (" : k == 5 ? ")]\n" : ", ";
    }
    const auto tris = proxy.indices();
    t += "        int[] faceVertexCounts = [";
    // Every face is a triangle, so the counts array holds one "3" per triangle, comma-separated
    // after the first.
    for (std::size_t i = 0; i < tris.size(); ++i) {
        t += i ? ", 3" : "3";
        if (auto s = flush_if_full(w, t); !s) return s;
    }
    t += "]\n        int[] faceVertexIndices = [";
    for (std::size_t i = 0; i < tris.size(); ++i) {
        for (int c = 0; c < 3; ++c) {
            // The separator is skipped only before the very first index (i == 0 and c == 0).
            if (i || c) t += ", ";
            append_uint(t, tris[i][c]);
        }
        if (auto s = flush_if_full(w, t); !s) return s;
    }
    t += "]\n        point3f[] points = [";
    const auto points = proxy.positions();
    for (std::size_t i = 0; i < points.size(); ++i) {
        t += i ? ", (" : "(";
        append_fixed(t, points[i].x, 8), t += ", ";
        append_fixed(t, points[i].y, 8), t += ", ";
        append_fixed(t, points[i].z, 8), t += ")";
        if (auto s = flush_if_full(w, t); !s) return s;
    }
    // Texture coordinates and normals per textured vertex, indexed per corner. USD's st counts v
    // up from the image's bottom row.
    t += "]\n        texCoord2f[] primvars:st = [";
    for (std::size_t i = 0; i < frame.vertex_uv.size(); ++i) {
        t += i ? ", (" : "(";
        append_fixed(t, frame.vertex_uv[i][0], 8), t += ", ";
        // Written as 1 - v to match st's bottom-up rows: a bake v of 0.25 is written as 0.75.
        append_fixed(t, 1.0 - double(frame.vertex_uv[i][1]), 8), t += ")";
        if (auto s = flush_if_full(w, t); !s) return s;
    }
    // st and normals hold one entry per textured vertex. With faceVarying and an indices array,
    // each triangle corner picks one entry, so a vertex split at a UV seam keeps distinct values
    // on either side.
    t += "] (\n            interpolation = \"faceVarying\"\n        )\n        int[] primvars:st:indices = [";
    // corner_vertex holds three entries per triangle in the same order as faceVertexIndices, which
    // check_frame guarantees by size.
    for (std::size_t i = 0; i < frame.corner_vertex.size(); ++i) {
        if (i) t += ", ";
        append_uint(t, frame.corner_vertex[i]);
        if (auto s = flush_if_full(w, t); !s) return s;
    }
    t += "]\n        normal3f[] primvars:normals = [";
    for (std::size_t i = 0; i < frame.vertex_normal.size(); ++i) {
        const Vec3& n = frame.vertex_normal[i];
        t += i ? ", (" : "(";
        // Normals get six decimals; positions and coordinates get eight.
        append_fixed(t, n.x, 6), t += ", ";
        append_fixed(t, n.y, 6), t += ", ";
        append_fixed(t, n.z, 6), t += ")";
        if (auto s = flush_if_full(w, t); !s) return s;
    }
    t += "] (\n            interpolation = \"faceVarying\"\n        )\n        int[] primvars:normals:indices = [";
    // Normals reuse the st index list, since both arrays are per textured vertex.
    for (std::size_t i = 0; i < frame.corner_vertex.size(); ++i) {
        if (i) t += ", ";
        append_uint(t, frame.corner_vertex[i]);
        if (auto s = flush_if_full(w, t); !s) return s;
    }
    // Closes the mesh prim. The material follows as a sibling under /proxy, matching the binding
    // path written above.
    t += "]\n    }\n\n";
    // The material: base colour and normal textures read at st. The normal map's green channel is
    // mirrored by its scale and bias (see green_flipped).
    t += fmt::format(
        "    def Material \"material\"\n    {{\n"
        "        token outputs:surface.connect = </proxy/material/surface.outputs:surface>\n\n"
        "        def Shader \"surface\"\n        {{\n"
        "            uniform token info:id = \"UsdPreviewSurface\"\n"
        "            color3f inputs:diffuseColor.connect = </proxy/material/base_color.outputs:rgb>\n"
        "            float inputs:metallic = 0\n"
        "            normal3f inputs:normal.connect = </proxy/material/normal_map.outputs:rgb>\n"
        "            float inputs:roughness = 1\n"
        "            token outputs:surface\n        }}\n\n"
        "        def Shader \"st_reader\"\n        {{\n"
        "            uniform token info:id = \"UsdPrimvarReader_float2\"\n"
        "            string inputs:varname = \"st\"\n"
        "            float2 outputs:result\n        }}\n\n"
        "        def Shader \"base_color\"\n        {{\n"
        "            uniform token info:id = \"UsdUVTexture\"\n"
        "            asset inputs:file = @./{}@\n"
        "            token inputs:sourceColorSpace = \"sRGB\"\n"
        "            float2 inputs:st.connect = </proxy/material/st_reader.outputs:result>\n"
        "            token inputs:wrapS = \"clamp\"\n"
        "            token inputs:wrapT = \"clamp\"\n"
        "            float3 outputs:rgb\n        }}\n\n"
        "        def Shader \"normal_map\"\n        {{\n"
        "            uniform token info:id = \"UsdUVTexture\"\n"
        "            float4 inputs:bias = (-1, 1, -1, 0)\n"
        "            asset inputs:file = @./{}@\n"
        "            float4 inputs:scale = (2, -2, 2, 1)\n"
        "            token inputs:sourceColorSpace = \"raw\"\n"
        "            float2 inputs:st.connect = </proxy/material/st_reader.outputs:result>\n"
        "            token inputs:wrapS = \"clamp\"\n"
        "            token inputs:wrapT = \"clamp\"\n"
        "            float3 outputs:rgb\n        }}\n    }}\n}}\n",
        color_png, normal_png);
    // Whatever remains below kChunk, including the material, is written here. finish then flushes
    // the writer's buffer and closes the file, and only its success means the file is complete.
    if (auto s = w.write(t); !s) return s;
    return w.finish();
}

Status<MeshIoError> write_obj_baked(const std::filesystem::path& path, const Mesh& proxy, const BakedTextures& baked,
                                    const std::string& mtl_name) {
    const ShadingFrame& frame = baked.frame;
    check_frame(proxy, frame);
    auto created = BufferedWriter::create(path);
    if (!created) return unexpected(created.error());
    BufferedWriter& w = *created;
    // mtllib names the library by its bare file name, so it is looked up beside the OBJ.
    std::string t = fmt::format("# Generated by corvane\nmtllib {}\n", mtl_name);
    for (const Vec3& p : proxy.positions()) {
        t += "v ";
        append_fixed(t, p.x, 8), t += ' ';
        append_fixed(t, p.y, 8), t += ' ';
        append_fixed(t, p.z, 8), t += '\n';
        if (auto s = flush_if_full(w, t); !s) return s;
    }
    // OBJ's vt counts v up from the image's bottom row.
    for (const Uv& uv : frame.vertex_uv) {
        // Same 1 - v conversion as the USD st, here with six decimals.
        t += "vt ";
        append_fixed(t, uv[0], 6), t += ' ';
        append_fixed(t, 1.0 - double(uv[1]), 6), t += '\n';
        if (auto s = flush_if_full(w, t); !s) return s;
    }
    for (const Vec3& n : frame.vertex_normal) {
        t += "vn ";
        append_fixed(t, n.x, 6), t += ' ';
        append_fixed(t, n.y, 6), t += ' ';
        append_fixed(t, n.z, 6), t += '\n';
        if (auto s = flush_if_full(w, t); !s) return s;
    }
    // The material name matches the newmtl that write_mtl_baked writes.
    t += "usemtl proxy\n";
    const auto tris = proxy.indices();
    for (std::size_t f = 0; f < tris.size(); ++f) {
        t += 'f';
        for (int c = 0; c < 3; ++c) {
            // OBJ indices start at 1, so each is raised by one. A corner's texture coordinate and
            // normal share one index because vt and vn were both written per textured vertex. The
            // index is widened to 64 bits before adding, so the largest 32-bit index cannot wrap
            // to 0.
            const std::uint64_t tv = std::uint64_t{frame.corner_vertex[3 * f + static_cast<std::size_t>(c)]} + 1;
            t += ' ';
            // Each corner is written as "position/texcoord/normal": proxy vertex 0 with textured
            // vertex 4 gives "1/5/5".
            append_uint(t, std::uint64_t{tris[f][c]} + 1), t += '/';
            append_uint(t, tv), t += '/';
            append_uint(t, tv);
        }
        t += '\n';
        if (auto s = flush_if_full(w, t); !s) return s;
    }
    if (auto s = w.write(t); !s) return s;
    return w.finish();
}

Status<MeshIoError> write_mtl_baked(const std::filesystem::path& path, const std::string& color_png,
                                    const std::string& normal_png) {
    auto created = BufferedWriter::create(path);
    if (!created) return unexpected(created.error());
    // Kd 1 1 1 with black Ka and Ks leaves the colour to the map_Kd texture; norm names the normal
    // map.
    const std::string t = fmt::format(
        "# Generated by corvane\nnewmtl proxy\nKa 0 0 0\nKd 1 1 1\nKs 0 0 0\nd 1\nillum 1\nmap_Kd {}\nnorm {}\n",
        color_png, normal_png);
    if (auto s = created->write(t); !s) return s;
    return created->finish();
}

std::optional<MeshIoError> check_baked_format(const std::filesystem::path& path) {
    const auto kind = format_for_path(path);
    // A crate-kind path is allowed only when its extension is exactly ".usd", because it is
    // written as USD ASCII text. ".usdc" and paths with no known format are refused with the
    // extension's text.
    if (!kind || (*kind == FormatKind::Usdc && path.extension() != ".usd")) {
        return MeshIoError::unsupported_format(extension_text(path));
    }
    return std::nullopt;
}

Status<MeshIoError> save_baked(const std::filesystem::path& path, const Mesh& proxy, const BakedTextures& baked) {
    // This check returns early whenever format_for_path gives nothing, which makes the later *kind
    // safe.
    if (auto bad = check_baked_format(path)) return unexpected(std::move(*bad));
    const auto kind = format_for_path(path);
    // A ".usd" path that passed the check as Usdc is also written by the ASCII writer.
    const bool usd_text = kind == FormatKind::Usda || kind == FormatKind::Usdc;
    // GLB embeds its images, so no side files are written for it.
    if (*kind == FormatKind::Gltf) {
        return write_replacing(path, [&](const std::filesystem::path& to) { return write_glb_baked(to, proxy, baked); });
    }
    const std::filesystem::path folder = path.parent_path();
    const std::string color = side_name(path, "_basecolor.png"), normal = side_name(path, "_normal.png");
    // The PNGs go first, each through write_replacing, so their references exist when the mesh
    // file is renamed into place. A failure here returns before the mesh file is touched.
    if (auto s = write_png(folder / color, baked.base_color); !s) return s;
    // Both the USD and OBJ outputs get the green-flipped normal map.
    if (auto s = write_png(folder / normal, green_flipped(baked.normal)); !s) return s;
    if (usd_text) {
        return write_replacing(path, [&](const std::filesystem::path& to) {
            return write_usda_baked(to, proxy, baked, color, normal);
        });
    }
    const std::string mtl = side_name(path, ".mtl");
    // The material library is written before the OBJ that names it.
    if (auto s = write_replacing(folder / mtl, [&](const std::filesystem::path& to) {
            return write_mtl_baked(to, color, normal);
        });
        !s) {
        return s;
    }
    return write_replacing(path, [&](const std::filesystem::path& to) { return write_obj_baked(to, proxy, baked, mtl); });
}

}  // namespace corvane::io
