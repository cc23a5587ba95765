// Decoded images (8-bit RGBA) and the codecs of the appearance bake: PNG and JPEG decoding with
// size caps checked before any pixel is allocated, and PNG encoding of baked textures.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace corvane {

// An image of width x height texels, row-major with the top row first, four bytes per texel
// (red, green, blue, alpha). Colour channels hold whatever encoding the source had (sRGB for
// colour textures, linear for normal maps); the reader of a texture decides.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;

    std::size_t texel_count() const { return std::size_t(width) * height; }
};

enum class ImageErrorKind : std::uint8_t { UnknownFormat, TooLarge, Corrupt, Unsupported };

struct ImageError {
    ImageErrorKind kind;
};

std::string_view message(ImageError e);

// How large an image decode_image accepts. The decoded size must stay under both the absolute caps
// and a share of the input: `max_expansion` decoded bytes per input byte (a PNG's deflate stream
// expands at most about 1032 times), with `free_bytes` always allowed, so a small file cannot ask
// for gigabytes.
struct ImageLimits {
    std::uint32_t max_dimension = 16384;
    std::uint64_t max_texels = std::uint64_t(1) << 26;  // 256 MiB of RGBA
    std::uint64_t max_input_bytes = std::uint64_t(1) << 30;
    std::uint64_t max_expansion = 1024;
    std::uint64_t free_bytes = std::uint64_t(16) << 20;  // 2048 x 2048 RGBA
};

// Decodes a PNG or JPEG (told apart by their signatures) to RGBA. Fails with UnknownFormat for any
// other content, TooLarge when the header's size breaks a limit (checked before decoding), and
// Corrupt for a damaged or truncated file. Safe to call from several threads at once.
Result<Image, ImageError> decode_image(std::span<const std::uint8_t> bytes, const ImageLimits& limits = {});

// The image as a PNG file (RGBA, 8 bits per channel). The same image always gives the same bytes.
// An image whose pixel array does not match its size throws InternalFault.
std::vector<std::uint8_t> encode_png(const Image& image);

}  // namespace corvane
