// UTF-8 validation, lossy decoding and white-space trimming.
#include "io/utf8.hpp"

#include <cstdint>

namespace corvane::io {

namespace {

// Length of the well-formed sequence at s[i] (0 when ill-formed) and its code point.
std::size_t sequence_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
    // The lead byte fixes the sequence length and gives its payload bits; for example, bytes C3 A9
    // give len 2 and cp 0x03, and the loop below turns that into (0x03 << 6) | 0x29 = 0xE9.
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the view is ill-formed; this check comes before any
    // continuation byte is read, so the loop never indexes past s.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and code points beyond U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMinForLength[5] = {0, 0, 0x80, 0x800, 0x10000};
    // The table is indexed by len from 2 to 4; for example, C0 80 decodes to 0, which is below
    // 0x80 and so is rejected as overlong.
    if (cp < kMinForLength[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    return len;
}

bool is_unicode_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::uint32_t cp = 0;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = sequence_at(s, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    // This is only a starting size: each rejected byte becomes the three bytes of U+FFFD, so the
    // result can be longer than the input.
    out.reserve(s.size());
    std::uint32_t cp = 0;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = sequence_at(s, i, cp);
        // Only one byte is replaced before scanning resumes; a cut-off E2 82 becomes two U+FFFD,
        // because the stray 82 is then read as a lead byte and rejected.
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string_view trim_unicode_space(std::string_view s) {
    std::uint32_t cp = 0;
    std::size_t begin = 0;
    while (begin < s.size()) {
        const std::size_t len = sequence_at(s, begin, cp);
        // Scanning stops at the first byte that is ill-formed or not white space; an ill-formed
        // byte is kept, not trimmed.
        if (len == 0 || !is_unicode_space(cp)) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last sequence.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        // The backward step only skips continuation bytes; if the sequence decoded from that start
        // does not end exactly at end, it is ill-formed and trimming stops.
        const std::size_t len = sequence_at(s, start, cp);
        if (len != end - start || !is_unicode_space(cp)) break;
        end = start;
    }
    // When the text is all white space, both loops meet and the result is an empty view.
    return s.substr(begin, end - begin);
}

}  // namespace corvane::io
