// LZ4 containers on liblz4's block functions, and the crate's integer coding.
#include "io/usd/int_coding.hpp"

#include <lz4.h>

#include <algorithm>
#include <array>
#include <climits>

#include "core/detail/hash.hpp"
#include "core/detail/parallel.hpp"
#include "core/fault.hpp"
#include "io/usd/crate_format.hpp"

namespace corvane::io::crate {

namespace {

MeshIoError parse_error(const char* text) { return MeshIoError::usd_parse(text); }

constexpr std::uint64_t kMaxBlockRatio = 255;

std::uint64_t code_bytes(std::uint64_t n) { return (n + 3) / 4; }

// Largest coding of n integers: common value, codes and four payload bytes per element.
std::uint64_t max_coding_size(std::uint64_t n) { return code_bytes(n) + 4 * n + 4; }

// Decompresses one block, appending its output to `out` (which holds `produced` meaningful
// bytes) without letting the total pass `limit`. The output area starts at a small multiple of
// the block's size and grows fourfold while the block does not fit, so it stays within a small
// multiple of what the block really produces.
Status<MeshIoError> decompress_block(Bytes block, ByteVector& out, std::size_t& produced,
                                     std::uint64_t limit) {
    if (block.size() > static_cast<std::size_t>(INT_MAX)) {
        return unexpected(MeshIoError::usd_parse("lz4: block larger than 2 GiB"));
    }
    if (block.empty()) return std::monostate{};  // an empty block produces nothing
    // A block cannot expand by more than 255 to 1 (each length byte adds at most 255 bytes of
    // output), so a block that fails at that size is malformed whatever size the file claims.
    const std::uint64_t left = limit - produced;
    const std::uint64_t room = std::min<std::uint64_t>(left, kMaxBlockRatio * block.size() + 64);
    std::uint64_t cap =
        std::min<std::uint64_t>(room, std::max<std::uint64_t>(4096, 8 * std::uint64_t{block.size()}));
    for (;;) {
        const std::uint64_t call_cap = std::min<std::uint64_t>(cap, INT_MAX);
        if (out.size() < produced + call_cap) {
            out.reserve(produced + call_cap);
            advise_huge_pages(out.data(), out.capacity());
            out.resize(produced + call_cap);
        }
        const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                            reinterpret_cast<char*>(out.data() + produced),
                                            static_cast<int>(block.size()), static_cast<int>(call_cap));
        if (got >= 0) {
            produced += static_cast<std::size_t>(got);
            return std::monostate{};
        }
        if (call_cap >= room || call_cap == INT_MAX) {
            return unexpected(MeshIoError::usd_parse("lz4: malformed block or output beyond " +
                                                     std::to_string(left) + " bytes"));
        }
        cap = std::min<std::uint64_t>(room, cap * 4);
    }
}

}  // namespace

MeshIoError unexpected_end() { return parse_error("unexpected end of file"); }

Result<std::uint64_t, MeshIoError> ByteCursor::u64() {
    if (remaining() < 8) return unexpected(unexpected_end());
    const std::uint64_t v = load_le<std::uint64_t>(file_.data() + pos_);
    pos_ += 8;
    return v;
}

Result<Bytes, MeshIoError> ByteCursor::take(std::uint64_t size) {
    if (size > remaining()) return unexpected(unexpected_end());
    const Bytes b = file_.subspan(pos_, static_cast<std::size_t>(size));
    pos_ += static_cast<std::size_t>(size);
    return b;
}

Result<ByteVector, MeshIoError> decompress_container(Bytes container, std::uint64_t expected) {
    ByteVector out;
    if (container.empty()) return out;
    std::size_t produced = 0;
    const std::size_t chunks = container[0];
    if (chunks == 0) {
        if (auto s = decompress_block(container.subspan(1), out, produced, expected); !s)
            return unexpected(s.error());
    } else {
        std::size_t pos = 1;
        for (std::size_t c = 0; c < chunks; ++c) {
            if (container.size() - pos < 4) return unexpected(unexpected_end());
            const std::uint32_t size = load_le<std::uint32_t>(container.data() + pos);
            pos += 4;
            if (size > container.size() - pos) return unexpected(parse_error("lz4 chunk out of bounds"));
            if (auto s = decompress_block(container.subspan(pos, size), out, produced, expected); !s) {
                return unexpected(s.error());
            }
            pos += size;
        }
    }
    out.resize(produced);
    return out;
}

