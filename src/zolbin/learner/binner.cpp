#include "zolbin/learner/binner.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "zolbin/runtime/cancellation.h"
#include "zolbin/runtime/parallel.h"
#include "zolbin/runtime/usable_cores.h"

namespace zolbin {

namespace {

// Position of the i-th of nb + 1 evenly spaced quantiles among `count` values,
// rounded half away from zero and kept inside [0, count - 1].
std::ptrdiff_t quantile_rank(int i, int nb, std::ptrdiff_t count) {
    const double pos = std::round(static_cast<double>(i) / static_cast<double>(nb) *
                                  static_cast<double>(count - 1));
    auto p = static_cast<std::ptrdiff_t>(pos);
    if (p < 0) p = 0;
    if (p > count - 1) p = count - 1;
    return p;
}

// Number of edges not greater than x, i.e. the index of the first edge
// strictly greater than x; k >= 1. Written without data-dependent branches
// because the bin of a cell is unpredictable. NaN compares as greater than
// every edge and yields k.
std::ptrdiff_t count_not_greater(const double* e, std::ptrdiff_t k, double x) {
    const double* first = e;
    std::ptrdiff_t len = k;
    while (len > 1) {
        const std::ptrdiff_t half = len / 2;
        first = (x < first[half]) ? first : first + half;
        len -= half;
    }
    return (first - e) + (x < *first ? 0 : 1);
}

// count_not_greater for kLanes values at once. The halving steps depend only
// on k, so the lanes run in lockstep and their load latencies overlap.
constexpr int kLanes = 16;
void count_not_greater_lanes(const double* e, std::ptrdiff_t k, const double* x, std::ptrdiff_t* out) {
    std::ptrdiff_t pos[kLanes] = {};
    std::ptrdiff_t len = k;
    while (len > 1) {
        const std::ptrdiff_t half = len / 2;
        for (int l = 0; l < kLanes; ++l) pos[l] = (x[l] < e[pos[l] + half]) ? pos[l] : pos[l] + half;
        len -= half;
    }
    for (int l = 0; l < kLanes; ++l) out[l] = pos[l] + (x[l] < e[pos[l]] ? 0 : 1);
}

// Value of the evenly spaced quantile ranks of one column, for a column of
// `count` values sorted ascending (or weighted values, or values picked
// without sorting, below).
struct Ranks {
    // Unweighted: value at rank p of the sorted values.
    const std::vector<double>* sorted = nullptr;
    // Or the values at the ranks of quantiles 0 .. nb, worked out for the one
    // nb the column uses.
    const std::vector<double>* picked = nullptr;
    // Weighted: values with their weights relative to the smallest positive
    // weight, sorted by value, and the running sums of those weights. A row
    // of relative weight w stands for w rows, so rank p is the first value
    // whose running weight exceeds p.
    const std::vector<std::pair<double, double>>* weighted = nullptr;
    const std::vector<double>* running = nullptr;
    double total = 0.0;

