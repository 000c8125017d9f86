// Split search: histograms built on any number of threads give the same split.
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zolbin/learner/binner.h"
#include "zolbin/learner/split_search.h"
#include "zolbin/learner/tree_grower.h"

namespace {

using zolbin::BinMatrix;
using zolbin::Matrix;
using zolbin::Vector;

struct Data {
    Matrix X;
    BinMatrix Xb;
    Vector y;
    std::vector<Vector> edges;
    std::vector<int> features;
};

// Large enough (rows x columns) for the threaded histogram path.
Data make_data(int n, int d) {
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Data data{Matrix(n, d), BinMatrix(), Vector(n), {}, std::vector<int>(static_cast<std::size_t>(d))};
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < d; ++c) data.X(r, c) = u(gen);
        data.y[r] = data.X(r, 0) * data.X(r, 1) + 0.3 * data.X(r, d - 1) + 0.1 * u(gen);
    }
    zolbin::Binner binner;
    (void)binner.fit(data.X, 64);
    data.Xb = binner.transform(data.X);
    data.edges = binner.edges;
    std::iota(data.features.begin(), data.features.end(), 0);
    return data;
}

TEST(SplitSearch, ThreadCountChangesNothing) {
    const Data data = make_data(9000, 13);
    std::vector<int> rows(9000);
    std::iota(rows.begin(), rows.end(), 0);
    for (const auto strategy : {zolbin::SplitStrategy::best, zolbin::SplitStrategy::random}) {
        std::vector<zolbin::HistogramSlot> hist;
        const zolbin::SplitResult one = zolbin::search_continuous_split(
            rows.data(), rows.size(), data.Xb, data.features, data.y, data.edges, 64, 5, strategy, 99, hist, 1);
        const std::vector<zolbin::HistogramSlot> one_hist = hist;
        for (const int threads : {2, 3, 16}) {
            SCOPED_TRACE(threads);
            const zolbin::SplitResult many = zolbin::search_continuous_split(
                rows.data(), rows.size(), data.Xb, data.features, data.y, data.edges, 64, 5, strategy, 99, hist,
                threads);
            EXPECT_EQ(many.feature, one.feature);
            EXPECT_EQ(many.bin, one.bin);
            EXPECT_EQ(many.threshold, one.threshold);
            EXPECT_EQ(many.gain, one.gain);
            ASSERT_EQ(hist.size(), one_hist.size());
            for (std::size_t i = 0; i < hist.size(); ++i) {
                ASSERT_EQ(hist[i].sum, one_hist[i].sum) << i;
                ASSERT_EQ(hist[i].sq, one_hist[i].sq) << i;
                ASSERT_EQ(hist[i].count, one_hist[i].count) << i;
            }
        }
    }
}

// Trees grown with their level's searches on worker threads must equal the
// node-by-node build: with a leaf budget that runs out part-way through a
// level, with weights and missing values, with binary columns next to the
// binned ones, with codes beyond the histogram (folded into its last slot),
// with nodes large enough that a level's refills of derived histograms run
// beside the other nodes' choices and stagings, and with hessian weights
// whose least side weight is checked on the staged parts of large nodes.
struct GrowCase {
    const char* name;
    zolbin::SplitStrategy strategy;
    std::int64_t max_leaves;
    int max_depth;
    bool weighted_with_missing;
    bool binary_columns;
    bool stray_codes;
    Eigen::Index rows = 40000;
    bool newton = false;  // the weights are hessians, with an L2 penalty and a least side weight
};

class GrowerThreads : public ::testing::TestWithParam<GrowCase> {};

