// Reading a glTF document for the scene reader: the container, our own JSON parse, the members
// placing meshes needs, and the buffers.
#include "io/gltf_document.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <string_view>

namespace corvane::io::gltf {

namespace {

// Deepest nesting of arrays and objects a document may have; real documents stay far below it.
constexpr std::size_t kMaxJsonDepth = 256;

using json::Ref;

// Reads four bytes in the host's byte order. memcpy is used because chunk headers can sit at any
// offset that the JSON length produces, so the load may be unaligned.
std::uint32_t load_u32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// An optional integer member: its value when it is written as an integer, else nothing.
std::optional<std::int64_t> int_member(Ref obj, std::string_view key) { return obj[key].integer(); }

// Gives `fallback` when the member is absent or not written as an integer, so "mesh": "2" reads as
// -1, the same as having no mesh member.
std::int64_t int_or(Ref obj, std::string_view key, std::int64_t fallback) {
    return int_member(obj, key).value_or(fallback);
}

// A non-negative integer member; nothing when absent, of another type or negative.
std::optional<std::size_t> size_member(Ref obj, std::string_view key) {
    // Example: "byteOffset": -4 gives nothing, and the accessor reader then turns that into 0
    // through value_or.
    const auto v = int_member(obj, key);
    if (!v || *v < 0) return std::nullopt;
    return static_cast<std::size_t>(*v);
}

// An array of exactly N numbers.
template <std::size_t N>
bool numbers(Ref v, std::array<double, N>& out) {
    // The length is checked first, so got[i++] never runs past N.
    if (!v.is_array() || v.size() != N) return false;
    std::array<double, N> got{};
    std::size_t i = 0;
    bool ok = true;
    // Every element is still visited after a non-number, but out is written only when all N were
    // numbers. A partly numeric array therefore leaves the caller's defaults untouched.
    v.each([&](Ref e) {
        ok = ok && e.is_number();
        got[i++] = e.number();
    });
    if (ok) out = got;
    return ok;
}

// An array of integers appended to `out`; nothing appended unless every element is an integer.
bool integers(Ref v, std::vector<std::int64_t>& out) {
    if (!v.is_array()) return false;
    // start marks where this array's run begins, so a failure can be rolled back to it.
    const std::size_t start = out.size();
    bool ok = true;
    v.each([&](Ref e) {
        const auto i = e.integer();
        ok = ok && i.has_value();
        if (ok) out.push_back(*i);
    });
    // Rolling back keeps the shared array in step with the first/count slices that callers compute
    // from its size. A scene with nodes [0, "x"] contributes zero entries.
    if (!ok) out.resize(start);
    return ok;
}

// Elements that are not strings are skipped rather than failing the list.
std::vector<std::string> strings(Ref v) {
    std::vector<std::string> out;
    v.each([&](Ref e) {
        if (e.is_string()) out.push_back(e.string());
    });
    return out;
}

// Returns -1 for a name not in the table or for a value that is not such a string. The accessor
// reader treats a negative code as an invalid type.
int type_code(Ref v) {
    static constexpr std::pair<std::string_view, int> kTypes[] = {
        {"SCALAR", kTypeScalar}, {"VEC2", kTypeVec2}, {"VEC3", kTypeVec3}, {"VEC4", kTypeVec4},
        {"MAT2", kTypeMat2},     {"MAT3", kTypeMat3}, {"MAT4", kTypeMat4}};
    for (const auto& [name, code] : kTypes) {
        if (v.equals(name)) return code;
    }
    return -1;
}

// Accepts both the standard alphabet and the URL-safe one, with '-' and '_' standing for 62 and
// 63. Any other character gives -1, which fails the whole decode.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

// The bytes of a base64 text (padding optional); nothing when it holds another character.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::vector<unsigned char> out;
    // Reserves three bytes per four characters, plus room for a trailing partial group.
    out.reserve(text.size() / 4 * 3 + 3);
    // bits gathers six bits per character and held counts those not yet emitted; once eight are
    // held, the top eight of them become a byte. For the values 19, 22, 4 the bytes are 77 after
    // the second character and 97 after the third. The two leftover bits are dropped.
    std::uint32_t bits = 0;
    int held = 0;
    for (const char c : text) {
        const int v = base64_value(c);
        if (v < 0) return std::nullopt;
        // Older bits shift out of the 32-bit word, but only the low held bits are ever read, so
        // that loss never reaches the output.
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<unsigned char>(bits >> held));
        }
    }
    return out;
}

