// Split frontier: waiting leaves come out by gain, the largest first and on
// equal gains the node made first; past the budget of kept histograms the
// leaf that would split last gives its histograms up.
#include <vector>

#include <gtest/gtest.h>

#include "zolbin/learner/split_frontier.h"

namespace {

using zolbin::SplitFrontier;

SplitFrontier::Waiting waiting(int node, double gain) {
    SplitFrontier::Waiting w;
    w.entry = zolbin::NodeEntry{node, 0, 10, 1, 0};
    w.choice.split.found = true;
    w.choice.split.gain = gain;
    w.n_left = static_cast<std::size_t>(node);  // marks the record that comes back
    return w;
}

// Categorical choices are ordered by their own gain.
SplitFrontier::Waiting categorical_waiting(int node, double gain) {
    SplitFrontier::Waiting w = waiting(node, -1.0);
    w.choice.categorical = true;
    w.choice.cat.found = true;
    w.choice.cat.gain = gain;
    return w;
}

TEST(SplitFrontier, LargestGainFirstThenTheNodeMadeFirst) {
    SplitFrontier f(100);
    for (const auto& w : {waiting(5, 2.0), waiting(3, 7.5), categorical_waiting(8, 9.0), waiting(4, 2.0),
                          waiting(1, 0.0), waiting(6, 7.5)}) {
        EXPECT_EQ(f.push(w), -1);
    }
    std::vector<int> order;
    while (!f.empty()) {
        const SplitFrontier::Waiting w = f.pop();
        EXPECT_EQ(w.n_left, static_cast<std::size_t>(w.entry.node));
        order.push_back(w.entry.node);
        if (w.entry.node == 3) f.push(waiting(9, 8.0));  // a child of larger gain than the rest comes next
    }
    EXPECT_EQ(order, (std::vector<int>{8, 3, 9, 6, 4, 5, 1}));
}

TEST(SplitFrontier, PastTheBudgetTheLeafThatWouldSplitLastDropsItsHistograms) {
    struct Row {
        std::size_t budget;
        std::vector<int> dropped;  // per push of nodes 1 .. 5 with gains 4, 1, 6, 1, 0.5
    };
    const Row table[] = {
        {5, {-1, -1, -1, -1, -1}},
        {3, {-1, -1, -1, 4, 5}},  // node 4 ties node 2 on gain and was made later
        {1, {-1, 2, 1, 4, 5}},
        {0, {1, 2, 3, 4, 5}},
    };
    const double gains[] = {4.0, 1.0, 6.0, 1.0, 0.5};
    for (const Row& r : table) {
        SCOPED_TRACE(r.budget);
        SplitFrontier f(r.budget);
        std::vector<int> dropped;
        for (int node = 1; node <= 5; ++node) dropped.push_back(f.push(waiting(node, gains[node - 1])));
        EXPECT_EQ(dropped, r.dropped);
        EXPECT_EQ(f.size(), 5U);  // dropping histograms keeps the leaf waiting
    }
    // A popped leaf frees its place: the next push fits again.
    SplitFrontier f(2);
    EXPECT_EQ(f.push(waiting(1, 3.0)), -1);
    EXPECT_EQ(f.push(waiting(2, 2.0)), -1);
    EXPECT_EQ(f.pop().entry.node, 1);
    EXPECT_EQ(f.push(waiting(3, 1.0)), -1);
    EXPECT_EQ(f.push(waiting(4, 5.0)), 3);
}

}  // namespace
