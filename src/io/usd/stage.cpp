// Stage composition and world-space mesh gathering for the USD scene reader.
#include "io/usd/stage.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <optional>
#include <span>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/memory.hpp"
#include "core/log.hpp"
#include "io/file_bytes.hpp"
#include "io/usd/layer.hpp"
#include "io/usd/crate_format.hpp"
#include "io/usd/usda.hpp"

namespace corvane::io::usd {

namespace {

using std::string_view;

// Every error raised while composing the stage is reported as a USD parse error that carries only
// this message text.
MeshIoError parse_error(std::string text) { return MeshIoError::usd_parse(std::move(text)); }

// A 4x4 matrix acting on row vectors (p' = p M), the translation in the last row.
struct Mat4 {
    // The default value is the identity. A point is used as the row (x, y, z, 1) times m, so the
    // translation sits in m[3][0..2] and the fourth column only matters for projective matrices.
    double m[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
};

// With row vectors, p (a b) applies a first and then b. That is why visit computes a child's world
// as local * parent_world, and why local_transform builds its result as op * local.
Mat4 operator*(const Mat4& a, const Mat4& b) {
    Mat4 r;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            double s = 0;
            for (int k = 0; k < 4; ++k) s += a.m[i][k] * b.m[k][j];
            r.m[i][j] = s;
        }
    }
    return r;
}

// The inverse by cofactors; nothing when the matrix is singular.
std::optional<Mat4> inverse(const Mat4& a) {
    // The 16 entries are read row-major as m[0..15]. inv receives the cofactors already transposed
    // (the adjugate), so dividing by det gives the inverse directly. det is the expansion along
    // the first row, reusing inv[0], inv[4], inv[8] and inv[12].
    const double* m = &a.m[0][0];
    double inv[16];
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] + m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] - m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] + m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] - m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] - m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] + m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] - m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] + m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] + m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] - m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] + m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] - m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] - m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] + m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] - m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] + m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    const double det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    // A zero, infinite or NaN determinant yields nothing. Callers then either note the op as
    // malformed and skip it, or, for normals, keep the identity instead of spreading non-finite
    // values.
    if (det == 0 || !std::isfinite(det)) return std::nullopt;
    Mat4 r;
    for (int i = 0; i < 16; ++i) (&r.m[0][0])[i] = inv[i] / det;
    return r;
}

// Rotation by `degrees` about axis 0, 1 or 2, counterclockwise looking down the axis.
Mat4 axis_rotation(int axis, double degrees) {
    const double r = degrees * (M_PI / 180.0);
    const double c = std::cos(r), s = std::sin(r);
    Mat4 m;
    // a and b are the two axes that rotate into each other. For axis 2 at 90 degrees, a=0, b=1,
    // c=0 and s=1, so the row (1,0,0) becomes (0,1,0): X turns onto Y. Axis 0 turns Y onto Z and
    // axis 1 turns Z onto X, each counterclockwise.
    const int a = (axis + 1) % 3, b = (axis + 2) % 3;
    m.m[a][a] = c;
    m.m[a][b] = s;
    m.m[b][a] = -s;
    m.m[b][b] = c;
    return m;
}

// Rotation by the quaternion (real, i, j, k), normalised.
Mat4 quat_rotation(double w, double x, double y, double z) {
    // A zero or non-finite norm returns identity, so an all-zero orient op leaves points
    // unrotated. Otherwise the quaternion is scaled to unit length first. The entries are the
    // usual unit-quaternion matrix transposed, which suits row vectors.
    const double n = std::sqrt(w * w + x * x + y * y + z * z);
    Mat4 m;
    if (n == 0 || !std::isfinite(n)) return m;
    w /= n, x /= n, y /= n, z /= n;
    m.m[0][0] = 1 - 2 * (y * y + z * z);
    m.m[0][1] = 2 * (x * y + w * z);
    m.m[0][2] = 2 * (x * z - w * y);
    m.m[1][0] = 2 * (x * y - w * z);
    m.m[1][1] = 1 - 2 * (x * x + z * z);
    m.m[1][2] = 2 * (y * z + w * x);
    m.m[2][0] = 2 * (x * z + w * y);
    m.m[2][1] = 2 * (y * z - w * x);
    m.m[2][2] = 1 - 2 * (x * x + y * y);
    return m;
}

