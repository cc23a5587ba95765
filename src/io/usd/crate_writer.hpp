// USD crate files, writing: one layer with one Mesh prim /proxy (the content of the ASCII
// writer), its tables built in a fixed order so the output is reproducible byte for byte.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/mesh.hpp"
#include "core/result.hpp"
#include "io/mesh_io.hpp"

namespace corvane::io {

// The tables and value area of a crate file before they are laid out as sections.
struct CrateTables {
    std::vector<std::string> tokens;
    std::vector<std::pair<std::int32_t, std::uint64_t>> fields;  // name token, value representation
    std::vector<std::int32_t> field_sets;                        // each set followed by -1
    std::vector<std::int32_t> path_indexes;
    std::vector<std::int32_t> element_tokens;
    std::vector<std::int32_t> jumps;
    std::vector<std::array<std::int32_t, 3>> specs;  // path index, field set, spec type
    std::string values;                              // placed at file offset 88
};

// Builds the tables for the mesh and its optional per-corner attributes.
CrateTables plan_usdc(const Mesh& mesh, std::optional<std::span<const Vec3>> corner_normals,
                      std::optional<std::span<const CornerUv>> corner_uvs);

// The bytes around the value area: bootstrap (88 bytes), the six sections TOKENS, STRINGS,
// FIELDS, FIELDSETS, PATHS and SPECS, and the table of contents. The file is the bootstrap, the
// value area, the sections in that order and the table of contents.
struct CrateLayout {
    std::string bootstrap;
    std::array<std::string, 6> sections;
    std::string toc;
};
CrateLayout lay_out_usdc(const CrateTables& tables);

// Writes the mesh as a crate file, version 0.8.0. Only Io can fail.
Status<MeshIoError> write_usdc(const std::filesystem::path& path, const Mesh& mesh,
                               std::optional<std::span<const Vec3>> corner_normals,
                               std::optional<std::span<const CornerUv>> corner_uvs);

}  // namespace corvane::io
