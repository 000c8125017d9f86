// Categorical splits: the sorted-prefix search against every subset of the
// categories, its leaf-size rule and random draw, routing of codes not seen at
// fit, and trees grown with categorical columns.
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "zolbin/learner/categorical_split.h"
#include "zolbin/learner/tree.h"
#include "zolbin/learner/tree_grower.h"

namespace {

using vantrel::testing::kNaN;
using zolbin::BinMatrix;
using zolbin::CategoryBins;
using zolbin::Matrix;
using zolbin::Vector;

// One categorical column of n rows with k categories (bins 0 .. k-1), every
// fifth row missing when asked, standard normal targets shifted by category
// and, when weighted, weights in [0.25, 3).
struct Data {
    BinMatrix codes;
    Vector y;
    Vector w;
};

Data make_data(int n, int k, unsigned seed, bool missing, bool weighted) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> cat(0, k - 1);
    std::normal_distribution<double> noise;
    std::uniform_real_distribution<double> weight(0.25, 3.0);
    Data d{BinMatrix(n, 1), Vector(n), Vector()};
    std::vector<double> shift(static_cast<std::size_t>(k));
    for (double& s : shift) s = 2.0 * noise(gen);
    if (weighted) d.w.resize(n);
    for (int r = 0; r < n; ++r) {
        const int c = cat(gen);
        const bool gone = missing && r % 5 == 0;
        d.codes(r, 0) = gone ? zolbin::kCategoryMissingBin : static_cast<std::uint8_t>(c);
        d.y[r] = (gone ? 1.5 : shift[static_cast<std::size_t>(c)]) + noise(gen);
        if (weighted) d.w[r] = weight(gen);
    }
    return d;
}

// Weighted squared error of rows around their weighted mean, added up directly.
double sse(const std::vector<int>& rows, const Data& d) {
    double W = 0.0, S = 0.0;
    for (const int r : rows) {
        const double w = d.w.size() > 0 ? d.w[r] : 1.0;
        W += w;
        S += w * d.y[r];
    }
    if (rows.empty() || W <= 0.0) return 0.0;
    const double mean = S / W;
    double e = 0.0;
    for (const int r : rows) e += (d.w.size() > 0 ? d.w[r] : 1.0) * (d.y[r] - mean) * (d.y[r] - mean);
    return e;
}

// Reduction of the squared error when the rows whose bin is in `left` (and the
// missing rows when missing_left) go left; -1 when a side has fewer than m rows.
double subset_gain(const Data& d, const CategoryBins& left, bool missing_left, int m) {
    std::vector<int> all, l, r;
    for (int i = 0; i < d.codes.rows(); ++i) {
        const unsigned b = d.codes(i, 0);
        const bool goes_left = b == zolbin::kCategoryMissingBin ? missing_left : zolbin::has_bin(left, b);
        all.push_back(i);
        (goes_left ? l : r).push_back(i);
    }
    if (static_cast<int>(l.size()) < m || static_cast<int>(r.size()) < m) return -1.0;
    return sse(all, d) - sse(l, d) - sse(r, d);
}

zolbin::CategoricalColumns one_column() { return {{0}, {0}, {{}}}; }

struct SearchCase {
    const char* name;
    int n;
    int k;
    unsigned seed;
    bool missing;
    bool weighted;
};

const SearchCase kSearchCases[] = {
    {"two_categories", 40, 2, 1, false, false},     {"five", 60, 5, 2, false, false},
    {"eight_weighted", 120, 8, 3, false, true},     {"six_missing", 90, 6, 4, true, false},
    {"seven_missing_weighted", 150, 7, 5, true, true}, {"nine_few_rows", 25, 9, 6, true, false},
};

class CategoricalSearch : public ::testing::TestWithParam<SearchCase> {};

// With one row per leaf allowed, the best sorted prefix scores what the best
// of every subset of the categories (with the missing rows on either side) does.
TEST_P(CategoricalSearch, BestPrefixEqualsTheBestOfEverySubset) {
    const SearchCase& c = GetParam();
    const Data d = make_data(c.n, c.k, c.seed, c.missing, c.weighted);
    const std::vector<int> rows = vantrel::testing::iota_rows(c.n);
    const auto found = zolbin::search_categorical_split(rows.data(), rows.size(), d.codes, one_column(), d.y, 1,
                                                        zolbin::SplitStrategy::best, 7,
                                                        c.weighted ? d.w.data() : nullptr);
    double best = -1.0;
    for (unsigned mask = 1; mask + 1 < (1U << c.k); ++mask) {
        CategoryBins left{};
        for (int b = 0; b < c.k; ++b) {
            if ((mask >> b) & 1U) zolbin::add_bin(left, static_cast<unsigned>(b));
        }
        for (const bool missing_left : {false, true}) best = std::max(best, subset_gain(d, left, missing_left, 1));
    }
    ASSERT_TRUE(found.found);
    EXPECT_EQ(found.feature, 0);
    EXPECT_NEAR(found.gain, best, 1e-9 * std::max(1.0, best));
    EXPECT_NEAR(subset_gain(d, found.left, found.missing_left, 1), found.gain, 1e-9 * std::max(1.0, best));
    EXPECT_FALSE(zolbin::has_bin(found.left, zolbin::kCategoryMissingBin));
}

