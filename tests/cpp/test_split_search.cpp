// Split search: histograms built on any number of threads give the same split.
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "zolbin/binner.h"
#include "zolbin/split_search.h"
#include "zolbin/tree_grower.h"

namespace {

using zolbin::BinMatrix;
using zolbin::Matrix;
using zolbin::Vector;

// Keeps raw values and their binned form together: searches read the bins, while tree predictions
// read the raw matrix, so both must describe the same rows.
struct Data {
    Matrix X;
    BinMatrix Xb;
    Vector y;
    std::vector<Vector> edges;
    std::vector<int> features;
};

// Large enough (rows x columns) for the threaded histogram path.
Data make_data(int n, int d) {
    // The fixed seed makes repeated calls with the same shape return identical data within one
    // build.
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Data data{Matrix(n, d), BinMatrix(), Vector(n), {}, std::vector<int>(static_cast<std::size_t>(d))};
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < d; ++c) data.X(r, c) = u(gen);
        // The product term makes the first two columns matter jointly, and the last column adds a
        // weaker linear signal; the noise draw follows the row's features in the same random
        // stream.
        data.y[r] = data.X(r, 0) * data.X(r, 1) + 0.3 * data.X(r, d - 1) + 0.1 * u(gen);
    }
    // The 64 passed to fit matches the bin count that both tests hand to the search and the
    // grower.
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
        // Shared by all searches of one strategy, so later calls receive a buffer already filled
        // by an earlier one; leftover sums would show up as a mismatch.
        std::vector<zolbin::HistogramSlot> hist;
        const zolbin::SplitResult one = zolbin::search_continuous_split(
            rows.data(), rows.size(), data.Xb, data.features, data.y, data.edges, 64, 5, strategy, 99, hist, 1);
        // A copy is needed because the next search overwrites hist.
        const std::vector<zolbin::HistogramSlot> one_hist = hist;
        // 16 exceeds the 13 columns, covering the case of more threads than features.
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
                // Exact equality is deliberate: floating-point sums added in another order can
                // differ in their last bits, and that would fail here.
                ASSERT_EQ(hist[i].sum, one_hist[i].sum) << i;
                ASSERT_EQ(hist[i].sq, one_hist[i].sq) << i;
                ASSERT_EQ(hist[i].count, one_hist[i].count) << i;
            }
        }
    }
}

TEST(SplitSearch, TreesAndTheirPredictionsAreTheSameForAnyThreadCount) {
    const Data data = make_data(12000, 9);
    zolbin::GrowerParams params;
    params.max_leaves = 64;
    params.min_samples_leaf = 5;
    params.max_depth = 6;
    params.n_bins = 64;
    params.split_strategy = zolbin::SplitStrategy::random;
    params.random_state = 3;
    zolbin::Tree reference;
    // The thread count is still at its default here; the loop below changes only that field, so
    // the random strategy keeps the same random_state.
    const auto leaves = zolbin::grow_tree(data.X, data.Xb, data.features, data.edges, {}, data.y, params, reference);
    Vector expected;
    reference.predict_into(data.X, expected, 1);
    for (const int threads : {2, 3}) {
        SCOPED_TRACE(threads);
        params.n_threads = threads;
        zolbin::Tree tree;
        EXPECT_EQ(zolbin::grow_tree(data.X, data.Xb, data.features, data.edges, {}, data.y, params, tree), leaves);
        // Stops before indexing past the shorter tree. Nodes are compared by position, so their
        // storage order must match too.
        ASSERT_EQ(tree.nodes.size(), reference.nodes.size());
        for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
            EXPECT_EQ(tree.nodes[i].feature, reference.nodes[i].feature);
            EXPECT_EQ(tree.nodes[i].threshold, reference.nodes[i].threshold);
            EXPECT_EQ(tree.nodes[i].value, reference.nodes[i].value);
        }
        Vector out;
        tree.predict_into(data.X, out, threads);
        EXPECT_EQ(out, expected);
    }
}

}  // namespace
