// read_gltf_scene: every mesh instance of a glTF scene in world space. The node hierarchy of the
// default scene is walked once to list the instances (mesh, world matrix); each triangle primitive
// is decoded once (plain, quantized, meshopt- or draco-compressed), then every instance is placed
// into exactly reserved output arrays in one pass.
#include <sys/mman.h>

#include <draco/compression/decode.h>
#include <meshoptimizer.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/cancel.hpp"
#include "core/memory.hpp"
#include "core/log.hpp"
#include "io/gltf_document.hpp"
#include "io/gltf_scene_model.hpp"
#include "io/scene.hpp"

namespace corvane::io {
namespace {

using gltf::AccessorData;
using gltf::ByteSpan;
using gltf::import_error;

// Hierarchies deeper than this, or that expand to more node or mesh instances, are refused: real
// scenes stay far below all three, and a hostile document that shares nodes between parents could
// otherwise expand exponentially. Each mesh instance keeps its world matrix until the output is
// filled, so its cap also bounds that memory (about 140 MB).
constexpr std::size_t kMaxNodeDepth = 1024;
constexpr std::uint64_t kMaxNodeInstances = std::uint64_t{1} << 22;
constexpr std::uint64_t kMaxMeshInstances = std::uint64_t{1} << 20;

// Required extensions this reader applies (or that touch only materials and images, which it does
// not use).
bool is_supported_extension(std::string_view name) {
    static constexpr std::string_view kApplied[] = {"KHR_mesh_quantization", "KHR_draco_mesh_compression",
                                                    "EXT_meshopt_compression"};
    for (std::string_view a : kApplied) {
        if (name == a) return true;
    }
    static constexpr std::string_view kAppearanceOnly[] = {"KHR_materials_", "KHR_texture_", "EXT_texture_"};
    for (std::string_view prefix : kAppearanceOnly) {
        if (name.substr(0, prefix.size()) == prefix) return true;
    }
    return false;
}

// Asks the kernel to back a large new output array with huge pages where it allows that only on
// request: first touching it then takes one page fault per 2 MiB instead of per 4 KiB, which is
// most of the cost of filling fresh memory. Only whole huge pages inside the array are advised.
template <class T>
void advise_huge_pages(const std::vector<T>& v) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
    const std::uintptr_t end = begin + v.capacity() * sizeof(T);
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = end & ~(kHuge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)v;
#endif
}

// Column-major 4×4 matrix, as glTF stores node matrices.
using Mat4 = std::array<double, 16>;

constexpr Mat4 kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

Mat4 multiply(const Mat4& a, const Mat4& b) {
    Mat4 r{};
    for (int col = 0; col < 4; ++col) {
        for (int row = 0; row < 4; ++row) {
            double s = 0;
            for (int k = 0; k < 4; ++k) s += a[static_cast<std::size_t>(k * 4 + row)] * b[static_cast<std::size_t>(col * 4 + k)];
            r[static_cast<std::size_t>(col * 4 + row)] = s;
        }
    }
    return r;
}

// The node's local transform: its matrix, or translation · rotation · scale.
Mat4 local_transform(const gltf::Node& node) {
    if (node.has_matrix) return node.matrix;
    const std::array<double, 3>& t = node.translation;
    const std::array<double, 3>& s = node.scale;
    std::array<double, 4> q = node.rotation;
    // Stored rotations are unit quaternions up to rounding; normalising keeps the rotation free
    // of an unintended scale.
    const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (len > 0 && std::isfinite(len)) {
        for (double& c : q) c /= len;
    }
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    const double r[9] = {1 - 2 * (y * y + z * z), 2 * (x * y + z * w),     2 * (x * z - y * w),
                         2 * (x * y - z * w),     1 - 2 * (x * x + z * z), 2 * (y * z + x * w),
                         2 * (x * z + y * w),     2 * (y * z - x * w),     1 - 2 * (x * x + y * y)};
    Mat4 m{};
    for (int col = 0; col < 3; ++col) {
        for (int row = 0; row < 3; ++row) {
            m[static_cast<std::size_t>(col * 4 + row)] = r[col * 3 + row] * s[static_cast<std::size_t>(col)];
        }
    }
    m[12] = t[0];
    m[13] = t[1];
    m[14] = t[2];
    m[15] = 1;
    return m;
}

// One decoded triangle primitive in its own space: per-vertex data and three local indices per
// triangle, every index below the vertex count.
struct Geometry {
    std::vector<std::array<float, 3>> positions;
    std::vector<std::array<float, 3>> normals;  // empty, or one per vertex
    std::vector<CornerUv> uvs;                  // empty, or one per vertex
    std::vector<std::uint32_t> indices;
};

// One primitive of one mesh instance, with where its data go in the output.
struct Placement {
    std::uint32_t geometry;
    std::uint32_t instance;
    std::uint64_t first_vertex;
    std::uint64_t first_triangle;
};

struct Instance {
    std::size_t mesh;
    Mat4 world;
};

class SceneReader {
public:
    SceneReader(const gltf::Document& model, bool corner_attributes, std::vector<GltfPrimitiveRange>* ranges = nullptr)
        : model_(model), corner_attributes_(corner_attributes), ranges_(ranges) {}