// %XX escapes of a URI resolved (a malformed escape stays as written).
std::string uri_decode(std::string_view uri) {
    // Returns the digit's value, or -1 for a character that is not a hex digit.
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < uri.size(); ++i) {
        // An escape needs two hex digits after the percent sign. "a%2Fb" becomes "a/b", while
        // "%G1" or a trailing "%4" is copied as written.
        if (uri[i] == '%' && i + 2 < uri.size() && hex(uri[i + 1]) >= 0 && hex(uri[i + 2]) >= 0) {
            out += static_cast<char>(hex(uri[i + 1]) * 16 + hex(uri[i + 2]));
            // Skips the two digits just consumed; the loop's own increment passes the percent
            // sign.
            i += 2;
        } else {
            out += uri[i];
        }
    }
    return out;
}

// Calls read(element, index) on each element of an array, stopping at the first that gives an
// error text; that text, prefixed with `what` and the index, is the error.
template <class F>
Status<MeshIoError> read_each(Ref list, const char* what, F&& read) {
    // index advances only after a successful element, so on failure it is the failing element's
    // position. With three accessors and the second lacking count, the error reads "accessor 1:
    // count missing or invalid" under import_error's prefix.
    std::size_t index = 0;
    std::optional<std::string> failed;
    list.each([&](Ref element) {
        // After the first failure, read is no longer called, though each still walks the remaining
        // elements.
        if (!failed) failed = read(element);
        if (!failed) ++index;
    });
    if (failed) return unexpected(import_error(fmt::format("{} {}: {}", what, index, *failed)));
    return std::monostate{};
}

class DocumentReader {
public:
    // Keeps references only, so doc and path must outlive the reader, as they do inside
    // read_document.
    DocumentReader(Document& doc, const std::filesystem::path& path) : doc_(doc), path_(path) {}

