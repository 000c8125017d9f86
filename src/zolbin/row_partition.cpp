/*
 * Keeps row indices in one array where a node's rows fill a contiguous range, and splits such a
 * range in two steps. Staging reads the range and writes the left-going and right-going rows to
 * two scratch buffers; committing copies them back, left rows first. A range may be staged in
 * several consecutive parts, but every part must be staged before any is committed, since
 * committing overwrites the rows that staging reads. Both steps keep the rows' relative order, so
 * the result does not depend on how the range was cut.
 */
#include "zolbin/row_partition.h"

#include <algorithm>
#include <numeric>

namespace zolbin {

namespace {
constexpr std::size_t kPrefetchRows = 16;
}  // namespace

RowPartition::RowPartition(std::size_t n) { reset(n); }

void RowPartition::reset(std::size_t n) {
    rows_.resize(n);
    left_.resize(n);
    right_.resize(n);
    std::iota(rows_.begin(), rows_.end(), 0);
}

RowPartition::StagedSplit RowPartition::stage_split(std::size_t begin, std::size_t end, const double* column,
                                                    double threshold, bool missing_left) {
    // Writing at the range's own offset keeps parts with disjoint ranges from touching each
    // other's scratch space.
    int* left = left_.data() + begin;
    int* right = right_.data() + begin;
    std::size_t n_left = 0, n_right = 0;
    // Each row is written to both buffers and only the matching side's count
    // advances: the side is data-dependent and mispredicts as a branch. NaN
    // fails both comparisons, so one comparison per row places it.
    // A deep node's rows lie far apart, so each value is a cache miss; asking
    // for the value kPrefetchRows rows ahead keeps several misses in flight.
    const std::size_t prefetch_end = end > kPrefetchRows ? end - kPrefetchRows : 0;
    auto stage = [&](auto goes_left) {
        for (std::size_t i = begin; i < end; ++i) {
            // With end = 100 the bound is 84, so the furthest index read is rows_[99].
            if (i < prefetch_end) __builtin_prefetch(column + rows_[i + kPrefetchRows]);
            const int r = rows_[i];
            const bool to_left = goes_left(column[r]);
            left[n_left] = r;
            right[n_right] = r;
            n_left += to_left;
            n_right += !to_left;
        }
    };
    if (missing_left) {
        // The negated comparison is true for NaN, so missing values go left.
        stage([threshold](double x) { return !(x > threshold); });
    } else {
        stage([threshold](double x) { return x <= threshold; });
    }
    return StagedSplit{begin, n_left, n_right};
}

RowPartition::StagedSplit RowPartition::stage_split_categories(std::size_t begin, std::size_t end,
                                                               const std::uint8_t* codes, std::size_t stride,
                                                               const std::array<std::uint64_t, 4>& left_bins,
                                                               std::uint8_t missing_code, bool missing_left) {
    int* left = left_.data() + begin;
    int* right = right_.data() + begin;
    std::size_t n_left = 0, n_right = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const int r = rows_[i];
        const unsigned b = codes[static_cast<std::size_t>(r) * stride];
        // Code 70 tests bit 6 of word 1. The missing code also goes left when its own bit is set,
        // whatever missing_left says.
        const bool goes_left = (((left_bins[b >> 6U] >> (b & 63U)) & 1U) != 0) | (missing_left & (b == missing_code));
        left[n_left] = r;
        right[n_right] = r;
        n_left += goes_left;
        n_right += !goes_left;
    }
    return StagedSplit{begin, n_left, n_right};
}

void RowPartition::commit_split(const StagedSplit* parts, std::size_t n_parts) {
    if (n_parts == 0) return;
    int* out = rows_.data() + parts[0].begin;
    for (std::size_t k = 0; k < n_parts; ++k) {
        const int* left = left_.data() + parts[k].begin;
        out = std::copy(left, left + parts[k].n_left, out);
    }
    for (std::size_t k = 0; k < n_parts; ++k) {
        const int* right = right_.data() + parts[k].begin;
        out = std::copy(right, right + parts[k].n_right, out);
    }
}

// Copies only part k, to where commit_split would put it, so different parts write disjoint slots.
// For (n_left, n_right) of (2, 1) and (1, 2), part 1 puts its left row at offset 2 and its right
// rows at 3 + 1 = 4. Needs at least one part.
void RowPartition::commit_part(const StagedSplit* parts, std::size_t n_parts, std::size_t k) {
    std::size_t left_before = 0, right_before = 0, all_left = 0;
    for (std::size_t j = 0; j < n_parts; ++j) {
        if (j < k) {
            left_before += parts[j].n_left;
            right_before += parts[j].n_right;
        }
        // Summed over all parts, because the right block starts after the last part's left rows.
        all_left += parts[j].n_left;
    }
    const std::size_t begin = parts[0].begin;
    const int* left = left_.data() + parts[k].begin;
    const int* right = right_.data() + parts[k].begin;
    std::copy(left, left + parts[k].n_left, rows_.data() + begin + left_before);
    std::copy(right, right + parts[k].n_right, rows_.data() + begin + all_left + right_before);
}

}  // namespace zolbin
