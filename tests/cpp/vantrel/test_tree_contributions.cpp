// Explanations read off the trees: TreeSHAP contributions against an
// exhaustive Shapley computation over column subsets, leaf indices against
// the trees' own routing, partial dependence against the same expectation,
// and the same results for any thread count.
#include <cmath>
#include <cstring>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "vantrel/leaf_indices.h"
#include "vantrel/partial_dependence.h"
#include "vantrel/tree_contributions.h"
#include "vantrel/vantrel.h"

namespace {

using vantrel::VantrelBase;
using vantrel::VantrelClassifier;
using vantrel::VantrelRegressor;
using vantrel::testing::direct_config;
using vantrel::testing::expect_throw_message;
using vantrel::testing::kNaN;
using vantrel::testing::pcg_uniform01_matrix;
using zolbin::Matrix;
using zolbin::Tree;
using zolbin::TreeNode;
using zolbin::Vector;

// ---- hand-built trees --------------------------------------------------------

TreeNode inner(int feature, double threshold, int left, bool missing_left = false, int category_split = -1) {
    // Siblings are stored side by side, so only the left index is given and the right child is the
    // next node. A category_split of -1 means a threshold split; otherwise it indexes the tree's
    // category_splits and the threshold is not used by reference_left.
    TreeNode n;
    n.feature = feature;
    n.threshold = threshold;
    n.left = left;
    n.right = left + 1;
    n.missing_left = missing_left;
    n.category_split = category_split;
    return n;
}

// The cover is the training weight that reached the leaf. It does not change where a row goes,
// only how columns left open are averaged.
TreeNode leaf(double value, double cover) {
    TreeNode n;
    n.is_leaf = true;
    n.value = value;
    n.cover = cover;
    return n;
}

// A fitted tree of `nodes` (children after their parent), leaf ids in node
// order and inner covers summed from the leaves, as a fit leaves them.
Tree tree_of(std::vector<TreeNode> nodes, int d, std::vector<zolbin::CategorySplit> splits = {}) {
    Tree t;
    int leaves = 0;
    for (TreeNode& n : nodes) {
        if (n.is_leaf) n.leaf_id = leaves++;
    }
    // Runs backwards so that both children have their covers before the parent adds them, which is
    // why children must come after their parent. In the first hand-built tree, node 3 gets 4 + 6 =
    // 10, node 1 gets 10 + 5 = 15, node 2 gets 3 + 2 = 5 and the root 20.
    for (std::size_t i = nodes.size(); i-- > 0;) {
        if (!nodes[i].is_leaf) {
            nodes[i].cover = nodes[static_cast<std::size_t>(nodes[i].left)].cover +
                             nodes[static_cast<std::size_t>(nodes[i].right)].cover;
        }
    }
    t.nodes = std::move(nodes);
    t.category_splits = std::move(splits);
    t.n_features = d;
    t.n_leaves = leaves;
    t.fitted = true;
    return t;
}

// The plain data of one model, read by both sides of each comparison: model_of turns it into a
// real model, and coalition_value works straight from it.
struct HandModel {
    const char* name;
    std::vector<Tree> trees;  // learner order: round major, classes within a round
    // One learning rate per tree, at the same index.
    std::vector<double> rates;
    std::vector<double> base;  // one base score, or one per class (K >= 3)
    Matrix rows;               // rows to explain, d = 3 columns
};

// Sets by hand the state that the explanation functions read, without running a fit. The model and
// each learner map columns 0, 1, 2 to themselves, so a feature number in a tree is also the column
// of X.
VantrelRegressor model_of(const HandModel& h) {
    VantrelRegressor m{vantrel::VantrelConfig()};
    m.fitted = true;
    m.feature_indices = {0, 1, 2};
    // A single base score and the per-class ones live in different members, and the size of base
    // decides which is filled.
    if (h.base.size() == 1) {
        m.base_score = h.base[0];
    } else {
        m.class_base_scores = h.base;
    }
    for (std::size_t t = 0; t < h.trees.size(); ++t) {
        m.weak_learners.push_back({h.trees[t], {0, 1, 2}, h.rates[t]});
    }
    // The learners were pushed in directly, so the model has to be told before it is used.
    m.ensemble_changed();
    return m;
}

// Each inner list must hold at least three values; its first three become the columns.
Matrix rows_of(const std::vector<std::vector<double>>& rows) {
    Matrix X(static_cast<Eigen::Index>(rows.size()), 3);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (int j = 0; j < 3; ++j) X(static_cast<Eigen::Index>(r), j) = rows[r][static_cast<std::size_t>(j)];
    }
    return X;
}