    Result<LoadedMesh, MeshIoError> read(SceneInfo* info);

private:
    Status<MeshIoError> check_extensions();
    Status<MeshIoError> collect_instances();
    Result<int, MeshIoError> geometry_of(std::size_t mesh, std::size_t primitive);
    Result<std::optional<Geometry>, MeshIoError> decode(const gltf::Primitive& prim);
    Result<std::optional<Geometry>, MeshIoError> decode_draco(const gltf::Primitive& prim);
    Result<std::optional<ByteSpan>, MeshIoError> view_bytes(std::int64_t view);
    Result<std::optional<AccessorData>, MeshIoError> accessor(std::int64_t index, int type);
    Result<std::optional<AccessorData>, MeshIoError> sparse_accessor(std::size_t index, int type);
    Result<std::optional<AccessorData>, MeshIoError> attribute(const std::optional<std::int64_t>& index, int type);
    void note_unsupported(std::string what);

    const gltf::Document& model_;
    const bool corner_attributes_;
    std::vector<GltfPrimitiveRange>* ranges_;
    std::vector<Instance> instances_;
    std::uint64_t nodes_visited_ = 0;
    std::vector<Geometry> geometries_;
    // geometry_ids_[mesh][primitive]: index into geometries_, -1 for a primitive that gives no
    // triangles, -2 before it is decoded.
    std::vector<std::vector<int>> geometry_ids_;
    // Buffer views decoded from EXT_meshopt_compression, by view index (empty when not decoded).
    std::vector<std::vector<unsigned char>> decoded_views_;
    std::vector<char> view_decoded_;
    // Sparse accessors applied to their base, by accessor index (built when sparse_built_ is set).
    std::vector<std::vector<unsigned char>> sparse_data_;
    std::vector<char> sparse_built_;
    std::vector<std::string> unsupported_;
};

void SceneReader::note_unsupported(std::string what) {
    if (std::find(unsupported_.begin(), unsupported_.end(), what) != unsupported_.end()) return;
    log_line(fmt::format("  warning: glTF: {} not applied\n", what));
    unsupported_.push_back(std::move(what));
}

Status<MeshIoError> SceneReader::check_extensions() {
    for (const std::string& name : model_.extensions_required) {
        if (!is_supported_extension(name)) {
            return unexpected(import_error(fmt::format("required extension {} is not supported", name)));
        }
    }
    for (const std::string& name : model_.extensions_used) {
        if (name == "EXT_mesh_gpu_instancing") note_unsupported("EXT_mesh_gpu_instancing (instances per node)");
    }
    return std::monostate{};
}

// Walks the default scene (or every root node when there is none) depth first, listing each node
// that names a mesh with its world matrix.
Status<MeshIoError> SceneReader::collect_instances() {
    const std::size_t node_count = model_.nodes.size();
    std::vector<std::int64_t> roots;
    if (model_.default_scene >= 0) {
        if (static_cast<std::uint64_t>(model_.default_scene) >= model_.scenes.size()) {
            return unexpected(import_error(fmt::format("default scene {} does not exist", model_.default_scene)));
        }
        const auto listed = model_.nodes_of(model_.scenes[static_cast<std::size_t>(model_.default_scene)]);
        roots.assign(listed.begin(), listed.end());
    } else {
        std::vector<char> is_child(node_count, 0);
        for (const std::int64_t c : model_.children) {
            if (c >= 0 && static_cast<std::uint64_t>(c) < node_count) is_child[static_cast<std::size_t>(c)] = 1;
        }
        for (std::size_t i = 0; i < node_count; ++i) {
            if (!is_child[i]) roots.push_back(static_cast<std::int64_t>(i));
        }
    }

    // An explicit stack of (node, parent's world matrix); a node's children are pushed in reverse
    // so they are visited in document order. `on_path` marks the ancestors of the node being
    // visited: meeting one again is a cycle.
    struct Frame {
        std::int64_t node;
        std::size_t depth;
        Mat4 parent;
        bool leaving;
    };
    std::vector<Frame> stack;
    std::vector<char> on_path(node_count, 0);
    for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack.push_back({*it, 0, kIdentity, false});
    CancelTicker ticker;
    while (!stack.empty()) {
        ticker.tick();
        const Frame f = stack.back();
        stack.pop_back();
        if (f.node < 0 || static_cast<std::uint64_t>(f.node) >= node_count) {
            return unexpected(import_error(fmt::format("node {} does not exist", f.node)));
        }
        const auto index = static_cast<std::size_t>(f.node);
        if (f.leaving) {
            on_path[index] = 0;
            continue;
        }
        if (on_path[index]) return unexpected(import_error(fmt::format("node {} is its own ancestor", f.node)));
        if (f.depth >= kMaxNodeDepth) {
            return unexpected(import_error(fmt::format("node hierarchy deeper than {} levels", kMaxNodeDepth)));
        }
        if (++nodes_visited_ > kMaxNodeInstances) {
            return unexpected(import_error(fmt::format("node hierarchy expands to more than {} nodes", kMaxNodeInstances)));
        }
        const gltf::Node& node = model_.nodes[index];
        const Mat4 world = multiply(f.parent, local_transform(node));
        if (node.mesh >= 0) {
            if (static_cast<std::uint64_t>(node.mesh) >= model_.meshes.size()) {
                return unexpected(import_error(fmt::format("node {} names mesh {}, which does not exist", f.node, node.mesh)));
            }
            if (instances_.size() == kMaxMeshInstances) {
                return unexpected(import_error(fmt::format("more than {} mesh instances", kMaxMeshInstances)));
            }
            instances_.push_back({static_cast<std::size_t>(node.mesh), world});
        }
        on_path[index] = 1;
        stack.push_back({f.node, f.depth, f.parent, true});
        const auto children = model_.children_of(node);
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            stack.push_back({*it, f.depth + 1, world, false});
        }
    }
    return std::monostate{};
}