// This is the determinant of the upper-left 3x3 linear part only. merge uses its sign: a negative
// value means the transform mirrors space, and then triangle winding must be reversed to keep
// faces pointing outward.
double det3(const Mat4& a) {
    const auto& m = a.m;
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Prim types the reader recognises as geometry it does not turn into triangles.
constexpr string_view kOtherGeometry[] = {"Cube",   "Sphere",  "Cylinder",      "Cone",       "Capsule",
                                          "Plane",  "Points",  "BasisCurves",   "NurbsPatch", "NurbsCurves",
                                          "TetMesh", "PointInstancer", "HermiteCurves"};
// Prim types whose xformOps do not apply (not transformable).
constexpr string_view kNotXformable[] = {"", "Scope", "GeomSubset", "Material", "Shader", "NodeGraph"};

// The positions of `items` (distinct) in the order that a reorder statement gives them: the items
// it names in its order, each followed by the unnamed items that followed it; unnamed items
// before the first named one stay in front.
std::vector<std::size_t> apply_ordering(const std::vector<std::string_view>& items,
                                        const std::vector<std::string_view>& ordering) {
    // Items are distinct, so emplace never collides. An ordering name absent from items, or
    // repeated after its first mention, is skipped by the is_named test.
    std::unordered_map<std::string_view, std::size_t> position;
    for (std::size_t i = 0; i < items.size(); ++i) position.emplace(items[i], i);
    std::vector<std::size_t> named;  // positions of the named items, in the ordering's order
    std::vector<bool> is_named(items.size(), false);
    for (const std::string_view o : ordering) {
        const auto it = position.find(o);
        if (it == position.end() || is_named[it->second]) continue;
        is_named[it->second] = true;
        named.push_back(it->second);
    }
    std::vector<std::size_t> out;
    // This loop stops at the first named item, so only the unnamed items before it stay in front.
    for (std::size_t i = 0; i < items.size() && !is_named[i]; ++i) out.push_back(i);
    // Worked example: items [a,b,c,d] and ordering [c,a] give named = [2,0]. Nothing leads,
    // because a is named. Then come c with d, which follows it, then a with b, giving [2,3,0,1].
    for (const std::size_t n : named) {
        out.push_back(n);
        for (std::size_t j = n + 1; j < items.size() && !is_named[j]; ++j) out.push_back(j);
    }
    return out;
}

// A root layer followed by the sublayers add_sublayers reaches from it, depth first. The opinions
// of one prim path across these layers form one site.
struct LayerStack {
    std::vector<const Layer*> layers;  // strongest first
};

// One opinion on a prim: a spec in one layer. The nodes of one site (the same path in the layers
// of one layer stack, strongest first) share a site number; their list ops compose together.
struct Node {
    const Layer* layer;
    const PrimSpec* spec;
    const LayerStack* stack;
    bool arc;  // reached through a reference, payload or variant of the prim or an ancestor
    // Site numbers come from new_site and start at 1, so 0 never names a site. visit_children
    // relies on this.
    std::uint64_t site;
};

// A reference or payload with the layer that authored it (its asset path is relative to that).
struct AuthoredArc {
    Arc arc;
    // This is the node whose spec authored the arc. arc_targets resolves a relative asset path
    // against that node's layer and uses its layer stack for an internal arc.
    const Node* from;
};

// The NUL separator keeps pairs apart that would otherwise run together, such as ("ab","c") and
// ("a","bc").
std::string arc_key(const Arc& a) { return a.asset + '\0' + a.prim; }

// The list op of every spec of a site composed, weakest spec first (linear in the items, through
// their keys).
std::vector<AuthoredArc> compose_arcs(std::span<const Node> site, ArcListOp PrimSpec::*member) {
    // out and keys stay index-aligned. Every edit below changes both together, and all comparisons
    // go through the key strings.
    std::vector<AuthoredArc> out;
    std::vector<std::string> keys;  // parallel to out
    // This is a stable in-place compaction: kept entries slide down in their original order and
    // the tail is trimmed.
    auto keep_if = [&](auto&& keep) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (!keep(keys[i])) continue;
            if (n != i) {
                out[n] = std::move(out[i]);
                keys[n] = std::move(keys[i]);
            }
            ++n;
        }
        out.resize(n);
        keys.resize(n);
    };
    auto key_set = [](const std::vector<Arc>& arcs) {
        std::unordered_set<std::string> set;
        for (const Arc& a : arcs) set.insert(arc_key(a));
        return set;
    };
    // site lists the strongest spec first, so walking it in reverse lets each stronger spec's list
    // op edit the result of the weaker ones.
    for (auto it = site.rbegin(); it != site.rend(); ++it) {
        const ArcListOp& op = it->spec->*member;
        if (op.empty()) continue;
        // Items of one list, without repeats and without those in `skip`.
        auto distinct = [&](const std::vector<Arc>& arcs, const std::unordered_set<std::string>& skip) {
            std::vector<std::pair<AuthoredArc, std::string>> items;
            std::unordered_set<std::string> seen;
            for (const Arc& a : arcs) {
                std::string k = arc_key(a);
                if (skip.count(k) == 0 && seen.insert(k).second) items.push_back({{a, &*it}, std::move(k)});
            }
            return items;
        };
        // An explicit list discards everything the weaker specs produced and becomes the whole
        // result.
        if (op.is_explicit) {
            out.clear();
            keys.clear();
            for (auto& [arc, key] : distinct(op.explicit_items, {})) {
                out.push_back(arc);
                keys.push_back(std::move(key));
            }
            continue;
        }
        // Within one op the steps run as delete, add-if-missing, prepend, append, then reorder.
        // For example, a weaker spec adding [A,B] and a stronger one prepending [B] yields [B,A].
        // A still stronger spec deleting A then yields [B].
        const auto deleted = key_set(op.deleted);
        keep_if([&](const std::string& k) { return deleted.count(k) == 0; });
        // present is taken after deletion, so an item both deleted and added by the same op comes
        // back at the end.
        const std::unordered_set<std::string> present(keys.begin(), keys.end());
        for (auto& [arc, key] : distinct(op.added, present)) {
            out.push_back(arc);
            keys.push_back(std::move(key));
        }
        // Prepended items are first removed wherever they are, then placed in front in their
        // listed order, ahead of everything else.
        if (!op.prepended.empty()) {
            auto front = distinct(op.prepended, {});
            std::unordered_set<std::string> moved;
            for (const auto& f : front) moved.insert(f.second);
            keep_if([&](const std::string& k) { return moved.count(k) == 0; });
            std::vector<AuthoredArc> merged;
            std::vector<std::string> merged_keys;
            for (auto& [arc, key] : front) {
                merged.push_back(arc);
                merged_keys.push_back(std::move(key));
            }
            merged.insert(merged.end(), out.begin(), out.end());
            merged_keys.insert(merged_keys.end(), keys.begin(), keys.end());
            out = std::move(merged);
            keys = std::move(merged_keys);
        }
        if (!op.appended.empty()) {
            auto back = distinct(op.appended, {});
            std::unordered_set<std::string> moved;
            for (const auto& b : back) moved.insert(b.second);
            keep_if([&](const std::string& k) { return moved.count(k) == 0; });
            for (auto& [arc, key] : back) {
                out.push_back(arc);
                keys.push_back(std::move(key));
            }
        }
        // Reordering reuses apply_ordering on the keys. Ordered items that are not present are
        // ignored, and unnamed items keep their position relative to the named ones before them.
        if (!op.ordered.empty()) {
            std::vector<std::string> ordered_keys;
            for (const Arc& a : op.ordered) ordered_keys.push_back(arc_key(a));
            const std::vector<std::string_view> items(keys.begin(), keys.end());
            const std::vector<std::string_view> ordering(ordered_keys.begin(), ordered_keys.end());
            std::vector<AuthoredArc> sorted;
            std::vector<std::string> sorted_keys;
            for (const std::size_t k : apply_ordering(items, ordering)) {
                sorted.push_back(out[k]);
                sorted_keys.push_back(keys[k]);
            }
            out = std::move(sorted);
            keys = std::move(sorted_keys);
        }
    }
    return out;
}

// A resolved attribute value and where it came from.
struct Resolved {
    const Layer* layer = nullptr;
    const AttrSpec* attr = nullptr;
    ValueRef value;
    std::string_view interpolation;
    // present means a non-blocked value was found. The interpolation can be filled in even when no
    // value was found.
    bool present() const { return attr != nullptr; }
};

// One mesh definition in its own space: triangles, and per-corner normals and st when present.
struct LocalMesh {
    std::vector<Vec3> points;
    std::vector<Triangle> triangles;
    std::vector<Vec3> normals;
    std::vector<CornerUv> uvs;
};

// One instance of a local mesh with its world matrix. Several placements may point to the same
// cached LocalMesh.
struct Placement {
    const LocalMesh* mesh;
    Mat4 world;
};

class StageReader {
public:
    StageReader(const SceneLimits& limits) : limits_(limits) {}