TEST_P(GrowerThreads, TreesAndTheirPredictionsAreTheSameForAnyThreadCount) {
    const GrowCase& c = GetParam();
    // More rows than one staging task takes, so large nodes stage in parts.
    Data data = make_data(c.rows, 9);
    Vector weights;
    if (c.weighted_with_missing) {
        std::mt19937_64 gen(4);
        weights = Vector(data.y.size());
        for (Eigen::Index r = 0; r < weights.size(); ++r) {
            weights[r] = static_cast<double>(gen() % 5) * 0.5;
            if (gen() % 7 == 0) {
                data.X(r, 2) = std::numeric_limits<double>::quiet_NaN();
                data.Xb(r, 2) = static_cast<std::uint8_t>(zolbin::missing_bin(64));
            }
        }
    }
    std::vector<int> binary;
    if (c.binary_columns) {
        data.X.col(8) = (data.X.col(8).array() > 0.2).cast<double>();
        data.features.pop_back();
        binary.push_back(8);
    }
    if (c.stray_codes) {
        for (Eigen::Index r = 0; r < data.Xb.rows(); r += 5) data.Xb(r, 8) = 250;
    }
    zolbin::GrowerParams params;
    params.max_leaves = c.max_leaves;
    params.min_samples_leaf = 5;
    params.max_depth = c.max_depth;
    params.n_bins = 64;
    params.split_strategy = c.strategy;
    params.random_state = 3;
    if (c.newton) {
        params.hessian_weights = true;
        params.reg_lambda = 2.0;
        params.min_child_weight = 4.0;
    }
    const Vector* w = c.weighted_with_missing ? &weights : nullptr;
    const std::vector<Vector> edges(data.edges.begin(),
                                    data.edges.begin() + static_cast<std::ptrdiff_t>(data.features.size()));
    zolbin::Tree reference;
    const auto leaves = zolbin::grow_tree(data.X, data.Xb, data.features, edges, binary, data.y, params, reference, w);
    ASSERT_GT(reference.n_leaves, 2);
    if (c.max_leaves < 64) {
        ASSERT_EQ(reference.n_leaves, c.max_leaves);
    }
    if (c.stray_codes) {
        // The root's split is the one the single-node search finds (the best
        // strategy draws nothing, so the seed does not matter).
        std::vector<int> rows(static_cast<std::size_t>(data.X.rows()));
        std::iota(rows.begin(), rows.end(), 0);
        std::vector<zolbin::HistogramSlot> hist;
        const zolbin::SplitResult root =
            zolbin::search_continuous_split(rows.data(), rows.size(), data.Xb, data.features, data.y, edges, 64, 5,
                                            c.strategy, 0, hist);
        EXPECT_EQ(reference.nodes[0].feature, root.feature);
        EXPECT_EQ(reference.nodes[0].threshold, root.threshold);
    }
    Vector expected;
    reference.predict_into(data.X, expected, 1);
    // Buffers lent by an earlier build on more rows must not change a tree.
    zolbin::GrowerScratch scratch;
    {
        const Data larger = make_data(c.rows + 5000, 9);
        zolbin::Tree other;
        (void)zolbin::grow_tree(larger.X, larger.Xb, data.features, edges, binary, larger.y, params, other, nullptr,
                                nullptr, &scratch);
    }
    for (const int threads : {1, 2, 3}) {
        SCOPED_TRACE(threads);
        params.n_threads = threads;
        zolbin::Tree tree;
        EXPECT_EQ(zolbin::grow_tree(data.X, data.Xb, data.features, edges, binary, data.y, params, tree, w, nullptr,
                                    &scratch),
                  leaves);
        ASSERT_EQ(tree.nodes.size(), reference.nodes.size());
        for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
            EXPECT_EQ(tree.nodes[i].feature, reference.nodes[i].feature);
            EXPECT_EQ(tree.nodes[i].threshold, reference.nodes[i].threshold);
            EXPECT_EQ(tree.nodes[i].missing_left, reference.nodes[i].missing_left);
            EXPECT_EQ(tree.nodes[i].value, reference.nodes[i].value);
        }
        EXPECT_EQ(tree.feature_importances, reference.feature_importances);
        Vector out;
        tree.predict_into(data.X, out, threads);
        EXPECT_EQ(out, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GrowerThreads,
    ::testing::Values(GrowCase{"random", zolbin::SplitStrategy::random, 64, 6, false, false, false},
                      GrowCase{"budget_mid_level", zolbin::SplitStrategy::best, 11, 8, false, false, false},
                      GrowCase{"weights_missing", zolbin::SplitStrategy::random, 64, 5, true, false, false},
                      GrowCase{"binary_columns", zolbin::SplitStrategy::best, 40, 6, false, true, false},
                      GrowCase{"stray_codes", zolbin::SplitStrategy::best, 64, 5, false, false, true},
                      GrowCase{"refills_beside", zolbin::SplitStrategy::best, 64, 4, false, false, false, 150000},
                      GrowCase{"newton", zolbin::SplitStrategy::best, 64, 6, true, false, false, 40000, true},
                      GrowCase{"newton_budget", zolbin::SplitStrategy::random, 19, 6, true, false, false, 40000, true}),
    [](const ::testing::TestParamInfo<GrowCase>& info) { return std::string(info.param.name); });

// Integer row weights are repeated rows: with small integer targets every sum
// is exact, so the weighted search and the search over the repeated rows must
// pick the same split with the same gain, for both strategies (a leaf of one
// row keeps every candidate valid in both). Weight-0 rows take part in no sum.
TEST(SplitSearch, IntegerWeightsSplitLikeRepeatedRows) {
    std::mt19937_64 gen(5);
    const int n = 240, d = 6;
    Data data = make_data(n, d);
    for (int r = 0; r < n; ++r) data.y[r] = static_cast<double>(static_cast<int>(gen() % 9) - 4);
    Vector w(n);
    std::vector<int> repeated;  // source row of each repeated row
    for (int r = 0; r < n; ++r) {
        w[r] = static_cast<double>(gen() % 4);
        for (int t = 0; t < static_cast<int>(w[r]); ++t) repeated.push_back(r);
    }
    const auto m = static_cast<Eigen::Index>(repeated.size());
    BinMatrix Xb_rep(m, d);
    Vector y_rep(m);
    for (Eigen::Index i = 0; i < m; ++i) {
        Xb_rep.row(i) = data.Xb.row(repeated[static_cast<std::size_t>(i)]);
        y_rep[i] = data.y[repeated[static_cast<std::size_t>(i)]];
    }
    // The weighted search sees only the rows of positive weight in its node,
    // so that the valid candidates (by row count) match the repeated rows'.
    std::vector<int> rows, rows_rep(static_cast<std::size_t>(m));
    for (int r = 0; r < n; ++r) {
        if (w[r] > 0) rows.push_back(r);
    }
    std::iota(rows_rep.begin(), rows_rep.end(), 0);
    for (const auto strategy : {zolbin::SplitStrategy::best, zolbin::SplitStrategy::random}) {
        for (const std::uint64_t seed : {1ULL, 77ULL, 1234ULL}) {
            SCOPED_TRACE(seed);
            std::vector<zolbin::HistogramSlot> hist;
            const zolbin::SplitResult weighted = zolbin::search_continuous_split(
                rows.data(), rows.size(), data.Xb, data.features, data.y, data.edges, 64, 1, strategy, seed, hist,
                1, w.data());
            const zolbin::SplitResult plain =
                zolbin::search_continuous_split(rows_rep.data(), rows_rep.size(), Xb_rep, data.features, y_rep,
                                                data.edges, 64, 1, strategy, seed, hist, 1);
            ASSERT_TRUE(plain.found);
            EXPECT_EQ(weighted.feature, plain.feature);
            EXPECT_EQ(weighted.bin, plain.bin);
            EXPECT_EQ(weighted.gain, plain.gain);
        }
    }
}

}  // namespace