    double at_quantile(int i, int nb) const {
        if (picked != nullptr) return (*picked)[static_cast<std::size_t>(i)];
        if (weighted == nullptr) {
            return (*sorted)[static_cast<std::size_t>(
                quantile_rank(i, nb, static_cast<std::ptrdiff_t>(sorted->size())))];
        }
        double p = std::round(static_cast<double>(i) / static_cast<double>(nb) * (total - 1.0));
        p = std::clamp(p, 0.0, std::max(total - 1.0, 0.0));
        const auto it = std::upper_bound(running->begin(), running->end(), p);
        const auto j = std::min<std::size_t>(static_cast<std::size_t>(it - running->begin()), running->size() - 1);
        return (*weighted)[j].first;
    }
};

// Distinct values of an ascending column, counted up to max_bins + 1.
std::ptrdiff_t distinct_sorted(const std::vector<double>& sorted, int max_bins) {
    std::ptrdiff_t distinct = 1;
    for (std::size_t i = 1; i < sorted.size() && distinct <= max_bins; ++i) {
        if (sorted[i] != sorted[i - 1]) ++distinct;
    }
    return distinct;
}

// Bins of a column of `distinct` values (counted up to max_bins + 1).
int bins_for(std::ptrdiff_t distinct, int max_bins) {
    return static_cast<int>(std::min<std::ptrdiff_t>(distinct, max_bins));
}

// Edges giving each of the ascending distinct values its own bin: the
// smallest value, the midpoints between neighbours, the largest value. A
// split after bin j then has the midpoint above value j as its threshold, so
// the rows a tree sends left (at or below the threshold) are exactly those
// of bins 0 .. j. Two neighbours with no double strictly between them share
// a bin, since no threshold parts them.
void edges_between_values(const std::vector<double>& values, Vector& out) {
    std::vector<double> e;
    e.reserve(values.size() + 1);
    e.push_back(values.front());
    for (std::size_t i = 1; i < values.size(); ++i) {
        double mid = (values[i - 1] + values[i]) * 0.5;
        if (std::isinf(mid)) mid = values[i - 1] * 0.5 + values[i] * 0.5;  // the sum overflowed
        if (mid > values[i - 1] && mid < values[i]) e.push_back(mid);
    }
    e.push_back(values.back());
    out = Eigen::Map<const Vector>(e.data(), static_cast<Eigen::Index>(e.size()));
}

// Edges of one column from its non-missing values, lo the smallest and hi
// the largest, with `distinct` distinct values counted up to max_bins + 1, for
// at most max_bins bins; returns whether the column is binary. `values`, when
// given, holds the distinct values themselves (ascending) for a bin each
// whenever they fit in max_bins.
bool edges_from(double lo, double hi, std::ptrdiff_t distinct, const Ranks& ranks, int max_bins,
                std::vector<double>& kept, Vector& out, const std::vector<double>* values = nullptr) {
    if (distinct <= 2) {
        out.resize(2);
        out << lo, hi;
        return true;
    }
    if (values != nullptr && distinct <= max_bins) {
        edges_between_values(*values, out);
        return false;
    }

    // `distinct` is exact when it is at most max_bins; otherwise only the
    // fact that it exceeds max_bins matters.
    const int nb = bins_for(distinct, max_bins);
    // Edges closer than 1e-15 merge; for a column whose values are all
    // smaller than 1 the gap shrinks with them, so that a column of tiny
    // values keeps its bins (columns reaching 1 keep the plain 1e-15).
    const double min_gap = 1e-15 * std::min(1.0, std::max(std::abs(lo), std::abs(hi)));
    kept.clear();
    kept.push_back(ranks.at_quantile(0, nb));
    for (int i = 1; i <= nb; ++i) {
        const double v = ranks.at_quantile(i, nb);
        if (v > kept.back() + min_gap) kept.push_back(v);
    }
    if (kept.size() < 2) {
        out.resize(2);
        out << lo, hi;
    } else {
        out = Eigen::Map<const Vector>(kept.data(), static_cast<Eigen::Index>(kept.size()));
    }
    return false;
}

// Order statistics of `values` (reordered) at the ascending, distinct ranks
// [ranks, ranks + k), all within [lo, hi), into out: a selection around the
// middle rank splits the range, and each side holds the ranks on its side.
void select_ranks(std::vector<double>& values, const std::ptrdiff_t* ranks, std::size_t k, std::ptrdiff_t lo,
                  std::ptrdiff_t hi, double* out) {
    if (k == 0) return;
    const std::size_t mid = k / 2;
    const std::ptrdiff_t at = ranks[mid];
    std::nth_element(values.begin() + lo, values.begin() + at, values.begin() + hi);
    out[mid] = values[static_cast<std::size_t>(at)];
    select_ranks(values, ranks, mid, lo, at, out);
    select_ranks(values, ranks + mid + 1, k - mid - 1, at + 1, hi, out + mid + 1);
}

// Scratch of one column fit, kept across the columns a thread fits.
struct ColumnScratch {
    std::vector<double> sorted;
    std::vector<double> kept;
    std::vector<std::pair<double, double>> weighted;
    std::vector<double> running;
    std::vector<double> seen;
    std::vector<std::ptrdiff_t> ranks;
    std::vector<double> at_ranks;
    std::vector<double> picked;
};

// Edges of an unweighted column whose values hold no zero, from selections
// instead of a sort: a few order statistics cost a fraction of sorting a
// large column. Equal values other than zeros are the same double, so each
// order statistic is the very value the sort puts at its rank; with a zero,
// which of 0.0 and -0.0 the sort puts there is the sort's own affair, and the
// caller sorts. Returns whether the column is binary.
bool edges_by_selection(std::vector<double>& values, double lo, double hi, int max_bins, bool per_value,
                        ColumnScratch& scratch, Vector& out) {
    // Distinct values up to max_bins + 1, as a count over the sorted column gives them.
    std::vector<double>& seen = scratch.seen;
    seen.clear();
    for (const double v : values) {
        const auto it = std::lower_bound(seen.begin(), seen.end(), v);
        if (it != seen.end() && *it == v) continue;
        seen.insert(it, v);
        if (static_cast<std::ptrdiff_t>(seen.size()) > max_bins) break;
    }
    const auto distinct = static_cast<std::ptrdiff_t>(seen.size());
    if (per_value && distinct > 2 && distinct <= max_bins) {
        return edges_from(lo, hi, distinct, Ranks(), max_bins, scratch.kept, out, &seen);
    }
    Ranks ranks;
    if (distinct > 2) {
        const int nb = bins_for(distinct, max_bins);
        const auto count = static_cast<std::ptrdiff_t>(values.size());
        std::vector<std::ptrdiff_t>& at = scratch.ranks;
        at.clear();
        for (int i = 0; i <= nb; ++i) at.push_back(quantile_rank(i, nb, count));
        at.erase(std::unique(at.begin(), at.end()), at.end());  // ascending already
        std::vector<double>& values_at = scratch.at_ranks;
        values_at.resize(at.size());
        select_ranks(values, at.data(), at.size(), 0, count, values_at.data());
        scratch.picked.resize(static_cast<std::size_t>(nb) + 1);
        for (int i = 0; i <= nb; ++i) {
            const auto k = std::lower_bound(at.begin(), at.end(), quantile_rank(i, nb, count)) - at.begin();
            scratch.picked[static_cast<std::size_t>(i)] = values_at[static_cast<std::size_t>(k)];
        }
        ranks.picked = &scratch.picked;
    }
    return edges_from(lo, hi, distinct, ranks, max_bins, scratch.kept, out);
}

// The distinct values of an ascending column, up to max_bins + 1 of them.
void distinct_values_sorted(const std::vector<double>& sorted, int max_bins, std::vector<double>& out) {
    out.clear();
    for (const double v : sorted) {
        if (!out.empty() && v == out.back()) continue;
        out.push_back(v);
        if (static_cast<std::ptrdiff_t>(out.size()) > max_bins) break;
    }
}

// Edges of one column of n values for n_bins bins; NaN cells (and cells of
// rows whose relative weight is 0) are ignored, and a column with missing
// cells keeps its codes below missing_bin(n_bins). With per_value, a column
// of at most that many distinct values gets a bin per value. Returns whether
// the column is binary.
bool fit_column(const double* col, std::ptrdiff_t n, int n_bins_arg, const double* relative_weights, bool per_value,
                ColumnScratch& scratch, Vector& out) {
    std::vector<double>& sorted = scratch.sorted;
    sorted.clear();
    bool any_missing = false;
    Ranks ranks;
    if (relative_weights == nullptr) {
        bool any_zero = false;
        double lo = std::numeric_limits<double>::infinity();
        double hi = -lo;
        for (std::ptrdiff_t r = 0; r < n; ++r) {
            const double x = col[r];
            if (std::isnan(x)) {
                any_missing = true;
            } else {
                sorted.push_back(x);
                any_zero = any_zero || x == 0.0;
                lo = std::min(lo, x);
                hi = std::max(hi, x);
            }
        }
        const int max_bins = any_missing ? std::min(n_bins_arg, missing_bin(n_bins_arg)) : n_bins_arg;
        if (!sorted.empty() && !any_zero) {
            return edges_by_selection(sorted, lo, hi, max_bins, per_value, scratch, out);
        }
        std::sort(sorted.begin(), sorted.end());
        ranks.sorted = &sorted;
    } else {
        auto& weighted = scratch.weighted;
        weighted.clear();
        for (std::ptrdiff_t r = 0; r < n; ++r) {
            if (std::isnan(col[r])) {
                any_missing = true;
            } else if (relative_weights[r] > 0.0) {
                weighted.emplace_back(col[r], relative_weights[r]);
            }
        }
        std::sort(weighted.begin(), weighted.end());
        scratch.running.resize(weighted.size());
        double total = 0.0;
        for (std::size_t i = 0; i < weighted.size(); ++i) {
            sorted.push_back(weighted[i].first);
            total += weighted[i].second;
            scratch.running[i] = total;
        }
        ranks.weighted = &weighted;
        ranks.running = &scratch.running;
        ranks.total = total;
    }
    if (sorted.empty()) {
        // Nothing to learn from: a constant column whose cells all code as missing.
        out = Vector::Zero(2);
        return true;
    }
    const int max_bins = any_missing ? std::min(n_bins_arg, missing_bin(n_bins_arg)) : n_bins_arg;
    if (per_value) distinct_values_sorted(sorted, max_bins, scratch.seen);
    return edges_from(sorted.front(), sorted.back(), distinct_sorted(sorted, max_bins), ranks, max_bins, scratch.kept,
                      out, per_value ? &scratch.seen : nullptr);
}

// Rows counted by relative_weights up to which the count of a row is its
// weight over the smallest, and the count it aims at beyond.
constexpr double kMaxCountedRows = 0x1p1000;
constexpr int kCountedRowsExponent = 900;

// Weights divided by the smallest positive one, or nothing when every row
// weighs the same (the unweighted fit is then the same fit). When the rows so
// counted would pass kMaxCountedRows (a weight next to one that is far
// smaller, or a count that overflows), the weights are scaled by a power of
// two instead, so that they add up to about 2^kCountedRowsExponent: at such
// counts a single row no longer moves a quantile rank, so only the weights'
// ratios matter, and they stay as they were. Throws std::invalid_argument on
// a length mismatch, a negative or non-finite weight, or no positive weight.
std::vector<double> relative_weights(const Vector* weights, Eigen::Index n) {
    if (weights == nullptr) return {};
    if (weights->size() != n) throw std::invalid_argument("weights must have one entry per row of X");
    double smallest = std::numeric_limits<double>::infinity();
    double largest = 0.0;
    bool all_equal = true;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double w = (*weights)[i];
        if (!(w >= 0.0) || !std::isfinite(w)) throw std::invalid_argument("weights must be finite and >= 0");
        if (w > 0.0) smallest = std::min(smallest, w);
        largest = std::max(largest, w);
        all_equal = all_equal && w == (*weights)[0];
    }
    if (!(smallest < std::numeric_limits<double>::infinity())) {
        throw std::invalid_argument("weights must not all be zero");
    }
    if (all_equal) return {};
    std::vector<double> relative(static_cast<std::size_t>(n));
    double total = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        relative[static_cast<std::size_t>(i)] = (*weights)[i] / smallest;
        total += relative[static_cast<std::size_t>(i)];
    }
    if (total <= kMaxCountedRows) return relative;
    // Exact scalings: the sum of the weights over 2^top lies in [1, 2n].
    const int top = std::ilogb(largest);
    double scaled_sum = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) scaled_sum += std::ldexp((*weights)[i], -top);
    const int shift = kCountedRowsExponent - std::ilogb(scaled_sum) - top;
    for (Eigen::Index i = 0; i < n; ++i) relative[static_cast<std::size_t>(i)] = std::ldexp((*weights)[i], shift);
    return relative;
}

}  // namespace

