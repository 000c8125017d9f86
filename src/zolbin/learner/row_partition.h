// The rows of a growing tree, kept so that every node owns one contiguous
// range; splitting a node reorders its range stably into left and right parts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zolbin/runtime/types.h"

namespace zolbin {

class RowPartition {
public:
    // All n rows, in order, in one range [0, n).
    explicit RowPartition(std::size_t n = 0);

    // Starts over with all n rows in one range, reusing the buffers; large
    // partitions number their rows on up to n_threads threads.
    void reset(std::size_t n, int n_threads = 1);

    // Starts over with the given rows (strictly ascending) in one range
    // [0, rows.size()), reusing the buffers.
    void reset(const std::vector<int>& rows);

    // The rows of range [begin, end).
    [[nodiscard]] const int* rows(std::size_t begin) const { return rows_.data() + begin; }

    // A split worked out but not yet written: the range's first position and
    // how many of its rows go to each side. The weights of the two sides are
    // left 0 here; the tree grower sums them where it needs them.
    struct StagedSplit {
        std::size_t begin = 0;
        std::size_t n_left = 0;
        std::size_t n_right = 0;
        double weight_left = 0.0;
        double weight_right = 0.0;
    };

    // Works out which rows of [begin, end) go left: those whose value in
    // `column` is at or below `threshold`, NaN counting left when
    // `missing_left` and right otherwise. Nothing moves until commit_split.
    // Each range stages into scratch of its own, so calls on disjoint ranges
    // may run on different threads, and their commits may come in any order.
    StagedSplit stage_split(std::size_t begin, std::size_t end, const double* column, double threshold,
                            bool missing_left = false);

    // The same for a categorical split: a row goes left when the bit of its
    // bin code (codes[row * stride]) is set in `left_bins` (four 64-bit words),
    // or when its code is `missing_code` and `missing_left` is set.
    StagedSplit stage_split_categories(std::size_t begin, std::size_t end, const std::uint8_t* codes,
                                       std::size_t stride, const std::array<std::uint64_t, 4>& left_bins,
                                       std::uint8_t missing_code, bool missing_left);

    // The rows a split staged whole sends to each side, in their order, as
    // its commit will write them.
    [[nodiscard]] const int* staged_left(const StagedSplit& split) const { return left_.data() + split.begin; }
    [[nodiscard]] const int* staged_right(const StagedSplit& split) const { return right_.data() + split.begin; }

    // Writes a split staged on the current rows back into its range: the left
    // rows first, then the right rows, each in their earlier order.
    void commit_split(const StagedSplit& split) { commit_split(&split, 1); }

    // The same for a range staged as consecutive parts, each on its own (so
    // several threads can stage one large range): the left rows of every part
    // in part order, then their right rows, as if the range were staged whole.
    void commit_split(const StagedSplit* parts, std::size_t n_parts);

    // Writes part k of such a range where commit_split puts its rows. Once
    // every part is written (in any order, parts on different threads) the
    // range is as commit_split leaves it; no other range may be staged then.
    void commit_part(const StagedSplit* parts, std::size_t n_parts, std::size_t k);

private:
    std::vector<int> rows_;
    std::vector<int> left_;
    std::vector<int> right_;
};

}  // namespace zolbin
