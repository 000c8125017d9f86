#include "zolbin/learner/split_search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "zolbin/learner/candidate_walk.h"
#include "zolbin/learner/monotone_bounds.h"
#include "zolbin/runtime/cpu_features.h"
#include "zolbin/runtime/parallel.h"
#include "zolbin/runtime/random.h"

namespace zolbin {

namespace {

// Rows, weight, weighted sum and weighted sum of squares of a set of rows.
struct Sums {
    double count, weight, sum, sq;

    Sums& operator+=(const Sums& o) {
        count += o.count;
        weight += o.weight;
        sum += o.sum;
        sq += o.sq;
        return *this;
    }
};

double rows_of(const Sums& s) { return s.count; }
double weight_of(const Sums& s) { return s.weight; }

Sums sums_of_slot(const HistogramSlot& s) { return Sums{s.count, s.weight, s.sum, s.sq}; }

using Candidate = walk::Candidate<Sums>;

// Totals of rows[0 .. count-1], in row order. Unweighted rows weigh 1 and
// their weight is their count, added up the same way.
Sums node_totals(const int* rows, std::size_t count, const double* target, const double* weights) {
    Sums t{0.0, 0.0, 0.0, 0.0};
    if (weights == nullptr) {
        for (std::size_t i = 0; i < count; ++i) {
            const double g = target[rows[i]];
            t.count += 1.0;
            t.sum += g;
            t.sq += g * g;
        }
        t.weight = t.count;
        return t;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const int r = rows[i];
        const double g = target[r];
        const double w = weights[r];
        t.count += 1.0;
        t.weight += w;
        t.sum += w * g;
        t.sq += w * (g * g);
    }
    return t;
}

Sums with_missing(const Sums& left, const Sums& missing) {
    return Sums{left.count + missing.count, left.weight + missing.weight, left.sum + missing.sum,
                left.sq + missing.sq};
}

}  // namespace

double split_gain(double N, double S, double Q, double nL, double SL, double QL) {
    if (nL <= 0.0 || nL >= N) return 0.0;
    const double parent = Q - S * S / N;
    const double nR = N - nL;
    const double SR = S - SL;
    return parent - (QL - SL * SL / nL) - ((Q - QL) - SR * SR / nR);
}

std::size_t histogram_width(int n_bins) { return static_cast<std::size_t>(missing_bin(n_bins)) + 1; }

bool codes_fit_histogram(const BinMatrix& Xb, int n_bins, int n_threads) {
    const auto last_slot = static_cast<std::uint8_t>(histogram_width(n_bins) - 1);
    const std::uint8_t* codes = Xb.data();
    std::atomic<bool> fits{true};
    parallel_for_rows(n_threads, static_cast<std::int64_t>(Xb.size()), cutoffs::kCodeCheckCells,
                      [&](std::int64_t begin, std::int64_t end) {
                          std::uint8_t highest = 0;
                          for (std::int64_t i = begin; i < end; ++i) highest = std::max(highest, codes[i]);
                          if (highest > last_slot) fits.store(false, std::memory_order_relaxed);
                      });
    return fits.load();
}

namespace {

// The row loop of fill_histograms. `Clamp` folds codes above the last slot
// into it; without it the loop trusts the codes, which saves a third of the
// time of the innermost statement.
template <bool Clamp, bool Weighted>
HistogramSlot fill_rows(const int* rows, std::size_t count, const std::uint8_t* codes, std::size_t stride,
                        std::size_t f_begin, std::size_t f_end, const double* target, const double* weights,
                        std::size_t width, HistogramSlot* hist) {
    const auto last_slot = static_cast<unsigned>(width - 1);
    HistogramSlot total{0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < count; ++i) {
        const auto r = static_cast<std::size_t>(rows[i]);
        const double g = target[r];
        const double w = Weighted ? weights[r] : 1.0;
        const double wg = Weighted ? w * g : g;
        const double wg2 = Weighted ? w * (g * g) : g * g;
        total.count += 1.0;
        if (Weighted) total.weight += w;
        total.sum += wg;
        total.sq += wg2;
        const std::uint8_t* row_codes = codes + r * stride;
        HistogramSlot* hf = hist;
        for (std::size_t f = f_begin; f < f_end; ++f, hf += width) {
            const unsigned b = Clamp ? std::min<unsigned>(row_codes[f], last_slot) : row_codes[f];
            HistogramSlot& s = hf[b];
            s.count += 1.0;
            if (Weighted) s.weight += w;
            s.sum += wg;
            s.sq += wg2;
        }
    }
    return total;
}

#if defined(__GNUC__) && defined(__x86_64__)
// Rows of a deep node lie far apart, so each row's codes and target are cache
// misses; asking for those of the row this far ahead keeps several in flight.
// 48 rows instead of 16 took direct fits at 10^6 rows on two threads 9-11 %
// less time; 96 gained nothing more.
constexpr std::size_t kPrefetchRows = 48;

// The unfolded row loop with each slot's four statistics added as one 256-bit
// vector: one load, add and store per cell instead of three or four. Each
// lane is the same IEEE addition as the scalar loop's, in the same order, so
// the sums are identical; the weight lane of unweighted rows adds 0 and is
// overwritten with the count afterwards. `Consecutive` rows (rows[i] is
// rows[0] + i, as at the root of a tree) are read in order without their list;
// they are asked for ahead all the same, since the processor's own prefetching
// falls behind a fill's scattered stores: a five-feature fill of 10^6
// consecutive rows took 3.7-4.1 ms with these prefetches and 5.9-7.2 ms without. Without `Totals`
// the rows' own sums are left out: they are one chain of additions through
// every row, which bounds a fill of one feature (77 against 105 us over
// 6.6 * 10^4 scattered rows).
template <bool Weighted, bool Consecutive, bool Totals>
__attribute__((target("avx"))) HistogramSlot fill_rows_avx(const int* rows, std::size_t count,
                                                           const std::uint8_t* codes, std::size_t stride,
                                                           std::size_t f_begin, std::size_t f_end,
                                                           const double* target, const double* weights,
                                                           std::size_t width, HistogramSlot* hist) {
    using Lanes = double __attribute__((vector_size(32)));
    static_assert(sizeof(HistogramSlot) == sizeof(Lanes), "a slot is four doubles");
    Lanes total = {0.0, 0.0, 0.0, 0.0};
    const std::size_t prefetch_end = count > kPrefetchRows ? count - kPrefetchRows : 0;
    const std::size_t first = count > 0 ? static_cast<std::size_t>(rows[0]) : 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i < prefetch_end) {
            const std::size_t ahead =
                Consecutive ? first + i + kPrefetchRows : static_cast<std::size_t>(rows[i + kPrefetchRows]);
            __builtin_prefetch(codes + ahead * stride + f_begin);
            __builtin_prefetch(target + ahead);
        }
        const auto r = Consecutive ? first + i : static_cast<std::size_t>(rows[i]);
        const double g = target[r];
        const double w = Weighted ? weights[r] : 0.0;
        const Lanes add = {1.0, w, Weighted ? w * g : g, Weighted ? w * (g * g) : g * g};
        if (Totals) total += add;
        const std::uint8_t* row_codes = codes + r * stride;
        HistogramSlot* hf = hist;
        for (std::size_t f = f_begin; f < f_end; ++f, hf += width) {
            HistogramSlot* slot = hf + row_codes[f];
            Lanes sums;
            std::memcpy(&sums, slot, sizeof sums);
            sums += add;
            std::memcpy(slot, &sums, sizeof sums);
        }
    }
    HistogramSlot out;
    std::memcpy(&out, &total, sizeof out);
    return out;
}
#endif

}  // namespace