    // The steps run in this order: adopt the root, build its layer stack, treat every layer's
    // pseudo-root as one site, and visit from identity. Only then are unsupported kinds collected
    // and the instances merged.
    Result<LoadedMesh, MeshIoError> run(std::unique_ptr<Layer> root_layer, SceneInfo* info) {
        const Layer* root = adopt(std::move(root_layer));
        auto stack = layer_stack(root);
        if (!stack) return unexpected(stack.error());
        std::vector<Node> nodes;
        const std::uint64_t site = new_site();
        for (const Layer* l : (*stack)->layers) nodes.push_back({l, l->root, *stack, false, site});
        if (auto st = visit_children(nodes, Mat4{}, false, 0); !st) return unexpected(st.error());
        // Collecting after traversal includes layers opened through sublayers and arcs, not just
        // the root.
        for (const auto& entry : layers_) {
            for (const std::string& kind : entry.second->unsupported) note(kind);
        }
        auto merged = merge();
        if (!merged) return unexpected(merged.error());
        // Warnings are printed only after a successful merge, one line per kind, because note
        // keeps each kind once.
        for (const std::string& kind : unsupported_) write_stderr(fmt::format("  warning: USD: {} not supported; ignored\n", kind));
        if (info != nullptr) {
            info->mesh_instances = placements_.size();
            info->distinct_meshes = meshes_.size();
            info->nodes = prims_;
            info->unsupported = unsupported_;
        }
        return merged;
    }

private:
    const SceneLimits& limits_;
    // Owns every layer read. The key is the canonical absolute path, so one file reached through
    // different relative paths is loaded once.
    std::map<std::string, std::unique_ptr<Layer>> layers_;  // by absolute path
    std::vector<std::unique_ptr<LayerStack>> stacks_;
    // One layer stack per root layer. Every arc to that layer shares the stack object, and nodes
    // compare stacks by pointer.
    std::map<const Layer*, const LayerStack*> stack_of_;
    // Caches null results too, so a missing path is looked up once per layer.
    std::map<std::pair<const Layer*, std::string>, const PrimSpec*> path_cache_;
    // The key holds the ten resolved AttrSpec pointers that local_mesh reads, with null where an
    // attribute is absent.
    std::map<std::array<const void*, 10>, std::unique_ptr<LocalMesh>> meshes_;
    std::vector<Placement> placements_;
    std::vector<std::string> unsupported_;
    std::uint64_t prims_ = 0;
    std::uint64_t sites_ = 0;

    // Pre-increment makes the first site 1, keeping 0 free as "no site".
    std::uint64_t new_site() { return ++sites_; }
    // Running totals per placement, so an instanced mesh counts once per instance against the
    // limits.
    std::uint64_t vertices_ = 0, triangles_ = 0;

    // Keeps each kind once, in the order it was first met.
    void note(const std::string& kind) {
        if (std::find(unsupported_.begin(), unsupported_.end(), kind) == unsupported_.end()) unsupported_.push_back(kind);
    }

    // A layer without a path gets the key "<memory>". If a layer already holds the key, the
    // existing one is kept and the one passed in is released when this function returns.
    const Layer* adopt(std::unique_ptr<Layer> layer) {
        std::error_code ec;
        auto key = std::filesystem::weakly_canonical(std::filesystem::absolute(layer->path, ec), ec).string();
        if (layer->path.empty()) key = "<memory>";
        auto& slot = layers_[key];
        if (!slot) slot = std::move(layer);
        return slot.get();
    }

    // The layer named by `asset` from `from`'s folder; nothing (with a noted kind) when it cannot
    // be opened as a local USD file.
    Result<const Layer*, MeshIoError> open(const Layer* from, const std::string& asset) {
        // An in-memory root has no folder to resolve against, so it follows no files, just as when
        // limits disable following.
        if (!limits_.follow_files || from->path.empty()) {
            note("asset paths outside the file");
            return static_cast<const Layer*>(nullptr);
        }
        // A "://" is taken as a URL-like asset path for a resolver. A NUL could not be a file
        // path.
        if (asset.find("://") != std::string::npos || asset.find('\0') != std::string::npos) {
            note("asset resolvers (non-file asset paths)");
            return static_cast<const Layer*>(nullptr);
        }
        const std::filesystem::path p = std::filesystem::path(asset).is_absolute() ? std::filesystem::path(asset)
                                                                                  : from->path.parent_path() / asset;
        const auto kind = format_for_path(p);
        if (kind != FormatKind::Usda && kind != FormatKind::Usdc) {
            note("references to files that are not USD layers");
            return static_cast<const Layer*>(nullptr);
        }
        std::error_code ec;
        const auto key = std::filesystem::weakly_canonical(std::filesystem::absolute(p, ec), ec).string();
        // The cache is checked before the file test, so a layer already loaded (including the
        // root) is reused without touching the disk again.
        if (const auto it = layers_.find(key); it != layers_.end()) return static_cast<const Layer*>(it->second.get());
        if (!names_regular_file(p)) {
            note("asset paths that name no regular file");
            return static_cast<const Layer*>(nullptr);
        }
        // The layer limit is checked before reading, so a file that references many distinct files
        // fails with an error rather than loading them all.
        if (layers_.size() >= limits_.max_layers) return unexpected(parse_error("too many layers"));
        auto layer = read_layer(p);
        if (!layer) return unexpected(layer.error());
        auto& slot = layers_[key];
        slot = std::move(*layer);
        return static_cast<const Layer*>(slot.get());
    }

    // The layer and its sublayers, strongest first; a sublayer already in the stack is skipped.
    Result<const LayerStack*, MeshIoError> layer_stack(const Layer* root) {
        // Stacks are cached per root layer, so a layer referenced many times builds its sublayer
        // stack once.
        if (const auto it = stack_of_.find(root); it != stack_of_.end()) return it->second;
        auto stack = std::make_unique<LayerStack>();
        if (auto st = add_sublayers(*stack, root, 0); !st) return unexpected(st.error());
        const LayerStack* out = stack.get();
        stacks_.push_back(std::move(stack));
        stack_of_[root] = out;
        return out;
    }

    Status<MeshIoError> add_sublayers(LayerStack& stack, const Layer* layer, int depth) {
        // A layer already in the stack is skipped. This ends sublayer cycles and keeps each layer
        // at its first, strongest position.
        if (std::find(stack.layers.begin(), stack.layers.end(), layer) != stack.layers.end()) return std::monostate{};
        if (depth > limits_.max_sublayer_depth) return unexpected(parse_error("sublayers nested too deeply"));
        stack.layers.push_back(layer);
        for (const std::string& asset : layer->sublayers) {
            auto sub = open(layer, asset);
            if (!sub) return unexpected(sub.error());
            // Null means the asset could not be opened; the kind was already noted, so the
            // sublayer is simply left out.
            if (*sub != nullptr) {
                if (auto st = add_sublayers(stack, *sub, depth + 1); !st) return st;
            }
        }
        return std::monostate{};
    }

    const PrimSpec* find(const Layer* layer, const std::string& path) {
        const auto key = std::make_pair(layer, path);
        // Repeated arcs and variant bodies look up the same paths, and the cache avoids walking
        // the spec tree again.
        if (const auto it = path_cache_.find(key); it != path_cache_.end()) return it->second;
        const PrimSpec* found = layer->find(path);
        path_cache_.emplace(key, found);
        return found;
    }

