// glTF import on tinygltf with our own bounds-checked accessor decoding, and the GLB writer.
#include "io/gltf.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cctype>
#include <cstring>
#include <string_view>
#include <limits>
#include <string>
#include <system_error>

// The declarations come with gltf_model.hpp; the implementation is compiled here, once.
#include "io/gltf_model.hpp"

#define TINYGLTF_IMPLEMENTATION
#include <tiny_gltf.h>

#include <fmt/format.h>

#include "core/cancel.hpp"
#include "core/log.hpp"
#include "io/buffered_writer.hpp"
#include "io/file_bytes.hpp"
#include "io/glb_container.hpp"

namespace corvane::io {

namespace {

// ---- import --------------------------------------------------------------------------------

// Images are accepted without decoding: the import hands image bytes from a buffer view over
// without checking the view against its buffer, so those are not read (the appearance reader
// finds them through the checked view). The bytes of a data URI image (no buffer view), which
// the import decoded itself and would otherwise drop, are kept as they are for that reader.
bool skip_image(tinygltf::Image* image, const int, std::string*, std::string*, int, int, const unsigned char* bytes,
                int size, void*) {
    if (image != nullptr && image->bufferView < 0 && bytes != nullptr && size > 0) {
        image->image.assign(bytes, bytes + size);
        image->as_is = true;
    }
    return true;
}

// External files named by the document: the import looks them up by name (a regular file, following
// links), then reads them through read_external_buffer.
bool file_exists(const std::string& path, void*) { return names_regular_file(path); }

std::string expand_path(const std::string& path, void*) { return path; }

// The byteLength of each buffer that the import will read from a file (a non-empty uri that is
// not a data URI), in document order: the import reads those files in that order.
struct ExternalBuffers {
    std::vector<std::size_t> lengths;
    std::size_t next = 0;
};

// Reads exactly the buffer's byteLength from the start of the file. The file is opened without
// blocking and checked through the opened descriptor, so a FIFO, device or /proc file named in
// the document is refused instead of read, and a huge file costs only what the buffer declares.
bool read_external_buffer(std::vector<unsigned char>* out, std::string* err, const std::string& path, void* user) {
    auto& buffers = *static_cast<ExternalBuffers*>(user);
    if (buffers.next >= buffers.lengths.size()) {
        if (err) *err += "unexpected external file: " + path + "\n";
        return false;
    }
    auto bytes = read_file_prefix(path, buffers.lengths[buffers.next++]);
    if (!bytes) {
        if (err) *err += bytes.error() + ": " + path + "\n";
        return false;
    }
    *out = std::move(*bytes);
    return true;
}

bool refuse_write(std::string* err, const std::string&, const std::vector<unsigned char>&, void*) {
    if (err) *err += "writing is not supported\n";
    return false;
}

// Deepest nesting of arrays and objects that a document may have. Real documents stay far below
// it; the JSON library builds and frees nested values recursively, so a deeper one could exhaust
// the stack.
constexpr std::size_t kMaxJsonDepth = 256;

// True when the JSON text nests arrays and objects deeper than kMaxJsonDepth (brackets inside
// strings do not count). Runs before the text is parsed.
bool nested_too_deep(const char* text, std::size_t size) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// What the import needs to know of the top-level "buffers" before it runs: the byteLength of each
// buffer read from a file (see ExternalBuffers), and the buffers to import empty (see
// import_document). A document that does not parse gives nothing; the import then fails on it by
// itself.
struct BufferSurvey {
    std::vector<std::size_t> external_lengths;
    std::vector<std::size_t> emptied;  // indices into "buffers"
    bool draco = false;                // KHR_draco_mesh_compression is used
};

bool is_meshopt_fallback(const nlohmann::json& buffer) {
    const auto ext = buffer.find("extensions");
    if (ext == buffer.end() || !ext->is_object()) return false;
    const auto meshopt = ext->find("EXT_meshopt_compression");
    if (meshopt == ext->end() || !meshopt->is_object()) return false;
    const auto fallback = meshopt->find("fallback");
    return fallback != meshopt->end() && fallback->is_boolean() && fallback->get<bool>();
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// True when some "byteLength" member of the text has the value 0 (a zero-length buffer).
bool has_zero_byte_length(std::string_view text) {
    constexpr std::string_view kKey = "\"byteLength\"";
    for (std::size_t at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, at + 1)) {
        std::size_t i = at + kKey.size();
        auto skip_space = [&] {
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
        };
        skip_space();
        if (i >= text.size() || text[i] != ':') continue;
        ++i;
        skip_space();
        if (i < text.size() && text[i] == '0' && (i + 1 >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i + 1])))) {
            return true;
        }
    }
    return false;
}

