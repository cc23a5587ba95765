// The crate file as a prim spec tree (prims, variants and attributes rebuilt from the path tree
// and the specs' fields), the decoding of crate values into numbers and tokens, and the Layer
// members shared by both file forms.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "io/file_bytes.hpp"
#include "io/usd/crate_format.hpp"
#include "io/usd/layer.hpp"

namespace corvane::io::usd {

// Defined with the ASCII layer.
Result<Reals, MeshIoError> text_reals(std::string_view text);
// Each parses the text held by a ValueRef of kind Text; the Layer decoders at the end of this file
// pass text values to them and decode crate values themselves.
Result<std::vector<std::int64_t>, MeshIoError> text_ints(std::string_view text);
std::optional<std::string> text_token(std::string_view text);
std::vector<std::string> text_tokens(std::string_view text);

namespace {

using crate::ByteCursor;
using crate::Bytes;
using std::string_view;

// Every failure in this file is reported as a USD parse error carrying the given text, so callers
// see one error kind for any malformed crate data.
MeshIoError parse_error(std::string text) { return MeshIoError::usd_parse(std::move(text)); }

// Crate value types beyond those of the single-mesh reader.
enum : std::uint8_t {
    // Type codes as they appear in bits 48..55 of a value representation, compared against
    // crate::rep_type alongside the codes in crate_format.hpp.
    kBool = 1,
    kInt64 = 5,
    kHalf = 7,
    kFloat = 8,
    kString = 10,
    kAssetPath = 12,
    kMatrix2d = 13,
    kMatrix3d = 14,
    kMatrix4d = 15,
    kQuatd = 16,
    kQuatf = 17,
    kQuath = 18,
    kPathListOp = 34,
    kReferenceListOp = 35,
    kVariantSelectionMap = 45,
    kTimeSamples = 46,
    kPayload = 47,
    kDoubleVector = 48,
    kStringVector = 50,
    kPayloadListOp = 55,
    kTimeCode = 56,
};
// Spec type of a variant body record, handled in run() next to crate::kPrimSpec and
// crate::kPseudoRootSpec.
constexpr std::int32_t kVariantSpec = 10;

// Decodes a half-precision float: a sign bit, a 5-bit exponent and a 10-bit mantissa. Exponent 0
// gives mantissa·2^-24. Any other finite exponent adds the hidden bit 1024 and scales by
// 2^(exponent-25), so 0x3C00 (exponent 15, mantissa 0) gives 1024·2^-10 = 1.0.
double half_to_double(std::uint16_t h) {
    const int sign = (h >> 15) & 1, exponent = (h >> 10) & 31, mantissa = h & 1023;
    double v;
    if (exponent == 0) {
        v = std::ldexp(mantissa, -24);
    } else if (exponent == 31) {
        // Exponent 31 means infinity when the mantissa is zero and NaN otherwise.
        v = mantissa == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    } else {
        v = std::ldexp(mantissa + 1024, exponent - 25);
    }
    return sign ? -v : v;
}

// Element shape of a real-valued type: components and bytes per component (2, 4 or 8).
struct RealShape {
    // Zero components marks a type that is not real-valued, and crate_reals rejects it.
    std::size_t components = 0;
    std::size_t width = 0;
    // Set for quaternions, whose decoded groups of four are rotated by quat_to_real_first.
    bool quat = false;
};

// Maps a type code to its element shape; any code not listed gives the zero shape. Time codes
// decode like doubles, and matrices as their n·n components.
RealShape real_shape(std::uint8_t type) {
    switch (type) {
        case kHalf: return {1, 2};
        case kFloat: return {1, 4};
        case crate::kDouble:
        case kTimeCode: return {1, 8};
        case kMatrix2d: return {4, 8};
        case kMatrix3d: return {9, 8};
        case kMatrix4d: return {16, 8};
        case kQuatd: return {4, 8, true};
        case kQuatf: return {4, 4, true};
        case kQuath: return {4, 2, true};
        case 19: return {2, 8};
        case crate::kVec2f: return {2, 4};
        case 21: return {2, 2};
        case crate::kVec3d: return {3, 8};
        case crate::kVec3f: return {3, 4};
        case 25: return {3, 2};
        case 27: return {4, 8};
        case 28: return {4, 4};
        case 29: return {4, 2};
        default: return {};
    }
}

// Reads one component of the given width: 8 as a double, 4 as a float and any other width as a
// half, so callers pass only 2, 4 or 8.
double component(const unsigned char* p, std::size_t width) {
    if (width == 8) return crate::load_le<double>(p);
    if (width == 4) return crate::load_le<float>(p);
    return half_to_double(crate::load_le<std::uint16_t>(p));
}

// Quaternions are stored imaginary part first; the decoded order is (real, i, j, k).
void quat_to_real_first(std::vector<double>& v) {
    // Rotates each group of four right by one, so the last stored element moves first: stored (i,
    // j, k, r) becomes (r, i, j, k). A trailing group shorter than four is left as it is.
    for (std::size_t q = 0; q + 4 <= v.size(); q += 4) std::rotate(v.begin() + static_cast<std::ptrdiff_t>(q), v.begin() + static_cast<std::ptrdiff_t>(q + 3), v.begin() + static_cast<std::ptrdiff_t>(q + 4));
}

// Reads a little-endian u32 and advances the cursor by 4; a short read returns the cursor's error.
Result<std::uint32_t, MeshIoError> u32(ByteCursor& c) {
    auto b = c.take(4);
    if (!b) return unexpected(b.error());
    return crate::load_le<std::uint32_t>(b->data());
}

// Reals of a crate value: inlined scalars, vectors (int8 components) and diagonal matrices;
// scalars, vectors and matrices at their offset; arrays (scalar float arrays possibly compressed).
Result<Reals, MeshIoError> crate_reals(const crate::Tables& t, Bytes file, std::uint64_t rep) {
    const std::uint8_t type = crate::rep_type(rep);
    const RealShape shape = real_shape(type);
    Reals r;
    if (shape.components == 0) return unexpected(parse_error("value is not real-valued"));
    r.arity = shape.components;
    const std::uint64_t payload = crate::rep_payload(rep);
    // Values that are not arrays: inlined ones carry their value in the low 32 payload bits, and
    // the others point to their bytes in the file.
    if ((rep & crate::kArrayBit) == 0) {
        if ((rep & crate::kInlinedBit) != 0) {
            // Inlined scalars use the low 16 bits as a half and otherwise the low 32 bits as a
            // float's bits, so an inlined double only has a float's precision.
            const auto bits = static_cast<std::uint32_t>(payload);
            if (shape.components == 1) {
                if (shape.width == 2) {
                    r.values.push_back(half_to_double(static_cast<std::uint16_t>(bits)));
                } else {
                    r.values.push_back(std::bit_cast<float>(bits));
                }
            } else if (type == kMatrix2d || type == kMatrix3d || type == kMatrix4d) {
                // An inlined matrix holds only its diagonal, one signed byte per row starting at
                // the low byte; e.g. a 3×3 with bits 0x00020101 gives diag(1, 1, 2) and zeros
                // elsewhere.
                const std::size_t n = type == kMatrix2d ? 2 : type == kMatrix3d ? 3 : 4;
                r.values.assign(n * n, 0.0);
                for (std::size_t i = 0; i < n; ++i) {
                    r.values[i * n + i] = static_cast<std::int8_t>((bits >> (8 * i)) & 0xFF);
                }
            } else {
                // Other inlined vectors hold one signed byte per component, so bits 0x0000FF02 for
                // a two-component vector give (2, -1).
                for (std::size_t i = 0; i < shape.components; ++i) {
                    r.values.push_back(static_cast<std::int8_t>((bits >> (8 * i)) & 0xFF));
                }
            }
            if (shape.quat) quat_to_real_first(r.values);
            return r;
        }
        // Non-inlined scalars, vectors and matrices sit at the payload offset as components·width
        // bytes.
        ByteCursor c = crate::value_cursor(file, rep);
        auto data = c.take(shape.components * shape.width);
        if (!data) return unexpected(data.error());
        for (std::size_t i = 0; i < shape.components; ++i) r.values.push_back(component(data->data() + i * shape.width, shape.width));
        if (shape.quat) quat_to_real_first(r.values);
        return r;
    }
    // An array with a zero payload has no data offset and decodes as an empty list that still has
    // the type's arity.
    if (payload == 0) return r;  // the empty array
    ByteCursor c = crate::value_cursor(file, rep);
    auto count = crate::read_array_count(t, c);
    if (!count) return unexpected(count.error());
    // Counts whose raw bytes could not fit in the whole file are refused before anything is
    // allocated. The length cap is tested first, which keeps the product from overflowing: at most
    // 1.6e9·16·8.
    if (*count > crate::kMaxArrayLength || *count * shape.components * shape.width > file.size())
        return unexpected(parse_error("implausible array length"));
    const auto n = static_cast<std::size_t>(*count);
    // Compressed decoding applies only to files of version 0.6 or later, to scalar arrays of at
    // least kMinCompressedArray elements. Shorter arrays are read raw even when the compressed bit
    // is set.
    const bool compressed = (rep & crate::kCompressedBit) != 0 && t.version[1] >= 6 && shape.components == 1 &&
                            n >= crate::kMinCompressedArray;
    if (compressed) {
        auto code = c.take(1);
        if (!code) return unexpected(code.error());
        // Code 'i' stores the values as compressed integers converted to doubles. Code 't' stores
        // a u32 table size, that many entries of the element width, then compressed indices into
        // the table, each checked against the size.
        if ((*code)[0] == 'i') {
            auto ints = crate::read_compressed_ints(c, n);
            if (!ints) return unexpected(ints.error());
            r.values.assign(ints->begin(), ints->end());
        } else if ((*code)[0] == 't') {
            auto size = u32(c);
            if (!size) return unexpected(size.error());
            auto lut = c.take(std::uint64_t{*size} * shape.width);
            if (!lut) return unexpected(lut.error());
            auto idx = crate::read_compressed_ints(c, n);
            if (!idx) return unexpected(idx.error());
            r.values.reserve(n);
            for (const std::int32_t k : *idx) {
                if (k < 0 || static_cast<std::uint32_t>(k) >= *size) return unexpected(parse_error("lookup index out of range"));
                r.values.push_back(component(lut->data() + static_cast<std::size_t>(k) * shape.width, shape.width));
            }
        } else {
            return unexpected(parse_error("unknown compressed array code"));
        }
        return r;
    }
    // Raw arrays: floats and halves are converted element by element, and doubles are copied in
    // directly because both the file and the system are little-endian.
    auto data = c.take(*count * shape.components * shape.width);
    if (!data) return unexpected(data.error());
    r.values.resize(n * shape.components);
    if (shape.width == 4) {
        for (std::size_t i = 0; i < r.values.size(); ++i) r.values[i] = crate::load_le<float>(data->data() + 4 * i);
    } else if (shape.width == 8) {
        std::memcpy(r.values.data(), data->data(), data->size());
    } else {
        for (std::size_t i = 0; i < r.values.size(); ++i) r.values[i] = component(data->data() + 2 * i, 2);
    }
    if (shape.quat) quat_to_real_first(r.values);
    return r;
}

// Looks up a token index and returns its text, or nothing when the index is out of range.
std::optional<std::string_view> token_at(const crate::Tables& t, std::uint64_t index) {
    if (index >= t.tokens.size()) return std::nullopt;
    return t.tokens[static_cast<std::size_t>(index)];
}

// Entries of the string table are token indices; a negative or out-of-range entry yields nothing.
std::optional<std::string_view> string_at(const crate::Tables& t, std::uint64_t index) {
    if (index >= t.strings.size()) return std::nullopt;
    const std::int32_t token = t.strings[static_cast<std::size_t>(index)];
    if (token < 0) return std::nullopt;
    return token_at(t, static_cast<std::uint64_t>(token));
}

// Builds the tree and reads each spec's fields.
class CrateLayerBuilder {
public:
    // Holds references to the tables, the file bytes and the layer, so all three must outlive
    // run().
    CrateLayerBuilder(const crate::Tables& t, Bytes file, Layer& layer) : t_(t), file_(file), layer_(layer) {}

