// libFuzzer harness: decode_image on arbitrary bytes (PNG and JPEG by signature). A decoded image
// must match its size, stay under the caps, and encode back to a PNG that decodes to the same
// pixels.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/appearance/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const ImageLimits limits;
    auto image = decode_image(std::span<const std::uint8_t>(data, size), limits);
    if (!image) return 0;
    if (image->width == 0 || image->height == 0 || image->width > limits.max_dimension ||
        image->height > limits.max_dimension || image->rgba.size() != 4 * image->texel_count()) {
        std::abort();
    }
    if (image->texel_count() <= 4096) {
        auto again = decode_image(encode_png(*image), limits);
        if (!again || again->rgba != image->rgba) std::abort();
    }
    return 0;
}
