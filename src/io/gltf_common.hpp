// What read_gltf and the scene reader share, independent of how the document was parsed: the
// import error and bounds-checked views of accessor data. Internal to the file layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/vec3.hpp"
#include "io/mesh_io.hpp"

namespace corvane::io::gltf {

// Element types and component types as glTF numbers them.
inline constexpr int kTypeScalar = 65, kTypeVec2 = 2, kTypeVec3 = 3, kTypeVec4 = 4;
inline constexpr int kTypeMat2 = 34, kTypeMat3 = 35, kTypeMat4 = 36;
inline constexpr int kByte = 5120, kUnsignedByte = 5121, kShort = 5122, kUnsignedShort = 5123, kUnsignedInt = 5125,
                     kFloat = 5126;
inline constexpr int kModeTriangles = 4;

// ObjParse "glTF: {}" with the text's trailing line breaks removed.
MeshIoError import_error(std::string text);

// Components of an element type (1 to 16); 0 for an unknown one.
int components_of(int type);

// How an accessor lays out its elements in its buffer view.
struct AccessorShape {
    int type = -1;
    int component_type = -1;
    std::size_t count = 0;
    std::size_t byte_offset = 0;
    bool normalized = false;
};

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
// or packed when 0), or nothing when they cannot be read: another element type, an unknown
// component type, or any part of the element range outside the view.
std::optional<AccessorData> locate_in_view(const AccessorShape& a, int type, const unsigned char* view,
                                           std::size_t view_length, std::size_t view_stride);

// True for the component types an index accessor may have (unsigned byte, short and int).
bool is_index_type(int component_type);

// One component as a float; normalized integers map onto [0, 1] or [-1, 1].
float component(const unsigned char* p, int component_type, bool normalized);

// Element i of a three-component accessor.
Vec3 vec3_at(const AccessorData& a, std::size_t i);

// Element i of an index accessor.
std::uint32_t index_at(const AccessorData& a, std::size_t i);

}  // namespace corvane::io::gltf
