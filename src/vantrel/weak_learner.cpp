#include "vantrel/weak_learner.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "vantrel/regression_loss.h"
#include "vantrel/resampling/resample.h"
#include "vantrel/row_sample.h"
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
// every h is at least the loss's hessian floor.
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

// Every leaf's value becomes the weighted q-quantile of its rows' y - F, over
// the rows the tree grew on (`grown`, null: every row).
// Under monotone constraints each value is clamped to its leaf's range
// (`ranges`, by leaf id; empty without constraints).
void set_quantile_leaves(zolbin::Tree& tree, const zolbin::IntVector& leaf_ids, const Vector& y, const Vector& F,
                         const Vector* w, double q, const std::vector<int>* grown,
                         const std::vector<zolbin::ValueRange>& ranges) {
    std::vector<std::vector<Eigen::Index>> rows(static_cast<std::size_t>(tree.n_leaves));
    if (grown != nullptr) {
        for (const int i : *grown) rows[static_cast<std::size_t>(leaf_ids[i])].push_back(i);
    } else {
        for (Eigen::Index i = 0; i < leaf_ids.size(); ++i) rows[static_cast<std::size_t>(leaf_ids[i])].push_back(i);
    }
    std::vector<double> values(rows.size(), 0.0);
    for (std::size_t leaf = 0; leaf < rows.size(); ++leaf) {
        const std::vector<Eigen::Index>& members = rows[leaf];
        if (members.empty()) continue;
        Vector residuals(static_cast<Eigen::Index>(members.size()));
        Vector leaf_w(w != nullptr ? residuals.size() : 0);
        for (std::size_t j = 0; j < members.size(); ++j) {
            residuals[static_cast<Eigen::Index>(j)] = y[members[j]] - F[members[j]];
            if (w != nullptr) leaf_w[static_cast<Eigen::Index>(j)] = (*w)[members[j]];
        }
        values[leaf] = weighted_quantile(residuals, w != nullptr ? &leaf_w : nullptr, q);
        if (!ranges.empty()) values[leaf] = ranges[leaf].clamp(values[leaf]);
    }
    for (zolbin::TreeNode& node : tree.nodes) {
        if (node.is_leaf && !rows[static_cast<std::size_t>(node.leaf_id)].empty()) {
            node.value = values[static_cast<std::size_t>(node.leaf_id)];
        }
    }
}

