// One proxy run (smooth=0, project=0) on either volume layout, for comparing them in separate
// processes: prints the wall and CPU time, the peak resident memory above the loaded input, and a
// checksum of the proxy's arrays. The stage log goes to standard error.
//
// usage: volume_layout MESH RESOLUTION sparse|dense
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "bench_mesh.hpp"
#include "bench_support.hpp"
#include "core/proxy.hpp"

using namespace corvane;
using namespace corvane::bench;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: volume_layout MESH RESOLUTION sparse|dense\n");
        return 2;
    }
    const std::optional<Mesh> loaded = bench::read_mesh(argv[1]);
    if (!loaded) return 2;
    const Mesh& mesh = *loaded;
    const ProxySettings s = bench::bare_settings(argv[2]);
    const VolumeLayout layout =
        std::strcmp(argv[3], "dense") == 0 ? VolumeLayout::Dense : VolumeLayout::Sparse;
    const double input = current_rss_bytes();
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    const Mesh proxy = build_proxy(mesh.positions(), mesh.indices(), s, nullptr, layout);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::uint64_t h = checksum(proxy.positions().data(), proxy.positions().size_bytes());
    h = checksum(proxy.indices().data(), proxy.indices().size_bytes(), h);
    const double cpu = cpu_seconds() - cpu0;
    std::printf(
        "%s res %s: %.3f s (%.3f s of CPU), peak %.3f GB over the input, %zu faces, checksum %016llx\n",
        argv[3], argv[2], seconds, cpu, (peak_rss_bytes() - input) / 1e9, proxy.face_count(),
        static_cast<unsigned long long>(h));
    return 0;
}
