// The histograms of a growing tree and which node's are valid when: the
// level being searched (filled, derived or taken from a fill ahead), the
// parents kept from the level before for their derived children (or, growing
// best-first, every node kept until released), and the children the level
// before filled ahead while its threads had no other work.
#pragma once

#include <cstddef>
#include <vector>

#include "zolbin/learner/split_search.h"

namespace zolbin {

class HistogramStore {
public:
    // Histograms of a node of the previous level kept for its children.
    struct Kept {
        std::size_t offset;    // into the parents' buffer
        double slack;          // fill_slack or difference_slack of them
        HistogramSlot totals;  // the node's totals, as a fill of its rows gives them
    };

    // Histograms of a node filled by the level before its own and the range
    // of its rows.
    struct Prefilled {
        std::size_t begin = 0, end = 0;
        std::size_t offset = 0;  // into its level's buffer of them
        HistogramSlot totals{};
        bool filled = false;
    };

    // The level's and the kept parents' slots live in the two buffers lent
    // (a GrowerScratch's, reused across trees); node_slots per node. With
    // `until_released` a node's kept histograms stay until release(), however
    // many levels later its children are searched (as best-first growth
    // searches them); else each level's kept nodes replace the previous
    // level's.
    HistogramStore(std::vector<HistogramSlot>& level, std::vector<HistogramSlot>& parents, std::size_t node_slots,
                   bool until_released = false);

    // Forgets the previous tree's filled-ahead histograms, and its kept ones
    // when they stay until released.
    void start_tree();
    // Readies the derivation of histograms from the root's totals when
    // `allowed` (unweighted rows, continuous features, asked for): by
    // Cauchy-Schwarz the sum of |target| over n rows is at most
    // sqrt(n sum of target^2), which bounds the error of every derived slot.
    void start_derivation(const HistogramSlot& root, bool allowed);
    // Whether the tree derives histograms, and the masses that bound their error.
    [[nodiscard]] bool derives() const { return derive_; }
    [[nodiscard]] double mass_sum() const { return mass_sum_; }
    [[nodiscard]] double mass_sq() const { return mass_sq_; }

    // Makes the histograms the previous level filled ahead this level's.
    void start_level();

    // n_slots nodes of the level, each with zero totals and slack.
    void open_batch(std::size_t n_slots);
    [[nodiscard]] HistogramSlot* slot(std::size_t s) { return level_.data() + s * node_slots_; }
    [[nodiscard]] HistogramSlot& totals(std::size_t s) { return totals_[s]; }
    [[nodiscard]] double& slack(std::size_t s) { return slack_[s]; }

    // The kept histograms of node `node`, or null.
    [[nodiscard]] const Kept* kept(int node) const;
    [[nodiscard]] const HistogramSlot* kept_slots(const Kept& k) const { return parents_hist_.data() + k.offset; }

    // The histograms of rows [begin, end) filled ahead by the previous level, or null.
    [[nodiscard]] const Prefilled* prefilled(std::size_t begin, std::size_t end) const;
    // Slot s of the batch takes the histograms and totals filled ahead.
    void take_prefilled(std::size_t s, const Prefilled& p);

    // Makes room for n more fills ahead for the next level; returns the
    // position of the first.
    std::size_t reserve_ahead(std::size_t n);
    // Fill ahead b and its slots, set up for a node of rows [begin, end).
    Prefilled& ahead(std::size_t b, std::size_t begin, std::size_t end);
    [[nodiscard]] HistogramSlot* ahead_slots(const Prefilled& p) { return ahead_hist_.data() + p.offset; }

    // Keeps, for their children, the batch's slots of the nodes in `slots`
    // (node id, slot), replacing the previous level's: the level's buffer
    // becomes the parents' buffer, so nothing is copied. When kept until
    // released, they are copied beside the nodes kept before instead, each
    // into a block of the parents' buffer that an earlier release freed or a
    // new one.
    void keep_parents(const std::vector<std::pair<int, std::size_t>>& slots);
    // The next level derives nothing from this one (nothing changes when
    // kept histograms stay until released).
    void drop_parents() {
        if (!until_released_) parents_.clear();
    }
    // Frees the kept histograms of node `node`, if any (kept until released).
    void release(int node);

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    std::size_t node_slots_;
    std::vector<HistogramSlot>& level_;
    std::vector<HistogramSlot> totals_;
    std::vector<double> slack_;  // per slot of level_
    bool derive_ = false;
    double mass_sum_ = 0.0, mass_sq_ = 0.0;
    std::vector<Kept> parents_;  // by node id
    std::vector<HistogramSlot>& parents_hist_;
    bool until_released_;
    std::size_t blocks_ = 0;            // blocks of parents_hist_ in use or freed
    std::vector<std::size_t> free_;     // offsets of the freed blocks
    // Histograms filled ahead for the current level and for the next one.
    std::vector<Prefilled> prefill_, ahead_;
    std::vector<HistogramSlot> prefill_hist_, ahead_hist_;
};

}  // namespace zolbin
