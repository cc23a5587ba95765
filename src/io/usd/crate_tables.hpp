// The decoded structural tables of a crate file (tokens, strings, fields, field sets, the path
// tree and the specs), shared by the single-mesh crate reader and the crate layer of the scene
// reader, with the field lookups both use.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/detail/hash.hpp"
#include "core/result.hpp"
#include "core/vec3.hpp"
#include "io/mesh_io.hpp"
#include "io/usd/int_coding.hpp"

namespace corvane::io::crate {

// What the path tree walk keeps per path index.
struct PathRecord {
    bool has_parent = false;
    std::uint32_t parent = 0;
    std::uint32_t token = 0;
    bool property = false;
};

struct Spec {
    std::uint32_t path;
    std::int32_t field_set;
    std::int32_t type;
};

struct Tables {
    std::uint8_t version[3] = {0, 0, 0};
    ByteVector token_bytes;
    std::vector<std::string_view> tokens;  // views into token_bytes
    std::vector<std::int32_t> strings;     // token index of each string (STRINGS, when present)
    std::vector<std::int32_t> field_tokens;
    std::vector<std::uint64_t> field_reps;
    std::vector<std::int32_t> field_sets;
    detail::FlatMap<std::uint32_t, PathRecord> paths;
    std::vector<Spec> specs;

    // Array counts are 32-bit before 0.7.0; arrays before 0.5.0 also carry a rank word first.
    bool wide_counts() const { return version[1] >= 7; }
    bool has_rank() const { return version[1] < 5; }
};

// Decodes and validates the bootstrap, the table of contents and the structural sections.
Result<Tables, MeshIoError> read_tables(Bytes file);

// The value representation of the first field called `name` in the field set; fields run from
// the set's position to the first -1 or the end of the list, invalid field indices are skipped,
// and a set position outside the list has no fields.
std::optional<std::uint64_t> field_value(const Tables& t, std::int32_t field_set, std::string_view name);

// The token of an inlined token value, when the representation is one with a valid index.
std::optional<std::string_view> inlined_token(const Tables& t, std::uint64_t rep);

// A cursor at a value's data (the payload as a file offset, clamped to the file's end).
ByteCursor value_cursor(Bytes file, std::uint64_t rep);

// The element count at the start of an array value's data (u32 before 0.7.0, after a rank word
// before 0.5.0; u64 from 0.7.0 on).
Result<std::uint64_t, MeshIoError> read_array_count(const Tables& t, ByteCursor& c);

// A float3[] or double3[] value widened to f64; payload 0 is the empty array.
Result<std::vector<Vec3>, MeshIoError> read_points(const Tables& t, Bytes file, std::uint64_t rep);

// An Int array value located in the file: its elements as plain bytes or as a decompressed coding.
struct IntArray {
    std::uint64_t count = 0;
    bool compressed = false;
    Bytes plain;
    ByteVector coding;
};
Result<IntArray, MeshIoError> locate_int_array(const Tables& t, Bytes file, std::uint64_t rep);
// Writes the array's count elements to `out`.
Status<MeshIoError> fill_int_array(const IntArray& a, std::int32_t* out);
Result<std::vector<std::int32_t>, MeshIoError> read_int_array(const Tables& t, Bytes file, std::uint64_t rep);

}  // namespace corvane::io::crate
