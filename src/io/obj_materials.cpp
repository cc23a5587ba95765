// The appearance of an OBJ file: its material libraries ("mtllib"), the material of each face
// ("usemtl") and, per material, the diffuse colour "Kd" and texture "map_Kd". The statements are
// scanned with the geometry reader's own face grammar, so the triangles counted here are the
// reader's triangles in its order.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/cancel.hpp"
#include "core/log.hpp"
#include "io/asset_file.hpp"
#include "io/file_bytes.hpp"
#include "io/obj.hpp"
#include "io/scene_appearance.hpp"

namespace corvane::io {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char* skip_blanks(const char* p, const char* end) {
    while (p < end && is_blank(*p)) ++p;
    return p;
}

std::string_view trimmed(const char* p, const char* end) {
    p = skip_blanks(p, end);
    while (end > p && is_blank(end[-1])) --end;
    return {p, static_cast<std::size_t>(end - p)};
}

// The blank-separated words of a statement's arguments.
std::vector<std::string_view> words(const char* p, const char* end) {
    std::vector<std::string_view> out;
    while ((p = skip_blanks(p, end)) < end) {
        const char* q = p;
        while (q < end && !is_blank(*q)) ++q;
        out.emplace_back(p, static_cast<std::size_t>(q - p));
        p = q;
    }
    return out;
}

// The corner grammar of the geometry reader: a corner is "v", "v/vt", "v//vn" or "v/vt/vn", each
// index running to the next "/" or blank. Only the count of corners matters here.
const char* skip_index_text(const char* p, const char* end) {
    while (p < end && *p != '/' && !is_blank(*p)) ++p;
    return p;
}

const char* skip_corner(const char* p, const char* end) {
    p = skip_index_text(p, end);
    if (p == end || *p != '/') return p;
    ++p;
    if (p < end && *p == '/') return skip_index_text(p + 1, end);
    p = skip_index_text(p, end);
    if (p == end || *p != '/') return p;
    return skip_index_text(p + 1, end);
}

std::size_t face_triangles(const char* p, const char* end) {
    std::size_t corners = 0;
    p = skip_blanks(p, end);
    while (p < end) {
        p = skip_blanks(skip_corner(p, end), end);
        ++corners;
    }
    return corners >= 3 ? corners - 2 : 0;
}

// Calls fn(statement, arguments_begin, end) for every line, split as the geometry reader splits
// them ("\n", "\r" or "\r\n"; a NUL byte ends what is read of a line).
template <class F>
void for_each_statement(const char* text, std::size_t size, F&& fn) {
    const char* p = text;
    const char* const end = text + size;
    CancelTicker ticker;
    while (p < end) {
        ticker.tick();
        const char* line_end = p;
        while (line_end < end && *line_end != '\n' && *line_end != '\r') ++line_end;
        const void* nul = std::memchr(p, '\0', static_cast<std::size_t>(line_end - p));
        const char* stop = nul != nullptr ? static_cast<const char*>(nul) : line_end;
        const char* q = skip_blanks(p, stop);
        const char* key_end = q;
        while (key_end < stop && !is_blank(*key_end)) ++key_end;
        fn(std::string_view(q, static_cast<std::size_t>(key_end - q)), key_end, stop);
        p = line_end < end ? line_end + 1 : end;
    }
}

double parse_number(std::string_view text, double fallback) {
    const std::string s(text);
    char* stop = nullptr;
    const double v = std::strtod(s.c_str(), &stop);
    return stop != s.c_str() && std::isfinite(v) ? v : fallback;
}

struct MtlMaterial {
    Rgba kd{1.0f, 1.0f, 1.0f, 1.0f};
    std::string map_kd;  // empty: none
    bool clamp = false;
};

// The texture statement's file name: what follows its options ("-o 0 0 0", "-clamp on", ...).
// Option arguments are the numbers and on/off words after an option; the rest is the name, which
// may hold blanks.
std::string_view texture_name(const char* p, const char* end, bool& clamp) {
    p = skip_blanks(p, end);
    while (p < end && *p == '-') {
        const char* q = p;
        while (q < end && !is_blank(*q)) ++q;
        const std::string_view option(p, static_cast<std::size_t>(q - p));
        p = skip_blanks(q, end);
        // Its arguments: words that read as numbers or on/off.
        while (p < end) {
            const char* r = p;
            while (r < end && !is_blank(*r)) ++r;
            const std::string_view arg(p, static_cast<std::size_t>(r - p));
            const bool number = !arg.empty() && (std::isdigit(static_cast<unsigned char>(arg[0])) ||
                                                 ((arg[0] == '-' || arg[0] == '+' || arg[0] == '.') && arg.size() > 1 &&
                                                  (std::isdigit(static_cast<unsigned char>(arg[1])) || arg[1] == '.')));
            if (!(number || arg == "on" || arg == "off")) break;
            if (option == "-clamp") clamp = arg == "on";
            p = skip_blanks(r, end);
            if (option == "-clamp" || option == "-blendu" || option == "-blendv" || option == "-cc" ||
                option == "-texres" || option == "-bm" || option == "-boost") {
                break;  // one argument
            }
        }
    }
    return trimmed(p, end);
}

void parse_library(const std::vector<unsigned char>& bytes, std::map<std::string, MtlMaterial, std::less<>>& out) {
    MtlMaterial* current = nullptr;
    for_each_statement(reinterpret_cast<const char*>(bytes.data()), bytes.size(),
                       [&](std::string_view key, const char* p, const char* end) {
                           if (key == "newmtl") {
                               const std::string name(trimmed(p, end));
                               if (out.size() >= kMaxMaterials && !out.count(name)) {
                                   current = nullptr;
                                   return;
                               }
                               current = &(out[name] = MtlMaterial{});
                           } else if (current == nullptr) {
                               return;
                           } else if (key == "Kd") {
                               const auto w = words(p, end);
                               // "Kd spectral" and "Kd xyz" forms are not colours this reads.
                               if (w.empty() || !(std::isdigit(static_cast<unsigned char>(w[0][0])) || w[0][0] == '.' ||
                                                  w[0][0] == '-' || w[0][0] == '+')) {
                                   return;
                               }
                               const double r = parse_number(w[0], 1.0);
                               const double g = w.size() > 1 ? parse_number(w[1], r) : r;
                               const double b = w.size() > 2 ? parse_number(w[2], r) : r;
                               current->kd = {static_cast<float>(std::clamp(r, 0.0, 1.0)),
                                              static_cast<float>(std::clamp(g, 0.0, 1.0)),
                                              static_cast<float>(std::clamp(b, 0.0, 1.0)), current->kd[3]};
                           } else if (key == "d") {
                               const auto w = words(p, end);
                               if (!w.empty() && w[0] != "-halo") {
                                   current->kd[3] = static_cast<float>(std::clamp(parse_number(w[0], 1.0), 0.0, 1.0));
                               }
                           } else if (key == "map_Kd") {
                               bool clamp = false;
                               current->map_kd = std::string(texture_name(p, end, clamp));
                               current->clamp = clamp;
                           }
                       });
}

MeshIoError refused(const char* what, const AssetFileError& e) {
    return MeshIoError::obj_parse(fmt::format("{} {}", what, e.text));
}

}  // namespace

