// Histogram store: which node's histograms are valid when. Parents are kept
// only while the tree derives, fills ahead reach the next level only when
// filled and only for their exact range; kept until released, a node's
// histograms outlive later levels and its block is reused once released.
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zolbin/learner/histogram_store.h"

namespace {

using zolbin::HistogramSlot;
using zolbin::HistogramStore;

TEST(HistogramStore, ParentsAreKeptOnlyWhileTheTreeDerives) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        HistogramSlot root;
        bool allowed;
        bool derives;
    };
    const Row table[] = {
        {{100.0, 100.0, 5.0, 40.0}, true, true},
        {{100.0, 100.0, 5.0, 40.0}, false, false},  // weighted rows or derivation turned off
        {{100.0, 100.0, 5.0, inf}, true, false},    // no bound on the error of a derived slot
    };
    for (const Row& r : table) {
        std::vector<HistogramSlot> level, parents;
        HistogramStore store(level, parents, 3);
        store.start_derivation(r.root, r.allowed);
        EXPECT_EQ(store.derives(), r.derives);
        store.open_batch(2);
        store.slot(1)[2] = HistogramSlot{4.0, 4.0, 1.5, 2.5};
        store.totals(1) = HistogramSlot{9.0, 9.0, 3.0, 7.0};
        store.slack(1) = 0.25;
        store.keep_parents({{5, 1}});
        EXPECT_EQ(store.kept(4), nullptr);
        EXPECT_EQ(store.kept(9), nullptr);
        const HistogramStore::Kept* kept = store.kept(5);
        ASSERT_EQ(kept != nullptr, r.derives);
        if (kept == nullptr) continue;
        EXPECT_EQ(kept->slack, 0.25);
        EXPECT_EQ(kept->totals.sum, 3.0);
        EXPECT_EQ(store.kept_slots(*kept)[2].sum, 1.5);
        store.drop_parents();
        EXPECT_EQ(store.kept(5), nullptr);
    }
}

TEST(HistogramStore, FillsAheadReachTheNextLevelWhenFilled) {
    std::vector<HistogramSlot> level, parents;
    HistogramStore store(level, parents, 2);
    const std::size_t base = store.reserve_ahead(3);
    EXPECT_EQ(base, 0U);
    HistogramStore::Prefilled& a = store.ahead(0, 40, 60);
    store.ahead_slots(a)[1] = HistogramSlot{2.0, 2.0, 0.5, 0.25};
    a.totals = HistogramSlot{20.0, 20.0, 1.0, 3.0};
    a.filled = true;
    (void)store.ahead(1, 10, 20);  // its child turned out not to split: never filled
    HistogramStore::Prefilled& c = store.ahead(2, 0, 10);
    c.filled = true;
    EXPECT_EQ(store.prefilled(40, 60), nullptr);  // not this level's yet
    store.start_level();
    EXPECT_EQ(store.prefilled(10, 20), nullptr);
    EXPECT_EQ(store.prefilled(40, 59), nullptr);
    EXPECT_NE(store.prefilled(0, 10), nullptr);
    const HistogramStore::Prefilled* p = store.prefilled(40, 60);
    ASSERT_NE(p, nullptr);
    store.open_batch(2);
    store.take_prefilled(1, *p);
    EXPECT_EQ(store.slot(1)[1].sum, 0.5);
    EXPECT_EQ(store.totals(1).sq, 3.0);
    // A new tree forgets them.
    store.start_tree();
    store.start_level();
    EXPECT_EQ(store.prefilled(0, 10), nullptr);
}

TEST(HistogramStore, KeptUntilReleasedTheyOutliveLaterLevels) {
    std::vector<HistogramSlot> level, parents;
    HistogramStore store(level, parents, 2, true);
    store.start_tree();
    store.start_derivation(HistogramSlot{100.0, 100.0, 5.0, 40.0}, true);
    const auto keep = [&](int node, double sum) {
        store.open_batch(1);
        store.slot(0)[1] = HistogramSlot{1.0, 1.0, sum, 0.0};
        store.totals(0) = HistogramSlot{3.0, 3.0, sum, 0.0};
        store.keep_parents({{node, 0}});
        store.drop_parents();  // a level that keeps none of its own changes nothing
    };
    keep(1, 10.0);
    keep(2, 20.0);
    keep(4, 40.0);
    for (const auto& [node, sum] : {std::pair<int, double>{1, 10.0}, {2, 20.0}, {4, 40.0}}) {
        const HistogramStore::Kept* kept = store.kept(node);
        ASSERT_NE(kept, nullptr) << node;
        EXPECT_EQ(store.kept_slots(*kept)[1].sum, sum);
        EXPECT_EQ(kept->totals.sum, sum);
    }
    EXPECT_EQ(parents.size(), 6U);
    store.release(2);
    store.release(2);  // releasing twice, or a node never kept, does nothing
    store.release(3);
    EXPECT_EQ(store.kept(2), nullptr);
    keep(5, 50.0);  // takes node 2's block
    EXPECT_EQ(parents.size(), 6U);
    EXPECT_EQ(store.kept_slots(*store.kept(1))[1].sum, 10.0);
    EXPECT_EQ(store.kept_slots(*store.kept(4))[1].sum, 40.0);
    EXPECT_EQ(store.kept_slots(*store.kept(5))[1].sum, 50.0);
    // A new tree forgets them.
    store.start_tree();
    EXPECT_EQ(store.kept(1), nullptr);
}

}  // namespace