    // Works in three passes. The first creates a spec for every pseudo-root, prim and variant
    // path, so owner() finds parents whatever the record order. The second fills prims, variants
    // and attributes. The third reorders children by their parents' primChildren lists.
    Status<MeshIoError> run() {
        layer_.root = layer_.new_spec();
        layer_.root->specifier = Specifier::Def;
        // Specs in record order; a later record of a path replaces the earlier one.
        detail::FlatMap<std::uint32_t, std::size_t> spec_of;
        // Maps each path index to the position of its last record, so a path recorded twice is
        // built only from the later record. E.g. records of paths 5, 7, 5 at positions 0, 1, 2 map
        // 5→2, and the record at position 0 is skipped.
        for (std::size_t k = 0; k < t_.specs.size(); ++k) spec_of[t_.specs[k].path] = k;
        if (t_.specs.size() > kMaxLayerPrims * 8) return unexpected(parse_error("too many specs"));

        // Prims and variants first (so attributes and children find their owners), in record order.
        for (std::size_t k = 0; k < t_.specs.size(); ++k) {
            const crate::Spec& s = t_.specs[k];
            if (spec_of[s.path] != k) continue;
            if (s.type == crate::kPseudoRootSpec) {
                // The pseudo-root record maps to the layer root and carries the layer-wide fields.
                node_[s.path] = layer_.root;
                if (auto st = layer_fields(s.field_set); !st) return st;
            } else if (s.type == crate::kPrimSpec || s.type == kVariantSpec) {
                node_[s.path] = layer_.new_spec();
            }
        }
        for (std::size_t k = 0; k < t_.specs.size(); ++k) {
            const crate::Spec& s = t_.specs[k];
            if (spec_of[s.path] != k) continue;
            // A spec whose path index has no path record is ignored.
            const auto rec = t_.paths.find(s.path);
            if (rec == t_.paths.end()) continue;
            if (s.type == crate::kPrimSpec) {
                if (auto st = prim(s, rec->second); !st) return st;
            } else if (s.type == kVariantSpec) {
                variant(s, rec->second);
            } else if (s.type == crate::kAttributeSpec) {
                attribute(s, rec->second);
            }
        }
        order_children();
        return std::monostate{};
    }

private:
    const crate::Tables& t_;
    Bytes file_;
    Layer& layer_;
    // Path index to the spec built for it, filled in the first pass of run().
    detail::FlatMap<std::uint32_t, PrimSpec*> node_;
    // Each prim that has a primChildren list, paired with that list's token indices.
    // order_children applies them after every prim is linked.
    std::vector<std::pair<PrimSpec*, std::vector<std::uint32_t>>> child_orders_;

