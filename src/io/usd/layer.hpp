// The format-neutral form of one USD layer that the scene reader composes: a tree of prim specs
// with the metadata and attributes composition and mesh gathering use, and their values left in
// the file (a text span of an ASCII layer, a value representation of a crate file) until asked
// for. read_usda_layer and read_crate_layer fill it from the two file forms.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/vec3.hpp"
#include "io/file_bytes.hpp"
#include "io/mesh_io.hpp"
#include "io/usd/crate_tables.hpp"

namespace corvane::io::usd {

enum class Specifier : std::uint8_t { Def, Over, Class };

// Where a value is stored. Blocked is the ASCII `None` (an authored absence).
struct ValueRef {
    enum class Kind : std::uint8_t { None, Text, Crate, Blocked };
    Kind kind = Kind::None;
    std::string_view text;
    std::uint64_t rep = 0;
    bool present() const { return kind == Kind::Text || kind == Kind::Crate; }
};

struct AttrSpec {
    std::string name;
    ValueRef value;         // the default value
    ValueRef first_sample;  // the value at the earliest time sample, when there are samples
    std::string interpolation;
};

// A reference or payload: the asset path as written (empty for an internal one) and the prim
// path (empty for the target layer's default prim). Its layer offset is not kept: offsets shift
// and (always positively) scale time, so the earliest time sample stays the earliest and the
// values the reader takes do not change.
struct Arc {
    std::string asset;
    std::string prim;
    bool operator==(const Arc&) const = default;
};

// One spec's list op of references or payloads. Over weaker opinions: explicit items replace
// them; otherwise deleted items go, added ones are appended when missing, prepended and appended
// ones move to the front and the end, and the ordered ones are reordered.
struct ArcListOp {
    bool is_explicit = false;
    std::vector<Arc> explicit_items, added, prepended, appended, deleted, ordered;
    bool empty() const {
        return !is_explicit && added.empty() && prepended.empty() && appended.empty() && deleted.empty() &&
               ordered.empty();
    }
};

struct PrimSpec {
    std::string name;
    Specifier specifier = Specifier::Over;
    std::string type_name;
    std::optional<bool> active;
    std::optional<bool> instanceable;
    ArcListOp references;
    ArcListOp payloads;
    std::vector<std::pair<std::string, std::string>> variant_selection;  // also in a variant's body
    // Variant sets: name, then each variant's name and body (a spec whose children, attributes
    // and arcs add to the prim's own).
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, PrimSpec*>>>> variant_sets;
    std::vector<PrimSpec*> children;
    std::vector<std::string> child_order;  // `reorder nameChildren`, applied over weaker opinions
    std::vector<AttrSpec> attributes;

    const PrimSpec* child(std::string_view name) const;
    const AttrSpec* attribute(std::string_view name) const;
};

// Decoded values. Reals come flat with the element's component count; quaternions as (real, i,
// j, k) in both forms.
struct Reals {
    std::vector<double> values;
    std::size_t arity = 1;
    std::size_t count() const { return arity == 0 ? 0 : values.size() / arity; }
};

class Layer {
public:
    std::filesystem::path path;  // as opened; relative asset paths resolve against its folder
    PrimSpec* root = nullptr;    // the pseudo-root: children are the root prims
    std::vector<std::string> sublayers;
    std::string default_prim;
    // Kinds of scene description present in the layer that the reader does not apply.
    std::vector<std::string> unsupported;

    PrimSpec* new_spec() { return &specs_.emplace_back(); }
    void note_unsupported(std::string kind);
    // The spec at an absolute prim path ("/A/B"), or null.
    const PrimSpec* find(std::string_view path) const;

    // Values: nothing when the value is absent, blocked or not of a fitting type.
    Result<Reals, MeshIoError> reals(const ValueRef& v) const;
    Result<std::vector<std::int64_t>, MeshIoError> ints(const ValueRef& v) const;
    std::optional<std::string> token(const ValueRef& v) const;
    std::vector<std::string> tokens(const ValueRef& v) const;

    // Backing storage of the values.
    FileBytes text_bytes;
    std::optional<FileView> crate_view;
    std::optional<crate::Tables> tables;
    crate::Bytes crate_data;  // the crate file's bytes (in crate_view, or the caller's)

private:
    std::deque<PrimSpec> specs_;
};

// Limits on what one layer may hold, checked while it is read.
inline constexpr std::uint64_t kMaxLayerPrims = 10'000'000;
inline constexpr int kMaxNesting = 200;

// The ASCII layer in `text` (kept alive by the caller, via layer.text_bytes when read from a file).
Status<MeshIoError> parse_usda_layer(std::string_view text, Layer& layer);
// The crate layer of `file` (kept alive by the caller).
Status<MeshIoError> parse_crate_layer(crate::Bytes file, Layer& layer);

// Reads the file at `path` as a crate or an ASCII layer by its first bytes.
Result<std::unique_ptr<Layer>, MeshIoError> read_layer(const std::filesystem::path& path);

}  // namespace corvane::io::usd
