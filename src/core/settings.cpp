// Quality presets, option resolution and face-count targeting.
#include "core/settings.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <unistd.h>

#include <fmt/format.h>

namespace corvane {
namespace {

struct Preset {
    std::string_view name;
    std::uint64_t voxel_res, smooth, remesh;
};

// Each preset replaces voxel_res, smooth and remesh together; the names are compared against the
// already lower-cased input.
constexpr std::array<Preset, 3> kPresets{{
    {"fast", 64, 3, 0},
    {"balanced", 128, 5, 3},
    {"high", 256, 5, 5},
}};

// Only the 26 ASCII capitals are changed; any other byte, including UTF-8 sequences, is kept as
// is, so the match does not depend on the locale.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

std::string message(const PresetError& e) {
    return fmt::format("unknown quality preset {}; expected fast/balanced/high", e.name);
}

std::string message(const MemoryShortfall& e) {
    return fmt::format("target_faces {} needs about {:.1f} GB of memory; this machine has {:.1f} GB", e.target_faces,
                       e.needed_bytes / 1e9, e.physical_bytes / 1e9);
}

std::string message(const OffsetError& e) {
    return fmt::format("offset {} is out of range; expected at most {} cells", e.offset, kMaxOffsetCells);
}

std::optional<OffsetError> offset_out_of_range(double offset) {
    if (offset <= kMaxOffsetCells) return std::nullopt;  // false for NaN
    return OffsetError{offset};
}

std::optional<MemoryShortfall> face_target_memory_shortfall(std::uint64_t target_faces, double physical_bytes) {
    const double needed = static_cast<double>(target_faces) * kRemeshBytesPerFace;
    // Zero, negative or NaN memory counts as unknown and refuses nothing. Example: 2,000,000 faces
    // need 2e6 × 220 = 440 MB, refused only on a machine with less.
    if (!(physical_bytes > 0.0) || needed <= physical_bytes) return std::nullopt;
    return MemoryShortfall{target_faces, needed, physical_bytes};
}

std::optional<MemoryShortfall> face_target_memory_shortfall(std::uint64_t target_faces) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    // Unknown memory refuses nothing.
    if (pages <= 0 || page_size <= 0) return std::nullopt;
    return face_target_memory_shortfall(target_faces, static_cast<double>(pages) * static_cast<double>(page_size));
}

std::uint64_t saturating_u64(double v) {
    if (!(v > 0.0)) return 0;  // negative, zero or NaN
    // This is exactly 2^64 as a double; casting a value at or above it to u64 would be undefined,
    // so it saturates instead.
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

ResolutionTarget target_resolution(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                                   std::uint32_t target_count) {
    constexpr double kBig = std::numeric_limits<double>::max();
    // The bounds start inverted, so the first position sets both lo and hi on every axis.
    Vec3 lo{kBig, kBig, kBig}, hi{-kBig, -kBig, -kBig};
    for (const Vec3& p : positions) {
        for (std::size_t a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], p[a]);
            hi[a] = std::max(hi[a], p[a]);
        }
    }
    // An axis whose size is NaN is skipped. With no positions, extent stays minus infinity, and
    // the max with 1e-12 below stands in for it.
    double extent = -std::numeric_limits<double>::infinity();
    if (!positions.empty()) {
        for (std::size_t a = 0; a < 3; ++a) {
            double size = hi[a] - lo[a];
            if (!std::isnan(size)) extent = std::max(extent, size);
        }
    }

    double area = 0.0;
    for (const Triangle& t : triangles) {
        // checked_position raises InternalFault on an out-of-range index instead of reading past
        // the positions.
        Vec3 p0 = checked_position(positions, t[0]);
        Vec3 p1 = checked_position(positions, t[1]);
        Vec3 p2 = checked_position(positions, t[2]);
        area += 0.5 * length(cross(p1 - p0, p2 - p0));
    }

    double n = static_cast<double>(std::max<std::uint32_t>(target_count, 16));
    // An equilateral triangle of edge e has area (√3/4)e², so e = √(4A/(n√3)). Example: area 100
    // and 1000 faces give e ≈ 0.4806.
    double edge = std::sqrt(4.0 * area / (n * 1.7320508075688772));
    // A mesh with zero surface area would otherwise divide by zero in the resolution below.
    edge = std::max(edge, 1e-12);
    // About two cells per target edge along the longest axis. Example: extent 10 and e ≈ 0.4806
    // give ⌈41.6⌉ = 42, which lies inside 32..512.
    std::uint64_t r = saturating_u64(std::ceil(2.0 * std::max(extent, 1e-12) / edge));
    r = std::clamp<std::uint64_t>(r, 32, 512);
    return {r, edge};
}

Result<ProxySettings, PresetError> resolve_settings(const Mesh& mesh, const ProxyOptions& o) {
    ProxySettings s;
    s.voxel_res = o.voxel_res;
    s.smooth = o.smooth;
    s.remesh = o.remesh;
    if (o.quality) {
        std::string name = ascii_lower(*o.quality);
        auto it = std::find_if(kPresets.begin(), kPresets.end(), [&](const Preset& p) { return p.name == name; });
        // The mesh is not touched on this path, so a bad preset name fails before any index check
        // can raise.
        if (it == kPresets.end()) return unexpected(PresetError{name});
        s.voxel_res = it->voxel_res;
        s.smooth = it->smooth;
        s.remesh = it->remesh;
    }
    if (o.target_faces) {
        // Counts above the u32 range are clamped for the arithmetic only; s.target_faces keeps the
        // caller's value.
        auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(*o.target_faces, 4294967295u));
        ResolutionTarget t = target_resolution(mesh.positions(), mesh.indices(), count);
        s.voxel_res = t.resolution;
        // Face targeting needs remeshing to reach the edge length, so at least 3 passes are kept
        // even when the preset asked for 0.
        s.remesh = std::max<std::uint64_t>(s.remesh, 3);
        s.target_edge = t.edge_length;
        s.target_faces = o.target_faces;
    }
    s.offset = o.offset;
    s.close = o.close;
    s.smooth_lambda = o.smooth_lambda;
    s.bilateral_sigma_n = o.bilateral_sigma_n;
    s.project = o.project;
    s.adaptive_remesh = o.adaptive_remesh;
    s.bilateral = o.bilateral;
    s.use_sdf = o.use_sdf;
    return s;
}

}  // namespace corvane
