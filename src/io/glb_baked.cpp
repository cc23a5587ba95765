// The baked GLB writer: one buffer holding the vertex attributes, the indices and the two PNG
// images, described by a JSON chunk made from the counts and bounds.
#include "io/glb_baked.hpp"

#include <fmt/format.h>

#include <cstring>
#include <string>

#include "core/fault.hpp"
#include "io/glb_container.hpp"

namespace corvane::io {

namespace {

// Narrows to float and appends its four bytes in the machine's byte order.
void append_f32(std::vector<unsigned char>& bin, double v) {
    const float f = static_cast<float>(v);
    unsigned char b[4];
    std::memcpy(b, &f, 4);
    bin.insert(bin.end(), b, b + 4);
}

}  // namespace

Status<MeshIoError> write_glb_baked(const std::filesystem::path& path, const Mesh& proxy, const BakedTextures& baked) {
    const ShadingFrame& frame = baked.frame;
    // There is one glTF vertex per textured vertex, not per proxy vertex: a proxy vertex split at
    // a UV seam appears once for each side.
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
    // Each vertex takes 48 bytes: position 12, normal 12, tangent 16 and coordinates 8. Each
    // triangle takes 12 (three 4-byte indices), and 8 more cover up to 3 padding bytes after each
    // image.
    bin.reserve(v_count * 48 + t_count * 12 + color_png.size() + normal_png.size() + 8);
    F32Bounds bounds;
    // Each textured vertex takes the position of its source proxy vertex, so the bounds cover
    // exactly the positions written.
    for (const std::uint32_t s : frame.vertex_source) {
        const Vec3& p = checked_position(proxy.positions(), s);
        bounds.add(p);
        for (int a = 0; a < 3; ++a) append_f32(bin, p[a]);
    }
    const std::size_t normals_at = bin.size();
    for (const Vec3& n : frame.vertex_normal) append_f32(bin, n.x), append_f32(bin, n.y), append_f32(bin, n.z);
    const std::size_t tangents_at = bin.size();
    // Each tangent has four components, matching the VEC4 accessor below.
    for (const auto& t : frame.vertex_tangent) {
        for (const double c : t) append_f32(bin, c);
    }
    const std::size_t uvs_at = bin.size();
    for (const Uv& uv : frame.vertex_uv) append_f32(bin, uv[0]), append_f32(bin, uv[1]);
    const std::size_t indices_at = bin.size();
    for (const std::uint32_t v : frame.corner_vertex) {
        // Each index is written lowest byte first, whatever the machine's byte order.
        for (int i = 0; i < 4; ++i) bin.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
    // Every section before this one is made of 4-byte values, so color_at is already aligned; only
    // the images need padding after them.
    const std::size_t color_at = bin.size();
    bin.insert(bin.end(), color_png.begin(), color_png.end());
    // Rounds the size up to a multiple of 4 with zeros, so 1001 becomes 1004.
    bin.resize((bin.size() + 3) / 4 * 4, 0);
    const std::size_t normal_png_at = bin.size();
    bin.insert(bin.end(), normal_png.begin(), normal_png.end());
    bin.resize((bin.size() + 3) / 4 * 4, 0);

    // Each bufferView's length is the difference of consecutive offsets. The image views use the
    // unpadded PNG sizes, so padding belongs to no view, and bounds.json() goes into the position
    // accessor. The normal image is embedded as baked, without the green flip save_baked applies
    // to the PNGs beside USD and OBJ outputs.
    const std::string json = fmt::format(
        R"({{"asset":{{"version":"2.0","generator":"corvane"}},"buffers":[{{"byteLength":{}}}],)"
        R"("bufferViews":[{{"buffer":0,"byteOffset":0,"byteLength":{},"target":34962}},)"
        R"({{"buffer":0,"byteOffset":{},"byteLength":{},"target":34962}},)"
        R"({{"buffer":0,"byteOffset":{},"byteLength":{},"target":34962}},)"
        R"({{"buffer":0,"byteOffset":{},"byteLength":{},"target":34962}},)"
        R"({{"buffer":0,"byteOffset":{},"byteLength":{},"target":34963}},)"
        R"({{"buffer":0,"byteOffset":{},"byteLength":{}}},{{"buffer":0,"byteOffset":{},"byteLength":{}}}],)"
        R"("accessors":[{{"bufferView":0,"componentType":5126,"count":{},"type":"VEC3",{}}},)"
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
        normal_png.size(), v_count, bounds.json(), v_count, v_count, v_count, 3 * t_count);
    // The JSON and the buffer's length go to the container writer; the callback writes the
    // buffer's bytes in one call.
    return write_glb_container(path, json, bin.size(),
                               [&](BufferedWriter& w) { return w.write(bin.data(), bin.size()); });
}

}  // namespace corvane::io
