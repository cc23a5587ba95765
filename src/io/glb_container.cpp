// The GLB container and the bounds text shared by the GLB writers.
#include "io/glb_container.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>

#include "io/number_format.hpp"

namespace corvane::io {

namespace {

// A bound as JSON: the shortest f32 text. An infinite coordinate has no JSON number, so its
// bound is written as the largest finite f32 of that sign and the document stays parseable.
std::string bound_text(float v) {
    constexpr float kMax = std::numeric_limits<float>::max();
    if (std::isinf(v)) v = v > 0 ? kMax : -kMax;
    return shortest_f32_text(v);
}

void put_u32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

void F32Bounds::add(const Vec3& p) {
    for (std::size_t a = 0; a < 3; ++a) {
        const auto f = static_cast<float>(p[a]);
        if (std::isnan(f)) continue;
        lo[a] = std::min(lo[a], f);
        hi[a] = std::max(hi[a], f);
    }
}

std::string F32Bounds::json() const {
    return R"("max":[)" + bound_text(hi[0]) + "," + bound_text(hi[1]) + "," + bound_text(hi[2]) + R"(],"min":[)" +
           bound_text(lo[0]) + "," + bound_text(lo[1]) + "," + bound_text(lo[2]) + "]";
}

Status<MeshIoError> write_glb_container(const std::filesystem::path& path, std::string_view json,
                                        std::uint64_t bin_length, const GlbBinaryWriter& write_binary) {
    const std::uint64_t json_length = (json.size() + 3) / 4 * 4;
    const std::uint64_t total = 28 + json_length + bin_length;
    // The container's lengths are 32-bit: content that does not fit cannot be written as GLB.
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
    put_u32(header + 16, 0x4E4F534A);  // "JSON"
    if (auto s = w.write(header, sizeof header); !s) return s;
    if (auto s = w.write(json); !s) return s;
    if (auto s = w.write("   ", json_length - json.size()); !s) return s;
    unsigned char bin_header[8];
    put_u32(bin_header, static_cast<std::uint32_t>(bin_length));
    put_u32(bin_header + 4, 0x004E4942);  // "BIN\0"
    if (auto s = w.write(bin_header, sizeof bin_header); !s) return s;
    if (auto s = write_binary(w); !s) return s;
    return w.finish();
}

}  // namespace corvane::io
