// OBJ reading with our own statement scanner, and the OBJ writer.
//
// The scanner reads the statements that make geometry ("v", "vt", "vn", "f", "g", "o") with the
// same grammar as tinyobjloader's callback parser, but parses numbers with std::from_chars, so
// every coordinate is the double nearest to its text. Material statements are skipped: materials
// are unused, and a library name in a file must never make the reader open another file.
// Polygons of any size are fan-triangulated here in linear time.
#include "io/obj.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cancel.hpp"
#include "io/buffered_writer.hpp"
#include "io/file_bytes.hpp"
#include "io/number_format.hpp"

namespace corvane::io {

namespace {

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
    bool named_model = false;  // some object or group statement was met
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

// ---- statement scanner ----------------------------------------------------------------------
// Each statement is one line (ended by "\n", "\r" or "\r\n"); a NUL byte ends what is read of
// its line. Numbers and indices are separated by spaces or tabs.

bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char* skip_blanks(const char* p, const char* end) {
    while (p < end && is_blank(*p)) ++p;
    return p;
}

// One real number field: the text up to the next blank. Its longest prefix that reads as a decimal
// number (an optional sign, digits with an optional point, an optional exponent; also inf and nan)
// gives the value; a field without one reads as `fallback`. Correctly rounded by from_chars; a
// magnitude beyond the double range reads as infinity, one below it as zero.
double parse_real(const char*& p, const char* end, double fallback) {
    p = skip_blanks(p, end);
    const char* field_end = p;
    while (field_end < end && !is_blank(*field_end)) ++field_end;
    const char* q = p;
    p = field_end;
    if (q < field_end && *q == '+') {
        ++q;
        if (q < field_end && *q == '-') return fallback;
    }
    double value = fallback;
    const auto [last, ec] = std::from_chars(q, field_end, value);
    if (ec == std::errc::result_out_of_range) {
        // The text is a valid number beyond the double range: let strtod pick zero or infinity.
        const std::string text(q, last);
        return std::strtod(text.c_str(), nullptr);
    }
    return ec == std::errc() ? value : fallback;
}

// An index as C's atoi reads it (leading blanks, a sign, digits; 0 when there are none), saturated
// at the int range instead of overflowing.
int parse_int(const char* p, const char* end) {
    p = skip_blanks(p, end);
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    std::int64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        v = std::min<std::int64_t>(v * 10 + (*p++ - '0'), std::int64_t{INT_MAX} + 1);
    }
    if (negative) v = -v;
    return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX));
}

// Skips to the next "/", blank or end of the line.
const char* skip_index_text(const char* p, const char* end) {
    while (p < end && *p != '/' && !is_blank(*p)) ++p;
    return p;
}

struct RawCorner {
    int v = 0, vt = 0, vn = 0;
};

// One face corner: "v", "v/vt", "v//vn" or "v/vt/vn" (0 where a field is absent).
RawCorner parse_corner(const char*& p, const char* end) {
    RawCorner c;
    c.v = parse_int(p, end);
    p = skip_index_text(p, end);
    if (p == end || *p != '/') return c;
    ++p;
    if (p < end && *p == '/') {
        ++p;
        c.vn = parse_int(p, end);
        p = skip_index_text(p, end);
        return c;
    }
    c.vt = parse_int(p, end);
    p = skip_index_text(p, end);
    if (p == end || *p != '/') return c;
    ++p;
    c.vn = parse_int(p, end);
    p = skip_index_text(p, end);
    return c;
}

void add_face(ParseState& s, const char* p, const char* end) {
    if (!s.in_model) {
        s.models.push_back({s.corners.size(), false, false});
        s.in_model = true;
    }
    Model& model = s.models.back();
    s.face.clear();
    p = skip_blanks(p, end);
    while (p < end) {
        const RawCorner raw = parse_corner(p, end);
        Corner c;
        // Vertex index 0 is invalid: kAbsent makes the assembly reject it.
        c.v = resolve_index(raw.v, s.positions.size() / 3);
        c.vt = resolve_index(raw.vt, s.texcoords.size() / 2);
        c.vn = resolve_index(raw.vn, s.normals.size() / 3);
        model.has_uvs |= raw.vt != 0;
        model.has_normals |= raw.vn != 0;
        s.face.push_back(c);
        p = skip_blanks(p, end);
    }
    if (s.face.size() < 3) return;  // not a polygon
    // Fan from the first corner.
    for (std::size_t k = 2; k < s.face.size(); ++k) {
        s.corners.push_back(s.face[0]);
        s.corners.push_back(s.face[k - 1]);
        s.corners.push_back(s.face[k]);
    }
}

