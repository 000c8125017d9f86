// The prediction layout of an ensemble: whatever layout it takes, it adds
// exactly what each tree's own routing gives times its rate, in the order of
// the learners asked for; sparse deep trees do not inflate it; learners it
// cannot route are refused.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "vantrel/flat_ensemble.h"
#include "vantrel/vantrel.h"

namespace {

using vantrel::FlatEnsemble;
using vantrel::VantrelBase;
using vantrel::VantrelRegressor;
using vantrel::testing::direct_config;
using vantrel::testing::expect_throw_message;
using vantrel::testing::kNaN;
using vantrel::testing::pcg_uniform01_matrix;
using vantrel::testing::chain_tree;
using vantrel::testing::same_bits;
using zolbin::Matrix;
using zolbin::Vector;

std::vector<FlatEnsemble::Learner> learners_of(const std::vector<VantrelBase::WeakLearner>& learners) {
    std::vector<FlatEnsemble::Learner> out;
    for (const auto& l : learners) out.push_back({&l.tree, l.learning_rate});
    return out;
}

// Category codes 0, 3, 6, ..., 21 from a uniform column.
void make_categorical(Matrix& X, Eigen::Index c) {
    for (Eigen::Index r = 0; r < X.rows(); ++r) X(r, c) = 3.0 * std::floor(X(r, c) * 7.999);
}

std::size_t node_count(const std::vector<FlatEnsemble::Learner>& learners) {
    std::size_t n = 0;
    for (const auto& l : learners) n += l.tree->nodes.size();
    return n;
}

// Memory of a layout stays in proportion to the trees it lays out.
bool within_tree_memory(const FlatEnsemble& flat, const std::vector<FlatEnsemble::Learner>& learners) {
    return flat.bytes() <= 4 * sizeof(zolbin::TreeNode) * node_count(learners) + 256 * learners.size();
}

enum class Layout { Perfect, Compact, Either };

struct Shape {
    const char* name;
    int max_depth;
    int min_samples_leaf;
    int n_rows;
    Layout layout;
    bool missing = false;      // a fifth of the training cells of columns 0 and 1 are NaN
    bool categorical = false;  // column 2 holds category codes
};

TEST(FlatEnsemble, AddsEachTreesOwnLeafValueTimesItsRateInTheOrderAskedFor) {
    const std::vector<Shape> shapes = {
        {"stumps", 1, 5, 300, Layout::Perfect},
        {"depth 3", 3, 5, 300, Layout::Perfect},
        {"depth 6", 6, 2, 2000, Layout::Either},
        {"depth 12, few leaves", 12, 1, 300, Layout::Compact},
        {"depth 20", 20, 1, 1500, Layout::Compact},
        {"depth 3, missing values", 3, 5, 400, Layout::Perfect, true},
        {"depth 12, missing values", 12, 1, 400, Layout::Compact, true},
        {"depth 3, categories", 3, 5, 400, Layout::Perfect, false, true},
        {"depth 10, categories and missing values", 10, 1, 400, Layout::Compact, true, true},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.name);
        Matrix X_train = pcg_uniform01_matrix(s.n_rows, 3, 7);
        Vector y = 3.0 * X_train.col(0) - X_train.col(1).cwiseAbs2() + 0.5 * X_train.col(2);
        if (s.missing) {
            for (Eigen::Index r = 0; r < X_train.rows(); r += 5) {
                X_train(r, r % 2) = kNaN;
                y[r] += 2.0;  // missing cells mean something, so splits learn a side for them
            }
        }
        if (s.categorical) make_categorical(X_train, 2);
        vantrel::VantrelConfig cfg = direct_config(9, 0.3);
        cfg.max_depth = s.max_depth;
        cfg.min_samples_leaf = s.min_samples_leaf;
        VantrelRegressor model(cfg);
        model.fit_boosting(X_train, y, Vector(), s.categorical ? std::vector<int>{2} : std::vector<int>{});
        const std::vector<FlatEnsemble::Learner> learners = learners_of(model.weak_learners);
        const FlatEnsemble flat(learners);
        ASSERT_EQ(flat.size(), learners.size());
        if (s.layout != Layout::Either) {
            EXPECT_EQ(flat.perfect(), s.layout == Layout::Perfect);
        }
        EXPECT_TRUE(within_tree_memory(flat, learners)) << flat.bytes();
        // The routes under test occur: category sets, and NaN sent left.
        bool any_sets = false;
        bool any_left = false;
        for (const auto& learner : model.weak_learners) {
            any_sets = any_sets || !learner.tree.category_splits.empty();
            for (const auto& node : learner.tree.nodes) any_left = any_left || (!node.is_leaf && node.missing_left);
        }
        EXPECT_EQ(any_sets, s.categorical);
        EXPECT_TRUE(any_left || !s.missing);

        // Rows in several blocks; missing cells, whole rows of NaN, training
        // rows (values equal to thresholds) and codes never seen at fit.
        Matrix X = pcg_uniform01_matrix(700, 3, 99);
        if (s.categorical) make_categorical(X, 2);
        for (Eigen::Index r = 0; r < X.rows(); r += 9) X(r, r % 3) = kNaN;
        X.row(1).setConstant(kNaN);
        X.row(2) = X_train.row(5);
        X(3, 2) = s.categorical ? 4.0 : X(3, 2);
        struct Selection {
            const char* name;
            std::size_t first, stride, count;
        };
        const Selection selections[] = {
            {"all", 0, 1, 9}, {"first four", 0, 1, 4}, {"every third from 1", 1, 3, 3}, {"the last", 8, 1, 1},
            {"none", 0, 1, 0},
        };
        for (const Selection& sel : selections) {
            SCOPED_TRACE(sel.name);
            Vector expected = Vector::Constant(X.rows(), 0.25);
            for (std::size_t k = 0; k < sel.count; ++k) {
                const auto& learner = model.weak_learners[sel.first + k * sel.stride];
                const Vector out = learner.tree.predict(X);
                for (Eigen::Index i = 0; i < X.rows(); ++i) expected[i] += out[i] * learner.learning_rate;
            }
            for (const int threads : {1, 3}) {
                Vector result = Vector::Constant(X.rows(), 0.25);
                flat.add_to(X, sel.first, sel.stride, sel.count, threads, result);
                EXPECT_TRUE(same_bits(result, expected)) << threads << " threads";
            }
        }
    }
}