    // Returns the spec of the record's parent path, or null for a parentless path or a parent that
    // has no prim or variant spec.
    PrimSpec* owner(const crate::PathRecord& rec) {
        if (!rec.has_parent) return nullptr;
        const auto it = node_.find(rec.parent);
        return it == node_.end() ? nullptr : it->second;
    }

    std::optional<std::uint64_t> field(std::int32_t set, string_view name) const { return crate::field_value(t_, set, name); }

    // A field counts as a boolean only when it is an inlined bool; any other type, or a missing
    // field, gives nothing.
    std::optional<bool> boolean(std::int32_t set, string_view name) const {
        const auto rep = field(set, name);
        if (!rep || crate::rep_type(*rep) != kBool || (*rep & crate::kInlinedBit) == 0) return std::nullopt;
        return crate::rep_payload(*rep) != 0;
    }

    // The absolute text of a path index ("/A/B{set=x}C"), bounded in length.
    std::string path_text(std::uint32_t path) const {
        // Walks up the parents collecting each element's token, then joins them from the top.
        // Variant elements starting with '{' attach without a slash. The walk stops after
        // 4·kMaxNesting steps whatever the parent links hold.
        std::vector<string_view> parts;
        for (int guard = 0; guard < 4 * kMaxNesting; ++guard) {
            const auto it = t_.paths.find(path);
            if (it == t_.paths.end() || !it->second.has_parent) break;
            parts.push_back(t_.tokens[it->second.token]);
            path = it->second.parent;
        }
        std::string out;
        for (auto p = parts.rbegin(); p != parts.rend(); ++p) {
            if (p->empty() || p->front() != '{') out += '/';
            out += *p;
        }
        // The root path has no elements and reads as "/".
        return out.empty() ? "/" : out;
    }

