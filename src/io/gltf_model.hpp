// The glTF document as tinygltf imports it, and bounds-checked views of its accessors: shared by
// read_gltf and the scene reader. Internal to the file layer (it includes tinygltf).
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
#include "io/mesh_io.hpp"

namespace corvane::io::gltf {

// Imports the document at the path with its buffers (images are accepted undecoded). The content,
// not the extension, decides between the JSON form and the binary container. Buffers that hold
// nothing readable on purpose are imported as four zero bytes: a buffer of byteLength 0 (the
// container of an empty mesh) and the fallback buffer of EXT_meshopt_compression, whose data come
// from the compressed views. Errors: ObjParse "glTF: {}".
Result<tinygltf::Model, MeshIoError> import_document(const std::filesystem::path& path);

// ObjParse "glTF: {}" with the text's trailing line breaks removed.
MeshIoError import_error(std::string text);

// The elements of one accessor, located inside the bytes of its buffer view.
struct AccessorData {
    const unsigned char* data = nullptr;
    std::size_t count = 0;
    std::size_t stride = 0;
    int component_type = 0;
    int components = 0;
    bool normalized = false;
};

// Bytes of one component type; 0 for an unknown one.
std::size_t component_size(int component_type);

// Locates the accessor's elements inside `view` (view_length bytes, elements `view_stride` apart
// or packed when 0), or nothing when they cannot be read: a sparse accessor, another element type,
// an unknown component type, or any part of the element range outside the view.
std::optional<AccessorData> locate_in_view(const tinygltf::Accessor& a, int type, const unsigned char* view,
                                           std::size_t view_length, std::size_t view_stride);

// The accessor at `index` located in its buffer view of the document (nothing as above, and for a
// missing accessor, view or buffer, or a view outside its buffer).
std::optional<AccessorData> locate(const tinygltf::Model& model, int index, int type);

// True for the component types an index accessor may have (unsigned byte, short and int).
bool is_index_type(int component_type);

// One component as a float; normalized integers map onto [0, 1] or [-1, 1].
float component(const unsigned char* p, int component_type, bool normalized);

// Element i of a three-component accessor.
Vec3 vec3_at(const AccessorData& a, std::size_t i);

// Element i of an index accessor.
std::uint32_t index_at(const AccessorData& a, std::size_t i);

}  // namespace corvane::io::gltf
