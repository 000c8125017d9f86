/*
 * Adds blocks of a node's rows into per-feature histograms of integer gradient, hessian and
 * row-count sums, and sums the same quantities over a list of rows without histograms. Each
 * add_fixed_rows overload settles three facts about the block once (whether codes need clamping,
 * whether rows are consecutive, whether columns are adjacent) and passes them as template
 * arguments, so the loop over cells doesn't test them. The targets must already be quantised for
 * every row listed. Slots are updated without locks, so blocks filled at the same time need
 * separate buffers.
 */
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

// Reads rows[i + kPrefetchRows] when the rows are not consecutive, so the caller must keep i below
// count - kPrefetchRows.
inline void prefetch_row(const int* rows, std::size_t i, std::size_t first, bool consecutive,
                         const std::uint8_t* codes, std::size_t stride, const std::int64_t* grad) {
#if defined(__GNUC__)
    const auto ahead = consecutive ? first + i + kPrefetchRows : static_cast<std::size_t>(rows[i + kPrefetchRows]);
    __builtin_prefetch(codes + ahead * stride);
    __builtin_prefetch(grad + ahead);
#else
    (void)rows, (void)i, (void)first, (void)consecutive, (void)codes, (void)stride, (void)grad;
#endif
}

template <bool Clamp>
inline unsigned code_at(const std::uint8_t* row_codes, std::size_t column, unsigned last_slot) {
    // With Clamp and a last_slot of 3, code 7 counts in slot 3. Without it the code must be below
    // the width, or the add would land in the next feature's slots or past the end of the
    // histogram.
    const unsigned b = row_codes[column];
    return Clamp ? std::min(b, last_slot) : b;
}

#if defined(__GNUC__)
// Both lanes of an unweighted slot added as one 128-bit integer vector.
using Lanes = long long __attribute__((vector_size(16)));
// add_unweighted copies whole slots to and from a Lanes, which is only valid while the sizes match
// and a slot can be copied as bytes.
static_assert(sizeof(Lanes) == sizeof(FixedSlot) && std::is_trivially_copyable_v<FixedSlot>,
              "an unweighted slot is two 64-bit lanes");
#endif

// The fill's columns in locals: the stores into the slots may alias
// anything as far as the compiler knows, so fields read through `cols`
// would be loaded again for every cell. `Contiguous` columns are
// first, first + 1, ...: one offset instead of a list.
template <bool Contiguous>
struct Columns {
    const std::uint8_t* codes;
    std::size_t stride, first, n_features, width;
    const std::size_t* list;

    explicit Columns(const FixedFillColumns& c)
        : codes(c.codes), stride(c.stride), first(c.columns[0]), n_features(c.n_features), width(c.width),
          list(c.columns) {}
    // For contiguous columns the pointer already includes the first column, so column() returns
    // just f: with columns 3, 4, 5, f = 2 reads column 5 of the row.
    [[nodiscard]] const std::uint8_t* row(std::size_t r) const {
        return codes + r * stride + (Contiguous ? first : 0);
    }
    [[nodiscard]] std::size_t column(std::size_t f) const { return Contiguous ? f : list[f]; }
};

template <bool Clamp, bool Consecutive, bool Contiguous>
void add_unweighted(const int* rows, std::size_t count, const FixedFillColumns& fill, const std::int64_t* grad,
                    FixedSlot* hist) {
    const Columns<Contiguous> cols(fill);
    const std::size_t nf = cols.n_features, width = cols.width;
    const auto last_slot = static_cast<unsigned>(width - 1);
    const std::size_t first = count > 0 ? static_cast<std::size_t>(rows[0]) : 0;
    // Stops the prefetch where the row ahead would pass the end of the list: 50 rows prefetch at i
    // = 0 and 1 only, and 48 or fewer not at all.
    const std::size_t prefetch_end = count > kPrefetchRows ? count - kPrefetchRows : 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i < prefetch_end) prefetch_row(rows, i, first, Consecutive, cols.row(0), cols.stride, grad);
        const std::size_t r = Consecutive ? first + i : static_cast<std::size_t>(rows[i]);
        const std::uint8_t* row_codes = cols.row(r);
#if defined(__GNUC__)
        // The lane order must follow FixedSlot's fields, gradient then hessian; the 1 is the row's
        // hessian and so also counts it.
        const Lanes add = {grad[r], 1};
        FixedSlot* hf = hist;
