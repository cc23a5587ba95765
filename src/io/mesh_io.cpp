// Format dispatch by extension, USD sniffing, and the messages of MeshIoError.
#include "io/mesh_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "io/buffered_writer.hpp"
#include "io/file_bytes.hpp"
#include "io/gltf.hpp"
#include "io/obj.hpp"
#include "io/usd/crate_reader.hpp"
#include "io/usd/crate_writer.hpp"
#include "io/usd/usda.hpp"
#include "io/utf8.hpp"

namespace corvane::io {

MeshIoError MeshIoError::unsupported_format(std::string extension) {
    MeshIoError e;
    e.kind = MeshIoErrorKind::UnsupportedFormat;
    e.text = std::move(extension);
    return e;
}

MeshIoError MeshIoError::io_error(std::error_code code) {
    MeshIoError e;
    e.kind = MeshIoErrorKind::Io;
    e.io = code;
    return e;
}

// Reads errno at the moment of the call, so it must come before anything else that can change
// errno.
MeshIoError MeshIoError::from_errno() { return io_error(std::error_code(errno, std::system_category())); }

MeshIoError MeshIoError::mesh_construction(MeshError error) {
    MeshIoError e;
    e.kind = MeshIoErrorKind::MeshConstruction;
    e.mesh = error;
    return e;
}

MeshIoError MeshIoError::obj_parse(std::string text) {
    MeshIoError e;
    e.kind = MeshIoErrorKind::ObjParse;
    e.text = std::move(text);
    return e;
}

MeshIoError MeshIoError::usd_parse(std::string text) {
    MeshIoError e;
    e.kind = MeshIoErrorKind::UsdParse;
    e.text = std::move(text);
    return e;
}

MeshIoError MeshIoError::too_large(const char* what, std::uint64_t count, std::uint64_t limit) {
    MeshIoError e;
    e.kind = MeshIoErrorKind::TooLarge;
    e.what = what;
    e.count = count;
    e.limit = limit;
    return e;
}

// Each case returns; the final return is reached only for a kind value outside the six
// enumerators.
std::string message(const MeshIoError& error) {
    switch (error.kind) {
        case MeshIoErrorKind::UnsupportedFormat:
            return "unsupported format: " + error.text;
        case MeshIoErrorKind::Io:
            return "I/O error: " + error.io.message();
        case MeshIoErrorKind::MeshConstruction:
            // Resolves to the message overload for MeshError, so the inner description is appended
            // after the prefix.
            return "mesh construction failed: " + message(error.mesh);
        case MeshIoErrorKind::ObjParse:
            return "OBJ parse error: " + error.text;
        case MeshIoErrorKind::UsdParse:
            return "USD parse error: " + error.text;
        case MeshIoErrorKind::TooLarge:
            return fmt::format("mesh too large: {} count {} exceeds limit {}", error.what, error.count,
                               error.limit);
    }
    return "unknown file error";
}

// Works on the final path component only, so dots in directory names never count. For example,
// "a/b.c/mesh.tar.obj" gives "obj", while ".obj" (dot at 0) and "mesh." (dot at the end) give
// empty.
std::string extension_text(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
    std::string ext = name.substr(dot + 1);
    if (!is_valid_utf8(ext)) return {};
    return ext;
}

// The comparison is exact, so "OBJ" or "Obj" yields nothing. The empty string from extension_text
// matches no case.
std::optional<FormatKind> format_for_path(const std::filesystem::path& path) {
    const std::string ext = extension_text(path);
    if (ext == "obj") return FormatKind::Obj;
    if (ext == "glb" || ext == "gltf") return FormatKind::Gltf;
    if (ext == "usda") return FormatKind::Usda;
    if (ext == "usd" || ext == "usdc") return FormatKind::Usdc;
    return std::nullopt;
}

// corner_attributes reaches only the OBJ and glTF readers; the USD path ignores it.
Result<LoadedMesh, MeshIoError> load_mesh(const std::filesystem::path& path, bool corner_attributes) {
    const auto kind = format_for_path(path);
    // The unsupported extension is recomputed for the error text, which is empty when there was
    // none or it was not valid UTF-8.
    if (!kind) return unexpected(MeshIoError::unsupported_format(extension_text(path)));
    switch (*kind) {
        case FormatKind::Obj:
            return read_obj(path, corner_attributes);
        case FormatKind::Gltf:
            return read_gltf(path, corner_attributes);
        case FormatKind::Usda:
        case FormatKind::Usdc:
            return read_usd(path);
    }
    // Reached only when *kind holds a value outside the four enumerators.
    return unexpected(MeshIoError::unsupported_format(extension_text(path)));
}

Status<MeshIoError> save_mesh(const Mesh& mesh, const std::filesystem::path& path,
                              std::optional<std::span<const Vec3>> corner_normals,
                              std::optional<std::span<const CornerUv>> corner_uvs) {
    const auto kind = format_for_path(path);
    if (!kind) return unexpected(MeshIoError::unsupported_format(extension_text(path)));
    // The writer fills a temporary file that replaces `path` only when complete: a failed or
    // stopped write leaves an existing file untouched and no partial one behind.
    return write_replacing(path, [&](const std::filesystem::path& temporary) -> Status<MeshIoError> {
        switch (*kind) {
            case FormatKind::Obj:
                return write_obj(temporary, mesh, corner_normals, corner_uvs);
            case FormatKind::Gltf:
                return write_glb(temporary, mesh, corner_normals, corner_uvs);
            case FormatKind::Usda:
                return write_usda(temporary, mesh, corner_normals, corner_uvs);
            case FormatKind::Usdc:
                return write_usdc(temporary, mesh, corner_normals, corner_uvs);
        }
        // Mirrors the fallback in load_mesh for an out-of-range kind; it reports the extension of
        // the target path, not of the temporary one.
        return unexpected(MeshIoError::unsupported_format(extension_text(path)));
    });
}

Result<LoadedMesh, MeshIoError> read_usd(const std::filesystem::path& path) {
    // A path rejected by has_nul fails as invalid_argument before any open, since c_str would end
    // the name at the first NUL.
    if (has_nul(path)) return unexpected(MeshIoError::io_error(std::make_error_code(std::errc::invalid_argument)));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unexpected(MeshIoError::from_errno());
    char head[8];
    ssize_t got;
    // Retries only when interrupted by a signal. A single read may still return fewer than 8
    // bytes, which simply fails the crate check below.
    do {
        got = ::read(fd, head, sizeof head);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        // The error is built before close, because close may overwrite errno.
        const MeshIoError e = MeshIoError::from_errno();
        ::close(fd);
        return unexpected(e);
    }
    ::close(fd);

    // All 8 bytes are compared without a terminator, so a 7-byte file never counts as a crate.
    if (got == 8 && std::memcmp(head, "PXR-USDC", 8) == 0) return read_usdc(path);
    // Any file of at least 2 bytes starting with "PK" is rejected, whatever follows.
    if (got >= 2 && head[0] == 'P' && head[1] == 'K') {
        return unexpected(MeshIoError::usd_parse(
            "usdz packages are not supported; unzip or run `usdcat in.usdz -o out.usdc` first"));
    }
    // Every other case lands here, including an empty file (got 0) and a 1-byte one.
    return read_usda(path);
}

}  // namespace corvane::io