std::vector<HandModel> hand_models() {
    // Column 0 tested twice on one path, once more on the other side.
    const Tree repeated = tree_of({inner(0, 0.5, 1), inner(1, 0.3, 3), inner(2, 0.7, 5), inner(0, 0.2, 7),
                                   leaf(4.0, 5), leaf(-1.0, 3), leaf(0.5, 2), leaf(2.0, 4), leaf(-3.0, 6)},
                                  3);
    // NaN goes left at the root, right below it.
    const Tree missing = tree_of({inner(1, 0.0, 1, true), inner(2, 1.0, 3), leaf(-2.0, 7), leaf(1.5, 2),
                                  leaf(3.0, 1)},
                                 3);
    // Codes 1 and 3 go left, 2 right, an unseen code or NaN the missing side (left).
    const Tree categorical = tree_of({inner(2, 0.0, 1, true, 0), inner(0, 0.4, 3), leaf(5.0, 3), leaf(-1.0, 2),
                                      leaf(2.5, 4)},
                                     3, {zolbin::CategorySplit{{1.0, 3.0}, {2.0}}});
    // A leaf without weight, and a split whose both sides weigh nothing.
    const Tree weightless = tree_of({inner(0, 0.5, 1), inner(1, 0.5, 3), leaf(1.0, 0), leaf(2.0, 3),
                                     inner(2, 0.5, 5), leaf(7.0, 0), leaf(-7.0, 0)},
                                    3);
    // No split at all, so its 0.75 belongs wholly to the base slot and no column gets a share.
    const Tree stump = tree_of({leaf(0.75, 9)}, 3);
    // In the first tree these rows end at nodes 7, 5, 4 and 6. Node 8, worth -3, is reached by
    // none of them and enters only through the covers.
    const Matrix plain = rows_of({{0.1, 0.2, 0.9}, {0.6, 0.9, 0.1}, {0.3, 0.8, 0.8}, {0.9, 0.1, 0.75}});
    // In three_classes the six trees are two rounds of three, so class 0 owns trees 0 and 3, class
    // 1 trees 1 and 4, class 2 trees 2 and 5. In categories the codes 8 and NaN are in neither
    // list and take the missing side. In weightless_sides the last two rows land on a leaf of
    // cover 0.
    return {
        {"repeated_column", {repeated}, {0.5}, {0.25}, plain},
        {"missing_values", {missing, repeated}, {0.3, 0.1}, {-1.0},
         rows_of({{0.1, kNaN, 0.5}, {kNaN, 2.0, kNaN}, {0.7, -1.0, 3.0}})},
        {"categories", {categorical, repeated}, {1.0, 0.5}, {0.0},
         rows_of({{0.1, 0.2, 1.0}, {0.6, 0.9, 2.0}, {0.3, 0.8, 3.0}, {0.9, 0.1, 8.0}, {0.2, 0.4, kNaN}})},
        {"weightless_sides", {weightless}, {1.0}, {0.5},
         rows_of({{0.1, 0.2, 0.3}, {0.9, 0.2, 0.3}, {0.9, 0.2, 0.9}})},
        {"single_leaf", {stump, repeated}, {1.0, 0.2}, {0.1}, plain},
        {"three_classes", {repeated, categorical, missing, missing, stump, repeated}, {0.5, 0.5, 0.5, 0.2, 0.2, 0.2},
         {0.1, -0.2, 0.3}, rows_of({{0.1, 0.2, 1.0}, {0.6, kNaN, 2.0}, {0.3, 0.8, 5.0}})},
    };
}

// ---- the reference: the path-dependent expectation and exhaustive Shapley ----

// Whether a node sends x left, written out from the routing rules.
bool reference_left(const Tree& t, const TreeNode& n, double x) {
    // The code is looked up by exact equality. NaN equals nothing, so it falls through both loops
    // to missing_left just as an unseen code does.
    if (n.category_split >= 0) {
        const zolbin::CategorySplit& s = t.category_splits[static_cast<std::size_t>(n.category_split)];
        for (double c : s.left) {
            if (c == x) return true;
        }
        for (double c : s.right) {
            if (c == x) return false;
        }
        return n.missing_left;
    }
    // A value equal to the threshold goes left. NaN needs its own branch, since NaN <= threshold
    // is false and would send it right whatever missing_left says.
    return std::isnan(x) ? n.missing_left : x <= n.threshold;
}

