// The appearance of a glTF scene: each placed primitive's material (baseColorFactor and
// baseColorTexture with its texture coordinate set and sampler wrap modes) and its vertex colours
// (COLOR_0), carried onto the merged mesh's triangles and corners. Images may be embedded (a buffer
// view or a data URI) or external files beside the document.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>

#include <fmt/format.h>

#include "core/log.hpp"
#include "io/asset_file.hpp"
#include "io/gltf_model.hpp"
#include "io/gltf_scene_model.hpp"
#include "io/scene_appearance.hpp"

namespace corvane::io {

namespace {

constexpr std::uint32_t kMaxTexcoordSets = 8;

WrapMode wrap_mode(int gl) {
    switch (gl) {
        case 33071:
            return WrapMode::ClampToEdge;
        case 33648:
            return WrapMode::MirroredRepeat;
        default:
            return WrapMode::Repeat;
    }
}

float unit(double v, float fallback) {
    return std::isfinite(v) ? static_cast<float>(std::clamp(v, 0.0, 1.0)) : fallback;
}

// A URI's percent-escapes decoded ("%20" to a blank); a malformed escape stays as written.
std::string percent_decoded(const std::string& uri) {
    std::string out;
    for (std::size_t i = 0; i < uri.size(); ++i) {
        const auto hex = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        };
        if (uri[i] == '%' && i + 2 < uri.size() && hex(uri[i + 1]) >= 0 && hex(uri[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(uri[i + 1]) * 16 + hex(uri[i + 2])));
            i += 2;
        } else {
            out.push_back(uri[i]);
        }
    }
    return out;
}

// Whether the primitive's vertex data can be read through plain accessors: not draco-compressed,
// and (per accessor) not in a meshopt-compressed view, whose bytes are not the elements.
bool plain_primitive(const tinygltf::Primitive& prim) {
    return prim.extensions.find("KHR_draco_mesh_compression") == prim.extensions.end();
}

std::optional<gltf::AccessorData> plain_attribute(const tinygltf::Model& model, const tinygltf::Primitive& prim,
                                                  const std::string& name, int type) {
    const auto it = prim.attributes.find(name);
    if (it == prim.attributes.end() || it->second < 0 ||
        static_cast<std::size_t>(it->second) >= model.accessors.size()) {
        return std::nullopt;
    }
    const tinygltf::Accessor& a = model.accessors[static_cast<std::size_t>(it->second)];
    if (a.bufferView >= 0 && static_cast<std::size_t>(a.bufferView) < model.bufferViews.size() &&
        model.bufferViews[static_cast<std::size_t>(a.bufferView)].extensions.count("EXT_meshopt_compression")) {
        return std::nullopt;
    }
    return gltf::locate(model, it->second, type);
}

class AppearanceReader {
public:
    AppearanceReader(const tinygltf::Model& model, std::filesystem::path folder) : model_(model), folder_(std::move(folder)) {}

    Status<MeshIoError> read(const std::vector<GltfPrimitiveRange>& ranges, SceneAppearance& out);

private:
    Result<std::uint32_t, MeshIoError> image(int texture);
    Result<std::vector<unsigned char>, MeshIoError> image_bytes(std::size_t index);

