// Times the signed-distance volume stages (band, sign, far field) on an OBJ mesh and reports the
// peak memory per cell and a checksum of the volume's arrays (to compare builds bit for bit); with --reference also runs the plain box-scan narrow band in the same
// run, checks that both give the same words and classes, and prints the speed ratio.
//
// usage: sdf_stages MESH.obj [RESOLUTION=256] [BAND=2] [CLOSE=1] [--reference]
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "core/detail/parallel.hpp"
#include "core/mesh.hpp"
#include "core/sdf/band.hpp"
#include "core/sdf/distance_volume.hpp"
#include "core/sdf/far_field.hpp"

using namespace corvane;
using bench::current_rss_bytes;
using bench::peak_rss_bytes;
using Clock = std::chrono::steady_clock;

namespace {

// Steady-clock seconds, so the timings do not jump if the system clock is set during a run.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Positions ("v x y z") and faces ("f a b c ...", fan-triangulated, 1-based or negative) only.
Mesh read_obj(const char* path) {
    // Binary mode keeps any carriage return at line ends, and the loop below strips it with the
    // newline; an unreadable file ends the program with status 2, the same as a usage error.
    std::FILE* file = std::fopen(path, "rb");
    if (!file) {
        std::fprintf(stderr, "cannot open %s\n", path);
        std::exit(2);
    }
    std::vector<Vec3> positions;
    std::vector<Triangle> triangles;
    std::vector<long> face;
    std::string line;
    // A line longer than the chunk arrives in several fgets calls and is gathered in line until
    // its newline shows up.
    char chunk[1 << 16];
    auto parse_line = [&](const std::string& s) {
        const char* p = s.data();
        const char* end = p + s.size();
        auto skip = [&] {
            while (p < end && (*p == ' ' || *p == '\t')) ++p;
        };
        // Lines starting "vt" or "vn" fail the space test on the second character, so only
        // positions are counted; this keeps negative face indices pointing at the right vertices.
        if (s.size() > 2 && s[0] == 'v' && s[1] == ' ') {
            p += 2;
            Vec3 v;
            for (int a = 0; a < 3; ++a) {
                skip();
                p = std::from_chars(p, end, v[static_cast<std::size_t>(a)]).ptr;
            }
            positions.push_back(v);
        } else if (s.size() > 2 && s[0] == 'f' && s[1] == ' ') {
            p += 2;
            face.clear();
            while (true) {
                skip();
                // The loop stops at the end of the line or at the first token that does not start
                // with an integer, such as a trailing comment.
                if (p >= end) break;
                long index = 0;
                auto r = std::from_chars(p, end, index);
                if (r.ec != std::errc()) break;
                p = r.ptr;
                while (p < end && *p != ' ' && *p != '\t') ++p;  // skip /vt/vn
                // Positive indices are 1-based and negative ones count back from the vertices read
                // so far: with 10 positions read, 1 becomes 0 and -1 becomes 9.
                face.push_back(index > 0 ? index - 1 : static_cast<long>(positions.size()) + index);
            }
            // Fan triangulation: face a b c d gives (a, b, c) and (a, c, d), and a face with fewer
            // than three indices adds nothing.
            for (std::size_t k = 2; k < face.size(); ++k) {
                triangles.push_back({static_cast<std::uint32_t>(face[0]), static_cast<std::uint32_t>(face[k - 1]),
                                     static_cast<std::uint32_t>(face[k])});
            }
        }
    };
    while (std::fgets(chunk, sizeof chunk, file)) {
        line += chunk;
        if (!line.empty() && line.back() == '\n') {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            parse_line(line);
            line.clear();
        }
    }
    // A last line without a trailing newline is still parsed.
    if (!line.empty()) parse_line(line);
    std::fclose(file);
    // Drops the spare capacity left by growth before the arrays move into the mesh, so it does not
    // count in the memory baseline read after loading.
    positions.shrink_to_fit();
    triangles.shrink_to_fit();
    return Mesh(std::move(positions), std::move(triangles));
}

// The plain narrow band: every cell of every triangle's grown box gets the exact test.
void reference_band(std::span<const Vec3> positions, std::span<const Triangle> triangles, const ProxyGrid& g,
                    double bw, double hd, std::vector<std::uint64_t>& words, std::vector<CellClass>& classes) {
    // Maps a coordinate in cell units to a cell index clamped to [0, n-1], and clamps before the
    // cast so that huge values cannot overflow int64. NaN maps to 0. For example -3.7 floors to -4
    // and clamps to 0, and 5.2 with n = 4 clamps to 3.
    auto cell_range = [&](double v, std::uint64_t n) {
        double f = std::floor(v);
        std::int64_t i = std::isnan(f) ? 0 : static_cast<std::int64_t>(std::clamp(f, -9.2e18, 9.2e18));
        return std::clamp<std::int64_t>(i, 0, static_cast<std::int64_t>(n) - 1);
    };
    // Workers take ranges of triangles. A cell reached from several triangles is settled by the
    // atomic minimum below, and the Surface store is the same from every writer, so the result
    // does not depend on how the triangles were split.
    detail::parallel_ranges(triangles.size(), 64, [&](std::size_t b, std::size_t e) {
        for (std::size_t t = b; t < e; ++t) {
            Vec3 a = positions[triangles[t][0]], bb = positions[triangles[t][1]], c = positions[triangles[t][2]];
            std::int64_t lo[3], hi[3];
            const std::uint64_t n[3] = {g.nx, g.ny, g.nz};
            for (std::size_t ax = 0; ax < 3; ++ax) {
                double mn = std::min({a[ax], bb[ax], c[ax]}), mx = std::max({a[ax], bb[ax], c[ax]});
                // The triangle's box is grown by the band width on each side and then turned into
                // cell indices: with origin 0, cell 0.5, minimum 1.2 and bw 1.0, (1.2 - 1.0) / 0.5
                // = 0.4 gives cell 0.
                lo[ax] = cell_range((mn - bw - g.origin[ax]) / g.cell, n[ax]);
                hi[ax] = cell_range((mx + bw - g.origin[ax]) / g.cell, n[ax]);
            }
            for (std::int64_t k = lo[2]; k <= hi[2]; ++k)
                for (std::int64_t j = lo[1]; j <= hi[1]; ++j)
                    for (std::int64_t i = lo[0]; i <= hi[0]; ++i) {
                        // Distances are measured from cell centres.
                        Vec3 p = g.origin + Vec3{(static_cast<double>(i) + 0.5) * g.cell,
                                                 (static_cast<double>(j) + 0.5) * g.cell,
                                                 (static_cast<double>(k) + 0.5) * g.cell};
                        double d = length(p - closest_point_on_triangle(p, a, bb, c));
                        // The negated test also drops a NaN distance.
                        if (!(d <= bw)) continue;
                        // The word holds the float bits of the distance in the high half and the
                        // triangle index in the low half. Non-negative float bits order the same
                        // way as the values, so the smallest word is the nearest triangle, and on
                        // equal distances the lower index wins.
                        std::uint64_t w =
                            (static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(static_cast<float>(d))) << 32) | t;
                        std::uint64_t idx = static_cast<std::uint64_t>(i) +
                                            g.nx * (static_cast<std::uint64_t>(j) + g.ny * static_cast<std::uint64_t>(k));
                        std::atomic_ref<std::uint64_t> ref(words[idx]);
                        std::uint64_t cur = ref.load(std::memory_order_relaxed);
                        // On failure compare_exchange_weak reloads cur, so the loop retries until
                        // w is stored or another thread has stored a word no larger than w.
                        while (w < cur && !ref.compare_exchange_weak(cur, w)) {
                        }
                        // hd is half the cell diagonal, so a cell is Surface when the triangle
                        // passes within that distance of its centre.
                        if (d <= hd) std::atomic_ref<CellClass>(classes[idx]).store(CellClass::Surface);
                    }
        }
    });
}

