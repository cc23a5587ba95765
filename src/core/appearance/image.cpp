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

struct StbFree {
    void operator()(stbi_uc* p) const { stbi_image_free(p); }
};

}  // namespace

Result<Image, ImageError> decode_image(std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
    if (!is_png(bytes) && !is_jpeg(bytes)) return unexpected(ImageError{ImageErrorKind::UnknownFormat});
    if (bytes.size() > limits.max_input_bytes || bytes.size() > std::size_t(std::numeric_limits<int>::max())) {
        return unexpected(ImageError{ImageErrorKind::TooLarge});
    }
    const int length = static_cast<int>(bytes.size());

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