    // Appends the target nodes of a reference or payload authored by `from`: one new site.
    Status<MeshIoError> arc_targets(const Node& from, const Arc& arc, std::vector<Node>& out) {
        const LayerStack* stack = from.stack;
        // An empty asset is an internal arc: it targets a path in the authoring node's own layer
        // stack.
        if (!arc.asset.empty()) {
            auto layer = open(from.layer, arc.asset);
            if (!layer) return unexpected(layer.error());
            if (*layer == nullptr) return std::monostate{};
            auto s = layer_stack(*layer);
            if (!s) return unexpected(s.error());
            stack = *s;
        }
        std::string path = arc.prim;
        // Without a prim path, the target is the default prim of the stack's strongest layer. For
        // example, defaultPrim "Asset" gives "/Asset".
        if (path.empty()) {
            const Layer* top = stack->layers.front();
            if (top->default_prim.empty()) {
                note("references without a prim path to layers without a defaultPrim");
                return std::monostate{};
            }
            path = "/" + top->default_prim;
        }
        // Paths with '{' name a variant and paths with '.' name a property; neither is followed.
        if (path.find('{') != std::string::npos || path.find('.') != std::string::npos) {
            note("references to variant or property paths");
            return std::monostate{};
        }
        // All specs at the path across the target stack's layers share one new site, so their own
        // list ops compose together when expanded.
        const std::uint64_t site = new_site();
        for (const Layer* l : stack->layers) {
            if (const PrimSpec* spec = find(l, path)) out.push_back({l, spec, stack, true, site});
        }
        return std::monostate{};
    }

    // The strongest variant selection for `set` among the prim's opinions so far.
    static std::optional<std::string_view> selection(const std::vector<Node>& index, std::string_view set) {
        // index is in strength order, so the first opinion naming the set wins.
        for (const Node& o : index) {
            for (const auto& [s, v] : o.spec->variant_selection) {
                if (s == set) return std::string_view(v);
            }
        }
        return std::nullopt;
    }

    // Inserts at `at` the opinions of one site and everything its arcs bring, in strength order:
    // the site's specs (strongest layer first), the selected variants, the references, then the
    // payloads, each expanded the same way. References and payloads are the list ops of all the
    // site's specs composed. A variant selection may come from any opinion of the prim, also
    // from a reference or from another variant's body, so variant sets are resolved last and
    // again as long as new opinions select more. Returns the number of nodes inserted.
    Result<std::size_t, MeshIoError> expand(const std::vector<Node>& site, std::vector<Node>& index, std::size_t at,
                                            std::vector<const PrimSpec*>& chain, int depth) {
        // depth counts nested arcs and variants from this prim's first expansion.
        if (depth > limits_.max_arc_depth) return unexpected(parse_error("references nested too deeply"));
        for (const Node& n : site) {
            // chain holds the specs on the current expansion path. Meeting one again means an arc
            // leads back into itself, so this site adds nothing.
            if (std::find(chain.begin(), chain.end(), n.spec) != chain.end()) {
                note("cyclic references");
                return std::size_t{0};
            }
        }
        // The limit counts the opinions already gathered for this prim plus this site, bounding
        // the work on one prim no matter how arcs fan out.
        if (index.size() + site.size() > 4096) return unexpected(parse_error("too many opinions on one prim"));
        const std::size_t chain_size = chain.size();
        for (const Node& n : site) chain.push_back(n.spec);
        index.insert(index.begin() + static_cast<std::ptrdiff_t>(at), site.begin(), site.end());
        std::size_t inserted = site.size();
        // variants_at is fixed before arcs expand, so variant bodies later land between the site's
        // own specs and its references. That makes them stronger than references and payloads.
        const std::size_t variants_at = at + inserted;

        // References expand before payloads. Each expansion is inserted after everything inserted
        // so far, so later arcs come out weaker.
        for (ArcListOp PrimSpec::*member : {&PrimSpec::references, &PrimSpec::payloads}) {
            for (const AuthoredArc& a : compose_arcs(site, member)) {
                std::vector<Node> targets;
                if (auto st = arc_targets(*a.from, a.arc, targets); !st) return unexpected(st.error());
                if (targets.empty()) continue;
                // The targets form a new site. Recursing expands their own arcs and variants in
                // place, and the returned count moves the insert point past them.
                auto n = expand(targets, index, at + inserted, chain, depth + 1);
                if (!n) return n;
                inserted += *n;
            }
        }

        std::vector<std::string_view> sets;
        for (const Node& n : site) {
            for (const auto& [set, variants] : n.spec->variant_sets) {
                if (std::find(sets.begin(), sets.end(), set) == sets.end()) sets.push_back(set);
            }
        }
        std::size_t next_variant = variants_at;
        // Each pass resolves every set that now has a selection and removes it. A new body may
        // select a remaining set, so passes repeat until one makes no progress. Sets never
        // selected are left unresolved.
        for (bool progress = true; progress && !sets.empty();) {
            progress = false;
            for (auto it = sets.begin(); it != sets.end();) {
                // The search covers the whole index, including bodies and arcs inserted earlier in
                // this loop.
                const auto selected = selection(index, *it);
                if (!selected) {
                    ++it;
                    continue;
                }
                // The selected variant's body in each layer of the site: a site of its own.
                std::vector<Node> bodies;
                const std::uint64_t body_site = new_site();
                for (const Node& n : site) {
                    for (const auto& [set, variants] : n.spec->variant_sets) {
                        if (set != *it) continue;
                        for (const auto& [name, body] : variants) {
                            if (name == *selected) bodies.push_back({n.layer, body, n.stack, true, body_site});
                        }
                    }
                }
                it = sets.erase(it);
                progress = true;
                // A selection naming no variant in any layer still removes the set, so it is not
                // retried forever.
                if (bodies.empty()) continue;
                auto n = expand(bodies, index, next_variant, chain, depth + 1);
                if (!n) return n;
                // Later resolved bodies go after earlier ones and are therefore weaker. inserted
                // keeps the total count for the caller.
                next_variant += *n;
                inserted += *n;
            }
        }
        // Restoring the chain lets sibling arcs reach the same spec without being mistaken for a
        // cycle.
        chain.resize(chain_size);
        return inserted;
    }

    // Pass 0 takes the strongest default value, and pass 1 runs only when no default was found,
    // taking the strongest earliest time sample.
    Resolved attribute(const std::vector<Node>& nodes, string_view name) const {
        Resolved r;
        for (int pass = 0; pass < 2 && !r.present(); ++pass) {
            for (const Node& n : nodes) {
                const AttrSpec* a = n.spec->attribute(name);
                if (a == nullptr) continue;
                const ValueRef& v = pass == 0 ? a->value : a->first_sample;
                // A blocked value ends the pass without looking at weaker opinions. With a blocked
                // default, time samples are still searched in pass 1.
                if (v.kind == ValueRef::Kind::Blocked) break;
                if (!v.present()) continue;
                r = {n.layer, a, v, {}};
                break;
            }
        }
        // Interpolation is taken from the strongest spec that authors one, independent of which
        // spec supplied the value.
        for (const Node& n : nodes) {
            const AttrSpec* a = n.spec->attribute(name);
            if (a != nullptr && !a->interpolation.empty()) {
                r.interpolation = a->interpolation;
                break;
            }
        }
        return r;
    }

