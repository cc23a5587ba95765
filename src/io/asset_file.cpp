// read_asset_file: a named file confined to a folder, checked through its opened descriptor.
#include "io/asset_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace corvane::io {

namespace {

Unexpected<AssetFileError> refuse(AssetFileErrorKind kind, std::string_view name, std::string_view why) {
    return unexpected(AssetFileError{kind, fmt::format("{}: {}", name, why)});
}

// True when `inner` is `outer` or lies below it (both canonical).
bool is_within(const std::filesystem::path& outer, const std::filesystem::path& inner) {
    auto o = outer.begin(), i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

}  // namespace

Result<std::vector<unsigned char>, AssetFileError> read_asset_file(const std::filesystem::path& folder,
                                                                   std::string_view name, std::uint64_t max_bytes) {
    if (name.empty() || name.find('\0') != std::string_view::npos) {
        return refuse(AssetFileErrorKind::Missing, name, "invalid file name");
    }
    std::string relative(name);
    std::replace(relative.begin(), relative.end(), '\\', '/');
    const std::filesystem::path rel(relative);
    if (rel.is_absolute() || rel.has_root_name()) {
        return refuse(AssetFileErrorKind::Outside, name, "absolute path refused");
    }
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::canonical(folder.empty() ? "." : folder, ec);
    if (ec) return refuse(AssetFileErrorKind::Unreadable, name, ec.message());
    // Links and ".." are resolved first, so the check sees where the name really leads.
    const std::filesystem::path target = std::filesystem::weakly_canonical(base / rel, ec);
    if (ec) return refuse(AssetFileErrorKind::Unreadable, name, ec.message());
    if (!is_within(base, target)) return refuse(AssetFileErrorKind::Outside, name, "outside the file's folder");

    // O_NOFOLLOW: the resolved name has no link left unless one was put there since; O_NONBLOCK:
    // a FIFO or device never blocks the open (and is refused below).
    const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return refuse(AssetFileErrorKind::Missing, name, "no such file");
        if (err == ELOOP) return refuse(AssetFileErrorKind::NotRegular, name, "not a regular file");
        return refuse(AssetFileErrorKind::Unreadable, name, std::error_code(err, std::generic_category()).message());
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return refuse(AssetFileErrorKind::Unreadable, name, std::error_code(errno, std::generic_category()).message());
    }
    if (!S_ISREG(st.st_mode)) return refuse(AssetFileErrorKind::NotRegular, name, "not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        return refuse(AssetFileErrorKind::TooLarge, name, fmt::format("larger than {} bytes", max_bytes));
    }
    std::vector<unsigned char> out(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return refuse(AssetFileErrorKind::Unreadable, name, std::error_code(errno, std::generic_category()).message());
        }
        if (n == 0) break;  // shrank meanwhile: what was there
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

}  // namespace corvane::io