void fill_histograms(const int* rows, std::size_t count, const BinMatrix& Xb, std::size_t f_begin, std::size_t f_end,
                     const Vector& y, int n_bins, HistogramSlot* hist, const double* weights, bool codes_fit,
                     HistogramSlot* totals, bool consecutive) {
    const std::size_t width = histogram_width(n_bins);
    std::fill(hist, hist + (f_end - f_begin) * width, HistogramSlot{0.0, 0.0, 0.0, 0.0});
    const std::uint8_t* codes = Xb.data();
    const auto stride = static_cast<std::size_t>(Xb.cols());
    const double* target = y.data();
    HistogramSlot total{};
#if defined(__GNUC__) && defined(__x86_64__)
    if (codes_fit && cpu_has_avx()) {
        // Each run-time flag picks its compile-time twin.
        const auto flag = [](bool on, auto&& then) {
            if (on) {
                then(std::true_type{});
            } else {
                then(std::false_type{});
            }
        };
        flag(weights != nullptr, [&](auto weighted) {
            flag(consecutive, [&](auto in_order) {
                flag(totals != nullptr, [&](auto with_totals) {
                    total = fill_rows_avx<decltype(weighted)::value, decltype(in_order)::value,
                                          decltype(with_totals)::value>(rows, count, codes, stride, f_begin, f_end,
                                                                        target, weights, width, hist);
                });
            });
        });
    } else
#endif
        if (weights != nullptr) {
        total = codes_fit
                    ? fill_rows<false, true>(rows, count, codes, stride, f_begin, f_end, target, weights, width, hist)
                    : fill_rows<true, true>(rows, count, codes, stride, f_begin, f_end, target, weights, width, hist);
    } else {
        total = codes_fit
                    ? fill_rows<false, false>(rows, count, codes, stride, f_begin, f_end, target, weights, width, hist)
                    : fill_rows<true, false>(rows, count, codes, stride, f_begin, f_end, target, weights, width, hist);
    }
    if (weights == nullptr) {
        // Unweighted rows weigh 1 each: the weight of a slot is its count.
        for (HistogramSlot* s = hist; s != hist + (f_end - f_begin) * width; ++s) s->weight = s->count;
        total.weight = total.count;
    }
    if (totals != nullptr) *totals = total;
}

