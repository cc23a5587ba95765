// The glTF document as tinygltf imports it for read_gltf, and the location of its accessors.
// Internal to the file layer (it includes tinygltf).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// Images are never decoded or written (the same settings wherever the header is included).
#ifndef TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE
#endif
#ifndef TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#endif
#ifndef TINYGLTF_NO_EXTERNAL_IMAGE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#endif
#include <tiny_gltf.h>

#include "core/result.hpp"
#include "core/vec3.hpp"
#include "io/gltf_common.hpp"
#include "io/mesh_io.hpp"

namespace corvane::io::gltf {

// Imports the document at the path with its buffers (images are accepted undecoded). The content,
// not the extension, decides between the JSON form and the binary container. Buffers that hold
// nothing readable on purpose are imported as four zero bytes: a buffer of byteLength 0 (the
// container of an empty mesh) and the fallback buffer of EXT_meshopt_compression, whose data come
// from the compressed views. Errors: ObjParse "glTF: {}".
Result<tinygltf::Model, MeshIoError> import_document(const std::filesystem::path& path);

// The accessor at `index` located in its buffer view of the document: nothing as for
// locate_in_view, and for a sparse accessor, a missing accessor, view or buffer, or a view outside
// its buffer.
std::optional<AccessorData> locate(const tinygltf::Model& model, int index, int type);

}  // namespace corvane::io::gltf
