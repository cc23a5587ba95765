// Number texts of the writers: fixed decimals rounded from the exact binary value (ties to even)
// and the shortest f32 text without exponent used for GLB bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane::io {

// Enough room for any double in fixed notation with up to 9 decimals (309 integer digits).
inline constexpr std::size_t kFixedTextMax = 330;

// Writes x with exactly `decimals` (0 to 9) digits after the point and no exponent, rounded to
// nearest from its exact binary value with ties to even. Negative values, negative zero included,
// get a leading "-"; a NaN is written NaN, infinities inf and -inf. Returns the end of the text;
// `out` must have kFixedTextMax bytes of room.
char* write_fixed(char* out, double x, int decimals);

// Writes an unsigned integer in decimal; `out` needs 20 bytes of room.
char* write_uint(char* out, std::uint64_t v);

// The shortest decimal text that reads back as the same f32, never with an exponent and without
// a fractional part when the value is integral: 1 -> "1", 0.5 -> "0.5",
// 3.4028235e38 -> "340282350000000000000000000000000000000". NaN and infinities are written NaN,
// inf and -inf.
std::string shortest_f32_text(float x);

}  // namespace corvane::io
