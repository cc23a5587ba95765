// Tests of the crate's integer coding and LZ4 containers.
#include <gtest/gtest.h>
#include <lz4.h>

#include <random>
#include <string>
#include <vector>

#include "io/usd/crate_format.hpp"
#include "io/usd/int_coding.hpp"

namespace corvane::io::crate {
namespace {

// Checks the crate's integer coding and LZ4 containers against exact byte layouts, round trips and
// the error text of each kind of bad input. The helpers view a string as bytes, print bytes as
// hex, and read a stored array back through a ByteCursor starting at offset 0. A stored array is a
// little-endian u64 size followed by that many container bytes. stored_coding builds one around a
// hand-made or shortened coding, so tests can feed the reader codings that write_compressed_ints
// would never produce.
Bytes bytes_of(const std::string& s) { return {reinterpret_cast<const unsigned char*>(s.data()), s.size()}; }

// Prints each byte as two lowercase hex digits, high nibble first, separated by single spaces, so
// the bytes 0x01 0xa0 become "01 a0"; an empty string prints as empty.
std::string hex(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        static const char* digits = "0123456789abcdef";
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Turns an error into the exact text that the tests compare against.
std::string error_of(const MeshIoError& e) { return message(e); }

// Decodes `n` values from a stored array (K and container) followed by `tail`.
Result<std::vector<std::int32_t>, MeshIoError> read_back(const std::string& stored, std::uint64_t n) {
    // read_compressed_ints advances the cursor past what it reads, as
    // EmptyArrayStillSkipsItsContainer checks through pos().
    ByteCursor c(bytes_of(stored), 0);
    return read_compressed_ints(c, n);
}

// A stored array whose container holds `coding` as it is.
std::string stored_coding(const std::string& coding) {
    std::string s;
    const std::string container = compress_container(bytes_of(coding));
    // The size is the container's byte count, not the number of values, matching what
    // read_compressed_ints takes as K.
    append_le<std::uint64_t>(s, container.size());
    return s + container;
}

TEST(IntCoding, ExamplesEncodeAndDecodeExactly) {
    struct Case {
        std::vector<std::int32_t> values;
        const char* coding;
    };
    const Case cases[] = {
        {{0, 1, 2, 3}, "01 00 00 00 01 00"},
        {{5, 5, 5}, "00 00 00 00 01 05"},
        // Deltas 200 and -200 take two bytes, 70000 four.
        {{0, 0, 200, 0, 70000}, "00 00 00 00 a0 03 c8 00 38 ff 70 11 01 00"},
        {{}, "00 00 00 00"},
    };
    for (const Case& c : cases) {
        // Each case pins the exact bytes of encode_ints and then checks that write_compressed_ints
        // followed by read_compressed_ints gives back the same values.
        EXPECT_EQ(hex(encode_ints(c.values)), c.coding);
        std::string stored;
        write_compressed_ints(c.values, stored);
        auto back = read_back(stored, c.values.size());
        ASSERT_TRUE(back.has_value()) << error_of(back.error());
        EXPECT_EQ(*back, c.values);
    }
}

// substr(0, 11) keeps the first four bytes of the hex text: 4 × 2 digits plus 3 spaces is 11
// characters.
TEST(IntCoding, CommonValueChoice) {
    // Ties inside -512..511 go to the smallest delta.
    EXPECT_EQ(hex(encode_ints(std::vector<std::int32_t>{7, 14, 16, 18})).substr(0, 11), "02 00 00 00");
    // A delta outside the table wins only with a strictly greater count...
    EXPECT_EQ(hex(encode_ints(std::vector<std::int32_t>{1000, 2000, 3000})).substr(0, 11), "e8 03 00 00");
    EXPECT_EQ(hex(encode_ints(std::vector<std::int32_t>{1000, 1001})).substr(0, 11), "01 00 00 00");
    // ...and of equally frequent large deltas either may win: both decode identically.
    const std::vector<std::int32_t> tie = {600, 1200, 600, 0};
    std::string stored;
    write_compressed_ints(tie, stored);
    EXPECT_EQ(*read_back(stored, tie.size()), tie);
}

TEST(IntCoding, RandomArraysRoundTripWithWrappingDeltas) {
    // The fixed seed makes every run produce the same arrays.
    std::mt19937 rng(3);
    for (std::size_t n : {1u, 4u, 5u, 1000u, 100001u, 600003u}) {
        std::vector<std::int32_t> v(n);
        for (auto& x : v) {
            switch (rng() % 4) {
                case 0:
                    x = static_cast<std::int32_t>(rng());
                    break;
                case 1:
                    x = static_cast<std::int32_t>(rng() % 300);
                    break;
                case 2:
                    // Values within 2 of INT32_MIN or INT32_MAX, mixed with random ones, give
                    // deltas that overflow 32 bits and must wrap to decode back exactly.
                    x = INT32_MIN + static_cast<std::int32_t>(rng() % 3);
                    break;
                default:
                    x = INT32_MAX - static_cast<std::int32_t>(rng() % 3);
                    break;
            }
        }
        std::string stored;
        write_compressed_ints(v, stored);
        auto back = read_back(stored, n);
        ASSERT_TRUE(back.has_value()) << error_of(back.error());
        EXPECT_EQ(*back, v);
    }
}

// Long arrays decode in chunks: a payload cut short in any chunk still fails.
TEST(IntCoding, PayloadCutShortInALaterChunk) {
    std::vector<std::int32_t> v(500000);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int32_t>(i * 7919 % 100003);
    const std::string coding = encode_ints(v);
    // Each cut removes 1, 1000 or 150000 bytes from the end of the coding. stored_coding then
    // wraps the shortened coding in a well-formed container, so only the payload is short and the
    // error must be the payload one.
    for (std::size_t cut : {1u, 1000u, 150000u}) {
        auto r = read_back(stored_coding(coding.substr(0, coding.size() - cut)), v.size());
        ASSERT_FALSE(r.has_value()) << cut << " " << coding.size();
        EXPECT_EQ(error_of(r.error()), "USD parse error: int payload truncated");
    }
}

TEST(IntCoding, EmptyArrayStillSkipsItsContainer) {
    std::string stored;
    write_compressed_ints(std::vector<std::int32_t>{1, 2, 3}, stored);
    stored += "tail";
    ByteCursor c(bytes_of(stored), 0);
    auto none = read_compressed_ints(c, 0);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    // Even with n = 0 the reader consumes K and the whole container, leaving the cursor just
    // before the 4-byte "tail".
    EXPECT_EQ(c.pos(), stored.size() - 4);
}

TEST(IntCoding, ReadErrors) {
    // K says 1000 container bytes, but nothing follows it.
    std::string k_too_big;
    append_le<std::uint64_t>(k_too_big, 1000);
    // K says 20 bytes, but only 16 follow, so reading runs off the end. The 7-byte "1234567" case
    // fails the same way, since it is shorter than the 8-byte K itself.
    std::string k_past_end;
    append_le<std::uint64_t>(k_past_end, 20);
    k_past_end += std::string(16, '\0');
    // A coding with codes for 8 values but only one byte of payload for two code-1 values.
    const std::string short_payload = std::string("\0\0\0\0\x05\0\x7f", 7);
    struct Case {
        std::string stored;
        std::uint64_t n;
        const char* error;
    };
    const Case cases[] = {
        {"1234567", 1, "USD parse error: unexpected end of file"},
        {k_too_big, 1, "USD parse error: compressed blob size out of bounds"},
        {k_past_end, 1, "USD parse error: unexpected end of file"},
        {stored_coding("\1\0\0\0\0"), 8, "USD parse error: compressed ints truncated"},
        {stored_coding(short_payload), 8, "USD parse error: int payload truncated"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of(read_back(c.stored, c.n).error()), c.error) << hex(c.stored);
}

TEST(Lz4Container, ChunksAndTheirErrors) {
    const std::string a = "hello hello hello hello", b = "world";
    auto block = [](const std::string& s) {
        // The buffer starts at LZ4_compressBound and is then shrunk to the length
        // LZ4_compress_default actually wrote.
        std::string out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(s.size()))), '\0');
        out.resize(static_cast<std::size_t>(LZ4_compress_default(
            s.data(), out.data(), static_cast<int>(s.size()), static_cast<int>(out.size()))));
        return out;
    };
    auto chunk = [](const std::string& blk) {
        std::string s;
        append_le<std::uint32_t>(s, static_cast<std::uint32_t>(blk.size()));
        return s + blk;
    };
    // The leading byte counts the chunks that follow, as one_of_two shows: the same byte with only
    // one chunk fails at end of file.
    const std::string two = std::string(1, '\2') + chunk(block(a)) + chunk(block(b));
    // a + b is 23 + 5 = 28 bytes, under the cap of 100. With a cap of 10, the 23 bytes of a alone
    // exceed it.
    auto out = decompress_container(bytes_of(two), 100);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(std::string(out->begin(), out->end()), a + b);
    // The expected size caps the output: a block that produces more fails.
    EXPECT_EQ(error_of(decompress_container(bytes_of(two), 10).error()).rfind("USD parse error: lz4: ", 0),
              0u);
    // An empty container decodes to empty output, not to an error.
    EXPECT_TRUE(decompress_container({}, 100)->empty());

