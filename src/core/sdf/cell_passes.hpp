// Double-buffered passes over the rows of a grid of one-byte cell classes, shared by the gap
// sealing and unsealing of the distance volume and by the dilation of the voxel occupancy.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "core/detail/parallel.hpp"
#include "core/sdf/grid.hpp"

namespace corvane::detail {

// The face-neighbour rows of one row of cells; a missing neighbour row reads as a row of Unknown
// cells, which no rule looks for.
struct RowNeighbours {
    const std::uint8_t* ym;
    const std::uint8_t* yp;
    const std::uint8_t* zm;
    const std::uint8_t* zp;
};

// One pass over every row: body(row_index, cur, neighbours, out) writes a new row from the
// previous array only. Returns whether any cell changed.
template <class RowBody>
bool row_pass(const std::uint8_t* old, std::uint8_t* out, std::uint64_t nx, std::uint64_t ny,
              std::uint64_t nz, RowBody&& body) {
    std::vector<std::uint8_t> blank(nx, static_cast<std::uint8_t>(CellClass::Unknown));
    std::atomic<bool> changed{false};
    parallel_ranges(ny * nz, std::max<std::uint64_t>(1, 65536 / std::max<std::uint64_t>(nx, 1)),
                    [&](std::size_t begin, std::size_t end) {
                        bool local = false;
                        for (std::size_t r = begin; r < end; ++r) {
                            std::uint64_t j = r % ny, k = r / ny;
                            const std::uint8_t* cur = old + r * nx;
                            RowNeighbours n{j > 0 ? cur - nx : blank.data(),
                                            j + 1 < ny ? cur + nx : blank.data(),
                                            k > 0 ? cur - nx * ny : blank.data(),
                                            k + 1 < nz ? cur + nx * ny : blank.data()};
                            local |= body(r, cur, n, out + r * nx);
                        }
                        if (local) changed.store(true, std::memory_order_relaxed);
                    });
    return changed.load();
}

// Growth by one face layer: a cell whose class is a target (is_target) and that has at least one
// existing face neighbour whose class is a source (is_source) becomes `grown`; every other cell
// keeps its class. The predicates take and return bytes (0 or 1) so that the cells between the
// row's ends run without branches and the compiler vectorises them. Returns whether any cell
// changed.
template <class Source, class Target>
bool grow_pass(const std::uint8_t* old, std::uint8_t* out, std::uint64_t nx, std::uint64_t ny,
               std::uint64_t nz, Source is_source, Target is_target, std::uint8_t grown) {
    return row_pass(old, out, nx, ny, nz,
                    [=](std::uint64_t, const std::uint8_t* cur, const RowNeighbours& n, std::uint8_t* dst) {
                        auto edge = [&](std::uint64_t i) {
                            const bool near = is_source(n.ym[i]) || is_source(n.yp[i]) ||
                                              is_source(n.zm[i]) || is_source(n.zp[i]) ||
                                              (i > 0 && is_source(cur[i - 1])) ||
                                              (i + 1 < nx && is_source(cur[i + 1]));
                            const std::uint8_t c = cur[i];
                            dst[i] = (is_target(c) && near) ? grown : c;
                            return static_cast<std::uint8_t>(dst[i] ^ c);
                        };
                        std::uint8_t diff = edge(0);
                        if (nx == 1) return diff != 0;
                        const std::uint8_t *ym = n.ym, *yp = n.yp, *zm = n.zm, *zp = n.zp;
                        const std::uint64_t last = nx - 1;
                        for (std::uint64_t i = 1; i < last; ++i) {
                            const std::uint8_t c = cur[i];
                            const std::uint8_t near = static_cast<std::uint8_t>(
                                is_source(ym[i]) | is_source(yp[i]) | is_source(zm[i]) | is_source(zp[i]) |
                                is_source(cur[i - 1]) | is_source(cur[i + 1]));
                            // Select by mask: all ones where the cell grows, zero where it keeps its class.
                            const std::uint8_t mask = static_cast<std::uint8_t>(0 - (is_target(c) & near));
                            const std::uint8_t v = static_cast<std::uint8_t>((grown & mask) | (c & ~mask));
                            dst[i] = v;
                            diff |= static_cast<std::uint8_t>(v ^ c);
                        }
                        diff |= edge(nx - 1);
                        return diff != 0;
                    });
}

}  // namespace corvane::detail
