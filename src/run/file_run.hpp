// The one-shot file-to-file run: read a mesh file, build its proxy, carry the input's shading
// attributes over to it and write the proxy file. It sits above both the core and the file layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/settings.hpp"
#include "core/validity/inspect.hpp"
#include "run/bake_run.hpp"

namespace corvane {

struct RunSummary {
    std::uint64_t input_vertices = 0;
    std::uint64_t input_faces = 0;
    std::uint64_t output_vertices = 0;
    std::uint64_t output_faces = 0;
};

// How the input file is read: its first mesh as stored (load_mesh), or every mesh instance of the
// scene in world space with its corner attributes (load_scene).
enum class InputReading : std::uint8_t { FirstMesh, Scene };

// Reads `input`, resolves the options against the loaded mesh, builds the proxy, transfers the
// normals (and, when asked and present, the UVs) of the input, and writes `output`. The path
// texts are the paths as the caller gave them, for the messages. A mesh whose indices are not all
// below its vertex count fails the load step. Runs without touching the interpreter; the first
// failure ends the run with its message: "load {}: {}", "settings: {}" or "save {}: {}".
// Where `proxy_inspection` is given it receives the inspection of the proxy as built, before it is
// written (so without the rounding a file format may apply), at little cost beyond the run: the
// self-intersection count comes from the pipeline's own last search. Where `proxy_comparison` is
// given it receives the proxy compared with the input (how much of the input lies inside it).
// An output that is the input file itself (the same path once links are resolved, or the same
// device and inode) is refused before anything is read: "save {}: output is the input file".
// The output is written under a temporary name and renamed into place (io::save_mesh).
// With `bake` the input is read as a scene with its appearance (io::load_scene_appearance; a
// FirstMesh reading is refused: "bake: ..."), and the proxy is written with a baked texture atlas
// instead of transferred attributes (bake_to_path, whose summary goes to `bake_summary`).
Result<RunSummary, std::string> run_from_path(const std::filesystem::path& input,
                                              const std::filesystem::path& output,
                                              std::string_view input_text, std::string_view output_text,
                                              const ProxyOptions& options, bool transfer_normals,
                                              bool transfer_uvs, MeshInspection* proxy_inspection = nullptr,
                                              ReferenceComparison* proxy_comparison = nullptr,
                                              InputReading reading = InputReading::FirstMesh,
                                              const BakeRequest* bake = nullptr, BakeSummary* bake_summary = nullptr);

// True when both paths name one file: the same device and inode, or the same path once symbolic
// links and dot components are resolved (also when it does not exist yet).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace corvane
