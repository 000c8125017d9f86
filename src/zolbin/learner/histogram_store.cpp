/*
 * Keeps node histograms in flat buffers of node_slots_ slots per node: the current batch, the
 * parents kept for subtraction, and blocks filled ahead for the next level. start_tree resets the
 * state and start_derivation decides whether parents are kept at all. For each level, start_level
 * makes the blocks filled ahead searchable, open_batch sizes the batch, and keep_parents retains
 * it, either by swapping whole buffers or, with until_released_, by copying into blocks that
 * release recycles.
 */
#include "zolbin/learner/histogram_store.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace zolbin {

HistogramStore::HistogramStore(std::vector<HistogramSlot>& level, std::vector<HistogramSlot>& parents,
                               std::size_t node_slots, bool until_released)
    : node_slots_(node_slots), level_(level), parents_hist_(parents), until_released_(until_released) {}

void HistogramStore::start_tree() {
    derive_ = false;
    ahead_.clear();
    // The free list and the block count are reset together, since an old free offset would collide
    // with blocks numbered again from 0. The buffer itself keeps its size for reuse.
    if (until_released_) {
        parents_.clear();
        free_.clear();
        blocks_ = 0;
    }
}

void HistogramStore::start_derivation(const HistogramSlot& root, bool allowed) {
    derive_ = false;
    if (!allowed) return;
    const double up = 1.0 + 2.0 * fill_slack(static_cast<std::size_t>(root.count));
    mass_sq_ = root.sq * up;
    // By Cauchy-Schwarz the absolute values of n rows sum to at most sqrt(n * sum of squares): 4
    // rows with squares summing to 100 give at most 20. The factor `up` widens the bounds for
    // rounding in the root's sums.
    mass_sum_ = std::sqrt(root.count * mass_sq_) * up;
    // An overflow or NaN in either bound turns keeping parents off for the tree.
    derive_ = std::isfinite(mass_sum_) && std::isfinite(mass_sq_);
}

void HistogramStore::start_level() {
    prefill_.swap(ahead_);
    // Records and histograms are swapped together because each record's offset points into its own
    // buffer.
    prefill_hist_.swap(ahead_hist_);
    ahead_.clear();
    prefill_.erase(std::remove_if(prefill_.begin(), prefill_.end(), [](const Prefilled& p) { return !p.filled; }),
                   prefill_.end());
    // prefilled() does a binary search on `begin`, so this order is required.
    std::sort(prefill_.begin(), prefill_.end(),
              [](const Prefilled& a, const Prefilled& b) { return a.begin < b.begin; });
}

void HistogramStore::open_batch(std::size_t n_slots) {
    // Resizing does not clear slots that already existed, so a fill has to overwrite or zero them
    // first; totals and slack do start at zero.
    level_.resize(n_slots * node_slots_);
    totals_.assign(n_slots, HistogramSlot{});
    slack_.assign(n_slots, 0.0);
}

const HistogramStore::Kept* HistogramStore::kept(int node) const {
    const auto at = static_cast<std::size_t>(node);
    return at < parents_.size() && parents_[at].offset != kNone ? &parents_[at] : nullptr;
}

const HistogramStore::Prefilled* HistogramStore::prefilled(std::size_t begin, std::size_t end) const {
    const auto it = std::lower_bound(prefill_.begin(), prefill_.end(), begin,
                                     [](const Prefilled& p, std::size_t at) { return p.begin < at; });
    // Both ends must match: a block filled for rows 100 to 200 is not returned for 100 to 150.
    return it != prefill_.end() && it->begin == begin && it->end == end ? &*it : nullptr;
}

void HistogramStore::take_prefilled(std::size_t s, const Prefilled& p) {
    const HistogramSlot* from = prefill_hist_.data() + p.offset;
    std::copy(from, from + node_slots_, slot(s));
    totals_[s] = p.totals;
}

std::size_t HistogramStore::reserve_ahead(std::size_t n) {
    const std::size_t base = ahead_.size();
    // Growing may move both arrays, so references from ahead() and pointers into the histograms do
    // not outlast another reservation.
    ahead_.resize(base + n);
    ahead_hist_.resize(ahead_.size() * node_slots_);
    return base;
}

HistogramStore::Prefilled& HistogramStore::ahead(std::size_t b, std::size_t begin, std::size_t end) {
    Prefilled& p = ahead_[b];
    p.offset = b * node_slots_;
    p.begin = begin;
    p.end = end;
    return p;
}

void HistogramStore::keep_parents(const std::vector<std::pair<int, std::size_t>>& slots) {
    if (until_released_) {
        for (const auto& [node_id, s] : slots) {
            if (!derive_) break;
            const auto node = static_cast<std::size_t>(node_id);
            if (parents_.size() <= node) parents_.resize(node + 1, Kept{kNone, 0.0, HistogramSlot{}});
            // The offset is taken before the count grows: with 2 blocks in use, a new one starts
            // at 2 * node_slots_. A freed block is preferred when there is one.
            std::size_t offset = blocks_ * node_slots_;
            if (free_.empty()) {
                ++blocks_;
                if (parents_hist_.size() < blocks_ * node_slots_) parents_hist_.resize(blocks_ * node_slots_);
            } else {
                offset = free_.back();
                free_.pop_back();
            }
            std::copy(slot(s), slot(s) + node_slots_, parents_hist_.data() + offset);
            parents_[node] = Kept{offset, slack_[s], totals_[s]};
        }
        return;
    }
    std::vector<Kept> next;
    for (const auto& [node_id, s] : slots) {
        if (!derive_) break;
        const auto node = static_cast<std::size_t>(node_id);
        if (next.size() <= node) next.resize(node + 1, Kept{kNone, 0.0, HistogramSlot{}});
        // The offset is the slot's place in the batch, which stays right because the swap below
        // turns that whole buffer into the parents' one.
        next[node] = Kept{s * node_slots_, slack_[s], totals_[s]};
    }
    parents_ = std::move(next);
    parents_hist_.swap(level_);
}

void HistogramStore::release(int node) {
    const auto at = static_cast<std::size_t>(node);
    if (!until_released_ || at >= parents_.size() || parents_[at].offset == kNone) return;
    free_.push_back(parents_[at].offset);
    // Marking the node as gone makes a second release do nothing; otherwise its block would be
    // listed twice and handed to two nodes.
    parents_[at].offset = kNone;
}

}  // namespace zolbin