std::vector<bool> Binner::fit(const Matrix& X, int n_bins_arg, int n_threads, const Vector* weights,
                              bool distinct_value_bins) {
    if (n_bins_arg < 2) throw std::invalid_argument("n_bins must be >= 2");
    // Codes are stored in one byte, so 256 bins (codes 0 .. 255) is the most.
    if (n_bins_arg > 256) throw std::invalid_argument("n_bins must be <= 256");
    if (X.rows() < 1) throw std::invalid_argument("X must have at least one row");
    const std::vector<double> relative = relative_weights(weights, X.rows());

    const std::ptrdiff_t n = X.rows();
    const std::ptrdiff_t d = X.cols();
    std::vector<Vector> new_edges(static_cast<std::size_t>(d));
    std::vector<bool> new_binary(static_cast<std::size_t>(d), false);

    // Columns are fitted in waves of n_threads (at most the usable cores: one
    // scratch of n values per thread), each column by one thread with its own
    // scratch; between waves the calling thread may stop the fit, which is
    // clean because the binner changes only after the last column.
    const int threads = std::clamp(n_threads, 1, usable_cores());
    std::vector<ColumnScratch> scratch(static_cast<std::size_t>(threads));
    std::vector<char> binary(static_cast<std::size_t>(d), 0);
    for (std::ptrdiff_t first = 0; first < d; first += threads) {
        check_cancellation();
        const int wave = static_cast<int>(std::min<std::ptrdiff_t>(threads, d - first));
        parallel_for(wave, wave, [&](int k) {
            const std::ptrdiff_t c = first + k;
            ColumnScratch& s = scratch[static_cast<std::size_t>(k)];
            if (s.sorted.capacity() < static_cast<std::size_t>(n)) s.sorted.reserve(static_cast<std::size_t>(n));
            binary[static_cast<std::size_t>(c)] =
                fit_column(X.col(c).data(), n, n_bins_arg, relative.empty() ? nullptr : relative.data(),
                           distinct_value_bins, s,
                           new_edges[static_cast<std::size_t>(c)])
                    ? 1
                    : 0;
        });
    }
    for (std::ptrdiff_t c = 0; c < d; ++c) new_binary[static_cast<std::size_t>(c)] = binary[static_cast<std::size_t>(c)] != 0;

    n_bins = n_bins_arg;
    edges = std::move(new_edges);
    is_binary = new_binary;
    fitted = true;
    return new_binary;
}

