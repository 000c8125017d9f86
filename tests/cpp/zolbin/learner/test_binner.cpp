// Quantile binner: edges, binary detection, codes and error handling.
// Expected edges and codes were worked out by hand from the rank positions
// round(i / nb * (n - 1)) (halves away from zero) of the sorted column.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "zolbin/learner/binner.h"

namespace {

using zolbin::Binner;
using zolbin::BinMatrix;
using zolbin::Matrix;
using zolbin::Vector;
using vantrel::testing::column;
using vantrel::testing::expect_throw_message;
using vantrel::testing::kNaN;
using vantrel::testing::vec;

std::vector<double> to_std(const Vector& v) { return std::vector<double>(v.data(), v.data() + v.size()); }

struct EdgeCase {
    const char* name;
    std::vector<double> values;
    int n_bins;
    std::vector<double> edges;
    bool binary;
};

TEST(Binner, EdgesAndBinaryFlagPerColumn) {
    const double tiny = std::ldexp(1.0, -52);
    const EdgeCase cases[] = {
        // ranks 0, 3, 6, 9 of the ten rows give 0, 0, 1, 2; the repeated 0 is thinned away
        {"three distinct values", {0, 0, 0, 0, 0, 1, 1, 1, 2, 2}, 8, {0, 1, 2}, false},
        // two bins: minimum, the value of rank round(4.5) = 5, maximum (input order shuffled)
        {"two bins", {7, 2, 9, 0, 5, 3, 8, 1, 6, 4}, 2, {0, 5, 9}, false},
        // rank 4.5 rounds up to 5 (value 1), not to the even 4 (value 0)
        {"half rounds away from zero", {0, 0, 0, 0, 0, 1, 2, 3, 4, 5}, 2, {0, 1, 5}, false},
        // ranks 0, 2, 5, 7, 9 -> 0, 0, 1, 3, 5
        {"repeated candidates thinned", {0, 0, 0, 0, 0, 1, 2, 3, 4, 5}, 4, {0, 1, 3, 5}, false},
        // more bins than distinct values: nb = 4, ranks 0, 1, 2, 2, 3 of (1, 2, 3, 4)
        {"bins capped by distinct count", {4, 1, 3, 2}, 16, {1, 2, 3, 4}, false},
        {"constant", {3.5, 3.5, 3.5}, 8, {3.5, 3.5}, true},
        {"zero and one", {1, 0, 0, 1, 1}, 8, {0, 1}, true},
        {"two arbitrary values", {-2, 7, 7, -2}, 8, {-2, 7}, true},
        // three distinct values within 1e-15 of each other: nothing survives the
        // thinning, so the edges fall back to (minimum, maximum)
        {"sub-epsilon spread", {1.0, 1.0 + tiny, 1.0 + 2 * tiny}, 8, {1.0, 1.0 + 2 * tiny}, false},
        // a column of tiny values is not one bin: its merge gap shrinks with it
        {"tiny values keep their bins", {3e-20, 0, 1e-20, 2e-20}, 8, {0, 1e-20, 2e-20, 3e-20}, false},
        {"tiny negative values", {-4e-300, -1e-300, -2e-300, -3e-300}, 8, {-4e-300, -3e-300, -2e-300, -1e-300},
         false},
        // NaN cells are ignored when learning
        {"NaN ignored", {kNaN, 3, 1, kNaN, 2}, 8, {1, 2, 3}, false},
    };
    for (const auto& c : cases) {
        Binner b;
        const std::vector<bool> mask = b.fit(column(c.values), c.n_bins);
        EXPECT_EQ(to_std(b.edges[0]), c.edges) << c.name;
        EXPECT_EQ(mask, std::vector<bool>{c.binary}) << c.name;
        EXPECT_EQ(b.is_binary, mask) << c.name;
        EXPECT_EQ(b.n_bins, c.n_bins) << c.name;
        EXPECT_TRUE(b.fitted) << c.name;
    }
}

TEST(Binner, AllNaNColumnIsConstantWithFiniteEdges) {
    Binner b;
    EXPECT_EQ(b.fit(column({kNaN, kNaN}), 4), std::vector<bool>{true});
    EXPECT_EQ(to_std(b.edges[0]), (std::vector<double>{0.0, 0.0}));  // stored models need finite edges
    const BinMatrix codes = b.transform(column({kNaN, 1.0, -1.0}));
    EXPECT_EQ(codes(0, 0), zolbin::missing_bin(4));
    EXPECT_EQ(codes(1, 0), 1);
    EXPECT_EQ(codes(2, 0), 0);
}

struct CodeCase {
    double x;
    int code;
};

TEST(Binner, CodesInsideAndOutsideTheFittedRange) {
    // 0 .. 9 with three bins: ranks 0, 3, 6, 9 give edges (0, 3, 6, 9)
    Binner b;
    b.fit(column({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 3);
    ASSERT_EQ(to_std(b.edges[0]), (std::vector<double>{0, 3, 6, 9}));
    const CodeCase cases[] = {
        {-5.0, 0}, {0.0, 0}, {2.999, 0}, {3.0, 1},  // an inner edge starts its bin
        {5.99, 1}, {6.0, 2}, {9.0, 2},  {100.0, 2}, {kNaN, 3},  // NaN: the code after the last bin
    };
    std::vector<double> xs;
    for (const auto& c : cases) xs.push_back(c.x);
    const BinMatrix codes = b.transform(column(xs));
    for (std::size_t i = 0; i < xs.size(); ++i) {
        EXPECT_EQ(codes(static_cast<Eigen::Index>(i), 0), cases[i].code) << "x = " << cases[i].x;
    }
}

TEST(Binner, BinaryColumnsCodeAgainstTheirMidpoint) {
    // column 0 binary {0, 1}, column 1 constant 5, column 2 three-valued (edges 0, 1, 2)
    Matrix X(4, 3);
    X << 0, 5, 0,  //
        1, 5, 1,   //
        1, 5, 2,   //
        0, 5, 2;
    Binner b;
    EXPECT_EQ(b.fit(X, 8), (std::vector<bool>{true, true, false}));
    Matrix probe(5, 3);
    probe << 0, 5, 0,   //
        1, 4, 1,        //
        0.5, 6, 2,      // 0.5 is not above the midpoint 0.5
        0.51, 5, 1.5,   //
        kNaN, kNaN, kNaN;
    const BinMatrix codes = b.transform(probe);
    ASSERT_EQ(codes.rows(), 5);
    ASSERT_EQ(codes.cols(), 3);
    const int expected[5][3] = {{0, 0, 0}, {1, 0, 1}, {0, 1, 1}, {1, 0, 1}, {8, 8, 8}};  // NaN codes 8
    for (int r = 0; r < 5; ++r) {
        for (int c = 0; c < 3; ++c) EXPECT_EQ(codes(r, c), expected[r][c]) << r << "," << c;
        // row-major: one data row's codes are contiguous
        for (int c = 0; c < 3; ++c) EXPECT_EQ(codes.data()[r * 3 + c], codes(r, c));
    }
    EXPECT_DOUBLE_EQ(b.get_threshold(0, 0), 0.5);
    EXPECT_DOUBLE_EQ(b.get_threshold(1, 0), 5.0);  // constant column: its own value
    EXPECT_DOUBLE_EQ(b.get_threshold(2, 0), 0.5);
    EXPECT_DOUBLE_EQ(b.get_threshold(2, 1), 1.5);
}

TEST(Binner, FullByteOfBins) {
    // 300 distinct values with 256 bins: edges are 257 distinct order
    // statistics, so the maximum codes 255 and nothing wraps around.
    std::vector<double> v(300);
    std::iota(v.begin(), v.end(), 0.0);
    Binner b;
    b.fit(column(v), 256);
    EXPECT_EQ(b.edges[0].size(), 257);
    const BinMatrix codes = b.transform(column({0.0, 298.0, 299.0, 1e9}));
    EXPECT_EQ(codes(0, 0), 0);
    EXPECT_EQ(codes(1, 0), 255);
    EXPECT_EQ(codes(2, 0), 255);
    EXPECT_EQ(codes(3, 0), 255);
}

// Reference fit of one column: order statistics by selection on an unsorted
// copy, distinct values by a separate set.
std::vector<double> reference_edges(std::vector<double> col, int n_bins) {
    std::vector<double> distinct = col;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    if (distinct.size() <= 2) return {distinct.front(), distinct.back()};
    const int nb = std::min<int>(static_cast<int>(distinct.size()), n_bins);
    const double magnitude = std::max(std::abs(distinct.front()), std::abs(distinct.back()));
    const double gap = magnitude < 1.0 ? 1e-15 * magnitude : 1e-15;
    std::vector<double> kept;
    for (int i = 0; i <= nb; ++i) {
        const double pos = std::round(static_cast<double>(i) / nb * static_cast<double>(col.size() - 1));
        const auto p = static_cast<std::size_t>(pos);
        std::nth_element(col.begin(), col.begin() + static_cast<std::ptrdiff_t>(p), col.end());
        const double v = col[p];
        if (kept.empty() || v > kept.back() + gap) kept.push_back(v);
    }
    if (kept.size() < 2) return {distinct.front(), distinct.back()};
    return kept;
}

// First edge strictly greater than x, minus one, clamped to the bins.
int reference_code(const std::vector<double>& e, double x) {
    int k = 0;
    while (k < static_cast<int>(e.size()) && !(e[static_cast<std::size_t>(k)] > x)) ++k;
    return std::clamp(k - 1, 0, static_cast<int>(e.size()) - 2);
}

// Columns with a zero take the sort, the others selections of their ranks.
class BinnerReference : public ::testing::TestWithParam<double> {};

TEST_P(BinnerReference, AgreesWithReferenceOnRandomColumns) {
    const double offset = GetParam();
    std::mt19937 gen(7);
    for (int trial = 0; trial < 40; ++trial) {
        const int n = 1 + static_cast<int>(gen() % (trial % 4 == 0 ? 3000 : 300));
        const int levels = 1 + static_cast<int>(gen() % 80);  // many ties for small level counts
        const int n_bins = 2 + static_cast<int>(gen() % 70);
        std::vector<double> v(static_cast<std::size_t>(n));
        for (double& x : v) x = static_cast<double>(gen() % static_cast<unsigned>(levels)) * 0.25 + offset;
        Binner b;
        b.fit(column(v), n_bins);
        const std::vector<double> expected = reference_edges(v, n_bins);
        ASSERT_EQ(to_std(b.edges[0]), expected) << "trial " << trial;
        if (b.is_binary[0]) continue;
        std::vector<double> probe = v;
        for (int i = 0; i < 50; ++i) probe.push_back(static_cast<double>(gen() % 1000) * 0.025 - 15.0);
        const BinMatrix codes = b.transform(column(probe));
        for (std::size_t i = 0; i < probe.size(); ++i) {
            ASSERT_EQ(codes(static_cast<Eigen::Index>(i), 0), reference_code(expected, probe[i]))
                << "trial " << trial << " x = " << probe[i];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Columns, BinnerReference, ::testing::Values(-3.0, -3.1),
                         [](const ::testing::TestParamInfo<double>& info) {
                             return std::string(info.param == -3.0 ? "with_zeros" : "without_zeros");
                         });

TEST(Binner, EdgesAndCodesDoNotDependOnTheThreadCount) {
    std::mt19937 gen(5);
    // Enough rows for several blocks of the coding pass.
    Matrix X(9000, 7);
    for (Eigen::Index i = 0; i < X.size(); ++i) X.data()[i] = static_cast<double>(gen() % 97) * 0.5;
    X.col(3).setConstant(1.5);
    for (Eigen::Index r = 0; r < X.rows(); r += 7) X(r, 5) = kNaN;
    Binner one;
    const std::vector<bool> mask = one.fit(X, 16, 1);
    const BinMatrix codes = one.transform(X, 1);
    for (const int threads : {2, 3, 8}) {
        Binner many;
        EXPECT_EQ(many.fit(X, 16, threads), mask) << threads;
        ASSERT_EQ(many.edges.size(), one.edges.size());
        for (std::size_t c = 0; c < one.edges.size(); ++c) EXPECT_EQ(many.edges[c], one.edges[c]) << threads;
        EXPECT_TRUE(many.transform(X, threads) == codes) << threads;
    }
}

TEST(Binner, ErrorsAndUnfittedUse) {
    Binner unfitted;
    expect_throw_message<std::runtime_error>([&] { (void)unfitted.transform(column({1.0})); }, "Binner not fitted");
    expect_throw_message<std::runtime_error>([&] { (void)unfitted.get_threshold(0, 0); }, "Binner not fitted");
    EXPECT_FALSE(unfitted.fitted);

    Binner b;
    b.fit(column({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 3);
    const std::vector<Vector> before = b.edges;
    const struct {
        int n_bins;
        const char* message;
    } bad[] = {{1, "n_bins must be >= 2"}, {0, "n_bins must be >= 2"}, {257, "n_bins must be <= 256"}};
    for (const auto& c : bad) {
        expect_throw_message<std::invalid_argument>([&] { b.fit(column({5, 6, 7, 8}), c.n_bins); }, c.message);
        EXPECT_EQ(b.n_bins, 3);
        ASSERT_EQ(b.edges.size(), 1u);
        EXPECT_EQ(to_std(b.edges[0]), to_std(before[0]));
        EXPECT_EQ(b.transform(column({4.0}))(0, 0), 1);  // still the old edges (0, 3, 6, 9)
    }
    EXPECT_THROW(b.fit(Matrix(0, 2), 4), std::invalid_argument);
    EXPECT_EQ(b.n_bins, 3);

    // three bins: valid bins are 0, 1, 2
    EXPECT_DOUBLE_EQ(b.get_threshold(0, 2), 7.5);
    expect_throw_message<std::out_of_range>([&] { (void)b.get_threshold(0, 3); }, "bin out of range");
    expect_throw_message<std::out_of_range>([&] { (void)b.get_threshold(0, -1); }, "bin out of range");
    EXPECT_THROW((void)b.get_threshold(1, 0), std::out_of_range);
    EXPECT_THROW((void)b.transform(Matrix::Zero(2, 2)), std::invalid_argument);
}

TEST(Binner, RefitReplacesEverything) {
    Binner b;
    b.fit(Matrix::Zero(3, 4), 4);
    Matrix X(5, 2);
    X << 0, 1, 1, 2, 2, 3, 3, 4, 4, 5;
    EXPECT_EQ(b.fit(X, 2), (std::vector<bool>{false, false}));
    ASSERT_EQ(b.edges.size(), 2u);
    EXPECT_EQ(to_std(b.edges[0]), (std::vector<double>{0, 2, 4}));
    EXPECT_EQ(to_std(b.edges[1]), (std::vector<double>{1, 3, 5}));
    EXPECT_EQ(b.n_bins, 2);
}

// Weighted edges against the unweighted binner on data that stands for the
// same rows: repeated rows for integer weights, missing rows for weight 0.
TEST(Binner, WeightsCountAsRepeatedRows) {
    std::mt19937_64 gen(21);
    std::uniform_int_distribution<int> value(0, 40);
    std::uniform_int_distribution<int> times(0, 3);
    const int n = 300;
    Matrix X(n, 2);
    Vector w(n);
    std::vector<double> repeated0, repeated1;
    for (int r = 0; r < n; ++r) {
        X(r, 0) = value(gen);
        X(r, 1) = std::sin(r * 0.37);
        w[r] = r == 0 ? 1.0 : times(gen);  // weight 0 drops the row; the smallest positive weight is 1
        for (int t = 0; t < w[r]; ++t) {
            repeated0.push_back(X(r, 0));
            repeated1.push_back(X(r, 1));
        }
    }
    Matrix R(static_cast<Eigen::Index>(repeated0.size()), 2);
    for (std::size_t i = 0; i < repeated0.size(); ++i) {
        R(static_cast<Eigen::Index>(i), 0) = repeated0[i];
        R(static_cast<Eigen::Index>(i), 1) = repeated1[i];
    }
    for (const int n_bins : {4, 16, 64, 256}) {
        SCOPED_TRACE(n_bins);
        Binner weighted, plain;
        (void)weighted.fit(X, n_bins, 1, &w);
        (void)plain.fit(R, n_bins);
        for (int c = 0; c < 2; ++c) EXPECT_EQ(to_std(weighted.edges[c]), to_std(plain.edges[c]));
        EXPECT_EQ(weighted.is_binary, plain.is_binary);
        // Scaling every weight by the same power of two keeps the edges.
        Binner scaled;
        const Vector w8 = 8.0 * w;
        (void)scaled.fit(X, n_bins, 1, &w8);
        for (int c = 0; c < 2; ++c) EXPECT_EQ(to_std(scaled.edges[c]), to_std(plain.edges[c]));
    }
    // Equal weights are no weights at all.
    Binner equal, none;
    const Vector same = Vector::Constant(n, 2.5);
    (void)equal.fit(X, 16, 1, &same);
    (void)none.fit(X, 16);
    for (int c = 0; c < 2; ++c) EXPECT_EQ(to_std(equal.edges[c]), to_std(none.edges[c]));
}

// Weights whose ratios count rows beyond the range of a double (a row 2^1074
// times lighter than the others, or a count that overflows): the light row
// still counts as next to nothing, so the edges are those of the other rows.
TEST(Binner, RowCountsBeyondTheDoubleRangeKeepTheEdges) {
    // Values 0 .. 8 at the heavy weight and 4.5 at the light one.
    Matrix X(10, 1);
    for (int r = 0; r < 9; ++r) X(r, 0) = r;
    X(9, 0) = 4.5;
    struct Case {
        const char* name;
        double heavy, light;
    };
    const Case cases[] = {
        {"subnormal next to 1", 1.0, std::ldexp(1.0, -1074)},
        {"count overflows", 1.0, std::ldexp(1.0, -1022)},
        {"heavy rows near the largest double", std::ldexp(1.5, 1023), 1.0},
    };
    const std::vector<double> expected{0, 1, 2, 3, 4, 5, 6, 7, 8};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vector w = Vector::Constant(10, c.heavy);
        w[9] = c.light;
        Binner b;
        (void)b.fit(X, 8, 1, &w);
        EXPECT_EQ(to_std(b.edges[0]), expected);
        w[9] = 0.0;
        (void)b.fit(X, 8, 1, &w);
        EXPECT_EQ(to_std(b.edges[0]), expected);
    }
}

TEST(Binner, UnusableWeightsAreRejected) {
    const Matrix X = column({1, 2, 3});
    struct Case {
        Vector w;
        const char* message;
    };
    const Case cases[] = {
        {Vector::Ones(2), "weights must have one entry per row of X"},
        {(Vector(3) << 1, -1, 1).finished(), "weights must be finite and >= 0"},
        {(Vector(3) << 1, kNaN, 1).finished(), "weights must be finite and >= 0"},
        {Vector::Zero(3), "weights must not all be zero"},
    };
    for (const Case& c : cases) {
        Binner b;
        expect_throw_message<std::invalid_argument>([&] { (void)b.fit(X, 4, 1, &c.w); }, c.message);
        EXPECT_FALSE(b.fitted);
    }
}

// A column with missing cells keeps a code free for them, also at 256 bins.
TEST(Binner, MissingValuesGetTheirOwnCode) {
    std::vector<double> values;
    for (int i = 0; i < 600; ++i) values.push_back(i % 7 == 0 ? kNaN : i * 0.5);
    for (const int n_bins : {2, 8, 255, 256}) {
        SCOPED_TRACE(n_bins);
        Binner b;
        (void)b.fit(column(values), n_bins);
        const BinMatrix codes = b.transform(column(values));
        const int missing = zolbin::missing_bin(n_bins);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const int code = codes(static_cast<Eigen::Index>(i), 0);
            if (std::isnan(values[i])) {
                EXPECT_EQ(code, missing);
            } else {
                EXPECT_LT(code, missing);
            }
        }
    }
}

}  // namespace

namespace {

struct ValueBinCase {
    const char* name;
    std::vector<double> values;
    std::vector<double> weights;  // empty: unweighted
    int n_bins;
    std::vector<double> edges;
    bool binary;
};

TEST(Binner, DistinctValueBinsGiveEveryValueItsOwnBin) {
    const double big = std::ldexp(1.0, 1022);
    const double one_up = std::nextafter(1.0, 2.0);
    const ValueBinCase cases[] = {
        {"0 .. 4", {4, 0, 1, 2, 3, 4, 3, 0}, {}, 8, {0, 0.5, 1.5, 2.5, 3.5, 4}, false},
        {"negative values", {-3, -1, -2, -3, -0.5}, {}, 8, {-3, -2.5, -1.5, -0.75, -0.5}, false},
        {"a zero takes the sorted path", {0, 2, -2, 0, 2}, {}, 8, {-2, -1, 1, 2}, false},
        {"exactly n_bins values", {0, 1, 2, 3}, {}, 4, {0, 0.5, 1.5, 2.5, 3}, false},
        // five values for four bins: the quantile edges of ranks 0 .. 4, as without the setting
        {"n_bins + 1 values fall back", {0, 1, 2, 3, 4}, {}, 4, {0, 1, 2, 3, 4}, false},
        {"NaN ignored", {kNaN, 3, 1, kNaN, 2}, {}, 8, {1, 1.5, 2.5, 3}, false},
        {"constant", {2, 2, 2}, {}, 8, {2, 2}, true},
        {"two values stay binary", {-1, 3, 3}, {}, 8, {-1, 3}, true},
        // the last midpoint's sum overflows; both midpoints are exact
        {"huge values", {big, 2 * big, 3 * big}, {}, 8, {big, 1.5 * big, 2.5 * big, 3 * big}, false},
        // nothing lies strictly between 1 and the next double: they share a bin
        {"neighbouring doubles", {1, one_up, 2}, {}, 8, {1, 1.5, 2}, false},
        // the row of weight 0 holds the fifth value, which does not count
        {"weight 0 drops a value", {0, 1, 2, 3, 9}, {1, 1, 1, 1, 0}, 4, {0, 0.5, 1.5, 2.5, 3}, false},
        {"unequal weights", {0, 1, 2, 3}, {1, 2, 3, 40}, 8, {0, 0.5, 1.5, 2.5, 3}, false},
    };
    for (const auto& c : cases) {
        Binner b;
        const Vector w = vec(c.weights);
        const std::vector<bool> mask = b.fit(column(c.values), c.n_bins, 1, c.weights.empty() ? nullptr : &w, true);
        EXPECT_EQ(to_std(b.edges[0]), c.edges) << c.name;
        EXPECT_EQ(mask, std::vector<bool>{c.binary}) << c.name;
    }
}

// With a bin per value, a candidate threshold (edge j + 1) sends left exactly
// the rows coded 0 .. j, and equal values share a code; a column with missing
// cells has one value bin fewer at 256 bins.
TEST(Binner, DistinctValueBinsAgreeWithTheirThresholds) {
    std::mt19937 gen(11);
    struct Shape {
        int levels;
        int n_bins;
        bool missing;
        bool per_value;
    };
    const Shape shapes[] = {{5, 64, false, true},   {64, 64, false, true},  {65, 64, false, false},
                            {255, 256, true, true}, {256, 256, true, false}, {256, 256, false, true},
                            {30, 16, true, false}};
    for (const Shape& s : shapes) {
        SCOPED_TRACE(std::to_string(s.levels) + " levels, " + std::to_string(s.n_bins) + " bins");
        std::vector<double> v;
        for (int i = 0; i < s.levels; ++i) v.push_back(i * 0.75 - 40.0);  // every level once
        for (int i = 0; i < 2000; ++i) {
            v.push_back(static_cast<int>(gen() % static_cast<unsigned>(s.levels)) * 0.75 - 40.0);
        }
        if (s.missing) v.push_back(kNaN);
        Binner b;
        (void)b.fit(column(v), s.n_bins, 1, nullptr, true);
        const Vector& e = b.edges[0];
        EXPECT_EQ(e.size() == s.levels + 1, s.per_value);
        if (!s.per_value) {
            Binner quantile;
            (void)quantile.fit(column(v), s.n_bins);
            EXPECT_EQ(to_std(e), to_std(quantile.edges[0]));
            continue;
        }
        const BinMatrix codes = b.transform(column(v));
        for (std::size_t i = 0; i < v.size(); ++i) {
            const int code = codes(static_cast<Eigen::Index>(i), 0);
            if (std::isnan(v[i])) {
                EXPECT_EQ(code, zolbin::missing_bin(s.n_bins));
                continue;
            }
            ASSERT_EQ(code, static_cast<int>(std::lround((v[i] + 40.0) / 0.75))) << v[i];
            for (Eigen::Index j = 0; j + 2 < e.size(); ++j) ASSERT_EQ(v[i] <= e[j + 1], code <= j) << v[i];
        }
    }
}

}  // namespace
