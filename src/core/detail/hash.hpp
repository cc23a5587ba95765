// Fixed, seedless hashing for Abseil maps and sets. This makes the hash values the same in every
// run, but not the iteration order: Abseil also salts each table's probe sequence with per-table
// state (its address), so the order can change between runs and between tables with the same
// contents. Use these maps for lookups only; where an order matters, iterate sorted keys,
// insertion order or arrays built in index order.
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