    // The prim's local transform; `reset` when its ops begin with !resetXformStack!.
    Mat4 local_transform(const std::vector<Node>& nodes, bool& reset) {
        reset = false;
        Mat4 local;
        const Resolved order = attribute(nodes, "xformOpOrder");
        if (!order.present()) return local;
        std::vector<std::string> ops = order.layer->tokens(order.value);
        // Only the last reset counts, and everything listed before it is dropped.
        const auto last_reset = std::find(ops.rbegin(), ops.rend(), "!resetXformStack!");
        if (last_reset != ops.rend()) {
            reset = true;
            // For example, [xformOp:a, !resetXformStack!, xformOp:b] becomes [xformOp:b].
            // last_reset.base() points just past the reset token.
            ops.erase(ops.begin(), last_reset.base());
        }
        // Ops listed first are applied last: local = op[n-1] ... op[0] for row vectors.
        for (const std::string& listed : ops) {
            string_view name = listed;
            // "!invert!xformOp:translate" reads the plain op's attribute and then uses its
            // inverse.
            const bool invert = name.substr(0, 8) == "!invert!";
            if (invert) name.remove_prefix(8);
            auto op = op_matrix(nodes, name);
            if (!op) {
                note("malformed xformOps (taken as identity)");
                continue;
            }
            if (invert) {
                auto inv = inverse(*op);
                if (!inv) {
                    note("malformed xformOps (taken as identity)");
                    continue;
                }
                op = *inv;
            }
            // For [translate, rotateZ] the loop makes local = R T, so p R T rotates first and
            // translates last.
            local = *op * local;
        }
        return local;
    }

    std::optional<Mat4> op_matrix(const std::vector<Node>& nodes, string_view name) {
        // The type is the part after "xformOp:" up to the next colon. For example,
        // "xformOp:rotateXYZ:spin" gives "rotateXYZ".
        if (name.substr(0, 8) != "xformOp:") return std::nullopt;
        string_view type = name.substr(8);
        type = type.substr(0, type.find(':'));
        const Resolved value = attribute(nodes, name);
        if (!value.present()) return std::nullopt;
        auto reals = value.layer->reals(value.value);
        if (!reals) return std::nullopt;
        const std::vector<double>& v = reals->values;
        Mat4 m;
        if (type == "translate" && v.size() == 3) {
            m.m[3][0] = v[0], m.m[3][1] = v[1], m.m[3][2] = v[2];
        } else if (type == "scale" && v.size() == 3) {
            m.m[0][0] = v[0], m.m[1][1] = v[1], m.m[2][2] = v[2];
        } else if ((type == "rotateX" || type == "rotateY" || type == "rotateZ") && v.size() == 1) {
            // type[6] is the axis letter: 'X' gives 0, 'Y' gives 1, 'Z' gives 2.
            m = axis_rotation(type[6] - 'X', v[0]);
        } else if (type.size() == 9 && type.substr(0, 6) == "rotate" && v.size() == 3) {
            // rotateABC: about A first, then B, then C.
            for (int i = 0; i < 3; ++i) {
                // Letters other than X, Y or Z fail the op. Each axis takes the component of v
                // with its own index, and the product applies the first letter first. For example,
                // rotateZYX (10,20,30) turns 30 degrees about Z, then 20 about Y, then 10 about X.
                const int axis = type[static_cast<std::size_t>(6 + i)] - 'X';
                if (axis < 0 || axis > 2) return std::nullopt;
                m = m * axis_rotation(axis, v[static_cast<std::size_t>(axis)]);
            }
        } else if (type == "orient" && v.size() == 4) {
            m = quat_rotation(v[0], v[1], v[2], v[3]);
        } else if (type == "transform" && v.size() == 16) {
            // The 16 values fill the matrix row-major, so a translation is read from values 12 to
            // 14.
            for (int i = 0; i < 16; ++i) (&m.m[0][0])[i] = v[static_cast<std::size_t>(i)];
        } else {
            return std::nullopt;
        }
        // A non-finite entry makes the whole op malformed, so it is noted and skipped rather than
        // poisoning every world position below.
        for (int i = 0; i < 16; ++i) {
            if (!std::isfinite((&m.m[0][0])[i])) return std::nullopt;
        }
        return m;
    }

    // Composes the children of the prim whose (expanded) nodes are given and visits each. Child
    // names compose from the weakest opinion to the strongest: new names are appended and each
    // spec's `reorder nameChildren` is applied over what is weaker. Each child's opinions keep the
    // strength order of their parents'; the children of one parent site form one child site.
    Status<MeshIoError> visit_children(const std::vector<Node>& nodes, const Mat4& world, bool instance, int depth) {
        // names holds composed child order and index maps each name to its position. Both are
        // rebuilt together whenever a reorder applies.
        std::vector<string_view> names;
        detail::FlatMap<string_view, std::size_t, std::hash<string_view>> index;
        for (auto n = nodes.rbegin(); n != nodes.rend(); ++n) {
            // Opinions not reached through an arc are skipped for an instance.
            if (instance && !n->arc) continue;  // an instance takes its descendants from its arcs only
            for (const PrimSpec* c : n->spec->children) {
                if (index.emplace(c->name, names.size()).second) names.push_back(c->name);
            }
            // A spec's reorder runs after its own new names are appended, so it orders its own
            // children together with every weaker one.
            if (!n->spec->child_order.empty() && names.size() > 1) {
                const std::vector<string_view> ordering(n->spec->child_order.begin(), n->spec->child_order.end());
                std::vector<string_view> sorted;
                for (const std::size_t k : apply_ordering(names, ordering)) sorted.push_back(names[k]);
                names = std::move(sorted);
                for (std::size_t k = 0; k < names.size(); ++k) index[names[k]] = k;
            }
        }
        std::vector<std::vector<Node>> child_nodes(names.size());
        // Per name, the parent site its current child site belongs to, and that child site.
        std::vector<std::uint64_t> parent_site(names.size(), 0), child_site(names.size(), 0);
        // Nodes of one site are contiguous, so a child's site changes only when its parent's site
        // does. For example, two layers of one site give one child site for child "A".
        for (const Node& n : nodes) {
            if (instance && !n.arc) continue;
            for (const PrimSpec* c : n.spec->children) {
                const std::size_t k = index.find(c->name)->second;
                if (parent_site[k] != n.site) {
                    parent_site[k] = n.site;
                    child_site[k] = new_site();
                }
                child_nodes[k].push_back({n.layer, c, n.stack, n.arc, child_site[k]});
            }
        }
        // child_nodes follows the composed name order, so children are visited and placed in that
        // order.
        for (auto& initial : child_nodes) {
            if (auto st = visit(initial, world, depth + 1); !st) return st;
        }
        return std::monostate{};
    }

