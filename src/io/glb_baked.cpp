// The baked GLB writer: one buffer holding the vertex attributes, the indices and the two PNG
// images, described by a JSON chunk made from the counts and bounds.
#include "io/glb_baked.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "core/fault.hpp"
#include "io/buffered_writer.hpp"
#include "io/number_format.hpp"

namespace corvane::io {

namespace {

void put_u32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::string bound_text(float v) {
    constexpr float kMax = std::numeric_limits<float>::max();
    if (std::isinf(v)) v = v > 0 ? kMax : -kMax;
    return shortest_f32_text(v);
}

void append_f32(std::vector<unsigned char>& bin, double v) {
    const float f = static_cast<float>(v);
    unsigned char b[4];
    std::memcpy(b, &f, 4);
    bin.insert(bin.end(), b, b + 4);
}

}  // namespace

Status<MeshIoError> write_glb_baked(const std::filesystem::path& path, const Mesh& proxy, const BakedTextures& baked) {
    const ShadingFrame& frame = baked.frame;
    const std::size_t v_count = frame.vertex_source.size();
    const std::size_t t_count = proxy.face_count();
    CORVANE_CHECK(frame.corner_vertex.size() == 3 * t_count && frame.vertex_uv.size() == v_count &&
                      frame.vertex_normal.size() == v_count && frame.vertex_tangent.size() == v_count,
                  "baked frame does not match the proxy");
    const std::vector<std::uint8_t> color_png = encode_png(baked.base_color);
    const std::vector<std::uint8_t> normal_png = encode_png(baked.normal);

    // The binary chunk: positions, normals, tangents, coordinates, indices, then the images, each
    // starting on a 4-byte boundary.
    std::vector<unsigned char> bin;
    bin.reserve(v_count * 48 + t_count * 12 + color_png.size() + normal_png.size() + 8);
    constexpr float kMax = std::numeric_limits<float>::max();
    float lo[3] = {kMax, kMax, kMax}, hi[3] = {-kMax, -kMax, -kMax};
    for (const std::uint32_t s : frame.vertex_source) {
        const Vec3& p = checked_position(proxy.positions(), s);
        for (int a = 0; a < 3; ++a) {
            const float f = static_cast<float>(p[a]);
            if (!std::isnan(f)) lo[a] = std::min(lo[a], f), hi[a] = std::max(hi[a], f);
            append_f32(bin, p[a]);
        }
    }
    const std::size_t normals_at = bin.size();
    for (const Vec3& n : frame.vertex_normal) append_f32(bin, n.x), append_f32(bin, n.y), append_f32(bin, n.z);
    const std::size_t tangents_at = bin.size();
    for (const auto& t : frame.vertex_tangent) {
        for (const double c : t) append_f32(bin, c);
    }
    const std::size_t uvs_at = bin.size();
    for (const Uv& uv : frame.vertex_uv) append_f32(bin, uv[0]), append_f32(bin, uv[1]);
    const std::size_t indices_at = bin.size();
    for (const std::uint32_t v : frame.corner_vertex) {
        unsigned char b[4];
        put_u32(b, v);
        bin.insert(bin.end(), b, b + 4);
    }
    const std::size_t color_at = bin.size();
    bin.insert(bin.end(), color_png.begin(), color_png.end());
    bin.resize((bin.size() + 3) / 4 * 4, 0);
    const std::size_t normal_png_at = bin.size();
    bin.insert(bin.end(), normal_png.begin(), normal_png.end());
    bin.resize((bin.size() + 3) / 4 * 4, 0);

    const std::string json = fmt::format(
        R"({{"asset":{{"version":"2.0","generator":"corvane"}},"buffers":[{{"byteLength":{}}}],)"
        R"("bufferViews":[{{"buffer":0,"byteOffset":0,"byteLength":{},"target":34962}},)"
        R"({{"buffer":0,"byteOffset":{},"byteLength":{},"target":34962}},)"
        R"({{"buffer":0,"byteOffset":{},"byteLength":{},"target":34962}},)"
        R"({{"buffer":0,"byteOffset":{},"byteLength":{},"target":34962}},)"
        R"({{"buffer":0,"byteOffset":{},"byteLength":{},"target":34963}},)"
        R"({{"buffer":0,"byteOffset":{},"byteLength":{}}},{{"buffer":0,"byteOffset":{},"byteLength":{}}}],)"
        R"("accessors":[{{"bufferView":0,"componentType":5126,"count":{},"type":"VEC3","max":[{},{},{}],"min":[{},{},{}]}},)"
        R"({{"bufferView":1,"componentType":5126,"count":{},"type":"VEC3"}},)"
        R"({{"bufferView":2,"componentType":5126,"count":{},"type":"VEC4"}},)"
        R"({{"bufferView":3,"componentType":5126,"count":{},"type":"VEC2"}},)"
        R"({{"bufferView":4,"componentType":5125,"count":{},"type":"SCALAR"}}],)"
        R"("images":[{{"bufferView":5,"mimeType":"image/png"}},{{"bufferView":6,"mimeType":"image/png"}}],)"
        R"("samplers":[{{"magFilter":9729,"minFilter":9987,"wrapS":33071,"wrapT":33071}}],)"
        R"("textures":[{{"sampler":0,"source":0}},{{"sampler":0,"source":1}}],)"
        R"("materials":[{{"pbrMetallicRoughness":{{"baseColorTexture":{{"index":0}},"metallicFactor":0.0,)"
        R"("roughnessFactor":1.0}},"normalTexture":{{"index":1}}}}],)"
        R"("meshes":[{{"primitives":[{{"attributes":{{"POSITION":0,"NORMAL":1,"TANGENT":2,"TEXCOORD_0":3}},)"
        R"("indices":4,"material":0}}]}}],"nodes":[{{"mesh":0}}],"scenes":[{{"nodes":[0]}}],"scene":0}})",
        bin.size(), normals_at, normals_at, tangents_at - normals_at, tangents_at, uvs_at - tangents_at, uvs_at,
        indices_at - uvs_at, indices_at, color_at - indices_at, color_at, color_png.size(), normal_png_at,
        normal_png.size(), v_count, bound_text(hi[0]), bound_text(hi[1]), bound_text(hi[2]), bound_text(lo[0]),
        bound_text(lo[1]), bound_text(lo[2]), v_count, v_count, v_count, 3 * t_count);
    const std::uint64_t json_length = (json.size() + 3) / 4 * 4;
    const std::uint64_t total = 28 + json_length + bin.size();
    if (total > std::numeric_limits<std::uint32_t>::max()) {
        return unexpected(MeshIoError::io_error(std::make_error_code(std::errc::file_too_large)));
    }

    auto created = BufferedWriter::create(path);
    if (!created) return unexpected(created.error());
    BufferedWriter& w = *created;
    unsigned char header[20];
    std::memcpy(header, "glTF", 4);
    put_u32(header + 4, 2);
    put_u32(header + 8, static_cast<std::uint32_t>(total));
    put_u32(header + 12, static_cast<std::uint32_t>(json_length));
    put_u32(header + 16, 0x4E4F534A);
    if (auto s = w.write(header, sizeof header); !s) return s;
    if (auto s = w.write(json); !s) return s;
    if (auto s = w.write("   ", json_length - json.size()); !s) return s;
    unsigned char bin_header[8];
    put_u32(bin_header, static_cast<std::uint32_t>(bin.size()));
    put_u32(bin_header + 4, 0x004E4942);
    if (auto s = w.write(bin_header, sizeof bin_header); !s) return s;
    if (auto s = w.write(bin.data(), bin.size()); !s) return s;
    return w.finish();
}

}  // namespace corvane::io
