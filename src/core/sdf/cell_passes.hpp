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

// One pass of a rule that looks at a cell and at whether any existing face neighbour satisfies
// is_near: read(byte) gives the class the rule sees, and for_row(row) a function (i, class, near)
// giving the new one, with near 0 or 1. The predicates take and return bytes so that the cells between the
// row's ends run without branches and the compiler vectorises them. Returns whether any cell's new class
// differs from the class the rule saw.
template <class Read, class Near, class ForRow>
bool neighbour_pass(const std::uint8_t* old, std::uint8_t* out, std::uint64_t nx, std::uint64_t ny,
                    std::uint64_t nz, Read read, Near is_near, ForRow for_row) {
    return row_pass(old, out, nx, ny, nz,
                    [=](std::uint64_t r, const std::uint8_t* cur, const RowNeighbours& n, std::uint8_t* dst) {
                        const auto update = for_row(r);
                        auto edge = [&](std::uint64_t i) {
                            const bool near = is_near(n.ym[i]) || is_near(n.yp[i]) || is_near(n.zm[i]) ||
                                              is_near(n.zp[i]) || (i > 0 && is_near(cur[i - 1])) ||
                                              (i + 1 < nx && is_near(cur[i + 1]));
                            const std::uint8_t c = read(cur[i]);
                            dst[i] = update(i, c, static_cast<std::uint8_t>(near));
                            return static_cast<std::uint8_t>(dst[i] ^ c);
                        };
                        std::uint8_t diff = edge(0);
                        if (nx == 1) return diff != 0;
                        const std::uint8_t *ym = n.ym, *yp = n.yp, *zm = n.zm, *zp = n.zp;
                        const std::uint64_t last = nx - 1;
                        for (std::uint64_t i = 1; i < last; ++i) {
                            const std::uint8_t c = read(cur[i]);
                            const std::uint8_t near = static_cast<std::uint8_t>(
                                is_near(ym[i]) | is_near(yp[i]) | is_near(zm[i]) | is_near(zp[i]) |
                                is_near(cur[i - 1]) | is_near(cur[i + 1]));
                            const std::uint8_t v = update(i, c, near);
                            dst[i] = v;
                            diff |= static_cast<std::uint8_t>(v ^ c);
                        }
                        diff |= edge(nx - 1);
                        return diff != 0;
                    });
}

}  // namespace corvane::detail
