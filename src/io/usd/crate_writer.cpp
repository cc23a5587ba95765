// Crate file writing: tokens, fields and field sets interned in order of first use, the value
// area, the path and prim/property record tables, then the six sections and the table of contents.
#include "io/usd/crate_writer.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/cancel.hpp"
#include "io/buffered_writer.hpp"
#include "io/usd/crate_format.hpp"
#include "io/usd/int_coding.hpp"
#include "io/usd/usda.hpp"

namespace corvane::io {

namespace {

using crate::append_le;
using crate::make_rep;
using std::string_view;

constexpr std::uint64_t kMetersPerUnitOne = make_rep(crate::kDouble, 0x3F800000, crate::kInlinedBit);
constexpr std::uint64_t kSpecifierDef = make_rep(crate::kSpecifier, 0, crate::kInlinedBit);
constexpr std::uint64_t kVariabilityUniform = make_rep(crate::kVariability, 1, crate::kInlinedBit);

// Interns tokens, fields and field sets by linear search, so each distinct entry keeps the index
// of its first use, and appends array data to t.values. Each value's representation records
// offset() at the moment it is written, so the order of calls fixes both the layout of the value
// area and every stored offset.
class Builder {
public:
    CrateTables t;

    // Gives the index of an equal token already interned, otherwise appends it, so indices follow
    // the order of first use and repeated calls return the same index.
    std::int32_t token(string_view text) {
        for (std::size_t i = 0; i < t.tokens.size(); ++i) {
            if (t.tokens[i] == text) return static_cast<std::int32_t>(i);
        }
        t.tokens.emplace_back(text);
        return static_cast<std::int32_t>(t.tokens.size() - 1);
    }

    // Interns the field's name, then the (name, value) pair.
    std::int32_t field(string_view name, std::uint64_t rep) {
        // The name is interned before the pair is searched, so a field's name token exists even
        // when the pair turns out to be a duplicate.
        const std::pair<std::int32_t, std::uint64_t> f{token(name), rep};
        const auto it = std::find(t.fields.begin(), t.fields.end(), f);
        if (it != t.fields.end()) return static_cast<std::int32_t>(it - t.fields.begin());
        t.fields.push_back(f);
        return static_cast<std::int32_t>(t.fields.size() - 1);
    }

    // The position of an equal set already in the list, or of the newly appended one.
    std::int32_t field_set(const std::vector<std::int32_t>& set) {
        // The list is runs of field indices, each closed by -1. The inner scan relies on every run
        // ending in -1, which the two appends below always keep. Example: list {0,1,-1,2,-1} and
        // set {2}: the run [0,2) differs, start becomes 3, the run [3,4) matches, and 3 is
        // returned.
        const auto& list = t.field_sets;
        std::size_t start = 0;
        while (start < list.size()) {
            std::size_t end = start;
            while (list[end] != -1) ++end;
            if (std::equal(list.begin() + static_cast<std::ptrdiff_t>(start),
                           list.begin() + static_cast<std::ptrdiff_t>(end), set.begin(), set.end())) {
                return static_cast<std::int32_t>(start);
            }
            start = end + 1;
        }
        // With no match, start has reached list.size(), which is exactly where the new run begins.
        t.field_sets.insert(t.field_sets.end(), set.begin(), set.end());
        t.field_sets.push_back(-1);
        return static_cast<std::int32_t>(start);
    }

    std::uint64_t inlined_token(string_view text) {
        return make_rep(crate::kToken, static_cast<std::uint64_t>(token(text)), crate::kInlinedBit);
    }

    // The value area follows the bootstrap directly, so the next value's file offset is the
    // bootstrap size plus the bytes written so far.
    std::uint64_t offset() const { return crate::kBootstrapSize + t.values.size(); }

    // Layout is a u64 count followed by one u32 token index per text. The representation carries
    // no array bit.
    std::uint64_t token_vector(std::span<const string_view> texts) {
        const std::uint64_t at = offset();
        std::vector<std::uint32_t> indices;
        for (string_view s : texts) indices.push_back(static_cast<std::uint32_t>(token(s)));
        append_le<std::uint64_t>(t.values, indices.size());
        for (std::uint32_t i : indices) append_le(t.values, i);
        return make_rep(crate::kTokenVector, at);
    }