namespace {

// Both fills of a histogram (the one that trusts the codes, vectorised where
// the processor allows, with a path of its own for consecutive rows, and the
// one that folds stray codes) give the same slots and totals bit for bit,
// weighted or not, over scattered rows, a run with one gap and consecutive
// runs (filled as such).
TEST(SplitSearch, TrustedAndFoldingFillsAgree) {
    const Data data = make_data(3000, 7);
    std::mt19937_64 gen(21);
    std::vector<std::pair<std::string, std::vector<int>>> row_sets(4);
    row_sets[0].first = "scattered";
    row_sets[1].first = "all rows";
    row_sets[2].first = "a run inside";
    row_sets[3].first = "a run with a gap";
    for (int r = 0; r < 3000; ++r) {
        if (gen() % 3 != 0) row_sets[0].second.push_back(r);
        row_sets[1].second.push_back(r);
        if (r >= 100 && r < 2900) row_sets[2].second.push_back(r);
        if (r != 1500) row_sets[3].second.push_back(r);
    }
    Vector weights(3000);
    for (Eigen::Index r = 0; r < weights.size(); ++r) weights[r] = static_cast<double>(gen() % 1000) / 37.0;
    const std::size_t width = zolbin::histogram_width(64);
    const std::vector<const Vector*> weightings = {nullptr, &weights};
    const auto same = [](const zolbin::HistogramSlot& a, const zolbin::HistogramSlot& b) {
        return a.count == b.count && a.weight == b.weight && a.sum == b.sum && a.sq == b.sq;
    };
    for (const auto& [name, rows] : row_sets) {
        for (const Vector* w : weightings) {
            SCOPED_TRACE(name + (w == nullptr ? ", unweighted" : ", weighted"));
            const double* wd = w == nullptr ? nullptr : w->data();
            std::vector<zolbin::HistogramSlot> trusted(7 * width), folded(7 * width);
            zolbin::HistogramSlot trusted_totals{}, folded_totals{};
            const bool consecutive = rows.back() - rows.front() == static_cast<int>(rows.size()) - 1;
            zolbin::fill_histograms(rows.data(), rows.size(), data.Xb, 0, 7, data.y, 64, trusted.data(), wd, true,
                                    &trusted_totals, consecutive);
            zolbin::fill_histograms(rows.data(), rows.size(), data.Xb, 0, 7, data.y, 64, folded.data(), wd, false,
                                    &folded_totals);
            for (std::size_t i = 0; i < trusted.size(); ++i) ASSERT_TRUE(same(trusted[i], folded[i])) << i;
            EXPECT_TRUE(same(trusted_totals, folded_totals));
            EXPECT_EQ(trusted_totals.count, static_cast<double>(rows.size()));
        }
    }
}

}  // namespace