std::string compress_container(Bytes input) {
    // One block holds up to LZ4_MAX_INPUT_SIZE bytes; larger inputs become counted chunks.
    const std::size_t max_block = LZ4_MAX_INPUT_SIZE;
    std::string out;
    if (input.size() <= max_block) {
        out.resize(1 + static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(input.size()))));
        out[0] = 0;
        const int size =
            LZ4_compress_default(reinterpret_cast<const char*>(input.data()), out.data() + 1,
                                 static_cast<int>(input.size()), static_cast<int>(out.size() - 1));
        CORVANE_CHECK(size > 0, "lz4 compression failed");
        out.resize(1 + static_cast<std::size_t>(size));
        return out;
    }
    const std::size_t chunks = (input.size() + max_block - 1) / max_block;
    CORVANE_CHECK(chunks <= 255, "input too large for an LZ4 container");
    out.push_back(static_cast<char>(chunks));
    for (std::size_t c = 0; c < chunks; ++c) {
        const Bytes piece = input.subspan(c * max_block, std::min(max_block, input.size() - c * max_block));
        const std::size_t head = out.size();
        out.resize(head + 4 + static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(piece.size()))));
        const int size =
            LZ4_compress_default(reinterpret_cast<const char*>(piece.data()), out.data() + head + 4,
                                 static_cast<int>(piece.size()), static_cast<int>(out.size() - head - 4));
        CORVANE_CHECK(size > 0, "lz4 compression failed");
        const auto s32 = static_cast<std::uint32_t>(size);
        std::memcpy(out.data() + head, &s32, 4);
        out.resize(head + 4 + static_cast<std::size_t>(size));
    }
    return out;
}

Result<ByteVector, MeshIoError> read_int_coding(ByteCursor& cursor, std::uint64_t n) {
    auto k = cursor.u64();
    if (!k) return unexpected(k.error());
    if (*k > cursor.file().size()) return unexpected(parse_error("compressed blob size out of bounds"));
    auto container = cursor.take(*k);
    if (!container) return unexpected(container.error());
    if (n == 0) return ByteVector();
    auto coding = decompress_container(*container, max_coding_size(n));
    if (!coding) return unexpected(coding.error());
    if (coding->size() < code_bytes(n) + 4) return unexpected(parse_error("compressed ints truncated"));
    return coding;
}

namespace {

constexpr std::size_t kWidth[4] = {0, 1, 2, 4};

// Payload bytes of the four codes of one code byte.
constexpr std::array<std::uint8_t, 256> kByteWidth = [] {
    std::array<std::uint8_t, 256> w{};
    for (unsigned b = 0; b < 256; ++b) {
        w[b] = static_cast<std::uint8_t>(kWidth[b & 3] + kWidth[(b >> 2) & 3] + kWidth[(b >> 4) & 3] +
                                         kWidth[(b >> 6) & 3]);
    }
    return w;
}();

inline std::uint32_t next_delta(unsigned code, std::uint32_t common, const unsigned char*& p) {
    switch (code) {
        case 0:
            return common;
        case 1:
            return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(*p++)));
        case 2: {
            const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(load_le<std::int16_t>(p)));
            p += 2;
            return v;
        }
        default: {
            const auto v = load_le<std::uint32_t>(p);
            p += 4;
            return v;
        }
    }
}

// Decodes the elements of whole code bytes [g0, g1) whose payload starts at p, as running sums
// from `prev`; gives the last sum. The payload must be known to be long enough.
std::uint32_t decode_groups(const unsigned char* codes, std::size_t g0, std::size_t g1,
                            const unsigned char* p, std::uint32_t common, std::uint32_t prev,
                            std::int32_t* dst) {
    for (std::size_t g = g0; g < g1; ++g) {
        const unsigned b = codes[g];
        for (unsigned s = 0; s < 8; s += 2) {
            prev += next_delta((b >> s) & 3u, common, p);
            dst[4 * g + s / 2] = static_cast<std::int32_t>(prev);
        }
    }
    return prev;
}

}  // namespace

