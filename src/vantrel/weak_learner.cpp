#include "vantrel/weak_learner.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "vantrel/resampling/resample.h"
#include "zolbin/learner/leaf_values.h"
#include "zolbin/runtime/parallel.h"

namespace vantrel {

using zolbin::Vector;

namespace {

// Weak learners never test binary features through the 0 split; two-valued
// columns reach the tree as continuous columns with a midpoint edge instead.
const std::vector<int> kNoBinaryFeatures;

using zolbin::cutoffs::kScoreRows;

// The targets g/h and weights w h of a Newton step. Both are finite: g is, and
// every h is at least kMinHessian.
void newton_step(const Vector& g, const Vector& h, const Vector* w, int n_threads, Vector& targets,
                 Vector& weights) {
    if (h.size() != g.size() || (w != nullptr && w->size() != g.size())) {
        throw std::invalid_argument("hessians and weights need one entry per gradient");
    }
    targets.resize(g.size());
    weights.resize(g.size());
    zolbin::parallel_for_rows(n_threads, g.size(), kScoreRows, [&](std::int64_t begin, std::int64_t end) {
        for (Eigen::Index i = begin; i < end; ++i) {
            targets[i] = g[i] / h[i];
            weights[i] = w != nullptr ? (*w)[i] * h[i] : h[i];
        }
    });
}

// Every node's cover becomes the training weight that reached it (its row
// count without weights), in place of the hessian sums a Newton tree's
// weights gave it: explanations average over the training rows, not over
// their hessians. Rows are added in order, so covers do not depend on threads.
void cover_by_row_weights(zolbin::Tree& tree, const zolbin::IntVector& leaf_ids, const Vector* weights) {
    std::vector<double> cover(static_cast<std::size_t>(tree.n_leaves), 0.0);
    for (Eigen::Index i = 0; i < leaf_ids.size(); ++i) {
        cover[static_cast<std::size_t>(leaf_ids[i])] += weights != nullptr ? (*weights)[i] : 1.0;
    }
    for (zolbin::TreeNode& node : tree.nodes) {
        if (node.is_leaf) node.cover = cover[static_cast<std::size_t>(node.leaf_id)];
    }
    zolbin::sum_covers_up(tree.nodes);
}

}  // namespace

std::vector<Vector> tree_seed_edges(const zolbin::Binner& binner) {
    std::vector<Vector> edges = binner.edges;
    for (std::size_t c = 0; c < edges.size() && c < binner.is_binary.size(); ++c) {
        Vector& e = edges[c];
        if (!binner.is_binary[c] || e.size() != 2 || !(e[0] < e[1])) continue;
        // The binner codes a cell 1 exactly when it exceeds this midpoint, and
        // the tree sends rows at or below the threshold left, so bin 0 (the
        // lower value) is the left side of the single candidate.
        const double lo = e[0];
        const double hi = e[1];
        e.resize(3);
        e << lo, (lo + hi) * 0.5, hi;
    }
    return edges;
}

RoundSetup round_setup(const VantrelConfig& config, const zolbin::Binner& binner, int n_threads,
                       const zolbin::CategoricalColumns* categorical) {
    RoundSetup setup;
    setup.features.resize(binner.edges.size());
    std::iota(setup.features.begin(), setup.features.end(), 0);
    setup.edges = tree_seed_edges(binner);
    setup.params.max_leaves = 2 << config.max_depth;
    setup.params.min_samples_leaf = config.min_samples_leaf;
    setup.params.max_depth = config.max_depth;
    setup.params.n_bins = config.n_bins;
    setup.params.split_strategy =
        config.split_strategy == "best" ? zolbin::SplitStrategy::best : zolbin::SplitStrategy::random;
    setup.params.random_state = config.random_state;
    setup.params.n_threads = n_threads;
    setup.params.fixed_point_histograms = config.fixed_point_histograms;
    setup.params.reg_lambda = config.reg_lambda;
    setup.params.min_child_weight = config.min_child_weight;
    setup.params.min_split_gain = config.min_split_gain;
    setup.learning_rate = config.learning_rate;
    setup.second_order = config.second_order;
    if (categorical != nullptr && !categorical->features.empty()) {
        setup.categorical = *categorical;
        // No candidate threshold: the continuous search passes these columns by.
        for (const int c : categorical->features) setup.edges[static_cast<std::size_t>(c)] = Vector();
    }
    return setup;
}

void add_weak_learner(const RoundSetup& setup, int round, const zolbin::Matrix& X, const zolbin::BinMatrix& Xb,
                      const Vector& g, std::vector<VantrelBase::WeakLearner>& learners, Vector& F,
                      const Vector* weights, zolbin::IntVector* leaf_ids_out, bool codes_fit,
                      const Vector* hessians) {
    VantrelBase::WeakLearner learner;
    zolbin::GrowerParams params = setup.params;
    params.codes_fit = params.codes_fit || codes_fit;
    params.random_state = seed_sum(setup.params.random_state, round);
    Vector newton_targets, newton_weights;
    if (hessians != nullptr) {
        newton_step(g, *hessians, weights, params.n_threads, newton_targets, newton_weights);
        params.hessian_weights = true;
    }
    const Vector& targets = hessians != nullptr ? newton_targets : g;
    const Vector* tree_weights = hessians != nullptr ? &newton_weights : weights;
    zolbin::IntVector leaf_ids = zolbin::grow_tree(
        X, Xb, setup.features, setup.edges, kNoBinaryFeatures, targets, params, learner.tree, tree_weights,
        setup.categorical.features.empty() ? nullptr : &setup.categorical, setup.scratch.get());
    if (hessians != nullptr) cover_by_row_weights(learner.tree, leaf_ids, weights);
    learner.feature_indices = setup.features;
    learner.learning_rate = setup.learning_rate;

    const std::vector<double> leaf_values = learner.tree.leaf_values();
    const double lr = learner.learning_rate;
    zolbin::parallel_for_rows(params.n_threads, F.size(), kScoreRows, [&](std::int64_t begin, std::int64_t end) {
        for (Eigen::Index i = begin; i < end; ++i) F[i] += lr * leaf_values[static_cast<std::size_t>(leaf_ids[i])];
    });
    learners.push_back(std::move(learner));
    if (leaf_ids_out != nullptr) *leaf_ids_out = std::move(leaf_ids);
}

void neutralise_non_finite(Vector& g, int n_threads) {
    std::atomic<bool> non_finite{false};
    zolbin::parallel_for_rows(n_threads, g.size(), kScoreRows, [&](std::int64_t begin, std::int64_t end) {
        bool found = false;
        for (Eigen::Index i = begin; i < end; ++i) {
            const double x = g[i];
            found |= std::isnan(x - x);
        }
        if (found) non_finite.store(true, std::memory_order_relaxed);
    });
    if (non_finite.load()) g.setZero();
}

}  // namespace vantrel