    Status<MeshIoError> visit(const std::vector<Node>& initial, const Mat4& parent_world, int depth) {
        // depth counts prim nesting along composed namespace, not arc nesting.
        if (depth > kMaxNesting) return unexpected(parse_error("prims nested too deeply"));
        // Every composed prim counts, including the inactive and invisible ones skipped below.
        if (++prims_ > limits_.max_prims) return unexpected(parse_error("too many prims in the composed scene"));
        std::vector<Node> nodes;
        std::vector<const PrimSpec*> chain;
        // Consecutive nodes with the same site number form one site, and each is expanded in turn
        // at the end of nodes.
        for (std::size_t first = 0; first < initial.size();) {
            std::size_t last = first + 1;
            while (last < initial.size() && initial[last].site == initial[first].site) ++last;
            const std::vector<Node> site(initial.begin() + static_cast<std::ptrdiff_t>(first),
                                         initial.begin() + static_cast<std::ptrdiff_t>(last));
            if (auto n = expand(site, nodes, nodes.size(), chain, 0); !n) return unexpected(n.error());
            first = last;
        }
        Specifier specifier = Specifier::Over;
        std::string_view type_name;
        std::optional<bool> active, instanceable;
        // Nodes are strongest first. The first non-over specifier wins, the type name is the first
        // non-empty one, and active and instanceable come from the first spec authoring them.
        for (const Node& n : nodes) {
            if (specifier == Specifier::Over && n.spec->specifier != Specifier::Over) specifier = n.spec->specifier;
            if (type_name.empty()) type_name = n.spec->type_name;
            if (!active) active = n.spec->active;
            if (!instanceable) instanceable = n.spec->instanceable;
        }
        // Undefined (over only), abstract (class), inactive and invisible prims are skipped
        // with their descendants.
        if (specifier != Specifier::Def || !active.value_or(true)) return std::monostate{};
        // Only the resolved token "invisible" hides the prim; any other or unreadable value leaves
        // it visible.
        if (const Resolved vis = attribute(nodes, "visibility"); vis.present()) {
            if (vis.layer->token(vis.value) == std::optional<std::string>("invisible")) return std::monostate{};
        }
        Mat4 world = parent_world;
        // Typeless prims (the empty name) and the listed kinds keep their parent's world and
        // ignore their xformOps.
        if (std::find(std::begin(kNotXformable), std::end(kNotXformable), type_name) == std::end(kNotXformable)) {
            bool reset = false;
            const Mat4 local = local_transform(nodes, reset);
            // A reset drops the parent's transform, so the prim's local matrix becomes its world
            // matrix.
            world = reset ? local : local * parent_world;
        }
        // Meshes with the same authored attributes share one LocalMesh; each occurrence adds a
        // placement with its own world.
        if (type_name == "Mesh") {
            auto mesh = local_mesh(nodes);
            if (!mesh) return unexpected(mesh.error());
            placements_.push_back({*mesh, world});
            vertices_ += (*mesh)->points.size();
            triangles_ += (*mesh)->triangles.size();
            // The totals grow per placement, so a heavily instanced small mesh can still exceed
            // the limits.
            if (vertices_ > limits_.max_vertices) return unexpected(MeshIoError::too_large("vertex", vertices_, limits_.max_vertices));
            if (triangles_ > limits_.max_triangles) return unexpected(MeshIoError::too_large("triangle", triangles_, limits_.max_triangles));
        } else if (std::find(std::begin(kOtherGeometry), std::end(kOtherGeometry), type_name) != std::end(kOtherGeometry)) {
            // Other geometry is recorded as a kind such as "Sphere prims". The prim's children are
            // still visited.
            note(fmt::format("{} prims", type_name));
        }
        // An instanceable prim passes instance = true, so its children compose only from arc
        // opinions.
        return visit_children(nodes, world, instanceable.value_or(false), depth);
    }

    // Per-corner values of a primvar: `arity` reals per element, spread by its interpolation
    // (and its indices, when given) over the face-vertex list. Empty when absent or malformed.
    Result<std::vector<double>, MeshIoError> corner_values(const std::vector<Node>& nodes, string_view name, std::size_t arity,
                                                           const std::vector<std::int64_t>& counts,
                                                           const std::vector<std::int64_t>& indices, std::size_t points,
                                                           string_view default_interpolation) {
        // An empty result means absent or malformed, and the caller then stores no normals or st
        // for this mesh.
        std::vector<double> out;
        const Resolved r = attribute(nodes, name);
        if (!r.present()) return out;
        auto reals = r.layer->reals(r.value);
        if (!reals) return unexpected(reals.error());
        // A value count not divisible by arity cannot split into elements.
        if (reals->values.size() % arity != 0) {
            note("malformed normals or st (ignored)");
            return out;
        }
        const std::size_t elements = reals->values.size() / arity;
        std::vector<std::int64_t> element_index;
        // "<name>:indices", when present, maps each lookup to an element.
        const Resolved idx = attribute(nodes, std::string(name) + ":indices");
        if (idx.present()) {
            auto ints = idx.layer->ints(idx.value);
            if (!ints) return unexpected(ints.error());
            element_index = std::move(*ints);
        }
        string_view interpolation = r.interpolation.empty() ? default_interpolation : r.interpolation;
        // With indices, the element count is the indexed lookups; without, it is the values
        // themselves.
        const std::size_t lookups = element_index.empty() ? elements : element_index.size();
        // Without an authored interpolation, the count tells.
        if (r.interpolation.empty()) {
            // Take a cube with 6 quads, 8 points and 24 corners. 24 lookups mean faceVarying, 8
            // mean vertex and 6 mean uniform. Any other count keeps the caller's default.
            if (lookups == indices.size()) interpolation = "faceVarying";
            else if (lookups == points) interpolation = "vertex";
            else if (lookups == counts.size()) interpolation = "uniform";
        }
        // There is one arity-sized slot per face-vertex corner, in the same order as
        // faceVertexIndices.
        out.resize(indices.size() * arity);
        std::size_t corner = 0;
        for (std::size_t f = 0; f < counts.size(); ++f) {
            for (std::int64_t j = 0; j < counts[f]; ++j, ++corner) {
                std::uint64_t which;
                if (interpolation == "faceVarying") which = corner;
                else if (interpolation == "vertex" || interpolation == "varying") which = static_cast<std::uint64_t>(indices[corner]);
                else if (interpolation == "uniform") which = f;
                else which = 0;  // constant
                // For indexed primvars, `which` picks an index entry first, and that entry picks
                // the element.
                if (!element_index.empty()) {
                    if (which >= element_index.size()) return std::vector<double>{};
                    const std::int64_t e = element_index[static_cast<std::size_t>(which)];
                    if (e < 0) {
                        note("malformed normals or st (ignored)");
                        return std::vector<double>{};
                    }
                    which = static_cast<std::uint64_t>(e);
                }
                if (which >= elements) {
                    note("malformed normals or st (ignored)");
                    return std::vector<double>{};
                }
                // Corner c's values land at out[c*arity ...]. local_mesh later reads them by the
                // same corner numbers.
                for (std::size_t a = 0; a < arity; ++a) out[corner * arity + a] = reals->values[which * arity + a];
            }
        }
        return out;
    }