Status<MeshIoError> decode_ints(const ByteVector& c, std::span<std::int32_t> out) {
    const std::uint64_t n = out.size();
    if (n == 0) return std::monostate{};
    const std::uint64_t ncodes = code_bytes(n);
    const auto common = load_le<std::uint32_t>(c.data());
    const unsigned char* codes = c.data() + 4;
    const unsigned char* const payload = codes + ncodes;
    const std::size_t available = static_cast<std::size_t>(c.data() + c.size() - payload);
    std::int32_t* dst = out.data();

    // Whole code bytes in chunks: their payload offsets come from the code bytes alone, so the
    // chunks decode side by side as running sums from zero, and each chunk then adds the sum of
    // the chunks before it (wrapping, like the sums themselves).
    constexpr std::size_t kChunk = 1 << 15;  // code bytes per chunk
    const std::size_t whole = static_cast<std::size_t>(n / 4);
    const std::size_t chunks = (whole + kChunk - 1) / kChunk;
    std::vector<std::size_t> start(chunks + 1, 0);
    detail::parallel_each(chunks, 1, [&](std::size_t k) {
        std::size_t w = 0;
        for (std::size_t g = k * kChunk; g < std::min(whole, (k + 1) * kChunk); ++g)
            w += kByteWidth[codes[g]];
        start[k + 1] = w;
    });
    std::size_t fit = 0;  // chunks whose payload is complete
    for (std::size_t k = 0; k < chunks; ++k) {
        if (start[k] + start[k + 1] > available) break;
        start[k + 1] += start[k];
        fit = k + 1;
    }
    std::vector<std::uint32_t> sums(fit, 0);
    detail::parallel_each(fit, 1, [&](std::size_t k) {
        sums[k] = decode_groups(codes, k * kChunk, std::min(whole, (k + 1) * kChunk), payload + start[k],
                                common, 0, dst);
    });
    std::uint32_t base = 0;
    std::vector<std::uint32_t> bases(fit, 0);
    for (std::size_t k = 0; k < fit; ++k) {
        bases[k] = base;
        base += sums[k];
    }
    detail::parallel_each(fit, 1, [&](std::size_t k) {
        const std::uint32_t b = bases[k];  // a local, so the loop below vectorises
        if (b == 0) return;
        std::uint32_t* d = reinterpret_cast<std::uint32_t*>(dst) + 4 * k * kChunk;
        const std::size_t count = 4 * (std::min(whole, (k + 1) * kChunk) - k * kChunk);
        for (std::size_t i = 0; i < count; ++i) d[i] += b;
    });

    // The rest element by element: the spare codes of a final partial byte, or everything from
    // the first chunk whose payload runs past the end (which then fails where it runs out).
    std::uint32_t prev = base;
    const unsigned char* p = payload + (fit > 0 ? start[fit] : 0);
    const unsigned char* const end = c.data() + c.size();
    for (std::size_t i = 4 * std::min(whole, fit * kChunk); i < n; ++i) {
        const unsigned code = (codes[i / 4] >> (2 * (i % 4))) & 3u;
        if (static_cast<std::size_t>(end - p) < kWidth[code])
            return unexpected(parse_error("int payload truncated"));
        prev += next_delta(code, common, p);
        dst[i] = static_cast<std::int32_t>(prev);
    }
    return std::monostate{};
}

Result<std::vector<std::int32_t>, MeshIoError> read_compressed_ints(ByteCursor& cursor, std::uint64_t n) {
    auto coding = read_int_coding(cursor, n);
    if (!coding) return unexpected(coding.error());
    // n <= 4 * (coding size): the values take at most 16 bytes per decompressed byte.
    std::vector<std::int32_t> values(static_cast<std::size_t>(n));
    if (auto s = decode_ints(*coding, values); !s) return unexpected(s.error());
    return values;
}

