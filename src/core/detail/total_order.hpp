// IEEE 754 total order on doubles, as an unsigned key: sorting keys ascending sorts the doubles
// by the total order (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
#pragma once

#include <cstdint>
#include <cstring>

namespace corvane::detail {

inline std::uint64_t total_order_key(double x) {
    std::uint64_t bits;
    static_assert(sizeof bits == sizeof x);
    std::memcpy(&bits, &x, sizeof bits);
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

}  // namespace corvane::detail
