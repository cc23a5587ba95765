// USD crate files, reading: the structural tables are decoded and validated in full, then one
// Mesh prim (the first defined one in namespace order, as the ASCII reader takes the first
// block) gives its points, face vertex counts and indices and its orientation. Empty arrays
// (payload 0) read as empty; versions 0.4.0 to 0.6.x store 32-bit array counts.
#pragma once

#include <filesystem>
#include <span>

#include "core/result.hpp"
#include "io/mesh_io.hpp"

namespace corvane::io {

// Reads the mesh of a crate file (version 0.4.0 and later). Io when the file cannot be read;
// UsdParse for every structural or value failure; TooLarge beyond the triangle limit. Every count
// read from the file is checked against the file length or a fixed limit before anything of that
// size is allocated.
Result<LoadedMesh, MeshIoError> read_usdc(const std::filesystem::path& path);

// The same on the whole file's bytes in memory.
Result<LoadedMesh, MeshIoError> read_usdc_bytes(std::span<const unsigned char> file);

}  // namespace corvane::io