BinMatrix Binner::transform(const Matrix& X, int n_threads) const {
    if (!fitted) throw std::runtime_error("Binner not fitted");
    if (static_cast<std::size_t>(X.cols()) != edges.size()) {
        throw std::invalid_argument("X has a different number of columns than at fit");
    }
    const std::ptrdiff_t n = X.rows();
    const std::ptrdiff_t d = X.cols();
    BinMatrix out(n, d);
    std::uint8_t* dst = out.data();
    const auto missing = static_cast<std::uint8_t>(missing_bin(n_bins));
    // Rows are coded in blocks whose output stays in cache while every column
    // writes its byte of each row; a whole-column sweep would stream the full
    // output once per column.
    const std::ptrdiff_t block = std::clamp<std::ptrdiff_t>(65536 / std::max<std::ptrdiff_t>(d, 1), 64, 4096);
    const std::ptrdiff_t n_blocks = (n + block - 1) / block;
    // Blocks write rows of their own, so any thread may code any block.
    parallel_for(n_blocks > 1 ? n_threads : 1, static_cast<int>(n_blocks), [&](int b) {
        const std::ptrdiff_t r0 = static_cast<std::ptrdiff_t>(b) * block;
        const std::ptrdiff_t r1 = std::min(n, r0 + block);
        for (std::ptrdiff_t c = 0; c < d; ++c) {
            const Vector& e = edges[static_cast<std::size_t>(c)];
            const double* col = X.col(c).data();
            std::uint8_t* out_c = dst + c;
            if (is_binary[static_cast<std::size_t>(c)]) {
                const double mid = (e[0] + e[1]) * 0.5;
                for (std::ptrdiff_t r = r0; r < r1; ++r) {
                    const double x = col[r];
                    out_c[r * d] = x != x ? missing : (x > mid ? 1 : 0);
                }
                continue;
            }
            const std::ptrdiff_t k = e.size();
            const std::ptrdiff_t last = k - 2;
            auto store = [&](std::ptrdiff_t r, std::ptrdiff_t count) {
                const std::ptrdiff_t code = count - 1;
                const double x = col[r];
                out_c[r * d] = x != x ? missing
                                      : static_cast<std::uint8_t>(code < 0 ? 0 : (code > last ? last : code));
            };
            std::ptrdiff_t r = r0;
            std::ptrdiff_t counts[kLanes];
            for (; r + kLanes <= r1; r += kLanes) {
                count_not_greater_lanes(e.data(), k, col + r, counts);
                for (int l = 0; l < kLanes; ++l) store(r + l, counts[l]);
            }
            for (; r < r1; ++r) store(r, count_not_greater(e.data(), k, col[r]));
        }
    });
    return out;
}

double Binner::get_threshold(int feature, int bin) const {
    if (!fitted) throw std::runtime_error("Binner not fitted");
    if (feature < 0 || static_cast<std::size_t>(feature) >= edges.size()) {
        throw std::out_of_range("feature out of range");
    }
    const Vector& e = edges[static_cast<std::size_t>(feature)];
    if (bin < 0 || bin >= e.size() - 1) throw std::out_of_range("bin out of range");
    return (e[bin + 1] + e[bin]) * 0.5;
}

}  // namespace zolbin
