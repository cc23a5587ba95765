// OBJ reading on tinyobjloader's streaming callback parser, and the OBJ writer.
//
// The callback parser hands over every face with all its corners, so polygons of any size are
// fan-triangulated here in linear time (tinyobjloader's own triangulation stores corner counts in
// a byte and clips ears in quadratic time, which a hostile file turns into a hang).
#include "io/obj.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <istream>
#include <streambuf>
#include <string>

#include <tiny_obj_loader.h>

#include "core/cancel.hpp"
#include "io/buffered_writer.hpp"
#include "io/file_bytes.hpp"
#include "io/number_format.hpp"

namespace corvane::io {

namespace {

// An istream over a block of memory, so the parser reads the file we loaded ourselves (and the
// Io error of a failed read carries the system's text).
class MemoryBuffer : public std::streambuf {
public:
    MemoryBuffer(char* data, std::size_t size) { setg(data, data, data + size); }
};

// Material libraries are read only when they are regular files next to the OBJ file, so a
// library name can never make the reader block on a device or a pipe. Materials are not used;
// whether a library loads does not matter.
class MaterialLibraryReader : public tinyobj::MaterialReader {
public:
    explicit MaterialLibraryReader(std::filesystem::path dir) : dir_(std::move(dir)) {}

    bool operator()(const std::string& name, std::vector<tinyobj::material_t>* materials,
                    std::map<std::string, int>* material_map, std::string* warn, std::string* err) override {
        const std::filesystem::path path = dir_ / name;
        if (!names_regular_file(path)) return false;
        auto bytes = read_file_bytes(path);
        if (!bytes) return false;
        MemoryBuffer buffer(bytes->data.get(), bytes->size);
        std::istream in(&buffer);
        tinyobj::LoadMtl(material_map, materials, &in, warn, err);
        return true;
    }

private:
    std::filesystem::path dir_;
};

constexpr std::int32_t kAbsent = -1;

// One triangle corner as the file gives it: 0-based indices into the file's position, texture
// coordinate and normal lists (kAbsent when the corner has none or its index cannot be valid).
// Upper bounds are checked later, as indices may name entries that follow the face.
struct Corner {
    std::int32_t v;
    std::int32_t vt;
    std::int32_t vn;
};

// One model: a run of triangles started by an object or group line (or the file's start).
struct Model {
    std::size_t first_corner = 0;
    bool has_uvs = false;
    bool has_normals = false;
};

struct ParseState {
    std::vector<double> positions;  // x, y, z per vertex
    std::vector<double> texcoords;  // u, v per entry
    std::vector<double> normals;    // x, y, z per entry
    std::vector<Corner> corners;    // three per triangle
    std::vector<Model> models;
    bool in_model = false;  // the current model has received a face line
    std::vector<Corner> face;
    CancelTicker ticker;  // a stopped run leaves the parse within a thousand lines
};

// OBJ indices count from 1; negative ones count back from the end of the list so far; 0 is none.
std::int32_t resolve_index(int raw, std::size_t count_so_far) {
    if (raw > 0) return raw - 1;
    if (raw < 0) {
        const std::int64_t k = static_cast<std::int64_t>(count_so_far) + raw;
        return k >= 0 && k <= INT32_MAX ? static_cast<std::int32_t>(k) : kAbsent;
    }
    return kAbsent;
}

void on_vertex(void* user, tinyobj::real_t x, tinyobj::real_t y, tinyobj::real_t z, tinyobj::real_t) {
    auto& s = *static_cast<ParseState*>(user);
    s.ticker.tick();
    s.positions.insert(s.positions.end(), {x, y, z});
}

void on_texcoord(void* user, tinyobj::real_t u, tinyobj::real_t v, tinyobj::real_t) {
    auto& s = *static_cast<ParseState*>(user);
    s.texcoords.insert(s.texcoords.end(), {u, v});
}

void on_normal(void* user, tinyobj::real_t x, tinyobj::real_t y, tinyobj::real_t z) {
    auto& s = *static_cast<ParseState*>(user);
    s.normals.insert(s.normals.end(), {x, y, z});
}

void on_face(void* user, tinyobj::index_t* indices, int count) {
    auto& s = *static_cast<ParseState*>(user);
    s.ticker.tick();
    if (!s.in_model) {
        s.models.push_back({s.corners.size(), false, false});
        s.in_model = true;
    }
    if (count < 3) return;  // not a polygon
    Model& model = s.models.back();
    s.face.clear();
    for (int k = 0; k < count; ++k) {
        const tinyobj::index_t& ix = indices[k];
        Corner c;
        // Vertex index 0 is invalid: kAbsent makes the assembly reject it.
        c.v = resolve_index(ix.vertex_index, s.positions.size() / 3);
        c.vt = resolve_index(ix.texcoord_index, s.texcoords.size() / 2);
        c.vn = resolve_index(ix.normal_index, s.normals.size() / 3);
        model.has_uvs |= ix.texcoord_index != 0;
        model.has_normals |= ix.normal_index != 0;
        s.face.push_back(c);
    }
    // Fan from the first corner.
    for (int k = 2; k < count; ++k) {
        s.corners.push_back(s.face[0]);
        s.corners.push_back(s.face[static_cast<std::size_t>(k) - 1]);
        s.corners.push_back(s.face[static_cast<std::size_t>(k)]);
    }
}

void on_group(void* user, const char**, int) { static_cast<ParseState*>(user)->in_model = false; }
void on_object(void* user, const char*) { static_cast<ParseState*>(user)->in_model = false; }

// Builds the output mesh from the parsed models: each model appends the vertices its triangles
// use, in file order, and its triangles renumbered onto them.
Result<LoadedMesh, MeshIoError> assemble(ParseState& s) {
    const std::size_t vertex_total = s.positions.size() / 3;
    const std::size_t uv_total = s.texcoords.size() / 2;
    const std::size_t normal_total = s.normals.size() / 3;
    const bool any_uvs = std::any_of(s.models.begin(), s.models.end(), [](const Model& m) { return m.has_uvs; });
    const bool any_normals =
        std::any_of(s.models.begin(), s.models.end(), [](const Model& m) { return m.has_normals; });

    for (const Corner& c : s.corners) {
        if (c.v < 0 || static_cast<std::uint64_t>(c.v) >= vertex_total) {
            return unexpected(MeshIoError::obj_parse("face vertex index out of range"));
        }
    }

    LoadedMesh out;
    std::vector<Vec3>& positions = out.mesh.positions_mut();
    std::vector<Triangle>& triangles = out.mesh.indices_mut();
    triangles.reserve(s.corners.size() / 3);
    if (any_uvs) out.corner_uvs.emplace().reserve(s.corners.size());
    if (any_normals) out.corner_normals.emplace().reserve(s.corners.size());

    // local[v]: the output index of file vertex v within the current model.
    constexpr std::uint32_t kUnused = 0xFFFFFFFF;
    constexpr std::uint32_t kUsed = 0xFFFFFFFE;
    std::vector<std::uint32_t> local(vertex_total, kUnused);
    std::vector<std::uint32_t> used;

    for (std::size_t m = 0; m < s.models.size(); ++m) {
        const Model& model = s.models[m];
        const std::size_t begin = model.first_corner;
        const std::size_t end = m + 1 < s.models.size() ? s.models[m + 1].first_corner : s.corners.size();
        const auto base = static_cast<std::uint32_t>(positions.size());

        // Mark the vertices this model uses, then number them in file order: by a scan of their
        // index range when it is dense, by sorting them when it is sparse.
        std::size_t lo = vertex_total, hi = 0, distinct = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const auto v = static_cast<std::size_t>(s.corners[i].v);
            if (local[v] == kUnused) {
                local[v] = kUsed;
                ++distinct;
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
        std::uint32_t next = base;
        auto take = [&](std::size_t v) {
            local[v] = next++;
            positions.push_back({s.positions[3 * v], s.positions[3 * v + 1], s.positions[3 * v + 2]});
        };
        if (distinct > 0 && hi - lo < 4 * distinct + 4096) {
            for (std::size_t v = lo; v <= hi; ++v) {
                if (local[v] == kUsed) take(v);
            }
        } else if (distinct > 0) {
            used.clear();
            for (std::size_t i = begin; i < end; ++i) {
                const auto v = static_cast<std::uint32_t>(s.corners[i].v);
                if (local[v] == kUsed) {
                    local[v] = kUnused - 2;  // listed once
                    used.push_back(v);
                }
            }
            std::sort(used.begin(), used.end());
            for (std::uint32_t v : used) take(v);
        }

        for (std::size_t i = begin; i + 2 < end; i += 3) {
            triangles.push_back({local[static_cast<std::size_t>(s.corners[i].v)],
                                 local[static_cast<std::size_t>(s.corners[i + 1].v)],
                                 local[static_cast<std::size_t>(s.corners[i + 2].v)]});
        }
        if (any_uvs) {
            for (std::size_t i = begin; i < end; ++i) {
                const std::int32_t k = model.has_uvs ? s.corners[i].vt : kAbsent;
                if (k >= 0 && static_cast<std::uint64_t>(k) < uv_total) {
                    const auto e = 2 * static_cast<std::size_t>(k);
                    out.corner_uvs->push_back({static_cast<float>(s.texcoords[e]), static_cast<float>(s.texcoords[e + 1])});
                } else {
                    out.corner_uvs->push_back({0.0f, 0.0f});
                }
            }
        }
        if (any_normals) {
            for (std::size_t i = begin; i < end; ++i) {
                const std::int32_t k = model.has_normals ? s.corners[i].vn : kAbsent;
                if (k >= 0 && static_cast<std::uint64_t>(k) < normal_total) {
                    const auto e = 3 * static_cast<std::size_t>(k);
                    out.corner_normals->push_back({s.normals[e], s.normals[e + 1], s.normals[e + 2]});
                } else {
                    out.corner_normals->push_back({0.0, 0.0, 0.0});
                }
            }
        }
        for (std::size_t i = begin; i < end; ++i) local[static_cast<std::size_t>(s.corners[i].v)] = kUnused;
    }

    if (positions.size() > kMaxVertices) {
        return unexpected(MeshIoError::too_large("vertex", positions.size(), kMaxVertices));
    }
    if (triangles.size() > kMaxTriangles) {
        return unexpected(MeshIoError::too_large("triangle", triangles.size(), kMaxTriangles));
    }
    return out;
}

}  // namespace

Result<LoadedMesh, MeshIoError> read_obj(const std::filesystem::path& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes) return unexpected(MeshIoError::io_error(bytes.error()));