SplitResult search_continuous_split(const int* rows, std::size_t count, const BinMatrix& Xb,
                                    const std::vector<int>& features, const Vector& y,
                                    const std::vector<Vector>& edges, int n_bins, int min_samples_leaf,
                                    SplitStrategy strategy, std::uint64_t seed, std::vector<HistogramSlot>& hist,
                                    int n_threads, const double* weights, const GainRule& rule) {
    const std::size_t nf = features.size();
    if (nf == 0) return SplitResult{};
    const std::size_t width = histogram_width(n_bins);
    hist.resize(nf * width);
    // Checking every code of Xb could cost more than this node's histograms,
    // so this entry folds stray codes as it goes; the tree grower checks once.
    const bool codes_fit = false;
    const int groups = static_cast<int>(std::min<std::size_t>(
        nf, count * nf >= cutoffs::kHistogramCells ? static_cast<std::size_t>(std::max(n_threads, 1)) : 1));
    HistogramSlot totals{};
    auto fill_group = [&](int k) {
        const std::size_t f_begin = nf * static_cast<std::size_t>(k) / static_cast<std::size_t>(groups);
        const std::size_t f_end = nf * static_cast<std::size_t>(k + 1) / static_cast<std::size_t>(groups);
        fill_histograms(rows, count, Xb, f_begin, f_end, y, n_bins, hist.data() + f_begin * width, weights, codes_fit,
                        k == 0 ? &totals : nullptr);
    };
    if (groups <= 1) {
        fill_group(0);
    } else {
        parallel_for(groups, groups, fill_group);
    }
    return choose_continuous_split(hist.data(), rows, count, features, y, edges, n_bins, min_samples_leaf, strategy,
                                   seed, weights, &totals, rule);
}

namespace {

// walk::walk_candidates over one node's histograms of doubles. Both the
// choice and its error bounds walk through here, so they see the same
// candidates.
template <class Visit>
void walk_candidates(const HistogramSlot* hist, const std::vector<int>& features, const std::vector<Vector>& edges,
                     int n_bins, int min_samples_leaf, SplitStrategy strategy, std::uint64_t seed, const Sums& node,
                     double min_child_weight, const std::uint8_t* allowed, Visit&& visit) {
    const std::size_t width = histogram_width(n_bins);
    const auto slot = [&](std::size_t f, std::size_t j) { return sums_of_slot(hist[f * width + j]); };
    walk::walk_candidates<Sums>(slot, features.size(), edges, width, min_samples_leaf,
                                strategy == SplitStrategy::random, seed, node.count,
                                walk::WeightFloor{node.weight, min_child_weight},
                                walk::AllowedFeatures(features, allowed), visit);
}

Sums sums_of(const HistogramSlot* totals, const int* rows, std::size_t count, const Vector& y,
             const double* weights) {
    return totals != nullptr ? Sums{totals->count, totals->weight, totals->sum, totals->sq}
                             : node_totals(rows, count, y.data(), weights);
}

}  // namespace

