// The proxy pipeline driver: the order of the stages and every quantity passed between them.
#include "core/proxy.hpp"

#include <algorithm>
#include <cmath>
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

    // 6. Close the pinholes marching cubes can leave.
    std::size_t sealed = seal_pinholes(proxy.indices_mut(), kMaxPinholeLoop);
    if (sealed > 0) log_line(fmt::format("  sealed {} marching-cubes pinholes\n", sealed));
    // Only the projections read the volume after extraction: without them its memory goes back
    // before smoothing, remeshing and untangling.
    if (!(s.project > 0.0)) volume = Volume();

    // 7. Remove the grid's staircase texture.
    // Untangling falls back to the positions before smoothing while the triangles stay those of
    // marching cubes (remeshing replaces them).
    std::vector<Vec3> before_smoothing, before_projection;
    if (s.smooth > 0 && s.remesh == 0) before_smoothing = proxy.positions_mut();
    smooth_proxy(proxy, s);

    // 8. Even out the edge lengths.
    if (s.remesh > 0) remesh_sdf_proxy(proxy, s, volume, iso_level);

    // 9. Bring the proxy from the extraction level down to the requested offset.
    if (s.project > 0.0) {
        before_projection = proxy.positions_mut();
        ProgressStage stage(fmt::format("project to offset surface ({:.2f} cells)", q.offset_cells), 0);
        project_to_offset_surface(proxy.positions_mut(), volume, positions, triangles, q.offset_cells * cell,
                                  std::max(s.project, 0.0) * cell);
        stage.finish();
    }

    // Last: vertices moved one by one may have made triangles cross; move those back.
    const std::span<const Vec3> references[] = {before_projection, before_smoothing};
    pairs_left = untangle_logged(proxy.positions_mut(), proxy.indices(), references).pairs_left;
    return proxy;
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
    const std::span<const Vec3> references[] = {before_fit, before_smoothing};
    pairs_left = untangle_logged(proxy.positions_mut(), proxy.indices(), references).pairs_left;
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
    log_line(fmt::format("  proxy: {} vertices, {} faces\n", proxy.vertex_count(), proxy.face_count()));
    return proxy;
}

}  // namespace corvane