namespace {

// A node's histograms worked out as its parent's minus its sibling's are off
// the filled ones by a rounding or two, so the grower uses them only to rule
// features out and fills the others: the tree must equal the one grown from
// filled histograms alone, gains (the importances) included, on data made to
// catch a ruling that is too bold: columns that tie exactly, targets whose
// gains are all rounding noise, a large offset that cancels, a heavy tail,
// few distinct values, and missing values; and with a least side weight,
// which unweighted rows meet by their counts, exact in derived histograms too.
struct DeriveCase {
    const char* name;
    zolbin::SplitStrategy strategy;
    int max_depth;
    double min_child_weight = 0.0;
};

enum class Shape { plain, twin_columns, constant, offset, heavy_tail, few_values, missing };

class DerivedHistograms : public ::testing::TestWithParam<std::tuple<DeriveCase, Shape>> {};

Data shaped_data(Shape shape) {
    Data data = make_data(30000, 7);
    std::mt19937_64 gen(8);
    const Eigen::Index n = data.X.rows();
    switch (shape) {
        case Shape::plain:
            break;
        case Shape::twin_columns:
            data.X.col(4) = data.X.col(0);
            data.Xb.col(4) = data.Xb.col(0);
            data.edges[4] = data.edges[0];
            data.X.col(5) = data.X.col(1);
            data.Xb.col(5) = data.Xb.col(1);
            data.edges[5] = data.edges[1];
            break;
        case Shape::constant:
            data.y.setConstant(0.1);
            break;
        case Shape::offset:
            data.y.array() += 1e9;
            break;
        case Shape::heavy_tail:
            for (Eigen::Index r = 0; r < n; r += 997) data.y[r] *= 1e7;
            break;
        case Shape::few_values: {
            for (Eigen::Index r = 0; r < n; ++r) {
                data.y[r] = static_cast<double>(gen() % 3);
                for (Eigen::Index c = 0; c < data.X.cols(); ++c) data.X(r, c) = static_cast<double>(gen() % 4);
            }
            zolbin::Binner binner;
            (void)binner.fit(data.X, 64);
            data.Xb = binner.transform(data.X);
            data.edges = binner.edges;
            break;
        }
        case Shape::missing:
            for (Eigen::Index r = 0; r < n; ++r) {
                for (const Eigen::Index c : {Eigen::Index{2}, Eigen::Index{3}}) {
                    if (gen() % 5 == 0) {
                        data.X(r, c) = std::numeric_limits<double>::quiet_NaN();
                        data.Xb(r, c) = static_cast<std::uint8_t>(zolbin::missing_bin(64));
                    }
                }
            }
            break;
    }
    return data;
}

std::string derive_case_name(const ::testing::TestParamInfo<std::tuple<DeriveCase, Shape>>& info) {
    static const char* const shapes[] = {"plain",      "twin_columns", "constant", "offset",
                                         "heavy_tail", "few_values",   "missing"};
    return std::string(std::get<0>(info.param).name) + "_" + shapes[static_cast<int>(std::get<1>(info.param))];
}

TEST_P(DerivedHistograms, GrowTheTreeFilledHistogramsGrow) {
    const auto& [c, shape] = GetParam();
    const Data data = shaped_data(shape);
    zolbin::GrowerParams params;
    params.max_leaves = 1 << 20;
    params.min_samples_leaf = 3;
    params.max_depth = c.max_depth;
    params.n_bins = 64;
    params.split_strategy = c.strategy;
    params.min_child_weight = c.min_child_weight;
    params.derive_histograms = false;
    for (const int state : {0, 1, 2}) {
        SCOPED_TRACE(state);
        params.random_state = state;
        params.n_threads = 1;
        params.derive_histograms = false;
        zolbin::Tree filled;
        const auto filled_leaves =
            zolbin::grow_tree(data.X, data.Xb, data.features, data.edges, {}, data.y, params, filled);
        if (shape != Shape::constant) {
            ASSERT_GE(filled.n_leaves, 6);
        }
        params.derive_histograms = true;
        for (const int threads : {1, 2}) {
            SCOPED_TRACE(threads);
            params.n_threads = threads;
            zolbin::Tree derived;
            EXPECT_EQ(zolbin::grow_tree(data.X, data.Xb, data.features, data.edges, {}, data.y, params, derived),
                      filled_leaves);
            ASSERT_EQ(derived.nodes.size(), filled.nodes.size());
            for (std::size_t i = 0; i < derived.nodes.size(); ++i) {
                EXPECT_EQ(derived.nodes[i].feature, filled.nodes[i].feature) << i;
                EXPECT_EQ(derived.nodes[i].threshold, filled.nodes[i].threshold) << i;
                EXPECT_EQ(derived.nodes[i].missing_left, filled.nodes[i].missing_left) << i;
                EXPECT_EQ(derived.nodes[i].value, filled.nodes[i].value) << i;
            }
            EXPECT_EQ(derived.feature_importances, filled.feature_importances);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DerivedHistograms,
    ::testing::Combine(::testing::Values(DeriveCase{"random", zolbin::SplitStrategy::random, 7},
                                         DeriveCase{"best", zolbin::SplitStrategy::best, 5},
                                         DeriveCase{"best_weight_floor", zolbin::SplitStrategy::best, 5, 150.0}),
                       ::testing::Values(Shape::plain, Shape::twin_columns, Shape::constant, Shape::offset,
                                         Shape::heavy_tail, Shape::few_values, Shape::missing)),
    derive_case_name);

// One stray code anywhere in a large binned matrix fails the check, however
// many threads read its blocks.
TEST(CodesFitHistogram, FindsAStrayCodeInAnyBlock) {
    const int n_bins = 64;
    const auto last_slot = static_cast<std::uint8_t>(zolbin::histogram_width(n_bins) - 1);
    zolbin::BinMatrix Xb = zolbin::BinMatrix::Constant(150000, 10, last_slot);  // 1.5 MB: several blocks
    for (const int threads : {1, 2, 3}) {
        SCOPED_TRACE(threads);
        EXPECT_TRUE(zolbin::codes_fit_histogram(Xb, n_bins, threads));
        for (const Eigen::Index at : {Eigen::Index{0}, Xb.size() / 2, Xb.size() - 1}) {
            Xb.data()[at] = static_cast<std::uint8_t>(last_slot + 1);
            EXPECT_FALSE(zolbin::codes_fit_histogram(Xb, n_bins, threads)) << at;
            Xb.data()[at] = last_slot;
        }
    }
}

}  // namespace
