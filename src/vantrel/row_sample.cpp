#include "vantrel/row_sample.h"

#include <algorithm>

#include "zolbin/runtime/random.h"

namespace vantrel {

namespace {

// SplitMix64's finaliser: spreads a (seed, round) pair over all 64 bits, so
// neighbouring seeds and rounds start unrelated streams.
std::uint64_t mix(std::uint64_t z) {
    z += 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31U);
}

// Keeps the row draws apart from every other stream seeded by the same pair.
constexpr std::uint64_t kRowSampleStream = 0x5AB5A3B1E0F1C2D3ULL;

}  // namespace

std::int64_t sampled_row_count(std::int64_t n, double share) {
    if (!(share < 1.0)) return n;
    const auto k = static_cast<std::int64_t>(share * static_cast<double>(n));
    return std::clamp<std::int64_t>(k, 1, n);
}

std::vector<int> sample_round_rows(std::int64_t n, double share, int random_state, int round) {
    std::vector<int> rows;
    if (!(share < 1.0) || n <= 0) return rows;
    const std::int64_t k = sampled_row_count(n, share);
    rows.reserve(static_cast<std::size_t>(k));
    const std::uint64_t pair = (std::uint64_t{static_cast<std::uint32_t>(random_state)} << 32U) |
                               std::uint64_t{static_cast<std::uint32_t>(round)};
    zolbin::Pcg64 rng = zolbin::pcg64_from_unsigned(mix(pair ^ kRowSampleStream));
    // Selection sampling: row i is kept with probability (rows still
    // wanted) / (rows left), which keeps exactly k rows, in order.
    std::int64_t wanted = k;
    for (std::int64_t i = 0; i < n && wanted > 0; ++i) {
        const auto left = static_cast<double>(n - i);
        if (zolbin::uniform01(rng) * left < static_cast<double>(wanted)) {
            rows.push_back(static_cast<int>(i));
            --wanted;
        }
    }
    return rows;
}

}  // namespace vantrel