void parse_statement(ParseState& s, const char* p, const char* end) {
    s.ticker.tick();
    p = skip_blanks(p, end);
    const std::size_t n = static_cast<std::size_t>(end - p);
    if (n >= 2 && p[0] == 'v' && is_blank(p[1])) {
        p += 2;
        const double x = parse_real(p, end, 0.0);
        const double y = parse_real(p, end, 0.0);
        const double z = parse_real(p, end, 0.0);
        s.positions.insert(s.positions.end(), {x, y, z});
    } else if (n >= 3 && p[0] == 'v' && p[1] == 't' && is_blank(p[2])) {
        p += 3;
        const double u = parse_real(p, end, 0.0);
        const double v = parse_real(p, end, 0.0);
        s.texcoords.insert(s.texcoords.end(), {u, v});
    } else if (n >= 3 && p[0] == 'v' && p[1] == 'n' && is_blank(p[2])) {
        p += 3;
        const double x = parse_real(p, end, 0.0);
        const double y = parse_real(p, end, 0.0);
        const double z = parse_real(p, end, 0.0);
        s.normals.insert(s.normals.end(), {x, y, z});
    } else if (n >= 2 && p[0] == 'f' && is_blank(p[1])) {
        add_face(s, p + 2, end);
    } else if (n >= 2 && (p[0] == 'g' || p[0] == 'o') && is_blank(p[1])) {
        s.in_model = false;
        s.named_model = true;
    }
}

void parse_text(ParseState& s, const char* text, std::size_t size) {
    const char* p = text;
    const char* const end = text + size;
    while (p < end) {
        const char* line_end = p;
        while (line_end < end && *line_end != '\n' && *line_end != '\r') ++line_end;
        // What follows a NUL byte on a line is not read.
        const void* nul = std::memchr(p, '\0', static_cast<std::size_t>(line_end - p));
        parse_statement(s, p, nul != nullptr ? static_cast<const char*>(nul) : line_end);
        p = line_end < end ? line_end + 1 : end;
    }
}

// Builds the output mesh from the parsed models: each model appends the vertices its triangles
// use, in file order, and its triangles renumbered onto them.
Result<LoadedMesh, MeshIoError> assemble(ParseState& s) {
    const std::size_t vertex_total = s.positions.size() / 3;
    const std::size_t uv_total = s.texcoords.size() / 2;
    const std::size_t normal_total = s.normals.size() / 3;
    const bool any_uvs = std::any_of(s.models.begin(), s.models.end(), [](const Model& m) { return m.has_uvs; });
    const bool any_normals =
        std::any_of(s.models.begin(), s.models.end(), [](const Model& m) { return m.has_normals; });

    // Serial passes over every corner (tens of millions in a large file) check for a stop as they go.
    CancelTicker ticker;
    for (const Corner& c : s.corners) {
        ticker.tick();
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
            ticker.tick();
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
                ticker.tick();
                if (local[v] == kUsed) take(v);
            }
        } else if (distinct > 0) {
            used.clear();
            for (std::size_t i = begin; i < end; ++i) {
                ticker.tick();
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
            ticker.tick();
            triangles.push_back({local[static_cast<std::size_t>(s.corners[i].v)],
                                 local[static_cast<std::size_t>(s.corners[i + 1].v)],
                                 local[static_cast<std::size_t>(s.corners[i + 2].v)]});
        }
        if (any_uvs) {
            for (std::size_t i = begin; i < end; ++i) {
                ticker.tick();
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
                ticker.tick();
                const std::int32_t k = model.has_normals ? s.corners[i].vn : kAbsent;
                if (k >= 0 && static_cast<std::uint64_t>(k) < normal_total) {
                    const auto e = 3 * static_cast<std::size_t>(k);
                    out.corner_normals->push_back({s.normals[e], s.normals[e + 1], s.normals[e + 2]});
                } else {
                    out.corner_normals->push_back({0.0, 0.0, 0.0});
                }
            }
        }
        for (std::size_t i = begin; i < end; ++i) {
            ticker.tick();
            local[static_cast<std::size_t>(s.corners[i].v)] = kUnused;
        }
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

Result<LoadedMesh, MeshIoError> read_obj(const std::filesystem::path& path, bool corner_attributes) {
    auto bytes = read_file_bytes(path);
    if (!bytes) return unexpected(MeshIoError::io_error(bytes.error()));

    ParseState state;
    parse_text(state, bytes->data.get(), bytes->size);
    bytes->data.reset();

    if (state.models.empty()) {
        // A file that names an object but holds no geometry at all is an empty mesh (the writer
        // stores an empty mesh so); anything else without faces has no mesh to read.
        if (state.named_model && state.positions.empty()) return LoadedMesh{};
        return unexpected(MeshIoError::obj_parse("no meshes found in OBJ file"));
    }
    if (!corner_attributes) {
        for (Model& m : state.models) m.has_uvs = m.has_normals = false;
    }
    return assemble(state);
}

Status<MeshIoError> write_obj(const std::filesystem::path& path, const Mesh& mesh,
                              std::optional<std::span<const Vec3>> corner_normals,
                              std::optional<std::span<const CornerUv>> corner_uvs) {
    auto created = BufferedWriter::create(path);
    if (!created) return unexpected(created.error());
    BufferedWriter& w = *created;

    if (auto s = w.write("# Generated by corvane\n"); !s) return s;
    // An empty mesh names an empty object, so that reading the file back gives the empty mesh
    // rather than a file without meshes.
    if (mesh.positions().empty() && mesh.indices().empty()) {
        if (auto s = w.write("o empty\n"); !s) return s;
        return w.finish();
    }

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
