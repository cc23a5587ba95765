// Input and settings shared by the volume benchmark programs.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/mesh.hpp"
#include "core/proxy.hpp"
#include "io/mesh_io.hpp"

namespace corvane::bench {

// The mesh at `path` without corner attributes; on failure says so on standard error.
inline std::optional<Mesh> read_mesh(const char* path) {
    auto loaded = io::load_mesh(path, false);
    if (!loaded) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return std::nullopt;
    }
    return std::move(loaded->mesh);
}

// The settings the volume benchmarks time: voxel_res from the command line, no smoothing and no
// final projection.
inline ProxySettings bare_settings(const char* voxel_res) {
    ProxySettings s;
    s.voxel_res = std::strtoull(voxel_res, nullptr, 10);
    s.smooth = 0;
    s.project = 0;
    return s;
}

}  // namespace corvane::bench