// The bytes of a buffer view, decoded first when it is meshopt-compressed. Nothing when the view
// or its buffer does not exist or the view lies outside its buffer.
Result<std::optional<ByteSpan>, MeshIoError> SceneReader::view_bytes(std::int64_t view_number) {
    using Out = std::optional<ByteSpan>;
    if (view_number < 0 || static_cast<std::uint64_t>(view_number) >= model_.views.size()) return Out();
    const auto view_index = static_cast<std::size_t>(view_number);
    const gltf::BufferView& view = model_.views[view_index];
    if (!view.meshopt.valid()) {
        if (view.buffer < 0 || static_cast<std::uint64_t>(view.buffer) >= model_.buffers.size()) return Out();
        const ByteSpan bytes = model_.buffers[static_cast<std::size_t>(view.buffer)];
        if (view.byte_offset > bytes.size() || view.byte_length > bytes.size() - view.byte_offset) return Out();
        return Out(bytes.subspan(view.byte_offset, view.byte_length));
    }

    if (!view_decoded_[view_index]) {
        // {buffer, byteOffset, byteLength, byteStride, count, mode, filter}: the compressed bytes
        // and the shape of the view they decode to.
        const json::Ref e = view.meshopt;
        auto number = [&](const char* key, double fallback) {
            const json::Ref v = e[key];
            return v.is_number() ? v.number() : fallback;
        };
        auto text = [&](const char* key, const char* fallback) {
            const json::Ref v = e[key];
            return v.is_string() ? v.string() : std::string(fallback);
        };
        const auto fail = [&](const char* why) {
            return unexpected(import_error(fmt::format("EXT_meshopt_compression: buffer view {}: {}", view_index, why)));
        };
        const double buffer = number("buffer", -1), offset = number("byteOffset", 0), length = number("byteLength", -1);
        const double stride = number("byteStride", 0), count = number("count", -1);
        const std::string mode = text("mode", ""), filter = text("filter", "NONE");
        if (!(buffer >= 0 && buffer < static_cast<double>(model_.buffers.size())) || !(offset >= 0) ||
            !(length >= 0) || !(count >= 0) || !(stride >= 1 && stride <= 256)) {
            return fail("invalid extension fields");
        }
        const ByteSpan source = model_.buffers[static_cast<std::size_t>(buffer)];
        if (offset > static_cast<double>(source.size()) || length > static_cast<double>(source.size()) - offset) {
            return fail("compressed data outside its buffer");
        }
        const auto src = source.data() + static_cast<std::size_t>(offset);
        const auto src_size = static_cast<std::size_t>(length);
        const auto n = static_cast<std::size_t>(count);
        const auto element = static_cast<std::size_t>(stride);
        // The codecs cannot expand their input more than about 64-fold (attributes: two header
        // bits per 16 bytes) or 3-fold in index count: a larger claim is refused before anything
        // is allocated for it.
        if (static_cast<double>(n) * static_cast<double>(element) > 64.0 * static_cast<double>(src_size) + 4096.0) {
            return fail("declared size beyond what its compressed data can hold");
        }
        std::vector<unsigned char>& out = decoded_views_[view_index];
        out.resize(n * element);
        int rc = -1;
        if (mode == "ATTRIBUTES") {
            if (element % 4 != 0) return fail("attribute stride not a multiple of 4");
            rc = meshopt_decodeVertexBuffer(out.data(), n, element, src, src_size);
            if (rc == 0 && filter != "NONE") {
                if (filter == "OCTAHEDRAL" && (element == 4 || element == 8)) {
                    meshopt_decodeFilterOct(out.data(), n, element);
                } else if (filter == "QUATERNION" && element == 8) {
                    meshopt_decodeFilterQuat(out.data(), n, element);
                } else if (filter == "EXPONENTIAL" && element % 4 == 0) {
                    meshopt_decodeFilterExp(out.data(), n, element);
                } else {
                    return fail("unknown filter or filter stride");
                }
            }
        } else if (mode == "TRIANGLES" || mode == "INDICES") {
            if (element != 2 && element != 4) return fail("index stride not 2 or 4");
            if (mode == "TRIANGLES") {
                if (n % 3 != 0) return fail("index count not a multiple of 3");
                rc = meshopt_decodeIndexBuffer(out.data(), n, element, src, src_size);
            } else {
                rc = meshopt_decodeIndexSequence(out.data(), n, element, src, src_size);
            }
        } else {
            return fail("unknown mode");
        }
        if (rc != 0) return fail("malformed compressed data");
        view_decoded_[view_index] = 1;
    }
    const std::vector<unsigned char>& bytes = decoded_views_[view_index];
    if (view.byte_offset > bytes.size() || view.byte_length > bytes.size()) return Out();
    return Out(ByteSpan(bytes.data(), view.byte_length));
}

