#include "zolbin/partition_tree.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "zolbin/cancellation.h"
#include "zolbin/random.h"

namespace zolbin {

namespace {

// Per-bin statistics of one feature's histogram.
struct Slot {
    double count;
    double sum;
    double sq;
};

// Histogram slots per feature for a bin count. Codes are bytes, so no more
// than 256 slots can ever be filled; codes above the last slot are counted in
// it, which keeps malformed codes from writing outside the histogram.
std::size_t slots_per_feature(int n_bins) {
    return static_cast<std::size_t>(std::clamp(n_bins, 0, 255)) + 1;
}

// Reduction of the squared error when a node of N rows (sum S, sum of squares
// Q) sends nL rows (sums SL, QL) left. Empty sides give 0.
double split_gain(double N, double S, double Q, double nL, double SL, double QL) {
    if (nL <= 0.0 || nL >= N) return 0.0;
    const double parent = Q - S * S / N;
    const double nR = N - nL;
    const double SR = S - SL;
    return parent - (QL - SL * SL / nL) - ((Q - QL) - SR * SR / nR);
}

// Continuous split search over rows[0 .. count-1]; `hist` is scratch that
// the caller may reuse across calls.
SplitResult search_continuous(const int* rows, std::size_t count, const BinMatrix& Xb,
                              const std::vector<int>& features, const Vector& y,
                              const std::vector<Vector>& edges, int n_bins, int min_samples_leaf,
                              SplitStrategy strategy, std::uint64_t seed, std::vector<Slot>& hist) {
    SplitResult result;
    const std::size_t nf = features.size();
    if (nf == 0) return result;

    const std::size_t width = slots_per_feature(n_bins);
    const unsigned last_slot = static_cast<unsigned>(width - 1);
    hist.assign(nf * width, Slot{0.0, 0.0, 0.0});

    // One pass over the node's rows fills every feature's histogram; the row
    // order is kept so the sums do not depend on how the caller stores rows.
    const std::uint8_t* codes = Xb.data();
    const auto stride = static_cast<std::size_t>(Xb.cols());
    const double* target = y.data();
    double N = 0.0, S = 0.0, Q = 0.0;
    Slot* h = hist.data();
    for (std::size_t i = 0; i < count; ++i) {
        const auto r = static_cast<std::size_t>(rows[i]);
        const double g = target[r];
        const double g2 = g * g;
        N += 1.0;
        S += g;
        Q += g2;
        const std::uint8_t* row_codes = codes + r * stride;
        Slot* hf = h;
        for (std::size_t f = 0; f < nf; ++f, hf += width) {
            const unsigned b = std::min<unsigned>(row_codes[f], last_slot);
            Slot& s = hf[b];
            s.count += 1.0;
            s.sum += g;
            s.sq += g2;
        }
    }

    const double m = static_cast<double>(min_samples_leaf);
    auto valid = [&](double nL) { return nL >= m && N - nL >= m; };
    auto take = [&](std::size_t f, std::size_t j, double gain) {
        result.found = true;
        result.feature = features[f];
        result.threshold = edges[f][static_cast<Eigen::Index>(j + 1)];
        result.is_binary = false;
        result.gain = gain;
        result.bin = static_cast<int>(j);
    };

    // The generator runs on across features, drawing only where a feature
    // has a valid candidate.
    IndexLcg rng(seed | 1ULL);
    for (std::size_t f = 0; f < nf; ++f) {
        const auto k = static_cast<std::size_t>(edges[f].size());
        if (k < 3) continue;
        const std::size_t n_candidates = k - 2;  // candidate j sends bins 0 .. j left
        const Slot* hf = h + f * width;

        if (strategy == SplitStrategy::random) {
            std::size_t n_valid = 0;
            double nL = 0.0;
            for (std::size_t j = 0; j < n_candidates; ++j) {
                if (j < width) nL += hf[j].count;
                if (valid(nL)) ++n_valid;
            }
            if (n_valid == 0) continue;
            const std::uint64_t pick = rng.next() % n_valid;
            nL = 0.0;
            double SL = 0.0, QL = 0.0;
            std::uint64_t seen = 0;
            for (std::size_t j = 0; j < n_candidates; ++j) {
                if (j < width) {
                    nL += hf[j].count;
                    SL += hf[j].sum;
                    QL += hf[j].sq;
                }
                if (!valid(nL)) continue;
                if (seen++ == pick) {
                    const double gain = split_gain(N, S, Q, nL, SL, QL);
                    if (gain > result.gain) take(f, j, gain);
                    break;
                }
            }
        } else {
            double nL = 0.0, SL = 0.0, QL = 0.0;
            for (std::size_t j = 0; j < n_candidates; ++j) {
                if (j < width) {
                    nL += hf[j].count;
                    SL += hf[j].sum;
                    QL += hf[j].sq;
                }
                if (!valid(nL)) continue;
                const double gain = split_gain(N, S, Q, nL, SL, QL);
                if (gain > result.gain) take(f, j, gain);
            }
        }
    }
    return result;
}

// Binary split search over rows[0 .. count-1]: each column splits at 0.
SplitResult search_binary(const int* rows, std::size_t count, const Matrix& X,
                          const std::vector<int>& features, const Vector& y) {
    SplitResult result;
    if (features.empty()) return result;
    const double* target = y.data();
    double N = 0.0, S = 0.0, Q = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double g = target[rows[i]];
        N += 1.0;
        S += g;
        Q += g * g;
    }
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

// Candidate thresholds of one column: U + 1 quantiles of its distinct
// non-NaN values, U = min(#distinct, n_bins). They may repeat.
Vector distinct_quantile_edges(const Matrix& X, int column, int n_bins, std::vector<double>& scratch) {
    scratch.clear();
    const double* col = X.col(column).data();
    for (Eigen::Index r = 0; r < X.rows(); ++r) {
        // NaN has no place in the ordering std::sort relies on, so it must be removed before the
        // sort.
        if (!std::isnan(col[r])) scratch.push_back(col[r]);
    }
    std::sort(scratch.begin(), scratch.end());
    scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
    const auto distinct = static_cast<std::ptrdiff_t>(scratch.size());
    if (distinct == 0) return Vector();
    // With 5 distinct values and 10 bins, U is 5 and the positions are 0, 1, 2, 2, 3, 4, so one
    // value repeats. An n_bins of 0 or less gives U = 0: the minimum is the only edge and the loop
    // below never divides by U.
    const std::ptrdiff_t U = std::max<std::ptrdiff_t>(0, std::min<std::ptrdiff_t>(distinct, n_bins));
    Vector e(U + 1);
    e[0] = scratch[0];
    for (std::ptrdiff_t i = 1; i <= U; ++i) {
        const double pos = std::round(static_cast<double>(i) / static_cast<double>(U) *
                                      static_cast<double>(distinct - 1));
        const auto p = std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(pos), 0, distinct - 1);
        e[i] = scratch[static_cast<std::size_t>(p)];
    }
    return e;
}

// Largest column index tested by any inner node, or -1 for a single leaf.
int max_tested_feature(const std::vector<TreeNode>& nodes) {
    int m = -1;
    for (const TreeNode& node : nodes) {
        if (!node.is_leaf) m = std::max(m, node.feature);
    }
    return m;
}

void check_routable(const PartitionTree& tree, const Matrix& X) {
    if (!tree.fitted) throw std::runtime_error("PartitionTree not fitted");
    if (max_tested_feature(tree.nodes) >= X.cols()) {
        throw std::invalid_argument("X lacks a column the tree tests");
    }
}

// Index of the leaf reached by row r; rows equal to a threshold go left.
inline const TreeNode& route(const std::vector<TreeNode>& nodes, const Matrix& X, Eigen::Index r) {
    const TreeNode* node = &nodes[0];
    while (!node->is_leaf) {
        const double x = X(r, node->feature);
        node = &nodes[static_cast<std::size_t>(x <= node->threshold ? node->left : node->right)];
    }
    return *node;
}

}  // namespace

