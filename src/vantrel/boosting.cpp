// The boosting loop: choice of the training rows (whole data or one block of
// a seeded permutation), binning, the direct mode, and the per-round tree
// growth that the geometry-aware mode shares.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "vantrel/resample.h"
#include "vantrel/vantrel.h"
#include "zolbin/config.h"
#include "zolbin/random.h"
#include "zolbin/tree_grower.h"
#include "zolbin/zolbin.h"

namespace vantrel {

using zolbin::BinMatrix;
using zolbin::IntVector;
using zolbin::Matrix;
using zolbin::Vector;

// Working state of one fit; nothing here outlives the call.
struct VantrelBase::FitState {
    BlockPlan plan;
    std::vector<int> block_permutation;  // block mode only
    int block_index = 0;                 // current block of the permutation
    int pass = 0;                        // how often the permutation was redrawn
    Matrix X_block;                      // storage of the current block
    Vector y_block;
    const Matrix* X_train = nullptr;  // the rows raw scores refer to
    const Vector* y_train = nullptr;
    Vector F_train;
    std::vector<Vector> seed_edges;    // thresholds every round's tree starts from
    zolbin::GrowerParams tree_params;  // the round's seed is set by grow_tree
    std::vector<double> leaf_values;   // scratch: leaf id -> value of the last tree

