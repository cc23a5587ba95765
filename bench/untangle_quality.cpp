// Untangling on real inputs: for each mesh and voxel_res, the default signed-distance proxy just
// before untangling and just after it, with its intersecting pairs, topology, containment of the
// input's surface and the distances between proxy and input (world units, and in cells).
//
// usage: untangle_quality RES MESH...   (prints one table row per mesh)
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/marching_cubes.hpp"
#include "core/proxy.hpp"
#include "core/repair.hpp"
#include "core/sdf/distance_volume.hpp"
#include "core/sdf/far_field.hpp"
#include "core/sdf/projection.hpp"
#include "core/settings.hpp"
#include "core/smooth.hpp"
#include "core/validity/inspect.hpp"
#include "core/validity/untangle.hpp"
#include "io/mesh_io.hpp"

using namespace corvane;

namespace {

// The signed-distance path with default settings up to the projection, as the driver runs it, keeping
// the positions untangling falls back to.
struct Projected {
    Mesh proxy;
    std::vector<Vec3> before_smoothing, before_projection;
    double cell = 0.0;
};

Projected project_default(const Mesh& input, std::uint64_t res) {
    ProxySettings s;
    s.voxel_res = res;
    const ProxyQuantities q = proxy_quantities(s);
    DistanceVolume volume = build_distance_volume(input.positions(), input.indices(), res, q.band, s.close);
    Projected out;
    out.cell = volume.cell;
    extend_far_field(volume, q.level_cells * volume.cell);
    out.proxy = marching_cubes_volume(volume, q.level_cells * volume.cell);
    seal_pinholes(out.proxy.indices_mut(), kMaxPinholeLoop);
    out.before_smoothing = out.proxy.positions_mut();
    taubin_smooth(out.proxy.positions_mut(), out.proxy.indices(), s.smooth, s.smooth_lambda);
    out.before_projection = out.proxy.positions_mut();
    project_to_offset_surface(out.proxy.positions_mut(), volume, input.positions(), input.indices(),
                              q.offset_cells * volume.cell, s.project * volume.cell);
    return out;
}

void row(const char* name, std::uint64_t res, const char* when, const Mesh& proxy, const Mesh& input,
         double cell, const UntangleReport* r) {
    const MeshInspection m = inspect_mesh(proxy.positions(), proxy.indices());
    const ReferenceComparison c =
        compare_to_reference(proxy.positions(), proxy.indices(), input.positions(), input.indices());
    std::printf(
        "| %s | %llu | %s | %llu | %s | %s | %.3f | %.4f / %.4f / %.4f | %.4f / %.4f / %.4f | %s |\n", name,
        static_cast<unsigned long long>(res), when, static_cast<unsigned long long>(m.self_intersections),
        m.closed ? "yes" : "NO", m.edge_manifold ? "yes" : "NO", 100.0 * c.inside, c.to_reference.mean / cell,
        c.to_reference.p99 / cell, c.to_reference.max / cell, c.from_reference.mean / cell,
        c.from_reference.p99 / cell, c.from_reference.max / cell,
        r ? (std::to_string(r->pairs_found) + " pairs, " + std::to_string(r->vertices_moved) + " moved")
                .c_str()
          : "");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: untangle_quality RES MESH...\n");
        return 2;
    }
    set_silenced(true);
    const std::uint64_t res = std::strtoull(argv[1], nullptr, 10);
    for (int i = 2; i < argc; ++i) {
        auto loaded = io::load_mesh(argv[i]);
        if (!loaded) {
            std::fprintf(stderr, "%s: %s\n", argv[i], std::string(io::message(loaded.error())).c_str());
            return 1;
        }
        const Mesh& input = loaded->mesh;
        std::string name = argv[i];
        name = name.substr(name.find_last_of('/') + 1);
        name = name.substr(0, name.find_last_of('.'));
        Projected p = project_default(input, res);
        row(name.c_str(), res, "before", p.proxy, input, p.cell, nullptr);
        const std::span<const Vec3> refs[] = {p.before_projection, p.before_smoothing};
        const UntangleReport r = untangle(p.proxy.positions_mut(), p.proxy.indices(), refs);
        row(name.c_str(), res, "after", p.proxy, input, p.cell, &r);
        std::fflush(stdout);
    }
}
