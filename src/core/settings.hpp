// ProxySettings: the resolved options of one proxy run, the quality presets, and face-count
// targeting (grid resolution and remesh edge length from a wanted triangle count).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/mesh.hpp"
#include "core/result.hpp"

namespace corvane {

struct ProxySettings {
    std::optional<double> target_edge;          // remesh edge length; set only by face targeting
    std::optional<std::uint64_t> target_faces;  // as given by the caller (unclamped)
    std::uint64_t voxel_res = 128;
    double offset = 0.1;
    std::uint64_t close = 1;
    std::uint64_t smooth = 5;
    double smooth_lambda = 0.5;
    std::uint64_t remesh = 0;
    double bilateral_sigma_n = 0.3;
    double project = 2.0;
    bool adaptive_remesh = false;
    bool bilateral = false;
    bool use_sdf = true;
};

// The caller's options before presets and targeting are applied.
struct ProxyOptions {
    std::optional<std::string> quality;
    std::optional<std::uint64_t> target_faces;
    std::uint64_t voxel_res = 128;
    double offset = 0.1;
    std::uint64_t close = 1;
    std::uint64_t smooth = 5;
    double smooth_lambda = 0.5;
    std::uint64_t remesh = 0;
    bool adaptive_remesh = false;
    bool bilateral = false;
    double bilateral_sigma_n = 0.3;
    double project = 2.0;
    bool use_sdf = true;
};

// An unknown quality preset; `name` is the lower-cased name as compared.
struct PresetError {
    std::string name;
};
std::string message(const PresetError& e);

// A face target whose remeshing would need more memory than the machine has.
struct MemoryShortfall {
    std::uint64_t target_faces;
    double needed_bytes;
    double physical_bytes;
};
std::string message(const MemoryShortfall& e);

// An offset the grid cannot hold: NaN, or more cells than its margin can take (the margin grows
// with the offset, and even a grid of one cell across the input would exceed the cell budget).
struct OffsetError {
    double offset;
};
std::string message(const OffsetError& e);

// The largest offset in cells: both paths keep the offset plus a few cells as the grid's margin on
// every side, and (2 x 511 + 1)^3 cells are the most that fit the cell budget.
inline constexpr double kMaxOffsetCells = 500.0;

// The error for a NaN offset or one above kMaxOffsetCells; negative offsets (down to minus
// infinity) act as 0 and pass.
std::optional<OffsetError> offset_out_of_range(double offset);

// Remeshing to n faces holds the working mesh, its edge and vertex maps and the copies around it:
// about this many bytes per face at its peak (measured on targets of 0.5 and 2 million).
inline constexpr double kRemeshBytesPerFace = 220.0;

// The shortfall when target_faces times kRemeshBytesPerFace exceeds the machine's physical memory;
// checked before a run starts, which would otherwise work for minutes before running out.
std::optional<MemoryShortfall> face_target_memory_shortfall(std::uint64_t target_faces);
// The same test against a given amount of memory.
std::optional<MemoryShortfall> face_target_memory_shortfall(std::uint64_t target_faces, double physical_bytes);

struct ResolutionTarget {
    std::uint64_t resolution;
    double edge_length;
};

// Applies the quality preset (case-insensitive by ASCII rules, compared whole), then face-count
// targeting when target_faces is present. The mesh is read only for targeting, and only after
// the preset check has passed. An out-of-range index in the mesh raises InternalFault.
Result<ProxySettings, PresetError> resolve_settings(const Mesh& mesh, const ProxyOptions& options);

// Grid resolution along the longest axis (32..512) and the edge length of an equilateral triangle
// whose area is the mesh's surface area divided by max(target_count, 16).
ResolutionTarget target_resolution(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                                   std::uint32_t target_count);

// f64 to u64 with saturation: negative or NaN gives 0, too large gives the maximum.
std::uint64_t saturating_u64(double v);

}  // namespace corvane