IntVector PartitionTree::build(const Matrix& X, const BinMatrix& Xb, const std::vector<int>& continuous_features,
                               const std::vector<int>& binary_features_arg, const Vector& y,
                               const ZolbinConfig& config) {
    const Eigen::Index n = X.rows();
    const Eigen::Index d = X.cols();
    if (y.size() != n) throw std::invalid_argument("y must have one entry per row of X");
    auto in_range = [d](int c) { return c >= 0 && c < d; };
    if (!std::all_of(continuous_features.begin(), continuous_features.end(), in_range) ||
        !std::all_of(binary_features_arg.begin(), binary_features_arg.end(), in_range)) {
        throw std::invalid_argument("feature index outside the columns of X");
    }
    if (!continuous_features.empty() &&
        (Xb.rows() != n || Xb.cols() < static_cast<Eigen::Index>(continuous_features.size()))) {
        throw std::invalid_argument("Xb needs one row per row of X and one column per continuous feature");
    }

    n_features = static_cast<int>(d);
    // Leaf budget and leaf size kept in 64 bits so that "2 x L" and the budget
    // test cannot overflow for any int configuration.
    std::int64_t max_leaves = config.n_partitions;
    int min_leaf = config.min_samples_leaf;
    if (config.auto_tune) {
        const auto tuned = auto_tune_params(static_cast<int>(n), static_cast<int>(d), true);
        max_leaves = tuned.first;
        min_leaf = tuned.second;
    }

    // Unusable until the build completes: a build stopped part-way (by an
    // exception or a cancellation) must not leave a tree that looks fitted.
    fitted = false;
    binary_features = binary_features_arg;
    feature_importances.assign(static_cast<std::size_t>(d), 0.0);
    nodes.clear();
    // With at least one row per leaf a tree has at most 2n - 1 nodes, so a huge
    // leaf budget never turns into a huge reservation.
    const std::int64_t reserve_nodes =
        std::max<std::int64_t>(1, std::min<std::int64_t>(2 * max_leaves, 2 * static_cast<std::int64_t>(n) + 1));
    nodes.reserve(static_cast<std::size_t>(reserve_nodes));
    nodes.emplace_back();

    if (!edges_valid || edge_features != continuous_features || edges.size() != continuous_features.size()) {
        std::vector<double> scratch;
        scratch.reserve(static_cast<std::size_t>(n));
        edges_valid = false;
        edges.clear();
        edges.reserve(continuous_features.size());
        for (const int c : continuous_features) {
            check_cancellation();  // one sort per column
            edges.push_back(distinct_quantile_edges(X, c, config.n_bins, scratch));
        }
        edges_valid = true;
        edge_features = continuous_features;
    }
    n_bins = config.n_bins;

    IntVector leaf_ids = IntVector::Constant(n, -1);

    // Every queue entry owns a contiguous range of `rows`; a split reorders
    // the range stably into its left and right parts.
    std::vector<int> rows(static_cast<std::size_t>(n));
    std::iota(rows.begin(), rows.end(), 0);
    std::vector<int> left_buf(static_cast<std::size_t>(n));
    std::vector<int> right_buf(static_cast<std::size_t>(n));
    std::vector<Slot> hist;

    struct Entry {
        int node;
        std::size_t begin;
        std::size_t end;
        int depth;
    };
    std::vector<Entry> queue;
    queue.push_back(Entry{0, 0, static_cast<std::size_t>(n), 0});
    std::size_t head = 0;
    int leaves = 0;
    double total_gain = 0.0;
    const double* target = y.data();

    while (head < queue.size()) {
        check_cancellation();
        const Entry entry = queue[head++];
        const auto pending = static_cast<std::int64_t>(queue.size() - head);
        const std::size_t count = entry.end - entry.begin;
        const int* node_rows = rows.data() + entry.begin;
        bool split = false;

        if (static_cast<std::int64_t>(count) >= 2 * static_cast<std::int64_t>(min_leaf) &&
            entry.depth < config.max_depth && leaves + pending + 1 < max_leaves) {
            const auto node_u = static_cast<std::uint64_t>(static_cast<std::int64_t>(entry.node));
            const auto depth_u = static_cast<std::uint64_t>(static_cast<std::int64_t>(entry.depth));
            const auto state_u = static_cast<std::uint64_t>(static_cast<std::int64_t>(config.random_state));
            const std::uint64_t seed = (node_u * 2654435761ULL) ^ (depth_u * 40503ULL) ^ state_u;

            const SplitResult cont = search_continuous(node_rows, count, Xb, continuous_features, y, edges,
                                                       config.n_bins, min_leaf, config.split_strategy, seed, hist);
            const SplitResult bin = search_binary(node_rows, count, X, binary_features, y);
            const SplitResult* chosen = nullptr;
            if (cont.found && bin.found) {
                chosen = bin.gain > cont.gain ? &bin : &cont;  // ties keep the continuous split
            } else if (cont.found) {
                chosen = &cont;
            } else if (bin.found) {
                chosen = &bin;
            }

            if (chosen != nullptr) {
                const double* col = X.col(chosen->feature).data();
                const double threshold = chosen->threshold;
                std::size_t n_left = 0, n_right = 0;
                // Each row is written to both buffers and only the matching
                // side's count advances: the side is data-dependent and
                // mispredicts as a branch.
                for (std::size_t i = 0; i < count; ++i) {
                    const int r = node_rows[i];
                    const bool goes_left = col[r] <= threshold;  // rows equal to the threshold go left, NaN right
                    left_buf[n_left] = r;
                    right_buf[n_right] = r;
                    n_left += goes_left;
                    n_right += !goes_left;
                }
                if (static_cast<std::int64_t>(n_left) >= min_leaf &&
                    static_cast<std::int64_t>(n_right) >= min_leaf) {
                    split = true;
                    std::copy(left_buf.begin(), left_buf.begin() + static_cast<std::ptrdiff_t>(n_left),
                              rows.begin() + static_cast<std::ptrdiff_t>(entry.begin));
                    std::copy(right_buf.begin(), right_buf.begin() + static_cast<std::ptrdiff_t>(n_right),
                              rows.begin() + static_cast<std::ptrdiff_t>(entry.begin + n_left));
                    const int left = static_cast<int>(nodes.size());
                    TreeNode& node = nodes[static_cast<std::size_t>(entry.node)];
                    node.feature = chosen->feature;
                    node.threshold = threshold;
                    node.is_binary = chosen->is_binary;
                    node.left = left;
                    node.right = left + 1;
                    feature_importances[static_cast<std::size_t>(chosen->feature)] += chosen->gain;
                    total_gain += chosen->gain;
                    nodes.emplace_back();
                    nodes.emplace_back();
                    queue.push_back(Entry{left, entry.begin, entry.begin + n_left, entry.depth + 1});
                    queue.push_back(Entry{left + 1, entry.begin + n_left, entry.end, entry.depth + 1});
                }
            }
        }

        if (!split) {
            TreeNode& node = nodes[static_cast<std::size_t>(entry.node)];
            node.is_leaf = true;
            node.leaf_id = leaves;
            double sum = 0.0;
            for (std::size_t i = 0; i < count; ++i) {
                const int r = node_rows[i];
                leaf_ids[r] = leaves;
                sum += target[r];
            }
            node.value = count > 0 ? sum / static_cast<double>(count) : 0.0;
            ++leaves;
        }
    }

    n_leaves = leaves;
    if (total_gain > 0.0) {
        for (double& v : feature_importances) v /= total_gain;
    }
    fitted = true;
    return leaf_ids;
}