#pragma GCC unroll 4
        // Slots go by position in the fill, not by column number: with a width of 256, code 5 of
        // feature 2 lands in slot 2 * 256 + 5 = 517.
        for (std::size_t f = 0; f < nf; ++f, hf += width) {
            FixedSlot* slot = hf + code_at<Clamp>(row_codes, cols.column(f), last_slot);
            Lanes sums;
            // A slot is only sure of the alignment of a 64-bit integer, less than Lanes may
            // assume, so it is loaded and stored with memcpy rather than through a cast pointer.
            std::memcpy(&sums, slot, sizeof sums);
            sums += add;
            std::memcpy(static_cast<void*>(slot), &sums, sizeof sums);
        }
#else
        const FixedSlot add{grad[r], 1};
        FixedSlot* hf = hist;
        for (std::size_t f = 0; f < nf; ++f, hf += width) {
            hf[code_at<Clamp>(row_codes, cols.column(f), last_slot)] += add;
        }
#endif
    }
}

template <bool Clamp, bool Consecutive, bool Contiguous>
void add_weighted(const int* rows, std::size_t count, const FixedFillColumns& fill, const std::int64_t* grad,
                  const std::int64_t* hess, FixedWeightedSlot* hist) {
    const Columns<Contiguous> cols(fill);
    const std::size_t nf = cols.n_features, width = cols.width;
    const auto last_slot = static_cast<unsigned>(width - 1);
    const std::size_t first = count > 0 ? static_cast<std::size_t>(rows[0]) : 0;
    const std::size_t prefetch_end = count > kPrefetchRows ? count - kPrefetchRows : 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i < prefetch_end) prefetch_row(rows, i, first, Consecutive, cols.row(0), cols.stride, grad);
        const std::size_t r = Consecutive ? first + i : static_cast<std::size_t>(rows[i]);
        const std::uint8_t* row_codes = cols.row(r);
        // The hessian is in units of its own exponent, so the row count needs a separate lane
        // here.
        const FixedWeightedSlot add{grad[r], hess[r], 1};
        FixedWeightedSlot* hf = hist;
#pragma GCC unroll 4
        for (std::size_t f = 0; f < nf; ++f, hf += width) {
            hf[code_at<Clamp>(row_codes, cols.column(f), last_slot)] += add;
        }
    }
}

// Calls then(std::true_type) or then(std::false_type) for a run-time flag.
template <class Then>
void on_flag(bool flag, Then&& then) {
    // The two calls pass different types, so a generic lambda can use the flag as a compile-time
    // constant through decltype.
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

// A single column counts as contiguous, since the loop then has nothing to compare.
bool columns_contiguous(const FixedFillColumns& cols) {
    for (std::size_t f = 1; f < cols.n_features; ++f) {
        if (cols.columns[f] != cols.columns[0] + f) return false;
    }
    return true;
}

}  // namespace

void add_fixed_rows(const int* rows, std::size_t count, const FixedFillColumns& cols,
                    const FixedPointTargets& targets, FixedSlot* hist) {
    // Columns reads columns[0] when it is built, so a fill without features must leave before
    // that.
    if (cols.n_features == 0) return;
    on_flag(!cols.codes_fit, [&](auto clamp) {
        on_flag(rows_consecutive(rows, count), [&](auto consecutive) {
            on_flag(columns_contiguous(cols), [&](auto contiguous) {
                add_unweighted<decltype(clamp)::value, decltype(consecutive)::value, decltype(contiguous)::value>(
                    rows, count, cols, targets.grad.data(), hist);
            });
        });
    });
}

// Takes the same path with three lanes; it reads targets.hess, which is empty for unweighted
// targets, so these must be weighted.
void add_fixed_rows(const int* rows, std::size_t count, const FixedFillColumns& cols,
                    const FixedPointTargets& targets, FixedWeightedSlot* hist) {
    if (cols.n_features == 0) return;
    on_flag(!cols.codes_fit, [&](auto clamp) {
        on_flag(rows_consecutive(rows, count), [&](auto consecutive) {
            on_flag(columns_contiguous(cols), [&](auto contiguous) {
                add_weighted<decltype(clamp)::value, decltype(consecutive)::value, decltype(contiguous)::value>(
                    rows, count, cols, targets.grad.data(), targets.hess.data(), hist);
            });
        });
    });
}

// Overwrites `out` rather than adding to it, unlike add_fixed_rows, so a caller with several
// blocks adds up the results itself. No rows give zero sums.
void row_totals(const int* rows, std::size_t count, const FixedPointTargets& targets, FixedSlot& out) {
    FixedSlot t{};
    for (std::size_t i = 0; i < count; ++i) t.grad += targets.grad[static_cast<std::size_t>(rows[i])];
    t.hess = static_cast<std::int64_t>(count);
    out = t;
}

// The gradient and hessian sums stay in their separate fixed-point units, so a ratio of them must
// be corrected by the difference of the exponents.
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
