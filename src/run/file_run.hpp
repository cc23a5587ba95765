// The one-shot file-to-file run: read a mesh file, build its proxy, carry the input's shading
// attributes over to it and write the proxy file. It sits above both the core and the file layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/settings.hpp"

namespace corvane {

struct RunSummary {
    std::uint64_t input_vertices = 0;
    std::uint64_t input_faces = 0;
    std::uint64_t output_vertices = 0;
    std::uint64_t output_faces = 0;
};

// Why a run ended early. Failed: "load {}: {}", "settings: {}" or "save {}: {}". Unavailable: the
// resolved settings ask for a pipeline step that the settings check refused.
struct RunFailure {
    enum class Kind : std::uint8_t { Failed, Unavailable };
    Kind kind = Kind::Failed;
    std::string message;
};

// Refuses resolved settings that ask for a step the pipeline cannot take, with a message saying
// which; nothing when the run may go on.
using SettingsCheck = std::optional<std::string> (*)(const ProxySettings&);

// Reads `input`, resolves the options against the loaded mesh, builds the proxy, transfers the
// normals (and, when asked and present, the UVs) of the input, and writes `output`. The path
// texts are the paths as the caller gave them, for the messages. A mesh whose indices are not all
// below its vertex count fails the load step. Runs without touching the interpreter; the first
// failure ends the run.
Result<RunSummary, RunFailure> run_from_path(const std::filesystem::path& input,
                                             const std::filesystem::path& output, std::string_view input_text,
                                             std::string_view output_text, const ProxyOptions& options,
                                             bool transfer_normals, bool transfer_uvs,
                                             SettingsCheck check = nullptr);

}  // namespace corvane