BufferSurvey survey_buffers(const char* text, std::size_t size) {
    using nlohmann::json;
    // Most documents need none of this: no external file, no empty or fallback buffer, no draco.
    // A scan for the words that could matter spares them a second parse of the whole text.
    const std::string_view view(text, size);
    if (!contains(view, "\"uri\"") && !contains(view, "EXT_meshopt_compression") &&
        !contains(view, "KHR_draco_mesh_compression") && !has_zero_byte_length(view)) {
        return {};
    }
    // Only the top-level "buffers" and "extensionsUsed" members are kept.
    const json::parser_callback_t keep_buffers = [](int depth, json::parse_event_t event, json& parsed) {
        return !(depth == 1 && event == json::parse_event_t::key && parsed != "buffers" &&
                 parsed != "extensionsUsed");
    };
    const json doc = json::parse(text, text + size, keep_buffers, /*allow_exceptions=*/false);
    BufferSurvey survey;
    if (!doc.is_object()) return survey;
    if (const auto used = doc.find("extensionsUsed"); used != doc.end() && used->is_array()) {
        for (const json& name : *used) survey.draco |= name == "KHR_draco_mesh_compression";
    }
    const auto buffers = doc.find("buffers");
    if (buffers == doc.end() || !buffers->is_array()) return survey;
    for (std::size_t i = 0; i < buffers->size(); ++i) {
        const json& b = (*buffers)[i];
        if (!b.is_object()) continue;
        const auto uri = b.find("uri");
        const bool has_uri = uri != b.end() && uri->is_string() && !uri->get_ref<const std::string&>().empty();
        const auto length = b.find("byteLength");
        const bool zero_length = length != b.end() && length->is_number() && length->get<double>() == 0;
        if (is_meshopt_fallback(b) || (!has_uri && zero_length)) {
            survey.emptied.push_back(i);
            continue;
        }
        if (!has_uri || tinygltf::IsDataURI(uri->get_ref<const std::string&>())) continue;
        std::size_t n = 0;
        if (length != b.end() && length->is_number() && length->get<double>() >= 0 &&
            length->get<double>() < 1e18) {
            n = static_cast<std::size_t>(length->get<double>());
        }
        survey.external_lengths.push_back(n);
    }
    return survey;
}