IntVector PartitionTree::apply(const Matrix& X) const {
    check_routable(*this, X);
    IntVector out(X.rows());
    for (Eigen::Index r = 0; r < X.rows(); ++r) out[r] = route(nodes, X, r).leaf_id;
    return out;
}

void PartitionTree::predict_into(const Matrix& X, Vector& out) const {
    check_routable(*this, X);
    if (out.size() != X.rows()) out.resize(X.rows());
    for (Eigen::Index r = 0; r < X.rows(); ++r) out[r] = route(nodes, X, r).value;
}

Vector PartitionTree::predict(const Matrix& X) const {
    Vector out;
    predict_into(X, out);
    return out;
}

std::pair<int, int> PartitionTree::auto_tune_params(int n, int d, bool dimension_scaled) {
    // 64-bit throughout so that large d cannot overflow 80 * d or d + 2.
    std::int64_t m;
    if (dimension_scaled) {
        // For d = 10 this is 800, so m = 266; with n = 10000 the leaf count is 30000 / 532 = 56.
        // Only d below 1 falls to the fixed 5.
        const std::int64_t scaled = 80 * static_cast<std::int64_t>(d);
        m = scaled > 17 ? scaled / 3 : 5;
    } else {
        // The larger of d + 2 and the whole part of sqrt(n): n = 10000 and d = 10 give m = 100,
        // hence 150 leaves.
        m = static_cast<std::int64_t>(d) + 2;
        const double root = std::sqrt(static_cast<double>(n));
        if (root > static_cast<double>(m)) m = static_cast<std::int64_t>(root);
    }
    // Keeps the narrowing cast in the return value within int range.
    m = std::min<std::int64_t>(m, std::numeric_limits<int>::max());
    // Only a negative d can make m non-positive; divide by at least 1 then.
    std::int64_t leaves = 3 * static_cast<std::int64_t>(n) / (2 * std::max<std::int64_t>(m, 1));
    // Before clamping the count is about 1.5 n / m, more than the n / m leaves that m rows each
    // would allow, so the row minimum tends to bind first unless the cap of 1500 applies.
    leaves = std::clamp<std::int64_t>(leaves, 30, 1500);
    return {static_cast<int>(leaves), static_cast<int>(m)};
}

SplitResult PartitionTree::evaluate_continuous_splits(const std::vector<int>& rows, const BinMatrix& Xb,
                                                      const std::vector<int>& continuous_features,
                                                      const Vector& y, const std::vector<Vector>& edges_arg,
                                                      int n_bins_arg, int min_samples_leaf, SplitStrategy strategy,
                                                      std::uint64_t seed) const {
    if (Xb.cols() < static_cast<Eigen::Index>(continuous_features.size()) ||
        edges_arg.size() < continuous_features.size()) {
        throw std::invalid_argument("Xb and edges need one entry per continuous feature");
    }
    std::vector<Slot> hist;
    return search_continuous(rows.data(), rows.size(), Xb, continuous_features, y, edges_arg, n_bins_arg,
                             min_samples_leaf, strategy, seed, hist);
}

SplitResult PartitionTree::evaluate_binary_splits(const std::vector<int>& rows, const Matrix& X,
                                                  const std::vector<int>& binary_features_arg,
                                                  const Vector& y) const {
    return search_binary(rows.data(), rows.size(), X, binary_features_arg, y);
}

}  // namespace zolbin
