// The GLB container shared by the GLB writers: the f32 bounds of a POSITION accessor as JSON
// numbers, and the file itself (header, JSON chunk padded with spaces, binary chunk).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/vec3.hpp"
#include "io/buffered_writer.hpp"
#include "io/mesh_io.hpp"

namespace corvane::io {

// Per-axis bounds of positions as the file stores them (each coordinate rounded to f32); a NaN
// coordinate leaves them unchanged. Without positions they stay at the largest finite f32 (min)
// and its negation (max).
struct F32Bounds {
    float lo[3] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                   std::numeric_limits<float>::max()};
    float hi[3] = {-std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                   -std::numeric_limits<float>::max()};

    void add(const Vec3& p);
    // "max":[x,y,z],"min":[x,y,z] as the accessor states them.
    std::string json() const;
};

// Fills the binary chunk: exactly the bin_length bytes announced to write_glb_container.
using GlbBinaryWriter = std::function<Status<MeshIoError>(BufferedWriter&)>;

// Writes a GLB file: the 12-byte header, the JSON chunk (`json` padded with spaces to a multiple
// of 4 bytes) and the binary chunk of bin_length bytes (a multiple of 4) that `write_binary`
// writes. A container whose total length does not fit its 32-bit length field is refused (Io,
// file too large) before the file is created. Io on create or write failure.
Status<MeshIoError> write_glb_container(const std::filesystem::path& path, std::string_view json,
                                        std::uint64_t bin_length, const GlbBinaryWriter& write_binary);

// Writes `count` positions as little-endian f32 triples, converted a block at a time;
// position(i) gives the i-th.
template <class PositionOf>
Status<MeshIoError> write_f32_positions(BufferedWriter& w, std::size_t count, PositionOf&& position) {
    float block[3 * 1024];
    std::size_t filled = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Vec3& p = position(i);
        block[filled++] = static_cast<float>(p.x);
        block[filled++] = static_cast<float>(p.y);
        block[filled++] = static_cast<float>(p.z);
        if (filled == std::size(block)) {
            if (auto s = w.write(block, sizeof block); !s) return s;
            filled = 0;
        }
    }
    return w.write(block, filled * sizeof(float));
}

}  // namespace corvane::io