    Status<MeshIoError> layer_fields(std::int32_t set) {
        // defaultPrim is taken only when it is an inlined token.
        if (const auto rep = field(set, "defaultPrim")) {
            if (auto tok = crate::inlined_token(t_, *rep)) layer_.default_prim = std::string(*tok);
        }
        // A subLayers string vector adds one entry per string index that has text; indices without
        // text are skipped.
        if (const auto rep = field(set, "subLayers"); rep && crate::rep_type(*rep) == kStringVector) {
            ByteCursor c = crate::value_cursor(file_, *rep);
            auto n = c.u64();
            // Each entry is a u32, so a count above the remaining bytes divided by 4 cannot be
            // real and is refused before the loop.
            if (!n || *n > c.remaining() / 4) return unexpected(parse_error("malformed subLayers"));
            for (std::uint64_t i = 0; i < *n; ++i) {
                auto s = u32(c);
                if (!s) return unexpected(s.error());
                if (auto text = string_at(t_, *s)) layer_.sublayers.emplace_back(*text);
            }
        }
        // relocates is only recorded as present, not applied.
        if (field(set, "relocates")) layer_.note_unsupported("relocates");
        return std::monostate{};
    }

    // A dictionary (customData of a reference): u64 count, then per entry a u32 key and a value
    // (an i64 jump from its own position to the 8-byte representation).
    Status<MeshIoError> skip_dictionary(ByteCursor& c) {
        auto n = c.u64();
        // Each entry takes at least 12 bytes (a key and a jump), which bounds the count by the
        // bytes left.
        if (!n || *n > c.remaining() / 12) return unexpected(parse_error("malformed dictionary"));
        for (std::uint64_t i = 0; i < *n; ++i) {
            if (auto k = u32(c); !k) return unexpected(k.error());
            const std::size_t at = c.pos();
            auto jump = c.u64();
            if (!jump) return unexpected(jump.error());
            // The jump is relative to the offset where it starts, and only forward jumps inside
            // the file are accepted. The cursor then moves just past the 8-byte representation it
            // lands on, so the next entry is read from there.
            const auto target = static_cast<std::uint64_t>(static_cast<std::int64_t>(at) + static_cast<std::int64_t>(*jump));
            if (target > file_.size() || target <= at) return unexpected(parse_error("malformed dictionary"));
            c = ByteCursor(file_, static_cast<std::size_t>(target));
            if (auto rep = c.u64(); !rep) return unexpected(rep.error());
        }
        return std::monostate{};
    }

