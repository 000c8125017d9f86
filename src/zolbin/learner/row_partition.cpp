#include "zolbin/learner/row_partition.h"

#include <algorithm>
#include <numeric>

#include "zolbin/runtime/cpu_features.h"
#include "zolbin/runtime/parallel.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zolbin {

namespace {

constexpr std::size_t kPrefetchRows = 16;
// The vector loop's prefetch distance: the gather alone keeps too few of a
// deep node's cache misses in flight (at 10^6 rows and two threads, direct
// fits took 8 % less time with it).
constexpr std::size_t kGatherAhead = 32;

#if defined(__GNUC__) && defined(__x86_64__)
// Stages positions [i, end) of a range eight at a time while eight remain,
// appending to the range's lists `left` and `right` (which start at its first
// position), and returns the first position left over. The compare gives the
// eight sides at once, and a compress packs each side's rows in their order,
// so the lists are the ones the row-by-row loop writes. Each side's eight
// slots lie within the rows already staged plus these eight, so the full
// stores never reach past the range. Consecutive rows (a tree's root) read
// their values without a gather.
template <bool MissingLeft, bool Consecutive>
__attribute__((target("avx512f,avx512vl"))) std::size_t stage_eights(const int* rows, std::size_t i, std::size_t end,
                                                                      const double* column, double threshold,
                                                                      int* left, int* right, std::size_t& n_left,
                                                                      std::size_t& n_right) {
    const __m512d t = _mm512_set1_pd(threshold);
    const __m256i step = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    // NaN fails an ordered "at or below" and passes an unordered "not above".
    constexpr int predicate = MissingLeft ? _CMP_NGT_UQ : _CMP_LE_OQ;
    for (; i + 8 <= end; i += 8) {
        __m256i idx;
        __m512d x;
        if (Consecutive) {
            idx = _mm256_add_epi32(_mm256_set1_epi32(rows[i]), step);
            x = _mm512_loadu_pd(column + rows[i]);
        } else {
            idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + i));
            if (i + kGatherAhead + 8 <= end) {
                for (std::size_t q = 0; q < 8; ++q) __builtin_prefetch(column + rows[i + kGatherAhead + q]);
            }
            x = _mm512_mask_i32gather_pd(_mm512_setzero_pd(), 0xFF, idx, column, 8);
        }
        const __mmask8 goes_left = _mm512_cmp_pd_mask(x, t, predicate);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(left + n_left), _mm256_maskz_compress_epi32(goes_left, idx));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(right + n_right),
                            _mm256_maskz_compress_epi32(static_cast<__mmask8>(~goes_left), idx));
        const auto k = static_cast<std::size_t>(__builtin_popcount(goes_left));
        n_left += k;
        n_right += 8 - k;
    }
    return i;
}
#endif

}  // namespace

RowPartition::RowPartition(std::size_t n) { reset(n); }

void RowPartition::reset(std::size_t n, int n_threads) {
    rows_.resize(n);
    left_.resize(n);
    right_.resize(n);
    parallel_for_rows(n_threads, static_cast<std::int64_t>(n), cutoffs::kResetRows,
                      [this](std::int64_t begin, std::int64_t end) {
                          std::iota(rows_.begin() + begin, rows_.begin() + end, static_cast<int>(begin));
                      });
}

void RowPartition::reset(const std::vector<int>& rows) {
    rows_ = rows;
    left_.resize(rows.size());
    right_.resize(rows.size());
}

RowPartition::StagedSplit RowPartition::stage_split(std::size_t begin, std::size_t end, const double* column,
                                                    double threshold, bool missing_left) {
    int* left = left_.data() + begin;
    int* right = right_.data() + begin;
    std::size_t n_left = 0, n_right = 0;
    // Each row is written to both buffers and only the matching side's count
    // advances: the side is data-dependent and mispredicts as a branch. NaN
    // fails both comparisons, so one comparison per row places it.
    // A deep node's rows lie far apart, so each value is a cache miss; asking
    // for the value kPrefetchRows rows ahead keeps several misses in flight.
    const std::size_t prefetch_end = end > kPrefetchRows ? end - kPrefetchRows : 0;
    std::size_t first = begin;
#if defined(__GNUC__) && defined(__x86_64__)
    if (end - begin >= 8 && cpu_has_avx512()) {
        // A range's rows are strictly ascending: consecutive when its first and last are.
        const bool consecutive = static_cast<std::size_t>(rows_[end - 1] - rows_[begin]) == end - begin - 1;
        const int* r = rows_.data();
        if (missing_left) {
            first = consecutive ? stage_eights<true, true>(r, begin, end, column, threshold, left, right, n_left, n_right)
                                : stage_eights<true, false>(r, begin, end, column, threshold, left, right, n_left, n_right);
        } else {
            first = consecutive ? stage_eights<false, true>(r, begin, end, column, threshold, left, right, n_left, n_right)
                                : stage_eights<false, false>(r, begin, end, column, threshold, left, right, n_left, n_right);
        }
    }
#endif
    auto stage = [&](auto goes_left) {
        for (std::size_t i = first; i < end; ++i) {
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

void RowPartition::commit_part(const StagedSplit* parts, std::size_t n_parts, std::size_t k) {
    std::size_t left_before = 0, right_before = 0, all_left = 0;
    for (std::size_t j = 0; j < n_parts; ++j) {
        if (j < k) {
            left_before += parts[j].n_left;
            right_before += parts[j].n_right;
        }
        all_left += parts[j].n_left;
    }
    const std::size_t begin = parts[0].begin;
    const int* left = left_.data() + parts[k].begin;
    const int* right = right_.data() + parts[k].begin;
    std::copy(left, left + parts[k].n_left, rows_.data() + begin + left_before);
    std::copy(right, right + parts[k].n_right, rows_.data() + begin + all_left + right_before);
}

}  // namespace zolbin
