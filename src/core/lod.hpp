// The LOD chain: the input as level 0, then proxies of the input at halved grid resolutions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/mesh.hpp"
#include "core/settings.hpp"

namespace corvane {

struct LodOptions {
    std::uint64_t levels = 4;
    std::uint64_t base_res = 128;
    std::uint64_t smooth = 5;
    std::uint64_t remesh = 3;
    double offset = 0.1;
    std::uint64_t close = 1;
    double project = 2.0;
};

// Grid resolution of proxy level i (i >= 1): base_res shifted right by i - 1 bits, at least 8. A
// shift of 64 bits or more shifts everything out, so levels past 64 stay at 8: the chain never
// gets finer again.
std::uint64_t lod_resolution(std::uint64_t base_res, std::uint64_t level);

// The settings of proxy level i (i >= 1), filled directly: the options, lod_resolution, and the
// other fields at their fixed values (no face target, Taubin 0.5, signed-distance path).
ProxySettings lod_level_settings(const LodOptions& options, std::uint64_t level);

// Face targets below this are not set on a level: a proxy that small cannot wrap its input.
inline constexpr std::size_t kLodMinTarget = 16;

// The settings of a level whose proxy came out with at least as many faces as the level before it
// (previous_faces): the level's settings with a face target of three quarters of previous_faces
// (rounded down; a steeper step leaves too few faces to hold a thin input), and the grid
// resolution, remesh edge length and iterations that face-count targeting picks for it. Absent when
// that target would be below kLodMinTarget.
std::optional<ProxySettings> lod_lighter_settings(const Mesh& input, const LodOptions& options,
                                                  std::uint64_t level, std::size_t previous_faces);

// Runs one level's pipeline; the Python layer passes a runner that releases its lock around it.
using LevelRunner = std::function<void(const std::function<void()>& build_level)>;

// `levels` meshes: a copy of the input, then one proxy per further level, each built from the
// input itself (never from the level before), one after another. A level whose proxy has at least
// as many faces as the level before it (level 0 is the input) is built again with
// lod_lighter_settings, so every level is lighter than the one before it.
std::vector<Mesh> build_lod_chain(const Mesh& input, const LodOptions& options, const LevelRunner& run = {});

}  // namespace corvane
