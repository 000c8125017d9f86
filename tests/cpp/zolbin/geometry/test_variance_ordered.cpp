// Variance-ordered selection: the seeded shuffle paths, neighbour-distance scores,
// scoring on a 400-row sample for larger partitions, and the optional timing line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "test_helpers.h"
#include "zolbin/geometry/variance_ordered.h"

namespace {

using zolbin::Matrix;
using zolbin::Vector;
using vantrel::testing::column;
using vantrel::testing::iota_rows;
using vantrel::testing::mt_normal_matrix;

// 64-bit LCG partial Fisher-Yates written out from its recurrence.
std::vector<int> lcg_partial_shuffle(int m, std::uint64_t state, int steps) {
    std::vector<int> h = iota_rows(m);
    for (int i = 0; i < steps; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const auto r = static_cast<int>((state >> 33) % static_cast<std::uint64_t>(m - i));
        std::swap(h[static_cast<std::size_t>(i)], h[static_cast<std::size_t>(i + r)]);
    }
    return h;
}

// Scores from direct coordinate differences and a full sort of each row's distances,
// then the `budget` best rows by decreasing score.
std::vector<int> reference_scored(const Matrix& X, int budget, int n_neighbors) {
    const int m = static_cast<int>(X.rows());
    const int k = std::min(n_neighbors, m - 1);
    std::vector<double> score(static_cast<std::size_t>(m));
    for (int i = 0; i < m; ++i) {
        std::vector<double> sq;
        for (int j = 0; j < m; ++j) sq.push_back((X.row(i) - X.row(j)).squaredNorm());
        std::sort(sq.begin(), sq.end());
        std::vector<double> delta;
        for (int t = 0; t <= k; ++t) {
            if (sq[static_cast<std::size_t>(t)] > 1e-15) delta.push_back(std::sqrt(sq[static_cast<std::size_t>(t)]));
        }
        double mean = 0.0, mean_sq = 0.0;
        for (double v : delta) {
            mean += v / static_cast<double>(delta.size());
            mean_sq += v * v / static_cast<double>(delta.size());
        }
        score[static_cast<std::size_t>(i)] = delta.size() >= 2 ? mean_sq - mean * mean : 0.0;
    }
    std::vector<int> order = iota_rows(m);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return score[static_cast<std::size_t>(a)] > score[static_cast<std::size_t>(b)]; });
    order.resize(static_cast<std::size_t>(budget));
    return order;
}

// Turns the timing switch on for one scope and captures what is printed meanwhile.
class TimingCapture {
public:
    explicit TimingCapture(bool on) {
        zolbin::variance_ordered_enable_timing(on);
        ::testing::internal::CaptureStdout();
    }
    std::string finish() {
        done_ = true;
        std::string out = ::testing::internal::GetCapturedStdout();
        zolbin::variance_ordered_enable_timing(false);
        return out;
    }
    ~TimingCapture() {
        if (!done_) finish();
    }

private:
    bool done_ = false;
};

TEST(VarianceOrdered, ShufflePaths) {
    // Python3 with 64-bit wrapping integers: partial shuffle of 0..99 seeded
    // (100 * 6364136223846793005 + 65) | 1, 65 steps (share exactly 0.65).
    const std::vector<int> share65 = {16, 78, 33, 56, 76, 72, 31, 85, 45, 17, 43, 96, 7,  12, 9,  23, 73,
                                      97, 28, 61, 10, 39, 64, 60, 75, 70, 83, 21, 40, 99, 53, 25, 0,  8,
                                      1,  47, 66, 71, 42, 91, 86, 22, 58, 51, 36, 92, 79, 62, 38, 18, 74,
                                      95, 84, 93, 44, 5,  6,  15, 30, 67, 19, 26, 34, 49, 81};
    EXPECT_EQ(zolbin::variance_ordered(mt_normal_matrix(100, 3, 1), 65, 10), share65);

    // m = 1000, b = 500 (share 0.5, but at least 400 kept): the first 500 entries of a
    // shuffle seeded 1000 | 1 = 1001; the ends of the python3 result.
    const std::vector<int> big = zolbin::variance_ordered(mt_normal_matrix(1000, 2, 2), 500, 10);
    ASSERT_EQ(big.size(), 500u);
    EXPECT_EQ(std::vector<int>(big.begin(), big.begin() + 12),
              (std::vector<int>{863, 586, 305, 501, 955, 734, 800, 722, 747, 706, 120, 43}));
    EXPECT_EQ(std::vector<int>(big.end() - 4, big.end()), (std::vector<int>{629, 990, 282, 606}));
    EXPECT_EQ(std::set<int>(big.begin(), big.end()).size(), 500u);

    const Matrix small = mt_normal_matrix(5, 2, 3);
    EXPECT_EQ(zolbin::variance_ordered(small, 5, 10), iota_rows(5));
    EXPECT_EQ(zolbin::variance_ordered(small, 8, 10), iota_rows(5));
}

