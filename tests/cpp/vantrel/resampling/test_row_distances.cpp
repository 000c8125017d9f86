// Nearest-row lists: insert_nearest (offers in row order) and insert_nearest_ranked (offers in
// any order) against a stable sort of every offer, for an empty start and for a list
// pre-filled with sentinels, with ties, infinities and NaN.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "vantrel/resampling/row_distances.h"

namespace {

using vantrel::testing::kInf;
using vantrel::testing::kNaN;
constexpr double kSentinel = 1e300;

// Distances from a small set, so that ties are frequent.
std::vector<double> draws(int n, unsigned seed, const std::vector<double>& values) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<std::size_t> pick(0, values.size() - 1);
    std::vector<double> v(static_cast<std::size_t>(n));
    for (double& x : v) x = values[pick(gen)];
    return v;
}

// (distance, row) of the k nearest offers kept by a stable sort, rows offered in order;
// offers failing `admit` never enter, and missing places hold the sentinel with row -1.
template <class Admit>
std::vector<std::pair<double, int>> reference(const std::vector<double>& v, int k, Admit admit) {
    std::vector<std::pair<double, int>> all;
    for (std::size_t j = 0; j < v.size(); ++j)
        if (admit(v[j])) all.emplace_back(v[j], static_cast<int>(j));
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    all.resize(static_cast<std::size_t>(k), {kSentinel, -1});
    return all;
}

// The list after offering every row: in row order to insert_nearest, or, with a shuffle seed,
// in a shuffled order to insert_nearest_ranked.
std::vector<std::pair<double, int>> offered(const std::vector<double>& v, int k, bool sentinels,
                                            unsigned shuffle_seed = 0) {
    std::vector<double> dist(static_cast<std::size_t>(k), kSentinel);
    std::vector<int> index(static_cast<std::size_t>(k), -1);
    int filled = sentinels ? k : 0;
    std::vector<int> order(v.size());
    std::iota(order.begin(), order.end(), 0);
    if (shuffle_seed != 0) {
        std::mt19937 gen(shuffle_seed);
        std::shuffle(order.begin(), order.end(), gen);
    }
    for (int j : order) {
        const double x = v[static_cast<std::size_t>(j)];
        if (shuffle_seed != 0) {
            vantrel::detail::insert_nearest_ranked(x, j, k, filled, dist.data(), index.data());
        } else {
            vantrel::detail::insert_nearest(x, j, k, filled, dist.data(), index.data());
        }
    }
    EXPECT_EQ(filled, std::min<int>(k, sentinels ? k : static_cast<int>(v.size())));
    std::vector<std::pair<double, int>> out;
    for (int p = 0; p < k; ++p) out.emplace_back(dist[static_cast<std::size_t>(p)], index[static_cast<std::size_t>(p)]);
    return out;
}

TEST(InsertNearest, EmptyStartKeepsTheStableSortPrefix) {
    // Infinity stands for a distance with a NaN coordinate: it still fills a short list.
    const std::vector<double> values = {0.0, 1.0, 1.0, 2.5, kInf};
    for (int k : {1, 3, 6}) {
        for (unsigned seed : {1u, 2u, 3u}) {
            const std::vector<double> v = draws(40, seed, values);
            EXPECT_EQ(offered(v, k, false), reference(v, k, [](double) { return true; })) << "k=" << k;
        }
    }
    // Fewer offers than places, infinities included.
    const std::vector<double> few = {kInf, 2.0, kInf};
    EXPECT_EQ(offered(few, 3, false), (std::vector<std::pair<double, int>>{{2.0, 1}, {kInf, 0}, {kInf, 2}}));
}

TEST(InsertNearest, SentinelStartAdmitsOnlyNearerOffersAndNeverNan) {
    const std::vector<double> values = {0.0, 3.0, 3.0, 7.0, kSentinel, kInf, kNaN};
    for (int k : {1, 2, 3}) {
        for (unsigned seed : {4u, 5u}) {
            const std::vector<double> v = draws(30, seed, values);
            EXPECT_EQ(offered(v, k, true), reference(v, k, [](double x) { return x < kSentinel; })) << "k=" << k;
        }
    }
    // Nothing nearer than the sentinel: the list stays as it started.
    const std::vector<double> far = {kNaN, kSentinel, kInf};
    EXPECT_EQ(offered(far, 2, true), (std::vector<std::pair<double, int>>{{kSentinel, -1}, {kSentinel, -1}}));
}

TEST(InsertNearestRanked, AnyOfferOrderKeepsTheStableSortPrefix) {
    // Shuffled offers, so ties must be settled by the row index rather than by arrival.
    struct Case {
        const char* name;
        std::vector<double> values;
        bool sentinels;
    };
    const Case cases[] = {
        {"empty start", {0.0, 1.0, 1.0, 2.5, kInf}, false},
        {"sentinel start", {0.0, 3.0, 3.0, 7.0, kSentinel, kInf, kNaN}, true},
    };
    for (const Case& c : cases) {
        const auto admit = [&c](double x) { return !c.sentinels || x < kSentinel; };
        for (int k : {1, 3, 6}) {
            for (unsigned seed : {1u, 2u, 3u}) {
                const std::vector<double> v = draws(40, seed, c.values);
                EXPECT_EQ(offered(v, k, c.sentinels, seed + 10), reference(v, k, admit)) << c.name << " k=" << k;
            }
        }
    }
    // Fewer offers than places.
    const std::vector<double> few = {kInf, 2.0, kInf};
    EXPECT_EQ(offered(few, 3, false, 7u), (std::vector<std::pair<double, int>>{{2.0, 1}, {kInf, 0}, {kInf, 2}}));
}

}  // namespace