// The tree's value with the columns in `known` (bit j: column j) taken from
// x and the others integrated out by the covers of each split's sides.
double conditional_value(const Tree& t, int index, const double* x, unsigned known) {
    const TreeNode& n = t.nodes[static_cast<std::size_t>(index)];
    if (n.is_leaf) return n.value;
    if ((known >> n.feature) & 1U) {
        return conditional_value(t, reference_left(t, n, x[n.feature]) ? n.left : n.right, x, known);
    }
    const double cl = t.nodes[static_cast<std::size_t>(n.left)].cover;
    const double cr = t.nodes[static_cast<std::size_t>(n.right)].cover;
    // A split that no weight reached has cover 0, and dividing by it would give NaN; its sides
    // count half each instead.
    const double wl = n.cover > 0 ? cl / n.cover : 0.5;
    const double wr = n.cover > 0 ? cr / n.cover : 0.5;
    return wl * conditional_value(t, n.left, x, known) + wr * conditional_value(t, n.right, x, known);
}

// The score of one output when only the columns in `known` are given: its base score plus its
// trees' conditional values times their rates.
double coalition_value(const HandModel& h, int output, const double* x, unsigned known) {
    const int k = static_cast<int>(h.base.size());
    double v = h.base[static_cast<std::size_t>(output)];
    // Trees of one output lie K apart, so output 1 of three starts at tree 1 and goes on to tree
    // 4. With a single output the step is 1 and all trees count.
    for (std::size_t t = static_cast<std::size_t>(output); t < h.trees.size(); t += static_cast<std::size_t>(k)) {
        v += h.rates[t] * conditional_value(h.trees[t], 0, x, known);
    }
    return v;
}

// 0! must be 1, as the weights for the empty set and for the set of all other columns use it.
double factorial(int n) { return n <= 1 ? 1.0 : n * factorial(n - 1); }

// Shapley value of every column of x for one output, then v(empty set).
std::vector<double> exhaustive_shapley(const HandModel& h, int output, const double* x) {
    const int d = 3;
    std::vector<double> phi(d + 1, 0.0);
    for (int j = 0; j < d; ++j) {
        for (unsigned s = 0; s < (1U << d); ++s) {
            // Only subsets without column j count, since the term is what adding j changes. That
            // leaves 4 of the 8.
            if ((s >> j) & 1U) continue;
            const int size = __builtin_popcount(s);
            // For d = 3 the weights are 1/3 for the empty set, 1/6 for each of the two single
            // columns and 1/3 for the pair, which add up to 1. The values of all columns plus the
            // last slot therefore sum to the score with every column known.
            const double weight = factorial(size) * factorial(d - size - 1) / factorial(d);
            phi[static_cast<std::size_t>(j)] +=
                weight * (coalition_value(h, output, x, s | (1U << j)) - coalition_value(h, output, x, s));
        }
    }
    // Nothing known, so each tree gives its cover-weighted mean. For the first model that is 8/20
    // = 0.4, and 0.25 + 0.5 * 0.4 = 0.45.
    phi[d] = coalition_value(h, output, x, 0);
    return phi;
}

// Compares bytes, so 0 and -0 differ. The shapes are checked first, which keeps memcmp within both
// buffers.
bool same_bits_all(const Matrix& a, const Matrix& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}

// ---- covers -------------------------------------------------------------------

// In direct mode the trees grow on the training rows themselves, so each
// leaf's cover is the weight of the rows routed to it, and the root's all of it.
TEST(Covers, AreTheTrainingWeightThroughEachNode) {
    const Matrix X = pcg_uniform01_matrix(200, 3, 11);
    const Vector y = 2.0 * X.col(0) - X.col(1);
    Vector w(X.rows());
    // Weights 0, 1, 2, 3 in turn, so a quarter of the rows must add nothing to any cover.
    for (Eigen::Index r = 0; r < X.rows(); ++r) w[r] = static_cast<double>(r % 4);
    for (bool weighted : {false, true}) {
        SCOPED_TRACE(weighted ? "weighted" : "unweighted");
        VantrelRegressor m(direct_config(4));
        // An empty vector stands for no weights.
        m.fit_boosting(X, y, weighted ? w : Vector());
        for (const VantrelBase::WeakLearner& learner : m.weak_learners) {
            const Tree& t = learner.tree;
            // apply gives leaf ids, not node indices, which is why `through` has n_leaves entries
            // and is read by leaf_id below.
            const zolbin::IntVector leaf = t.apply(X);
            std::vector<double> through(static_cast<std::size_t>(t.n_leaves), 0.0);
            for (Eigen::Index r = 0; r < X.rows(); ++r) {
                through[static_cast<std::size_t>(leaf[r])] += weighted ? w[r] : 1.0;
            }
            const double total = weighted ? w.sum() : static_cast<double>(X.rows());
            for (const TreeNode& n : t.nodes) {
                if (n.is_leaf) {
                    // Shares of the root are compared, not the covers themselves, so the check
                    // holds whatever common scale the fit puts on the weights.
                    EXPECT_NEAR(n.cover / t.nodes[0].cover, through[static_cast<std::size_t>(n.leaf_id)] / total,
                                1e-12);
                } else {
                    // Exact equality: an inner cover has to be the stored sum of its two children,
                    // without a rounding difference.
                    EXPECT_EQ(n.cover, t.nodes[static_cast<std::size_t>(n.left)].cover +
                                           t.nodes[static_cast<std::size_t>(n.right)].cover);
                }
            }
        }
    }
}