    // A list op of references or payloads (a single payload reads as an explicit list of one).
    Status<MeshIoError> arc_list(std::uint64_t rep, bool reference, ArcListOp& out) {
        const std::uint8_t type = crate::rep_type(rep);
        const bool with_offset = reference || t_.version[1] >= 8;
        ByteCursor c = crate::value_cursor(file_, rep);
        auto read_item = [&]() -> Result<Arc, MeshIoError> {
            Arc a;
            auto asset = u32(c);
            if (!asset) return unexpected(asset.error());
            auto path = u32(c);
            if (!path) return unexpected(path.error());
            if (auto text = string_at(t_, *asset)) a.asset = std::string(*text);
            if (t_.paths.contains(*path)) {
                a.prim = path_text(*path);
                // A target naming the root path is stored as an empty prim text.
                if (a.prim == "/") a.prim.clear();
            }
            if (with_offset) {
                if (auto o = c.take(16); !o) return unexpected(o.error());
            }
            if (reference) {
                if (auto st = skip_dictionary(c); !st) return unexpected(st.error());
            }
            return a;
        };
        if (type == kPayload) {
            auto a = read_item();
            if (!a) return unexpected(a.error());
            out.is_explicit = true;
            out.explicit_items.push_back(std::move(*a));
            return std::monostate{};
        }
        auto header = c.take(1);
        if (!header) return unexpected(header.error());
        // Bit 0 marks the op explicit; bits 2, 4, 8, 16, 32 and 64 mark which lists follow. E.g.
        // header 0x03 reads as an explicit op with only an explicit list, and 0x20 reads only a
        // prepended list.
        const unsigned bits = (*header)[0];
        out.is_explicit = (bits & 1) != 0;
        // Lists in file order: explicit, added, prepended, appended, deleted, ordered.
        const unsigned present[6] = {2, 4, 32, 64, 8, 16};
        std::vector<Arc>* lists[6] = {&out.explicit_items, &out.added,   &out.prepended,
                                      &out.appended,       &out.deleted, &out.ordered};
        for (int l = 0; l < 6; ++l) {
            if ((bits & present[l]) == 0) continue;
            auto n = c.u64();
            // Each item takes at least 8 bytes, which bounds the count by the bytes left.
            if (!n || *n > c.remaining() / 8) return unexpected(parse_error("malformed list op"));
            for (std::uint64_t i = 0; i < *n; ++i) {
                auto a = read_item();
                if (!a) return unexpected(a.error());
                lists[l]->push_back(std::move(*a));
            }
        }
        return std::monostate{};
    }

    // True when the header marks an explicit, added, prepended or appended list; deleted or
    // ordered lists alone do not count as present.
    bool path_list_nonempty(std::uint64_t rep) const {
        if (crate::rep_type(rep) != kPathListOp) return false;
        ByteCursor c = crate::value_cursor(file_, rep);
        auto header = c.take(1);
        return header && ((*header)[0] & (2 | 4 | 32 | 64)) != 0;
    }

    // Skips records that have no parent spec or that are properties. Otherwise fills the spec from
    // its fields and appends it to its parent, where order_children later sets the final order.
    Status<MeshIoError> prim(const crate::Spec& s, const crate::PathRecord& rec) {
        PrimSpec* p = node_[s.path];
        PrimSpec* parent = owner(rec);
        if (parent == nullptr || rec.property) return std::monostate{};
        p->name = std::string(t_.tokens[rec.token]);
        if (const auto rep = field(s.field_set, "specifier"); rep && crate::rep_type(*rep) == crate::kSpecifier) {
            const auto v = crate::rep_payload(*rep);
            // Specifier payload 0 reads as def, 2 as class and any other value as over.
            p->specifier = v == 0 ? Specifier::Def : v == 2 ? Specifier::Class : Specifier::Over;
        }
        if (const auto rep = field(s.field_set, "typeName")) {
            if (auto tok = crate::inlined_token(t_, *rep)) p->type_name = std::string(*tok);
        }
        // active and instanceable stay unset unless each is authored as an inlined bool.
        p->active = boolean(s.field_set, "active");
        p->instanceable = boolean(s.field_set, "instanceable");
        if (const auto rep = field(s.field_set, "references"); rep && crate::rep_type(*rep) == kReferenceListOp) {
            if (auto st = arc_list(*rep, true, p->references); !st) return st;
        }
        if (const auto rep = field(s.field_set, "payload")) {
            const auto type = crate::rep_type(*rep);
            if (type == kPayloadListOp || type == kPayload) {
                if (auto st = arc_list(*rep, false, p->payloads); !st) return st;
            }
        }
        // Inherits, specializes and value clips are only noted as present, never applied.
        if (const auto rep = field(s.field_set, "inheritPaths"); rep && path_list_nonempty(*rep))
            layer_.note_unsupported("inherits");
        if (const auto rep = field(s.field_set, "specializes"); rep && path_list_nonempty(*rep))
            layer_.note_unsupported("specializes");
        if (field(s.field_set, "clips") || field(s.field_set, "clipSets")) layer_.note_unsupported("value clips");
        if (auto st = selections(s.field_set, *p); !st) return st;
        // primOrder names are kept as text in child_order.
        if (const auto rep = field(s.field_set, "primOrder"); rep && crate::rep_type(*rep) == crate::kTokenVector) {
            ByteCursor c = crate::value_cursor(file_, *rep);
            auto n = c.u64();
            if (n && *n <= c.remaining() / 4) {
                for (std::uint64_t i = 0; i < *n; ++i) {
                    if (auto name = token_at(t_, *u32(c))) p->child_order.emplace_back(*name);
                }
            }
        }
        // primChildren is kept as token indices and applied only after all prims are attached,
        // because a child may be recorded after its parent.
        if (const auto rep = field(s.field_set, "primChildren"); rep && crate::rep_type(*rep) == crate::kTokenVector) {
            ByteCursor c = crate::value_cursor(file_, *rep);
            auto n = c.u64();
            if (n && *n <= c.remaining() / 4) {
                std::vector<std::uint32_t> order;
                for (std::uint64_t i = 0; i < *n; ++i) order.push_back(*u32(c));
                child_orders_.emplace_back(p, std::move(order));
            }
        }
        parent->children.push_back(p);
        return std::monostate{};
    }

