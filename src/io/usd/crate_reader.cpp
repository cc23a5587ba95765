// Crate file reading: bootstrap, table of contents, the TOKENS, FIELDS, FIELDSETS, PATHS and
// SPECS sections, the path tree walk, and the mesh prim's values.
#include "io/usd/crate_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/detail/hash.hpp"
#include "core/detail/parallel.hpp"
#include "io/file_bytes.hpp"
#include "io/usd/crate_format.hpp"
#include "io/usd/crate_tables.hpp"
#include "io/usd/int_coding.hpp"
#include "io/usd/usda.hpp"
#include "io/utf8.hpp"

namespace corvane::io {

namespace {

using crate::ByteCursor;
using crate::Bytes;
using std::string_view;

MeshIoError parse_error(std::string text) { return MeshIoError::usd_parse(std::move(text)); }

struct Section {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
};

using crate::PathRecord;
using crate::Spec;
using crate::Tables;
using crate::field_value;
using crate::inlined_token;

// Reads a u64 count and rejects one beyond the file's length with `text`.
Result<std::uint64_t, MeshIoError> plausible_count(ByteCursor& c, const char* text) {
    auto n = c.u64();
    if (!n) return n;
    if (*n > c.file().size()) return unexpected(parse_error(text));
    return n;
}

// Fills t.tokens from a compressed block that holds the token texts, each ending in a zero byte.
// The header is three u64s: the token count, the decoded byte size and the compressed size. For
// example, decoded bytes "a\0b\0" with count 2 give "a" and "b". With count 3 they also give a
// third, empty token that starts past the last zero. Later sections check their token indices
// against t.tokens.size(), so this reader must run first.
Status<MeshIoError> read_tokens(ByteCursor c, Tables& t) {
    std::uint64_t head[3];
    for (std::uint64_t& v : head) {
        auto r = c.u64();
        if (!r) return unexpected(r.error());
        v = *r;
    }
    // The order inside the header is fixed: token count, decoded length, compressed length.
    const auto [count, decoded, zsize] = head;
    // A count above decoded + 1 can never be met, because every token except the last needs its
    // own zero byte. Rejecting it here also caps the reserve below.
    if (decoded > crate::kMaxTokenBytes || decoded + 1 < count)
        return unexpected(parse_error("implausible token table"));
    auto container = c.take(zsize);
    if (!container) return unexpected(container.error());
    auto bytes = crate::decompress_container(*container, decoded);
    if (!bytes) return unexpected(bytes.error());
    t.token_bytes = std::move(*bytes);
    // Pieces end at zero bytes; the text after the last one counts as one more piece. There are
    // at most decoded + 1 pieces, and count <= decoded + 1.
    const auto* data = reinterpret_cast<const char*>(t.token_bytes.data());
    const std::size_t size = t.token_bytes.size();
    // This counts the pieces in the actual decoded bytes, which can differ from `decoded` if the
    // container came out short.
    const std::size_t pieces = static_cast<std::size_t>(std::count(data, data + size, '\0')) + 1;
    if (pieces < count) return unexpected(parse_error("token table truncated"));
    t.tokens.reserve(static_cast<std::size_t>(count));
    std::size_t start = 0;
    while (t.tokens.size() < count) {
        // An empty token table has no data pointer at all; memchr must not see it.
        const void* zero = start < size ? std::memchr(data + start, 0, size - start) : nullptr;
        const std::size_t end =
            zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - data) : size;
        t.tokens.emplace_back(data + start, end - start);
        // Past the last zero, end equals size, so start becomes size + 1; the start < size test
        // above then yields further empty tokens instead of reading beyond the buffer.
        start = end + 1;
    }
    return std::monostate{};
}

// Reads the field table as two parallel arrays: a compressed array of token indices (the field
// names), then a compressed block of u64 value representations, 8 bytes per field. Field i pairs
// field_tokens[i] with field_reps[i].
Status<MeshIoError> read_fields(ByteCursor c, Tables& t) {
    auto count = plausible_count(c, "implausible field count");
    if (!count) return unexpected(count.error());
    auto names = crate::read_compressed_ints(c, *count);
    if (!names) return unexpected(names.error());
    auto rsize = c.u64();
    if (!rsize) return unexpected(rsize.error());
    auto container = c.take(*rsize);
    if (!container) return unexpected(container.error());
    // 8 * count cannot overflow, because plausible_count capped count at the file's length.
    auto reps = crate::decompress_container(*container, 8 * *count);
    if (!reps) return unexpected(reps.error());
    if (reps->size() < 8 * *count) return unexpected(parse_error("field reps truncated"));
    t.field_tokens = std::move(*names);
    t.field_reps.resize(static_cast<std::size_t>(*count));
    for (std::size_t i = 0; i < t.field_reps.size(); ++i) {
        // The name index is checked here so that field_value can index t.tokens through
        // field_tokens without checking again.
        if (t.field_tokens[i] < 0 || static_cast<std::uint64_t>(t.field_tokens[i]) >= t.tokens.size()) {
            return unexpected(parse_error("field token index out of range"));
        }
        // load_le reads the u64 byte by byte, so the decoded buffer needs no particular alignment.
        t.field_reps[i] = crate::load_le<std::uint64_t>(reps->data() + 8 * i);
    }
    return std::monostate{};
}

// Field sets are stored as one flat int array; each set is a run of field indices ended by -1, and
// a set is named by the position of its first element (see field_value).
Status<MeshIoError> read_field_sets(ByteCursor c, Tables& t) {
    auto count = plausible_count(c, "implausible fieldset count");
    if (!count) return unexpected(count.error());
    auto sets = crate::read_compressed_ints(c, *count);
    if (!sets) return unexpected(sets.error());
    t.field_sets = std::move(*sets);
    return std::monostate{};
}

// Walks the path tree with an explicit stack of pending sibling subtrees; at most P entries are
// visited, so neither a deep tree nor a cycle of jumps can exhaust the stack or loop.
Status<MeshIoError> read_paths(ByteCursor c, Tables& t) {
    // The leading u64 is read only to move past it; its value is not used.
    if (auto skipped = c.u64(); !skipped) return unexpected(skipped.error());
    auto count = plausible_count(c, "implausible path count");
    if (!count) return unexpected(count.error());
    const std::uint64_t n = *count;
    auto path_indexes = crate::read_compressed_ints(c, n);
    if (!path_indexes) return unexpected(path_indexes.error());
    auto element_tokens = crate::read_compressed_ints(c, n);
    if (!element_tokens) return unexpected(element_tokens.error());
    auto jumps = crate::read_compressed_ints(c, n);
    if (!jumps) return unexpected(jumps.error());

    // A sibling subtree still to walk: its first entry, and the parent that entry and its siblings
    // share.
    struct Pending {
        std::uint64_t entry;
        bool has_parent;
        std::uint32_t parent;
    };
    // The walk starts at entry 0, which has no parent.
    std::vector<Pending> pending{{0, false, 0}};
    std::uint64_t visited = 0;
    while (!pending.empty()) {
        Pending at = pending.back();
        pending.pop_back();
        for (;;) {
            // visited counts the records written so far. Stopping at n visits ends any jump cycle,
            // since a well-formed tree has exactly n entries.
            if (at.entry >= n || visited >= n) return unexpected(parse_error("malformed path tree"));
            const auto j = static_cast<std::size_t>(at.entry);
            const std::int64_t element = (*element_tokens)[j];
            // A negative element token marks a property path (the last PathRecord field); the
            // token index itself is its absolute value.
            const std::uint64_t token = static_cast<std::uint64_t>(element < 0 ? -element : element);
            if (token >= t.tokens.size()) return unexpected(parse_error("path entry out of range"));
            const auto path = static_cast<std::uint32_t>((*path_indexes)[j]);
            // A path index seen twice keeps the record written last.
            t.paths[path] =
                PathRecord{at.has_parent, at.parent, static_cast<std::uint32_t>(token), element < 0};
            ++visited;
            const std::int32_t jump = (*jumps)[j];
            // A positive jump is the distance to this entry's next sibling, which is saved for
            // later. For example, entry 2 with jump 3 pushes entry 5 with entry 2's parent.
            if (jump > 0)
                pending.push_back({at.entry + static_cast<std::uint64_t>(jump), at.has_parent, at.parent});
            // Both a positive jump and -1 mean the next entry (entry + 1) is this entry's first
            // child, so this path becomes the parent.
            if (jump > 0 || jump == -1) {
                at = {at.entry + 1, true, path};
            } else if (jump == 0) {
                ++at.entry;
            } else {
                break;
            }
        }
    }
    return std::monostate{};
}

// Reads three parallel compressed arrays of equal length: each spec's path index, field set
// position and spec type.
Status<MeshIoError> read_specs(ByteCursor c, Tables& t) {
    auto count = plausible_count(c, "implausible spec count");
    if (!count) return unexpected(count.error());
    auto paths = crate::read_compressed_ints(c, *count);
    if (!paths) return unexpected(paths.error());
    auto sets = crate::read_compressed_ints(c, *count);
    if (!sets) return unexpected(sets.error());
    auto types = crate::read_compressed_ints(c, *count);
    if (!types) return unexpected(types.error());
    t.specs.resize(static_cast<std::size_t>(*count));
    for (std::size_t k = 0; k < t.specs.size(); ++k) {
        // The values are copied without checks; callers look paths up in t.paths and field sets
        // through field_value, which tolerates bad positions.
        t.specs[k] = {static_cast<std::uint32_t>((*paths)[k]), (*sets)[k], (*types)[k]};
    }
    return std::monostate{};
}

}  // namespace

