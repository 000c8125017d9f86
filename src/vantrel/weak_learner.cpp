#include "vantrel/weak_learner.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>
#include <utility>

#include "vantrel/resampling/resample.h"
#include "vantrel/row_sample.h"
#include "zolbin/runtime/parallel.h"

namespace vantrel {

using zolbin::Vector;

namespace {

// Weak learners never test binary features through the 0 split; two-valued
// columns reach the tree as continuous columns with a midpoint edge instead.
const std::vector<int> kNoBinaryFeatures;

using zolbin::cutoffs::kScoreRows;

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
    setup.params.max_features = config.max_features;
    setup.params.interaction_sets = interaction_sets(config.interaction_cst, static_cast<int>(binner.edges.size()));
    setup.learning_rate = config.learning_rate;
    setup.subsample = config.subsample;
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
                      const std::vector<int>* rows) {
    VantrelBase::WeakLearner learner;
    zolbin::GrowerParams params = setup.params;
    params.codes_fit = params.codes_fit || codes_fit;
    params.random_state = seed_sum(setup.params.random_state, round);
    zolbin::IntVector leaf_ids =
        zolbin::grow_tree(X, Xb, setup.features, setup.edges, kNoBinaryFeatures, g, params, learner.tree, weights,
                          setup.categorical.features.empty() ? nullptr : &setup.categorical, setup.scratch.get(),
                          rows);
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