// The document text as the import can take it:
// - the named buffers made empty: a data URI of four zero bytes (the import refuses an empty one),
//   so the import neither looks for their data nor copies the container's binary chunk into them;
// - draco-compressed primitives without their "indices": that accessor only describes the
//   connectivity inside the compressed data and has no buffer view, which the import refuses.
std::optional<std::string> rewrite_document(const char* text, std::size_t size, const BufferSurvey& survey) {
    using nlohmann::json;
    json doc = json::parse(text, text + size, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return std::nullopt;
    if (auto meshes = doc.find("meshes"); survey.draco && meshes != doc.end() && meshes->is_array()) {
        for (json& mesh : *meshes) {
            if (!mesh.is_object() || !mesh.contains("primitives") || !mesh["primitives"].is_array()) continue;
            for (json& prim : mesh["primitives"]) {
                if (!prim.is_object() || !prim.contains("extensions") || !prim["extensions"].is_object()) continue;
                if (prim["extensions"].contains("KHR_draco_mesh_compression")) prim.erase("indices");
            }
        }
    }
    auto buffers = doc.find("buffers");
    if (buffers == doc.end() || !buffers->is_array()) return doc.dump();
    for (std::size_t i : survey.emptied) {
        if (i >= buffers->size() || !(*buffers)[i].is_object()) continue;
        (*buffers)[i]["uri"] = "data:application/octet-stream;base64,AAAAAA==";
        (*buffers)[i]["byteLength"] = 4;
    }
    return doc.dump();
}

void append_u32(std::vector<unsigned char>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

}  // namespace

namespace gltf {

MeshIoError import_error(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return MeshIoError::obj_parse("glTF: " + text);
}

std::size_t component_size(int component_type) {
    switch (component_type) {
        case TINYGLTF_COMPONENT_TYPE_BYTE:
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
            return 1;
        case TINYGLTF_COMPONENT_TYPE_SHORT:
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT:
            return 2;
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT:
        case TINYGLTF_COMPONENT_TYPE_FLOAT:
            return 4;
        default:
            return 0;
    }
}

int components_of(int type) {
    switch (type) {
        case kTypeScalar: return 1;
        case kTypeVec2: return 2;
        case kTypeVec3: return 3;
        case kTypeVec4:
        case kTypeMat2: return 4;
        case kTypeMat3: return 9;
        case kTypeMat4: return 16;
        default: return 0;
    }
}

std::optional<AccessorData> locate_in_view(const AccessorShape& a, int type, const unsigned char* view,
                                           std::size_t view_length, std::size_t view_stride) {
    if (a.type != type) return std::nullopt;
    const std::size_t csize = component_size(a.component_type);
    const int components = components_of(type);
    if (csize == 0 || components == 0) return std::nullopt;
    const std::size_t element = csize * static_cast<std::size_t>(components);
    const std::size_t stride = view_stride != 0 ? view_stride : element;
    if (stride < element) return std::nullopt;
    if (a.count > 0) {
        if (a.byte_offset > view_length || view_length - a.byte_offset < element) return std::nullopt;
        if (a.count - 1 > (view_length - a.byte_offset - element) / stride) return std::nullopt;
    }
    AccessorData out;
    out.data = view + (a.count > 0 ? a.byte_offset : 0);
    out.count = a.count;
    out.stride = stride;
    out.component_type = a.component_type;
    out.components = components;
    out.normalized = a.normalized;
    return out;
}

std::optional<AccessorData> locate(const tinygltf::Model& model, int index, int type) {
    if (index < 0 || static_cast<std::size_t>(index) >= model.accessors.size()) return std::nullopt;
    const tinygltf::Accessor& a = model.accessors[static_cast<std::size_t>(index)];
    if (a.sparse.isSparse) return std::nullopt;
    if (a.bufferView < 0 || static_cast<std::size_t>(a.bufferView) >= model.bufferViews.size()) return std::nullopt;
    const tinygltf::BufferView& view = model.bufferViews[static_cast<std::size_t>(a.bufferView)];
    if (view.buffer < 0 || static_cast<std::size_t>(view.buffer) >= model.buffers.size()) return std::nullopt;
    const std::vector<unsigned char>& bytes = model.buffers[static_cast<std::size_t>(view.buffer)].data;
    if (view.byteOffset > bytes.size() || view.byteLength > bytes.size() - view.byteOffset) return std::nullopt;
    const AccessorShape shape{a.type, a.componentType, a.count, a.byteOffset, a.normalized};
    return locate_in_view(shape, type, bytes.data() + view.byteOffset, view.byteLength, view.byteStride);
}

bool is_index_type(int component_type) {
    return component_type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE ||
           component_type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT ||
           component_type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT;
}

float component(const unsigned char* p, int component_type, bool normalized) {
    switch (component_type) {
        case TINYGLTF_COMPONENT_TYPE_FLOAT: {
            float f;
            std::memcpy(&f, p, 4);
            return f;
        }
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
            return normalized ? static_cast<float>(p[0]) / 255.0f : static_cast<float>(p[0]);
        case TINYGLTF_COMPONENT_TYPE_BYTE: {
            const auto v = static_cast<float>(static_cast<std::int8_t>(p[0]));
            return normalized ? std::max(v / 127.0f, -1.0f) : v;
        }
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
            std::uint16_t v;
            std::memcpy(&v, p, 2);
            return normalized ? static_cast<float>(v) / 65535.0f : static_cast<float>(v);
        }
        case TINYGLTF_COMPONENT_TYPE_SHORT: {
            std::int16_t v;
            std::memcpy(&v, p, 2);
            return normalized ? std::max(static_cast<float>(v) / 32767.0f, -1.0f) : static_cast<float>(v);
        }
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: {
            std::uint32_t v;
            std::memcpy(&v, p, 4);
            return static_cast<float>(v);
        }
        default:
            return 0.0f;
    }
}

Vec3 vec3_at(const AccessorData& a, std::size_t i) {
    const unsigned char* p = a.data + i * a.stride;
    const std::size_t c = component_size(a.component_type);
    return {component(p, a.component_type, a.normalized), component(p + c, a.component_type, a.normalized),
            component(p + 2 * c, a.component_type, a.normalized)};
}

// Index values of unsigned integer type; any other accessor counts as unreadable.
std::uint32_t index_at(const AccessorData& a, std::size_t i) {
    const unsigned char* p = a.data + i * a.stride;
    switch (a.component_type) {
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
            return p[0];
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
            std::uint16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        default: {
            std::uint32_t v;
            std::memcpy(&v, p, 4);
            return v;
        }
    }
}

Result<tinygltf::Model, MeshIoError> import_document(const std::filesystem::path& path) {
    auto bytes = FileView::open(path);
    if (!bytes) return unexpected(import_error("cannot read file: " + bytes.error().message()));
    if (bytes->size() > std::numeric_limits<unsigned int>::max()) {
        return unexpected(import_error("file larger than 4 GiB"));
    }

    const std::string base_dir = path.parent_path().string();
    const bool binary = bytes->size() >= 4 && std::memcmp(bytes->data(), "glTF", 4) == 0;
    // The JSON text: the whole file, or the first chunk of a binary container (as far as the file
    // holds it; the import rejects a container whose chunk does not fit).
    const char* json_text = bytes->data();
    std::size_t json_size = bytes->size();
    if (binary) {
        std::uint32_t chunk = 0;
        if (bytes->size() >= 16) std::memcpy(&chunk, bytes->data() + 12, 4);
        json_size = bytes->size() >= 20 ? std::min<std::size_t>(chunk, bytes->size() - 20) : 0;
        json_text = bytes->data() + std::min<std::size_t>(20, bytes->size());
    }
    if (nested_too_deep(json_text, json_size)) {
        return unexpected(import_error(fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth)));
    }
    check_cancel();
    BufferSurvey survey = survey_buffers(json_text, json_size);
    check_cancel();
    ExternalBuffers external{std::move(survey.external_lengths)};

    // Buffers to import empty need a rewritten document; a container whose binary chunk is empty
    // (as the writer leaves it for an empty mesh) is rebuilt without that chunk, which the import
    // does not accept.
    const unsigned char* input = reinterpret_cast<const unsigned char*>(bytes->data());
    std::size_t input_size = bytes->size();
    std::string rewritten_text;
    std::vector<unsigned char> rebuilt;
    if (!survey.emptied.empty() || survey.draco) {
        auto text = rewrite_document(json_text, json_size, survey);
        if (text) rewritten_text = std::move(*text);
        check_cancel();
    }
    if (binary && json_size + 20 <= bytes->size() && json_size % 4 == 0) {
        const std::size_t bin_at = 20 + json_size;
        std::uint32_t bin_length = 0;
        const bool has_bin = bytes->size() >= bin_at + 8;
        if (has_bin) std::memcpy(&bin_length, bytes->data() + bin_at, 4);
        const bool empty_bin = has_bin && bin_length == 0;
        if (!rewritten_text.empty() || empty_bin) {
            std::string_view text = rewritten_text.empty() ? std::string_view(json_text, json_size)
                                                           : std::string_view(rewritten_text);
            const std::size_t padded = (text.size() + 3) / 4 * 4;
            const std::size_t rest = has_bin && !empty_bin ? bytes->size() - bin_at : 0;
            // The rebuilt header states the true total length, so the import would trust the
            // binary chunk's own length: it must fit in what the file holds.
            if (rest > 0 && std::size_t{bin_length} + 8 > rest) {
                return unexpected(import_error("binary chunk longer than the file"));
            }
            if (20 + padded + rest > std::numeric_limits<std::uint32_t>::max()) {
                return unexpected(import_error("file larger than 4 GiB"));
            }
            rebuilt.reserve(20 + padded + rest);
            rebuilt.insert(rebuilt.end(), input, input + 8);
            append_u32(rebuilt, static_cast<std::uint32_t>(20 + padded + rest));
            append_u32(rebuilt, static_cast<std::uint32_t>(padded));
            append_u32(rebuilt, 0x4E4F534A);
            rebuilt.insert(rebuilt.end(), text.begin(), text.end());
            rebuilt.resize(20 + padded, ' ');
            rebuilt.insert(rebuilt.end(), input + bin_at, input + bin_at + rest);
            input = rebuilt.data();
            input_size = rebuilt.size();
        }
    } else if (!binary && !rewritten_text.empty()) {
        input = reinterpret_cast<const unsigned char*>(rewritten_text.data());
        input_size = rewritten_text.size();
    }

    // The document library's parse (JSON, then decoding data URIs) cannot be stopped midway: a
    // stop is seen just before and just after it.
    check_cancel();
    tinygltf::TinyGLTF loader;
    loader.SetImageLoader(skip_image, nullptr);
    loader.SetFsCallbacks({file_exists, expand_path, read_external_buffer, refuse_write, &external});
    tinygltf::Model model;
    std::string err, warn;
    bool ok;
    const auto size = static_cast<unsigned int>(input_size);
    try {
        ok = binary ? loader.LoadBinaryFromMemory(&model, &err, &warn, input, size, base_dir)
                    : loader.LoadASCIIFromString(&model, &err, &warn, reinterpret_cast<const char*>(input), size,
                                                 base_dir);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // The document library reports some malformed values by throwing.
        return unexpected(import_error(e.what()));
    }
    check_cancel();
    if (!ok) return unexpected(import_error(err.empty() ? "failed to load" : err));
    return model;
}

}  // namespace gltf

