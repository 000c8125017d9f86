// The category map of a fit, the bins it codes, and what the resampling mode
// does with categories: draws from per-partition frequencies and labels from
// rows of the same categories.
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "vantrel/categorical_columns.h"

namespace {

using vantrel::testing::kInf;
using vantrel::testing::kNaN;
using zolbin::Matrix;
using zolbin::Vector;

TEST(CategoryMap, CodesEachColumnsSortedCodesAndSendsTheRestToTheMissingBin) {
    Matrix X(6, 3);
    X << 7, 0.5, 2,  //
        3, 1.5, kNaN,  //
        7, 2.5, 0,     //
        kNaN, 3.5, 2,  //
        12, 4.5, 0,    //
        3, 5.5, 0;
    const zolbin::CategoricalColumns map = vantrel::learn_categories(X, {2, 0});
    EXPECT_EQ(map.features, (std::vector<int>{2, 0}));
    EXPECT_EQ(map.codes, (std::vector<std::vector<double>>{{0.0, 2.0}, {3.0, 7.0, 12.0}}));

    Matrix Q(4, 3);
    Q << 12, 0, 0,  //
        5, 0, 2,    //
        kNaN, 0, 1,  //
        3, 0, kNaN;
    zolbin::BinMatrix bins = zolbin::BinMatrix::Constant(4, 3, 9);
    vantrel::code_categories(map, Q, bins);
    const std::uint8_t m = zolbin::kCategoryMissingBin;
    EXPECT_EQ(bins(0, 0), 2);
    EXPECT_EQ(bins(1, 0), m);  // 5 was not seen at fit
    EXPECT_EQ(bins(2, 0), m);
    EXPECT_EQ(bins(3, 0), 0);
    EXPECT_EQ(bins(0, 2), 0);
    EXPECT_EQ(bins(1, 2), 1);
    EXPECT_EQ(bins(2, 2), m);
    EXPECT_EQ(bins(3, 2), m);
    EXPECT_EQ(bins(0, 1), 9);  // numeric columns are left alone
    EXPECT_EQ(vantrel::numeric_columns(3, map), std::vector<int>{1});
}

TEST(CategoryMap, RefusesBadCodesAndColumnLists) {
    struct Case {
        double code;
        std::vector<int> columns;
        const char* message;
    };
    const Case cases[] = {
        {-1.0, {0}, "holds -1"},
        {0.5, {0}, "holds 0.5"},
        {kInf, {0}, "holds inf"},
        {3e9, {0}, "2^31 - 1"},
        {1.0, {0, 0}, "twice"},
        {1.0, {2}, "not a column of X"},
    };
    for (const Case& c : cases) {
        Matrix X = Matrix::Zero(4, 2);
        X(1, 0) = c.code;
        try {
            (void)vantrel::learn_categories(X, c.columns);
            ADD_FAILURE() << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// 255 categories fit; one more is refused with the count and a hint.
TEST(CategoryMap, AtMost255Categories) {
    Matrix X(256, 1);
    for (int r = 0; r < 256; ++r) X(r, 0) = 2.0 * r;
    EXPECT_EQ(vantrel::learn_categories(X.topRows(255), {0}).codes[0].size(), 255U);
    try {
        (void)vantrel::learn_categories(X, {0});
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("has 256 categories; at most 255"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("encode"), std::string::npos);
    }
}

// Partition 0 holds codes 4 (three rows in four) and 9, partition 1 only
// code 30 and missing cells (half each): draws follow those frequencies.
TEST(CategorySampler, DrawsTheCategoriesOfEachRowsPartition) {
    const int n = 80;
    Matrix X(n, 2);
    zolbin::IntVector ids(n);
    for (int r = 0; r < n; ++r) {
        ids[r] = r < 40 ? 0 : 1;
        X(r, 0) = 0.1 * r;
        X(r, 1) = r < 40 ? (r % 4 == 0 ? 9.0 : 4.0) : (r % 2 == 0 ? 30.0 : kNaN);
    }
    const zolbin::CategoricalColumns map = vantrel::learn_categories(X, {1});
    vantrel::CategorySampler sampler;
    sampler.fit(map, X, ids);
    const int m = 4000;
    zolbin::IntVector wanted(m);
    for (int i = 0; i < m; ++i) wanted[i] = i % 2;
    Matrix rows = Matrix::Constant(m, 2, -5.0);
    sampler.draw(wanted, 3, rows);
    int fours = 0, nines = 0, thirties = 0, missing = 0;
    for (int i = 0; i < m; ++i) {
        EXPECT_EQ(rows(i, 0), -5.0);  // only categorical columns are written
        const double v = rows(i, 1);
        if (wanted[i] == 0) {
            ASSERT_TRUE(v == 4.0 || v == 9.0) << v;
            (v == 4.0 ? fours : nines)++;
        } else {
            ASSERT_TRUE(v == 30.0 || std::isnan(v)) << v;
            (std::isnan(v) ? missing : thirties)++;
        }
    }
    EXPECT_NEAR(fours / 2000.0, 0.75, 0.04);
    EXPECT_NEAR(missing / 2000.0, 0.5, 0.04);
    // The seed fixes the draws.
    Matrix again = Matrix::Constant(m, 2, -5.0);
    sampler.draw(wanted, 3, again);
    for (int i = 0; i < m; ++i) {
        EXPECT_TRUE(rows(i, 1) == again(i, 1) || (std::isnan(rows(i, 1)) && std::isnan(again(i, 1)))) << i;
    }
}

// References labelled 10 x category: each query is labelled from its own
// category's rows only, whatever its position; a category no reference has
// is labelled from all of them.
TEST(SameCategoryLabels, QueriesTakeLabelsFromTheirOwnCategory) {
    std::mt19937 gen(5);
    std::normal_distribution<double> normal;
    const int n_ref = 60, n_q = 40;
    Matrix Z_ref(n_ref, 2), keys_ref(n_ref, 1), Z_q(n_q, 2), keys_q(n_q, 1);
    Vector y_ref(n_ref);
    for (int r = 0; r < n_ref; ++r) {
        Z_ref(r, 0) = normal(gen);
        Z_ref(r, 1) = normal(gen);
        keys_ref(r, 0) = r % 3;
        y_ref[r] = 10.0 * (r % 3);
    }
    for (int q = 0; q < n_q; ++q) {
        Z_q(q, 0) = normal(gen);
        Z_q(q, 1) = normal(gen);
        keys_q(q, 0) = q % 4;  // category 3 has no reference
    }
    Matrix workspace;
    const Vector w = Vector::Constant(n_ref, 2.0);
    for (const Vector* weights : {static_cast<const Vector*>(nullptr), &w}) {
        const Vector labels = vantrel::same_category_labels(Z_q, keys_q, Z_ref, keys_ref, y_ref, weights, workspace);
        for (int q = 0; q < n_q; ++q) {
            if (q % 4 < 3) {
                EXPECT_NEAR(labels[q], 10.0 * (q % 4), 1e-12) << q;
            } else {
                EXPECT_GE(labels[q], 0.0);
                EXPECT_LE(labels[q], 20.0);
            }
        }
    }
}

}  // namespace