    // The variant selections of a prim or a variant's body.
    Status<MeshIoError> selections(std::int32_t set, PrimSpec& p) {
        // A count followed by pairs of u32 string indices. Pairs whose key or value has no text
        // are dropped, while a count larger than the bytes left allow fails the whole prim.
        const auto rep = field(set, "variantSelection");
        if (!rep || crate::rep_type(*rep) != kVariantSelectionMap) return std::monostate{};
        ByteCursor c = crate::value_cursor(file_, *rep);
        auto n = c.u64();
        if (!n || *n > c.remaining() / 8) return unexpected(parse_error("malformed variant selection"));
        for (std::uint64_t i = 0; i < *n; ++i) {
            auto k = u32(c);
            if (!k) return unexpected(k.error());
            auto v = u32(c);
            if (!v) return unexpected(v.error());
            const auto key = string_at(t_, *k), value = string_at(t_, *v);
            if (key && value) p.variant_selection.emplace_back(*key, *value);
        }
        return std::monostate{};
    }

    // A variant "{set=name}" adds its spec to the owner's variant set.
    void variant(const crate::Spec& s, const crate::PathRecord& rec) {
        // The element must have the form "{set=name}": e.g. "{shading=red}" gives set "shading"
        // and name "red". A malformed element or a missing owner leaves the body spec unattached.
        PrimSpec* owner_spec = owner(rec);
        if (owner_spec == nullptr) return;
        const string_view element = t_.tokens[rec.token];
        const std::size_t eq = element.find('=');
        if (element.size() < 3 || element.front() != '{' || element.back() != '}' || eq == string_view::npos) return;
        const std::string set(element.substr(1, eq - 1)), name(element.substr(eq + 1, element.size() - eq - 2));
        PrimSpec* body = node_[s.path];
        body->name = name;
        // Variant sets keep the order in which they were first seen, and each lists its variants
        // in record order.
        auto it = std::find_if(owner_spec->variant_sets.begin(), owner_spec->variant_sets.end(),
                               [&](const auto& vs) { return vs.first == set; });
        if (it == owner_spec->variant_sets.end()) {
            owner_spec->variant_sets.emplace_back(set, std::vector<std::pair<std::string, PrimSpec*>>{});
            it = owner_spec->variant_sets.end() - 1;
        }
        it->second.emplace_back(name, body);
        // Arcs and selections authored inside the variant (a malformed one is left out).
        (void)selections(s.field_set, *body);
        if (const auto rep = field(s.field_set, "references"); rep && crate::rep_type(*rep) == kReferenceListOp) {
            (void)arc_list(*rep, true, body->references);
        }
        if (const auto rep = field(s.field_set, "payload")) {
            const auto type = crate::rep_type(*rep);
            if (type == kPayloadListOp || type == kPayload) (void)arc_list(*rep, false, body->payloads);
        }
    }

    // Only property records whose owner spec exists become attributes. The value is kept as an
    // undecoded representation, which Layer::reals, ints, token and tokens decode when asked.
    void attribute(const crate::Spec& s, const crate::PathRecord& rec) {
        PrimSpec* p = owner(rec);
        if (p == nullptr || !rec.property) return;
        AttrSpec a;
        a.name = std::string(t_.tokens[rec.token]);
        if (const auto rep = field(s.field_set, "default")) {
            const bool blocked = crate::rep_type(*rep) == 51;  // a value block
            a.value = blocked ? ValueRef{ValueRef::Kind::Blocked, {}, 0} : ValueRef{ValueRef::Kind::Crate, {}, *rep};
        }
        if (const auto rep = field(s.field_set, "timeSamples"); rep && crate::rep_type(*rep) == kTimeSamples) {
            // Of the time samples, only the value at the earliest time is kept.
            a.first_sample = first_sample(*rep);
        }
        if (const auto rep = field(s.field_set, "interpolation")) {
            if (auto tok = crate::inlined_token(t_, *rep)) a.interpolation = std::string(*tok);
        }
        // Splines are only noted as present.
        if (field(s.field_set, "spline")) layer_.note_unsupported("splines");
        p->attributes.push_back(std::move(a));
    }