SplitResult choose_continuous_split(const HistogramSlot* hist, const int* rows, std::size_t count,
                                    const std::vector<int>& features, const Vector& y,
                                    const std::vector<Vector>& edges, int n_bins, int min_samples_leaf,
                                    SplitStrategy strategy, std::uint64_t seed, const double* weights,
                                    const HistogramSlot* totals, const GainRule& rule, const std::uint8_t* allowed,
                                    const MonotoneRule* monotone) {
    SplitResult result;
    if (features.empty()) return result;
    const Sums node = sums_of(totals, rows, count, y, weights);
    const double N = node.weight, S = node.sum, Q = node.sq;
    walk_candidates(hist, features, edges, n_bins, min_samples_leaf, strategy, seed, node, rule.min_child_weight,
                    allowed,
                    [&](std::size_t f, const Candidate& c, const Sums& missing, double threshold) {
                        if (monotone != nullptr) {
                            const BoundedCandidate b =
                                bounded_candidate(S, N, c.left.sum, c.left.weight, missing.sum, missing.weight,
                                                  c.right_valid, c.left_valid, monotone->direction(features[f]),
                                                  monotone->range, rule.reg_lambda);
                            if (b.found && b.split.gain > result.gain) {
                                result = SplitResult{true,           features[f],        threshold,
                                                     false,          b.split.gain,       static_cast<int>(c.j),
                                                     b.missing_left, b.split.left_value, b.split.right_value};
                            }
                            return;
                        }
                        const auto gain_of = [&](const Sums& left) {
                            return rule.gain(N, S, Q, left.weight, left.sum, left.sq);
                        };
                        // Missing rows go right unless the left gives strictly more.
                        double gain = c.right_valid ? gain_of(c.left) : 0.0;
                        bool missing_left = false;
                        if (c.left_valid) {
                            const double left_gain = gain_of(with_missing(c.left, missing));
                            if (!c.right_valid || left_gain > gain) {
                                gain = left_gain;
                                missing_left = true;
                            }
                        }
                        if (gain > result.gain) {
                            result.found = true;
                            result.feature = features[f];
                            result.threshold = threshold;
                            result.is_binary = false;
                            result.gain = gain;
                            result.bin = static_cast<int>(c.j);
                            result.missing_left = missing_left;
                        }
                    });
    return result;
}

// Why the bounds hold. u = 2^-53; a sum of m terms added one by one from 0 is
// off by at most g(m) = m u / (1 - m u) times the sum of their magnitudes.
//  * The callers' histogram slots are off their true sums by at most `slack`
//    times the root's mass in that slot (its rows' |target| for the sum lane,
//    target^2 for the square lane), so any set of one feature's slots by at
//    most slack times the root's whole mass, `mass_sum` or `mass_sq`.
//  * The search adds at most width + 1 slots (and the missing slot) one by
//    one; from exact slots it adds the same way. So the left sums the search
//    sees from these histograms and from exact ones differ by at most
//        dS = ((slack + g(count + 1)) (1 + g(W)) + 2 g(W)) mass_sum
//    (W = width + 2; the fill of count rows is off by g(count + 1)), and dQ
//    alike with mass_sq.
//  * Node totals worked out as a difference are off the fill's by at most
//    dTS = (totals_slack + g(count + 1)) mass_sum, and dTQ alike.
//  * In real numbers the gain is -S^2/N + SL^2/nL + (S - SL)^2/nR (Q and QL
//    cancel; the counts are exact), so moving S by e and SL by d moves it by at
//    most (2|S||e| + e^2)/N + (2|SL||d| + d^2)/nL + (2|SR| r + r^2)/nR, r = |d| + |e|.
//  * Each of the two evaluations of split_gain rounds its six terms (Q, S^2/N,
//    QL, SL^2/nL, Q - QL, SR^2/nR) through at most seven operations: well
//    within 32 u times the sum of their magnitudes.
// The bound used is twice the sum of these, so that its own rounding and the
// second-order terms are covered many times over.
namespace {

constexpr double kUnit = std::numeric_limits<double>::epsilon() / 2;

double summation_error(double terms) { return terms * kUnit / (1.0 - terms * kUnit); }

// Largest difference between split_gain of a node's sums (N, S, Q) and left
// sums (nL, SL, QL) and split_gain of sums off by at most dS and dQ (left)
// and dTS and dTQ (node); counts are exact.
double gain_error(double N, double S, double Q, double nL, double SL, double QL, double dS, double dQ, double dTS,
                  double dTQ) {
    if (nL <= 0.0 || nL >= N) return 0.0;  // both give 0
    const double nR = N - nL;
    const double s = std::abs(S) + dTS;
    const double a = std::abs(SL) + dS;
    const double dR = dS + dTS;
    const double b = (std::abs(S - SL) + dR) * (1.0 + 4.0 * kUnit);
    const double moved =
        (2.0 * s * dTS + dTS * dTS) / N + (2.0 * a * dS + dS * dS) / nL + (2.0 * b * dR + dR * dR) / nR;
    const double terms = (std::abs(Q) + dTQ) + s * s / N + (std::abs(QL) + dQ) + a * a / nL +
                         (std::abs(Q - QL) + dQ + dTQ) + b * b / nR;
    return 2.0 * (moved + 2.0 * 32.0 * kUnit * terms) + std::numeric_limits<double>::denorm_min();
}

}  // namespace

