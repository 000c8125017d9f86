// Split search of the histogram trees: per-bin gradient sums of a node's rows,
// one scan over the candidate thresholds shared by the best and the random
// search (which also picks the side of the missing values), and the split at 0
// of binary columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zolbin/learner/binner.h"
#include "zolbin/learner/split_gain.h"
#include "zolbin/config.h"
#include "zolbin/runtime/types.h"

namespace zolbin {

struct SplitResult {
    bool found = false;
    int feature = -1;  // column of X
    double threshold = 0.0;
    bool is_binary = false;
    double gain = -1.0;
    int bin = -1;  // last bin sent left (continuous splits only)
    bool missing_left = false;  // rows missing the feature go left
    // The children's values the search scored, set only by searches under
    // monotone constraints (monotone_bounds.h), which cut the children's
    // ranges at their midpoint.
    double left_value = 0.0;
    double right_value = 0.0;
};

struct MonotoneRule;  // monotone_bounds.h

// Per-bin statistics of one feature's histogram: rows, their total weight
// (left 0 by unweighted searches, whose weight is the row count) and the
// weighted sums of the targets and of their squares. Aligned to its size: the
// fill adds a slot as one 32-byte vector, and one that straddles two cache
// lines (half of them in a buffer that is only 16-byte aligned) costs a fifth
// more to fill.
struct alignas(32) HistogramSlot {
    double count;
    double weight;
    double sum;
    double sq;
};

// Reduction of the squared error when a node of weight N (weighted sum S, sum
// of squares Q) sends weight nL (sums SL, QL) left. Empty sides give 0.
[[nodiscard]] double split_gain(double N, double S, double Q, double nL, double SL, double QL);

// Histogram slots one feature takes for a bin count: a slot per bin code up
// to missing_bin(n_bins).
[[nodiscard]] std::size_t histogram_width(int n_bins);

// True when every code of Xb has a histogram slot for this bin count. Codes
// the binner writes always do; builds over matrices that fail the test fold
// the stray codes into the last slot, which is slower. Large matrices are
// checked in row blocks on up to n_threads threads.
[[nodiscard]] bool codes_fit_histogram(const BinMatrix& Xb, int n_bins, int n_threads = 1);

// Fills the histograms of features [f_begin, f_end) (columns of Xb) over
// rows[0 .. count-1] into hist, histogram_width(n_bins) slots per feature
// starting at hist[0] for f_begin, overwriting what was there. Each slot
// receives its rows in row order, so the sums do not depend on how callers
// spread features over threads. `weights` as in search_continuous_split;
// unweighted slots get their count as weight. `codes_fit` is
// codes_fit_histogram(Xb, n_bins), or false when unknown. `totals` (null:
// not wanted) receives the statistics of all the rows, summed in row order as
// the searches below would sum them, which spares them a pass over the rows.
// `consecutive` promises rows[i] == rows[0] + i for every i (as at the root of
// a tree), which spares the fill the row list.
void fill_histograms(const int* rows, std::size_t count, const BinMatrix& Xb, std::size_t f_begin, std::size_t f_end,
                     const Vector& y, int n_bins, HistogramSlot* hist, const double* weights, bool codes_fit,
                     HistogramSlot* totals = nullptr, bool consecutive = false);

// Continuous split search over rows[0 .. count-1]. Column i of Xb holds the bin
// codes of features[i] and edges[i] its candidate thresholds (candidate j sends
// bins 0 .. j left and has threshold edges[i][j + 1]). `best` scores every
// candidate leaving at least min_samples_leaf rows on each side; `random` draws
// one such candidate per feature from an IndexLcg seeded by `seed`.
// Rows coded missing_bin(n_bins) are missing: at a node holding some, each
// candidate is scored with them on the right and on the left (the higher gain
// wins, ties go right), and one more candidate sends every value left and the
// missing rows right (threshold +infinity). A node without missing rows sees
// exactly the candidates and draws it would without this rule.
// `weights` (one per row of y, or null for 1 each) weight the targets; the
// leaf size stays a row count. `rule` scores the candidates and rules out
// those whose sides weigh less than its min_child_weight (before any draw).
// `hist` is scratch the caller may reuse. Sums run
// in row order, so the result does not depend on how the caller stores its
// rows, nor on n_threads: large nodes build the histograms of disjoint groups
// of features on up to n_threads threads. Cost: count x features + bins.
[[nodiscard]] SplitResult search_continuous_split(const int* rows, std::size_t count, const BinMatrix& Xb,
                                                  const std::vector<int>& features, const Vector& y,
                                                  const std::vector<Vector>& edges, int n_bins,
                                                  int min_samples_leaf, SplitStrategy strategy, std::uint64_t seed,
                                                  std::vector<HistogramSlot>& hist, int n_threads = 1,
                                                  const double* weights = nullptr, const GainRule& rule = {});

// The choice of search_continuous_split from histograms its callers filled
// (fill_histograms over every feature of `features`, in order): the same
// result for the same rows. `totals` are the rows' totals from
// fill_histograms, or null to sum them here. `allowed` (null: every column)
// holds a flag per column of X: the features whose flag is 0 are passed by
// as if they had no candidate, so the others see the draws they would see
// without them. `monotone` (null: no constraint) scores every candidate with
// its children's values clamped to the node's range and passes by those whose
// values break their column's direction (bounded_split); the candidates and
// draws stay the same.
[[nodiscard]] SplitResult choose_continuous_split(const HistogramSlot* hist, const int* rows, std::size_t count,
                                                  const std::vector<int>& features, const Vector& y,
                                                  const std::vector<Vector>& edges, int n_bins,
                                                  int min_samples_leaf, SplitStrategy strategy, std::uint64_t seed,
                                                  const double* weights = nullptr,
                                                  const HistogramSlot* totals = nullptr, const GainRule& rule = {},
                                                  const std::uint8_t* allowed = nullptr,
                                                  const MonotoneRule* monotone = nullptr);

// Range of the best gain each feature could give choose_continuous_split at
// a node, when the histograms at hand differ from the ones a fill of the
// node's rows would give.
struct GainBounds {
    double upper;  // no gain of the feature exceeds it (+infinity: unknown)
    double lower;  // some gain of the feature reaches it (-infinity: none)
};

// Bounds of every feature's gain (one entry per feature, in order) for
// unweighted rows, when each slot of `hist` is off the true sum of its rows
// by at most `slack` times the sum over the tree's rows in that slot of
// |target| (sum lane) or target^2 (square lane), and `mass_sum` and `mass_sq`
// bound those sums over all of the tree's rows. `totals` are the node's
// totals as the fill of its count rows gives them when `totals_slack` is 0,
// else off the true sums by at most totals_slack times those masses; the
// counts of `hist` and `totals` must be exact. Features whose upper bound
// falls short of another's lower bound cannot be chosen, so only the others
// need exact histograms. The bounds are those of split_gain, the gain of an
// unregularised GainRule with `min_child_weight`, whose weights (the counts)
// are exact too. Features that `allowed` (as in choose_continuous_split)
// passes by keep -infinity bounds.
void bound_continuous_split(const HistogramSlot* hist, std::size_t count, const std::vector<int>& features,
                            const std::vector<Vector>& edges, int n_bins, int min_samples_leaf,
                            SplitStrategy strategy, std::uint64_t seed, const HistogramSlot& totals, double slack,
                            double totals_slack, double mass_sum, double mass_sq, std::vector<GainBounds>& bounds,
                            double min_child_weight = 0.0, const std::uint8_t* allowed = nullptr);

// How far, relative to its rows' mass, a slot filled from count unweighted
// rows may be off its true sums (the `slack` of bound_continuous_split).
[[nodiscard]] double fill_slack(std::size_t count);

// The slack of a node's histograms worked out as its parent's minus its
// sibling's, from theirs.
[[nodiscard]] double difference_slack(double parent_slack, double sibling_slack);

// out = parent - sibling slot by slot for unweighted histograms: the
// histograms of the parent's other child, up to the slack above. Counts are
// exact, and each slot's weight is its count.
void subtract_histograms(const HistogramSlot* parent, const HistogramSlot* sibling, std::size_t n_slots,
                         HistogramSlot* out);

// Best split at 0 (<= 0 goes left, NaN right) over the binary columns of X for
// rows[0 .. count-1], weighted and scored as the continuous search is (a
// column whose sides weigh less than the rule's min_child_weight is passed
// by); the first column wins ties. `totals` and `allowed` as in
// choose_continuous_split.
[[nodiscard]] SplitResult search_binary_split(const int* rows, std::size_t count, const Matrix& X,
                                              const std::vector<int>& features, const Vector& y,
                                              const double* weights = nullptr,
                                              const HistogramSlot* totals = nullptr, const GainRule& rule = {},
                                              const std::uint8_t* allowed = nullptr);

}  // namespace zolbin
