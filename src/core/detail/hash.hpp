// Fixed, seedless hashing for Abseil maps and sets, so iteration order is the same in every run
// (absl::Hash is seeded per process).
#pragma once

#include <cstdint>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

namespace corvane::detail {

// splitmix64 finaliser: cheap and well mixed for integer keys.
inline std::uint64_t mix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

struct FixedHash {
    std::size_t operator()(std::uint64_t v) const { return mix64(v); }
    std::size_t operator()(std::uint32_t v) const { return mix64(v); }
    std::size_t operator()(std::pair<std::uint32_t, std::uint32_t> p) const {
        return mix64((std::uint64_t{p.first} << 32) | p.second);
    }
};

template <class K, class V, class H = FixedHash>
using FlatMap = absl::flat_hash_map<K, V, H>;
template <class K, class H = FixedHash>
using FlatSet = absl::flat_hash_set<K, H>;

}  // namespace corvane::detail