    Status<MeshIoError> run() {
        auto view = FileView::open(path_);
        if (!view) return unexpected(import_error("cannot read file: " + view.error().message()));
        // Files beyond the range of unsigned int are refused before any parsing.
        if (view->size() > std::numeric_limits<unsigned int>::max()) {
            return unexpected(import_error("file larger than 4 GiB"));
        }
        // The file view is moved into the document before any pointer into it is taken. The text
        // and the binary chunk span therefore stay valid after run returns.
        doc_.file.emplace(std::move(*view));
        const char* bytes = doc_.file->data();
        const std::size_t size = doc_.file->size();
        std::string_view text(bytes, size);
        std::optional<ByteSpan> bin;
        // The first four bytes decide the container; any other start is parsed as JSON text,
        // whatever the file's extension.
        binary_ = size >= 4 && std::memcmp(bytes, "glTF", 4) == 0;
        if (binary_) {
            // Header (magic, version, total length), then the JSON chunk and an optional BIN chunk.
            if (size < 20) return unexpected(import_error("Too short data size for glTF Binary."));
            // total sits at offset 8 and the first chunk's length at 12. Its type word at 16 must
            // match the constant below. Bytes past total are ignored when total is less than size.
            const std::uint32_t total = load_u32(bytes + 8), json_length = load_u32(bytes + 12);
            if (total > size || json_length == 0 || json_length > total - 20 ||
                load_u32(bytes + 16) != 0x4E4F534A) {
                return unexpected(import_error("Invalid glTF binary."));
            }
            text = std::string_view(bytes + 20, json_length);
            // bin_at is where a second chunk header would start. For example, json_length 100 puts
            // the header at 120 and its data at 128. If total ends before bin_at + 8, there is
            // simply no binary chunk.
            const std::size_t bin_at = 20 + std::size_t{json_length};
            if (total >= bin_at + 8) {
                const std::uint32_t bin_length = load_u32(bytes + bin_at);
                if (load_u32(bytes + bin_at + 4) != 0x004E4942) {
                    return unexpected(import_error("Invalid glTF binary."));
                }
                // Compared in size_t against what remains of total, so a chunk running past the
                // declared end is rejected.
                if (std::size_t{bin_length} > total - bin_at - 8) {
                    return unexpected(import_error("binary chunk longer than the file"));
                }
                bin = ByteSpan(reinterpret_cast<const unsigned char*>(bytes + bin_at + 8), bin_length);
            }
        }
        std::string error;
        // Nesting deeper than kMaxJsonDepth fails the parse, and error carries the text.
        auto parsed = json::Document::parse(text, kMaxJsonDepth, error);
        if (!parsed) return unexpected(import_error(error));
        doc_.json = std::make_unique<json::Document>(std::move(*parsed));
        const Ref root = doc_.json->root();
        if (!root.is_object()) return unexpected(import_error("the document is not a JSON object"));
        // asset must be present, though none of its members are read here.
        if (!root["asset"].is_object()) return unexpected(import_error("asset object missing"));

        doc_.extensions_used = strings(root["extensionsUsed"]);
        doc_.extensions_required = strings(root["extensionsRequired"]);
        // The default scene is -1 when no integer scene member is given.
        doc_.default_scene = int_or(root, "scene", -1);
        // Scenes, nodes and meshes treat malformed members as absent and cannot fail. Accessors,
        // views and buffers stop at the first invalid entry, and buffers come last because they
        // need bin.
        read_scenes(root["scenes"]);
        read_nodes(root["nodes"]);
        if (auto st = read_meshes(root["meshes"]); !st) return st;
        if (auto st = read_accessors(root["accessors"]); !st) return st;
        if (auto st = read_views(root["bufferViews"]); !st) return st;
        return read_buffers(root["buffers"], bin);
    }

private:
    Document& doc_;
    const std::filesystem::path& path_;
    // Set by run from the container check. read_buffers uses it to decide whether a buffer without
    // a uri may take the binary chunk.
    bool binary_ = false;

    // Each scene's node indices are appended to one shared scene_nodes array, and the scene keeps
    // only its slice. Scenes [[0,1],[2]] give slices (0,2) and (2,1).
    void read_scenes(Ref scenes) {
        doc_.scenes.reserve(scenes.size());
        scenes.each([&](Ref s) {
            Scene scene;
            scene.first_node = static_cast<std::uint32_t>(doc_.scene_nodes.size());
            integers(s["nodes"], doc_.scene_nodes);
            scene.node_count = static_cast<std::uint32_t>(doc_.scene_nodes.size() - scene.first_node);
            doc_.scenes.push_back(scene);
        });
    }

    // Members of the wrong type are taken as absent.
    void read_nodes(Ref nodes) {
        doc_.nodes.reserve(nodes.size());
        nodes.each([&](Ref n) {
            Node& node = doc_.nodes.emplace_back();
            node.mesh = int_or(n, "mesh", -1);
            // Children use the same flattened layout as scene nodes.
            node.first_child = static_cast<std::uint32_t>(doc_.children.size());
            integers(n["children"], doc_.children);
            node.child_count = static_cast<std::uint32_t>(doc_.children.size() - node.first_child);
            // has_matrix is true only when matrix holds exactly as many numbers as node.matrix.
            // translation, rotation and scale keep Node's initial values when they are absent or
            // malformed.
            node.has_matrix = numbers(n["matrix"], node.matrix);
            numbers(n["translation"], node.translation);
            numbers(n["rotation"], node.rotation);
            numbers(n["scale"], node.scale);
        });
    }

