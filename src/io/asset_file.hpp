// Files that a mesh document names beside itself (material libraries, textures): looked up only
// inside the document's own folder or below it, read only when they are regular files, and only
// up to a size cap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace corvane::io {

enum class AssetFileErrorKind : std::uint8_t { Missing, Outside, NotRegular, TooLarge, Unreadable };

struct AssetFileError {
    AssetFileErrorKind kind;
    std::string text;  // "{name}: {why}"
};

// The bytes of the file `name` (relative; "/" or "\" separated, percent-escapes already decoded)
// inside `folder`. Refused: an absolute name, one that leads outside `folder` (by ".." or through a
// symbolic link), anything but a regular file, and a file of more than `max_bytes`.
Result<std::vector<unsigned char>, AssetFileError> read_asset_file(const std::filesystem::path& folder,
                                                                   std::string_view name, std::uint64_t max_bytes);

}  // namespace corvane::io