// Both strategies leave min_samples_leaf rows on each side, and the random
// draw reports the gain of the set it returns.
TEST_P(CategoricalSearch, EveryStrategyKeepsTheLeafSizeAndReportsItsGain) {
    const SearchCase& c = GetParam();
    const Data d = make_data(c.n, c.k, c.seed, c.missing, c.weighted);
    const std::vector<int> rows = vantrel::testing::iota_rows(c.n);
    const int m = c.n / 4;
    int found_count = 0;
    for (const auto strategy : {zolbin::SplitStrategy::best, zolbin::SplitStrategy::random}) {
        for (std::uint64_t seed = 1; seed <= 5; ++seed) {
            const auto found = zolbin::search_categorical_split(rows.data(), rows.size(), d.codes, one_column(), d.y,
                                                                m, strategy, seed, c.weighted ? d.w.data() : nullptr);
            if (!found.found) continue;
            ++found_count;
            const double gain = subset_gain(d, found.left, found.missing_left, m);
            EXPECT_GE(gain, 0.0) << "a side holds fewer than " << m << " rows";
            EXPECT_NEAR(gain, found.gain, 1e-9 * std::max(1.0, gain));
        }
    }
    EXPECT_GT(found_count, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, CategoricalSearch, ::testing::ValuesIn(kSearchCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A code in the left set goes left, one in the right set right, and NaN or a
// code not seen at fit follow the missing-value side.
TEST(CategoricalRouting, UnseenCodesAndNaNFollowTheMissingSide) {
    const zolbin::CategorySplit split{{1.0, 7.0}, {0.0, 3.0, 250.0}};
    struct Row {
        double x;
        bool missing_left;
        bool left;
    };
    const Row table[] = {
        {1.0, false, true},  {7.0, true, true},   {0.0, true, false}, {250.0, false, false},
        {kNaN, false, false}, {kNaN, true, true}, {5.0, false, false}, {5.0, true, true},
        {1e9, true, true},   {-1.0, false, false},
    };
    for (const Row& row : table) {
        EXPECT_EQ(zolbin::category_goes_left(split, row.x, row.missing_left), row.left)
            << row.x << " missing_left=" << row.missing_left;
    }
}

// A tree grown on a categorical column (codes 10, 20, ..., NaN missing)
// routes its training rows at prediction exactly as it partitioned them, and
// splits the categories whose targets differ apart.
TEST(CategoricalGrowth, PredictionRoutesTrainingRowsAsGrowthDid) {
    const int n = 400;
    std::mt19937 gen(11);
    std::uniform_int_distribution<int> cat(0, 11);
    std::normal_distribution<double> noise;
    Matrix X(n, 2);
    BinMatrix Xb(n, 2);
    Vector y(n);
    for (int r = 0; r < n; ++r) {
        const int c = cat(gen);
        const bool gone = r % 9 == 0;
        X(r, 0) = gone ? kNaN : 10.0 * c;
        Xb(r, 0) = gone ? zolbin::kCategoryMissingBin : static_cast<std::uint8_t>(c);
        X(r, 1) = noise(gen);
        Xb(r, 1) = X(r, 1) > 0.0 ? 1 : 0;
        y[r] = (c % 3 == 0 ? 4.0 : 0.0) + (gone ? 2.0 : 0.0) + 0.1 * noise(gen);
    }
    zolbin::CategoricalColumns columns{{0}, {0}, {{}}};
    for (int c = 0; c < 12; ++c) columns.codes[0].push_back(10.0 * c);
    zolbin::GrowerParams params;
    params.max_leaves = 8;
    params.max_depth = 3;
    params.n_bins = 2;
    zolbin::Tree tree;
    const std::vector<Vector> edges{Vector(), vantrel::testing::vec({-1.0, 0.0, 1.0})};
    const zolbin::IntVector ids =
        zolbin::grow_tree(X, Xb, {0, 1}, edges, {}, y, params, tree, nullptr, &columns);
    ASSERT_FALSE(tree.category_splits.empty());
    EXPECT_EQ(tree.nodes[0].category_split, 0);  // the category effect is the strongest
    const zolbin::CategorySplit& root = tree.category_splits[0];
    for (const double code : root.left) {
        const bool high = static_cast<int>(code / 10.0) % 3 == 0;
        EXPECT_EQ(high, static_cast<int>(root.left[0] / 10.0) % 3 == 0) << code;
    }
    EXPECT_EQ(root.left.size() + root.right.size(), 12U);
    EXPECT_EQ(tree.apply(X), ids);
}

}  // namespace
