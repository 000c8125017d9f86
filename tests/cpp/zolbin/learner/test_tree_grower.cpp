// Tree grower: categorical columns in the continuous list (with no candidate
// threshold) give the tree they give outside it, whatever their place among
// the columns, the weights, the strategy and the thread count.
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zolbin/learner/binner.h"
#include "zolbin/learner/categorical_split.h"
#include "test_helpers.h"
#include "zolbin/learner/tree_grower.h"

namespace {

using zolbin::BinMatrix;
using zolbin::Matrix;
using zolbin::Vector;
using vantrel::testing::expect_same_tree;
using vantrel::testing::same_bits;

// Columns of X, the categorical ones coded 0 .. 7 with 255 for NaN, the
// others binned on 64 bins; y depends on both kinds.
struct Mixed {
    Matrix X;
    std::vector<Vector> edges;             // per column (empty for categorical ones)
    BinMatrix column_codes;                // code of every column, in column order
    Vector y, w;
};

Mixed make_mixed(int n, const std::vector<bool>& categorical) {
    const int d = static_cast<int>(categorical.size());
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Mixed m{Matrix(n, d), std::vector<Vector>(static_cast<std::size_t>(d)), BinMatrix(n, d), Vector(n),
            Vector(n)};
    for (int r = 0; r < n; ++r) {
        m.y[r] = 0.1 * u(gen);
        m.w[r] = static_cast<double>(gen() % 4) * 0.5;
        for (int c = 0; c < d; ++c) {
            if (categorical[static_cast<std::size_t>(c)]) {
                const auto code = static_cast<int>(gen() % 8);
                const bool gone = gen() % 11 == 0;
                m.X(r, c) = gone ? std::numeric_limits<double>::quiet_NaN() : code;
                m.column_codes(r, c) = gone ? zolbin::kCategoryMissingBin : static_cast<std::uint8_t>(code);
                m.y[r] += code % 3 == 0 ? 0.8 : 0.0;
            } else {
                m.X(r, c) = u(gen);
                m.y[r] += (c + 1) * 0.3 * m.X(r, c) * m.X(r, c);
            }
        }
    }
    zolbin::Binner binner;
    (void)binner.fit(m.X, 64);
    const BinMatrix binned = binner.transform(m.X);
    for (int c = 0; c < d; ++c) {
        if (categorical[static_cast<std::size_t>(c)]) continue;
        m.edges[static_cast<std::size_t>(c)] = binner.edges[static_cast<std::size_t>(c)];
        m.column_codes.col(c) = binned.col(c);
    }
    return m;
}

// The inputs of grow_tree for one way of placing the categorical columns.
struct Layout {
    BinMatrix Xb;
    std::vector<int> continuous;
    std::vector<Vector> edges;
    zolbin::CategoricalColumns categorical;
};

// Every column in the continuous list, in order, the categorical ones with
// empty edges and their codes in their own Xb column.
Layout in_the_list(const Mixed& m, const std::vector<bool>& is_cat) {
    Layout l;
    l.Xb = m.column_codes;
    for (int c = 0; c < static_cast<int>(is_cat.size()); ++c) {
        l.continuous.push_back(c);
        l.edges.push_back(is_cat[static_cast<std::size_t>(c)] ? Vector() : m.edges[static_cast<std::size_t>(c)]);
        if (is_cat[static_cast<std::size_t>(c)]) {
            l.categorical.features.push_back(c);
            l.categorical.code_columns.push_back(c);
        }
    }
    return l;
}

// Only the other columns in the continuous list; the categorical codes in Xb
// columns after theirs.
Layout outside_the_list(const Mixed& m, const std::vector<bool>& is_cat) {
    Layout l;
    std::vector<int> cats;
    for (int c = 0; c < static_cast<int>(is_cat.size()); ++c) {
        if (is_cat[static_cast<std::size_t>(c)]) {
            cats.push_back(c);
        } else {
            l.continuous.push_back(c);
            l.edges.push_back(m.edges[static_cast<std::size_t>(c)]);
        }
    }
    l.Xb = BinMatrix(m.X.rows(), static_cast<Eigen::Index>(l.continuous.size() + cats.size()));
    Eigen::Index at = 0;
    for (const int c : l.continuous) l.Xb.col(at++) = m.column_codes.col(c);
    for (const int c : cats) {
        l.categorical.features.push_back(c);
        l.categorical.code_columns.push_back(static_cast<int>(at));
        l.Xb.col(at++) = m.column_codes.col(c);
    }
    return l;
}

struct PlaceCase {
    const char* name;
    std::vector<bool> categorical;  // per column
};

const PlaceCase kPlaces[] = {
    {"first", {true, false, false, false, false}},
    {"between", {false, true, false, false, true, false}},
    {"last", {false, false, false, true}},
    {"every", {true, true}},
};

class CategoricalPlace : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(CategoricalPlace, CategoricalColumnsInTheContinuousListChangeNothing) {
    const PlaceCase& c = GetParam();
    const Mixed m = make_mixed(30000, c.categorical);
    Layout inside = in_the_list(m, c.categorical);
    Layout outside = outside_the_list(m, c.categorical);
    const std::vector<double> codes{0, 1, 2, 3, 4, 5, 6, 7};
    for (Layout* l : {&inside, &outside}) l->categorical.codes.assign(l->categorical.features.size(), codes);
    for (const auto strategy : {zolbin::SplitStrategy::best, zolbin::SplitStrategy::random}) {
        for (const bool weighted : {false, true}) {
            for (const int threads : {1, 4}) {
                SCOPED_TRACE(std::string(strategy == zolbin::SplitStrategy::best ? "best" : "random") +
                             (weighted ? " weighted" : "") + " threads " + std::to_string(threads));
                zolbin::GrowerParams params;
                params.max_leaves = 16;
                params.max_depth = 4;
                params.min_samples_leaf = 5;
                params.n_bins = 64;
                params.split_strategy = strategy;
                params.random_state = 7;
                params.n_threads = threads;
                const Vector* w = weighted ? &m.w : nullptr;
                zolbin::Tree a, b;
                const zolbin::IntVector ids_a = zolbin::grow_tree(m.X, inside.Xb, inside.continuous, inside.edges, {},
                                                                  m.y, params, a, w, &inside.categorical);
                const zolbin::IntVector ids_b = zolbin::grow_tree(m.X, outside.Xb, outside.continuous, outside.edges,
                                                                  {}, m.y, params, b, w, &outside.categorical);
                ASSERT_GT(a.n_leaves, 4);
                EXPECT_FALSE(a.category_splits.empty());
                expect_same_tree(a, b);
                EXPECT_EQ(ids_a, ids_b);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Places, CategoricalPlace, ::testing::ValuesIn(kPlaces),
                         [](const ::testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.name); });

}  // namespace