// FNV-1a over the bytes of an array.
template <class T>
std::uint64_t checksum(const std::vector<T>& a) {
    // Raw bytes are hashed, so float arrays compare bit for bit, and 0 and -0 differ.
    return bench::checksum(a.data(), a.size() * sizeof(T));
}

}  // namespace

// --reference may appear anywhere. The other arguments are positional in the order mesh,
// resolution, band, close.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MESH.obj [RESOLUTION] [BAND] [CLOSE] [--reference]\n", argv[0]);
        return 2;
    }
    bool reference = false;
    std::vector<const char*> args;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--reference") == 0) {
            reference = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    const std::uint64_t resolution = args.size() > 1 ? std::strtoull(args[1], nullptr, 10) : 256;
    const double band = args.size() > 2 ? std::strtod(args[2], nullptr) : 2.0;
    const std::uint64_t close = args.size() > 3 ? std::strtoull(args[3], nullptr, 10) : 1;

    auto t0 = Clock::now();
    Mesh mesh = read_obj(args[0]);
    std::printf("mesh: %llu vertices, %llu triangles, read in %.2fs\n",
                static_cast<unsigned long long>(mesh.vertex_count()),
                static_cast<unsigned long long>(mesh.face_count()), seconds_since(t0));
    // Taken after loading, so the bytes-per-cell figure counts only what the volume stages add on
    // top of the mesh.
    const double base_rss = current_rss_bytes();

    t0 = Clock::now();
    DistanceVolume volume = build_distance_volume(mesh.positions(), mesh.indices(), resolution, band, close);
    const double build_s = seconds_since(t0);
    // Band 2 gives an iso level of 1.4 cells. Any band below 1.6 gives 1 cell.
    const double level_cells = std::max(band - 0.6, 1.0);
    t0 = Clock::now();
    extend_far_field(volume, level_cells * volume.cell);
    const double far_s = seconds_since(t0);

    const double cells = static_cast<double>(volume.cell_count());
    // Peak over the whole process, so the far-field pass and the mesh read are included.
    const double peak = peak_rss_bytes();
    std::printf("grid %llux%llux%llu (%.1fM cells), resolution %llu, band %.2f, close %llu\n",
                static_cast<unsigned long long>(volume.nx), static_cast<unsigned long long>(volume.ny),
                static_cast<unsigned long long>(volume.nz), cells / 1e6,
                static_cast<unsigned long long>(resolution), band, static_cast<unsigned long long>(close));
    std::printf("build_distance_volume (band + sign + values): %.3fs\n", build_s);
    std::printf("extend_far_field: %.3fs\n", far_s);
    std::printf("total: %.3fs\n", build_s + far_s);
    // For example, 256^3 = 16.8M cells and 1M triangles give a budget of 403 + 100 = 503 MB.
    std::printf("peak RSS %.0f MB; above the loaded mesh: %.2f bytes/cell; budget 24 B/cell + 100 B/triangle: %.0f MB\n",
                peak / 1e6, (peak - base_rss) / cells, (24.0 * cells + 100.0 * static_cast<double>(mesh.face_count())) / 1e6);

    std::printf("checksums: values %016llx classes %016llx band %016llx nearest %016llx\n",
                static_cast<unsigned long long>(checksum(volume.values)),
                static_cast<unsigned long long>(checksum(volume.classes)),
                static_cast<unsigned long long>(checksum(volume.band_distance)),
                static_cast<unsigned long long>(checksum(volume.nearest_triangle)));

    if (reference) {
        // Same grid as the volume, plain box scan, and a run of the culled pass for the ratio.
        const ProxyGrid grid = frame_grid(volume);
        // The grid is framed before the volume is reset below. A band below one cell is widened to
        // 1: band 0.5 scans 1 cell.
        const double bw = grid.cell * std::max(band, 1.0);
        const std::size_t n = volume.cell_count();
        // Frees the volume's arrays before two pairs of full-grid band arrays are allocated.
        volume = DistanceVolume{};
        std::vector<std::uint64_t> words(n, kEmptyBandWord), ref_words(n, kEmptyBandWord);
        std::vector<CellClass> classes(n, CellClass::Unknown), ref_classes(n, CellClass::Unknown);
        // Half the cell diagonal: a cell of 0.1 gives 0.0866.
        const double hd = grid.cell * 0.5 * std::sqrt(3.0);
        t0 = Clock::now();
        // Both passes start from identically filled arrays, so equal output means that every cell
        // holds the same nearest triangle, the same distance bits and the same class.
        compute_narrow_band(mesh.positions(), mesh.indices(), grid, bw, hd, words, classes);
        const double fast_s = seconds_since(t0);
        t0 = Clock::now();
        reference_band(mesh.positions(), mesh.indices(), grid, bw, hd, ref_words, ref_classes);
        const double ref_s = seconds_since(t0);
        const bool same = words == ref_words && classes == ref_classes;
        std::printf("narrow band: %.3fs, plain box scan: %.3fs, ratio %.3f, identical: %s\n", fast_s, ref_s,
                    fast_s / ref_s, same ? "yes" : "NO");
        // A mismatch exits with status 1 so that scripts can detect it.
        if (!same) return 1;
    }
    return 0;
}