using gltf::AccessorData;
using gltf::component;
using gltf::component_size;
using gltf::import_document;
using gltf::index_at;
using gltf::locate;
using gltf::vec3_at;

namespace {

bool is_sparse(const tinygltf::Model& model, int index) {
    return index >= 0 && static_cast<std::size_t>(index) < model.accessors.size() &&
           model.accessors[static_cast<std::size_t>(index)].sparse.isSparse;
}

std::optional<AccessorData> locate_attribute(const tinygltf::Model& model, const tinygltf::Primitive& prim,
                                             const char* name, int type, bool& sparse_skipped) {
    const auto it = prim.attributes.find(name);
    if (it == prim.attributes.end()) return std::nullopt;
    sparse_skipped |= is_sparse(model, it->second);
    return locate(model, it->second, type);
}

// Index values of unsigned integer type; any other accessor counts as unreadable.
std::optional<AccessorData> locate_indices(const tinygltf::Model& model, int index, bool& sparse_skipped) {
    sparse_skipped |= is_sparse(model, index);
    auto a = locate(model, index, TINYGLTF_TYPE_SCALAR);
    if (!a || !gltf::is_index_type(a->component_type)) return std::nullopt;
    return a;
}

}  // namespace

Result<LoadedMesh, MeshIoError> read_gltf(const std::filesystem::path& path, bool corner_attributes) {
    auto imported = import_document(path);
    if (!imported) return unexpected(imported.error());
    const tinygltf::Model& model = *imported;

    // First the readable triangle primitives and their totals, checked against the limits before
    // anything is allocated; then one exact reservation per output sequence. Primitives may share
    // accessors, so the totals can far exceed the file's size: only the limits bound them.
    struct Plan {
        AccessorData pos;
        std::optional<AccessorData> indices, uv, normal;
        std::size_t t_count;
    };
    std::vector<Plan> plans;
    std::size_t vertex_total = 0, triangle_total = 0;
    bool any_uvs = false, any_normals = false;
    // Sparse accessors are read only by the scene reader: here they count as unreadable, and one
    // warning line says so.
    bool sparse_skipped = false;
    for (const tinygltf::Mesh& mesh : model.meshes) {
        for (const tinygltf::Primitive& prim : mesh.primitives) {
            check_cancel();
            if (prim.mode != TINYGLTF_MODE_TRIANGLES) continue;
            const auto pos = locate_attribute(model, prim, "POSITION", TINYGLTF_TYPE_VEC3, sparse_skipped);
            if (!pos) continue;
            if (pos->count > 0 && vertex_total + pos->count > kMaxVertices) {
                return unexpected(MeshIoError::too_large("vertex", kMaxVertices + 1, kMaxVertices));
            }
            Plan plan{*pos, prim.indices >= 0 ? locate_indices(model, prim.indices, sparse_skipped) : std::nullopt,
                      std::nullopt, std::nullopt, 0};
            plan.t_count = (plan.indices ? plan.indices->count : pos->count) / 3;
            if (triangle_total + plan.t_count > kMaxTriangles) {
                return unexpected(MeshIoError::too_large("triangle", triangle_total + plan.t_count, kMaxTriangles));
            }
            if (corner_attributes) {
                plan.uv = locate_attribute(model, prim, "TEXCOORD_0", TINYGLTF_TYPE_VEC2, sparse_skipped);
                plan.normal = locate_attribute(model, prim, "NORMAL", TINYGLTF_TYPE_VEC3, sparse_skipped);
                any_uvs |= plan.uv.has_value();
                any_normals |= plan.normal.has_value();
            }
            vertex_total += pos->count;
            triangle_total += plan.t_count;
            plans.push_back(plan);
        }
    }
    if (sparse_skipped) log_line("  warning: glTF: sparse accessors not applied (load_scene applies them)\n");
    // A readable triangle primitive without vertices is an empty mesh (as the writer stores one),
    // not a missing one.
    if (plans.empty()) return unexpected(MeshIoError::obj_parse("no triangle meshes found in glTF"));

    LoadedMesh out;
    std::vector<Vec3>& positions = out.mesh.positions_mut();
    std::vector<Triangle>& triangles = out.mesh.indices_mut();
    positions.reserve(vertex_total);
    triangles.reserve(triangle_total);
    // Corners of primitives without an attribute get zeros, wherever they stand.
    std::vector<CornerUv> uvs;
    std::vector<Vec3> normals;
    if (any_uvs) uvs.reserve(3 * triangle_total);
    if (any_normals) normals.reserve(3 * triangle_total);

    // A primitive can hold millions of vertices and triangles: its copies check for a stop as they go.
    CancelTicker ticker;
    for (const Plan& plan : plans) {
        check_cancel();
        const AccessorData& pos = plan.pos;
        const std::size_t n = pos.count;
        const auto base = static_cast<std::uint32_t>(positions.size());
        if (pos.component_type == TINYGLTF_COMPONENT_TYPE_FLOAT) {
            for (std::size_t i = 0; i < n; ++i) {
                ticker.tick();
                float xyz[3];
                std::memcpy(xyz, pos.data + i * pos.stride, sizeof xyz);
                positions.push_back({xyz[0], xyz[1], xyz[2]});
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                ticker.tick();
                positions.push_back(vec3_at(pos, i));
            }
        }

        const auto& indices = plan.indices;
        const std::size_t t_count = plan.t_count;
        if (indices && indices->component_type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT && indices->stride == 4) {
            for (std::size_t t = 0; t < t_count; ++t) {
                ticker.tick();
                std::uint32_t j[3];
                std::memcpy(j, indices->data + 12 * t, sizeof j);
                triangles.push_back({j[0] + base, j[1] + base, j[2] + base});
            }
        } else {
            for (std::size_t t = 0; t < t_count; ++t) {
                ticker.tick();
                Triangle tri;
                for (std::size_t c = 0; c < 3; ++c) {
                    const std::size_t k = 3 * t + c;
                    tri[c] = (indices ? index_at(*indices, k) : static_cast<std::uint32_t>(k)) + base;
                }
                triangles.push_back(tri);
            }
        }

        // Per-corner attributes, looked up by the primitive-local index value.
        auto local_index = [&](std::size_t k) {
            return indices ? index_at(*indices, k) : static_cast<std::uint32_t>(k);
        };
        if (any_uvs) {
            const auto& uv = plan.uv;
            for (std::size_t k = 0; k < 3 * t_count; ++k) {
                ticker.tick();
                const std::uint32_t j = uv ? local_index(k) : 0;
                if (uv && j < uv->count) {
                    const unsigned char* p = uv->data + j * uv->stride;
                    const std::size_t c = component_size(uv->component_type);
                    uvs.push_back({component(p, uv->component_type, uv->normalized),
                                   component(p + c, uv->component_type, uv->normalized)});
                } else {
                    uvs.push_back({0.0f, 0.0f});
                }
            }
        }
        if (any_normals) {
            const auto& normal = plan.normal;
            for (std::size_t k = 0; k < 3 * t_count; ++k) {
                ticker.tick();
                const std::uint32_t j = normal ? local_index(k) : 0;
                normals.push_back(normal && j < normal->count ? vec3_at(*normal, j) : Vec3{});
            }
        }
    }

    if (any_uvs) out.corner_uvs = std::move(uvs);
    if (any_normals) out.corner_normals = std::move(normals);
    return out;
}