    ParseState state;
    {
        MemoryBuffer buffer(bytes->data.get(), bytes->size);
        std::istream in(&buffer);
        tinyobj::callback_t callbacks;
        callbacks.vertex_cb = on_vertex;
        callbacks.texcoord_cb = on_texcoord;
        callbacks.normal_cb = on_normal;
        callbacks.index_cb = on_face;
        callbacks.group_cb = on_group;
        callbacks.object_cb = on_object;
        MaterialLibraryReader materials(path.parent_path());
        std::string warn, err;
        if (!tinyobj::LoadObjWithCallback(in, callbacks, &state, &materials, &warn, &err)) {
            return unexpected(MeshIoError::obj_parse(err));
        }
    }
    bytes->data.reset();

    if (state.models.empty()) return unexpected(MeshIoError::obj_parse("no meshes found in OBJ file"));
    return assemble(state);
}

Status<MeshIoError> write_obj(const std::filesystem::path& path, const Mesh& mesh,
                              std::optional<std::span<const Vec3>> corner_normals,
                              std::optional<std::span<const CornerUv>> corner_uvs) {
    auto created = BufferedWriter::create(path);
    if (!created) return unexpected(created.error());
    BufferedWriter& w = *created;

    if (auto s = w.write("# Generated by corvane\n"); !s) return s;

    for (const Vec3& p : mesh.positions()) {
        auto room = w.reserve(3 * kFixedTextMax + 8);
        if (!room) return unexpected(room.error());
        char* start = *room;
        char* q = start;
        *q++ = 'v';
        *q++ = ' ';
        q = write_fixed(q, p.x, 8);
        *q++ = ' ';
        q = write_fixed(q, p.y, 8);
        *q++ = ' ';
        q = write_fixed(q, p.z, 8);
        *q++ = '\n';
        w.commit(static_cast<std::size_t>(q - start));
    }
    if (corner_uvs) {
        for (const CornerUv& uv : *corner_uvs) {
            auto room = w.reserve(2 * kFixedTextMax + 8);
            if (!room) return unexpected(room.error());
            char* start = *room;
            char* q = start;
            std::memcpy(q, "vt ", 3);
            q = write_fixed(q + 3, uv[0], 6);
            *q++ = ' ';
            q = write_fixed(q, uv[1], 6);
            *q++ = '\n';
            w.commit(static_cast<std::size_t>(q - start));
        }
    }
    if (corner_normals) {
        for (const Vec3& n : *corner_normals) {
            auto room = w.reserve(3 * kFixedTextMax + 8);
            if (!room) return unexpected(room.error());
            char* start = *room;
            char* q = start;
            std::memcpy(q, "vn ", 3);
            q = write_fixed(q + 3, n.x, 6);
            *q++ = ' ';
            q = write_fixed(q, n.y, 6);
            *q++ = ' ';
            q = write_fixed(q, n.z, 6);
            *q++ = '\n';
            w.commit(static_cast<std::size_t>(q - start));
        }
    }

    // Corner fields: " v", " v/a", " v//a" or " v/a/a", with a the corner's attribute number.
    const bool uvs = corner_uvs.has_value();
    const bool normals = corner_normals.has_value();
    std::uint64_t corner = 0;
    for (const Triangle& t : mesh.indices()) {
        auto room = w.reserve(3 * 64 + 4);
        if (!room) return unexpected(room.error());
        char* start = *room;
        char* q = start;
        *q++ = 'f';
        for (std::uint32_t v : t) {
            ++corner;
            *q++ = ' ';
            q = write_uint(q, std::uint64_t{v} + 1);
            if (uvs || normals) {
                *q++ = '/';
                if (uvs) q = write_uint(q, corner);
                if (normals) {
                    *q++ = '/';
                    q = write_uint(q, corner);
                }
            }
        }
        *q++ = '\n';
        w.commit(static_cast<std::size_t>(q - start));
    }
    return w.finish();
}

}  // namespace corvane::io