    const tinygltf::Model& model_;
    std::filesystem::path folder_;
    std::map<int, std::uint32_t> images_;  // document image -> appearance image
    Appearance* appearance_ = nullptr;
};

Result<std::vector<unsigned char>, MeshIoError> AppearanceReader::image_bytes(std::size_t index) {
    const tinygltf::Image& im = model_.images[index];
    const auto fail = [&](std::string why) {
        return unexpected(MeshIoError::obj_parse(fmt::format("texture image {}: {}", index, why)));
    };
    if (im.bufferView >= 0) {
        // The view is checked against its buffer here: the import did not.
        if (static_cast<std::size_t>(im.bufferView) >= model_.bufferViews.size()) return fail("buffer view does not exist");
        const tinygltf::BufferView& view = model_.bufferViews[static_cast<std::size_t>(im.bufferView)];
        if (view.buffer < 0 || static_cast<std::size_t>(view.buffer) >= model_.buffers.size()) {
            return fail("buffer does not exist");
        }
        const std::vector<unsigned char>& data = model_.buffers[static_cast<std::size_t>(view.buffer)].data;
        if (view.byteOffset > data.size() || view.byteLength > data.size() - view.byteOffset) {
            return fail("buffer view outside its buffer");
        }
        const auto* begin = data.data() + view.byteOffset;
        return std::vector<unsigned char>(begin, begin + view.byteLength);
    }
    if (im.as_is && !im.image.empty()) return im.image;  // a data URI, decoded by the import
    if (im.uri.empty()) return fail("no data");
    auto file = read_asset_file(folder_, percent_decoded(im.uri), kMaxTextureFileBytes);
    if (!file) {
        if (file.error().kind == AssetFileErrorKind::Missing) return std::vector<unsigned char>{};
        return unexpected(MeshIoError::obj_parse("texture " + file.error().text));
    }
    return std::move(*file);
}

// The appearance image of a texture, decoded once; UINT32_MAX when the texture has no image or
// its external file does not exist (warned).
Result<std::uint32_t, MeshIoError> AppearanceReader::image(int texture) {
    constexpr std::uint32_t kNone = UINT32_MAX;
    if (texture < 0 || static_cast<std::size_t>(texture) >= model_.textures.size()) return kNone;
    const int source = model_.textures[static_cast<std::size_t>(texture)].source;
    if (source < 0 || static_cast<std::size_t>(source) >= model_.images.size()) return kNone;
    if (const auto it = images_.find(source); it != images_.end()) return it->second;
    auto bytes = image_bytes(static_cast<std::size_t>(source));
    if (!bytes) return unexpected(bytes.error());
    std::uint32_t id = kNone;
    if (bytes->empty()) {
        log_warning(fmt::format("glTF: texture image {} not found", model_.images[static_cast<std::size_t>(source)].uri));
    } else {
        auto decoded = decode_image(*bytes);
        if (!decoded) {
            return unexpected(MeshIoError::obj_parse(fmt::format("texture image {}: {}", source, message(decoded.error()))));
        }
        id = static_cast<std::uint32_t>(appearance_->images.size());
        appearance_->images.push_back(std::move(*decoded));
    }
    images_.emplace(source, id);
    return id;
}

Status<MeshIoError> AppearanceReader::read(const std::vector<GltfPrimitiveRange>& ranges, SceneAppearance& out) {
    Appearance& a = out.appearance;
    appearance_ = &a;
    const LoadedMesh& loaded = out.loaded;
    const std::size_t face_count = loaded.mesh.face_count();
    if (loaded.corner_normals) a.corner_normals = *loaded.corner_normals;

    // The document's materials, then a white one for primitives without a material.
    std::vector<std::uint32_t> sets_used;
    for (const tinygltf::Material& src : model_.materials) {
        if (a.materials.size() >= kMaxMaterials) break;
        Material m;
        const auto& pbr = src.pbrMetallicRoughness;
        if (pbr.baseColorFactor.size() == 4) {
            for (int c = 0; c < 4; ++c) m.base_color_factor[c] = unit(pbr.baseColorFactor[c], 1.0f);
        }
        if (pbr.baseColorTexture.index >= 0) {
            auto id = image(pbr.baseColorTexture.index);
            if (!id) return unexpected(id.error());
            const int set = pbr.baseColorTexture.texCoord;
            if (*id != UINT32_MAX && set >= 0 && static_cast<std::uint32_t>(set) < kMaxTexcoordSets) {
                m.has_base_color_texture = true;
                m.base_color_texture.image = *id;
                m.base_color_texture.texcoord = static_cast<std::uint32_t>(set);
                const int sampler = model_.textures[static_cast<std::size_t>(pbr.baseColorTexture.index)].sampler;
                if (sampler >= 0 && static_cast<std::size_t>(sampler) < model_.samplers.size()) {
                    m.base_color_texture.wrap_u = wrap_mode(model_.samplers[static_cast<std::size_t>(sampler)].wrapS);
                    m.base_color_texture.wrap_v = wrap_mode(model_.samplers[static_cast<std::size_t>(sampler)].wrapT);
                }
                if (std::find(sets_used.begin(), sets_used.end(), set) == sets_used.end()) sets_used.push_back(set);
            }
        }
        a.materials.push_back(m);
    }
    const auto white = static_cast<std::uint32_t>(a.materials.size());
    a.materials.push_back(Material{});

    // The two parsers must agree on the primitives (a document with duplicate keys, say, may not
    // read the same in both).
    for (const GltfPrimitiveRange& r : ranges) {
        if (r.mesh >= model_.meshes.size() || r.primitive >= model_.meshes[r.mesh].primitives.size()) {
            return unexpected(
                MeshIoError::obj_parse(fmt::format("glTF: mesh {} primitive {} does not exist", r.mesh, r.primitive)));
        }
    }

    a.face_material.assign(face_count, white);
    for (const GltfPrimitiveRange& r : ranges) {
        const int mat = model_.meshes[r.mesh].primitives[r.primitive].material;
        const std::uint32_t m = mat >= 0 && static_cast<std::uint32_t>(mat) < white ? static_cast<std::uint32_t>(mat) : white;
        std::fill_n(a.face_material.begin() + static_cast<std::ptrdiff_t>(r.first_triangle), r.triangle_count, m);
    }

    // Per-corner data from per-vertex accessors: the corner's vertex in the merged mesh, less the
    // range's first vertex, is its index in the primitive's accessors.
    const std::span<const Triangle> triangles = loaded.mesh.indices();
    const auto for_each_corner = [&](const GltfPrimitiveRange& r, auto&& fn) {
        for (std::uint64_t t = r.first_triangle; t < r.first_triangle + r.triangle_count; ++t) {
            for (int c = 0; c < 3; ++c) fn(3 * t + static_cast<std::uint64_t>(c), triangles[t][c] - r.first_vertex);
        }
    };
    const std::uint32_t max_set = sets_used.empty() ? 0 : *std::max_element(sets_used.begin(), sets_used.end()) + 1;
    a.corner_uvs.resize(max_set);
    for (std::uint32_t set = 0; set < max_set; ++set) {
        std::vector<Uv>& uvs = a.corner_uvs[set];
        if (std::find(sets_used.begin(), sets_used.end(), set) == sets_used.end()) {
            uvs.assign(3 * face_count, Uv{0.0f, 0.0f});  // unused, but numbered
            continue;
        }
        if (set == 0) {
            // The scene reader's own coordinates (also decoded from compressed primitives).
            if (loaded.corner_uvs) {
                uvs.assign(loaded.corner_uvs->begin(), loaded.corner_uvs->end());
            } else {
                uvs.assign(3 * face_count, Uv{0.0f, 0.0f});
            }
            continue;
        }
        uvs.assign(3 * face_count, Uv{0.0f, 0.0f});
        const std::string name = fmt::format("TEXCOORD_{}", set);
        for (const GltfPrimitiveRange& r : ranges) {
            const tinygltf::Primitive& prim = model_.meshes[r.mesh].primitives[r.primitive];
            if (!plain_primitive(prim)) continue;
            const auto acc = plain_attribute(model_, prim, name, TINYGLTF_TYPE_VEC2);
            if (!acc) continue;
            const std::size_t size = gltf::component_size(acc->component_type);
            for_each_corner(r, [&](std::uint64_t corner, std::uint64_t v) {
                if (v >= acc->count) return;
                const unsigned char* at = acc->data + v * acc->stride;
                uvs[corner] = {gltf::component(at, acc->component_type, acc->normalized),
                               gltf::component(at + size, acc->component_type, acc->normalized)};
            });
        }
    }

    // Vertex colours (linear RGB or RGBA), white where a primitive has none.
    bool any_colors = false;
    for (const GltfPrimitiveRange& r : ranges) {
        const tinygltf::Primitive& prim = model_.meshes[r.mesh].primitives[r.primitive];
        if (!plain_primitive(prim) || prim.attributes.find("COLOR_0") == prim.attributes.end()) continue;
        auto acc = plain_attribute(model_, prim, "COLOR_0", TINYGLTF_TYPE_VEC4);
        int channels = 4;
        if (!acc) acc = plain_attribute(model_, prim, "COLOR_0", TINYGLTF_TYPE_VEC3), channels = 3;
        if (!acc) continue;
        if (!any_colors) a.corner_colors.assign(3 * face_count, Rgba{1.0f, 1.0f, 1.0f, 1.0f});
        any_colors = true;
        const std::size_t size = gltf::component_size(acc->component_type);
        for_each_corner(r, [&](std::uint64_t corner, std::uint64_t v) {
            if (v >= acc->count) return;
            const unsigned char* at = acc->data + v * acc->stride;
            Rgba c{1.0f, 1.0f, 1.0f, 1.0f};
            for (int k = 0; k < channels; ++k) {
                c[k] = unit(gltf::component(at + k * size, acc->component_type, acc->normalized), 1.0f);
            }
            a.corner_colors[corner] = c;
        });
    }
    return std::monostate{};
}

}  // namespace

Result<SceneAppearance, MeshIoError> read_gltf_appearance(const std::filesystem::path& path, SceneInfo* info) {
    // The geometry and where each primitive landed come from the scene reader; materials, images
    // and the further per-vertex attributes from the same file as tinygltf imports it. Both number
    // meshes and primitives by their place in the document's arrays.
    std::vector<GltfPrimitiveRange> ranges;
    auto loaded = read_gltf_scene_ranges(path, info, true, &ranges);
    if (!loaded) return unexpected(loaded.error());
    auto imported = gltf::import_document(path);
    if (!imported) return unexpected(imported.error());
    SceneAppearance out;
    out.loaded = std::move(*loaded);
    AppearanceReader reader(*imported, path.parent_path());
    if (auto s = reader.read(ranges, out); !s) return unexpected(s.error());
    return out;
}

}  // namespace corvane::io
