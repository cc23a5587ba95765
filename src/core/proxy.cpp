// The proxy pipeline driver: the order of the stages and every quantity passed between them.
#include "core/proxy.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "core/fault.hpp"
#include "core/log.hpp"
#include "core/marching_cubes.hpp"
#include "core/remesh/remesh.hpp"
#include "core/repair.hpp"
#include "core/sdf/distance_volume.hpp"
#include "core/sdf/far_field.hpp"
#include "core/sdf/projection.hpp"
#include "core/sdf/sparse_volume.hpp"
#include "core/smooth.hpp"
#include "core/validity/inspect.hpp"
#include "core/validity/untangle.hpp"
#include "core/voxel/dilate.hpp"
#include "core/voxel/shrink_fit.hpp"
#include "core/voxel/voxelize.hpp"

namespace corvane {

ProxyQuantities proxy_quantities(const ProxySettings& settings) {
    ProxyQuantities q;
    // std::max(NaN, 0) would keep the NaN; a NaN offset counts as 0.
    q.offset_cells = settings.offset > 0.0 ? settings.offset : 0.0;
    q.level_cells = std::max(q.offset_cells, 1.0);
    q.band = std::max(std::min(0.6 + q.level_cells, 4.0), 2.0);
    return q;
}

std::uint64_t dilation_count(double offset) {
    // Halves away from zero; negatives and NaN give 0, huge values the largest count.
    return saturating_u64(std::round(offset));
}

RemeshSettings remesh_settings(const ProxySettings& settings, bool sdf_path) {
    RemeshSettings r;
    r.target_edge = settings.target_edge;
    // Only the signed-distance path aims at the face count; the voxel path gets the edge length.
    if (sdf_path) r.target_faces = settings.target_faces;
    r.iterations = settings.remesh;
    r.relax_weight = 0.3;
    r.min_factor = 0.25;
    r.max_factor = 3.0;
    r.adaptive = settings.adaptive_remesh;
    return r;
}

namespace {

// What keeps the proxy from being valid: open or non-manifold, a repeated index, inconsistently
// or inwards wound, self-intersecting. `pairs_left` is the count the last untangling step found,
// on positions that are f32 values: the same pairs as in double and in a GLB or USD file. Empty
// when the proxy is valid.
std::string proxy_defects(const Mesh& proxy, std::size_t pairs_left) {
    const MeshInspection m = inspect_mesh(proxy.positions(), proxy.indices(), pairs_left);
    std::size_t repeated = 0;
    for (const Triangle& t : proxy.indices()) repeated += t[0] == t[1] || t[1] == t[2] || t[2] == t[0];
    std::string defects;
    auto add = [&](std::string text) {
        if (!defects.empty()) defects += ", ";
        defects += text;
    };
    if (m.boundary_edges > 0) add(fmt::format("{} boundary edges", m.boundary_edges));
    if (m.nonmanifold_edges > 0) add(fmt::format("{} non-manifold edges", m.nonmanifold_edges));
    if (m.nonmanifold_vertices > 0) add(fmt::format("{} non-manifold vertices", m.nonmanifold_vertices));
    if (repeated > 0) add(fmt::format("{} triangles with a repeated index", repeated));
    // Misoriented edges on a closed, manifold surface (the counts above cover the rest).
    if (!m.oriented && defects.empty()) add("inconsistent winding");
    if (!(m.volume > 0.0)) add(fmt::format("volume {}", m.volume));
    if (pairs_left > 0) add(fmt::format("{} intersecting pairs", pairs_left));
    return defects;
}

// Mean length over the three edges of every triangle (shared edges counted once per triangle).
double mean_triangle_edge(const Mesh& m) {
    const auto p = m.positions();
    double sum = 0.0;
    for (const Triangle& t : m.indices()) {
        sum += length(p[t[1]] - p[t[0]]) + length(p[t[2]] - p[t[1]]) + length(p[t[0]] - p[t[2]]);
    }
    return m.face_count() == 0 ? 0.0 : sum / (3.0 * static_cast<double>(m.face_count()));
}

// Removes the grid's staircase texture (both paths).
void smooth_proxy(Mesh& proxy, const ProxySettings& s) {
    if (s.smooth == 0) return;
    if (s.bilateral) {
        bilateral_smooth(proxy.positions_mut(), proxy.indices(), s.smooth, s.bilateral_sigma_n);
    } else {
        taubin_smooth(proxy.positions_mut(), proxy.indices(), s.smooth, s.smooth_lambda);
    }
}

// Remeshing on the signed-distance path: remesh against the field's level set (when the final
// projection is on), then seal the pinholes the remesher may have opened.
template <class Volume>
void remesh_sdf_proxy(Mesh& proxy, const ProxySettings& s, const Volume& volume, double iso_level) {
    std::optional<LevelProjection> projection;
    if (s.project > 0.0) projection = LevelProjection{&volume, iso_level, 1.5 * volume.cell};
    proxy = remesh(proxy.positions(), proxy.indices(), remesh_settings(s, true), projection);
    const std::size_t sealed = seal_pinholes(proxy.indices_mut(), kMaxPinholeLoop);
    if (sealed > 0) log_line(fmt::format("  sealed {} remesh pinholes\n", sealed));
}

DistanceVolume build_volume(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                            const ProxySettings& s, const ProxyQuantities& q, DistanceVolume*) {
    return build_distance_volume(positions, triangles, s.voxel_res, q.band, s.close, q.level_cells);
}
SparseVolume build_volume(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                          const ProxySettings& s, const ProxyQuantities& q, SparseVolume*) {
    return build_sparse_volume(positions, triangles, s.voxel_res, q.band, s.close, q.level_cells);
}

template <class Volume>
Mesh build_sdf_proxy(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                     const ProxySettings& s, std::size_t& pairs_left) {
    // An input whose coordinates a grid of f32 field values cannot hold gives no proxy; the log
    // says why instead of the run ending in an empty mesh without a word.
    if (auto reason = unrepresentable_input(positions)) {
        log_line(fmt::format("  warning: the grid cannot represent the input ({}); the proxy is empty\n", *reason));
        return Mesh();
    }

    // 1. Quantities derived from the settings, in cells.
    const ProxyQuantities q = proxy_quantities(s);

    // 2-3. The distance volume; everything below works in its cell units.
    Volume volume = build_volume(positions, triangles, s, q, static_cast<Volume*>(nullptr));
    const double cell = volume.cell;
    const double iso_level = q.level_cells * cell;

    // 4-5. Far field, then the first proxy at one or more cells outside the input. Without the
    // projections only extraction reads the sparse field, next to the level. Above one cell the
    // level lies where the transform's distances fall short of the true ones (by up to a factor
    // of sqrt(2)) and beyond the final fit's reach: the far field then measures exact distances
    // near the level, so that the proxy is extracted at the offset itself. At one cell the fit
    // corrects the transform's estimate.
    const InputSurface surface = q.level_cells > 1.0 ? InputSurface{positions, triangles} : InputSurface{};
    if constexpr (std::is_same_v<Volume, SparseVolume>) {
        extend_far_field(volume, iso_level, s.project > 0.0 ? kProjectionFarMargin : kExtractionFarMargin,
                         surface);
    } else {
        extend_far_field(volume, iso_level, surface);
    }
    Mesh proxy = marching_cubes_volume(volume, iso_level);
    // Only the projections read the volume after extraction: without them its memory goes back
    // before the sealing, smoothing, remeshing and untangling.
    if (!(s.project > 0.0)) volume = Volume();

    // 6. Close the pinholes marching cubes can leave.
    std::size_t sealed = seal_pinholes(proxy.indices_mut(), kMaxPinholeLoop);
    if (sealed > 0) log_line(fmt::format("  sealed {} marching-cubes pinholes\n", sealed));

    // 7. Remove the grid's staircase texture.
    // Untangling falls back to the positions before smoothing while the triangles stay those of
    // marching cubes (remeshing replaces them).
    std::vector<Vec3> before_smoothing;
    if (s.smooth > 0) before_smoothing = proxy.positions_mut();
    smooth_proxy(proxy, s);

    // 8-9 and the untangling: one attempt at the proxy of the settings `run`.
    auto finish = [&](Mesh candidate, const ProxySettings& run) {
        // 8. Even out the edge lengths.
        if (run.remesh > 0) remesh_sdf_proxy(candidate, run, volume, iso_level);

        // 9. Bring the proxy from the extraction level down to the requested offset.
        std::vector<Vec3> before_projection, smoothing_reference;
        if (run.project > 0.0) {
            before_projection = candidate.positions_mut();
            ProgressStage stage(fmt::format("project to offset surface ({:.2f} cells)", q.offset_cells), 0);
            const bool coarse = run.remesh > 0 && mean_triangle_edge(candidate) > cell;
            std::vector<Vec3> directions(coarse ? candidate.vertex_count() : 0);
            project_to_offset_surface(candidate.positions_mut(), volume, positions, triangles,
                                      q.offset_cells * cell, std::max(run.project, 0.0) * cell, directions);
            // The standoff must also hold between the vertices. Coarse remeshed triangles span cells,
            // and their chords can cut into the input (the chord error grows with the square of the
            // edge). Triangles of about marching-cubes size (mean edge up to a cell: the default
            // proxy, and remeshing without a face target) stay within the standoff on real inputs,
            // while their corner directions vary with every detail of the input at that scale, so
            // probing them would test a third of the triangles for little.
            ChordFit fit;
            if (coarse) {
                fit = cover_chord_error(candidate.positions_mut(), candidate.indices(), volume, positions,
                                        triangles, directions, q.offset_cells * cell,
                                        2.0 * std::max(run.project, 0.0) * cell);
            }
            stage.finish();
            if (fit.raised_vertices > 0) {
                log_line(fmt::format("  raised {} vertices by up to {:.2f} cells to cover their triangles\n",
                                     fit.raised_vertices, fit.largest_raise / cell));
            }
        }

        // Last: vertices moved one by one may have made triangles cross; move those back.
        if (run.remesh == 0) smoothing_reference = before_smoothing;
        const std::span<Vec3> references[] = {before_projection, smoothing_reference};
        pairs_left = untangle_proxy(candidate.positions_mut(), candidate.indices(), references).pairs_left;
        return candidate;
    };
    if (s.remesh == 0) return finish(std::move(proxy), s);

    // A remeshed proxy can come out tangled where its triangles are too large for a thin part (their
    // chords cut through it and the sheets around it cross) in ways untangling cannot undo. Then the
    // remesh runs again with a larger face target, and as the last resort the proxy is the one
    // before remeshing (valid as the default proxy is); the warning says what was returned.
    Mesh result = finish(proxy, s);
    std::string defects = proxy_defects(result, pairs_left);
    if (defects.empty()) return result;
    const std::size_t asked = result.face_count();
    ProxySettings retry = s;
    for (const double factor : {2.0, 4.0}) {
        if (!s.target_faces) break;
        retry.target_faces = static_cast<std::uint64_t>(static_cast<double>(*s.target_faces) * factor);
        if (s.target_edge) retry.target_edge = *s.target_edge / std::sqrt(factor);
        log_line(fmt::format("  remeshed proxy not valid ({}); remeshing for {} faces\n", defects,
                             *retry.target_faces));
        result = finish(proxy, retry);
        defects = proxy_defects(result, pairs_left);
        if (defects.empty()) break;
    }
    if (!defects.empty()) {
        log_line(fmt::format("  remeshed proxy not valid ({}); keeping the proxy before remeshing\n", defects));
        retry.remesh = 0;
        result = finish(std::move(proxy), retry);
    }
    log_warning(fmt::format("the remeshed proxy of {} faces was not valid; returning one of {} faces", asked,
                            result.face_count()));
    return result;
}

// The legacy voxel path: binary voxelization, dilation by whole voxels, the occupancy's surface,
// smoothing and a shrink-fit towards the input vertices. `close` and `target_faces` play no part.
Mesh build_voxel_proxy(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                       const ProxySettings& s, std::size_t& pairs_left) {
    // 1. The occupancy with its exterior filled. Its margin leaves room for the dilation, so the
    //    dilated solid never reaches the grid's border, where its surface could not close.
    const std::uint64_t dilation = dilation_count(s.offset);
    VoxelGrid grid = voxelize(positions, triangles, s.voxel_res, voxel_margin(dilation));

    // 2. The outward offset, in whole voxels.
    if (dilation > 0) {
        ProgressStage stage(fmt::format("dilate (\u00d7{})", dilation), 0);
        dilate_voxels(grid, dilation);
        stage.finish();
    }

    // 3. The first proxy; the grid is not needed after it.
    const double voxel = grid.voxel;
    Mesh proxy = marching_cubes_voxels(grid);
    grid = VoxelGrid();

    // 4. Smoothing as on the signed-distance path.
    std::vector<Vec3> before_smoothing, before_fit;  // where untangling falls back to
    if (s.smooth > 0 && s.remesh == 0) before_smoothing = proxy.positions_mut();
    smooth_proxy(proxy, s);

    // 5. Even out the edge lengths: no level set holds the vertices here, and no sealing follows.
    if (s.remesh > 0) proxy = remesh(proxy.positions(), proxy.indices(), remesh_settings(s, false));

    // 6. Pull the proxy towards the input's vertices, by at most `project` voxels.
    if (s.project > 0.0) {
        const double shrink = s.project * voxel;
        before_fit = proxy.positions_mut();
        ProgressStage stage(fmt::format("shrink-fit ({:.2f} voxels = {:.4f} world)", s.project, shrink), 0);
        shrink_fit(proxy.positions_mut(), positions, shrink);
        stage.finish();
    }

    // 7. Last, as on the signed-distance path: move crossing vertices back.
    const std::span<Vec3> references[] = {before_fit, before_smoothing};
    pairs_left = untangle_proxy(proxy.positions_mut(), proxy.indices(), references).pairs_left;
    return proxy;
}

}  // namespace

Mesh build_proxy(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                 const ProxySettings& settings, std::size_t* self_intersections, VolumeLayout layout) {
    std::size_t pairs_left = 0;
    Mesh proxy = !settings.use_sdf ? build_voxel_proxy(positions, triangles, settings, pairs_left)
                 : layout == VolumeLayout::Sparse
                     ? build_sdf_proxy<SparseVolume>(positions, triangles, settings, pairs_left)
                     : build_sdf_proxy<DistanceVolume>(positions, triangles, settings, pairs_left);
    if (self_intersections != nullptr) *self_intersections = pairs_left;
    // Nothing invalid leaves without a word. An input without triangles gives an empty proxy, as
    // does one the grid cannot hold (which said so already).
    if (proxy.face_count() > 0) {
        const std::string defects = proxy_defects(proxy, pairs_left);
        if (!defects.empty()) log_warning(fmt::format("the proxy is not valid: {}", defects));
    } else if (!triangles.empty() && !unrepresentable_input(positions)) {
        log_warning("the proxy is empty");
    }
    log_line(fmt::format("  proxy: {} vertices, {} faces\n", proxy.vertex_count(), proxy.face_count()));
    return proxy;
}

}  // namespace corvane