Result<SceneAppearance, MeshIoError> read_obj_appearance(const std::filesystem::path& path) {
    auto loaded = read_obj(path, true);
    if (!loaded) return unexpected(loaded.error());
    auto bytes = read_file_bytes(path);
    if (!bytes) return unexpected(MeshIoError::io_error(bytes.error()));
    SceneAppearance out;
    out.loaded = std::move(*loaded);
    const std::size_t face_count = out.loaded.mesh.face_count();

    // The statements: libraries in order, and the material name of each run of triangles.
    std::vector<std::string> libraries;
    std::vector<std::string> names;                  // distinct usemtl names, in order of use
    std::vector<std::uint32_t> face_name;            // index into names, or UINT32_MAX for none
    face_name.reserve(face_count);
    std::uint32_t current = UINT32_MAX;
    for_each_statement(bytes->data.get(), bytes->size, [&](std::string_view key, const char* p, const char* end) {
        if (key == "f") {
            face_name.insert(face_name.end(), face_triangles(p, end), current);
        } else if (key == "usemtl") {
            const std::string_view name = trimmed(p, end);
            const auto it = std::find(names.begin(), names.end(), name);
            if (it != names.end()) {
                current = static_cast<std::uint32_t>(it - names.begin());
            } else if (names.size() < kMaxMaterials) {
                current = static_cast<std::uint32_t>(names.size());
                names.emplace_back(name);
            }
        } else if (key == "mtllib") {
            for (const std::string_view w : words(p, end)) {
                if (libraries.size() < 64 && std::find(libraries.begin(), libraries.end(), w) == libraries.end()) {
                    libraries.emplace_back(w);
                }
            }
        }
    });
    Appearance& a = out.appearance;
    if (out.loaded.corner_normals) a.corner_normals = *out.loaded.corner_normals;
    if (face_name.size() != face_count || names.empty()) {
        // No materials named (or a face grammar this scan does not follow): the plain white look.
        return out;
    }

    const std::filesystem::path folder = path.parent_path();
    std::map<std::string, MtlMaterial, std::less<>> library;
    for (const std::string& name : libraries) {
        auto file = read_asset_file(folder, name, kMaxMaterialLibraryBytes);
        if (!file) {
            if (file.error().kind != AssetFileErrorKind::Missing) return unexpected(refused("material library", file.error()));
            log_warning(fmt::format("OBJ: material library {} not found", name));
            continue;
        }
        parse_library(*file, library);
    }

    // One material per used name (in order of first use), then the white one for faces without.
    std::map<std::string, std::uint32_t, std::less<>> image_of;  // texture name -> image index
    for (const std::string& name : names) {
        Material m;
        const auto it = library.find(name);
        if (it != library.end()) {
            m.base_color_factor = it->second.kd;
            const std::string& tex = it->second.map_kd;
            if (!tex.empty()) {
                auto known = image_of.find(tex);
                if (known == image_of.end()) {
                    auto file = read_asset_file(folder, tex, kMaxTextureFileBytes);
                    if (!file) {
                        if (file.error().kind != AssetFileErrorKind::Missing) {
                            return unexpected(refused("texture", file.error()));
                        }
                        log_warning(fmt::format("OBJ: texture {} not found", tex));
                    } else {
                        auto image = decode_image(*file);
                        if (!image) {
                            return unexpected(MeshIoError::obj_parse(fmt::format("texture {}: {}", tex, message(image.error()))));
                        }
                        known = image_of.emplace(tex, static_cast<std::uint32_t>(a.images.size())).first;
                        a.images.push_back(std::move(*image));
                    }
                }
                if (known != image_of.end()) {
                    m.has_base_color_texture = true;
                    m.base_color_texture.image = known->second;
                    m.base_color_texture.texcoord = 0;
                    const WrapMode wrap = it->second.clamp ? WrapMode::ClampToEdge : WrapMode::Repeat;
                    m.base_color_texture.wrap_u = m.base_color_texture.wrap_v = wrap;
                }
            }
        }
        a.materials.push_back(m);
    }
    const auto white = static_cast<std::uint32_t>(a.materials.size());
    a.materials.push_back(Material{});
    a.face_material.resize(face_count);
    for (std::size_t f = 0; f < face_count; ++f) a.face_material[f] = face_name[f] == UINT32_MAX ? white : face_name[f];
    if (!a.images.empty()) {
        // OBJ texture coordinates count v up from the image's bottom row; the appearance record
        // counts down from its top row.
        std::vector<Uv> uvs(3 * face_count, Uv{0.0f, 1.0f});
        if (out.loaded.corner_uvs) {
            const auto& src = *out.loaded.corner_uvs;
            for (std::size_t i = 0; i < uvs.size(); ++i) uvs[i] = {src[i][0], 1.0f - src[i][1]};
        }
        a.corner_uvs.push_back(std::move(uvs));
    }
    return out;
}

}  // namespace corvane::io
