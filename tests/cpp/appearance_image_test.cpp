// Image decoding and encoding: PNG and JPEG fixtures, round trips, and every error kind on damaged,
// oversized and foreign input.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/appearance/appearance.hpp"
#include "core/appearance/image.hpp"

namespace corvane {
namespace {

std::vector<std::uint8_t> read_bytes(const std::string& name) {
    std::ifstream in(std::string(CORVANE_TEST_DATA) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fixtures' 4 x 4 checker of red-ish (230, 40, 30) and green-ish (20, 200, 60) squares.
bool is_first_colour(const std::uint8_t* p, int tolerance) {
    return std::abs(p[0] - 20) <= tolerance && std::abs(p[1] - 200) <= tolerance && std::abs(p[2] - 60) <= tolerance;
}

TEST(ImageDecode, PngFixture) {
    for (const auto& [name, tolerance] : {std::pair{"checker_16.png", 0}}) {
        SCOPED_TRACE(name);
        auto image = decode_image(read_bytes(name));
        ASSERT_TRUE(image) << message(image.error());
        EXPECT_EQ(image->width, 16u);
        EXPECT_EQ(image->height, 16u);
        ASSERT_EQ(image->rgba.size(), 16u * 16u * 4u);
        // Texel (1, 1) is in the first square, (5, 1) in the second; alpha is opaque.
        EXPECT_TRUE(is_first_colour(&image->rgba[4 * (16 + 1)], tolerance));
        EXPECT_FALSE(is_first_colour(&image->rgba[4 * (16 + 5)], tolerance));
        EXPECT_EQ(image->rgba[4 * (16 + 5) + 3], 255);
    }
}

TEST(ImageEncode, PngRoundTripIsExactAndDeterministic) {
    Image image;
    image.width = 37;
    image.height = 5;
    for (std::size_t i = 0; i < image.texel_count() * 4; ++i) image.rgba.push_back(static_cast<std::uint8_t>(i * 7 + i / 13));
    const std::vector<std::uint8_t> png = encode_png(image);
    EXPECT_EQ(png, encode_png(image));
    auto back = decode_image(png);
    ASSERT_TRUE(back) << message(back.error());
    EXPECT_EQ(back->width, image.width);
    EXPECT_EQ(back->height, image.height);
    EXPECT_EQ(back->rgba, image.rgba);
}

// A PNG signature and IHDR chunk claiming the given size (the CRC is not checked by the decoder's
// header read, so the test need not compute it).
std::vector<std::uint8_t> png_header(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (const std::uint32_t v : {w, h}) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
    }
    for (const std::uint8_t v : {8, 6, 0, 0, 0, 0, 0, 0, 0}) b.push_back(v);  // RGBA8, CRC
    return b;
}

TEST(ImageDecode, ErrorsAreValues) {
    const std::vector<std::uint8_t> png = read_bytes("checker_16.png");
    const std::vector<std::uint8_t> jpg = read_bytes("checker_16.jpg");
    std::vector<std::uint8_t> png_bad_data = png;
    for (std::size_t i = 40; i + 12 < png_bad_data.size(); ++i) png_bad_data[i] ^= 0x5a;  // inside IDAT
    std::vector<std::uint8_t> jpg_bad = jpg;
    for (std::size_t i = jpg.size() / 2; i < jpg.size(); ++i) jpg_bad[i] = 0;  // scan data and EOI gone
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        ImageErrorKind kind;
    } cases[] = {
        {"empty", {}, ImageErrorKind::UnknownFormat},
        {"text", {'h', 'e', 'l', 'l', 'o'}, ImageErrorKind::UnknownFormat},
        {"gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}, ImageErrorKind::UnknownFormat},
        {"png signature only", std::vector<std::uint8_t>(png.begin(), png.begin() + 8), ImageErrorKind::Corrupt},
        {"png cut after header", std::vector<std::uint8_t>(png.begin(), png.begin() + 40), ImageErrorKind::Corrupt},
        {"png damaged data", png_bad_data, ImageErrorKind::Corrupt},
        {"png zero width", png_header(0, 16), ImageErrorKind::Corrupt},
        {"png over the dimension cap", png_header(20000, 4), ImageErrorKind::TooLarge},
        {"png too large for its bytes", png_header(4096, 4096), ImageErrorKind::TooLarge},
        // JPEG is refused whole: the system decoder can read outside its tables on damaged data.
        {"jpeg", jpg, ImageErrorKind::Unsupported},
        {"jpeg cut", std::vector<std::uint8_t>(jpg.begin(), jpg.begin() + 3), ImageErrorKind::Unsupported},
        {"jpeg damaged", jpg_bad, ImageErrorKind::Unsupported},
        {"jpeg huffman table overflow", read_bytes("fuzz/read_image/jpeg_dht_over_256"), ImageErrorKind::Unsupported},
        {"jpeg symbol index out of its table", read_bytes("fuzz/read_image/jpeg_symbol_out_of_table"),
         ImageErrorKind::Unsupported},
        // A chunk declaring more bytes than the file has (the decoder would allocate them).
        {"png chunk past the end", read_bytes("fuzz/read_image/png_idat_longer_than_file"), ImageErrorKind::Corrupt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = decode_image(c.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind) << message(r.error());
    }
    EXPECT_EQ(message(ImageError{ImageErrorKind::UnknownFormat}), "image is neither PNG nor JPEG");
    EXPECT_EQ(message(ImageError{ImageErrorKind::TooLarge}), "image is too large");
    EXPECT_EQ(message(ImageError{ImageErrorKind::Corrupt}), "image data is corrupt");
    EXPECT_EQ(message(ImageError{ImageErrorKind::Unsupported}), "JPEG images are not supported yet");
    // The caps are the caller's: the 16 x 16 fixture passes the defaults but not a 15-texel cap.
    ImageLimits small;
    small.max_dimension = 15;
    auto r = decode_image(png, small);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ImageErrorKind::TooLarge);
}

TEST(ImageSample, WrapModesAndSrgb) {
    // Two texels in a row: black and white (sRGB 255 is linear 1).
    Image image;
    image.width = 2;
    image.height = 1;
    image.rgba = {0, 0, 0, 255, 255, 255, 255, 255};
    const auto red = [&](float u, WrapMode mode) { return sample_image(image, {u, 0.5f}, mode, mode, true)[0]; };
    EXPECT_FLOAT_EQ(red(0.25f, WrapMode::Repeat), 0.0f);   // first texel centre
    EXPECT_FLOAT_EQ(red(0.75f, WrapMode::Repeat), 1.0f);   // second texel centre
    EXPECT_FLOAT_EQ(red(0.5f, WrapMode::Repeat), 0.5f);    // halfway, in linear values
    EXPECT_FLOAT_EQ(red(1.25f, WrapMode::Repeat), 0.0f);   // one period on
    EXPECT_FLOAT_EQ(red(0.0f, WrapMode::Repeat), 0.5f);    // the edge blends with the far side
    EXPECT_FLOAT_EQ(red(0.0f, WrapMode::ClampToEdge), 0.0f);
    EXPECT_FLOAT_EQ(red(1.75f, WrapMode::ClampToEdge), 1.0f);
    EXPECT_FLOAT_EQ(red(1.25f, WrapMode::MirroredRepeat), 1.0f);  // mirrored: the second texel first
    EXPECT_FLOAT_EQ(red(-1e30f, WrapMode::Repeat), red(0.0f, WrapMode::Repeat));  // far off stays finite
    EXPECT_FLOAT_EQ(red(std::numeric_limits<float>::quiet_NaN(), WrapMode::Repeat), red(0.0f, WrapMode::Repeat));
    EXPECT_NEAR(srgb_to_linear(188), 0.5, 0.003);
    for (int v = 0; v < 256; ++v) EXPECT_EQ(linear_to_srgb(srgb_to_linear(static_cast<std::uint8_t>(v))), v);
}

}  // namespace
}  // namespace corvane