// ---- contributions ------------------------------------------------------------

TEST(TreeContributions, EqualExhaustiveShapleyValuesOnHandBuiltTrees) {
    for (const HandModel& h : hand_models()) {
        SCOPED_TRACE(h.name);
        const VantrelRegressor m = model_of(h);
        const Matrix phi = vantrel::tree_contributions(m, h.rows, 1);
        const int k = m.n_outputs();
        ASSERT_EQ(phi.rows(), h.rows.rows());
        // Each output has a block of four columns: the three features, then the value with nothing
        // known. Output c starts at column 4 * c.
        ASSERT_EQ(phi.cols(), 4 * k);
        const Matrix raw = m.predict_raw_outputs(h.rows);
        for (Eigen::Index r = 0; r < h.rows.rows(); ++r) {
            // Copied out so that the three values lie next to each other, as the reference
            // functions read them through a pointer.
            const std::vector<double> x = {h.rows(r, 0), h.rows(r, 1), h.rows(r, 2)};
            for (int c = 0; c < k; ++c) {
                const std::vector<double> expected = exhaustive_shapley(h, c, x.data());
                double sum = 0.0;
                for (int j = 0; j < 4; ++j) {
                    EXPECT_NEAR(phi(r, c * 4 + j), expected[static_cast<std::size_t>(j)], 1e-12)
                        << "row " << r << " output " << c << " column " << j;
                    sum += phi(r, c * 4 + j);
                }
                // A second check that does not use the reference code: the block must add up to
                // the model's own raw prediction.
                EXPECT_NEAR(sum, raw(r, c), 1e-12) << "row " << r << " output " << c;
            }
        }
    }
}

// A fitted model with missing cells and weights: the same bits on any number
// of threads, and each row's values summing to its raw score.
TEST(TreeContributions, SameForAnyThreadCountAndSumToTheRawScores) {
    Matrix X = pcg_uniform01_matrix(300, 4, 3);
    // Every seventh row loses one cell, and the column moves with the row: row 0 loses column 0,
    // row 7 column 3, row 14 column 2, row 21 column 1.
    for (Eigen::Index r = 0; r < X.rows(); r += 7) X(r, r % 4) = kNaN;
    Vector y(X.rows());
    Vector w(X.rows());
    for (Eigen::Index r = 0; r < X.rows(); ++r) {
        const double x0 = std::isnan(X(r, 0)) ? 0.5 : X(r, 0);
        y[r] = std::sin(6.0 * x0) + (std::isnan(X(r, 1)) ? 1.0 : X(r, 1));
        w[r] = 0.5 + static_cast<double>(r % 3);
    }
    VantrelRegressor m(direct_config(25));
    m.config.max_depth = 4;
    m.fit_boosting(X, y, w);
    const Matrix one = vantrel::tree_contributions(m, X, 1);
    for (int threads : {2, 3}) {
        const Matrix many = vantrel::tree_contributions(m, X, threads);
        EXPECT_TRUE(same_bits_all(one, many)) << threads << " threads";
    }
    const Vector raw = m.predict_raw(X);
    // The regressor has one output, so a whole row of contributions sums to one raw score. The
    // tolerance is wider than for the hand-built trees because more trees add their rounding.
    EXPECT_LT((one.rowwise().sum() - raw).cwiseAbs().maxCoeff(), 1e-9);
}