    Result<const LocalMesh*, MeshIoError> local_mesh(const std::vector<Node>& nodes) {
        // The array order matters: found[i] and key[i] are addressed by these positions below.
        const char* const names[] = {"points", "faceVertexCounts", "faceVertexIndices", "holeIndices", "orientation",
                                     "primvars:normals", "normals", "primvars:st", "primvars:normals:indices",
                                     "primvars:st:indices"};
        std::array<const void*, 10> key{};
        Resolved found[10];
        for (std::size_t i = 0; i < 10; ++i) {
            found[i] = attribute(nodes, names[i]);
            // key records which specs supplied each value, so it identifies the mesh data without
            // reading any arrays.
            key[i] = found[i].attr;
        }
        // An authored attribute holds the same values wherever it is used (an instanced prototype,
        // a referenced asset): one local mesh per combination of authored attributes.
        if (const auto it = meshes_.find(key); it != meshes_.end()) return static_cast<const LocalMesh*>(it->second.get());
        auto mesh = std::make_unique<LocalMesh>();
        auto reals_of = [&](const Resolved& r) -> Result<std::vector<double>, MeshIoError> {
            if (!r.present()) return std::vector<double>{};
            auto v = r.layer->reals(r.value);
            if (!v) return unexpected(v.error());
            return std::move(v->values);
        };
        auto ints_of = [&](const Resolved& r) -> Result<std::vector<std::int64_t>, MeshIoError> {
            if (!r.present()) return std::vector<std::int64_t>{};
            return r.layer->ints(r.value);
        };
        auto points = reals_of(found[0]);
        if (!points) return unexpected(points.error());
        // A trailing one or two values cannot form a point.
        if (points->size() % 3 != 0) return unexpected(parse_error("points must hold three values per point"));
        auto counts = ints_of(found[1]);
        if (!counts) return unexpected(counts.error());
        auto indices = ints_of(found[2]);
        if (!indices) return unexpected(indices.error());
        auto holes = ints_of(found[3]);
        if (!holes) return unexpected(holes.error());
        // The orientation only counts when it resolves to "leftHanded"; any other token keeps the
        // winding.
        const bool left_handed =
            found[4].present() && found[4].layer->token(found[4].value) == std::optional<std::string>("leftHanded");

        mesh->points.resize(points->size() / 3);
        for (std::size_t i = 0; i < mesh->points.size(); ++i) mesh->points[i] = {(*points)[3 * i], (*points)[3 * i + 1], (*points)[3 * i + 2]};
        auto fan = fan_triangulate(std::span<const std::int64_t>(*counts), std::span<const std::int64_t>(*indices));
        if (!fan) return unexpected(fan.error());
        // Indices are checked against the point count after triangulation, so later code may index
        // points without checks.
        for (const Triangle& t : *fan) {
            for (const std::uint32_t v : t) {
                if (v >= mesh->points.size()) return unexpected(parse_error("faceVertexIndices out of range"));
            }
        }
        // primvars:normals is preferred when both are authored.
        const bool has_normals = found[5].present() || found[6].present();
        std::vector<double> normals, uvs;
        if (has_normals) {
            auto n = corner_values(nodes, found[5].present() ? "primvars:normals" : "normals", 3, *counts, *indices,
                                   mesh->points.size(), "vertex");
            if (!n) return unexpected(n.error());
            normals = std::move(*n);
        }
        if (found[7].present()) {
            auto st = corner_values(nodes, "primvars:st", 2, *counts, *indices, mesh->points.size(), "vertex");
            if (!st) return unexpected(st.error());
            uvs = std::move(*st);
        }
        // Hole indices outside the face range are ignored.
        std::vector<bool> hole(counts->size(), false);
        for (const std::int64_t h : *holes) {
            if (h >= 0 && static_cast<std::uint64_t>(h) < hole.size()) hole[static_cast<std::size_t>(h)] = true;
        }
        // Triangles of the faces that are not holes, with their face-vertex corners.
        std::size_t tri = 0, corner = 0;
        for (std::size_t f = 0; f < counts->size(); ++f) {
            const auto n = static_cast<std::size_t>((*counts)[f]);
            // Faces with fewer than three corners give no triangles. tri advances even for hole
            // faces, so it stays the index into fan for the face's j-th triangle.
            for (std::size_t j = 1; j + 1 < n; ++j, ++tri) {
                if (hole[f]) continue;
                // These are the fan's corners in face-vertex numbering, used to pick each
                // triangle's per-corner normals and st.
                std::size_t c[3] = {corner, corner + j, corner + j + 1};
                Triangle t = (*fan)[tri];
                // Swapping the second and third vertex reverses the winding. The corners swap too,
                // so normals and uvs stay with their vertices.
                if (left_handed) {
                    std::swap(t[1], t[2]);
                    std::swap(c[1], c[2]);
                }
                mesh->triangles.push_back(t);
                for (const std::size_t k : c) {
                    if (!normals.empty()) mesh->normals.push_back({normals[3 * k], normals[3 * k + 1], normals[3 * k + 2]});
                    if (!uvs.empty()) mesh->uvs.push_back({static_cast<float>(uvs[2 * k]), static_cast<float>(uvs[2 * k + 1])});
                }
            }
            corner += n;
        }
        const LocalMesh* out = mesh.get();
        meshes_.emplace(key, std::move(mesh));
        return out;
    }

