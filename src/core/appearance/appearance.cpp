// The appearance record's checks, colour encodings and texture sampling.
#include "core/appearance/appearance.hpp"

#include <algorithm>
#include <cmath>

namespace corvane {

// Maps each error kind to a fixed sentence; a kind value outside the enumerators falls through the
// switch to the generic text at the end.
std::string_view message(AppearanceError e) {
    switch (e.kind) {
        case AppearanceErrorKind::CountMismatch:
            return "appearance arrays do not match the mesh";
        case AppearanceErrorKind::BadMaterialIndex:
            return "material index out of range";
        case AppearanceErrorKind::BadTextureRef:
            return "texture reference out of range";
        case AppearanceErrorKind::BadVertexIndex:
            return "vertex index out of range";
    }
    return "appearance error";
}

// Any failure returns at once with the first problem found, checked in this order: counts, then
// material indices, then texture references. An empty face_material, corner_colors or
// corner_normals passes, but every uv set that is present must have exactly three entries per
// face.
Status<AppearanceError> validate_appearance(const Appearance& a, std::size_t face_count) {
    const auto mismatch = [] { return unexpected(AppearanceError{AppearanceErrorKind::CountMismatch}); };
    if (!a.face_material.empty() && a.face_material.size() != face_count) return mismatch();
    if (!a.corner_colors.empty() && a.corner_colors.size() != 3 * face_count) return mismatch();
    if (!a.corner_normals.empty() && a.corner_normals.size() != 3 * face_count) return mismatch();
    for (const auto& set : a.corner_uvs) {
        if (set.size() != 3 * face_count) return mismatch();
    }
    // With no materials, index 0 is still allowed, because surface_color then reads white.
    const std::size_t material_count = std::max<std::size_t>(a.materials.size(), 1);
    for (const std::uint32_t m : a.face_material) {
        if (m >= material_count) return unexpected(AppearanceError{AppearanceErrorKind::BadMaterialIndex});
    }
    for (const Material& m : a.materials) {
        if (!m.has_base_color_texture) continue;
        const TextureRef& t = m.base_color_texture;
        if (t.image >= a.images.size() || t.texcoord >= a.corner_uvs.size()) {
            return unexpected(AppearanceError{AppearanceErrorKind::BadTextureRef});
        }
        const Image& image = a.images[t.image];
        // An image with no texels or a short pixel array is refused here, so sample_image can
        // index and wrap without checking.
        if (image.texel_count() == 0 || image.rgba.size() != 4 * image.texel_count()) {
            return unexpected(AppearanceError{AppearanceErrorKind::BadTextureRef});
        }
    }
    return std::monostate{};
}

namespace {

// Holds all 256 byte-to-linear conversions, so sampling does a table lookup instead of calling pow
// per channel.
struct SrgbTable {
    float to_linear[256];
    SrgbTable() {
        for (int i = 0; i < 256; ++i) {
            const double c = i / 255.0;
            to_linear[i] = static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
        }
    }
};

const SrgbTable& srgb_table() {
    // Built once, on first use, as a function-local static.
    static const SrgbTable table;
    return table;
}

// The texel index for a coordinate in texel units (centres at i + 0.5 already subtracted).
std::int64_t wrap_index(std::int64_t i, std::int64_t n, WrapMode mode) {
    // Requires n > 0. The % operator truncates toward zero, so negative results are shifted up:
    // with n = 4 under Repeat, -1 gives 3. Under MirroredRepeat, 5 maps to 8 - 1 - 5 = 2, and -1
    // maps through 7 to 0.
    switch (mode) {
        case WrapMode::ClampToEdge:
            return std::clamp<std::int64_t>(i, 0, n - 1);
        case WrapMode::Repeat: {
            const std::int64_t r = i % n;
            return r < 0 ? r + n : r;
        }
        case WrapMode::MirroredRepeat: {
            const std::int64_t period = 2 * n;
            std::int64_t r = i % period;
            if (r < 0) r += period;
            return r < n ? r : period - 1 - r;
        }
    }
    return 0;
}

// Coordinates far outside the image are brought near it first (keeping their place in the
// repeat), so the texel arithmetic stays in range; NaN reads the first texel.
double tame(double t, WrapMode mode) {
    // Clamping to [-1, 2] is enough for edge clamping, because wrap_index clamps the final index
    // anyway. Subtracting an even multiple keeps mirrored parity, so 3e6 + 0.25 becomes 0.25.
    if (!std::isfinite(t)) return 0.0;
    if (mode == WrapMode::ClampToEdge) return std::clamp(t, -1.0, 2.0);
    if (std::fabs(t) > 1e6) t -= 2.0 * std::floor(t / 2.0);
    return t;
}

}  // namespace

float srgb_to_linear(std::uint8_t v) { return srgb_table().to_linear[v]; }

std::uint8_t linear_to_srgb(float v) {
    const double c = std::clamp(static_cast<double>(v), 0.0, 1.0);
    // Input is clamped to [0, 1] first. For example, 0.001 lies on the linear segment: 0.01292 ×
    // 255 rounds to 3.
    const double s = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
    return static_cast<std::uint8_t>(std::lround(std::clamp(s, 0.0, 1.0) * 255.0));
}

Rgba sample_image(const Image& image, Uv uv, WrapMode wrap_u, WrapMode wrap_v, bool srgb) {
    const std::int64_t w = image.width, h = image.height;
    // Subtracting 0.5 puts texel centres on integers. With w = 4 and u = 0.5, x = 1.5, so texels 1
    // and 2 each get weight 0.5. With u = 0 under Repeat, x = -0.5, so texels 3 and 0 are blended.
    const double x = tame(uv[0], wrap_u) * static_cast<double>(w) - 0.5;
    const double y = tame(uv[1], wrap_v) * static_cast<double>(h) - 0.5;
    const double fx = std::floor(x), fy = std::floor(y);
    const double tx = x - fx, ty = y - fy;
    const std::int64_t x0 = static_cast<std::int64_t>(fx), y0 = static_cast<std::int64_t>(fy);
    const std::int64_t xs[2] = {wrap_index(x0, w, wrap_u), wrap_index(x0 + 1, w, wrap_u)};
    const std::int64_t ys[2] = {wrap_index(y0, h, wrap_v), wrap_index(y0 + 1, h, wrap_v)};
    const double wx[2] = {1.0 - tx, tx}, wy[2] = {1.0 - ty, ty};
    const SrgbTable& table = srgb_table();
    double acc[4] = {0, 0, 0, 0};
    for (int j = 0; j < 2; ++j) {
        for (int i = 0; i < 2; ++i) {
            const double weight = wx[i] * wy[j];
            const std::uint8_t* p = &image.rgba[4 * (std::size_t(ys[j]) * std::size_t(w) + std::size_t(xs[i]))];
            // Colour bytes are converted to linear before they are weighted, so the blend happens
            // in linear space. Alpha is always the byte over 255.
            for (int c = 0; c < 3; ++c) acc[c] += weight * (srgb ? table.to_linear[p[c]] : p[c] / 255.0);
            acc[3] += weight * (p[3] / 255.0);
        }
    }
    return {static_cast<float>(acc[0]), static_cast<float>(acc[1]), static_cast<float>(acc[2]),
            static_cast<float>(acc[3])};
}

Rgba surface_color(const Appearance& a, std::size_t face, const std::array<double, 3>& bary) {
    // Assumes validate_appearance has passed, so face, the uv set and the image index are all in
    // range.
    const std::uint32_t m = a.face_material.empty() ? 0 : a.face_material[face];
    Rgba color{1.0f, 1.0f, 1.0f, 1.0f};
    // An index at or past materials.size() can only be 0 with no materials, and that case keeps
    // the colour white.
    if (m < a.materials.size()) {
        const Material& material = a.materials[m];
        color = material.base_color_factor;
        if (material.has_base_color_texture) {
            const TextureRef& t = material.base_color_texture;
            // Each texture coordinate is interpolated from the face's three corner entries at 3 ×
            // face + k, using the barycentric weights.
            const std::vector<Uv>& uvs = a.corner_uvs[t.texcoord];
            double u = 0.0, v = 0.0;
            for (int k = 0; k < 3; ++k) {
                u += bary[k] * uvs[3 * face + k][0];
                v += bary[k] * uvs[3 * face + k][1];
            }
            const Rgba texel =
                sample_image(a.images[t.image], {static_cast<float>(u), static_cast<float>(v)}, t.wrap_u, t.wrap_v, true);
            for (int c = 0; c < 4; ++c) color[c] *= texel[c];
        }
    }
    // Corner colours are interpolated the same way and multiply every channel, alpha included.
    if (!a.corner_colors.empty()) {
        for (int c = 0; c < 4; ++c) {
            double v = 0.0;
            for (int k = 0; k < 3; ++k) v += bary[k] * a.corner_colors[3 * face + k][c];
            color[c] = static_cast<float>(color[c] * v);
        }
    }
    return color;
}

}  // namespace corvane
