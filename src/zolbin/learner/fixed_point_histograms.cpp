#include "zolbin/learner/fixed_point_histograms.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace zolbin {

namespace {

// A deep node's rows lie far apart, so each row's codes and gradient are
// cache misses; asking for those of the row this far ahead keeps several in
// flight (the double fill's choice).
constexpr std::size_t kPrefetchRows = 48;

inline void prefetch_row(const int* rows, std::size_t i, std::size_t count, bool consecutive,
                         const FixedFillColumns& cols, const std::int64_t* grad) {
#if defined(__GNUC__)
    if (i + kPrefetchRows < count) {
        const auto ahead = consecutive ? static_cast<std::size_t>(rows[0]) + i + kPrefetchRows
                                       : static_cast<std::size_t>(rows[i + kPrefetchRows]);
        __builtin_prefetch(cols.codes + ahead * cols.stride);
        __builtin_prefetch(grad + ahead);
    }
#else
    (void)rows, (void)i, (void)count, (void)consecutive, (void)cols, (void)grad;
#endif
}

template <bool Clamp>
inline unsigned code_at(const std::uint8_t* row_codes, std::size_t column, unsigned last_slot) {
    const unsigned b = row_codes[column];
    return Clamp ? std::min(b, last_slot) : b;
}

#if defined(__GNUC__)
// Both lanes of an unweighted slot added as one 128-bit integer vector.
using Lanes = long long __attribute__((vector_size(16)));
static_assert(sizeof(Lanes) == sizeof(FixedSlot) && std::is_trivially_copyable_v<FixedSlot>,
              "an unweighted slot is two 64-bit lanes");
#endif

template <bool Clamp, bool Consecutive>
void add_unweighted(const int* rows, std::size_t count, const FixedFillColumns& cols, const std::int64_t* grad,
                    FixedSlot* hist) {
    const auto last_slot = static_cast<unsigned>(cols.width - 1);
    const std::size_t first = count > 0 ? static_cast<std::size_t>(rows[0]) : 0;
    for (std::size_t i = 0; i < count; ++i) {
        prefetch_row(rows, i, count, Consecutive, cols, grad);
        const std::size_t r = Consecutive ? first + i : static_cast<std::size_t>(rows[i]);
        const std::uint8_t* row_codes = cols.codes + r * cols.stride;
#if defined(__GNUC__)
        const Lanes add = {grad[r], 1};
        FixedSlot* hf = hist;
        for (std::size_t f = 0; f < cols.n_features; ++f, hf += cols.width) {
            FixedSlot* slot = hf + code_at<Clamp>(row_codes, cols.columns[f], last_slot);
            Lanes sums;
            std::memcpy(&sums, slot, sizeof sums);
            sums += add;
            std::memcpy(static_cast<void*>(slot), &sums, sizeof sums);
        }
#else
        const FixedSlot add{grad[r], 1};
        FixedSlot* hf = hist;
        for (std::size_t f = 0; f < cols.n_features; ++f, hf += cols.width) {
            hf[code_at<Clamp>(row_codes, cols.columns[f], last_slot)] += add;
        }
#endif
    }
}

template <bool Clamp, bool Consecutive>
void add_weighted(const int* rows, std::size_t count, const FixedFillColumns& cols, const std::int64_t* grad,
                  const std::int64_t* hess, FixedWeightedSlot* hist) {
    const auto last_slot = static_cast<unsigned>(cols.width - 1);
    const std::size_t first = count > 0 ? static_cast<std::size_t>(rows[0]) : 0;
    for (std::size_t i = 0; i < count; ++i) {
        prefetch_row(rows, i, count, Consecutive, cols, grad);
        const std::size_t r = Consecutive ? first + i : static_cast<std::size_t>(rows[i]);
        const std::uint8_t* row_codes = cols.codes + r * cols.stride;
        const FixedWeightedSlot add{grad[r], hess[r], 1};
        FixedWeightedSlot* hf = hist;
        for (std::size_t f = 0; f < cols.n_features; ++f, hf += cols.width) {
            hf[code_at<Clamp>(row_codes, cols.columns[f], last_slot)] += add;
        }
    }
}

// Calls then(std::true_type) or then(std::false_type) for a run-time flag.
template <class Then>
void on_flag(bool flag, Then&& then) {
    if (flag) {
        then(std::true_type{});
    } else {
        then(std::false_type{});
    }
}

bool rows_consecutive(const int* rows, std::size_t count) {
    // A node's rows are strictly ascending, so its first and last row tell.
    return count > 0 && static_cast<std::size_t>(rows[count - 1]) - static_cast<std::size_t>(rows[0]) == count - 1;
}

}  // namespace

void add_fixed_rows(const int* rows, std::size_t count, const FixedFillColumns& cols,
                    const FixedPointTargets& targets, FixedSlot* hist) {
    on_flag(!cols.codes_fit, [&](auto clamp) {
        on_flag(rows_consecutive(rows, count), [&](auto consecutive) {
            add_unweighted<decltype(clamp)::value, decltype(consecutive)::value>(rows, count, cols,
                                                                                 targets.grad.data(), hist);
        });
    });
}

void add_fixed_rows(const int* rows, std::size_t count, const FixedFillColumns& cols,
                    const FixedPointTargets& targets, FixedWeightedSlot* hist) {
    on_flag(!cols.codes_fit, [&](auto clamp) {
        on_flag(rows_consecutive(rows, count), [&](auto consecutive) {
            add_weighted<decltype(clamp)::value, decltype(consecutive)::value>(
                rows, count, cols, targets.grad.data(), targets.hess.data(), hist);
        });
    });
}

void row_totals(const int* rows, std::size_t count, const FixedPointTargets& targets, FixedSlot& out) {
    FixedSlot t{};
    for (std::size_t i = 0; i < count; ++i) t.grad += targets.grad[static_cast<std::size_t>(rows[i])];
    t.hess = static_cast<std::int64_t>(count);
    out = t;
}

void row_totals(const int* rows, std::size_t count, const FixedPointTargets& targets, FixedWeightedSlot& out) {
    FixedWeightedSlot t{};
    for (std::size_t i = 0; i < count; ++i) {
        const auto r = static_cast<std::size_t>(rows[i]);
        t.grad += targets.grad[r];
        t.hess += targets.hess[r];
    }
    t.rows = static_cast<std::int64_t>(count);
    out = t;
}

}  // namespace zolbin