TEST(VarianceOrdered, ScoresWorkedByHand) {
    struct Case {
        const char* name;
        Matrix X;
        int n_neighbors;
        std::vector<double> expected;
    };
    Matrix triangle = Matrix::Identity(3, 3);  // pairwise squared distance 2 everywhere
    Matrix dup(4, 2);
    dup << 0, 0, 0, 0, 0, 0, 3, 4;
    const std::vector<Case> cases = {
        // k = min(10, 3) = 3, every other row: row 0 sees 1, 3, 7 -> 59/3 - (11/3)^2 = 56/9, ...
        {"all rows are neighbours", column({0, 1, 3, 7}), 10, {56.0 / 9, 14.0 / 3, 2.0 / 3, 14.0 / 9}},
        // Two neighbours each: row 2 sees 1 and 2 (0 and 4 tie at 2), row 5 sees 8 and 12.
        {"two nearest", column({0, 1, 2, 4, 8, 16}), 2, {0.25, 0.0, 0.25, 0.25, 1.0, 4.0}},
        {"equilateral triangle", triangle, 10, {0.0, 0.0, 0.0}},
        // Rows 0-2 have one non-duplicate neighbour; row 3 sees three distances of 5.
        {"duplicates", dup, 10, {0.0, 0.0, 0.0, 0.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Vector got = zolbin::variance_ordered_scores(c.X, c.n_neighbors);
        ASSERT_EQ(got.size(), static_cast<Eigen::Index>(c.expected.size()));
        for (Eigen::Index i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[static_cast<std::size_t>(i)], 1e-12);
    }
    // Highest scores first: rows 5 (4.0) and 4 (1.0).
    EXPECT_EQ(zolbin::variance_ordered(column({0, 1, 2, 4, 8, 16}), 2, 2), (std::vector<int>{5, 4}));
}

TEST(VarianceOrdered, ScoredExactlyAt400RowsAndOnASampleAbove) {
    const Matrix X400 = mt_normal_matrix(400, 5, 4);
    EXPECT_EQ(zolbin::variance_ordered(X400, 10, 10), reference_scored(X400, 10, 10));

    const Matrix X401 = mt_normal_matrix(401, 5, 5);
    std::vector<int> h = lcg_partial_shuffle(401, 401, 400);
    h.resize(400);
    std::vector<int> expected = reference_scored(X401(h, Eigen::all), 10, 10);
    for (int& p : expected) p = h[static_cast<std::size_t>(p)];
    EXPECT_EQ(zolbin::variance_ordered(X401, 10, 10), expected);
}

TEST(VarianceOrdered, TimingLineOnlyForScoredCalls) {
    struct Case {
        const char* name;
        int m, budget;
        bool on;
        const char* pattern;  // empty: nothing printed
    };
    // The three timings are parsed back and the line is rebuilt with two
    // decimals each, so any deviation in the text shows up as a mismatch.
    const auto matches = [](const std::string& out, const std::string& prefix) {
        if (out.compare(0, prefix.size(), prefix) != 0) return false;
        double gemm = 0, loop = 0, sort = 0;
        if (std::sscanf(out.c_str() + prefix.size(), "gemm=%lfms loop=%lfms sort=%lfms", &gemm, &loop, &sort) != 3)
            return false;
        char rebuilt[256];
        std::snprintf(rebuilt, sizeof rebuilt, "gemm=%.2fms loop=%.2fms sort=%.2fms\n", gemm, loop, sort);
        return out == prefix + rebuilt;
    };
    const std::vector<Case> cases = {
        {"scored", 40, 10, true, "  VO n=40 budget=10: "},
        {"scored on a sample", 401, 10, true, "  VO n=400 budget=10: "},
        {"switch off", 40, 10, false, ""},
        {"budget covers partition", 40, 40, true, ""},
        {"high share", 40, 26, true, ""},
        {"large budget", 1000, 450, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Matrix X = mt_normal_matrix(c.m, 3, 6);
        TimingCapture capture(c.on);
        const std::vector<int> picked = zolbin::variance_ordered(X, c.budget, 10);
        const std::string out = capture.finish();
        EXPECT_EQ(picked.size(), static_cast<std::size_t>(std::min(c.budget, c.m)));
        if (std::string(c.pattern).empty()) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_TRUE(matches(out, c.pattern)) << out;
        }
    }
}

// Selecting from a partition named by its rows gives what selecting from a
// copy of those rows gives, on every path: whole partition, high share,
// scored, scored on a sample and the large-budget shuffle.
TEST(VarianceOrdered, PartitionByRowsPicksLikeItsCopy) {
    const Matrix X = mt_normal_matrix(3000, 4, 9);
    std::vector<int> rows;
    for (int r = 1; r < 3000; r += 2) rows.push_back(r);  // 1500 rows
    const std::vector<int> few(rows.begin(), rows.begin() + 150);
    const Matrix X_rows = X(rows, Eigen::all);
    const Matrix X_few = X(few, Eigen::all);
    for (const int budget : {150, 100, 20}) {
        SCOPED_TRACE(budget);
        EXPECT_EQ(zolbin::variance_ordered_of(X, few, budget), zolbin::variance_ordered(X_few, budget));
    }
    for (const int budget : {1500, 1000, 30, 600}) {
        SCOPED_TRACE(budget);
        EXPECT_EQ(zolbin::variance_ordered_of(X, rows, budget), zolbin::variance_ordered(X_rows, budget));
    }
}

}  // namespace