    // Resampling mode only.
    const Matrix* X_full = nullptr;  // the whole input, for block changes
    const Vector* y_full = nullptr;
    std::shared_ptr<zolbin::Zolbin> geometry_model;  // emptied whenever the training rows change
    Matrix X_r;                  // resampled rows: kept real rows, then synthetic rows
    Vector y_r;                  // their targets, in label space
    IntVector indices;           // training row of every kept real row
    int n_synthetic = 0;
    BinMatrix Xb_r;              // bin codes of X_r
    Vector F_r;                  // raw scores of X_r
    double noise = 1.0;          // noise modulation of the last resample
    bool expansion_active = false;
    bool rebin = true;           // Xb_r must be rebuilt before the next tree
    Vector scratch;              // one tree's output on the training rows
};

namespace {

// Weak learners never test binary features through the 0 split; two-valued
// columns reach the tree as continuous columns with a midpoint edge instead.
const std::vector<int> kNoBinaryFeatures;

// A round whose gradient holds NaN or infinity learns nothing: every entry is
// zeroed, so the tree still exists but predicts 0.
void neutralise_non_finite(Vector& g) {
    for (Eigen::Index i = 0; i < g.size(); ++i) {
        const double x = g[i];
        if (std::isnan(x - x)) {
            g.setZero();
            return;
        }
    }
}

// F[i] += lr * (leaf value of row i), using the leaf ids the build reported.
// The build routes rows exactly as prediction does (threshold >= x goes left),
// so this equals adding lr * tree.predict(X) without a second traversal.
void add_tree_output(Vector& F, const IntVector& leaf_ids, const zolbin::Tree& tree, double lr,
                     std::vector<double>& leaf_values) {
    leaf_values.assign(static_cast<std::size_t>(std::max(tree.n_leaves, 0)), 0.0);
    for (const zolbin::TreeNode& node : tree.nodes) {
        if (node.is_leaf) leaf_values[static_cast<std::size_t>(node.leaf_id)] = node.value;
    }
    const double* values = leaf_values.data();
    for (Eigen::Index i = 0; i < F.size(); ++i) F[i] += lr * values[leaf_ids[i]];
}

}  // namespace

BlockPlan plan_blocks(int n, int sample_block_n, bool leave_last_block_out) {
    BlockPlan plan;
    if (sample_block_n > 0 && n > sample_block_n) {
        plan.active = true;
        plan.block_size = sample_block_n;
        plan.n_blocks = std::max(1, n / sample_block_n - (leave_last_block_out ? 1 : 0));
    } else {
        plan.block_size = n;
        plan.n_blocks = 1;
    }
    return plan;
}

void draw_block_permutation(std::vector<int>& perm, int n, int seed) {
    perm.resize(static_cast<std::size_t>(std::max(n, 0)));
    std::iota(perm.begin(), perm.end(), 0);
    zolbin::IndexLcg::from_seed(seed).shuffle(perm);
}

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

void VantrelBase::check_fit_inputs(const Matrix& X, const Vector& y) const {
    if (X.rows() == 0) throw std::invalid_argument("X has no rows");
    constexpr Eigen::Index kMaxCount = std::numeric_limits<int>::max();
    if (X.rows() > kMaxCount || X.cols() > kMaxCount) throw std::invalid_argument("X has too many rows or columns");
    if (y.size() != X.rows()) {
        throw std::invalid_argument("y has " + std::to_string(y.size()) + " entries but X has " +
                                    std::to_string(X.rows()) + " rows");
    }
    // The leaf budget is 2 << max_depth, which must stay a positive int.
    if (config.max_depth < 0 || config.max_depth > 29) {
        throw std::invalid_argument("max_depth must be between 0 and 29");
    }
    if (config.n_bins < 2) throw std::invalid_argument("n_bins must be >= 2");
    if (config.n_bins > 256) throw std::invalid_argument("n_bins must be <= 256");
    // Column sorting in the binner has no order for NaN.
    if (!X.allFinite()) throw std::invalid_argument("X contains NaN or infinity");
}

bool VantrelBase::uses_direct_mode(int d) const {
    return config.d_geom_threshold >= 1 && d <= config.d_geom_threshold;
}

// The training set becomes rows block_permutation[start .. start + block_size - 1]
// of X and y, in that order, written into the fit's block storage.
void VantrelBase::load_block(const Matrix& X, const Vector& y, int start, FitState& s) const {
    const Eigen::Index rows = s.plan.block_size;
    const int* order = s.block_permutation.data() + start;
    s.X_block.resize(rows, X.cols());
    s.y_block.resize(rows);
    for (Eigen::Index c = 0; c < X.cols(); ++c) {
        for (Eigen::Index i = 0; i < rows; ++i) s.X_block(i, c) = X(order[i], c);
    }
    for (Eigen::Index i = 0; i < rows; ++i) s.y_block[i] = y[order[i]];
}

void VantrelBase::choose_training_set(const Matrix& X, const Vector& y, FitState& s) const {
    const auto n = static_cast<int>(X.rows());
    s.plan = plan_blocks(n, config.sample_block_n, config.leave_last_block_out);
    if (!s.plan.active) {
        s.X_train = &X;
        s.y_train = &y;
        return;
    }
    draw_block_permutation(s.block_permutation, n, config.random_state);
    load_block(X, y, 0, s);
    s.X_train = &s.X_block;
    s.y_train = &s.y_block;
}

void VantrelBase::reset_ensemble() {
    weak_learners.clear();
    // A negative round count becomes a huge size here and fails with the
    // library's "vector::reserve" length error, after the learners are gone.
    weak_learners.reserve(static_cast<std::size_t>(config.n_rounds));
    convergence_round_ = -1;
    rho_trace_.clear();
    yw_eff_trace_.clear();
}

void VantrelBase::bin_features(const Matrix& X, FitState& s) {
    feature_indices.resize(static_cast<std::size_t>(X.cols()));
    std::iota(feature_indices.begin(), feature_indices.end(), 0);
    // The mask is not needed: two-valued columns are handled by their edges.
    (void)binner.fit(X, config.n_bins);
    binned_train = binner.transform(*s.X_train);
    bin_edges = binner.edges;
    s.seed_edges = tree_seed_edges(binner);

    zolbin::GrowerParams& tp = s.tree_params;
    tp.max_leaves = 2 << config.max_depth;
    tp.min_samples_leaf = config.min_samples_leaf;
    tp.max_depth = config.max_depth;
    tp.n_bins = config.n_bins;
    tp.split_strategy = zolbin::SplitStrategy::random;
}

IntVector VantrelBase::grow_tree(int round, const Matrix& X_round, const BinMatrix& Xb_round, const Vector& g,
                                 FitState& s) {
    WeakLearner learner;
    s.tree_params.random_state = seed_sum(config.random_state, round);
    IntVector leaf_ids = zolbin::grow_tree(X_round, Xb_round, feature_indices, s.seed_edges, kNoBinaryFeatures, g,
                                           s.tree_params, learner.tree);
    learner.feature_indices = feature_indices;
    learner.learning_rate = config.learning_rate;
    weak_learners.push_back(std::move(learner));
    return leaf_ids;
}

void VantrelBase::boost_direct(FitState& s) {
    const Matrix& X_train = *s.X_train;
    const Vector& y_train = *s.y_train;
    base_score = initial_score(y_train);
    s.F_train = Vector::Constant(y_train.size(), base_score);
    for (int r = 0; r < config.n_rounds; ++r) {
        Vector g = negative_gradient(y_train, s.F_train);
        neutralise_non_finite(g);
        const IntVector leaf_ids = grow_tree(r, X_train, binned_train, g, s);
        const WeakLearner& learner = weak_learners.back();
        add_tree_output(s.F_train, leaf_ids, learner.tree, learner.learning_rate, s.leaf_values);
        if (round_hook) round_hook(r + 1, config.n_rounds);
    }
}

void VantrelBase::fit_boosting(const Matrix& X, const Vector& y) {
    check_fit_inputs(X, y);
    const auto d = static_cast<int>(X.cols());

    FitState s;
    s.X_full = &X;
    s.y_full = &y;
    choose_training_set(X, y, s);
    reset_ensemble();
    bin_features(X, s);
    if (uses_direct_mode(d)) {
        boost_direct(s);
    } else {
        boost_resampled(s);
    }
    fitted = true;
}

void VantrelBase::take_resample(ResampleResult&& res, FitState& s) {
    s.X_r = std::move(res.X);
    s.indices = std::move(res.indices);
    s.n_synthetic = res.n_synthetic;
}

void VantrelBase::sync_resampled_scores(FitState& s) const {
    const Eigen::Index m = s.indices.size();
    s.F_r.resize(s.n_synthetic != 0 ? s.X_r.rows() : m);
    for (Eigen::Index i = 0; i < m; ++i) s.F_r[i] = s.F_train[s.indices[i]];
    if (s.n_synthetic != 0) {
        const Matrix synthetic = s.X_r.bottomRows(s.X_r.rows() - m);
        s.F_r.tail(synthetic.rows()) = predict_from_trees(synthetic, -1);
    }
}

void VantrelBase::next_block(FitState& s) {
    ++s.block_index;
    int start = 0;
    if (s.block_index < s.plan.n_blocks) {
        start = s.plan.block_size * s.block_index;
    } else {
        ++s.pass;
        draw_block_permutation(s.block_permutation, static_cast<int>(s.X_full->rows()),
                               seed_sum(config.random_state, s.pass));
        s.block_index = 0;
    }
    load_block(*s.X_full, *s.y_full, start, s);
    binned_train = binner.transform(s.X_block);
    s.geometry_model.reset();
    s.F_train = predict_from_trees(s.X_block, -1);
    s.expansion_active = config.auto_expand && s.plan.block_size < config.min_train_samples;
    s.noise = 1.0;
    s.rebin = true;
}

void VantrelBase::refit_resampled(int round, FitState& s) {
    bool changed = false;
    if (s.plan.active) {
        next_block(s);
        changed = true;
    }
    const Vector g_train = negative_gradient(*s.y_train, s.F_train);

    const bool guarded = config.noise_guard && config.auto_noise && s.expansion_active;
    // A NaN noise compares false here, so it never skips or rejects a refit.
    if (!changed && guarded && config.refit_noise_floor > s.noise) {
        sync_resampled_scores(s);
        return;
    }

    ResampleResult res = do_resample(*s.X_train, g_train, round, s.geometry_model);
    s.noise = res.noise_modulation;
    last_noise_modulation_ = s.noise;

    const bool rejected = !res.X.allFinite() || !res.y.allFinite() ||
                          (guarded && config.refit_noise_floor > s.noise);
    if (rejected) {
        if (!changed) {
            sync_resampled_scores(s);
        } else {
            // The kept set still lists rows of the previous block. Its indices
            // would now point into the new block, so the whole set is treated
            // as detached rows from here on: binned and scored from X_r itself.
            s.indices.resize(0);
            s.n_synthetic = static_cast<int>(s.X_r.rows());
            s.F_r = predict_from_trees(s.X_r, -1);
        }
        return;
    }

    take_resample(std::move(res), s);
    sync_resampled_scores(s);
    s.y_r = targets_from_gradients(res.y, s.F_r);
    s.rebin = true;
}

void VantrelBase::boost_resampled(FitState& s) {
    {
        ResampleResult res = do_resample(*s.X_train, *s.y_train, 0, s.geometry_model);
        s.noise = res.noise_modulation;
        last_noise_modulation_ = s.noise;
        s.y_r = std::move(res.y);
        take_resample(std::move(res), s);
    }
    base_score = initial_score(s.y_r);
    s.F_r = Vector::Constant(s.X_r.rows(), base_score);
    s.F_train = Vector::Constant(s.X_train->rows(), base_score);
    s.expansion_active = config.auto_expand && s.plan.block_size < config.min_train_samples;
    s.rebin = true;

    for (int r = 0; r < config.n_rounds;) {
        Vector g = negative_gradient(s.y_r, s.F_r);
        neutralise_non_finite(g);
        if (s.rebin) {
            if (s.n_synthetic == 0) {
                // Kept real rows reuse the training set's codes.
                s.Xb_r.resize(s.indices.size(), binned_train.cols());
                for (Eigen::Index i = 0; i < s.indices.size(); ++i) s.Xb_r.row(i) = binned_train.row(s.indices[i]);
            } else {
                s.Xb_r = binner.transform(s.X_r);
            }
        }
        const IntVector leaf_ids = grow_tree(r, s.X_r, s.Xb_r, g, s);
        const WeakLearner& learner = weak_learners.back();
        add_tree_output(s.F_r, leaf_ids, learner.tree, learner.learning_rate, s.leaf_values);
        learner.tree.predict_into(*s.X_train, s.scratch);
        s.F_train += learner.learning_rate * s.scratch;

        ++r;
        if (round_hook) round_hook(r, config.n_rounds);
        if (r >= config.n_rounds) break;
        s.rebin = false;
        if (config.refit_interval > 0 && r % config.refit_interval == 0) refit_resampled(r, s);
    }
    s.geometry_model.reset();
    noise_neighbours.clear();
}

}  // namespace vantrel
