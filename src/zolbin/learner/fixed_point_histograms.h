// Histograms of fixed-point gradient and hessian sums (fixed_point.h): the
// slot types, the fill of a block of a node's rows, and the exact sums and
// differences of histograms. Every sum is an integer sum, so a node's
// histograms are the same however its rows are split into blocks, in
// whatever order the blocks are added, and when worked out as its parent's
// minus its sibling's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zolbin/learner/fixed_point.h"

namespace zolbin {

// A slot of unweighted rows: each row's hessian is 1, so the hessian sum is
// the row count. 16 bytes, added as one vector of two lanes.
struct FixedSlot {
    std::int64_t grad = 0;
    std::int64_t hess = 0;

    [[nodiscard]] std::int64_t count() const { return hess; }
    FixedSlot& operator+=(const FixedSlot& o) {
        grad += o.grad;
        hess += o.hess;
        return *this;
    }
    FixedSlot& operator-=(const FixedSlot& o) {
        grad -= o.grad;
        hess -= o.hess;
        return *this;
    }
};

// A slot of weighted rows (or, later, of rows with hessians of their own):
// the hessian (weight) sum and the row count each have a lane.
struct FixedWeightedSlot {
    std::int64_t grad = 0;
    std::int64_t hess = 0;
    std::int64_t rows = 0;

    [[nodiscard]] std::int64_t count() const { return rows; }
    FixedWeightedSlot& operator+=(const FixedWeightedSlot& o) {
        grad += o.grad;
        hess += o.hess;
        rows += o.rows;
        return *this;
    }
    FixedWeightedSlot& operator-=(const FixedWeightedSlot& o) {
        grad -= o.grad;
        hess -= o.hess;
        rows -= o.rows;
        return *this;
    }
};

// Row counts and weights (hessian sums, in their fixed-point units) of
// slots, as the candidate walk reads them.
[[nodiscard]] inline std::int64_t rows_of(const FixedSlot& s) { return s.count(); }
[[nodiscard]] inline std::int64_t rows_of(const FixedWeightedSlot& s) { return s.count(); }
[[nodiscard]] inline std::int64_t weight_of(const FixedSlot& s) { return s.hess; }
[[nodiscard]] inline std::int64_t weight_of(const FixedWeightedSlot& s) { return s.hess; }

// The columns of a fill: columns[f] is the Xb column of feature f, whose
// histogram takes `width` slots from hist + f * width.
struct FixedFillColumns {
    const std::uint8_t* codes;  // row-major bin codes
    std::size_t stride;         // codes per row
    const std::size_t* columns;
    std::size_t n_features;
    std::size_t width;
    bool codes_fit;  // every code is below width; else codes above fold into the last slot
};

// Adds rows[0 .. count-1] into hist (cols.n_features * cols.width slots,
// not cleared): FixedSlot for unweighted `targets`, else FixedWeightedSlot.
void add_fixed_rows(const int* rows, std::size_t count, const FixedFillColumns& cols,
                    const FixedPointTargets& targets, FixedSlot* hist);
void add_fixed_rows(const int* rows, std::size_t count, const FixedFillColumns& cols,
                    const FixedPointTargets& targets, FixedWeightedSlot* hist);

// out[i] += in[i] for n slots.
template <class Slot>
void add_histograms(const Slot* in, std::size_t n, Slot* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] += in[i];
}

// out[i] = parent[i] - sibling[i] for n slots: the histograms of the
// parent's other child, exactly.
template <class Slot>
void subtract_histograms(const Slot* parent, const Slot* sibling, std::size_t n, Slot* out) {
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = parent[i];
        out[i] -= sibling[i];
    }
}

// The sums of all the rows of a histogram: those of one feature's slots.
template <class Slot>
[[nodiscard]] Slot histogram_totals(const Slot* feature_slots, std::size_t width) {
    Slot t{};
    for (std::size_t j = 0; j < width; ++j) t += feature_slots[j];
    return t;
}

// The sums of rows[0 .. count-1] from the targets alone, into `out`.
void row_totals(const int* rows, std::size_t count, const FixedPointTargets& targets, FixedSlot& out);
void row_totals(const int* rows, std::size_t count, const FixedPointTargets& targets, FixedWeightedSlot& out);

}  // namespace zolbin