    Status<MeshIoError> read_meshes(Ref meshes) {
        doc_.meshes.reserve(meshes.size());
        meshes.each([&](Ref m) {
            Mesh& mesh = doc_.meshes.emplace_back();
            mesh.primitives.reserve(m["primitives"].size());
            m["primitives"].each([&](Ref p) {
                Primitive& prim = mesh.primitives.emplace_back();
                // A missing mode counts as triangles, and a missing indices member gives -1.
                prim.mode = int_or(p, "mode", kModeTriangles);
                prim.indices = int_or(p, "indices", -1);
                const Ref attributes = p["attributes"];
                // Attribute indices stay empty when they are missing or not integers.
                prim.position = int_member(attributes, "POSITION");
                prim.normal = int_member(attributes, "NORMAL");
                prim.texcoord = int_member(attributes, "TEXCOORD_0");
                // The extension is kept as a Ref into the parsed JSON, which the document owns.
                prim.draco = p["extensions"]["KHR_draco_mesh_compression"];
            });
        });
        return std::monostate{};
    }

    Status<MeshIoError> read_accessors(Ref accessors) {
        doc_.accessors.reserve(accessors.size());
        return read_each(accessors, "accessor", [&](Ref a) -> std::optional<std::string> {
            auto invalid = [](const char* what) { return fmt::format("{} missing or invalid", what); };
            // The entry is added before validation; on failure read_each stops and run returns the
            // error.
            Accessor& out = doc_.accessors.emplace_back();
            out.view = int_or(a, "bufferView", -1);
            out.shape.byte_offset = size_member(a, "byteOffset").value_or(0);
            out.shape.normalized = a["normalized"].boolean();
            const auto component_type = size_member(a, "componentType");
            const auto count = size_member(a, "count");
            out.shape.type = type_code(a["type"]);
            // Component types above 0xFFFF are refused here so the cast to int cannot change the
            // value. Which types can actually be read is left to locate_in_view.
            if (!component_type || *component_type > 0xFFFF) return invalid("componentType");
            if (!count) return invalid("count");
            if (out.shape.type < 0) return invalid("type");
            out.shape.component_type = static_cast<int>(*component_type);
            out.shape.count = *count;
            // A sparse member, when present, needs an integer count, an indices bufferView and
            // componentType, and a values bufferView. Both byte offsets default to 0.
            if (const Ref sparse = a["sparse"]; sparse.valid()) {
                const Ref indices = sparse["indices"], values = sparse["values"];
                SparseAccessor sp;
                const auto sparse_count = int_member(sparse, "count");
                const auto indices_view = int_member(indices, "bufferView");
                const auto indices_type = int_member(indices, "componentType");
                const auto values_view = int_member(values, "bufferView");
                // The object check comes after the lookups, so a sparse member that is not an
                // object is reported as a bad sparse count.
                if (!sparse.is_object() || !sparse_count) return invalid("sparse count");
                if (!indices_view || !indices_type) return invalid("sparse indices");
                if (!values_view) return invalid("sparse values");
                sp.count = *sparse_count;
                sp.indices_view = *indices_view;
                sp.indices_component_type = *indices_type;
                sp.indices_offset = int_or(indices, "byteOffset", 0);
                sp.values_view = *values_view;
                sp.values_offset = int_or(values, "byteOffset", 0);
                out.sparse = sp;
            }
            return std::nullopt;
        });
    }

    Status<MeshIoError> read_views(Ref views) {
        doc_.views.reserve(views.size());
        return read_each(views, "buffer view", [&](Ref v) -> std::optional<std::string> {
            BufferView& out = doc_.views.emplace_back();
            const auto buffer = int_member(v, "buffer");
            const auto length = size_member(v, "byteLength");
            // Both members are required. Offset and stride default to 0, and a zero stride means
            // packed elements.
            if (!buffer || !length) return "buffer or byteLength missing or invalid";
            out.buffer = *buffer;
            out.byte_length = *length;
            out.byte_offset = size_member(v, "byteOffset").value_or(0);
            out.byte_stride = size_member(v, "byteStride").value_or(0);
            // Kept as a Ref for the caller; nothing is decoded here.
            out.meshopt = v["extensions"]["EXT_meshopt_compression"];
            return std::nullopt;
        });
    }