// The accessor's elements. Nothing when the accessor cannot be read (the primitive is then
// skipped, as by read_gltf).
Result<std::optional<AccessorData>, MeshIoError> SceneReader::accessor(std::int64_t index, int type) {
    using Out = std::optional<AccessorData>;
    if (index < 0 || static_cast<std::uint64_t>(index) >= model_.accessors.size()) return Out();
    const gltf::Accessor& a = model_.accessors[static_cast<std::size_t>(index)];
    if (a.sparse) return sparse_accessor(static_cast<std::size_t>(index), type);
    auto bytes = view_bytes(a.view);
    if (!bytes) return unexpected(bytes.error());
    if (!*bytes) return Out();
    return gltf::locate_in_view(a.shape, type, (*bytes)->data(), (*bytes)->size(),
                                model_.views[static_cast<std::size_t>(a.view)].byte_stride);
}

// A sparse accessor: its base elements (those of its buffer view, or zeros without one) with the
// elements named by its sparse indices replaced by its sparse values, built once into packed
// storage. A base that cannot be read makes the accessor unreadable, as for a plain one; sparse
// indices or values that do not fit, or an index past the accessor's count, are refused.
Result<std::optional<AccessorData>, MeshIoError> SceneReader::sparse_accessor(std::size_t index, int type) {
    using Out = std::optional<AccessorData>;
    const gltf::Accessor& a = model_.accessors[index];
    const gltf::AccessorShape& shape = a.shape;
    const std::size_t csize = gltf::component_size(shape.component_type);
    const auto components = static_cast<std::size_t>(gltf::components_of(type));
    if (shape.type != type || csize == 0 || components == 0) return Out();
    const std::size_t element = csize * components;
    const std::size_t count = shape.count;
    AccessorData out;
    out.count = count;
    out.stride = element;
    out.component_type = shape.component_type;
    out.components = static_cast<int>(components);
    out.normalized = shape.normalized;
    if (sparse_built_[index]) {
        out.data = sparse_data_[index].data();
        return Out(out);
    }
    const auto fail = [&](const char* why) {
        return unexpected(import_error(fmt::format("sparse accessor {}: {}", index, why)));
    };

    // Without a base, nothing in the file backs the accessor's count: it may not claim more than
    // the document's buffers could plausibly describe.
    std::optional<AccessorData> base;
    if (a.view >= 0) {
        auto bytes = view_bytes(a.view);
        if (!bytes) return unexpected(bytes.error());
        if (!*bytes) return Out();
        base = gltf::locate_in_view(shape, type, (*bytes)->data(), (*bytes)->size(),
                                    model_.views[static_cast<std::size_t>(a.view)].byte_stride);
        if (!base) return Out();
    } else {
        std::uint64_t held = 0;
        for (const ByteSpan b : model_.buffers) held += b.size();
        if (count > (64 * held + 65536) / element) return fail("count beyond what the document can hold");
    }

    const gltf::SparseAccessor& sp = *a.sparse;
    if (sp.count < 0 || static_cast<std::uint64_t>(sp.count) > count) return fail("sparse count out of range");
    if (sp.indices_offset < 0 || sp.values_offset < 0) return fail("negative byte offset");
    if (sp.indices_component_type > 0xFFFF || !gltf::is_index_type(static_cast<int>(sp.indices_component_type))) {
        return fail("indices not of an unsigned integer type");
    }
    // The indices and values, packed in their views.
    const gltf::AccessorShape idx_shape{gltf::kTypeScalar, static_cast<int>(sp.indices_component_type),
                                        static_cast<std::size_t>(sp.count), static_cast<std::size_t>(sp.indices_offset), false};
    const gltf::AccessorShape value_shape{type, shape.component_type, static_cast<std::size_t>(sp.count),
                                          static_cast<std::size_t>(sp.values_offset), shape.normalized};
    auto idx_bytes = view_bytes(sp.indices_view);
    if (!idx_bytes) return unexpected(idx_bytes.error());
    auto value_bytes = view_bytes(sp.values_view);
    if (!value_bytes) return unexpected(value_bytes.error());
    if (!*idx_bytes || !*value_bytes) return fail("indices or values outside their buffer");
    const auto indices = gltf::locate_in_view(idx_shape, gltf::kTypeScalar, (*idx_bytes)->data(), (*idx_bytes)->size(), 0);
    const auto values = gltf::locate_in_view(value_shape, type, (*value_bytes)->data(), (*value_bytes)->size(), 0);
    if (!indices || !values) return fail("indices or values outside their buffer view");

    std::vector<unsigned char>& data = sparse_data_[index];
    data.assign(count * element, 0);
    if (base) {
        for (std::size_t i = 0; i < count; ++i) std::memcpy(data.data() + i * element, base->data + i * base->stride, element);
    }
    for (std::size_t k = 0; k < indices->count; ++k) {
        const std::uint32_t i = gltf::index_at(*indices, k);
        if (i >= count) return fail("index past the accessor's count");
        std::memcpy(data.data() + std::size_t{i} * element, values->data + k * element, element);
    }
    sparse_built_[index] = 1;
    out.data = data.data();
    return Out(out);
}