zolbin::Tree single_leaf(double value) {
    zolbin::Tree t;
    t.nodes.assign(1, zolbin::TreeNode());
    t.nodes[0].is_leaf = true;
    t.nodes[0].leaf_id = 0;
    t.nodes[0].value = value;
    t.n_leaves = 1;
    t.fitted = true;
    return t;
}

TEST(FlatEnsemble, ADeepTreeAmongSingleLeavesDoesNotInflateTheLayout) {
    // Padded to one depth, 301 trees of depth 12 would take 301 x 2^13 slots.
    std::vector<zolbin::Tree> trees{chain_tree(12, 3)};
    for (int t = 0; t < 300; ++t) trees.push_back(single_leaf(0.001 * t));
    std::vector<FlatEnsemble::Learner> learners;
    for (const zolbin::Tree& t : trees) learners.push_back({&t, 0.5});
    const FlatEnsemble flat(learners);
    EXPECT_FALSE(flat.perfect());
    EXPECT_TRUE(within_tree_memory(flat, learners)) << flat.bytes();

    const Matrix X = pcg_uniform01_matrix(300, 3, 4);
    Vector expected = Vector::Zero(X.rows());
    for (const zolbin::Tree& t : trees) {
        const Vector out = t.predict(X);
        for (Eigen::Index i = 0; i < X.rows(); ++i) expected[i] += out[i] * 0.5;
    }
    Vector result = Vector::Zero(X.rows());
    flat.add_to(X, 0, 1, learners.size(), 2, result);
    EXPECT_TRUE(same_bits(result, expected));
}

TEST(FlatEnsemble, RefusesTreesWithoutNodesAndRowsWithoutATestedColumn) {
    const zolbin::Tree empty;
    expect_throw_message<std::runtime_error>([&] { const FlatEnsemble flat({{&empty, 1.0}}); },
                                             "PartitionTree not fitted");

    // The chain tests columns 0, 1 and 2; a single leaf tests none.
    const zolbin::Tree chain = chain_tree(3, 3);
    const zolbin::Tree leaf = single_leaf(2.0);
    const FlatEnsemble flat({{&leaf, 1.0}, {&chain, 1.0}});
    const Matrix narrow = pcg_uniform01_matrix(5, 2, 1);
    Vector result = Vector::Zero(5);
    flat.add_to(narrow, 0, 1, 1, 1, result);
    EXPECT_TRUE((result.array() == 2.0).all());
    expect_throw_message<std::invalid_argument>([&] { flat.add_to(narrow, 0, 1, 2, 1, result); },
                                                "X lacks a column the tree tests");
}

}  // namespace