// ---- GLB writer ----------------------------------------------------------------------------

namespace {

// The mesh with per-corner attributes as glTF needs them, per vertex: a vertex keeps its index
// with the attributes of the first corner that uses it, and every other combination of
// attributes met at that vertex becomes an extra vertex appended after the original ones.
// Attributes are compared as the f32 values the file stores.
struct SplitMesh {
    std::vector<std::uint32_t> extra_source;  // the original vertex of each extra vertex
    std::vector<Triangle> triangles;
    std::vector<float> normals;  // three per output vertex (when normals are written)
    std::vector<float> uvs;      // two per output vertex (when UVs are written)
};

SplitMesh split_by_corner_attributes(const Mesh& mesh, std::optional<std::span<const Vec3>> corner_normals,
                                     std::optional<std::span<const CornerUv>> corner_uvs) {
    const std::size_t v_count = mesh.positions().size();
    const std::span<const Triangle> triangles = mesh.indices();
    const std::size_t nw = corner_normals ? 3 : 0, uw = corner_uvs ? 2 : 0;
    const std::size_t width = nw + uw;
    SplitMesh out;
    out.triangles.assign(triangles.begin(), triangles.end());
    std::vector<float> attrs(width * v_count, 0.0f);  // per output vertex, normals then UVs
    constexpr std::uint32_t kNone = 0xFFFFFFFF;
    std::vector<std::uint32_t> next(v_count, kNone);  // the next variant of the same original vertex
    std::vector<char> assigned(v_count, 0);
    float a[5];
    for (std::size_t t = 0; t < triangles.size(); ++t) {
        for (std::size_t c = 0; c < 3; ++c) {
            const std::size_t corner = 3 * t + c;
            const std::uint32_t v = triangles[t][c];
            if (v >= v_count) continue;  // written as given; the writer does not validate indices
            std::size_t k = 0;
            if (corner_normals) {
                const Vec3 n = corner < corner_normals->size() ? (*corner_normals)[corner] : Vec3{};
                a[k++] = static_cast<float>(n.x);
                a[k++] = static_cast<float>(n.y);
                a[k++] = static_cast<float>(n.z);
            }
            if (corner_uvs) {
                const CornerUv uv = corner < corner_uvs->size() ? (*corner_uvs)[corner] : CornerUv{0, 0};
                a[k++] = uv[0];
                a[k++] = uv[1];
            }
            if (!assigned[v]) {
                assigned[v] = 1;
                std::memcpy(attrs.data() + width * v, a, width * sizeof(float));
                continue;
            }
            std::uint32_t w = v;
            while (std::memcmp(attrs.data() + width * w, a, width * sizeof(float)) != 0) {
                if (next[w] == kNone) {
                    const auto added = static_cast<std::uint32_t>(v_count + out.extra_source.size());
                    out.extra_source.push_back(v);
                    attrs.insert(attrs.end(), a, a + width);
                    next.push_back(kNone);
                    next[w] = added;
                    w = added;
                    break;
                }
                w = next[w];
            }
            out.triangles[t][c] = w;
        }
    }
    const std::size_t total = v_count + out.extra_source.size();
    if (corner_normals) out.normals.resize(3 * total);
    if (corner_uvs) out.uvs.resize(2 * total);
    for (std::size_t v = 0; v < total; ++v) {
        if (corner_normals) std::memcpy(out.normals.data() + 3 * v, attrs.data() + width * v, 3 * sizeof(float));
        if (corner_uvs) std::memcpy(out.uvs.data() + 2 * v, attrs.data() + width * v + nw, 2 * sizeof(float));
    }
    return out;
}

}  // namespace

