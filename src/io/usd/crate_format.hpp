// Constants of the USD crate file layout shared by the crate reader and writer: the bootstrap,
// the value representation bits and types, the kinds of prim and property records, the section
// names and the reader's fixed limits; plus little-endian load and store helpers.
#pragma once

#include <sys/mman.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace corvane::io::crate {

static_assert(std::endian::native == std::endian::little,
              "crate files are read and written in place as little-endian");

inline constexpr char kMagic[8] = {'P', 'X', 'R', '-', 'U', 'S', 'D', 'C'};
inline constexpr std::size_t kBootstrapSize = 88;
// Offset of the table-of-contents offset inside the bootstrap.
inline constexpr std::size_t kTocOffsetField = 16;
// Version the writer stamps: 0.8.0.
inline constexpr std::uint8_t kWriteVersion[3] = {0, 8, 0};
// Oldest version the reader accepts is 0.4.0 (major 0 only).
inline constexpr std::uint8_t kMinMinorVersion = 4;

// Value representation: flag bits, the type in bits 48..55 and a 48-bit payload.
inline constexpr std::uint64_t kArrayBit = 1ull << 63;
inline constexpr std::uint64_t kInlinedBit = 1ull << 62;
inline constexpr std::uint64_t kCompressedBit = 1ull << 61;
inline constexpr int kTypeShift = 48;
inline constexpr std::uint64_t kPayloadMask = (1ull << 48) - 1;

enum ValueType : std::uint8_t {
    kInt = 3,
    kDouble = 9,
    kToken = 11,
    kVec2f = 20,
    kVec3d = 23,
    kVec3f = 24,
    kTokenVector = 41,
    kSpecifier = 42,
    kVariability = 44,
};

inline constexpr std::uint8_t rep_type(std::uint64_t rep) {
    return static_cast<std::uint8_t>(rep >> kTypeShift);
}
inline constexpr std::uint64_t rep_payload(std::uint64_t rep) { return rep & kPayloadMask; }
inline constexpr std::uint64_t make_rep(std::uint8_t type, std::uint64_t payload, std::uint64_t flags = 0) {
    return flags | (std::uint64_t{type} << kTypeShift) | (payload & kPayloadMask);
}

enum SpecType : std::int32_t { kAttributeSpec = 1, kPrimSpec = 6, kPseudoRootSpec = 7 };

// Section names as they appear in the table of contents.
inline constexpr const char* kTokens = "TOKENS";
inline constexpr const char* kStrings = "STRINGS";
inline constexpr const char* kFields = "FIELDS";
inline constexpr const char* kFieldSets = "FIELDSETS";
inline constexpr const char* kPaths = "PATHS";
inline constexpr const char* kSpecs = "SPECS";
inline constexpr std::size_t kSectionNameSize = 16;
inline constexpr std::size_t kTocEntrySize = kSectionNameSize + 16;

// Reader limits: counts beyond them are rejected before anything of their size is allocated.
inline constexpr std::uint64_t kMaxSections = 64;
inline constexpr std::uint64_t kMaxTokenBytes = 1ull << 33;
inline constexpr std::uint64_t kMaxPoints = 200'000'000;
inline constexpr std::uint64_t kMaxArrayLength = 1'600'000'000;
// Integer arrays in the value area are compressed from this many elements on.
inline constexpr std::uint64_t kMinCompressedArray = 16;

// Asks the system to back the whole 2 MiB pages inside a large, freshly reserved buffer with huge
// pages, so filling it takes a few hundred page faults instead of hundreds of thousands. Only a
// hint: nothing changes where the system declines.
inline void advise_huge_pages(const void* p, std::size_t bytes) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

template <class T>
inline T load_le(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);  // the system is little-endian, like the file
    return v;
}

template <class T>
inline void append_le(std::string& out, T v) {
    char b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    out.append(b, sizeof v);
}

}  // namespace corvane::io::crate