    // Places every instance in world space and joins them.
    Result<LoadedMesh, MeshIoError> merge() {
        // When any instance carries normals or st, every output triangle gets them, filled in for
        // meshes that lack them.
        const bool any_normals = std::any_of(placements_.begin(), placements_.end(), [](const Placement& p) { return !p.mesh->normals.empty(); });
        const bool any_uvs = std::any_of(placements_.begin(), placements_.end(), [](const Placement& p) { return !p.mesh->uvs.empty(); });
        // Prefix sums give each placement its output slice. For meshes with 4 and 8 points,
        // vertex_at is [0,4,12].
        std::vector<std::uint64_t> vertex_at(placements_.size() + 1, 0), triangle_at(placements_.size() + 1, 0);
        for (std::size_t i = 0; i < placements_.size(); ++i) {
            vertex_at[i + 1] = vertex_at[i] + placements_[i].mesh->points.size();
            triangle_at[i + 1] = triangle_at[i] + placements_[i].mesh->triangles.size();
        }
        // Instancing multiplies what a small file describes: a scene larger than memory is refused
        // before its arrays are allocated.
        require_memory(vertex_at.back() * sizeof(Vec3) + triangle_at.back() * sizeof(Triangle) +
                           (any_normals ? 3 * triangle_at.back() * sizeof(Vec3) : 0) +
                           (any_uvs ? 3 * triangle_at.back() * sizeof(CornerUv) : 0),
                       fmt::format("the scene ({} vertices and {} triangles in world space)", vertex_at.back(),
                                   triangle_at.back()));
        std::vector<Vec3> positions(static_cast<std::size_t>(vertex_at.back()));
        std::vector<Triangle> triangles(static_cast<std::size_t>(triangle_at.back()));
        std::vector<Vec3> normals(any_normals ? 3 * triangles.size() : 0);
        std::vector<CornerUv> uvs(any_uvs ? 3 * triangles.size() : 0);
        // Each placement writes only its own slice of positions, triangles, normals and uvs, as
        // given by the prefix sums.
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, placements_.size(), 16), [&](const tbb::blocked_range<std::size_t>& range) {
            for (std::size_t i = range.begin(); i != range.end(); ++i) {
                const Placement& p = placements_[i];
                const auto& m = p.world.m;
                Vec3* pos = positions.data() + vertex_at[i];
                for (const Vec3& q : p.mesh->points) {
                    // Each point is the row (x,y,z,1) times the world matrix, with w from the
                    // fourth column.
                    double x = q.x * m[0][0] + q.y * m[1][0] + q.z * m[2][0] + m[3][0];
                    double y = q.x * m[0][1] + q.y * m[1][1] + q.z * m[2][1] + m[3][1];
                    double z = q.x * m[0][2] + q.y * m[1][2] + q.z * m[2][2] + m[3][2];
                    const double w = q.x * m[0][3] + q.y * m[1][3] + q.z * m[2][3] + m[3][3];
                    // w equal to 1 leaves an affine result as it is. w of 0 is also left
                    // undivided, avoiding a division by zero.
                    if (w != 1.0 && w != 0.0) x /= w, y /= w, z /= w;
                    *pos++ = {x, y, z};
                }
                // A mirroring transform flips winding, so order swaps corners 1 and 2 to keep
                // faces facing outward in world space.
                const bool mirrored = det3(p.world) < 0;
                // base moves this mesh's local vertex indices into its slice of the joined
                // positions.
                const auto base = static_cast<std::uint32_t>(vertex_at[i]);
                const std::size_t t0 = static_cast<std::size_t>(triangle_at[i]);
                // Normals go through the inverse-transpose of the linear part: n' = n (M^-1)^T.
                Mat4 normal_matrix;
                // Translation and the projective column are cleared first, so only the 3x3 part is
                // inverted.
                if (any_normals) {
                    Mat4 linear = p.world;
                    linear.m[3][0] = linear.m[3][1] = linear.m[3][2] = 0;
                    linear.m[0][3] = linear.m[1][3] = linear.m[2][3] = 0;
                    linear.m[3][3] = 1;
                    // If the linear part is singular, normal_matrix stays identity and normals
                    // pass through untransformed.
                    if (auto inv = inverse(linear)) {
                        for (int r = 0; r < 3; ++r)
                            for (int c = 0; c < 3; ++c) normal_matrix.m[r][c] = inv->m[c][r];
                    }
                }
                for (std::size_t t = 0; t < p.mesh->triangles.size(); ++t) {
                    const Triangle& src = p.mesh->triangles[t];
                    Triangle& dst = triangles[t0 + t];
                    int order[3] = {0, 1, 2};
                    if (mirrored) std::swap(order[1], order[2]);
                    for (int c = 0; c < 3; ++c) dst[static_cast<std::size_t>(c)] = base + src[static_cast<std::size_t>(order[c])];
                    for (int c = 0; c < 3; ++c) {
                        // from is the source corner after any mirroring swap; to is the output
                        // corner, so corner data follows its vertex.
                        const std::size_t from = 3 * t + static_cast<std::size_t>(order[c]);
                        const std::size_t to = 3 * (t0 + t) + static_cast<std::size_t>(c);
                        if (any_normals) {
                            Vec3 n;
                            if (!p.mesh->normals.empty()) {
                                const Vec3 a = p.mesh->normals[from];
                                const auto& k = normal_matrix.m;
                                n = {a.x * k[0][0] + a.y * k[1][0] + a.z * k[2][0], a.x * k[0][1] + a.y * k[1][1] + a.z * k[2][1],
                                     a.x * k[0][2] + a.y * k[1][2] + a.z * k[2][2]};
                            } else {
                                // A mesh without normals gets its faces' geometric normals.
                                const Vec3* w = positions.data();
                                // This reads only positions of this placement, written above in
                                // the same iteration, after the mirroring swap, so the normal
                                // follows the output winding.
                                n = cross(w[dst[1]] - w[dst[0]], w[dst[2]] - w[dst[0]]);
                            }
                            const double len = length(n);
                            // A zero or non-finite length leaves the normal unscaled rather than
                            // dividing by zero.
                            normals[to] = len > 0 && std::isfinite(len) ? n * (1.0 / len) : n;
                        }
                        // Meshes without st get (0,0) at every corner when some other instance has
                        // them.
                        if (any_uvs) uvs[to] = p.mesh->uvs.empty() ? CornerUv{0.0f, 0.0f} : p.mesh->uvs[from];
                    }
                }
            }
        });
        LoadedMesh out{Mesh(std::move(positions), std::move(triangles)), std::nullopt, std::nullopt};
        if (any_normals) out.corner_normals = std::move(normals);
        if (any_uvs) out.corner_uvs = std::move(uvs);
        return out;
    }
};

}  // namespace

Result<LoadedMesh, MeshIoError> read_scene(const std::filesystem::path& path, SceneInfo* info, const SceneLimits& limits) {
    // A path containing a NUL is refused before any file access, as an invalid argument.
    if (has_nul(path)) return unexpected(MeshIoError::io_error(std::make_error_code(std::errc::invalid_argument)));
    auto layer = read_layer(path);
    if (!layer) return unexpected(layer.error());
    return StageReader(limits).run(std::move(*layer), info);
}

Result<LoadedMesh, MeshIoError> read_scene_bytes(std::span<const unsigned char> bytes, SceneInfo* info,
                                                 const SceneLimits& limits) {
    auto layer = std::make_unique<Layer>();
    // Bytes starting with the eight-byte crate magic are parsed as a crate; everything else is
    // parsed as ASCII text.
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), crate::kMagic, 8) == 0) {
        if (auto st = parse_crate_layer(bytes, *layer); !st) return unexpected(st.error());
    } else {
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (auto st = parse_usda_layer(text, *layer); !st) return unexpected(st.error());
    }
    SceneLimits local = limits;
    // Bytes have no folder to resolve assets against, so sublayers and arcs to files are noted
    // instead of followed.
    local.follow_files = false;
    return StageReader(local).run(std::move(layer), info);
}

}  // namespace corvane::io::usd

namespace corvane::io {

Result<LoadedMesh, MeshIoError> read_usd_scene(const std::filesystem::path& path, SceneInfo* info) {
    // Calls read_scene with no limits argument, so its declared default limits apply.
    return usd::read_scene(path, info);
}

}  // namespace corvane::io
