#include "zolbin/split_search.h"

#include <algorithm>

#include "zolbin/parallel.h"
#include "zolbin/random.h"

namespace zolbin {

namespace {

// Histogram slots per feature for a bin count. Codes are bytes, so no more
// than 256 slots can ever be filled; codes above the last slot are counted in
// it, which keeps malformed codes from writing outside the histogram.
// Nodes with fewer row x feature cells than this build their histograms on
// the calling thread: below it a task costs more than it saves.
constexpr std::size_t kParallelHistogramCells = std::size_t{1} << 16;

struct NodeTotals {
    double count, sum, sq;
};

// Row count, sum and sum of squares of the targets of rows[0 .. count-1], in row order.
NodeTotals node_totals(const int* rows, std::size_t count, const double* target) {
    NodeTotals t{0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < count; ++i) {
        const double g = target[rows[i]];
        t.count += 1.0;
        t.sum += g;
        t.sq += g * g;
    }
    return t;
}

std::size_t slots_per_feature(int n_bins) { return static_cast<std::size_t>(std::clamp(n_bins, 0, 255)) + 1; }

// Walks the candidates of one feature's histogram in order with running left
// sums and calls visit(j, nL, SL, QL) for every candidate that leaves at least
// `m` rows on both sides, until visit returns true. Both searches use it, so
// they see identical prefix sums.
template <class Visit>
void scan_candidates(const HistogramSlot* hf, std::size_t n_candidates, std::size_t width, double N, double m,
                     Visit&& visit) {
    double nL = 0.0, SL = 0.0, QL = 0.0;
    for (std::size_t j = 0; j < n_candidates; ++j) {
        if (j < width) {
            nL += hf[j].count;
            SL += hf[j].sum;
            QL += hf[j].sq;
        }
        if (!(nL >= m && N - nL >= m)) continue;
        if (visit(j, nL, SL, QL)) return;
    }
}

}  // namespace

double split_gain(double N, double S, double Q, double nL, double SL, double QL) {
    if (nL <= 0.0 || nL >= N) return 0.0;
    const double parent = Q - S * S / N;
    const double nR = N - nL;
    const double SR = S - SL;
    return parent - (QL - SL * SL / nL) - ((Q - QL) - SR * SR / nR);
}

SplitResult search_continuous_split(const int* rows, std::size_t count, const BinMatrix& Xb,
                                    const std::vector<int>& features, const Vector& y,
                                    const std::vector<Vector>& edges, int n_bins, int min_samples_leaf,
                                    SplitStrategy strategy, std::uint64_t seed, std::vector<HistogramSlot>& hist,
                                    int n_threads) {
    SplitResult result;
    const std::size_t nf = features.size();
    if (nf == 0) return result;

    const std::size_t width = slots_per_feature(n_bins);
    const auto last_slot = static_cast<unsigned>(width - 1);
    hist.assign(nf * width, HistogramSlot{0.0, 0.0, 0.0});

    // Each feature's slots receive the node's rows in row order, whichever
    // thread fills them, so the sums are the same for any thread count.
    const std::uint8_t* codes = Xb.data();
    const auto stride = static_cast<std::size_t>(Xb.cols());
    const double* target = y.data();
    HistogramSlot* h = hist.data();
    auto fill = [&](std::size_t f_begin, std::size_t f_end) {
        for (std::size_t i = 0; i < count; ++i) {
            const auto r = static_cast<std::size_t>(rows[i]);
            const double g = target[r];
            const double g2 = g * g;
            const std::uint8_t* row_codes = codes + r * stride;
            HistogramSlot* hf = h + f_begin * width;
            for (std::size_t f = f_begin; f < f_end; ++f, hf += width) {
                const unsigned b = std::min<unsigned>(row_codes[f], last_slot);
                HistogramSlot& s = hf[b];
                s.count += 1.0;
                s.sum += g;
                s.sq += g2;
            }
        }
    };
    const int groups = static_cast<int>(std::min<std::size_t>(
        nf, count * nf >= kParallelHistogramCells ? static_cast<std::size_t>(std::max(n_threads, 1)) : 1));
    if (groups <= 1) {
        fill(0, nf);
    } else {
        parallel_for(groups, groups, [&](int k) {
            fill(nf * static_cast<std::size_t>(k) / static_cast<std::size_t>(groups),
                 nf * static_cast<std::size_t>(k + 1) / static_cast<std::size_t>(groups));
        });
    }
    const NodeTotals totals = node_totals(rows, count, target);
    const double N = totals.count, S = totals.sum, Q = totals.sq;

    const double m = static_cast<double>(min_samples_leaf);
    auto consider = [&](std::size_t f, std::size_t j, double nL, double SL, double QL) {
        const double gain = split_gain(N, S, Q, nL, SL, QL);
        if (gain > result.gain) {
            result.found = true;
            result.feature = features[f];
            result.threshold = edges[f][static_cast<Eigen::Index>(j + 1)];
            result.is_binary = false;
            result.gain = gain;
            result.bin = static_cast<int>(j);
        }
    };

    // The generator runs on across features, drawing only where a feature
    // has a valid candidate.
    IndexLcg rng(seed | 1ULL);
    for (std::size_t f = 0; f < nf; ++f) {
        const auto k = static_cast<std::size_t>(edges[f].size());
        if (k < 3) continue;
        const std::size_t n_candidates = k - 2;
        const HistogramSlot* hf = h + f * width;

        if (strategy == SplitStrategy::random) {
            std::uint64_t n_valid = 0;
            scan_candidates(hf, n_candidates, width, N, m, [&](std::size_t, double, double, double) {
                ++n_valid;
                return false;
            });
            if (n_valid == 0) continue;
            const std::uint64_t pick = rng.next() % n_valid;
            std::uint64_t seen = 0;
            scan_candidates(hf, n_candidates, width, N, m, [&](std::size_t j, double nL, double SL, double QL) {
                if (seen++ != pick) return false;
                consider(f, j, nL, SL, QL);
                return true;
            });
        } else {
            scan_candidates(hf, n_candidates, width, N, m, [&](std::size_t j, double nL, double SL, double QL) {
                consider(f, j, nL, SL, QL);
                return false;
            });
        }
    }
    return result;
}

SplitResult search_binary_split(const int* rows, std::size_t count, const Matrix& X,
                                const std::vector<int>& features, const Vector& y) {
    SplitResult result;
    if (features.empty()) return result;
    const double* target = y.data();
    const NodeTotals totals = node_totals(rows, count, target);
    const double N = totals.count, S = totals.sum, Q = totals.sq;
    double best_gain = -1.0;
    int best_feature = -1;
    for (const int c : features) {
        const double* col = X.col(c).data();
        double nL = 0.0, SL = 0.0, QL = 0.0;
        for (std::size_t i = 0; i < count; ++i) {
            const int r = rows[i];
            if (col[r] <= 0.0) {  // NaN compares false and goes right
                const double g = target[r];
                nL += 1.0;
                SL += g;
                QL += g * g;
            }
        }
        const double gain = split_gain(N, S, Q, nL, SL, QL);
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