    // Each buffer's bytes: the binary chunk for a GLB's first buffer without a uri, a file beside
    // the document, or a data URI; none for an empty or meshopt fallback buffer.
    Status<MeshIoError> read_buffers(Ref buffers, std::optional<ByteSpan> bin) {
        return read_each(buffers, "buffer", [&](Ref b) -> std::optional<std::string> {
            // first is true only for buffer 0, because empty and fallback buffers also push an
            // entry.
            const bool first = doc_.buffers.empty();
            const auto length = size_member(b, "byteLength");
            if (!length) return "byteLength missing or invalid";
            const Ref fallback = b["extensions"]["EXT_meshopt_compression"]["fallback"];
            const Ref uri = b["uri"];
            // These buffers get an empty entry so doc_.buffers stays indexed like the document's
            // buffers list.
            if (*length == 0 || (fallback.is_bool() && fallback.boolean())) {
                doc_.buffers.emplace_back();
                return std::nullopt;
            }
            // An absent, non-string or empty uri can only mean the GLB binary chunk, and only for
            // buffer 0.
            if (!uri.is_string() || uri.string().empty()) {
                if (!binary_ || !first) return "no uri and no binary chunk";
                if (!bin || bin->size() < *length) return "binary chunk shorter than its byteLength";
                // The chunk may be longer than byteLength; only its first byteLength bytes are
                // kept.
                doc_.buffers.push_back(bin->first(*length));
                return std::nullopt;
            }
            const std::string text = uri.string();
            std::vector<unsigned char> data;
            if (text.rfind("data:", 0) == 0) {
                const std::size_t comma = text.find(',');
                // Only base64 data URIs are accepted: ";base64" must appear before the first
                // comma, as in "data:application/octet-stream;base64,AAAA".
                if (comma == std::string::npos || text.substr(0, comma).find(";base64") == std::string::npos) {
                    return "data URI not in base64";
                }
                auto decoded = base64_decode(std::string_view(text).substr(comma + 1));
                if (!decoded) return "malformed base64 in its data URI";
                if (decoded->size() < *length) return "data URI shorter than its byteLength";
                // Extra decoded bytes are dropped so the buffer is exactly byteLength long.
                decoded->resize(*length);
                data = std::move(*decoded);
            } else {
                // %XX escapes are resolved first, then the name is taken relative to the
                // document's directory. A document path with no directory part uses the name as
                // is.
                const std::string name = uri_decode(text);
                const std::filesystem::path dir = path_.parent_path();
                const std::filesystem::path file = dir.empty() ? std::filesystem::path(name) : dir / name;
                if (!names_regular_file(file)) return "file not found: " + name;
                // read_file_prefix is asked for byteLength bytes, and its error text gets the file
                // name appended.
                auto read = read_file_prefix(file, *length);
                if (!read) return read.error() + ": " + name;
                data = std::move(*read);
            }
            // The span points into data's heap block. Moving the vector into owned keeps that same
            // block, so the span stays valid for the document's lifetime.
            doc_.buffers.emplace_back(data.data(), data.size());
            doc_.owned.push_back(std::move(data));
            return std::nullopt;
        });
    }
};

}  // namespace

// Builds the document on the heap so the reader's reference and the spans stored in it keep
// pointing at one fixed object. A failed read discards the document and returns only the error.
Result<std::unique_ptr<Document>, MeshIoError> read_document(const std::filesystem::path& path) {
    auto doc = std::make_unique<Document>();
    if (auto st = DocumentReader(*doc, path).run(); !st) return unexpected(st.error());
    return doc;
}

}  // namespace corvane::io::gltf