namespace crate {

// Checks the 8-byte magic and the version, reads the table of contents, and requires the TOKENS,
// FIELDS, FIELDSETS, PATHS and SPECS sections.
Result<Tables, MeshIoError> read_tables(Bytes file) {
    if (file.size() < crate::kBootstrapSize || std::memcmp(file.data(), crate::kMagic, 8) != 0) {
        return unexpected(parse_error("not a USD crate file"));
    }
    // The version is three bytes after the magic: major, minor and patch. Only major 0 is
    // accepted.
    const unsigned major = file[8], minor = file[9];
    if (major != 0 || minor < crate::kMinMinorVersion) {
        return unexpected(
            parse_error(fmt::format("crate file version {}.{} unsupported (need 0.4.0+)", major, minor)));
    }

    // The offset of the table of contents is clamped to the file's size, so a bad offset turns
    // into a failed read at the end of the file, not a cursor outside it.
    ByteCursor toc(file,
                   static_cast<std::size_t>(std::min<std::uint64_t>(
                       crate::load_le<std::uint64_t>(file.data() + crate::kTocOffsetField), file.size())));
    auto section_count = toc.u64();
    if (!section_count) return unexpected(section_count.error());
    if (*section_count > crate::kMaxSections) return unexpected(parse_error("implausible section count"));
    // Sections are keyed by their zero-padded name; strnlen stops at the name field's width even
    // without a terminator. If a name repeats, the later entry replaces the earlier one.
    detail::FlatMap<std::string, Section, std::hash<std::string>> sections;
    for (std::uint64_t s = 0; s < *section_count; ++s) {
        auto entry = toc.take(crate::kTocEntrySize);
        if (!entry) return unexpected(entry.error());
        const auto* raw = reinterpret_cast<const char*>(entry->data());
        const std::string name = utf8_lossy(string_view(raw, strnlen(raw, crate::kSectionNameSize)));
        const Section section{crate::load_le<std::uint64_t>(entry->data() + 16),
                              crate::load_le<std::uint64_t>(entry->data() + 24)};
        // The first test catches u64 wraparound of start + size; without it, a huge start could
        // wrap to a small end and pass the bound check.
        if (section.start + section.size < section.start || section.start + section.size > file.size()) {
            return unexpected(parse_error(fmt::format("section {} out of bounds", name)));
        }
        sections[name] = section;
    }
    // found[i] is the section for names[i], in the order the readers below need them.
    Section found[5];
    const char* const names[5] = {crate::kTokens, crate::kFields, crate::kFieldSets, crate::kPaths,
                                  crate::kSpecs};
    for (int i = 0; i < 5; ++i) {
        const auto it = sections.find(names[i]);
        if (it == sections.end()) return unexpected(parse_error(fmt::format("missing {} section", names[i])));
        found[i] = it->second;
    }
    // Reading inside a section is bounded by the file's end, not by the section's size.
    auto at = [&](const Section& s) { return ByteCursor(file, static_cast<std::size_t>(s.start)); };
    // The patch byte is copied too, although only major and minor were checked.
    Tables t;
    t.version[0] = file[8];
    t.version[1] = file[9];
    t.version[2] = file[10];
    // The order matters: read_fields and read_paths check indices against the tokens read first.
    if (auto s = read_tokens(at(found[0]), t); !s) return unexpected(s.error());
    if (auto s = read_fields(at(found[1]), t); !s) return unexpected(s.error());
    if (auto s = read_field_sets(at(found[2]), t); !s) return unexpected(s.error());
    if (auto s = read_paths(at(found[3]), t); !s) return unexpected(s.error());
    if (auto s = read_specs(at(found[4]), t); !s) return unexpected(s.error());
    // Strings name their tokens; only the scene reader needs them (asset paths, variant names).
    if (const auto it = sections.find(crate::kStrings); it != sections.end()) {
        ByteCursor c = at(it->second);
        auto count = plausible_count(c, "implausible string count");
        if (!count) return unexpected(count.error());
        // count * 4 cannot overflow, because count is at most the file's length. take fails if the
        // section runs past the end of the file.
        auto data = c.take(*count * 4);
        if (!data) return unexpected(data.error());
        t.strings.resize(static_cast<std::size_t>(*count));
        // For a zero count the vector may have no storage, so the copy is skipped.
        if (*count > 0) std::memcpy(t.strings.data(), data->data(), data->size());
    }
    return t;
}

// The value representation of the first field called `name` in the field set; fields run from
// the set's position to the first -1 or the end of the list, invalid field indices are skipped,
// and a set position outside the list has no fields.
std::optional<std::uint64_t> field_value(const Tables& t, std::int32_t field_set, string_view name) {
    // A negative position means the spec has no field set.
    if (field_set < 0) return std::nullopt;
    for (std::size_t i = static_cast<std::size_t>(field_set); i < t.field_sets.size(); ++i) {
        const std::int32_t field = t.field_sets[i];
        // -1 ends the set; other negative values are only skipped by the next test. For example,
        // with field_sets [3, 5, -1, 2, -1], position 0 looks at fields 3 and 5 only, and position
        // 3 at field 2.
        if (field == -1) break;
        if (field < 0 || static_cast<std::size_t>(field) >= t.field_reps.size()) continue;
        // field_tokens[field] was range-checked in read_fields, so indexing t.tokens is in bounds
        // for any field that read_fields accepted.
        if (t.tokens[static_cast<std::size_t>(t.field_tokens[static_cast<std::size_t>(field)])] == name) {
            return t.field_reps[static_cast<std::size_t>(field)];
        }
    }
    return std::nullopt;
}

// The token of an inlined token value, when the representation is one with a valid index.
std::optional<string_view> inlined_token(const Tables& t, std::uint64_t rep) {
    // Only inlined values carry the token index in the payload itself. Any other representation,
    // or a different type, gives nullopt.
    if ((rep & crate::kInlinedBit) == 0 || crate::rep_type(rep) != crate::kToken) return std::nullopt;
    const std::uint64_t index = crate::rep_payload(rep);
    if (index >= t.tokens.size()) return std::nullopt;
    return t.tokens[static_cast<std::size_t>(index)];
}

// A cursor at a value's data, the payload's file offset.
ByteCursor value_cursor(Bytes file, std::uint64_t rep) {
    // The payload of a non-inlined value is its data's offset in the file. It is clamped like the
    // table-of-contents offset, so an offset past the end fails on the first read.
    const std::uint64_t offset = crate::rep_payload(rep);
    return ByteCursor(file, static_cast<std::size_t>(std::min<std::uint64_t>(offset, file.size())));
}

// Reads the element count that comes before an array's data. When t.has_rank() is set, four bytes
// come first and are skipped. The count itself is a u64 when t.wide_counts() is set and a
// little-endian u32 otherwise. The cursor is left at the first element.
Result<std::uint64_t, MeshIoError> read_array_count(const Tables& t, ByteCursor& c) {
    if (t.has_rank()) {
        if (auto rank = c.take(4); !rank) return unexpected(rank.error());
    }
    if (t.wide_counts()) return c.u64();
    auto b = c.take(4);
    if (!b) return unexpected(b.error());
    return std::uint64_t{load_le<std::uint32_t>(b->data())};
}

// Decodes an uncompressed float3[] or double3[] value into Vec3s. Float input is widened by the
// Vec3 construction.
Result<std::vector<Vec3>, MeshIoError> read_points(const Tables& t, Bytes file, std::uint64_t rep) {
    const std::uint8_t type = crate::rep_type(rep);
    if ((rep & crate::kArrayBit) == 0 || (type != crate::kVec3d && type != crate::kVec3f)) {
        return unexpected(parse_error("points must be float3[] or double3[]"));
    }
    if ((rep & crate::kCompressedBit) != 0)
        return unexpected(parse_error("compressed vec arrays not supported"));
    // An empty array is stored as payload 0, without data.
    if (crate::rep_payload(rep) == 0) return std::vector<Vec3>{};
    ByteCursor c = value_cursor(file, rep);
    auto count = read_array_count(t, c);
    if (!count) return unexpected(count.error());
    if (*count > crate::kMaxPoints) return unexpected(parse_error("implausible point count"));
    const std::size_t n = static_cast<std::size_t>(*count);
    const bool single = type == crate::kVec3f;
    // The count is at most kMaxPoints, which bounds the product; take then fails if the file holds
    // fewer than count * 12 or count * 24 bytes.
    auto data = c.take(*count * (single ? 12 : 24));
    if (!data) return unexpected(data.error());
    std::vector<Vec3> points;
    // The huge-page hint must come after reserve, so that it covers the final buffer's address and
    // size.
    points.reserve(n);  // filled in one pass, without clearing it first
    crate::advise_huge_pages(points.data(), n * sizeof(Vec3));
    CancelTicker ticker;  // the first touch of fresh memory makes this a long pass for millions of points
    for (std::size_t i = 0; i < n; ++i) {
        ticker.tick();
        if (single) {
            float xyz[3];
            // memcpy reads each coordinate from the unaligned file bytes without alignment
            // requirements.
            std::memcpy(xyz, data->data() + 12 * i, 12);
            points.push_back({xyz[0], xyz[1], xyz[2]});
        } else {
            double xyz[3];
            std::memcpy(xyz, data->data() + 24 * i, 24);
            points.push_back({xyz[0], xyz[1], xyz[2]});
        }
    }
    return points;
}

// Checks and sizes an int[] value without decoding it. The returned IntArray holds either the
// compressed coding or a view of the plain bytes, so the caller can decode straight into memory of
// its choice through fill_int_array.
Result<IntArray, MeshIoError> locate_int_array(const Tables& t, Bytes file, std::uint64_t rep) {
    if ((rep & crate::kArrayBit) == 0 || crate::rep_type(rep) != crate::kInt) {
        return unexpected(parse_error("expected an int[] value"));
    }
    IntArray a;
    if (crate::rep_payload(rep) == 0) return a;  // empty, without data
    ByteCursor c = value_cursor(file, rep);
    auto count = read_array_count(t, c);
    if (!count) return unexpected(count.error());
    if (*count > crate::kMaxArrayLength) return unexpected(parse_error("implausible array length"));
    // If the compressed bit is set but the array has fewer than kMinCompressedArray elements, or
    // has_rank() is set, the data is read as plain ints.
    a.count = *count;
    // Integer arrays are compressed from 0.5.0 on, and then only from 16 elements on.
    a.compressed = (rep & crate::kCompressedBit) != 0 && !t.has_rank() && *count >= kMinCompressedArray;
    // a.plain is a span into the file, so the file's bytes must outlive the IntArray.
    if (a.compressed) {
        auto coding = crate::read_int_coding(c, *count);
        if (!coding) return unexpected(coding.error());
        a.coding = std::move(*coding);
    } else {
        auto data = c.take(*count * 4);
        if (!data) return unexpected(data.error());
        a.plain = *data;
    }
    return a;
}

// out must have room for a.count ints. In the plain case a.plain holds exactly count * 4 bytes, so
// the copy fills all of it.
Status<MeshIoError> fill_int_array(const IntArray& a, std::int32_t* out) {
    if (a.compressed) return crate::decode_ints(a.coding, {out, static_cast<std::size_t>(a.count)});
    // Skipped when the count is zero, where the pointers may be null.
    if (a.count > 0) std::memcpy(out, a.plain.data(), a.plain.size());
    return std::monostate{};
}

// Locates and decodes the array in one step into a zero-initialised vector of the array's length.
Result<std::vector<std::int32_t>, MeshIoError> read_int_array(const Tables& t, Bytes file, std::uint64_t rep) {
    auto a = locate_int_array(t, file, rep);
    if (!a) return unexpected(a.error());
    // The length was capped at kMaxArrayLength by locate_int_array.
    std::vector<std::int32_t> values(static_cast<std::size_t>(a->count));
    if (auto s = fill_int_array(*a, values.data()); !s) return unexpected(s.error());
    return values;
}

}  // namespace crate