// The binary chunk holds the positions (f32), the indices (u32), then the NORMAL and TEXCOORD_0
// blocks when written, each described by its own view and accessor; with neither attribute the
// JSON text is the fixed one with the counts and bounds filled in.
Status<MeshIoError> write_glb(const std::filesystem::path& path, const Mesh& mesh,
                              std::optional<std::span<const Vec3>> corner_normals,
                              std::optional<std::span<const CornerUv>> corner_uvs) {
    const std::span<const Vec3> positions = mesh.positions();
    SplitMesh split;  // stays empty without attributes: the mesh is written as it is
    std::span<const Triangle> triangles = mesh.indices();
    if (corner_normals || corner_uvs) {
        split = split_by_corner_attributes(mesh, corner_normals, corner_uvs);
        triangles = split.triangles;
    }
    const std::uint64_t v_count = positions.size() + split.extra_source.size();
    const std::uint64_t t_count = triangles.size();
    auto position_of = [&](std::size_t v) -> const Vec3& {
        return v < positions.size() ? positions[v] : positions[split.extra_source[v - positions.size()]];
    };

    F32Bounds bounds;
    for (const Vec3& p : positions) bounds.add(p);
    // Every block is a multiple of 4 bytes, so the binary chunk needs no padding.
    const std::uint64_t position_bytes = 12 * v_count, index_bytes = 12 * t_count;
    const std::uint64_t normal_bytes = 4 * split.normals.size(), uv_bytes = 4 * split.uvs.size();
    const std::uint64_t bin_length = position_bytes + index_bytes + normal_bytes + uv_bytes;

    std::string views = fmt::format(
        R"({{"buffer":0,"byteOffset":0,"byteLength":{},"target":34962}},)"
        R"({{"buffer":0,"byteOffset":{},"byteLength":{},"target":34963}})",
        position_bytes, position_bytes, index_bytes);
    std::string accessors = fmt::format(
        R"({{"bufferView":0,"componentType":5126,"count":{},"type":"VEC3",{}}},)"
        R"({{"bufferView":1,"componentType":5125,"count":{},"type":"SCALAR"}})",
        v_count, bounds.json(), 3 * t_count);
    std::string attributes = R"("POSITION":0)";
    std::uint64_t offset = position_bytes + index_bytes;
    int next_index = 2;
    auto add = [&](const char* name, const char* type, std::uint64_t bytes) {
        views += fmt::format(R"(,{{"buffer":0,"byteOffset":{},"byteLength":{},"target":34962}})", offset, bytes);
        accessors += fmt::format(R"(,{{"bufferView":{},"componentType":5126,"count":{},"type":"{}"}})", next_index,
                                 v_count, type);
        attributes += fmt::format(R"(,"{}":{})", name, next_index);
        offset += bytes;
        ++next_index;
    };
    if (corner_normals) add("NORMAL", "VEC3", normal_bytes);
    if (corner_uvs) add("TEXCOORD_0", "VEC2", uv_bytes);
    const std::string json = fmt::format(
        R"({{"asset":{{"version":"2.0","generator":"corvane"}},"buffers":[{{"byteLength":{}}}],"bufferViews":[{}],)"
        R"("accessors":[{}],"materials":[{{"doubleSided":true,"pbrMetallicRoughness":{{"baseColorFactor":)"
        R"([0.8,0.8,0.8,1.0]}}}}],"meshes":[{{"primitives":[{{"attributes":{{{}}},"indices":1,"material":0}}]}}],)"
        R"("nodes":[{{"mesh":0}}],"scenes":[{{"nodes":[0]}}],"scene":0}})",
        bin_length, views, accessors, attributes);

    return write_glb_container(path, json, bin_length, [&](BufferedWriter& w) -> Status<MeshIoError> {
        if (auto s = write_f32_positions(w, v_count, position_of); !s) return s;
        if (auto s = w.write(triangles.data(), triangles.size_bytes()); !s) return s;
        if (auto s = w.write(split.normals.data(), split.normals.size() * sizeof(float)); !s) return s;
        return w.write(split.uvs.data(), split.uvs.size() * sizeof(float));
    });
}

}  // namespace corvane::io