void bound_continuous_split(const HistogramSlot* hist, std::size_t count, const std::vector<int>& features,
                            const std::vector<Vector>& edges, int n_bins, int min_samples_leaf,
                            SplitStrategy strategy, std::uint64_t seed, const HistogramSlot& totals, double slack,
                            double totals_slack, double mass_sum, double mass_sq, std::vector<GainBounds>& bounds,
                            double min_child_weight, const std::uint8_t* allowed) {
    const std::size_t nf = features.size();
    const double inf = std::numeric_limits<double>::infinity();
    bounds.assign(nf, GainBounds{-inf, -inf});
    if (nf == 0) return;
    const Sums node{totals.count, totals.weight, totals.sum, totals.sq};
    const double N = node.weight, S = node.sum, Q = node.sq;
    const double w_err = summation_error(static_cast<double>(histogram_width(n_bins) + 2));
    const double spread = (slack + summation_error(static_cast<double>(count) + 1.0)) * (1.0 + w_err) + 2.0 * w_err;
    const double dS = spread * mass_sum;
    const double dQ = spread * mass_sq;
    const double node_spread =
        totals_slack > 0.0 ? totals_slack + summation_error(static_cast<double>(count) + 1.0) : 0.0;
    const double dTS = node_spread * mass_sum;
    const double dTQ = node_spread * mass_sq;
    walk_candidates(hist, features, edges, n_bins, min_samples_leaf, strategy, seed, node, min_child_weight, allowed,
                    [&](std::size_t f, const Candidate& c, const Sums& missing, double) {
                        GainBounds& b = bounds[f];
                        const auto widen = [&](const Sums& left) {
                            const double gain = split_gain(N, S, Q, left.weight, left.sum, left.sq);
                            const double err =
                                gain_error(N, S, Q, left.weight, left.sum, left.sq, dS, dQ, dTS, dTQ);
                            if (!std::isfinite(gain) || !std::isfinite(err)) {
                                b.upper = inf;
                                return;
                            }
                            b.upper = std::max(b.upper, gain + err);
                            b.lower = std::max(b.lower, gain - err);
                        };
                        if (c.right_valid) widen(c.left);
                        if (c.left_valid) widen(with_missing(c.left, missing));
                    });
}

double fill_slack(std::size_t count) { return summation_error(static_cast<double>(count) + 1.0); }

double difference_slack(double parent_slack, double sibling_slack) {
    return (parent_slack + sibling_slack) * (1.0 + kUnit) + kUnit;
}

void subtract_histograms(const HistogramSlot* parent, const HistogramSlot* sibling, std::size_t n_slots,
                         HistogramSlot* out) {
    for (std::size_t i = 0; i < n_slots; ++i) {
        const double count = parent[i].count - sibling[i].count;
        out[i] = HistogramSlot{count, count, parent[i].sum - sibling[i].sum, parent[i].sq - sibling[i].sq};
    }
}

SplitResult search_binary_split(const int* rows, std::size_t count, const Matrix& X,
                                const std::vector<int>& features, const Vector& y, const double* weights,
                                const HistogramSlot* node_sums, const GainRule& rule, const std::uint8_t* allowed) {
    SplitResult result;
    if (features.empty()) return result;
    const double* target = y.data();
    const Sums totals = node_sums != nullptr ? Sums{node_sums->count, node_sums->weight, node_sums->sum, node_sums->sq}
                                             : node_totals(rows, count, target, weights);
    const double N = totals.weight, S = totals.sum, Q = totals.sq;
    double best_gain = -1.0;
    int best_feature = -1;
    for (const int c : features) {
        if (allowed != nullptr && allowed[c] == 0) continue;
        const double* col = X.col(c).data();
        double nL = 0.0, SL = 0.0, QL = 0.0;
        for (std::size_t i = 0; i < count; ++i) {
            const int r = rows[i];
            if (col[r] <= 0.0) {  // NaN compares false and goes right
                const double g = target[r];
                if (weights == nullptr) {
                    nL += 1.0;
                    SL += g;
                    QL += g * g;
                } else {
                    const double w = weights[r];
                    nL += w;
                    SL += w * g;
                    QL += w * (g * g);
                }
            }
        }
        if (!rule.weights_hold(N, nL)) continue;
        const double gain = rule.gain(N, S, Q, nL, SL, QL);
        if (gain > best_gain) {
            best_gain = gain;
            best_feature = c;
        }
    }
    if (best_feature >= 0) {
        result.found = true;
        result.is_binary = true;
        result.feature = best_feature;
        result.gain = best_gain;
        result.threshold = 0.0;
        result.bin = -1;
    }
    return result;
}

}  // namespace zolbin