    // Time samples: an i64 jump to the times' representation, then an i64 jump to the value
    // count and the values' representations. The value at the smallest time.
    ValueRef first_sample(std::uint64_t rep) const {
        // Both jumps are relative to their own offset and may go backward, but they must land
        // inside the file; any failure gives an empty reference.
        ByteCursor c = crate::value_cursor(file_, rep);
        auto jump_to = [&](ByteCursor& at) -> bool {
            const std::size_t from = at.pos();
            auto j = at.u64();
            if (!j) return false;
            const auto target = static_cast<std::int64_t>(from) + static_cast<std::int64_t>(*j);
            if (target < 0 || static_cast<std::uint64_t>(target) > file_.size()) return false;
            at = ByteCursor(file_, static_cast<std::size_t>(target));
            return true;
        };
        if (!jump_to(c)) return {};
        auto times_rep = c.u64();
        if (!times_rep) return {};
        if (!jump_to(c)) return {};
        auto n = c.u64();
        // One 8-byte value representation per sample follows the count, and the count bound keeps
        // the later read of the chosen one inside the file.
        if (!n || *n > c.remaining() / 8) return {};
        const std::size_t values_at = c.pos();
        std::vector<double> times;
        // Times come either from a raw double vector or from any real-valued representation. No
        // times, or a count that differs from the value count, gives an empty reference.
        if (crate::rep_type(*times_rep) == kDoubleVector) {
            ByteCursor tc = crate::value_cursor(file_, *times_rep);
            auto count = tc.u64();
            if (!count || *count > tc.remaining() / 8) return {};
            auto data = tc.take(*count * 8);
            times.resize(static_cast<std::size_t>(*count));
            if (!times.empty()) std::memcpy(times.data(), data->data(), data->size());
        } else if (auto r = crate_reals(t_, file_, *times_rep)) {
            times = std::move(r->values);
        }
        if (times.empty() || times.size() != *n) return {};
        std::size_t best = 0;
        // The smallest time wins and ties go to the first: e.g. times (10, 2, 2) pick index 1.
        for (std::size_t i = 1; i < times.size(); ++i) {
            if (times[i] < times[best]) best = i;
        }
        const auto value = crate::load_le<std::uint64_t>(file_.data() + values_at + 8 * best);
        if (crate::rep_type(value) == 51) return {ValueRef::Kind::Blocked, {}, 0};
        return {ValueRef::Kind::Crate, {}, value};
    }