namespace {

// The token indices of a TokenVector value (u64 count, then u32 indices); empty when malformed.
std::vector<std::uint32_t> token_vector(const Tables& t, Bytes file, std::uint64_t rep) {
    std::vector<std::uint32_t> out;
    // A token vector is stored out of line as a single value, so the inlined and array bits must
    // both be clear.
    if (crate::rep_type(rep) != crate::kTokenVector || (rep & (crate::kInlinedBit | crate::kArrayBit)) != 0) return out;
    ByteCursor c = crate::value_cursor(file, rep);
    auto count = c.u64();
    // Comparing against remaining() / 4 before multiplying keeps count * 4 from overflowing.
    if (!count || *count > c.remaining() / 4) return out;
    auto data = c.take(*count * 4);
    if (!data) return out;
    out.resize(static_cast<std::size_t>(*count));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = crate::load_le<std::uint32_t>(data->data() + 4 * i);
        // One bad index makes the whole vector empty, so the caller sees no children rather than
        // some of them.
        if (out[i] >= t.tokens.size()) return {};
    }
    return out;
}

// The mesh that `load` reads: the first prim defined ("def") with type Mesh in namespace order
// (depth first, children in their primChildren order), as an ASCII layer lists its prims. When
// that walk finds none (a mesh only inside a variant, or no children lists), the def Mesh prim
// with the smallest path index, then any Mesh prim with the smallest path index.
std::optional<std::uint32_t> choose_mesh(const Tables& t, Bytes file) {
    // prims maps each prim spec's path to its field set; the pseudo-root spec supplies the walk's
    // start and its children list.
    detail::FlatMap<std::uint32_t, std::int32_t> prims;
    std::optional<std::uint32_t> root;
    std::int32_t root_set = -1;
    std::optional<std::uint32_t> smallest_def, smallest_any;
    auto is_mesh = [&](std::int32_t fields) {
        const auto type_name = field_value(t, fields, "typeName");
        const auto token = type_name ? inlined_token(t, *type_name) : std::nullopt;
        return token && *token == "Mesh";
    };
    // Payload 0 of an inlined specifier value is taken as "def", as described above.
    auto is_def = [&](std::int32_t fields) {
        const auto spec = field_value(t, fields, "specifier");
        return spec && (*spec & crate::kInlinedBit) != 0 && crate::rep_type(*spec) == crate::kSpecifier &&
               crate::rep_payload(*spec) == 0;
    };
    // A single pass finds both fallbacks: the smallest path index among Mesh prims, and among def
    // Mesh prims.
    for (const Spec& s : t.specs) {
        if (s.type == crate::kPseudoRootSpec) {
            root = s.path;
            root_set = s.field_set;
        }
        if (s.type != crate::kPrimSpec) continue;
        prims[s.path] = s.field_set;
        if (!is_mesh(s.field_set)) continue;
        if (!smallest_any || s.path < *smallest_any) smallest_any = s.path;
        if (is_def(s.field_set) && (!smallest_def || s.path < *smallest_def)) smallest_def = s.path;
    }
    // With no def Mesh there is nothing to walk for, and the smallest Mesh of any kind is the
    // answer.
    if (!smallest_any) return std::nullopt;
    if (!smallest_def) return smallest_any;
    if (root) {
        detail::FlatMap<std::uint64_t, std::uint32_t> child_of;
        // child_of is keyed by parent path in the high 32 bits and name token in the low 32 bits.
        // For example, parent 7 with token 12 gives the key 7 << 32 | 12. Property paths are left
        // out, so an attribute cannot shadow a prim child of the same name.
        for (const auto& [path, record] : t.paths) {
            if (record.has_parent && !record.property)
                child_of[(std::uint64_t{record.parent} << 32) | record.token] = path;
        }
        // Each path is pushed at most once per listing in its parent's children; the walk is
        // bounded by the number of prims.
        std::vector<std::uint32_t> stack{*root};
        std::uint64_t visits = 0;
        // The visit count stops the loop after specs.size() + 1 pops, even if children lists form
        // a cycle.
        while (!stack.empty() && visits++ <= t.specs.size()) {
            const std::uint32_t at = stack.back();
            stack.pop_back();
            std::int32_t set = root_set;
            // The pseudo-root is never chosen itself; only its children lists are followed.
            if (at != *root) {
                const auto it = prims.find(at);
                if (it == prims.end()) continue;
                set = it->second;
                if (is_def(set) && is_mesh(set)) return at;
            }
            const auto children = field_value(t, set, "primChildren");
            if (!children) continue;
            const auto names = token_vector(t, file, *children);
            // Children are pushed in reverse, so the first listed child is popped next and the
            // walk goes depth first in listing order.
            for (auto n = names.rbegin(); n != names.rend(); ++n) {
                const auto it = child_of.find((std::uint64_t{at} << 32) | *n);
                if (it != child_of.end()) stack.push_back(it->second);
            }
        }
    }
    return smallest_def;
}

}  // namespace