TEST(TreeContributions, RefuseModelsTheyCannotExplain) {
    const VantrelRegressor unfitted{vantrel::VantrelConfig()};
    const Matrix X = pcg_uniform01_matrix(5, 3, 1);
    expect_throw_message<std::runtime_error>([&] { (void)vantrel::tree_contributions(unfitted, X, 1); },
                                             "Model not fitted");
    HandModel h = hand_models()[0];
    VantrelRegressor m = model_of(h);
    expect_throw_message<std::invalid_argument>(
        [&] { (void)vantrel::tree_contributions(m, pcg_uniform01_matrix(5, 2, 1), 1); },
        "X has 2 columns but the model was fitted on 3");
    // Node 4 is a leaf, and a negative cover can never be a real weight. Both functions average by
    // covers, so both must refuse the model.
    m.weak_learners[0].tree.nodes[4].cover = -1.0;  // a tree stored without covers
    EXPECT_THROW((void)vantrel::tree_contributions(m, X, 1), std::invalid_argument);
    EXPECT_THROW((void)vantrel::partial_dependence(m, X.leftCols(1), {0}, 1), std::invalid_argument);
}

// ---- leaf indices -------------------------------------------------------------

TEST(LeafIndices, AreEachLearnersOwnRouting) {
    for (const HandModel& h : hand_models()) {
        SCOPED_TRACE(h.name);
        const VantrelRegressor m = model_of(h);
        for (int threads : {1, 3}) {
            const vantrel::IntMatrix leaves = vantrel::leaf_indices(m, h.rows, threads);
            // One column per learner in learner order, also with several classes. Fatal, because
            // the loop reads that many columns.
            ASSERT_EQ(leaves.cols(), static_cast<Eigen::Index>(h.trees.size()));
            for (std::size_t t = 0; t < h.trees.size(); ++t) {
                const zolbin::IntVector own = h.trees[t].apply(h.rows);
                for (Eigen::Index r = 0; r < h.rows.rows(); ++r) {
                    EXPECT_EQ(leaves(r, static_cast<Eigen::Index>(t)), own[r]) << "learner " << t << " row " << r;
                }
            }
        }
    }
}

// ---- partial dependence -------------------------------------------------------

TEST(PartialDependence, HoldsTheListedColumnsAndIntegratesTheOthersByCovers) {
    struct Case {
        std::vector<int> features;
        // Bit j stands for column j, so {2, 1} is 4 + 2 = 6. The mask has no order, but `features`
        // does.
        unsigned known;  // the same columns as bits
    };
    const Case cases[] = {{{0}, 1U}, {{2, 1}, 6U}, {{0, 1, 2}, 7U}};
    for (const HandModel& h : hand_models()) {
        const VantrelRegressor m = model_of(h);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(h.name) + ", " + std::to_string(c.known));
            Matrix grid(h.rows.rows(), static_cast<Eigen::Index>(c.features.size()));
            for (std::size_t j = 0; j < c.features.size(); ++j) {
                // Grid column j holds the values of features[j], so for {2, 1} the first grid
                // column is feature 2. Mixing up the order would change the results.
                grid.col(static_cast<Eigen::Index>(j)) = h.rows.col(c.features[j]);
            }
            const Matrix pd = vantrel::partial_dependence(m, grid, c.features, 2);
            ASSERT_EQ(pd.cols(), m.n_outputs());
            for (Eigen::Index r = 0; r < h.rows.rows(); ++r) {
                const std::vector<double> x = {h.rows(r, 0), h.rows(r, 1), h.rows(r, 2)};
                for (int o = 0; o < m.n_outputs(); ++o) {
                    // For the first model, row 0 and column 0 held at 0.1, the value is 0.25 + 0.5
                    // * 8/3 = 1.5833. With all three columns held nothing is averaged and this is
                    // the plain raw score.
                    EXPECT_NEAR(pd(r, o), coalition_value(h, o, x.data(), c.known), 1e-12);
                }
            }
        }
    }
}

TEST(PartialDependence, RefusesBadFeatureLists) {
    const VantrelRegressor m = model_of(hand_models()[0]);
    // Two columns, so the lists of two features pass the count check and fail on their entries;
    // only the list {1} fails on the count.
    const Matrix grid = pcg_uniform01_matrix(4, 2, 5);
    struct Bad {
        std::vector<int> features;
        const char* message;
    };
    const Bad bad[] = {{{0, 0}, "feature 0 is listed twice"},
                       {{0, 3}, "feature 3 is not a column of the model (0 to 2)"},
                       {{-1, 1}, "feature -1 is not a column of the model (0 to 2)"},
                       {{1}, "the grid has 2 columns but 1 features are listed"}};
    for (const Bad& b : bad) {
        expect_throw_message<std::invalid_argument>([&] { (void)vantrel::partial_dependence(m, grid, b.features, 1); },
                                                    b.message);
    }
}

}  // namespace
