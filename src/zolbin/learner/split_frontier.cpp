/*
 * Stores waiting leaves in reused slots and ranks them through two sets of keys, one of every leaf
 * and one of those still holding histograms; push trims the second, pop removes from both.
 */
#include "zolbin/learner/split_frontier.h"

#include <iterator>
#include <utility>

namespace zolbin {

SplitFrontier::SplitFrontier(std::size_t kept_budget) : kept_budget_(kept_budget) {}

int SplitFrontier::push(Waiting w) {
    std::size_t slot = slots_.size();
    if (free_slots_.empty()) {
        slots_.push_back(std::move(w));
    } else {
        slot = free_slots_.back();
        free_slots_.pop_back();
        slots_[slot] = std::move(w);
    }
    const Waiting& stored = slots_[slot];
    const Key key{stored.choice.gain(), stored.entry.node, slot};
    order_.insert(key);
    kept_.insert(key);
    if (kept_.size() <= kept_budget_) return -1;
    const auto last = std::prev(kept_.end());
    const int dropped = last->node;
    kept_.erase(last);
    return dropped;
}

SplitFrontier::Waiting SplitFrontier::pop() {
    const Key first = *order_.begin();
    order_.erase(order_.begin());
    // Removes nothing when push already dropped this leaf's histograms; a dropped leaf still waits
    // in order_.
    kept_.erase(first);
    free_slots_.push_back(first.slot);
    return std::move(slots_[first.slot]);
}

}  // namespace zolbin