// Reads the tables, chooses the mesh prim, decodes its points, face counts and face indices, and
// builds a triangle Mesh. The indices are checked against the point count, and the winding is
// flipped for a left-handed orientation.
Result<LoadedMesh, MeshIoError> read_usdc_bytes(std::span<const unsigned char> file) {
    auto tables = crate::read_tables(file);
    if (!tables) return unexpected(tables.error());
    const Tables& t = *tables;

    auto mesh = choose_mesh(t, file);
    if (!mesh) return unexpected(parse_error("no Mesh prim found"));

    // Its attributes: property paths whose parent is the mesh; a later record of a name wins.
    static constexpr string_view kNames[4] = {"points", "faceVertexCounts", "faceVertexIndices",
                                              "orientation"};
    // attribute[a] is the field set of the attribute named kNames[a]; it stays empty if the mesh
    // has no such attribute.
    std::optional<std::int32_t> attribute[4];
    for (const Spec& s : t.specs) {
        if (s.type != crate::kAttributeSpec) continue;
        const auto it = t.paths.find(s.path);
        if (it == t.paths.end()) continue;
        const PathRecord& p = it->second;
        // Only property paths whose direct parent is the chosen mesh count; attributes of other
        // prims with the same names are ignored.
        if (!p.property || !p.has_parent || p.parent != *mesh) continue;
        for (int a = 0; a < 4; ++a) {
            if (t.tokens[p.token] == kNames[a]) attribute[a] = s.field_set;
        }
    }
    // Gives the representation of the attribute's "default" field, or an error naming what is
    // missing.
    auto default_of = [&](int a) -> Result<std::uint64_t, MeshIoError> {
        if (!attribute[a]) return unexpected(parse_error(fmt::format("Mesh prim has no {}", kNames[a])));
        const auto rep = field_value(t, *attribute[a], "default");
        if (!rep) return unexpected(parse_error(fmt::format("{} has no default value", kNames[a])));
        return *rep;
    };

    auto points_rep = default_of(0);
    if (!points_rep) return unexpected(points_rep.error());
    // The points, the face counts and the face indices are read side by side; errors are still
    // reported in the order points, counts, indices.
    std::optional<Result<std::vector<Vec3>, MeshIoError>> points;
    std::optional<Result<std::vector<std::int32_t>, MeshIoError>> counts;
    std::optional<Result<crate::IntArray, MeshIoError>> indices;
    // As work items of the pool, so the decoding loops see the run's stop wherever they run.
    detail::parallel_each(3, 1, [&](std::size_t k) {
        if (k == 0) {
            points.emplace(crate::read_points(t, file, *points_rep));
        } else if (k == 1) {
            auto rep = default_of(1);
            counts.emplace(rep ? crate::read_int_array(t, file, *rep) : unexpected(rep.error()));
        } else {
            auto rep = default_of(2);
            indices.emplace(rep ? crate::locate_int_array(t, file, *rep) : unexpected(rep.error()));
        }
    });
    // The three results are checked one after another, so the reported error does not depend on
    // which task finished first.
    if (!*points) return unexpected(points->error());
    if (!*counts) return unexpected(counts->error());
    if (!*indices) return unexpected(indices->error());

    // A missing orientation, or one without a default value, keeps the right-handed winding.
    bool left_handed = false;
    if (attribute[3]) {
        if (const auto rep = field_value(t, *attribute[3], "default")) {
            const auto token = inlined_token(t, *rep);
            left_handed = token && *token == "leftHanded";
        }
    }

    std::vector<Triangle> triangles;
    const std::vector<std::int32_t>& face_sizes = **counts;
    const crate::IntArray& face_indices = **indices;
    std::vector<Vec3>& positions = **points;
    const std::uint64_t faces = face_sizes.size();
    // The fast path needs every face to have 3 vertices and at least 3 indices per face. For a
    // mesh with no faces, all_of is true and the path yields no triangles.
    const bool all_triangles =
        std::all_of(face_sizes.begin(), face_sizes.end(), [](std::int32_t n) { return n == 3; });
    if (all_triangles && face_indices.count >= 3 * faces && faces <= kMaxTriangles) {
        // Triangles only: the indices are decoded straight into the triangle array, whose fan
        // triangulation is the identity; the checks are those of the fan.
        const auto slots = static_cast<std::size_t>((face_indices.count + 2) / 3);
        // slots is the index count divided by 3, rounded up, so the decoded ints fit in whole
        // triangles. For example, 7 indices give 3 slots, room for 9 ints.
        triangles.reserve(slots);
        crate::advise_huge_pages(triangles.data(), slots * sizeof(Triangle));
        triangles.resize(slots);
        // The indices are decoded straight into the triangles' storage, 3 ints per triangle, in
        // face order.
        if (auto s = crate::fill_int_array(face_indices, reinterpret_cast<std::int32_t*>(triangles.data())); !s) {
            return unexpected(s.error());
        }
        // Resizing down to the face count drops indices left over past 3 * faces.
        triangles.resize(static_cast<std::size_t>(faces));
        const std::uint64_t vertices = positions.size();
        // OR-ing every index collects its sign bit, so one test after the loop finds any negative
        // index. The same bits read as unsigned give the largest index to compare with the vertex
        // count.
        std::uint32_t negative = 0, largest = 0;
        CancelTicker ticker;
        for (const Triangle& tri : triangles) {
            ticker.tick();
            for (std::uint32_t v : tri) {
                negative |= v;
                largest = std::max(largest, v);
            }
        }
        // A negative index would also look large as unsigned, so it is tested first to get its own
        // message.
        if ((negative & 0x80000000u) != 0) return unexpected(parse_error("vertex index out of range"));
        if (!triangles.empty() && largest >= vertices)
            return unexpected(parse_error("faceVertexIndices out of range"));
    } else {
        std::vector<std::int32_t> flat(static_cast<std::size_t>(face_indices.count));
        if (auto s = crate::fill_int_array(face_indices, flat.data()); !s) return unexpected(s.error());
        // Triangles beyond the limit are counted and checked but not stored.
        auto fan = fan_triangulate_checked(face_sizes, flat, positions.size(), kMaxTriangles);
        // Errors from the fan triangulation are passed on as they are.
        if (!fan) return unexpected(fan.error());
        // The result's beyond flag is reported as an out-of-range faceVertexIndices value.
        if (fan->beyond) return unexpected(parse_error("faceVertexIndices out of range"));
        if (positions.size() > kMaxVertices) {
            return unexpected(MeshIoError::too_large("vertex", positions.size(), kMaxVertices));
        }
        if (fan->total > kMaxTriangles) {
            return unexpected(MeshIoError::too_large("triangle", fan->total, kMaxTriangles));
        }
        triangles = std::move(fan->triangles);
    }
    // Swapping the second and third corners reverses each triangle's winding, for both paths.
    if (left_handed) {
        for (Triangle& tri : triangles) std::swap(tri[1], tri[2]);
    }
    return LoadedMesh{Mesh(std::move(positions), std::move(triangles)), std::nullopt, std::nullopt};
}

// Opens the file as a FileView and parses its bytes. The view stays open for the whole parse,
// which matters because IntArray keeps spans into those bytes.
Result<LoadedMesh, MeshIoError> read_usdc(const std::filesystem::path& path) {
    auto view = FileView::open(path);
    if (!view) return unexpected(MeshIoError::io_error(view.error()));
    return read_usdc_bytes({reinterpret_cast<const unsigned char*>(view->data()), view->size()});
}

}  // namespace corvane::io