    const std::string one_of_two = std::string(1, '\2') + chunk(block(a));
    EXPECT_EQ(error_of(decompress_container(bytes_of(one_of_two), 100).error()),
              "USD parse error: unexpected end of file");
    std::string overlong = std::string(1, '\2') + chunk(block(a));
    // The third chunk claims 500 bytes, but only the 2 bytes "xx" follow.
    append_le<std::uint32_t>(overlong, 500);
    overlong += "xx";
    EXPECT_EQ(error_of(decompress_container(bytes_of(overlong), 100).error()),
              "USD parse error: lz4 chunk out of bounds");
    const std::string garbage = std::string("\0\xff\xff\xff", 4);
    // Only the "lz4: " prefix is checked, since the rest of the message comes from the
    // decompressor.
    EXPECT_EQ(
        error_of(decompress_container(bytes_of(garbage), 100).error()).rfind("USD parse error: lz4: ", 0),
        0u);
}

TEST(Lz4Container, ClaimedSizeBeyondTheContentIsNotAllocated) {
    // A two-byte content claimed as 2^33 bytes decodes to its two bytes.
    const std::string container = compress_container(bytes_of("ab"));
    auto out = decompress_container(bytes_of(container), 1ull << 33);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->size(), 2u);
    // A capacity of at most 65536 shows the output was not reserved at the claimed 2^33 bytes.
    EXPECT_LE(out->capacity(), 1u << 16);
}

}  // namespace
}  // namespace corvane::io::crate