std::string encode_ints(std::span<const std::int32_t> values) {
    const std::size_t n = values.size();
    auto delta_at = [&](std::size_t i) {
        const auto prev = i == 0 ? 0u : static_cast<std::uint32_t>(values[i - 1]);
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(values[i]) - prev);
    };

    // The most frequent delta: small deltas are counted in a table. Ties go to the smallest small
    // delta; a large delta wins only with a strictly greater count (the smallest of equally
    // frequent large deltas, so the output never depends on an iteration order).
    std::array<std::uint64_t, 1024> small{};
    std::uint64_t large_total = 0;
    CancelTicker ticker;  // serial passes over every value (tens of millions for a large mesh)
    for (std::size_t i = 0; i < n; ++i) {
        ticker.tick();
        const std::int32_t d = delta_at(i);
        if (d >= -512 && d < 512) {
            ++small[static_cast<std::size_t>(d + 512)];
        } else {
            ++large_total;
        }
    }
    std::int32_t common = 0;
    std::uint64_t best = 0;
    for (std::size_t s = 0; s < small.size(); ++s) {
        if (small[s] > best) {
            best = small[s];
            common = static_cast<std::int32_t>(s) - 512;
        }
    }
    if (large_total > best) {
        // Large deltas are first counted per hash bucket: a bucket's count bounds the count of
        // every delta in it, so only deltas of buckets above the best small count are counted
        // exactly (typically none, as index deltas spread over many values).
        constexpr std::size_t kBuckets = 1 << 16;
        auto bucket_of = [](std::int32_t d) {
            return static_cast<std::size_t>(detail::mix64(static_cast<std::uint32_t>(d)) & (kBuckets - 1));
        };
        std::vector<std::uint64_t> buckets(kBuckets);
        for (std::size_t i = 0; i < n; ++i) {
            ticker.tick();
            const std::int32_t d = delta_at(i);
            if (d < -512 || d >= 512) ++buckets[bucket_of(d)];
        }
        if (std::any_of(buckets.begin(), buckets.end(), [&](std::uint64_t c) { return c > best; })) {
            detail::FlatMap<std::uint32_t, std::uint64_t> counts;
            for (std::size_t i = 0; i < n; ++i) {
                ticker.tick();
                const std::int32_t d = delta_at(i);
                if ((d < -512 || d >= 512) && buckets[bucket_of(d)] > best)
                    ++counts[static_cast<std::uint32_t>(d)];
            }
            bool large_best = false;
            for (const auto& [key, count] : counts) {
                const auto d = static_cast<std::int32_t>(key);
                if (count > best || (large_best && count == best && d < common)) {
                    best = count;
                    common = d;
                    large_best = true;
                }
            }
        }
    }

    std::string out(static_cast<std::size_t>(max_coding_size(n)), '\0');
    auto* base = reinterpret_cast<unsigned char*>(out.data());
    std::memcpy(base, &common, 4);
    unsigned char* codes = base + 4;
    unsigned char* p = codes + code_bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        ticker.tick();
        const std::int32_t d = delta_at(i);
        unsigned code;
        if (d == common) {
            code = 0;
        } else if (d >= -128 && d <= 127) {
            code = 1;
            *p++ = static_cast<unsigned char>(static_cast<std::int8_t>(d));
        } else if (d >= -32768 && d <= 32767) {
            code = 2;
            const auto v = static_cast<std::int16_t>(d);
            std::memcpy(p, &v, 2);
            p += 2;
        } else {
            code = 3;
            std::memcpy(p, &d, 4);
            p += 4;
        }
        codes[i / 4] = static_cast<unsigned char>(codes[i / 4] | (code << (2 * (i % 4))));
    }
    out.resize(static_cast<std::size_t>(p - base));
    return out;
}

void write_compressed_ints(std::span<const std::int32_t> values, std::string& out) {
    const std::string coding = encode_ints(values);
    const std::string container =
        compress_container(Bytes(reinterpret_cast<const unsigned char*>(coding.data()), coding.size()));
    append_le<std::uint64_t>(out, container.size());
    out += container;
}

}  // namespace corvane::io::crate
