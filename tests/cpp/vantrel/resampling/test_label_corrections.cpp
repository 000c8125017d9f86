// Synthetic label corrections: per-partition mean shift and residual stumps, on
// hand-worked partitions, plus the mean shift driven by a fitted geometry model.
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "vantrel/resampling/label_corrections.h"
#include "zolbin/zolbin.h"

namespace {

using zolbin::IntVector;
using zolbin::Matrix;
using zolbin::Vector;
using vantrel::testing::kNaN;

TEST(PartitionMeanShift, ShiftsSyntheticMeanToKeptMean) {
    // Worked out by hand. Training partitions: rows 0-3 -> 0, rows 4-5 -> 1, rows 6-7 -> 2.
    const IntVector partition_ids = (IntVector(8) << 0, 0, 0, 0, 1, 1, 2, 2).finished();
    // Kept rows: partition 0 labels 1 and 3 (mean 2.0); partition 2 label 9; nothing from 1.
    const IntVector kept = (IntVector(3) << 2, 0, 7).finished();
    const Vector y_kept = (Vector(3) << 1.0, 3.0, 9.0).finished();
    // Synthetic rows: partition 0 labels 1 and 2 (mean 1.5, so +0.5), partition 1 (no kept
    // rows), partition 5 (unknown to the training rows). Partition 2 receives none.
    const IntVector p_syn = (IntVector(5) << 0, 1, 0, 5, 1).finished();
    Vector y_syn = (Vector(5) << 1.0, 4.0, 2.0, -1.0, 6.0).finished();
    vantrel::partition_mean_shift(p_syn, y_syn, partition_ids, kept, y_kept);
    const double expected[] = {1.5, 4.0, 2.5, -1.0, 6.0};
    for (int j = 0; j < 5; ++j) EXPECT_DOUBLE_EQ(y_syn[j], expected[j]) << j;
}

TEST(PartitionMeanShift, FollowsTheGeometryModelPartitions) {
    // After the shift, every partition holding both kinds of rows has equal means.
    std::mt19937 gen(3);
    std::normal_distribution<double> normal;
    Matrix X(300, 3);
    for (int i = 0; i < X.size(); ++i) X.data()[i] = normal(gen);
    Vector y = X.col(0).array() * X.col(1).array();
    zolbin::ZolbinConfig cfg;
    cfg.n_threads = 1;
    zolbin::Zolbin model(cfg);
    model.fit(X, y);
    IntVector kept(150);
    Vector y_kept(150);
    for (int i = 0; i < 150; ++i) {
        kept[i] = 2 * i;
        y_kept[i] = y[2 * i];
    }
    Matrix S(120, 3);
    for (int i = 0; i < S.size(); ++i) S.data()[i] = normal(gen);
    Vector y_syn(120);
    for (int j = 0; j < 120; ++j) y_syn[j] = normal(gen);
    vantrel::syn_partition_mean_shift(model, y_syn, S, kept, y_kept);

    const IntVector p_syn = model.apply(S);
    std::map<int, std::pair<double, int>> real, syn;
    for (int i = 0; i < 150; ++i) {
        auto& st = real[model.partition_ids[kept[i]]];
        st.first += y_kept[i];
        ++st.second;
    }
    for (int j = 0; j < 120; ++j) {
        auto& st = syn[p_syn[j]];
        st.first += y_syn[j];
        ++st.second;
    }
    int compared = 0;
    for (const auto& [id, st] : syn) {
        const auto r = real.find(id);
        if (r == real.end()) continue;
        EXPECT_NEAR(st.first / st.second, r->second.first / r->second.second, 1e-12) << "partition " << id;
        ++compared;
    }
    EXPECT_GE(compared, 2);
}

TEST(ResidualStump, FitsTheBestSplitWithAtLeastThreeRowsASide) {
    // Worked out by hand: left/right values are side sums over (count + lambda).
    struct Case {
        const char* name;
        Matrix X;
        Vector y;
        double lambda;
        bool fitted;
        vantrel::ResidualStump expected;
    };
    Matrix line6(6, 1);
    line6 << 1, 2, 3, 4, 5, 6;
    Matrix line8(8, 1);
    line8 << 8, 7, 6, 5, 4, 3, 2, 1;
    Matrix two_cols(8, 2);  // column 0 carries no signal, column 1 separates the labels at 40
    two_cols << 1, 10, 2, 80, 3, 20, 4, 70, 5, 30, 6, 60, 7, 40, 8, 50;
    Matrix same_cols(6, 2);
    same_cols << 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6;
    const Vector y8 = (Vector(8) << 10, 10, 10, 10, 0, 0, 0, 0).finished();
    const Vector y8b = (Vector(8) << 0, 5, 0, 5, 0, 5, 0, 5).finished();
    const Case cases[] = {
        {"five rows", line6.topRows(5), Vector::LinSpaced(5, 1, 5), 0.0, false, {}},
        // Six rows allow only the 3 | 3 split, although 1 | 5 would separate the outlier.
        {"six rows", line6, (Vector(6) << 90, 0, 0, 0, 0, 0).finished(), 0.0, true, {0, 3, 30, 0}},
        {"six rows, lambda 2", line6, (Vector(6) << 1, 2, 3, 4, 5, 6).finished(), 2.0, true, {0, 3, 6.0 / 5, 15.0 / 5}},
        // Values descend with the row index: the sort puts rows 4-7 (label 0) left of 4.5.
        {"best of three positions", line8, y8, 0.0, true, {0, 4, 0, 10}},
        {"second column wins", two_cols, y8b, 1.0, true, {1, 40, 0.0 / 5, 20.0 / 5}},
        {"equal columns: first wins", same_cols, (Vector(6) << 0, 0, 0, 1, 1, 1).finished(), 0.0, true, {0, 3, 0, 1}},
        // Equal coordinates are ordered by label, so the three smallest labels form the left side.
        {"tied coordinates", Matrix::Constant(6, 1, 5.0), (Vector(6) << 6, 1, 2, 3, 5, 4).finished(), 0.0, true,
         {0, 5.0, 2, 5}},
        {"no columns", Matrix(6, 0), Vector::Ones(6), 0.0, false, {}},
        {"NaN labels", line6, Vector::Constant(6, kNaN), 0.0, false, {}},
    };
    for (const Case& c : cases) {
        std::vector<int> rows(static_cast<std::size_t>(c.X.rows()));
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int>(i);
        const auto stump = vantrel::fit_residual_stump(c.X, c.y, rows, c.lambda);
        ASSERT_EQ(stump.has_value(), c.fitted) << c.name;
        if (!stump) continue;
        EXPECT_EQ(stump->feature, c.expected.feature) << c.name;
        EXPECT_EQ(stump->threshold, c.expected.threshold) << c.name;
        EXPECT_DOUBLE_EQ(stump->left_value, c.expected.left_value) << c.name;
        EXPECT_DOUBLE_EQ(stump->right_value, c.expected.right_value) << c.name;
    }
}

TEST(ResidualStump, ShrinksTowardsZeroWithLambda) {
    Matrix X(6, 1);
    X << 1, 2, 3, 4, 5, 6;
    const Vector y = (Vector(6) << 1, 2, 3, 4, 5, 6).finished();
    const std::vector<int> rows = {0, 1, 2, 3, 4, 5};
    double previous = std::numeric_limits<double>::infinity();
    for (double lambda : {0.0, 1.0, 10.0, 1e12}) {
        const auto stump = vantrel::fit_residual_stump(X, y, rows, lambda);
        ASSERT_TRUE(stump.has_value());
        EXPECT_LT(stump->right_value, previous) << lambda;
        previous = stump->right_value;
    }
    EXPECT_LT(previous, 1e-10);
}

TEST(ResidualStumpCorrect, AddsThePartitionStumpValue) {
    // Partition 7 takes the even training rows (second coordinate 1..6, labels 0 0 0 6 6 6; the
    // first coordinate alternates 1, 2 and splits worse): with lambda 1 its stump is x <= 3 ->
    // 0 / 4 = 0, otherwise 18 / 4 = 4.5. Partition 2 has only five rows and gets no stump.
    // Worked out by hand.
    Matrix X_z(11, 2);
    Vector y(11);
    IntVector ids(11);
    for (int t = 0; t < 6; ++t) {
        X_z.row(2 * t) << 1.0 + t % 2, t + 1.0;
        y[2 * t] = t < 3 ? 0.0 : 6.0;
        ids[2 * t] = 7;
    }
    for (int t = 0; t < 5; ++t) {
        X_z.row(2 * t + 1) << t, t;
        y[2 * t + 1] = 10.0 * t;
        ids[2 * t + 1] = 2;
    }
    struct Probe {
        int partition;
        double coordinate;
        double expected_change;
    };
    const Probe probes[] = {
        {7, 3.0, 0.0},   // equal to the threshold: left
        {7, 2.5, 0.0},   // below: left
        {7, 3.25, 4.5},  // above: right
        {7, kNaN, 4.5},  // NaN: right
        {2, 1.0, 0.0},   // partition without a stump
        {4, 1.0, 0.0},   // partition unknown to the training rows
    };
    const int m = static_cast<int>(std::size(probes));
    Matrix Z_syn(m, 2);
    IntVector p_syn(m);
    Vector y_syn(m);
    for (int j = 0; j < m; ++j) {
        Z_syn.row(j) << 100.0, probes[j].coordinate;
        p_syn[j] = probes[j].partition;
        y_syn[j] = j;
    }
    for (double lambda : {0.0, -1.0}) {
        Vector unchanged = y_syn;
        vantrel::residual_stump_correct(lambda, X_z, y, ids, Z_syn, p_syn, unchanged);
        EXPECT_EQ(unchanged, y_syn) << "lambda " << lambda;
    }
    vantrel::residual_stump_correct(1.0, X_z, y, ids, Z_syn, p_syn, y_syn);
    for (int j = 0; j < m; ++j) EXPECT_DOUBLE_EQ(y_syn[j], j + probes[j].expected_change) << "probe " << j;
}

}  // namespace