    // A Vec3f (3 components) or Vec2f (2) array from f32 components.
    std::uint64_t float_array(std::uint8_t type, std::size_t elements, std::span<const float> components) {
        // `elements` counts vectors while `components` holds their floats; extent passes 2
        // elements and 6 floats. The floats are copied as raw memory, whereas counts go through
        // append_le.
        const std::uint64_t at = offset();
        append_le<std::uint64_t>(t.values, elements);
        t.values.append(reinterpret_cast<const char*>(components.data()), components.size_bytes());
        return make_rep(type, at, crate::kArrayBit);
    }

    // A Vec3f array rounded from f64 vectors.
    std::uint64_t vec3f_array(std::span<const Vec3> v) {
        std::vector<float> f(3 * v.size());
        CancelTicker ticker;
        for (std::size_t i = 0; i < v.size(); ++i) {
            ticker.tick();
            f[3 * i] = static_cast<float>(v[i].x);
            f[3 * i + 1] = static_cast<float>(v[i].y);
            f[3 * i + 2] = static_cast<float>(v[i].z);
        }
        return float_array(crate::kVec3f, v.size(), f);
    }

    // Short Int arrays are stored plainly, longer ones compressed.
    std::uint64_t int_array(std::span<const std::int32_t> v) {
        // The u64 count comes first in both forms. At kMinCompressedArray elements or more,
        // write_compressed_ints appends a container size and the container, and the compressed bit
        // is set.
        const std::uint64_t at = offset();
        append_le<std::uint64_t>(t.values, v.size());
        if (v.size() < crate::kMinCompressedArray) {
            t.values.append(reinterpret_cast<const char*>(v.data()), v.size_bytes());
            return make_rep(crate::kInt, at, crate::kArrayBit);
        }
        crate::write_compressed_ints(v, t.values);
        return make_rep(crate::kInt, at, crate::kArrayBit | crate::kCompressedBit);
    }
};

// `uniform` adds a variability field to the attribute's set and `face_varying` adds an
// interpolation field; `value` is its default representation.
struct Attribute {
    string_view name;
    string_view type_name;
    std::uint64_t value;
    bool uniform;
    bool face_varying;
};

// Each integer column of the sections takes this form: a u64 container size, then the LZ4
// container of the integer coding.
std::string ints_section_part(std::span<const std::int32_t> v) {
    std::string s;
    crate::write_compressed_ints(v, s);
    return s;
}

}  // namespace

CrateTables plan_usdc(const Mesh& mesh, std::optional<std::span<const Vec3>> corner_normals,
                      std::optional<std::span<const CornerUv>> corner_uvs) {
    Builder b;
    // These take token indices 0 and 1; the root path below uses token 1. Because index 0 is taken
    // here, every property token negated below is below zero.
    b.token(";-)");
    b.token("");

    // Pseudo-root: layer metadata and the one child.
    std::vector<std::int32_t> root;
    {
        const std::uint64_t up = b.inlined_token("Y");
        root.push_back(b.field("upAxis", up));
        root.push_back(b.field("metersPerUnit", kMetersPerUnitOne));
        const string_view children[] = {"proxy"};
        // This is the first value written, so its representation points at the start of the value
        // area.
        const std::uint64_t child_list = b.token_vector(children);
        root.push_back(b.field("primChildren", child_list));
        const std::uint64_t default_prim = b.inlined_token("proxy");
        root.push_back(b.field("defaultPrim", default_prim));
    }

    // Values, in the order the area receives them.
    const std::array<float, 6> e = usd_extent(mesh.positions());
    const std::uint64_t extent = b.float_array(crate::kVec3f, 2, e);
    const auto tris = mesh.indices();
    std::uint64_t counts_rep, indices_rep;
    {
        // Every face is a triangle. Counts {3,3,3,3} have deltas 3,0,0,0, so the coding picks
        // common delta 0 and needs only one payload byte.
        const std::vector<std::int32_t> counts(tris.size(), 3);
        counts_rep = b.int_array(counts);
    }
    {
        static_assert(sizeof(Triangle) == 12);
        // The assert makes a Triangle exactly three ints, so flat element i is corner i % 3 of
        // triangle i / 3.
        const std::span<const std::int32_t> flat(reinterpret_cast<const std::int32_t*>(tris.data()),
                                                 3 * tris.size());
        indices_rep = b.int_array(flat);
    }
    std::optional<std::uint64_t> normals_rep, uvs_rep;
    // Values go into the area in the same order as the attributes listed below, which are in
    // sorted name order.
    if (corner_normals) normals_rep = b.vec3f_array(*corner_normals);
    const std::uint64_t points_rep = b.vec3f_array(mesh.positions());
    if (corner_uvs) {
        static_assert(sizeof(CornerUv) == 8);
        // A CornerUv is two floats: one element per corner and twice as many components.
        uvs_rep = b.float_array(crate::kVec2f, corner_uvs->size(),
                                {reinterpret_cast<const float*>(corner_uvs->data()), 2 * corner_uvs->size()});
    }
    // Token values are inlined and add no bytes to the value area.
    const std::uint64_t purpose = b.inlined_token("proxy");
    const std::uint64_t scheme = b.inlined_token("none");

    // Attribute k gets path index k + 2, and the properties token vector lists the names in this
    // order.
    std::vector<Attribute> attributes = {
        {"extent", "float3[]", extent, false, false},
        {"faceVertexCounts", "int[]", counts_rep, false, false},
        {"faceVertexIndices", "int[]", indices_rep, false, false},
    };
    if (normals_rep) attributes.push_back({"normals", "normal3f[]", *normals_rep, false, true});
    attributes.push_back({"points", "point3f[]", points_rep, false, false});
    if (uvs_rep) attributes.push_back({"primvars:st", "texCoord2f[]", *uvs_rep, false, true});
    attributes.push_back({"purpose", "token", purpose, true, false});
    attributes.push_back({"subdivisionScheme", "token", scheme, true, false});

    // The prim: specifier, type and property names.
    std::vector<std::int32_t> prim;
    prim.push_back(b.field("specifier", kSpecifierDef));
    const std::uint64_t mesh_type = b.inlined_token("Mesh");
    prim.push_back(b.field("typeName", mesh_type));
    std::vector<string_view> names;
    for (const Attribute& a : attributes) names.push_back(a.name);
    // This vector is written after all attribute values, so it is the last entry in the value
    // area.
    const std::uint64_t properties = b.token_vector(names);
    prim.push_back(b.field("properties", properties));

    // Paths: the root, /proxy, then one property path per attribute.
    CrateTables& t = b.t;
    // Three parallel columns, one entry per path: the root with token 1, then /proxy. Each
    // property entry stores its name token negated. Its jump is 0, except the last property, which
    // gets -2.
    t.path_indexes = {0, 1};
    t.element_tokens = {1, b.token("proxy")};
    t.jumps = {-1, -1};
    for (std::size_t k = 0; k < attributes.size(); ++k) {
        t.path_indexes.push_back(static_cast<std::int32_t>(k + 2));
        t.element_tokens.push_back(-b.token(attributes[k].name));
        t.jumps.push_back(k + 1 == attributes.size() ? -2 : 0);
    }

    // field_set is called in spec order, so the root set sits at position 0 and the prim set
    // follows it in the list.
    t.specs.push_back({0, b.field_set(root), crate::kPseudoRootSpec});
    t.specs.push_back({1, b.field_set(prim), crate::kPrimSpec});
    for (std::size_t k = 0; k < attributes.size(); ++k) {
        const Attribute& a = attributes[k];
        std::vector<std::int32_t> set;
        const std::uint64_t type_name = b.inlined_token(a.type_name);
        set.push_back(b.field("typeName", type_name));
        if (a.uniform) set.push_back(b.field("variability", kVariabilityUniform));
        set.push_back(b.field("default", a.value));
        if (a.face_varying) {
            const std::uint64_t interpolation = b.inlined_token("faceVarying");
            set.push_back(b.field("interpolation", interpolation));
        }
        t.specs.push_back({static_cast<std::int32_t>(k + 2), b.field_set(set), crate::kAttributeSpec});
    }
    return std::move(b.t);
}

CrateLayout lay_out_usdc(const CrateTables& t) {
    CrateLayout layout;
    auto& sections = layout.sections;
    {
        // Tokens are joined with a NUL after each one, so {"Y","proxy"} gives 8 bytes. The section
        // holds the token count, the text size, the container size and then the container.
        std::string& s = sections[0];
        std::string text;
        for (const std::string& tok : t.tokens) {
            text += tok;
            text.push_back('\0');
        }
        const std::string container =
            crate::compress_container({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
        append_le<std::uint64_t>(s, t.tokens.size());
        append_le<std::uint64_t>(s, text.size());
        append_le<std::uint64_t>(s, container.size());
        s += container;
    }
    // STRINGS holds only a zero count.
    append_le<std::uint64_t>(sections[1], 0);
    {
        // FIELDS: count, the coded column of name tokens, then the u64 representations in one LZ4
        // container preceded by its size.
        std::string& s = sections[2];
        std::vector<std::int32_t> names;
        std::string reps;
        for (const auto& [name, rep] : t.fields) {
            names.push_back(name);
            append_le(reps, rep);
        }
        append_le<std::uint64_t>(s, t.fields.size());
        s += ints_section_part(names);
        const std::string container =
            crate::compress_container({reinterpret_cast<const unsigned char*>(reps.data()), reps.size()});
        append_le<std::uint64_t>(s, container.size());
        s += container;
    }
    // The FIELDSETS count includes the -1 terminators.
    append_le<std::uint64_t>(sections[3], t.field_sets.size());
    sections[3] += ints_section_part(t.field_sets);
    append_le<std::uint64_t>(sections[4], t.path_indexes.size());
    append_le<std::uint64_t>(sections[4], t.path_indexes.size());
    sections[4] += ints_section_part(t.path_indexes);
    sections[4] += ints_section_part(t.element_tokens);
    sections[4] += ints_section_part(t.jumps);
    {
        // Specs are stored as three coded columns (path index, field set, spec type) instead of as
        // rows.
        std::vector<std::int32_t> columns[3];
        for (const auto& spec : t.specs) {
            for (int c = 0; c < 3; ++c) columns[c].push_back(spec[static_cast<std::size_t>(c)]);
        }
        append_le<std::uint64_t>(sections[5], t.specs.size());
        for (const auto& column : columns) sections[5] += ints_section_part(column);
    }

    // This name order must match the order of `sections`, because entry i of the table of contents
    // describes sections[i].
    const char* const names[6] = {crate::kTokens,    crate::kStrings, crate::kFields,
                                  crate::kFieldSets, crate::kPaths,   crate::kSpecs};
    std::string& header = layout.bootstrap;
    // The bootstrap is 8 magic bytes, 3 version bytes and 5 zeros, then the u64 table-of-contents
    // offset and 64 zeros: 88 bytes in all.
    header.assign(crate::kMagic, 8);
    header.push_back(static_cast<char>(crate::kWriteVersion[0]));
    header.push_back(static_cast<char>(crate::kWriteVersion[1]));
    header.push_back(static_cast<char>(crate::kWriteVersion[2]));
    header.append(5, '\0');
    // Sections follow the value area back to back. After the loop, `offset` is where the table of
    // contents begins, and that is what the bootstrap records.
    std::uint64_t offset = crate::kBootstrapSize + t.values.size();
    std::string& toc = layout.toc;
    append_le<std::uint64_t>(toc, 6);
    for (int i = 0; i < 6; ++i) {
        // Each name is zero-padded to kSectionNameSize bytes.
        char name[crate::kSectionNameSize] = {};
        std::memcpy(name, names[i], std::strlen(names[i]));
        toc.append(name, sizeof name);
        append_le<std::uint64_t>(toc, offset);
        append_le<std::uint64_t>(toc, sections[i].size());
        offset += sections[i].size();
    }
    append_le<std::uint64_t>(header, offset);
    header.append(64, '\0');
    return layout;
}

Status<MeshIoError> write_usdc(const std::filesystem::path& path, const Mesh& mesh,
                               std::optional<std::span<const Vec3>> corner_normals,
                               std::optional<std::span<const CornerUv>> corner_uvs) {
    // The write order below (bootstrap, values, sections, table of contents) must match the
    // offsets lay_out_usdc computed. The first write failure is returned at once.
    const CrateTables t = plan_usdc(mesh, corner_normals, corner_uvs);
    const CrateLayout layout = lay_out_usdc(t);
    auto created = BufferedWriter::create(path);
    if (!created) return unexpected(created.error());
    BufferedWriter& w = *created;
    if (auto s = w.write(layout.bootstrap); !s) return s;
    if (auto s = w.write(t.values); !s) return s;
    for (const std::string& s : layout.sections) {
        if (auto r = w.write(s); !r) return r;
    }
    if (auto s = w.write(layout.toc); !s) return s;
    return w.finish();
}

}  // namespace corvane::io