Result<std::optional<AccessorData>, MeshIoError> SceneReader::attribute(const std::optional<std::int64_t>& index,
                                                                        int type) {
    if (!index) return std::optional<AccessorData>();
    return accessor(*index, type);
}

MeshIoError index_out_of_range() { return import_error("vertex index out of range"); }

Result<std::optional<Geometry>, MeshIoError> SceneReader::decode(const gltf::Primitive& prim) {
    using Out = std::optional<Geometry>;
    if (prim.mode != gltf::kModeTriangles) return Out();
    if (prim.draco.valid()) return decode_draco(prim);
    auto pos = attribute(prim.position, gltf::kTypeVec3);
    if (!pos) return unexpected(pos.error());
    if (!*pos) return Out();
    std::optional<AccessorData> indices;
    if (prim.indices >= 0) {
        auto located = accessor(prim.indices, gltf::kTypeScalar);
        if (!located) return unexpected(located.error());
        if (!*located || !gltf::is_index_type((*located)->component_type)) return Out();
        indices = *located;
    }
    Result<std::optional<AccessorData>, MeshIoError> normal = std::optional<AccessorData>();
    Result<std::optional<AccessorData>, MeshIoError> uv = std::optional<AccessorData>();
    if (corner_attributes_) {
        normal = attribute(prim.normal, gltf::kTypeVec3);
        if (!normal) return unexpected(normal.error());
        uv = attribute(prim.texcoord, gltf::kTypeVec2);
        if (!uv) return unexpected(uv.error());
    }

    const AccessorData& p = **pos;
    if (p.count > kMaxVertices) return unexpected(MeshIoError::too_large("vertex", p.count, kMaxVertices));
    const std::size_t corner_count = indices ? indices->count / 3 * 3 : p.count / 3 * 3;
    if (corner_count / 3 > kMaxTriangles) {
        return unexpected(MeshIoError::too_large("triangle", corner_count / 3, kMaxTriangles));
    }
    Geometry g;
    g.positions.resize(p.count);
    CancelTicker ticker;  // a primitive can hold millions of vertices and corners
    for (std::size_t i = 0; i < p.count; ++i) {
        ticker.tick();
        const Vec3 v = gltf::vec3_at(p, i);
        g.positions[i] = {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
    }
    g.indices.resize(corner_count);
    for (std::size_t k = 0; k < corner_count; ++k) {
        ticker.tick();
        const std::uint32_t j = indices ? gltf::index_at(*indices, k) : static_cast<std::uint32_t>(k);
        if (j >= p.count) return unexpected(index_out_of_range());
        g.indices[k] = j;
    }
    // Attributes shorter than the positions leave the rest of the vertices at zero.
    if (*normal) {
        const AccessorData& n = **normal;
        g.normals.assign(p.count, {0, 0, 0});
        for (std::size_t i = 0; i < std::min(n.count, p.count); ++i) {
            const Vec3 v = gltf::vec3_at(n, i);
            g.normals[i] = {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
        }
    }
    if (*uv) {
        const AccessorData& t = **uv;
        const std::size_t c = gltf::component_size(t.component_type);
        g.uvs.assign(p.count, {0, 0});
        for (std::size_t i = 0; i < std::min(t.count, p.count); ++i) {
            const unsigned char* at = t.data + i * t.stride;
            g.uvs[i] = {gltf::component(at, t.component_type, t.normalized),
                        gltf::component(at + c, t.component_type, t.normalized)};
        }
    }
    return Out(std::move(g));
}

// A KHR_draco_mesh_compression primitive: {bufferView, attributes: {name: draco attribute id}}.
// The draco stream holds the connectivity and the named attributes, already dequantized.
Result<std::optional<Geometry>, MeshIoError> SceneReader::decode_draco(const gltf::Primitive& prim) {
    const auto fail = [](std::string why) {
        return unexpected(import_error("KHR_draco_mesh_compression: " + why));
    };
    const json::Ref view_value = prim.draco["bufferView"];
    const json::Ref attributes = prim.draco["attributes"];
    if (!view_value.is_number() || !attributes.is_object()) return fail("invalid extension fields");
    const double view_number = view_value.number();
    if (!(view_number >= 0 && view_number < static_cast<double>(model_.views.size()))) {
        return fail("buffer view does not exist");
    }
    const gltf::BufferView& view = model_.views[static_cast<std::size_t>(view_number)];
    if (view.buffer < 0 || static_cast<std::uint64_t>(view.buffer) >= model_.buffers.size()) {
        return fail("buffer does not exist");
    }
    const ByteSpan bytes = model_.buffers[static_cast<std::size_t>(view.buffer)];
    if (view.byte_offset > bytes.size() || view.byte_length > bytes.size() - view.byte_offset) {
        return fail("compressed data outside its buffer");
    }
    // No POSITION in the primitive: nothing to place, as for an uncompressed one.
    if (!prim.position) return std::optional<Geometry>();

    draco::DecoderBuffer buffer;
    buffer.Init(reinterpret_cast<const char*>(bytes.data() + view.byte_offset), view.byte_length);
    draco::Decoder decoder;
    auto decoded = decoder.DecodeMeshFromBuffer(&buffer);
    if (!decoded.ok()) return fail(decoded.status().error_msg_string());
    const std::unique_ptr<draco::Mesh> mesh = std::move(decoded).value();
    if (!mesh) return fail("no mesh decoded");

    const std::size_t n = mesh->num_points();
    const std::size_t t = mesh->num_faces();
    if (n > kMaxVertices) return unexpected(MeshIoError::too_large("vertex", n, kMaxVertices));
    if (t > kMaxTriangles) return unexpected(MeshIoError::too_large("triangle", t, kMaxTriangles));
    auto draco_attribute = [&](const char* name) -> const draco::PointAttribute* {
        const json::Ref id = attributes[name];
        if (!id.is_number()) return nullptr;
        const double v = id.number();
        if (!(v >= 0 && v <= 4294967295.0)) return nullptr;
        return mesh->GetAttributeByUniqueId(static_cast<std::uint32_t>(v));
    };
    const draco::PointAttribute* position = draco_attribute("POSITION");
    if (position == nullptr) return fail("no POSITION attribute in the compressed data");
    const draco::PointAttribute* normal = corner_attributes_ ? draco_attribute("NORMAL") : nullptr;
    const draco::PointAttribute* uv = corner_attributes_ ? draco_attribute("TEXCOORD_0") : nullptr;

    Geometry g;
    g.positions.resize(n);
    if (normal != nullptr && prim.normal) g.normals.assign(n, {0, 0, 0});
    if (uv != nullptr && prim.texcoord) g.uvs.assign(n, {0, 0});
    for (std::size_t i = 0; i < n; ++i) {
        const draco::PointIndex point(static_cast<std::uint32_t>(i));
        float value[3] = {0, 0, 0};
        if (!position->ConvertValue<float>(position->mapped_index(point), 3, value)) {
            return fail("unreadable position");
        }
        g.positions[i] = {value[0], value[1], value[2]};
        if (!g.normals.empty() && normal->ConvertValue<float>(normal->mapped_index(point), 3, value)) {
            g.normals[i] = {value[0], value[1], value[2]};
        }
        if (!g.uvs.empty() && uv->ConvertValue<float>(uv->mapped_index(point), 2, value)) {
            g.uvs[i] = {value[0], value[1]};
        }
    }
    g.indices.resize(3 * t);
    for (std::size_t f = 0; f < t; ++f) {
        const draco::Mesh::Face& face = mesh->face(draco::FaceIndex(static_cast<std::uint32_t>(f)));
        for (std::size_t c = 0; c < 3; ++c) {
            const std::uint32_t j = face[c].value();
            if (j >= n) return unexpected(index_out_of_range());
            g.indices[3 * f + c] = j;
        }
    }
    return std::optional<Geometry>(std::move(g));
}

Result<int, MeshIoError> SceneReader::geometry_of(std::size_t mesh, std::size_t primitive) {
    int& id = geometry_ids_[mesh][primitive];
    if (id != -2) return id;
    auto decoded = decode(model_.meshes[mesh].primitives[primitive]);
    if (!decoded) return unexpected(decoded.error());
    if (!*decoded) {
        id = -1;
    } else {
        id = static_cast<int>(geometries_.size());
        geometries_.push_back(std::move(**decoded));
    }
    return id;
}

// The upper 3×3 of a world matrix, and the matrix that carries normals: the inverse transpose,
// taken as the cofactor matrix with the determinant's sign (the result is renormalised anyway).
struct Placer {
    double m[12];  // column-major 3×4: the linear part and the translation
    double n[9];   // normal matrix, column-major
    bool mirrored;

    explicit Placer(const Mat4& w) {
        for (int col = 0; col < 4; ++col) {
            for (int row = 0; row < 3; ++row) m[col * 3 + row] = w[static_cast<std::size_t>(col * 4 + row)];
        }
        const double a = m[0], b = m[3], c = m[6];  // row 0
        const double d = m[1], e = m[4], f = m[7];  // row 1
        const double g = m[2], h = m[5], i = m[8];  // row 2
        const double cof[9] = {e * i - f * h, -(d * i - f * g), d * h - e * g,   // row 0 of cofactors
                               -(b * i - c * h), a * i - c * g, -(a * h - b * g),  // row 1
                               b * f - c * e, -(a * f - c * d), a * e - b * d};  // row 2
        const double det = a * cof[0] + b * cof[1] + c * cof[2];
        mirrored = det < 0;
        const double sign = mirrored ? -1.0 : 1.0;
        // inverse transpose = cofactor matrix / det; stored column-major: n[col*3+row] = cof[row][col].
        for (int row = 0; row < 3; ++row) {
            for (int col = 0; col < 3; ++col) n[col * 3 + row] = sign * cof[row * 3 + col];
        }
    }

    Vec3 point(const std::array<float, 3>& p) const {
        const double x = p[0], y = p[1], z = p[2];
        return {m[0] * x + m[3] * y + m[6] * z + m[9], m[1] * x + m[4] * y + m[7] * z + m[10],
                m[2] * x + m[5] * y + m[8] * z + m[11]};
    }

    Vec3 normal(const std::array<float, 3>& v) const {
        const double x = v[0], y = v[1], z = v[2];
        const Vec3 r{n[0] * x + n[3] * y + n[6] * z, n[1] * x + n[4] * y + n[7] * z, n[2] * x + n[5] * y + n[8] * z};
        const double len = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z);
        if (!(len > 0) || !std::isfinite(len)) return {};
        return {r.x / len, r.y / len, r.z / len};
    }
};

Result<LoadedMesh, MeshIoError> SceneReader::read(SceneInfo* info) {
    if (auto s = check_extensions(); !s) return unexpected(s.error());
    if (auto s = collect_instances(); !s) return unexpected(s.error());

    geometry_ids_.resize(model_.meshes.size());
    for (std::size_t m = 0; m < model_.meshes.size(); ++m) geometry_ids_[m].assign(model_.meshes[m].primitives.size(), -2);
    decoded_views_.resize(model_.views.size());
    view_decoded_.assign(model_.views.size(), 0);
    sparse_data_.resize(model_.accessors.size());
    sparse_built_.assign(model_.accessors.size(), 0);

    // Every primitive of every instance, with its output offsets; the totals are checked against
    // the reader limits before anything is allocated for the output.
    std::vector<Placement> placements;
    std::uint64_t vertex_total = 0, triangle_total = 0;
    bool any_normals = false, any_uvs = false, any_primitive = false;
    CancelTicker ticker;
    for (std::size_t k = 0; k < instances_.size(); ++k) {
        const std::size_t mesh = instances_[k].mesh;
        for (std::size_t p = 0; p < model_.meshes[mesh].primitives.size(); ++p) {
            ticker.tick();
            auto id = geometry_of(mesh, p);
            if (!id) return unexpected(id.error());
            if (*id < 0) continue;
            const Geometry& g = geometries_[static_cast<std::size_t>(*id)];
            any_primitive = true;
            any_normals |= !g.normals.empty();
            any_uvs |= !g.uvs.empty();
            placements.push_back({static_cast<std::uint32_t>(*id), static_cast<std::uint32_t>(k), vertex_total,
                                  triangle_total});
            if (ranges_ != nullptr) {
                ranges_->push_back({static_cast<std::uint32_t>(mesh), static_cast<std::uint32_t>(p), vertex_total,
                                    g.positions.size(), triangle_total, g.indices.size() / 3});
            }
            vertex_total += g.positions.size();
            triangle_total += g.indices.size() / 3;
            if (vertex_total > kMaxVertices) return unexpected(MeshIoError::too_large("vertex", vertex_total, kMaxVertices));
            if (triangle_total > kMaxTriangles) {
                return unexpected(MeshIoError::too_large("triangle", triangle_total, kMaxTriangles));
            }
        }
    }
    if (!any_primitive) return unexpected(MeshIoError::obj_parse("no triangle meshes found in glTF"));

    // One pass in output order that writes every element once: the output arrays are new memory,
    // whose first touch (the page faults) costs as much as the writing itself, so they are
    // reserved rather than sized (which would write them twice) and filled by appending.
    // Instancing multiplies what a small file describes: a scene larger than memory is refused
    // before its arrays are allocated.
    require_memory(vertex_total * sizeof(Vec3) + triangle_total * sizeof(Triangle) +
                       (any_normals ? 3 * triangle_total * sizeof(Vec3) : 0) +
                       (any_uvs ? 3 * triangle_total * sizeof(CornerUv) : 0),
                   fmt::format("the scene ({} vertices and {} triangles in world space)", vertex_total,
                               triangle_total));
    LoadedMesh out;
    std::vector<Vec3>& positions = out.mesh.positions_mut();
    std::vector<Triangle>& triangles = out.mesh.indices_mut();
    positions.reserve(vertex_total);
    triangles.reserve(triangle_total);
    std::vector<Vec3>* normals = nullptr;
    std::vector<CornerUv>* uvs = nullptr;
    if (any_normals) (normals = &out.corner_normals.emplace())->reserve(3 * triangle_total);
    if (any_uvs) (uvs = &out.corner_uvs.emplace())->reserve(3 * triangle_total);
    advise_huge_pages(positions);
    advise_huge_pages(triangles);
    if (normals != nullptr) advise_huge_pages(*normals);
    if (uvs != nullptr) advise_huge_pages(*uvs);

    std::vector<Vec3> vertex_normals;  // the current instance's normals, per vertex
    for (const Placement& pl : placements) {
        ticker.tick();
        const Geometry& g = geometries_[pl.geometry];
        const Placer placer(instances_[pl.instance].world);
        const auto base = static_cast<std::uint32_t>(pl.first_vertex);
        for (const auto& p : g.positions) {
            ticker.tick();
            positions.push_back(placer.point(p));
        }
        // A mirrored instance swaps the last two corners of each triangle, so the winding stays
        // outward; its corner attributes move with them.
        const std::size_t c1 = placer.mirrored ? 2 : 1, c2 = placer.mirrored ? 1 : 2;
        const std::size_t t_count = g.indices.size() / 3;
        for (std::size_t t = 0; t < t_count; ++t) {
            ticker.tick();
            const std::uint32_t* j = g.indices.data() + 3 * t;
            triangles.push_back({j[0] + base, j[c1] + base, j[c2] + base});
        }
        if (normals != nullptr) {
            if (g.normals.empty()) {
                normals->insert(normals->end(), 3 * t_count, Vec3{});
            } else {
                vertex_normals.clear();
                for (const auto& n : g.normals) vertex_normals.push_back(placer.normal(n));
                for (std::size_t t = 0; t < t_count; ++t) {
                    const std::uint32_t* j = g.indices.data() + 3 * t;
                    normals->push_back(vertex_normals[j[0]]);
                    normals->push_back(vertex_normals[j[c1]]);
                    normals->push_back(vertex_normals[j[c2]]);
                }
            }
        }
        if (uvs != nullptr) {
            if (g.uvs.empty()) {
                uvs->insert(uvs->end(), 3 * t_count, CornerUv{0, 0});
            } else {
                for (std::size_t t = 0; t < t_count; ++t) {
                    const std::uint32_t* j = g.indices.data() + 3 * t;
                    uvs->push_back(g.uvs[j[0]]);
                    uvs->push_back(g.uvs[j[c1]]);
                    uvs->push_back(g.uvs[j[c2]]);
                }
            }
        }
    }

    if (info != nullptr) {
        info->mesh_instances = instances_.size();
        info->distinct_meshes = geometries_.size();
        info->nodes = nodes_visited_;
        info->unsupported = unsupported_;
    }
    return out;
}

}  // namespace

Result<LoadedMesh, MeshIoError> read_gltf_scene(const std::filesystem::path& path, SceneInfo* info,
                                                bool corner_attributes) {
    return read_gltf_scene_ranges(path, info, corner_attributes, nullptr);
}

Result<LoadedMesh, MeshIoError> read_gltf_scene_ranges(const std::filesystem::path& path, SceneInfo* info,
                                                       bool corner_attributes,
                                                       std::vector<GltfPrimitiveRange>* ranges) {
    auto document = gltf::read_document(path);
    if (!document) return unexpected(document.error());
    SceneReader reader(**document, corner_attributes, ranges);
    return reader.read(info);
}

}  // namespace corvane::io
