// The crate's two nested encodings: LZ4 containers (a chunk count byte, then one block or counted
// chunks of blocks) and the integer coding inside them (a common delta, 2-bit width codes and a
// payload of the other deltas). Readers work on a cursor over the whole file's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "io/mesh_io.hpp"

namespace corvane::io::crate {

using Bytes = std::span<const unsigned char>;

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
Result<std::vector<unsigned char>, MeshIoError> decompress_container(Bytes container, std::uint64_t expected);

// A container of chunk count 0 holding the input as one LZ4 block (counted chunks only for an
// input beyond what one block can hold).
std::string compress_container(Bytes input);

// Reads a compressed array of n integers (u64 container length, then the container) and
// advances the cursor past it.
Result<std::vector<std::int32_t>, MeshIoError> read_compressed_ints(ByteCursor& cursor, std::uint64_t n);

// The integer coding of the values (common delta, codes, payload), uncompressed.
std::string encode_ints(std::span<const std::int32_t> values);

// Appends the u64 container length and the container of the values' integer coding.
void write_compressed_ints(std::span<const std::int32_t> values, std::string& out);

}  // namespace corvane::io::crate