// Every node's cover becomes the training weight that reached it (its row
// count without weights) over the rows the tree grew on (`grown`, null:
// every row), in place of the hessian sums a Newton tree's weights gave it:
// explanations average over the training rows, not over their hessians.
// Rows are added in order, so covers do not depend on threads.
void cover_by_row_weights(zolbin::Tree& tree, const zolbin::IntVector& leaf_ids, const Vector* weights,
                          const std::vector<int>* grown) {
    std::vector<double> cover(static_cast<std::size_t>(tree.n_leaves), 0.0);
    const auto add = [&](Eigen::Index i) {
        cover[static_cast<std::size_t>(leaf_ids[i])] += weights != nullptr ? (*weights)[i] : 1.0;
    };
    if (grown != nullptr) {
        for (const int i : *grown) add(i);
    } else {
        for (Eigen::Index i = 0; i < leaf_ids.size(); ++i) add(i);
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
    if (config.max_leaf_nodes > 0) {
        setup.params.growth = zolbin::GrowthOrder::best_first;
        setup.params.max_leaves = config.max_leaf_nodes;
    }
    setup.params.min_samples_leaf = config.min_samples_leaf;
    setup.params.max_depth = config.max_depth;
    setup.params.n_bins = config.n_bins;
    setup.params.split_strategy =
        config.split_strategy == "best" ? zolbin::SplitStrategy::best : zolbin::SplitStrategy::random;
    setup.params.random_state = config.random_state;
    setup.params.n_threads = n_threads;
    setup.params.fixed_point_histograms = config.fixed_point_histograms;
    setup.params.max_features = config.max_features;
    setup.params.interaction_sets = interaction_sets(config.interaction_cst, static_cast<int>(binner.edges.size()));
    setup.params.reg_lambda = config.reg_lambda;
    setup.params.min_child_weight = config.min_child_weight;
    setup.params.min_split_gain = config.min_split_gain;
    // All-zero directions constrain nothing and keep the trees' arithmetic.
    if (std::any_of(config.monotonic_cst.begin(), config.monotonic_cst.end(), [](int d) { return d != 0; })) {
        setup.params.monotone = config.monotonic_cst;
    }
    setup.learning_rate = config.learning_rate;
    setup.subsample = config.subsample;
    setup.second_order = config.second_order;
    if (categorical != nullptr && !categorical->features.empty()) {
        setup.categorical = *categorical;
        // No candidate threshold: the continuous search passes these columns by.
        for (const int c : categorical->features) setup.edges[static_cast<std::size_t>(c)] = Vector();
    }
    return setup;
}

std::vector<std::vector<int>> interaction_sets(const IntLists& cst, int d) {
    std::vector<std::vector<int>> sets;
    if (cst.empty()) return sets;
    std::vector<char> named(static_cast<std::size_t>(std::max(d, 0)), 0);
    for (std::vector<int> set : cst) {
        std::sort(set.begin(), set.end());
        set.erase(std::unique(set.begin(), set.end()), set.end());
        for (const int c : set) {
            if (c >= 0 && c < d) named[static_cast<std::size_t>(c)] = 1;
        }
        sets.push_back(std::move(set));
    }
    std::vector<int> rest;
    for (int c = 0; c < d; ++c) {
        if (named[static_cast<std::size_t>(c)] == 0) rest.push_back(c);
    }
    if (!rest.empty()) sets.push_back(std::move(rest));
    return sets;
}

std::vector<int> round_rows(const RoundSetup& setup, int round, Eigen::Index n) {
    return sample_round_rows(n, setup.subsample, setup.params.random_state, round);
}

void add_weak_learner(const RoundSetup& setup, int round, const zolbin::Matrix& X, const zolbin::BinMatrix& Xb,
                      const Vector& g, std::vector<VantrelBase::WeakLearner>& learners, Vector& F,
                      const Vector* weights, zolbin::IntVector* leaf_ids_out, bool codes_fit,
                      const LeafTargets* leaf_targets, const std::vector<int>* rows) {
    VantrelBase::WeakLearner learner;
    zolbin::GrowerParams params = setup.params;
    params.codes_fit = params.codes_fit || codes_fit;
    params.random_state = seed_sum(setup.params.random_state, round);
    Vector newton_targets, newton_weights;
    const Vector* hessians = leaf_targets != nullptr ? leaf_targets->hessians : nullptr;
    if (hessians != nullptr) {
        newton_step(g, *hessians, weights, params.n_threads, newton_targets, newton_weights);
        params.hessian_weights = true;
    }
    const Vector& targets = hessians != nullptr ? newton_targets : g;
    const Vector* tree_weights = hessians != nullptr ? &newton_weights : weights;
    std::vector<zolbin::ValueRange> leaf_ranges;
    zolbin::IntVector leaf_ids = zolbin::grow_tree(
        X, Xb, setup.features, setup.edges, kNoBinaryFeatures, targets, params, learner.tree, tree_weights,
        setup.categorical.features.empty() ? nullptr : &setup.categorical, setup.scratch.get(), rows, &leaf_ranges);
    if (hessians != nullptr) cover_by_row_weights(learner.tree, leaf_ids, weights, rows);
    if (leaf_targets != nullptr && leaf_targets->y != nullptr && leaf_targets->leaf_quantile > 0.0) {
        set_quantile_leaves(learner.tree, leaf_ids, *leaf_targets->y, F, weights, leaf_targets->leaf_quantile,
                            rows, leaf_ranges);
    }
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

void add_loss_round(const VantrelBase& model, const RoundSetup& setup, int round, const zolbin::Matrix& X,
                    const zolbin::BinMatrix& Xb, const Vector& y, std::vector<VantrelBase::WeakLearner>& learners,
                    Vector& F, const Vector* weights, zolbin::IntVector* leaf_ids, bool codes_fit) {
    VantrelBase::RoundFit fit = model.round_fit(y, F, weights);
    const int n_threads = model.thread_count();
    if (fit.h.size() > 0 && !fit.h.allFinite()) fit.g.setConstant(std::numeric_limits<double>::quiet_NaN());
    neutralise_non_finite(fit.g, n_threads);
    LeafTargets targets;
    // A neutralised round (all 0) keeps its zero leaves.
    if (fit.g.size() > 0 && !(fit.g.array() == 0.0).all()) {
        if (fit.h.size() > 0) targets.hessians = &fit.h;
        if (fit.leaf_quantile > 0.0) {
            targets.y = &y;
            targets.leaf_quantile = fit.leaf_quantile;
        }
    }
    const bool plain = targets.hessians == nullptr && targets.y == nullptr;
    const std::vector<int> sample = round_rows(setup, round, X.rows());
    add_weak_learner(setup, round, X, Xb, fit.g, learners, F, weights, leaf_ids, codes_fit,
                     plain ? nullptr : &targets, sample.empty() ? nullptr : &sample);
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
