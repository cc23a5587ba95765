// The appearance of an input mesh, as the bake reads it: per-triangle materials (a base colour
// factor and an optional texture), optional per-corner colours and texture coordinates, and the
// colour at a point of a triangle (texture x factor x vertex colour, in linear RGBA).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/appearance/image.hpp"
#include "core/mesh.hpp"

namespace corvane {

using Rgba = std::array<float, 4>;  // linear red, green, blue and alpha in [0, 1]
using Uv = std::array<float, 2>;    // texture coordinates: u to the right, v down the image

// How a texture coordinate outside [0, 1] maps into the image.
enum class WrapMode : std::uint8_t { Repeat, ClampToEdge, MirroredRepeat };

struct TextureRef {
    std::uint32_t image = 0;     // index into Appearance::images
    std::uint32_t texcoord = 0;  // which set of Appearance::corner_uvs it is read with
    WrapMode wrap_u = WrapMode::Repeat;
    WrapMode wrap_v = WrapMode::Repeat;
};

struct Material {
    Rgba base_color_factor{1.0f, 1.0f, 1.0f, 1.0f};
    bool has_base_color_texture = false;
    TextureRef base_color_texture;  // sRGB-encoded colour, read when has_base_color_texture
};

// Everything optional: an empty record reads as white everywhere. Arrays that are given must match
// the mesh (checked by validate_appearance): face_material one entry per triangle, corner arrays
// three per triangle in the triangle's corner order.
struct Appearance {
    std::vector<Material> materials;               // none: one white material
    std::vector<std::uint32_t> face_material;      // none: every triangle uses material 0
    std::vector<Rgba> corner_colors;               // none: white
    std::vector<std::vector<Uv>> corner_uvs;       // one array per texture coordinate set
    std::vector<Vec3> corner_normals;              // none: the triangles' own normals
    std::vector<Image> images;                     // RGBA8, read through materials' TextureRefs
};

enum class AppearanceErrorKind : std::uint8_t { CountMismatch, BadMaterialIndex, BadTextureRef, BadVertexIndex };

struct AppearanceError {
    AppearanceErrorKind kind;
};

std::string_view message(AppearanceError e);

// Checks every count and index of the record against a mesh of `face_count` triangles.
Status<AppearanceError> validate_appearance(const Appearance& appearance, std::size_t face_count);

// sRGB-encoded byte to linear value, and linear value in [0, 1] to the nearest sRGB byte.
float srgb_to_linear(std::uint8_t v);
std::uint8_t linear_to_srgb(float v);

// The image's colour at (u, v), filtered bilinearly between texel centres, with the wrap modes
// applied per axis. Channels are the image's bytes scaled to [0, 1], with the colour channels
// taken from sRGB to linear when `srgb`.
Rgba sample_image(const Image& image, Uv uv, WrapMode wrap_u, WrapMode wrap_v, bool srgb);

// The colour of triangle `face` at barycentric weights (b0, b1, b2) of its corners:
// base colour texture x factor x interpolated corner colour. The record must have passed
// validate_appearance.
Rgba surface_color(const Appearance& appearance, std::size_t face, const std::array<double, 3>& bary);

}  // namespace corvane
