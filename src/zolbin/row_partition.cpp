#include "zolbin/row_partition.h"

#include <algorithm>
#include <numeric>

namespace zolbin {

RowPartition::RowPartition(std::size_t n) : rows_(n), left_(n), right_(n) {
    std::iota(rows_.begin(), rows_.end(), 0);
}

std::size_t RowPartition::count_left(std::size_t begin, std::size_t end, const double* column, double threshold,
                                     bool missing_left) {
    std::size_t n_left = 0, n_right = 0;
    // Each row is written to both buffers and only the matching side's count
    // advances: the side is data-dependent and mispredicts as a branch.
    for (std::size_t i = begin; i < end; ++i) {
        const int r = rows_[i];
        const double x = column[r];
        const bool goes_left = (x <= threshold) | (missing_left & (x != x));
        left_[n_left] = r;
        right_[n_right] = r;
        n_left += goes_left;
        n_right += !goes_left;
    }
    n_left_ = n_left;
    n_right_ = n_right;
    return n_left;
}

std::size_t RowPartition::count_left_categories(std::size_t begin, std::size_t end, const std::uint8_t* codes,
                                               std::size_t stride, const std::array<std::uint64_t, 4>& left_bins,
                                               std::uint8_t missing_code, bool missing_left) {
    std::size_t n_left = 0, n_right = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const int r = rows_[i];
        const unsigned b = codes[static_cast<std::size_t>(r) * stride];
        const bool goes_left = (((left_bins[b >> 6U] >> (b & 63U)) & 1U) != 0) | (missing_left & (b == missing_code));
        left_[n_left] = r;
        right_[n_right] = r;
        n_left += goes_left;
        n_right += !goes_left;
    }
    n_left_ = n_left;
    n_right_ = n_right;
    return n_left;
}

void RowPartition::commit_split(std::size_t begin) {
    const auto at = rows_.begin() + static_cast<std::ptrdiff_t>(begin);
    std::copy(left_.begin(), left_.begin() + static_cast<std::ptrdiff_t>(n_left_), at);
    std::copy(right_.begin(), right_.begin() + static_cast<std::ptrdiff_t>(n_right_),
              at + static_cast<std::ptrdiff_t>(n_left_));
}

}  // namespace zolbin
