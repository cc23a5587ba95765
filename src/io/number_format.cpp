// Exact fixed-decimal formatting on 128-bit integers, with {fmt} as the fallback for doubles of
// 2^128 and above, and the exponent-free rendering of shortest f32 digits.
#include "io/number_format.hpp"

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace corvane::io {

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t kPow10[20] = {1ull,
                                      10ull,
                                      100ull,
                                      1000ull,
                                      10000ull,
                                      100000ull,
                                      1000000ull,
                                      10000000ull,
                                      100000000ull,
                                      1000000000ull,
                                      10000000000ull,
                                      100000000000ull,
                                      1000000000000ull,
                                      10000000000000ull,
                                      100000000000000ull,
                                      1000000000000000ull,
                                      10000000000000000ull,
                                      100000000000000000ull,
                                      1000000000000000000ull,
                                      10000000000000000000ull};

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes exactly `width` digits of v (v < 10^width), zero-padded on the left.
char* write_padded(char* out, std::uint64_t v, int width) {
    char* p = out + width;
    while (p - out >= 2) {
        const auto pair = static_cast<unsigned>(v % 100);
        v /= 100;
        p -= 2;
        std::memcpy(p, kDigitPairs + 2 * pair, 2);
    }
    if (p > out) *--p = static_cast<char>('0' + v % 10);
    return out + width;
}

int digit_count(std::uint64_t v) {
    int n = 1;
    while (n < 20 && v >= kPow10[n]) ++n;
    return n;
}

char* write_u128(char* out, u128 v) {
    if (v <= ~std::uint64_t{0}) return write_uint(out, static_cast<std::uint64_t>(v));
    // Split into a head and 19-digit tails.
    const u128 tail_base = kPow10[19];
    char tmp[40];
    char* end = tmp + sizeof tmp;
    char* p = end;
    while (v > ~std::uint64_t{0}) {
        p -= 19;
        write_padded(p, static_cast<std::uint64_t>(v % tail_base), 19);
        v /= tail_base;
    }
    out = write_uint(out, static_cast<std::uint64_t>(v));
    std::memcpy(out, p, static_cast<std::size_t>(end - p));
    return out + (end - p);
}

}  // namespace

char* write_uint(char* out, std::uint64_t v) { return write_padded(out, v, digit_count(v)); }

char* write_fixed(char* out, double x, int decimals) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const bool negative = (bits >> 63) != 0;
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    if (biased == 0x7FF) {
        const char* text = fraction != 0 ? "NaN" : (negative ? "-inf" : "inf");
        const std::size_t n = std::strlen(text);
        std::memcpy(out, text, n);
        return out + n;
    }
    if (negative) *out++ = '-';

    // |x| = m · 2^e exactly.
    const std::uint64_t m = biased == 0 ? fraction : (fraction | (std::uint64_t{1} << 52));
    const int e = biased == 0 ? -1074 : biased - 1075;

    if (e >= 0) {
        // An integer: no rounding. Beyond 128 bits leave it to {fmt}, which prints exact digits.
        if (e > 74) {
            const double magnitude = negative ? -x : x;
            return fmt::format_to(out, "{:.{}f}", magnitude, decimals);
        }
        out = write_u128(out, static_cast<u128>(m) << e);
        if (decimals > 0) {
            *out++ = '.';
            std::memset(out, '0', static_cast<std::size_t>(decimals));
            out += decimals;
        }
        return out;
    }

    // q = |x| · 10^decimals rounded to an integer, ties to even. The product m · 10^decimals is
    // below 2^83, so it and the shift are exact in 128 bits.
    const int shift = -e;
    const u128 scaled = static_cast<u128>(m) * kPow10[decimals];
    u128 q = 0;
    if (shift < 100) {
        q = scaled >> shift;
        const u128 rest = scaled - (q << shift);
        const u128 half = static_cast<u128>(1) << (shift - 1);
        if (rest > half || (rest == half && (q & 1) != 0)) ++q;
    }  // else |x| · 10^decimals < 2^-17: rounds to zero

    const std::uint64_t unit = kPow10[decimals];
    const u128 whole = q / unit;
    const auto frac = static_cast<std::uint64_t>(q % unit);
    out = write_u128(out, whole);
    if (decimals > 0) {
        *out++ = '.';
        out = write_padded(out, frac, decimals);
    }
    return out;
}

std::string shortest_f32_text(float x) {
    char sci[32];
    const auto r = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
    std::string_view s(sci, static_cast<std::size_t>(r.ptr - sci));
    if (s == "nan" || s == "-nan") return "NaN";
    if (s == "inf" || s == "-inf") return std::string(s);

    // s is [-]d[.ddd]e(+|-)XX: collect the digits and the decimal exponent of the first one.
    std::string out;
    if (s.front() == '-') {
        out.push_back('-');
        s.remove_prefix(1);
    }
    const std::size_t epos = s.find('e');
    std::string digits;
    for (char c : s.substr(0, epos)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    std::from_chars(s.data() + epos + (s[epos + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);

    // Place the point after exponent + 1 digits.
    const long point = static_cast<long>(exponent) + 1;
    const long n = static_cast<long>(digits.size());
    if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

}  // namespace corvane::io
