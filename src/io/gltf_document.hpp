// The glTF document as the scene reader reads it: parsed by our own JSON reader into just what
// placing meshes needs (scenes, nodes, meshes and primitives, accessors, buffer views, buffers
// and the extension lists), with the buffers' bytes in memory: the binary chunk of a GLB is used
// where the file is mapped, never copied. Internal to the file layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "io/file_bytes.hpp"
#include "io/gltf_common.hpp"
#include "io/json.hpp"
#include "io/mesh_io.hpp"

namespace corvane::io::gltf {

using ByteSpan = std::span<const unsigned char>;

struct SparseAccessor {
    std::int64_t count = 0;
    std::int64_t indices_view = -1;
    std::int64_t indices_offset = 0;
    std::int64_t indices_component_type = -1;
    std::int64_t values_view = -1;
    std::int64_t values_offset = 0;
};

struct Accessor {
    std::int64_t view = -1;  // -1: no buffer view (zeros, or only sparse values)
    AccessorShape shape;
    std::optional<SparseAccessor> sparse;
};

struct BufferView {
    std::int64_t buffer = -1;
    std::size_t byte_offset = 0;
    std::size_t byte_length = 0;
    std::size_t byte_stride = 0;
    json::Ref meshopt;  // the EXT_meshopt_compression object, when present
};

struct Primitive {
    std::int64_t mode = kModeTriangles;
    std::int64_t indices = -1;
    // The accessors of the attributes the reader uses; nothing when the attribute is absent.
    std::optional<std::int64_t> position, normal, texcoord;
    json::Ref draco;  // the KHR_draco_mesh_compression object, when present
};

struct Mesh {
    std::vector<Primitive> primitives;
};

struct Node {
    std::int64_t mesh = -1;
    std::uint32_t first_child = 0;  // into Document::children
    std::uint32_t child_count = 0;
    bool has_matrix = false;
    std::array<double, 16> matrix{};  // column-major, when has_matrix
    std::array<double, 3> translation{0, 0, 0};
    std::array<double, 4> rotation{0, 0, 0, 1};
    std::array<double, 3> scale{1, 1, 1};
};

struct Scene {
    std::uint32_t first_node = 0;  // into Document::scene_nodes
    std::uint32_t node_count = 0;
};

class Document {
public:
    std::vector<Node> nodes;
    std::vector<std::int64_t> children;  // every node's children, in node order
    std::vector<Scene> scenes;
    std::vector<std::int64_t> scene_nodes;
    std::int64_t default_scene = -1;
    std::vector<Mesh> meshes;
    std::vector<Accessor> accessors;
    std::vector<BufferView> views;
    std::vector<ByteSpan> buffers;  // each exactly its byteLength long
    std::vector<std::string> extensions_used, extensions_required;

    std::span<const std::int64_t> children_of(const Node& n) const {
        return std::span<const std::int64_t>(children).subspan(n.first_child, n.child_count);
    }
    std::span<const std::int64_t> nodes_of(const Scene& s) const {
        return std::span<const std::int64_t>(scene_nodes).subspan(s.first_node, s.node_count);
    }

    // What the spans and references above point into.
    std::optional<FileView> file;
    std::unique_ptr<json::Document> json;
    std::vector<std::vector<unsigned char>> owned;  // external files and data URIs
};

// Reads the document at the path with its buffers. The content, not the extension, decides
// between the JSON form and the binary container. A buffer of byteLength 0 and the fallback
// buffer of EXT_meshopt_compression hold no bytes (their data, if any, come from elsewhere);
// external buffers are read from files beside the document (only their byteLength bytes); data
// URIs are decoded. Images are not read. Errors: ObjParse "glTF: {}".
Result<std::unique_ptr<Document>, MeshIoError> read_document(const std::filesystem::path& path);

}  // namespace corvane::io::gltf
