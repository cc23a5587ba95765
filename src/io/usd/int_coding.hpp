// The crate's two nested encodings: LZ4 containers (a chunk count byte, then one block or counted
// chunks of blocks) and the integer coding inside them (a common delta, 2-bit width codes and a
// payload of the other deltas). Readers work on a cursor over the whole file's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "io/mesh_io.hpp"

namespace corvane::io::crate {

using Bytes = std::span<const unsigned char>;

// An allocator whose resize leaves new elements uninitialised, for buffers that are written in
// full right after they grow (decompressed content, decoded integers).
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using ByteVector = std::vector<unsigned char, UninitAllocator<unsigned char>>;

// A read position in the file's bytes. Every fixed-size read that passes the end of the file
// fails with "unexpected end of file".
class ByteCursor {
public:
    ByteCursor(Bytes file, std::size_t pos) : file_(file), pos_(pos) {}

    Bytes file() const { return file_; }
    std::size_t pos() const { return pos_; }
    std::size_t remaining() const { return pos_ < file_.size() ? file_.size() - pos_ : 0; }

    Result<std::uint64_t, MeshIoError> u64();
    // The next `size` bytes, advancing past them.
    Result<Bytes, MeshIoError> take(std::uint64_t size);

private:
    Bytes file_;
    std::size_t pos_;
};

MeshIoError unexpected_end();

// Decompresses a container whose content should be `expected` bytes; gives at most that many.
// The output area grows with what the blocks actually produce, so a claimed size far beyond
// the container's content never allocates that much.
Result<ByteVector, MeshIoError> decompress_container(Bytes container, std::uint64_t expected);

// A container of chunk count 0 holding the input as one LZ4 block (counted chunks only for an
// input beyond what one block can hold).
std::string compress_container(Bytes input);

// Reads a compressed array of n integers (u64 container length, then the container) and
// advances the cursor past it.
Result<std::vector<std::int32_t>, MeshIoError> read_compressed_ints(ByteCursor& cursor, std::uint64_t n);

// The two halves of read_compressed_ints, for callers that own the destination: the coding of n
// integers, decompressed and checked to hold at least the common value and the codes (so n is at
// most four times its size), then its decoding into `out` (n values).
Result<ByteVector, MeshIoError> read_int_coding(ByteCursor& cursor, std::uint64_t n);
Status<MeshIoError> decode_ints(const ByteVector& coding, std::span<std::int32_t> out);

// The integer coding of the values (common delta, codes, payload), uncompressed.
std::string encode_ints(std::span<const std::int32_t> values);

// Appends the u64 container length and the container of the values' integer coding.
void write_compressed_ints(std::span<const std::int32_t> values, std::string& out);

}  // namespace corvane::io::crate