    // Children in the order of their parent's primChildren list; unlisted ones after them.
    void order_children() {
        // Children named by primChildren come first, in that order, each used at most once.
        // Out-of-range tokens, names with no child and repeated names are skipped, and the
        // remaining children keep their relative order. E.g. children (b, c, a) with primChildren
        // (a, x, b) become (a, b, c).
        for (auto& [p, order] : child_orders_) {
            std::vector<PrimSpec*> sorted;
            sorted.reserve(p->children.size());
            detail::FlatMap<std::string_view, std::size_t, std::hash<std::string_view>> at;
            for (std::size_t i = 0; i < p->children.size(); ++i) at.emplace(p->children[i]->name, i);
            std::vector<bool> used(p->children.size(), false);
            for (const std::uint32_t token : order) {
                if (token >= t_.tokens.size()) continue;
                const auto it = at.find(t_.tokens[token]);
                if (it == at.end() || used[it->second]) continue;
                used[it->second] = true;
                sorted.push_back(p->children[it->second]);
            }
            for (std::size_t i = 0; i < p->children.size(); ++i) {
                if (!used[i]) sorted.push_back(p->children[i]);
            }
            p->children = std::move(sorted);
        }
    }
};

}  // namespace

// The layer keeps the tables and the file bytes, because attribute values are decoded from them
// later, so the bytes must stay valid for as long as the layer does.
Status<MeshIoError> parse_crate_layer(Bytes file, Layer& layer) {
    auto tables = crate::read_tables(file);
    if (!tables) return unexpected(tables.error());
    layer.tables = std::move(*tables);
    layer.crate_data = file;
    return CrateLayerBuilder(*layer.tables, file, layer).run();
}

// Keeps each kind once, in the order it was first noted.
void Layer::note_unsupported(std::string kind) {
    if (std::find(unsupported.begin(), unsupported.end(), kind) == unsupported.end()) unsupported.push_back(std::move(kind));
}

// Linear search that returns the first child with that name.
const PrimSpec* PrimSpec::child(std::string_view name) const {
    for (const PrimSpec* c : children) {
        if (c->name == name) return c;
    }
    return nullptr;
}

const AttrSpec* PrimSpec::attribute(std::string_view name) const {
    for (const AttrSpec& a : attributes) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

// Walks down from the root one slash-separated element at a time. A path without a leading '/',
// the root path "/" itself, or any missing element gives null, and a trailing slash just ends the
// walk: "/A/" finds A.
const PrimSpec* Layer::find(std::string_view path) const {
    if (path.empty() || path.front() != '/') return nullptr;
    const PrimSpec* at = root;
    std::size_t i = 1;
    while (at != nullptr && i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        at = at->child(path.substr(i, end - i));
        i = end + 1;
    }
    return at == root ? nullptr : at;
}

// Text values go through the ASCII parser and crate values through crate_reals; an empty or
// blocked reference gives no values.
Result<Reals, MeshIoError> Layer::reals(const ValueRef& v) const {
    if (v.kind == ValueRef::Kind::Text) return text_reals(v.text);
    if (v.kind == ValueRef::Kind::Crate && tables) return crate_reals(*tables, crate_data, v.rep);
    return Reals{};
}

Result<std::vector<std::int64_t>, MeshIoError> Layer::ints(const ValueRef& v) const {
    if (v.kind == ValueRef::Kind::Text) return text_ints(v.text);
    if (v.kind != ValueRef::Kind::Crate || !tables) return std::vector<std::int64_t>{};
    const std::uint8_t type = crate::rep_type(v.rep);
    // A non-array int must be inlined, and its low 32 payload bits read as signed, so payload
    // 0xFFFFFFFF gives -1. Every other crate value goes to the shared int array reader.
    if (type == crate::kInt && (v.rep & crate::kArrayBit) == 0) {
        if ((v.rep & crate::kInlinedBit) == 0) return unexpected(MeshIoError::usd_parse("malformed int value"));
        return std::vector<std::int64_t>{static_cast<std::int32_t>(crate::rep_payload(v.rep) & 0xFFFFFFFFu)};
    }
    auto values = crate::read_int_array(*tables, crate_data, v.rep);
    if (!values) return unexpected(values.error());
    return std::vector<std::int64_t>(values->begin(), values->end());
}

// Only inlined crate values decode: token and asset-path payloads index the token table and string
// payloads the string table. Any other type gives nothing.
std::optional<std::string> Layer::token(const ValueRef& v) const {
    if (v.kind == ValueRef::Kind::Text) return text_token(v.text);
    if (v.kind != ValueRef::Kind::Crate || !tables || (v.rep & crate::kInlinedBit) == 0) return std::nullopt;
    const std::uint8_t type = crate::rep_type(v.rep);
    const std::uint64_t index = crate::rep_payload(v.rep);
    std::optional<std::string_view> text;
    if (type == crate::kToken || type == kAssetPath) text = token_at(*tables, index);
    if (type == kString) text = string_at(*tables, index);
    if (!text) return std::nullopt;
    return std::string(*text);
}

// Accepts two crate forms: a non-inlined token vector with a u64 count, or a token array whose
// count comes from read_array_count, each followed by one u32 token index per element. Indices
// with no text are dropped, and a malformed count gives an empty list.
std::vector<std::string> Layer::tokens(const ValueRef& v) const {
    if (v.kind == ValueRef::Kind::Text) return text_tokens(v.text);
    std::vector<std::string> out;
    if (v.kind != ValueRef::Kind::Crate || !tables) return out;
    const std::uint8_t type = crate::rep_type(v.rep);
    ByteCursor c = crate::value_cursor(crate_data, v.rep);
    std::uint64_t n = 0;
    if (type == crate::kTokenVector && (v.rep & crate::kInlinedBit) == 0) {
        auto count = c.u64();
        if (!count) return out;
        n = *count;
    } else if (type == crate::kToken && (v.rep & crate::kArrayBit) != 0) {
        if (crate::rep_payload(v.rep) == 0) return out;
        auto count = crate::read_array_count(*tables, c);
        if (!count) return out;
        n = *count;
    } else {
        return out;
    }
    // Bounds the count by the bytes left, so every 4-byte take in the loop succeeds.
    if (n > c.remaining() / 4) return out;
    for (std::uint64_t i = 0; i < n; ++i) {
        auto b = c.take(4);
        if (auto text = token_at(*tables, crate::load_le<std::uint32_t>(b->data()))) out.emplace_back(*text);
    }
    return out;
}

// Tells the forms apart by their first bytes. The crate magic maps the file and keeps the view in
// the layer for later value decoding; a leading "PK" is refused as a zip package; anything else is
// read whole and parsed as ASCII.
Result<std::unique_ptr<Layer>, MeshIoError> read_layer(const std::filesystem::path& path) {
    auto layer = std::make_unique<Layer>();
    layer->path = path;
    auto view = FileView::open(path);
    if (!view) return unexpected(MeshIoError::io_error(view.error()));
    if (view->size() >= 8 && std::memcmp(view->data(), crate::kMagic, 8) == 0) {
        // The view moves into the layer before the byte span is taken from it, so the span points
        // into memory the layer owns.
        layer->crate_view.emplace(std::move(*view));
        const crate::Bytes bytes(reinterpret_cast<const unsigned char*>(layer->crate_view->data()), layer->crate_view->size());
        if (auto st = parse_crate_layer(bytes, *layer); !st) return unexpected(st.error());
        return layer;
    }
    if (view->size() >= 2 && view->data()[0] == 'P' && view->data()[1] == 'K') {
        return unexpected(MeshIoError::usd_parse(
            "usdz packages are not supported; unzip or run `usdcat in.usdz -o out.usdc` first"));
    }
    auto bytes = read_file_bytes(path);
    if (!bytes) return unexpected(MeshIoError::io_error(bytes.error()));
    layer->text_bytes = std::move(*bytes);
    const std::string_view text(layer->text_bytes.data.get(), layer->text_bytes.size);
    if (auto st = parse_usda_layer(text, *layer); !st) return unexpected(st.error());
    return layer;
}

}  // namespace corvane::io::usd
