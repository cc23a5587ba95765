// PNG and JPEG decoding through stb_image (its only implementation in the system, limited to
// those two formats and to memory input), and PNG encoding through stb_image_write.
#include "core/appearance/image.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "core/fault.hpp"

#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace corvane {

std::string_view message(ImageError e) {
    switch (e.kind) {
        case ImageErrorKind::UnknownFormat:
            return "image is neither PNG nor JPEG";
        case ImageErrorKind::TooLarge:
            return "image is too large";
        case ImageErrorKind::Corrupt:
            return "image data is corrupt";
        case ImageErrorKind::Unsupported:
            return "JPEG images are not supported yet";
    }
    return "image error";
}

namespace {

bool is_png(std::span<const std::uint8_t> b) {
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    return b.size() >= 8 && std::memcmp(b.data(), kSignature, 8) == 0;
}

bool is_jpeg(std::span<const std::uint8_t> b) {
    return b.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff;
}

// Whether every Huffman table of a JPEG lists at most 256 symbols. The decoder trusts the counts
// and writes each table's symbols into fixed 256-entry arrays, so a table claiming more would
// write past them; such a file is corrupt. The walk follows the segments by their lengths (as the
// decoder does) and scans entropy-coded data for the next marker; bytes past the end read as 0,
// as the decoder reads them.
bool jpeg_huffman_tables_fit(std::span<const std::uint8_t> b) {
    const std::size_t n = b.size();
    const auto at = [&](std::size_t i) -> unsigned { return i < n ? b[i] : 0u; };
    std::size_t i = 2;
    while (i + 1 < n) {
        if (b[i] != 0xff) {
            ++i;
            continue;
        }
        const unsigned m = b[i + 1];
        if (m == 0xff) {
            ++i;
            continue;
        }
        if (m == 0x00 || m == 0x01 || (m >= 0xd0 && m <= 0xd8)) {
            i += 2;
            continue;
        }
        if (m == 0xd9) break;
        const std::size_t length = (at(i + 2) << 8) | at(i + 3);
        if (m == 0xc4) {
            std::size_t p = i + 4;
            std::int64_t left = std::int64_t(length) - 2;
            while (left > 0) {
                unsigned symbols = 0;
                for (int k = 0; k < 16; ++k) symbols += at(p + 1 + k);
                if (symbols > 256) return false;
                p += 17 + symbols;
                left -= 17 + std::int64_t(symbols);
                if (p > n) break;
            }
        }
        i += 2 + std::max<std::size_t>(length, 2);
    }
    return true;
}

// Whether a PNG's chunks, up to IEND, each lie wholly inside the file. The decoder sizes its
// buffer for the compressed data by each chunk's declared length before reading it, so a short
// file could otherwise ask for up to 2 GiB; a chunk that runs past the end is a truncated file.
bool png_chunks_fit(std::span<const std::uint8_t> b) {
    std::size_t i = 8;
    while (b.size() - i >= 12) {
        const std::uint64_t length = std::uint64_t(b[i]) << 24 | std::uint64_t(b[i + 1]) << 16 |
                                     std::uint64_t(b[i + 2]) << 8 | std::uint64_t(b[i + 3]);
        if (length > b.size() - i - 12) return false;
        if (std::memcmp(&b[i + 4], "IEND", 4) == 0) return true;
        i += 12 + std::size_t(length);
    }
    return false;
}

struct StbFree {
    void operator()(stbi_uc* p) const { stbi_image_free(p); }
};

}  // namespace

Result<Image, ImageError> decode_image(std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
    if (!is_png(bytes) && !is_jpeg(bytes)) return unexpected(ImageError{ImageErrorKind::UnknownFormat});
    // The system's JPEG decoder turns some damaged entropy data into symbol indices far outside its
    // tables (a read out of bounds), which no check on the segments can rule out. JPEG input is
    // refused until a decoder that checks its indices takes its place.
    if (is_jpeg(bytes)) return unexpected(ImageError{ImageErrorKind::Unsupported});
    if (bytes.size() > limits.max_input_bytes || bytes.size() > std::size_t(std::numeric_limits<int>::max())) {
        return unexpected(ImageError{ImageErrorKind::TooLarge});
    }
    const int length = static_cast<int>(bytes.size());
    if (is_jpeg(bytes) && !jpeg_huffman_tables_fit(bytes)) return unexpected(ImageError{ImageErrorKind::Corrupt});

    // The header alone first: the size decides whether the pixels may be allocated at all.
    int w = 0, h = 0, channels = 0;
    if (stbi_info_from_memory(bytes.data(), length, &w, &h, &channels) == 0 || w <= 0 || h <= 0) {
        return unexpected(ImageError{ImageErrorKind::Corrupt});
    }
    const std::uint64_t texels = std::uint64_t(w) * std::uint64_t(h);
    const std::uint64_t budget = std::max(limits.free_bytes, limits.max_expansion * std::uint64_t(bytes.size()));
    if (std::uint64_t(w) > limits.max_dimension || std::uint64_t(h) > limits.max_dimension ||
        texels > limits.max_texels || 4 * texels > budget) {
        return unexpected(ImageError{ImageErrorKind::TooLarge});
    }

    if (is_png(bytes) && !png_chunks_fit(bytes)) return unexpected(ImageError{ImageErrorKind::Corrupt});
    int dw = 0, dh = 0, dc = 0;
    std::unique_ptr<stbi_uc, StbFree> pixels(stbi_load_from_memory(bytes.data(), length, &dw, &dh, &dc, 4));
    // The decoder reads the size again; a file whose headers disagree is corrupt.
    if (!pixels || dw != w || dh != h) return unexpected(ImageError{ImageErrorKind::Corrupt});

    Image image;
    image.width = static_cast<std::uint32_t>(w);
    image.height = static_cast<std::uint32_t>(h);
    image.rgba.assign(pixels.get(), pixels.get() + 4 * texels);
    return image;
}

std::vector<std::uint8_t> encode_png(const Image& image) {
    CORVANE_CHECK(image.rgba.size() == 4 * image.texel_count(), "image pixels do not match its size");
    CORVANE_CHECK(image.width > 0 && image.height > 0 && image.width <= (1u << 20) && image.height <= (1u << 20),
                  "image size out of range for PNG encoding");
    std::vector<std::uint8_t> out;
    const auto append = [](void* context, void* data, int size) {
        auto* v = static_cast<std::vector<std::uint8_t>*>(context);
        const auto* p = static_cast<const std::uint8_t*>(data);
        v->insert(v->end(), p, p + size);
    };
    const int ok = stbi_write_png_to_func(append, &out, static_cast<int>(image.width), static_cast<int>(image.height),
                                          4, image.rgba.data(), static_cast<int>(4 * image.width));
    CORVANE_CHECK(ok != 0, "PNG encoding failed");
    return out;
}

}  // namespace corvane
