// The boosting loop: lifecycle, block choice, two-valued columns, non-finite
// targets, the checks made before a fit changes anything, the block changes
// and rejected refits of the resampling mode, and continued fits.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "vantrel/block_cursor.h"
#include "vantrel/stored_format/serialization.h"
#include "vantrel/vantrel.h"
#include "vantrel/weak_learner.h"
#include "zolbin/geometry/partition_tree.h"
#include "zolbin/runtime/random.h"

namespace {

using vantrel::VantrelClassifier;
using vantrel::VantrelConfig;
using vantrel::VantrelRegressor;
using zolbin::Matrix;
using zolbin::PartitionTree;
using zolbin::Vector;
using vantrel::testing::direct_config;
using vantrel::testing::expect_throw_message;
using vantrel::testing::kInf;
using vantrel::testing::kNaN;
using vantrel::testing::make_model;
using vantrel::testing::same_bits;

// Columns: uniform, 0/1, {3, 7}, constant 2.5, uniform.
Matrix mixed_matrix(int n, int seed) {
    // One generator is drawn from row by row in a fixed column order. Adding, removing or
    // reordering a draw would change the data of the tests built on this matrix, while a larger n
    // with the same seed only appends rows.
    zolbin::Pcg64 rng = zolbin::pcg64_from_signed(seed);
    Matrix X(n, 5);
    for (int r = 0; r < n; ++r) {
        X(r, 0) = zolbin::uniform01(rng);
        X(r, 1) = zolbin::coin(rng);
        X(r, 2) = zolbin::coin(rng) ? 7.0 : 3.0;
        X(r, 3) = 2.5;
        X(r, 4) = 4.0 * zolbin::uniform01(rng) - 2.0;
    }
    return X;
}

// The target mixes a smooth effect, two effects of two-valued columns and a square; the constant
// column has no part in it. For a row (0, 1, 3, 2.5, 0) v is 1.5 - 0.75 = 0.75, which lies above
// 0.4 and so becomes label 1 for a classifier.
Vector mixed_target(const Matrix& X, bool classifier) {
    Vector y(X.rows());
    for (Eigen::Index r = 0; r < X.rows(); ++r) {
        const double v = std::sin(6.0 * X(r, 0)) + 1.5 * X(r, 1) - 0.25 * X(r, 2) + X(r, 4) * X(r, 4);
        y[r] = classifier ? (v > 0.4 ? 1.0 : 0.0) : v;
    }
    return y;
}

// The result is 1 for a perfect prediction and 0 for one no better than the mean of y. The targets
// must vary, because a constant y makes the divisor zero.
double r_squared(const Vector& y, const Vector& pred) {
    const double mean = y.mean();
    return 1.0 - (y - pred).squaredNorm() / (y.array() - mean).square().sum();
}

// Trees count as equal only if their nodes agree one by one in storage order, with thresholds and
// values compared exactly. A tolerance here would hide a change in the order of floating-point
// operations.
bool same_nodes(const zolbin::Tree& a, const zolbin::Tree& b) {
    if (a.nodes.size() != b.nodes.size()) return false;
    for (std::size_t i = 0; i < a.nodes.size(); ++i) {
        const auto& p = a.nodes[i];
        const auto& q = b.nodes[i];
        if (p.feature != q.feature || p.threshold != q.threshold || p.left != q.left || p.right != q.right ||
            p.is_leaf != q.is_leaf || p.leaf_id != q.leaf_id || p.value != q.value) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Naive direct-mode loop, written from the algorithm's description: it redoes
// the block shuffle with its own LCG, seeds two-valued columns with their
// midpoint, and re-predicts every tree on the training rows.
struct ReferenceFit {
    double base_score = 0.0;
    std::vector<PartitionTree> trees;
};

std::vector<int> reference_permutation(int n, int seed) {
    const std::uint64_t a = 6364136223846793005ULL;
    const std::uint64_t c = 1442695040888963407ULL;
    // The seed is widened with its sign before it becomes unsigned, so a negative seed wraps
    // modulo 2^64 in a defined way. One step of the recurrence is applied here, and another before
    // each draw.
    std::uint64_t s = static_cast<std::uint64_t>(static_cast<std::int64_t>(seed)) * a + c;
    std::vector<int> p(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) p[static_cast<std::size_t>(i)] = i;
    // This is a forward Fisher-Yates shuffle: position i swaps with a position from i to n - 1, so
    // entries already placed stay put. The loop stops one short of the end because the last entry
    // has nothing left to swap with, and it does not run at all for n of 0 or 1.
    for (int i = 0; i + 1 < n; ++i) {
        s = s * a + c;
        // The shift keeps the upper 31 bits, since the low bits of a generator modulo a power of
        // two repeat quickly. With n = 10 and i = 8 the remainder is 0 or 1, so j is 8 or 9.
        const auto j = static_cast<std::size_t>(i) + static_cast<std::size_t>((s >> 33) % static_cast<std::uint64_t>(n - i));
        std::swap(p[static_cast<std::size_t>(i)], p[j]);
    }
    return p;
}

// The fit picks its rows, bins them, sets the base score, then adds one tree per round to a
// running score F. The results are compared for exact equality with the model's, so the order of
// sums and the type of each operation matter here, not just the mathematics.
ReferenceFit reference_fit(bool classifier, const Matrix& X, const Vector& y, const VantrelConfig& cfg) {
    const int n = static_cast<int>(X.rows());
    const int d = static_cast<int>(X.cols());
    std::vector<int> rows(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) rows[static_cast<std::size_t>(i)] = i;
    // Blocks apply only when the block size is positive and smaller than n; otherwise the rows
    // stay in input order. The direct mode uses the first block alone, so the permutation is cut
    // to its first sample_block_n entries.
    if (cfg.sample_block_n > 0 && n > cfg.sample_block_n) {
        rows = reference_permutation(n, cfg.random_state);
        rows.resize(static_cast<std::size_t>(cfg.sample_block_n));
    }
    const auto m = static_cast<Eigen::Index>(rows.size());
    Matrix Xt(m, d);
    Vector yt(m);
    for (Eigen::Index i = 0; i < m; ++i) {
        Xt.row(i) = X.row(rows[static_cast<std::size_t>(i)]);
        yt[i] = y[rows[static_cast<std::size_t>(i)]];
    }

    // Bin edges are learned from all rows of X, while codes are computed only for the rows trained
    // on. Fitting the binner on Xt instead would move the edges in block mode.
    zolbin::Binner binner;
    (void)binner.fit(X, cfg.n_bins);
    const zolbin::BinMatrix codes = binner.transform(Xt);
    std::vector<Vector> edges = binner.edges;
    for (int c = 0; c < d; ++c) {
        const double lo = X.col(c).minCoeff();
        const double hi = X.col(c).maxCoeff();
        // A column qualifies if each cell equals its minimum or maximum and the two differ. The lo
        // < hi test keeps a constant column out, since it has no midpoint to split at.
        const bool two_valued = ((X.col(c).array() == lo) || (X.col(c).array() == hi)).all() && lo < hi;
        if (two_valued) {
            edges[static_cast<std::size_t>(c)] = Vector(3);
            // The midpoint becomes an inner edge, so a column of 3 and 7 gets the edges 3, 5, 7
            // and can be split at 5. Only the edges passed to the trees change; the codes were
            // already computed with the binner's own edges.
            edges[static_cast<std::size_t>(c)] << lo, (lo + hi) * 0.5, hi;
        }
    }
    std::vector<int> all(static_cast<std::size_t>(d));
    for (int c = 0; c < d; ++c) all[static_cast<std::size_t>(c)] = c;

    ReferenceFit ref;
    double sum = 0.0;
    // The targets are added one at a time in training-row order, because the base score is
    // compared exactly and another order of summation could round differently.
    for (Eigen::Index i = 0; i < m; ++i) sum += yt[i];
    double mean = sum / static_cast<double>(m);
    if (classifier) {
        // The clamp keeps the log-odds finite when the labels are all 0 or all 1. Its comparisons
        // are negated so that a NaN mean, for which each comparison is false, takes the first
        // branch and becomes 0.9999999 instead of passing through.
        if (!(mean < 0.9999999)) mean = 0.9999999;
        else if (!(mean > 1e-7)) mean = 1e-7;
        ref.base_score = std::log(mean / (1.0 - mean));
    } else {
        ref.base_score = mean;
    }
    Vector F = Vector::Constant(m, ref.base_score);
    for (int r = 0; r < cfg.n_rounds; ++r) {
        Vector g(m);
        // The trees are fitted to the negative gradient of the loss: the plain residual y - F for
        // regression, and the label minus the predicted probability for classification.
        for (Eigen::Index i = 0; i < m; ++i) g[i] = yt[i] - (classifier ? 1.0 / (std::exp(-F[i]) + 1.0) : F[i]);
        // One non-finite entry clears the whole gradient, not just its own row, so the tree of
        // that round is grown on zeros.
        if (!g.allFinite()) g.setZero();
        PartitionTree tree;
        tree.edges = edges;
        tree.edge_features = all;
        tree.n_bins = cfg.n_bins;
        tree.edges_valid = true;
        zolbin::ZolbinConfig zc;
        // The partition count is twice the leaves a binary tree of this depth can hold, 16 against
        // 8 at depth 3, so the depth is the limit that takes effect. At depth 29 the shift gives
        // 2^30, the largest power of two that fits an int.
        zc.n_partitions = 1 << (cfg.max_depth + 1);
        zc.min_samples_leaf = cfg.min_samples_leaf;
        zc.max_depth = cfg.max_depth;
        zc.n_bins = cfg.n_bins;
        // Each round has its own seed, so the random split strategy does not repeat the choices of
        // the round before. With random_state 5, the 25 rounds of the comparison use the seeds 5
        // to 29.
        zc.random_state = cfg.random_state + r;
        zc.auto_tune = false;
        zc.split_strategy = zolbin::SplitStrategy::random;
        (void)tree.build(Xt, codes, all, {}, g, zc);
        // The scores are updated by predicting the raw training rows again, independently of any
        // record of the leaf a row reached while the tree grew.
        F += cfg.learning_rate * tree.predict(Xt);
        ref.trees.push_back(tree);
    }
    return ref;
}

// Each case overrides the settings that change the course of the direct loop. A sample_block_n of
// -1 turns blocks off.
struct ReferenceCase {
    const char* name;
    bool classifier;
    int max_depth;
    int min_samples_leaf;
    int n_bins;
    int sample_block_n;
    double learning_rate;
};

// The model and the naive loop get the same data and configuration, and their base scores and
// nodes must agree exactly. A failure at tree 0 points to binning, row choice or the base score,
// while one that starts later points to the score update or the per-round seed.
TEST(Boosting, DirectModeMatchesNaiveLoop) {
    const std::vector<ReferenceCase> cases = {
        {"regressor defaults", false, 3, 5, 64, -1, 0.2},
        {"classifier defaults", true, 3, 5, 64, -1, 0.2},
        {"regressor stumps few bins", false, 1, 1, 4, -1, 0.5},
        {"regressor depth 0", false, 0, 5, 64, -1, 0.2},
        {"classifier deep", true, 5, 2, 16, -1, 0.1},
        {"regressor block mode", false, 3, 5, 32, 150, 0.2},
        {"classifier block mode", true, 2, 3, 64, 100, 0.3},
    };
    // With 400 rows, the cases with blocks of 150 and 100 have more than one block to choose from,
    // so training on any other than the first would show up.
    const Matrix X = mixed_matrix(400, 17);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VantrelConfig cfg = direct_config(25);
        cfg.max_depth = c.max_depth;
        cfg.min_samples_leaf = c.min_samples_leaf;
        cfg.n_bins = c.n_bins;
        cfg.sample_block_n = c.sample_block_n;
        cfg.learning_rate = c.learning_rate;
        cfg.random_state = 5;
        const Vector y = mixed_target(X, c.classifier);
        const auto model = make_model(c.classifier, cfg);
        model->fit_boosting(X, y);
        const ReferenceFit ref = reference_fit(c.classifier, X, y, cfg);

        EXPECT_EQ(model->base_score, ref.base_score);
        // The sizes are asserted rather than expected because the loop below indexes both lists up
        // to the reference's length.
        ASSERT_EQ(model->weak_learners.size(), ref.trees.size());
        for (std::size_t t = 0; t < ref.trees.size(); ++t) {
            EXPECT_TRUE(same_nodes(model->weak_learners[t].tree, ref.trees[t])) << "tree " << t;
            EXPECT_EQ(model->weak_learners[t].learning_rate, c.learning_rate);
            // All five columns are listed, the constant one included, so a column that cannot be
            // split is still part of the learner's feature set.
            EXPECT_EQ(model->weak_learners[t].feature_indices, (std::vector<int>{0, 1, 2, 3, 4}));
        }
        // The trees are not all alike (the per-round seeds differ).
        bool differs = false;
        for (std::size_t t = 1; t < ref.trees.size(); ++t) {
            differs |= !same_nodes(model->weak_learners[t].tree, model->weak_learners[0].tree);
        }
        // A tree of depth 0 is a lone leaf without a split for the seed to vary, so the stump-free
        // case is exempt from this check.
        EXPECT_TRUE(c.max_depth == 0 || differs);
    }
}

// ---------------------------------------------------------------------------

TEST(Boosting, FreshModelsReportTheUnfittedState) {
    for (const bool classifier : {false, true}) {
        SCOPED_TRACE(classifier ? "classifier" : "regressor");
        // A default configuration is used on purpose, so the last check also pins the default of
        // 1000 rounds.
        const auto model = make_model(classifier, VantrelConfig{});
        EXPECT_FALSE(model->is_fitted());
        // -1 stands for no convergence round; a fit of zero rounds reports the same value.
        EXPECT_EQ(model->convergence_round(), -1);
        EXPECT_EQ(model->last_noise_modulation(), 1.0);
        EXPECT_TRUE(model->rho_trace().empty());
        EXPECT_TRUE(model->yw_eff_trace().empty());
        EXPECT_EQ(model->base_score, 0.0);
        EXPECT_TRUE(model->weak_learners.empty());
        EXPECT_EQ(model->config.n_rounds, 1000);
    }
}

// With no trees the prediction is the base score alone. The targets 0 to 39 sum to 780, and 780 /
// 40 is exactly 19.5, so the comparisons need no tolerance.
TEST(Boosting, ZeroRoundsStillFitsTheBaseScore) {
    const Matrix X = mixed_matrix(40, 3);
    Vector y = Vector::LinSpaced(40, 0.0, 39.0);  // mean 19.5
    VantrelRegressor model(direct_config(0));
    model.fit_boosting(X, y);
    EXPECT_TRUE(model.is_fitted());
    EXPECT_TRUE(model.weak_learners.empty());
    EXPECT_EQ(model.base_score, 19.5);
    EXPECT_EQ(model.convergence_round(), -1);
    EXPECT_EQ(model.predict_raw(X), Vector::Constant(40, 19.5));
}

// A second fit on other data must give what a new model gives, which rules out learners, edges or
// scores carried over from the first. The copy is made between the two fits, so sharing any of
// this state with the original would show in its predictions.
TEST(Boosting, RefitReplacesTheEnsembleAndCopiesStayIndependent) {
    const Matrix X1 = mixed_matrix(300, 1);
    const Matrix X2 = mixed_matrix(200, 2);
    const Vector y1 = mixed_target(X1, false);
    const Vector y2 = (2.0 * mixed_target(X2, false)).array() + 1.0;
    const Matrix probe = mixed_matrix(60, 3);
    const VantrelConfig cfg = direct_config(30);

    VantrelRegressor model(cfg);
    model.fit_boosting(X1, y1);
    const Vector first = model.predict_raw(probe);
    const VantrelRegressor copy(model);
    EXPECT_EQ(copy.predict_raw(probe), first);

    model.fit_boosting(X2, y2);
    VantrelRegressor fresh(cfg);
    fresh.fit_boosting(X2, y2);
    // 30 learners, not 60, shows that the second fit replaced the ensemble instead of adding to
    // it.
    EXPECT_EQ(model.weak_learners.size(), 30u);
    EXPECT_EQ(model.predict_raw(probe), fresh.predict_raw(probe));
    // This guards the checks on the copy: if both fits predicted alike, an aliased copy would go
    // unnoticed.
    EXPECT_NE(model.predict_raw(probe), first);
    // The copy still holds the first ensemble.
    EXPECT_EQ(copy.predict_raw(probe), first);
    EXPECT_EQ(copy.weak_learners.size(), 30u);
    EXPECT_EQ(copy.feature_indices.size(), 5u);
}

// A single bad target among 80 is enough to make each leaf zero, because a gradient with any
// non-finite entry is cleared as a whole. The fit still runs its 6 rounds and does not throw.
TEST(Boosting, NonFiniteTargetsGiveZeroTrees) {
    struct Case {
        const char* name;
        bool classifier;
        double bad;
    };
    const std::vector<Case> cases = {
        {"regressor NaN", false, kNaN},
        {"regressor infinity", false, kInf},
        {"classifier NaN", true, kNaN},
        {"classifier minus infinity", true, -kInf},
    };
    const Matrix X = mixed_matrix(80, 4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Vector y = mixed_target(X, c.classifier);
        y[37] = c.bad;
        const auto model = make_model(c.classifier, direct_config(6));
        model->fit_boosting(X, y);
        ASSERT_EQ(model->weak_learners.size(), 6u);
        for (const auto& learner : model->weak_learners) {
            for (const auto& node : learner.tree.nodes) {
                if (node.is_leaf) {
                    EXPECT_EQ(node.value, 0.0);
                }
            }
        }
        const Vector p = model->predict_raw(X);
        for (Eigen::Index i = 0; i < p.size(); ++i) {
            // A NaN base score makes the predictions NaN as well, and NaN does not compare equal
            // to itself, so that case needs its own check. Otherwise the zero trees leave the base
            // score unchanged, and an infinite one still passes EXPECT_EQ.
            if (std::isnan(model->base_score)) {
                EXPECT_TRUE(std::isnan(p[i]));
            } else {
                EXPECT_EQ(p[i], model->base_score);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Blocks.

TEST(Boosting, DirectModeTrainsOnTheFirstBlockOnly) {
    // Rows outside the first block carry NaN targets; they must never reach
    // the base score or a gradient.
    const int n = 1000;
    // Both settings of leave_last_out must train on the same rows: 1000 rows give 3 or 2 blocks of
    // 300, and the first block is the same either way.
    const Matrix X = mixed_matrix(n, 8);
    for (const bool leave_last_out : {false, true}) {
        SCOPED_TRACE(leave_last_out);
        VantrelConfig cfg = direct_config(10);
        cfg.sample_block_n = 300;
        cfg.leave_last_block_out = leave_last_out;
        cfg.random_state = 11;
        std::vector<int> perm;
        // The seed must equal cfg.random_state, since this draw has to reproduce the permutation
        // that the fit makes for itself.
        vantrel::draw_block_permutation(perm, n, 11);
        Vector y = Vector::Constant(n, kNaN);
        double sum = 0.0;
        for (int i = 0; i < 300; ++i) {
            const int row = perm[static_cast<std::size_t>(i)];
            y[row] = X(row, 0) + X(row, 1);
            // The sum runs in permutation order, the order of the rows in the block, so that sum /
            // 300.0 can be compared with the base score exactly.
            sum += y[row];
        }
        VantrelRegressor model(cfg);
        model.fit_boosting(X, y);
        EXPECT_EQ(model.base_score, sum / 300.0);
        EXPECT_EQ(model.binned_train.rows(), 300);
        const Vector p = model.predict_raw(X);
        EXPECT_TRUE(p.allFinite());
        // A NaN reaching a gradient would set it to zero and leave finite, constant predictions,
        // which the check above would accept. Demanding that the predictions vary catches that.
        EXPECT_NE(p, Vector::Constant(n, model.base_score));
    }
}

// ---------------------------------------------------------------------------
// Two-valued columns.

TEST(Boosting, TargetsOfTwoValuedColumnsAreLearned) {
    struct Case {
        double lo, hi;
    };
    // The pairs cover a low value of zero, one below zero and two above it, so a threshold that
    // only suits 0/1 columns would fail here.
    const std::vector<Case> cases = {{0, 1}, {-1, 1}, {1, 2}, {3, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.lo) + "/" + std::to_string(c.hi));
        zolbin::Pcg64 rng = zolbin::pcg64_from_signed(21);
        const int n = 400;
        Matrix X(n, 2);
        Vector y(n);
        for (int r = 0; r < n; ++r) {
            X(r, 0) = zolbin::uniform01(rng);  // a distractor
            X(r, 1) = zolbin::coin(rng) ? c.hi : c.lo;
            // The second column moves the target by 5 while the noise is scaled by 0.1, so an
            // R-squared above 0.95 is out of reach unless the trees split on that column.
            y[r] = (X(r, 1) == c.hi ? 3.0 : -2.0) + 0.1 * zolbin::uniform_sym(rng);
        }
        VantrelRegressor model(direct_config(60));
        model.fit_boosting(X, y);
        EXPECT_GT(r_squared(y, model.predict_raw(X)), 0.95);
        // The model keeps the binner's own two edges; only the trees see the midpoint.
        ASSERT_EQ(model.bin_edges[1].size(), 2);
        // The flag keeps the threshold check from passing emptily when no tree splits on the
        // column.
        bool split_on_column = false;
        for (const auto& learner : model.weak_learners) {
            for (const auto& node : learner.tree.nodes) {
                if (!node.is_leaf && node.feature == 1) {
                    split_on_column = true;
                    // The threshold must be the midpoint exactly: 0 for the pair -1 and 1, and 5
                    // for 3 and 7.
                    EXPECT_EQ(node.threshold, (c.lo + c.hi) * 0.5);
                }
            }
        }
        EXPECT_TRUE(split_on_column);
    }
}

// ---------------------------------------------------------------------------
// Failures.

TEST(Boosting, NegativeRoundCountFailsInReserve) {
    const Matrix X = mixed_matrix(50, 9);
    const Vector y = mixed_target(X, false);
    // Fresh model: nothing but the (empty) learner list is touched.
    VantrelRegressor fresh(direct_config(-1));
    // The count is not range-checked under its own name: converted to an unsigned size, -1 is
    // larger than any vector can be, so reserve throws length_error. The binner is still unfitted
    // afterwards, which shows that the reservation comes before the binning.
    expect_throw_message<std::length_error>([&] { fresh.fit_boosting(X, y); }, "vector::reserve");
    EXPECT_FALSE(fresh.is_fitted());
    EXPECT_FALSE(fresh.binner.fitted);

    // Fitted model: the failed fit leaves it exactly as it was.
    VantrelRegressor model(direct_config(5));
    model.fit_boosting(X, y);
    const Vector before = model.predict_raw(X);
    // The configuration is public and can be changed after a fit, so the bad count arrives through
    // an existing model here. The change itself stays in place; what must survive is the ensemble.
    model.config.n_rounds = -7;
    EXPECT_THROW(model.fit_boosting(X, y), std::length_error);
    EXPECT_EQ(model.weak_learners.size(), 5u);
    EXPECT_TRUE(model.is_fitted());
    EXPECT_EQ(model.predict_raw(X), before);
}

// Each case fits a good model, spoils a copy of its inputs and fits again. The message must match
// the fault, and the learners, edges and predictions must be those of the first fit.
TEST(Boosting, UnusableInputsAreRejectedBeforeTheModelChanges) {
    struct Case {
        const char* name;
        // The callback edits X, y and the weights in place. The weights arrive empty, which means
        // an unweighted fit, so a case that wants to spoil them has to fill them first.
        std::function<void(Matrix&, Vector&, Vector&)> spoil;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no rows", [](Matrix& X, Vector& y, Vector&) { X.resize(0, 5); y.resize(0); }, "X has no rows"},
        {"short y", [](Matrix&, Vector& y, Vector&) { y.conservativeResize(y.size() - 1); },
         "y has 59 entries but X has 60 rows"},
        {"long y", [](Matrix&, Vector& y, Vector&) { y.conservativeResize(y.size() + 2); y.tail(2).setZero(); },
         "y has 62 entries but X has 60 rows"},
        {"infinity in X", [](Matrix& X, Vector&, Vector&) { X(0, 0) = -kInf; }, "X contains infinity"},
        {"infinity beside NaN", [](Matrix& X, Vector&, Vector&) { X(3, 1) = kNaN; X(7, 4) = kInf; },
         "X contains infinity"},
        {"short weights", [](Matrix&, Vector&, Vector& w) { w = Vector::Ones(59); },
         "sample_weight has 59 entries but X has 60 rows"},
        {"negative weight", [](Matrix&, Vector&, Vector& w) { w = Vector::Ones(60); w[5] = -1.0; },
         "sample_weight must be finite and >= 0"},
        {"NaN weight", [](Matrix&, Vector&, Vector& w) { w = Vector::Ones(60); w[5] = kNaN; },
         "sample_weight must be finite and >= 0"},
        {"weights all 0", [](Matrix&, Vector&, Vector& w) { w = Vector::Zero(60); },
         "sample_weight must not be all zero"},
    };
    const Matrix X0 = mixed_matrix(60, 12);
    const Vector y0 = mixed_target(X0, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VantrelRegressor model(direct_config(4));
        model.fit_boosting(X0, y0);
        const Vector before = model.predict_raw(X0);
        const std::vector<Vector> edges = model.bin_edges;
        // The inputs are copied afresh for each case, since the callbacks resize and overwrite
        // them.
        Matrix X = X0;
        Vector y = y0;
        Vector w;
        c.spoil(X, y, w);
        expect_throw_message<std::invalid_argument>([&] { model.fit_boosting(X, y, w); }, c.message);
        EXPECT_EQ(model.weak_learners.size(), 4u);
        EXPECT_EQ(model.bin_edges, edges);
        EXPECT_EQ(model.predict_raw(X0), before);
    }
}

// The earlier fit must come back whole, including the parts that predictions do not show: the rho
// trace, the bin edges and the training codes. A fit that wrote straight into the model without a
// way back would fail on one of these.
TEST(Boosting, AFitThatFailsPartWayLeavesTheEarlierFitUntouched) {
    // Each failure happens after the fit has started replacing state: the
    // resampling step (unknown reduction method, labels the loss refuses).
    struct Case {
        const char* name;
        bool classifier;
        std::function<void(VantrelConfig&, Vector&)> spoil;
    };
    const std::vector<Case> cases = {
        {"unknown reduction method", false, [](VantrelConfig& c, Vector&) { c.reduce_method = "nope"; }},
        {"labels other than class codes", true, [](VantrelConfig&, Vector& y) { y[7] = 2.5; }},
    };
    const Matrix X = mixed_matrix(200, 21);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VantrelConfig cfg;
        cfg.n_rounds = 30;
        cfg.refit_interval = 10;
        const auto model = make_model(c.classifier, cfg);
        model->fit_boosting(X, mixed_target(X, c.classifier));
        const Vector before = model->predict_raw(X);
        const std::vector<double> rho = model->rho_trace();
        const std::vector<Vector> edges = model->bin_edges;
        const zolbin::BinMatrix codes = model->binned_train;

        Vector y = mixed_target(X, c.classifier);
        c.spoil(model->config, y);
        // The matrix is scaled by 3 so that the failing fit would produce other edges. With the
        // same X, leaked edges would equal the old ones and the comparison below would prove
        // nothing.
        EXPECT_THROW(model->fit_boosting(Matrix(X * 3.0), y), std::invalid_argument);
        EXPECT_TRUE(model->is_fitted());
        EXPECT_EQ(model->weak_learners.size(), 30u);
        EXPECT_EQ(model->predict_raw(X), before);
        EXPECT_EQ(model->rho_trace(), rho);
        EXPECT_EQ(model->bin_edges, edges);
        EXPECT_TRUE(model->binned_train == codes);
    }
}

// The exponents 400 and -400 keep the squares in range, while 1000 and -1000 take them past either
// end, to about 2^2000 and 2^-2000. The results must still be the reference times the same power
// of two, down to the last bit.
TEST(Boosting, TargetsOfAnyFiniteMagnitudeAreLearned) {
    // Squares of targets beyond 2^512 overflow and below 2^-537 vanish; the
    // regressor fits a power-of-two rescaling, which changes no digit, so in
    // the direct mode predictions scale exactly with the targets.
    const Matrix X = mixed_matrix(300, 22);
    const Vector y = mixed_target(X, false);
    VantrelRegressor plain(direct_config(40));
    plain.fit_boosting(X, y);
    const Vector reference = plain.predict_raw(X);
    for (const int exponent : {400, 1000, -400, -1000}) {
        SCOPED_TRACE(exponent);
        VantrelRegressor scaled(direct_config(40));
        scaled.fit_boosting(X, Vector(y * std::ldexp(1.0, exponent)));
        EXPECT_EQ(scaled.predict_raw(X), Vector(reference * std::ldexp(1.0, exponent)));
    }
    // Not a power of two, near the largest double, in both modes.
    for (const int d_geom : {100, 0}) {
        SCOPED_TRACE(d_geom);
        VantrelConfig cfg = direct_config(40);
        cfg.d_geom_threshold = d_geom;
        VantrelRegressor huge(cfg);
        // The targets stay below about 5.75 in size, so this factor brings them to at most
        // 5.75e307, still below the largest double of about 1.8e308.
        const Vector y_huge = y * 1e307;
        huge.fit_boosting(X, y_huge);
        const Vector pred = huge.predict_raw(X);
        ASSERT_TRUE(pred.allFinite());
        // The predictions are scaled back before scoring, because r_squared squares its inputs and
        // would overflow at 1e307.
        EXPECT_GT(r_squared(y, pred / 1e307), 0.8);
    }
}

// Labels are overwritten in a valid 0/1 target. A 2 in row 3 turns it into a valid three-class
// target, whereas a 3 leaves a gap at 2. A NaN is accepted on its own, but refused once a 2 makes
// the fit multiclass.
TEST(Boosting, ClassifierLabelsMustBeClassCodes) {
    // 0/1 labels, or codes 0 .. K-1 with every code present; NaN is left to
    // the rounds of a binary fit only.
    const Matrix X = mixed_matrix(60, 23);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<std::pair<int, double>> labels;  // (row, label) over the 0/1 target
        const char* message;                         // empty: accepted
    };
    const std::vector<Case> cases = {
        {{{3, -1.0}}, "found -1"},
        {{{3, 0.5}}, "found 0.5"},
        {{{3, 3.0}}, "found 3 but not 2"},
        {{{3, 2.0}, {4, nan}}, "found a non-finite label among class codes"},
        {{{3, 2.0}}, ""},
        {{{3, nan}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Vector y = mixed_target(X, true);
        for (const auto& [row, label] : c.labels) y[row] = label;
        VantrelClassifier model(direct_config(3));
        if (std::string(c.message).empty()) {
            model.fit_boosting(X, y);
            EXPECT_TRUE(model.is_fitted());
            continue;
        }
        try {
            model.fit_boosting(X, y);
            FAIL() << "expected invalid_argument";
        } catch (const std::invalid_argument& e) {
            const std::string text = e.what();
            // The message is checked in two parts: the fixed rule must stand at its very start,
            // and the detail of the case may come anywhere after that.
            EXPECT_EQ(text.find("y must hold the labels 0 and 1, or the class codes 0 .. K-1"), 0u) << text;
            EXPECT_NE(text.find(c.message), std::string::npos) << text;
        }
        EXPECT_FALSE(model.is_fitted());
    }
}

// The limit applies to the ratio times the rows of the training set: 4e4 times 300 is 1.2e7 and is
// refused, and 1e6 times a block of 100 is 1e8. An infinite ratio must be refused too, rather than
// be turned into a row count.
TEST(Boosting, ExpansionRatiosBeyondTheSyntheticRowLimitAreRefused) {
    const Matrix X = mixed_matrix(300, 24);
    const Vector y = mixed_target(X, false);
    struct Case {
        double ratio;
        int sample_block_n;
        int d_geom_threshold;
        bool refused;
    };
    // 300 rows (or blocks of 100) against the 1e7 limit; the direct mode never expands.
    const std::vector<Case> cases = {
        {1e6, -1, 0, true}, {kInf, -1, 0, true}, {4e4, -1, 0, true},
        {1e6, 100, 0, true}, {1e6, -1, 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.ratio) + " / " + std::to_string(c.sample_block_n));
        VantrelConfig cfg;
        // With zero rounds the accepted case stays cheap, and the refused ones show that the check
        // does not wait for a round to need the synthetic rows.
        cfg.n_rounds = 0;
        cfg.auto_expand = false;
        cfg.expand_ratio = c.ratio;
        cfg.sample_block_n = c.sample_block_n;
        cfg.d_geom_threshold = c.d_geom_threshold;
        VantrelRegressor model(cfg);
        if (!c.refused) {
            model.fit_boosting(X, y);
            EXPECT_TRUE(model.is_fitted());
            continue;
        }
        try {
            model.fit_boosting(X, y);
            FAIL() << "expected invalid_argument";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("expand_ratio"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(model.is_fitted());
    }
}

// Both ends of each range are tested from both sides: depths 0 and 29 and bin counts 2 and 256
// pass, while the next value outward fails. A rejected configuration must leave even the binner
// unfitted, so the check has to come before any binning.
TEST(Boosting, ConfigurationRangesAreCheckedAtFit) {
    struct Case {
        const char* name;
        int max_depth;
        int n_bins;
        const char* message;  // empty: the fit succeeds
    };
    const std::vector<Case> cases = {
        {"depth -1", -1, 64, "max_depth must be between 0 and 29"},
        {"depth 30", 30, 64, "max_depth must be between 0 and 29"},
        {"one bin", 3, 1, "n_bins must be >= 2"},
        {"257 bins", 3, 257, "n_bins must be <= 256"},
        {"depth 0", 0, 64, ""},
        {"depth 29", 29, 64, ""},
        {"two bins", 3, 2, ""},
        {"256 bins", 3, 256, ""},
    };
    const Matrix X = mixed_matrix(300, 14);
    const Vector y = mixed_target(X, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VantrelConfig cfg = direct_config(3);
        cfg.max_depth = c.max_depth;
        cfg.n_bins = c.n_bins;
        VantrelRegressor model(cfg);
        if (std::string(c.message).empty()) {
            model.fit_boosting(X, y);
            EXPECT_TRUE(model.is_fitted());
            // At depth 29 the 300 rows and the minimum leaf size end the growth long before the
            // depth does, so this case is about accepting the setting, not about filling such a
            // tree.
            EXPECT_TRUE(model.predict_raw(X).allFinite());
            continue;
        }
        expect_throw_message<std::invalid_argument>([&] { model.fit_boosting(X, y); }, c.message);
        EXPECT_FALSE(model.is_fitted());
        EXPECT_FALSE(model.binner.fitted);
    }
}

TEST(Boosting, PenaltiesMustBeFiniteAndNotNegative) {
    struct Case {
        const char* name;
        // A pointer to member lets a single loop set a different field in each case.
        double VantrelConfig::*setting;
        double value;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"negative lambda", &VantrelConfig::reg_lambda, -1.0, "reg_lambda must be finite and >= 0"},
        {"NaN lambda", &VantrelConfig::reg_lambda, kNaN, "reg_lambda must be finite and >= 0"},
        {"negative child weight", &VantrelConfig::min_child_weight, -0.5, "min_child_weight must be finite and >= 0"},
        {"infinite split gain", &VantrelConfig::min_split_gain, kInf, "min_split_gain must be finite and >= 0"},
    };
    const Matrix X = mixed_matrix(100, 3);
    const Vector y = mixed_target(X, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VantrelConfig cfg = direct_config(3);
        // Member access binds tighter than .*, so this reads as cfg.*(c.setting) and writes the
        // chosen field of cfg.
        cfg.*c.setting = c.value;
        VantrelClassifier model(cfg);
        expect_throw_message<std::invalid_argument>([&] { model.fit_boosting(X, y); }, c.message);
        EXPECT_FALSE(model.is_fitted());
    }
}

// The direct mode is chosen when the column count is at most the threshold: 5 columns against 5
// are direct, 6 are not. A threshold of zero or below therefore sends any matrix with columns to
// the resampling mode.
TEST(Boosting, ModeChoiceFollowsTheColumnThreshold) {
    // The reduction method is only read by the resampling mode, so an unknown
    // name tells which mode a fit entered.
    struct Case {
        int threshold;
        int d;
        bool direct;
    };
    const std::vector<Case> cases = {{5, 5, true}, {5, 6, false}, {0, 1, false}, {-3, 1, false}, {1, 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("threshold " + std::to_string(c.threshold) + ", d " + std::to_string(c.d));
        VantrelConfig cfg = direct_config(3);
        cfg.d_geom_threshold = c.threshold;
        cfg.reduce_method = "bogus";
        zolbin::Pcg64 rng = zolbin::pcg64_from_signed(3);
        Matrix X(40, c.d);
        // The cells are filled through the flat storage, so the same draws serve any number of
        // columns.
        for (Eigen::Index i = 0; i < X.size(); ++i) X.data()[i] = zolbin::uniform01(rng);
        const Vector y = X.col(0).unaryExpr([](double v) { return v > 0.5 ? 1.0 : 0.0; });
        VantrelClassifier model(cfg);
        if (c.direct) {
            model.fit_boosting(X, y);
            EXPECT_TRUE(model.is_fitted());
            EXPECT_EQ(model.last_noise_modulation(), 1.0);
            // A direct fit leaves the resampling diagnostics as in a model that was not fitted:
            // empty traces and a modulation of 1.0.
            EXPECT_TRUE(model.rho_trace().empty());
            EXPECT_TRUE(model.yw_eff_trace().empty());
        } else {
            EXPECT_THROW(model.fit_boosting(X, y), std::invalid_argument);
            EXPECT_FALSE(model.is_fitted());
        }
    }
}

// Refits move through the blocks of the permutation; the refit that would pass
// the last block redraws the permutation with random_state + 1.
TEST(Boosting, ResamplingModeMovesThroughBlocks) {
    const Matrix X = mixed_matrix(1000, 21);
    const Vector y = mixed_target(X, false);
    struct Case {
        int n_rounds;
        int seed;   // permutation of the final block
        int block;  // its position in that permutation
    };
    // Refits at rounds 10, 20, 30, ...: blocks 1, 2, then a new pass.
    const std::vector<Case> cases = {{5, 42, 0}, {15, 42, 1}, {25, 42, 2}, {35, 43, 0}, {45, 43, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("n_rounds " + std::to_string(c.n_rounds));
        VantrelConfig cfg;
        cfg.n_rounds = c.n_rounds;
        cfg.refit_interval = 10;
        cfg.sample_block_n = 300;
        VantrelRegressor model(cfg);
        model.fit_boosting(X, y);
        const std::vector<int> perm = reference_permutation(1000, c.seed);
        Matrix block(300, X.cols());
        // The block's rows are taken in permutation order, since the comparison of codes below is
        // also sensitive to row order. Block 2 ends at perm[899], so the last 100 entries are not
        // used in a pass.
        for (int i = 0; i < 300; ++i) block.row(i) = X.row(perm[static_cast<std::size_t>(300 * c.block + i)]);
        EXPECT_TRUE(model.binned_train == model.binner.transform(block));
        EXPECT_EQ(model.weak_learners.size(), static_cast<std::size_t>(c.n_rounds));
    }
}

// The resampling mode keeps a raw score per training row, updated from each
// new tree (kept rows take the leaf they reached while it grew, the others are
// routed): every round they must equal what the stored model predicts for
// those rows, with and without synthetic rows and with missing cells. The
// training rows are their own validation rows, so the two score traces of
// early stopping compare them.
TEST(Boosting, ResamplingModeTrainingScoresFollowTheEnsemble) {
    struct Case {
        const char* name;
        int n;
        int min_train_samples;  // above n: synthetic rows join the set
        bool missing;
    };
    // The first and third case need 100 samples and have 700, so no filling up is required; the
    // second has 300 rows and asks for 5000.
    const std::vector<Case> cases = {{"kept rows only", 700, 100, false},
                                     {"with synthetic rows", 300, 5000, false},
                                     {"missing cells", 700, 100, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix X = mixed_matrix(c.n, 31);
        const Vector y = mixed_target(X, false);
        if (c.missing) {
            // Rows 0, 7, 14 and so on lose their first cell after the target was computed, so the
            // targets themselves stay finite.
            for (Eigen::Index r = 0; r < X.rows(); r += 7) X(r, 0) = kNaN;
        }
        VantrelConfig cfg;
        cfg.n_rounds = 45;
        cfg.refit_interval = 10;
        cfg.min_train_samples = c.min_train_samples;
        VantrelRegressor model(cfg);
        model.early_stopping.enabled = true;
        model.early_stopping.X = X;
        model.early_stopping.y = y;
        // Patience far above the 45 rounds keeps early stopping from ending the fit, so that it
        // serves only to record the two traces.
        model.early_stopping.n_iter_no_change = 1000;
        model.fit_boosting(X, y);
        ASSERT_EQ(model.n_rounds_fitted(), 45);
        // The traces are compared exactly. A score that followed the wrong leaf in any round would
        // stay wrong from then on and separate the two from that round.
        EXPECT_EQ(model.train_score_trace_, model.validation_score_trace_);
    }
}

// A regressor whose gradients on the full training set turn to NaN at the first
// refit, so that the resampling result of that refit is rejected.
class NanAtRefit : public VantrelRegressor {
public:
    NanAtRefit(VantrelConfig cfg, Eigen::Index n_train) : VantrelRegressor(std::move(cfg)), n_train_(n_train) {}
    // The call is recognised by the length of y: one with n_train_ entries is on the full training
    // set, while the rounds' own gradients must be on a set of another size for this to single out
    // the refit. After one poisoned answer the class behaves as its base does.
    Vector negative_gradient(const Vector& y, const Vector& raw) const override {
        Vector g = VantrelRegressor::negative_gradient(y, raw);
        if (y.size() == n_train_ && !poisoned_) {
            poisoned_ = true;
            g.setConstant(kNaN);
        }
        return g;
    }

private:
    Eigen::Index n_train_;
    // It must be mutable because the overridden method is const. It makes the NaN a one-time
    // event, and since it is not reset, an object can serve only one such fit.
    mutable bool poisoned_ = false;
};

// Three fits with the same seed are compared: one whose only refit is rejected, one without refits
// and one with an accepted refit. The first two must predict the same bit for bit.
TEST(Boosting, RejectedRefitKeepsThePreviousResampledSet) {
    const Matrix X = mixed_matrix(400, 22);
    const Vector y = mixed_target(X, false);
    VantrelConfig cfg;
    cfg.n_rounds = 30;
    cfg.refit_interval = 20;
    // With the guard on, a refit could be turned down for its noise as well, and the test could
    // pass for the wrong reason.
    cfg.noise_guard = false;  // only the NaN may reject the refit
    NanAtRefit poisoned(cfg, X.rows());
    poisoned.fit_boosting(X, y);

    // Without any refit the rounds after 20 fit the same set, so the ensembles agree.
    cfg.refit_interval = 0;
    VantrelRegressor never_refitted(cfg);
    never_refitted.fit_boosting(X, y);
    EXPECT_EQ(poisoned.predict_raw(X), never_refitted.predict_raw(X));

    // A refit that is accepted changes the later trees.
    cfg.refit_interval = 20;
    VantrelRegressor refitted(cfg);
    refitted.fit_boosting(X, y);
    // This is the control: if an accepted refit changed nothing, the equality above would say
    // nothing about the rejection.
    EXPECT_NE(refitted.predict_raw(X), never_refitted.predict_raw(X));
}

// A refit that moves to the next block and is then rejected keeps the old
// resampled set, detached from the old block's row indices: its codes come from
// its own rows, so the trees match a fit that never left the first resample.
TEST(Boosting, RejectedRefitAfterBlockChangeKeepsTheOldSet) {
    const Matrix X = mixed_matrix(1000, 23);
    const Vector y = mixed_target(X, false);
    VantrelConfig cfg;
    // With 15 rounds and an interval of 10, the one refit falls at round 10 and moves from block 0
    // to block 1.
    cfg.n_rounds = 15;
    cfg.refit_interval = 10;
    cfg.sample_block_n = 300;
    cfg.auto_expand = false;  // only real rows, whose codes could be gathered by index
    // The training set is now a block, so the gradients to poison have 300 entries, not the 1000
    // rows of X.
    NanAtRefit poisoned(cfg, 300);
    poisoned.fit_boosting(X, y);

    cfg.refit_interval = 0;
    VantrelRegressor never_refitted(cfg);
    never_refitted.fit_boosting(X, y);
    // If the kept set still looked up its codes by row index, those indices would now point into
    // the second block, and the last five trees would differ.
    EXPECT_EQ(poisoned.predict_raw(X), never_refitted.predict_raw(X));
    // The training set did move on to the second block.
    EXPECT_FALSE(poisoned.binned_train == never_refitted.binned_train);
}

// ---------------------------------------------------------------------------
// Continued fits (fit_more).

// Inputs of the continuation cases: mixed_matrix with, as asked, a sixth
// column of category codes 0..4 that moves the target, NaN cells in two
// columns, and row weights. `classes` 1 is regression, 2 binary, 3 three
// classes.
struct ContinuedInputs {
    Matrix X;
    Vector y;
    // This stays empty when no weights are asked for, and an empty vector is what the fits take as
    // unweighted.
    Vector w;
    std::vector<int> categorical;
};

// The target is computed from the complete matrix first, then the category effect is added, and
// only then are cells set to NaN. In any other order the NaN would spread into the targets.
ContinuedInputs continued_inputs(int n, int classes, bool categorical, bool missing, bool weights) {
    ContinuedInputs in;
    const Matrix base = mixed_matrix(n, 41);
    in.X = Matrix(n, categorical ? 6 : 5);
    in.X.leftCols(5) = base;
    Vector v = mixed_target(base, false);
    if (categorical) {
        // The categories come from their own generator, so the first five columns are identical
        // with and without the sixth.
        zolbin::Pcg64 rng = zolbin::pcg64_from_signed(43);
        for (int r = 0; r < n; ++r) {
            in.X(r, 5) = std::floor(5.0 * zolbin::uniform01(rng));
            // Only code 2 raises the target. It sits in the middle of the code range, so a single
            // cut in numeric order cannot separate it from the rest.
            v[r] += in.X(r, 5) == 2.0 ? 1.0 : 0.0;
        }
        in.categorical = {5};
    }
    if (missing) {
        // The two patterns have different steps and starts, so most affected rows lose one cell,
        // while a row such as 81 loses both.
        for (int r = 0; r < n; r += 9) in.X(r, 0) = kNaN;
        for (int r = 4; r < n; r += 11) in.X(r, 4) = kNaN;
    }
    // One continuous signal serves all three tasks. A value of 0.5 stays 0.5 for regression,
    // becomes 1 for two classes because it exceeds 0.4, and 1 for three classes because it lies
    // between 0.2 and 1.2.
    in.y = v.unaryExpr([classes](double t) {
        if (classes == 1) return t;
        if (classes == 2) return t > 0.4 ? 1.0 : 0.0;
        return t > 1.2 ? 2.0 : (t > 0.2 ? 1.0 : 0.0);
    });
    if (weights) in.w = Vector::LinSpaced(n, 0.25, 2.0);
    return in;
}

// The settings of `model` with n_rounds rounds.
VantrelConfig with_rounds(const vantrel::VantrelBase& model, int n_rounds) {
    // Starting from the model's own configuration keeps all other settings equal, which matters
    // because a continued fit refuses most changes.
    VantrelConfig cfg = model.config;
    cfg.n_rounds = n_rounds;
    return cfg;
}

// Everything the model stores, as bytes: comparing them compares trees,
// base scores, bin edges, category map and settings bit for bit.
std::string stored(const vantrel::VantrelBase& model) { return vantrel::serialize_model(model); }

// Each case trains one model in a single run and another in stages up to the same round count,
// then compares their stored bytes. Steps of 0, 10, 25 mean a fit of no rounds, a continuation to
// 10 and another to 25: the numbers are totals, not additions.
TEST(Boosting, ContinuedDirectFitIsBitForBitOneLongerFit) {
    // The direct mode rebuilds the running scores from the ensemble held; the
    // sums are the same terms in the same order, so every later tree, score
    // trace and prediction is the longer fit's.
    struct Case {
        const char* name;
        int classes;
        bool categorical, missing, weights;
        int sample_block_n;
        int early_stopping;  // 0 off, 1 held-out rows, 2 the training rows
        double target_factor;  // far from 1: the targets are rescaled inside
        std::vector<int> steps;  // rounds after each fit, the last the longer fit's
    };
    const std::vector<Case> cases = {
        {"regression", 1, false, false, false, -1, 0, 1.0, {12, 30}},
        {"regression with categories, NaN, weights", 1, true, true, true, -1, 0, 1.0, {12, 30}},
        {"binary with categories, NaN, weights", 2, true, true, true, -1, 0, 1.0, {12, 30}},
        {"three classes with categories, NaN, weights", 3, true, true, true, -1, 0, 1.0, {12, 30}},
        {"from zero rounds, then twice more", 1, false, true, false, -1, 0, 1.0, {0, 10, 25}},
        {"block mode", 2, false, false, true, 150, 0, 1.0, {12, 30}},
        {"rescaled targets", 1, false, true, true, -1, 0, 1e300, {12, 30}},
        {"early stopping on held-out rows", 1, true, true, true, -1, 1, 1.0, {12, 30}},
        {"three classes, early stopping on held-out rows", 3, false, true, false, -1, 1, 1.0, {12, 30}},
        {"early stopping on the training rows", 2, false, false, true, -1, 2, 1.0, {12, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContinuedInputs in = continued_inputs(400, c.classes, c.categorical, c.missing, c.weights);
        // The factor applies to regression only, because class codes must stay whole numbers. At
        // 1e300 the squares of the targets would overflow, so the continuation also has to get the
        // rescaling right.
        if (c.classes == 1) in.y *= c.target_factor;
        // The first 100 rows are held out and the other 300 are trained on, so in block mode the
        // 300 rows hold two blocks of 150.
        const Matrix X_val = in.X.topRows(100);
        const Vector y_val = in.y.head(100);
        const Matrix X = in.X.bottomRows(300);
        const Vector y = in.y.tail(300);
        const Vector w = c.weights ? Vector(in.w.tail(300)) : Vector();
        VantrelConfig cfg = direct_config(c.steps.back());
        cfg.sample_block_n = c.sample_block_n;
        // The lambda captures cfg by reference and writes the round count into it, so each model
        // is built from whichever count was passed last.
        const auto make = [&](int n_rounds) {
            cfg.n_rounds = n_rounds;
            auto model = make_model(c.classes > 1, cfg);
            model->early_stopping.enabled = c.early_stopping > 0;
            model->early_stopping.n_iter_no_change = 1000;  // no stop: every round is compared
            // For setting 2 no validation data is given, and early stopping then scores the
            // training rows.
            if (c.early_stopping == 1) {
                model->early_stopping.X = X_val;
                model->early_stopping.y = y_val;
            }
            return model;
        };
        const auto longer = make(c.steps.back());
        longer->fit_boosting(X, y, w, in.categorical);
        const auto continued = make(c.steps.front());
        continued->fit_boosting(X, y, w, in.categorical);
        for (std::size_t i = 1; i < c.steps.size(); ++i) {
            // with_rounds reads the configuration of the model being continued, so each stage
            // differs from the one before only in its round total.
            continued->fit_more(X, y, with_rounds(*continued, c.steps[i]), w, in.categorical);
        }
        ASSERT_EQ(continued->n_rounds_fitted(), c.steps.back());
        EXPECT_EQ(stored(*continued), stored(*longer));
        EXPECT_TRUE(same_bits(Vector(continued->outputs_from_trees(X_val, -1).reshaped()),
                              Vector(longer->outputs_from_trees(X_val, -1).reshaped())));
        EXPECT_EQ(continued->train_score_trace_, longer->train_score_trace_);
        EXPECT_EQ(continued->validation_score_trace_, longer->validation_score_trace_);
        if (c.early_stopping > 0) {
            // A trace has one entry more than there are rounds, because it starts with the score
            // before the first one: 30 rounds give 31 entries. A continuation that recorded its
            // starting score again would have 32.
            EXPECT_EQ(continued->train_score_trace_.size(), c.steps.back() + 1u);
        }

        // A model loaded from its stored form continues the same way (the
        // score traces are not stored, so only without early stopping).
        if (c.early_stopping == 0) {
            const auto first = make(c.steps[0]);
            first->fit_boosting(X, y, w, in.categorical);
            const auto loaded = make(0);
            vantrel::deserialize_model(stored(*first), *loaded);
            loaded->fit_more(X, y, with_rounds(*loaded, c.steps.back()), w, in.categorical);
            EXPECT_EQ(stored(*loaded), stored(*longer));
        }
    }
}

TEST(Boosting, ContinuingAFitThatEarlyStoppingEndedAddsNoRound) {
    // The rule has already said stop, as it would in the longer fit.
    for (const int classes : {1, 3}) {
        SCOPED_TRACE(classes);
        const ContinuedInputs in = continued_inputs(300, classes, false, false, false);
        VantrelConfig cfg = direct_config(20);
        const auto model = make_model(classes > 1, cfg);
        model->early_stopping.enabled = true;
        model->early_stopping.n_iter_no_change = 2;
        // A round counts as an improvement only if it beats the tolerance, and a gain of 10 is out
        // of reach here. With a patience of 2 the fit therefore ends after 2 of its 20 rounds.
        model->early_stopping.tol = 10.0;  // no round improves by that much
        model->fit_boosting(in.X, in.y);
        ASSERT_EQ(model->n_rounds_fitted(), 2);
        const std::string before = stored(*model);
        const std::vector<double> trace = model->train_score_trace_;
        model->fit_more(in.X, in.y, with_rounds(*model, 40));
        EXPECT_EQ(model->n_rounds_fitted(), 2);
        EXPECT_EQ(model->train_score_trace_, trace);
        // Only the settings changed: they are the ones of the call.
        const auto expected = make_model(classes > 1, cfg);
        vantrel::deserialize_model(before, *expected);
        expected->config.n_rounds = 40;
        EXPECT_EQ(stored(*model), stored(*expected));

        // Without the traces (a loaded model) the scores start anew from the
        // ensemble, so the rounds go on until the rule stops them again.
        const auto loaded = make_model(classes > 1, cfg);
        vantrel::deserialize_model(before, *loaded);
        // The early-stopping settings are set by hand on the loaded model, so that the same rule
        // judges its new rounds.
        loaded->early_stopping = model->early_stopping;
        loaded->fit_more(in.X, in.y, with_rounds(*loaded, 40));
        // The loaded model holds 2 rounds and has no memory of having stopped, so it runs 2 more
        // before the patience is used up. Its trace has 3 entries: the score of the ensemble it
        // started from and one for each added round.
        EXPECT_EQ(loaded->n_rounds_fitted(), 4);
        EXPECT_EQ(loaded->train_score_trace_.size(), 3u);
    }
}

// Rounds at which a resampling step ran: it reports its round to the hook
// several times (between its stages), a plain round only once.
std::vector<int> resampling_rounds(const std::vector<int>& hook_rounds) {
    std::vector<int> rounds;
    for (std::size_t i = 0; i < hook_rounds.size(); ++i) {
        const int r = hook_rounds[i];
        // Three reports or more mark a resampling round. For the sequence 0, 0, 0, 1, 2 only round
        // 0 qualifies.
        const bool repeated = std::count(hook_rounds.begin(), hook_rounds.end(), r) >= 3;
        // The repeats of a round follow one another, so comparing with the last entry is enough to
        // list it once.
        if (repeated && (rounds.empty() || rounds.back() != r)) rounds.push_back(r);
    }
    return rounds;
}

TEST(Boosting, ContinuedResampledFitResamplesAtItsStartAndKeepsTheEarlierTrees) {
    // The geometry model and the last resampled set are gone after a fit, so
    // the continuation resamples at its first round and refits every
    // refit_interval rounds from there (here 25, 45, 65; one longer fit: 40,
    // 60). The earlier trees stay; equal inputs give equal models.
    struct Case {
        const char* name;
        int classes;
        bool categorical, missing, weights;
    };
    const std::vector<Case> cases = {
        {"regression", 1, false, false, false},
        {"binary with categories, NaN, weights", 2, true, true, true},
        {"three classes with NaN, weights", 3, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ContinuedInputs in = continued_inputs(300, c.classes, c.categorical, c.missing, c.weights);
        VantrelConfig cfg;
        // The first fit covers rounds 0 to 24 and so resamples at 0 and 20. The continuation runs
        // to 69 and resamples at 25, 45 and 65; the next one would fall at 85.
        cfg.n_rounds = 25;
        cfg.refit_interval = 20;
        cfg.noise_guard = false;  // every refit resamples
        const auto model = make_model(c.classes > 1, cfg);
        std::vector<int> hook_rounds;
        // The hook holds a reference to the local vector, so the vector has to live through both
        // fits of this model. It is emptied between them to keep their rounds apart.
        model->round_hook = [&hook_rounds](int round, int) { hook_rounds.push_back(round); };
        model->fit_boosting(in.X, in.y, in.w, in.categorical);
        EXPECT_EQ(resampling_rounds(hook_rounds), (std::vector<int>{0, 20}));
        const std::vector<vantrel::VantrelBase::WeakLearner> earlier = model->weak_learners;
        const Matrix earlier_scores = model->outputs_from_trees(in.X, -1);
        const auto copy = make_model(c.classes > 1, cfg);
        // The second model is restored from bytes before the first goes on, so it lacks whatever
        // the first keeps in memory only. That both end up equal shows that the continuation does
        // not lean on such leftovers.
        vantrel::deserialize_model(stored(*model), *copy);

        hook_rounds.clear();
        model->fit_more(in.X, in.y, with_rounds(*model, 70), in.w, in.categorical);
        EXPECT_EQ(resampling_rounds(hook_rounds), (std::vector<int>{25, 45, 65}));
        ASSERT_EQ(model->n_rounds_fitted(), 70);
        for (std::size_t t = 0; t < earlier.size(); ++t) {
            // The trees added later must not alter those already there, so each earlier one is
            // compared node by node.
            EXPECT_TRUE(same_nodes(model->weak_learners[t].tree, earlier[t].tree)) << "tree " << t;
        }
        // The rounds added learn: the training loss falls.
        const Matrix scores = model->outputs_from_trees(in.X, -1);
        // Both losses use the same function on the same rows, with the scores saved before the
        // continuation as the baseline.
        EXPECT_LT(model->mean_loss(in.y, scores, nullptr), model->mean_loss(in.y, earlier_scores, nullptr));

        copy->fit_more(in.X, in.y, with_rounds(*copy, 70), in.w, in.categorical);
        EXPECT_EQ(stored(*copy), stored(*model));
    }
}

TEST(Boosting, ContinuedResampledFitTrainsOnTheBlockOfOneLongerFit) {
    // Refits at rounds 10, 20, 30 move through blocks 1, 2 and a new pass
    // (seed 43); a continuation from n1 starts on the block a longer fit is
    // on after its refit at n1, and moves at every refit of its own.
    const Matrix X = mixed_matrix(1000, 21);
    const Vector y = mixed_target(X, false);
    struct Case {
        int n1, n2;
        int seed;   // permutation of the final block
        int block;  // its position in that permutation
    };
    // A fit of 20 rounds refits only at 10 and ends on block 1, but a longer one would refit at
    // 20, so the continuation starts on block 2. From 15 it starts on block 1 and moves to block 2
    // at its own refit at 25. From 5 it starts on block 0, and its next refit, at 15, lies beyond
    // the 12 rounds.
    const std::vector<Case> cases = {{20, 25, 42, 2}, {20, 35, 43, 0}, {15, 30, 42, 2}, {5, 12, 42, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.n1) + " then " + std::to_string(c.n2) + " rounds");
        VantrelConfig cfg;
        cfg.n_rounds = c.n1;
        cfg.refit_interval = 10;
        cfg.sample_block_n = 300;
        VantrelRegressor model(cfg);
        model.fit_boosting(X, y);
        // The second total counts from the first round of the first fit, so 20 then 25 adds only 5
        // rounds.
        model.fit_more(X, y, with_rounds(model, c.n2));
        const std::vector<int> perm = reference_permutation(1000, c.seed);
        Matrix block(300, X.cols());
        for (int i = 0; i < 300; ++i) block.row(i) = X.row(perm[static_cast<std::size_t>(300 * c.block + i)]);
        EXPECT_TRUE(model.binned_train == model.binner.transform(block));
        EXPECT_EQ(model.n_rounds_fitted(), c.n2);
    }
}

TEST(Boosting, ContinuationRefusesChangedSettingsAndOtherInputs) {
    // Each refusal comes before anything changes.
    struct Case {
        const char* name;
        int classes;  // of the model continued
        // The callback may change the settings of the call, its inputs, or both. It runs after the
        // first fit, so the model has been trained on the unspoiled data.
        std::function<void(VantrelConfig&, ContinuedInputs&)> change;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"fewer rounds", 1, [](VantrelConfig& c, ContinuedInputs&) { c.n_rounds = 7; },
         "n_rounds = 7 is below the 8 rounds the model holds; a continued fit only adds rounds"},
        {"other bins", 1, [](VantrelConfig& c, ContinuedInputs&) { c.n_bins = 32; },
         "n_bins cannot change when a fit is continued (64 before, 32 now); only n_rounds, learning_rate, "
         "max_depth, min_samples_leaf and n_jobs can"},
        {"other seed", 2, [](VantrelConfig& c, ContinuedInputs&) { c.random_state = 7; },
         "random_state cannot change when a fit is continued (42 before, 7 now); only n_rounds, learning_rate, "
         "max_depth, min_samples_leaf and n_jobs can"},
        {"other mode", 1, [](VantrelConfig& c, ContinuedInputs&) { c.d_geom_threshold = 0; },
         "d_geom_threshold cannot change when a fit is continued (100 before, 0 now); only n_rounds, "
         "learning_rate, max_depth, min_samples_leaf and n_jobs can"},
        {"other reduction", 1, [](VantrelConfig& c, ContinuedInputs&) { c.reduce_method = "stratified"; },
         "reduce_method cannot change when a fit is continued (variance before, stratified now); only n_rounds, "
         "learning_rate, max_depth, min_samples_leaf and n_jobs can"},
        {"other switch", 1, [](VantrelConfig& c, ContinuedInputs&) { c.auto_expand = false; },
         "auto_expand cannot change when a fit is continued (true before, false now); only n_rounds, "
         "learning_rate, max_depth, min_samples_leaf and n_jobs can"},
        {"other columns", 1, [](VantrelConfig&, ContinuedInputs& in) { in.X.conservativeResize(Eigen::NoChange, 5); },
         "X has 5 columns but the fit continued had 6"},
        {"no categorical column", 1, [](VantrelConfig&, ContinuedInputs& in) { in.categorical.clear(); },
         "categorical_features differ from those of the fit continued"},
        {"another categorical column", 2, [](VantrelConfig&, ContinuedInputs& in) { in.categorical = {5, 2}; },
         "categorical_features differ from those of the fit continued"},
        {"unseen category", 1, [](VantrelConfig&, ContinuedInputs& in) { in.X(3, 5) = 9.0; },
         "categorical column 5 holds the code 9, which the fit continued did not see"},
        {"three classes for a binary model", 2,
         [](VantrelConfig&, ContinuedInputs& in) { in.y[0] = 2.0; }, "y holds 3 classes but the fit continued had 2 classes"},
        {"two classes for a three-class model", 3,
         [](VantrelConfig&, ContinuedInputs& in) { in.y = (in.y.array() > 0.5).cast<double>(); },
         "y holds 2 classes but the fit continued had 3 classes"},
        {"short y", 1, [](VantrelConfig&, ContinuedInputs& in) { in.y.conservativeResize(in.y.size() - 1); },
         "y has 99 entries but X has 100 rows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The category column is always present, so the matrix has 6 columns and the cases about
        // columns and codes have something to alter.
        ContinuedInputs in = continued_inputs(100, c.classes, true, false, false);
        const auto model = make_model(c.classes > 1, direct_config(8));
        model->fit_boosting(in.X, in.y, in.w, in.categorical);
        const std::string before = stored(*model);
        // 20 rounds are a valid request for a model holding 8, so the change made by the case is
        // the only reason to refuse.
        VantrelConfig settings = with_rounds(*model, 20);
        c.change(settings, in);
        expect_throw_message<std::invalid_argument>(
            [&] { model->fit_more(in.X, in.y, settings, in.w, in.categorical); }, c.message);
        // The stored bytes include the settings, so this also shows that a refused call does not
        // leave its configuration behind.
        EXPECT_EQ(stored(*model), before);
    }
    VantrelRegressor unfitted(direct_config(8));
    const ContinuedInputs in = continued_inputs(100, 1, false, false, false);
    // A model without a fit is a wrong state rather than a wrong argument, hence the different
    // exception type.
    expect_throw_message<std::runtime_error>([&] { unfitted.fit_more(in.X, in.y, direct_config(9)); },
                                             "Model not fitted");
}

TEST(Boosting, ContinuationTakesTheSettingsOfTheRoundsItAdds) {
    // learning_rate, max_depth and min_samples_leaf shape the trees added,
    // n_jobs nothing; the model keeps the settings of the call. As many
    // rounds as held add nothing.
    const ContinuedInputs in = continued_inputs(200, 1, false, false, false);
    VantrelRegressor model(direct_config(10));
    model.fit_boosting(in.X, in.y);
    VantrelConfig same = with_rounds(model, 10);
    // n_jobs is one of the settings that may change, and it has no influence on the trees.
    same.n_jobs = 1;
    const std::string before = stored(model);
    model.fit_more(in.X, in.y, same);
    // The call stored its own n_jobs of 1 in the model, and the stored bytes include it. It is put
    // back by hand so that the comparison covers the rest.
    model.config.n_jobs = -1;
    EXPECT_EQ(stored(model), before);

    VantrelConfig settings = with_rounds(model, 16);
    settings.learning_rate = 0.05;
    settings.max_depth = 1;
    settings.min_samples_leaf = 40;
    settings.n_jobs = 2;
    model.fit_more(in.X, in.y, settings);
    ASSERT_EQ(model.n_rounds_fitted(), 16);
    EXPECT_EQ(model.config.learning_rate, 0.05);
    EXPECT_EQ(model.config.n_jobs, 2);
    for (int t = 0; t < 16; ++t) {
        const auto& learner = model.weak_learners[static_cast<std::size_t>(t)];
        // Each learner keeps the learning rate it was trained with. If prediction used the one in
        // the configuration instead, raising the total to 16 would also rescale the first 10
        // trees.
        EXPECT_EQ(learner.learning_rate, t < 10 ? 0.2 : 0.05) << t;
        if (t >= 10) {
            // Depth 1 allows a single split and so at most 2 leaves, which shows that the new
            // depth reached the added trees.
            EXPECT_LE(learner.tree.leaf_values().size(), 2u) << t;
        }
    }
}

// The interruption comes at round 15, after the continuation from round 10 has already added
// trees. The model must then match its state before the call, in its stored bytes as well as in
// its training codes and traces.
TEST(Boosting, AFailedOrInterruptedContinuationLeavesTheModelAsItWas) {
    // The hook throws part-way through the rounds added, in both modes, also
    // while the ensemble works on rescaled targets.
    struct Case {
        const char* name;
        int classes;
        int d_geom_threshold;
        double target_factor;
    };
    const std::vector<Case> cases = {
        {"direct", 1, 100, 1.0},          {"direct, rescaled targets", 1, 100, 1e300},
        {"resampled", 2, 0, 1.0},         {"resampled, rescaled targets", 1, 0, 1e-300},
        {"three classes resampled", 3, 0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContinuedInputs in = continued_inputs(200, c.classes, false, true, false);
        // The regression factors 1e300 and 1e-300 make the fit work in another scale internally.
        // Stopping there must not leave the earlier trees or the base score in that scale.
        if (c.classes == 1) in.y *= c.target_factor;
        VantrelConfig cfg = direct_config(10);
        cfg.d_geom_threshold = c.d_geom_threshold;
        // In the resampling cases a continuation from 10 refits there and again at 14, so by round
        // 15 the resampled set has been replaced more than once.
        cfg.refit_interval = 4;
        const auto model = make_model(c.classes > 1, cfg);
        model->fit_boosting(in.X, in.y);
        const std::string before = stored(*model);
        // Scores, codes and the rho trace are saved separately, because equal stored bytes alone
        // do not prove that the state held in memory was restored.
        const Matrix scores = model->outputs_from_trees(in.X, -1);
        const zolbin::BinMatrix codes = model->binned_train;
        const std::vector<double> rho = model->rho_trace();
        model->round_hook = [](int round, int) {
            // The exception is thrown from inside the fit's own loop, and the same one has to
            // reach the caller with its message unchanged.
            if (round == 15) throw std::runtime_error("interrupted");
        };
        expect_throw_message<std::runtime_error>([&] { model->fit_more(in.X, in.y, with_rounds(*model, 30)); },
                                                 "interrupted");
        EXPECT_EQ(stored(*model), before);
        // The settings of the failed call must not stick: the configuration still asks for 10
        // rounds, not 30.
        EXPECT_EQ(model->config.n_rounds, 10);
        // The scores are compared bit by bit, so a restore that scaled the trees there and back
        // with a rounding error would not pass.
        EXPECT_TRUE(same_bits(Vector(model->outputs_from_trees(in.X, -1).reshaped()), Vector(scores.reshaped())));
        EXPECT_TRUE(model->binned_train == codes);
        EXPECT_EQ(model->rho_trace(), rho);
    }
}
}  // namespace
