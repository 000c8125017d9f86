// Leaf values: each leaf's (weighted) mean target and every row's leaf id,
// the same bits as a plain loop over the leaf's rows for any thread count.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "zolbin/learner/leaf_values.h"

namespace {

using zolbin::NodeEntry;
using zolbin::Vector;

using vantrel::testing::same_bits;

TEST(LeafValues, MeansAndLeafIdsMatchAPlainLoopForAnyThreadCount) {
    const int n = 40000;  // enough rows for the threaded sums
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Vector y(n), column(n);
    Vector weights(n);
    for (int r = 0; r < n; ++r) {
        y[r] = 100.0 * u(gen);
        column[r] = u(gen);
        weights[r] = static_cast<double>(gen() % 4) * 0.25;
    }
    // Two splits leave three leaves of scattered rows; a fourth leaf is empty.
    zolbin::RowPartition partition;
    partition.reset(n);
    const auto root = partition.stage_split(0, n, column.data(), 0.3);
    partition.commit_split(root);
    const auto left = partition.stage_split(0, root.n_left, column.data(), -0.5);
    partition.commit_split(left);
    const std::vector<NodeEntry> leaves{{1, 0, left.n_left, 2},
                                        {2, left.n_left, root.n_left, 2},
                                        {3, root.n_left, static_cast<std::size_t>(n), 1},
                                        {4, 7, 7, 2}};
    // The third leaf's rows all weigh 0: its weighted value is 0.
    Vector zeroed = weights;
    for (std::size_t i = leaves[2].begin; i < leaves[2].end; ++i) zeroed[*partition.rows(i)] = 0.0;
    const Vector* const weightings[] = {nullptr, &zeroed};
    for (const Vector* w : weightings) {
        std::vector<double> expected;
        for (const NodeEntry& e : leaves) {
            double sum = 0.0, weight = 0.0;
            for (std::size_t i = e.begin; i < e.end; ++i) {
                const int r = *partition.rows(i);
                sum += w != nullptr ? (*w)[r] * y[r] : y[r];
                weight += w != nullptr ? (*w)[r] : 1.0;
            }
            expected.push_back(weight > 0.0 ? sum / weight : 0.0);
        }
        for (const int threads : {1, 2, 5}) {
            SCOPED_TRACE(threads);
            std::vector<zolbin::TreeNode> nodes(5);
            zolbin::IntVector ids = zolbin::IntVector::Constant(n, -1);
            zolbin::settle_leaves(partition, leaves, y, w != nullptr ? w->data() : nullptr, threads, nodes, ids);
            for (std::size_t l = 0; l < leaves.size(); ++l) {
                EXPECT_TRUE(same_bits(nodes[static_cast<std::size_t>(leaves[l].node)].value, expected[l])) << l;
                for (std::size_t i = leaves[l].begin; i < leaves[l].end; ++i) {
                    ASSERT_EQ(ids[*partition.rows(i)], static_cast<int>(l));
                }
            }
            EXPECT_EQ(nodes[4].value, 0.0);
            EXPECT_EQ((ids.array() < 0).count(), 0);
        }
    }
}

}  // namespace
