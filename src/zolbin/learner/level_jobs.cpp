#include "zolbin/learner/level_jobs.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <tuple>
#include <utility>

#include "zolbin/runtime/parallel.h"

namespace zolbin {

namespace {

// Rows (and their weights, as staged) a node's staged parts send left and
// right, added up part by part.
RowPartition::StagedSplit sides_of(const StagedRows& rows, const std::vector<RowPartition::StagedSplit>& parts) {
    RowPartition::StagedSplit sides;
    for (std::size_t p = rows.first_part; p < rows.first_part + rows.n_parts; ++p) {
        sides.n_left += parts[p].n_left;
        sides.n_right += parts[p].n_right;
        sides.weight_left += parts[p].weight_left;
        sides.weight_right += parts[p].weight_right;
    }
    return sides;
}

bool sides_hold(const NodeSearch& search, const RowPartition::StagedSplit& sides) {
    return search.sides_hold(sides.n_left, sides.n_right, sides.weight_left, sides.weight_right);
}

// Counters the jobs of a batch wait on, one per slot.
class SlotCounters {
public:
    explicit SlotCounters(std::size_t n) : unfilled_(new std::atomic<std::size_t>[n]),
                                           unstaged_(new std::atomic<std::size_t>[n]),
                                           decided_(new std::atomic<bool>[n]) {
        for (std::size_t s = 0; s < n; ++s) {
            unfilled_[s].store(0, std::memory_order_relaxed);
            unstaged_[s].store(0, std::memory_order_relaxed);
            decided_[s].store(false, std::memory_order_relaxed);
        }
    }
    // Fill runs of the slot not yet done.
    std::atomic<std::size_t>& unfilled(std::size_t s) { return unfilled_[s]; }
    // Staged parts of the slot's split not yet staged.
    std::atomic<std::size_t>& unstaged(std::size_t s) { return unstaged_[s]; }
    // Whether the slot's choice is made.
    std::atomic<bool>& decided(std::size_t s) { return decided_[s]; }

private:
    std::unique_ptr<std::atomic<std::size_t>[]> unfilled_, unstaged_;
    std::unique_ptr<std::atomic<bool>[]> decided_;
};

// The jobs of one batch of a level's entries (`part`, queue positions; slot s
// holds the histograms of part[s]), in the order the threads take them:
// - the filled nodes' fills, cut into one run per thread of about equal
//   cells, each node's features in order (a run may take a share of one node
//   or end one node and begin the next);
// - each derived node's bounds, refills and choice, once its sibling is
//   filled, and each filled node's choice once it is filled, the longest first;
// - the staging of the splits and, in committed mode, their writing;
// - last, the fills ahead of the next level's histograms.
// So a level's chain (a sibling's fill, the derived node's refill, its
// staging, the writing of its rows) does not hold every thread to the end of
// each step.
class LevelBatch {
public:
    LevelBatch(const LevelPlan& plan, const std::vector<NodeEntry>& queue, const std::vector<std::size_t>& part,
               const NodeSearch& search, HistogramStore& store, RowPartition& partition, LevelSplits& splits)
        : plan_(plan), queue_(queue), part_(part), search_(search), store_(store),
          partition_(partition), splits_(splits), nf_(search.n_features()), counters_(part_.size()) {}

    void run() {
        sort_slots();
        n_threads_ = threads_for(fill_cells_ + other_cells_);
        plan_fills();
        plan_staging();
        plan_fills_ahead();
        list_jobs();
        run_jobs(n_threads_, jobs_.size(), [&](std::size_t j) { return ready(jobs_[j]); },
                 [&](std::size_t j) { run_job(jobs_[j]); });
        record_sides();
    }

private:
    enum class JobKind { fill, derive, choose, stage, commit, ahead };
    struct Job {
        JobKind kind;
        std::size_t index;  // into runs_, derived_, chosen_ or the level's parts
        std::size_t cost;
    };
    // Features [f_begin, f_end) of a slot's histograms.
    struct FillTask {
        std::size_t slot, f_begin, f_end;
    };

    [[nodiscard]] HistogramRole role(std::size_t s) const { return plan_.role(part_[s]); }
    [[nodiscard]] const NodeEntry& entry(std::size_t s) const { return queue_[part_[s]]; }
    [[nodiscard]] const int* rows_of(std::size_t s) const { return partition_.rows(entry(s).begin); }
    [[nodiscard]] std::size_t count_of(std::size_t s) const { return entry(s).count(); }
    [[nodiscard]] NodeChoice& result(std::size_t s) { return splits_.results[part_[s] - plan_.begin]; }
    [[nodiscard]] StagedRows& staged(std::size_t s) { return splits_.staged[part_[s] - plan_.begin]; }
    [[nodiscard]] std::size_t slot_of_part(std::size_t p) const {
        return slot_of_[splits_.ranges[p].entry - plan_.begin];
    }
    [[nodiscard]] std::size_t sibling_of(std::size_t s) const {
        return slot_of_[plan_.sibling[part_[s] - plan_.begin] - plan_.begin];
    }
    // A choice costs a pass over the rows per binary or categorical column; a
    // derived node's refill, usually of one feature, two.
    [[nodiscard]] std::size_t choice_cost(std::size_t s) const { return count_of(s) * (1 + search_.row_columns()); }
    [[nodiscard]] std::size_t derive_cost(std::size_t s) const { return count_of(s) * (2 + search_.row_columns()); }

    // Threads for a batch of about `cells` row x feature cells.
    [[nodiscard]] int threads_for(std::size_t cells) const {
        return cells >= cutoffs::kLevelCells ? search_.params().n_threads : 1;
    }

    // Sorts the slots into derived ones and filled ones that choose, takes
    // the histograms filled ahead, and counts the batch's cells.
    void sort_slots() {
        store_.open_batch(part_.size());
        slot_of_.assign(plan_.n_entries(), LevelPlan::kNone);
        for (std::size_t s = 0; s < part_.size(); ++s) slot_of_[part_[s] - plan_.begin] = s;
        ahead_.assign(part_.size(), nullptr);
        for (std::size_t s = 0; s < part_.size(); ++s) {
            if (role(s) == HistogramRole::derive) {
                derived_.push_back(s);
                other_cells_ += derive_cost(s);
                continue;
            }
            if (role(s) != HistogramRole::fill) continue;
            store_.slack(s) = fill_slack(count_of(s));
            ahead_[s] = store_.prefilled(entry(s).begin, entry(s).end);
            if (ahead_[s] == nullptr) fill_cells_ += count_of(s) * std::max<std::size_t>(nf_, 1);
            if (search_.may_split(entry(s))) {
                chosen_.push_back(s);
                other_cells_ += choice_cost(s);
            }
        }
        for (std::size_t s = 0; s < part_.size(); ++s) {
            if (ahead_[s] != nullptr) store_.take_prefilled(s, *ahead_[s]);
        }
    }

    // Cuts the fills into one run per thread of about equal cells.
    void plan_fills() {
        const auto threads = static_cast<std::size_t>(n_threads_);
        runs_.assign(threads, {});
        std::size_t run = 0, cells = 0;
        for (std::size_t s = 0; s < part_.size() && nf_ > 0; ++s) {
            if (role(s) != HistogramRole::fill || ahead_[s] != nullptr) continue;
            const std::size_t rows = count_of(s);
            for (std::size_t f = 0; f < nf_;) {
                const std::size_t f_begin = f;
                bool full = false;
                while (f < nf_ && !full) {
                    cells += rows;
                    ++f;
                    // The run ends at the feature whose end lies nearest its
                    // share; on a tie the earlier one, since the first part of
                    // a node also sums its totals.
                    full = run + 1 < threads && 2 * cells + rows >= 2 * (fill_cells_ * (run + 1) / threads);
                }
                runs_[run].push_back(FillTask{s, f_begin, f});
                counters_.unfilled(s).fetch_add(1, std::memory_order_relaxed);
                if (full) ++run;
            }
        }
        const auto empty = [](const std::vector<FillTask>& r) { return r.empty(); };
        runs_.erase(std::remove_if(runs_.begin(), runs_.end(), empty), runs_.end());
    }

    // Beside derived nodes, a filled node stages its split whole as soon as
    // it has chosen; every other node that may split stages it in parts of
    // at most cutoffs::kStageRows rows once it has chosen, and in committed
    // mode each part is written once all parts of its node are staged. A
    // split staged whole is written as one staged in parts would be.
    void plan_staging() {
        beside_ = n_threads_ > 1 && !derived_.empty();
        first_part_ = splits_.parts.size();  // earlier batches' parts come first
        for (std::size_t s = 0; s < part_.size(); ++s) {
            const NodeEntry& e = entry(s);
            if (!search_.may_split(e)) continue;
            StagedRows& rows = staged(s);
            rows.first_part = splits_.parts.size();
            const bool whole = beside_ && role(s) == HistogramRole::fill;
            rows.n_parts = whole ? 1 : staging_parts(e.count());
            counters_.unstaged(s).store(rows.n_parts, std::memory_order_relaxed);
            for (std::size_t p = 0; p < rows.n_parts; ++p) {
                const std::size_t from = e.begin + part_start(e.count(), p, rows.n_parts);
                const std::size_t to = e.begin + part_start(e.count(), p + 1, rows.n_parts);
                splits_.parts.push_back(RowPartition::StagedSplit{from, 0, 0, 0.0, 0.0});
                splits_.ranges.push_back(LevelSplits::PartRange{part_[s], to});
            }
        }
    }

    // A thread that finds no job left while the others run fills ahead the
    // next level's histograms of a staged node's smaller child (the one that
    // level fills); a level that does not fill the child merely drops them.
    // Only a level of few nodes leaves threads idle so.
    void plan_fills_ahead() {
        const auto threads = static_cast<std::size_t>(n_threads_);
        fill_ahead_ = beside_ && chosen_.size() <= cutoffs::kMostFilledAhead * threads && nf_ > 0 &&
                      plan_.mode == LevelMode::committed &&
                      queue_[plan_.begin].depth + 1 < search_.params().max_depth;
        if (fill_ahead_) ahead_base_ = store_.reserve_ahead(chosen_.size());
    }

    void list_jobs() {
        for (std::size_t r = 0; r < runs_.size(); ++r) jobs_.push_back(Job{JobKind::fill, r, 0});
        const auto first_choice = static_cast<std::ptrdiff_t>(jobs_.size());
        for (std::size_t i = 0; i < derived_.size(); ++i) {
            jobs_.push_back(Job{JobKind::derive, i, derive_cost(derived_[i])});
        }
        for (std::size_t i = 0; i < chosen_.size(); ++i) {
            jobs_.push_back(Job{JobKind::choose, i, choice_cost(chosen_[i])});
        }
        std::stable_sort(jobs_.begin() + first_choice, jobs_.end(),
                         [](const Job& a, const Job& b) { return a.cost > b.cost; });
        const std::size_t n_parts = splits_.parts.size();
        for (std::size_t p = first_part_; p < n_parts; ++p) {
            if (!(beside_ && role(slot_of_part(p)) == HistogramRole::fill)) jobs_.push_back(Job{JobKind::stage, p, 0});
        }
        if (plan_.mode == LevelMode::committed) {
            for (std::size_t p = first_part_; p < n_parts; ++p) jobs_.push_back(Job{JobKind::commit, p, 0});
        }
        if (fill_ahead_) {
            for (std::size_t i = 0; i < chosen_.size(); ++i) jobs_.push_back(Job{JobKind::ahead, i, 0});
        }
    }

    [[nodiscard]] bool ready(const Job& job) {
        switch (job.kind) {
            case JobKind::derive:
                return counters_.unfilled(sibling_of(derived_[job.index])).load(std::memory_order_acquire) == 0;
            case JobKind::choose: return counters_.unfilled(chosen_[job.index]).load(std::memory_order_acquire) == 0;
            case JobKind::stage: return counters_.decided(slot_of_part(job.index)).load(std::memory_order_acquire);
            case JobKind::commit:
                return counters_.unstaged(slot_of_part(job.index)).load(std::memory_order_acquire) == 0;
            case JobKind::ahead: return counters_.decided(chosen_[job.index]).load(std::memory_order_acquire);
            default: return true;
        }
    }

    void run_job(const Job& job) {
        switch (job.kind) {
            case JobKind::fill: fill(job.index); break;
            case JobKind::derive: derive(job.index); break;
            case JobKind::choose: choose(job.index); break;
            case JobKind::stage: stage(job.index); break;
            case JobKind::commit: commit(job.index); break;
            case JobKind::ahead: fill_ahead(job.index); break;
        }
    }

    // Fill run r.
    void fill(std::size_t r) {
        const std::size_t width = search_.width();
        for (const FillTask& task : runs_[r]) {
            search_.fill_rows(rows_of(task.slot), count_of(task.slot), task.f_begin, task.f_end,
                              store_.slot(task.slot) + task.f_begin * width,
                              task.f_begin == 0 ? &store_.totals(task.slot) : nullptr);
            counters_.unfilled(task.slot).fetch_sub(1, std::memory_order_acq_rel);
        }
    }

    // Derived node i: the parent's histograms minus the sibling's, then exact
    // histograms for every feature that might win, whose fill also gives the
    // node's totals; then its choice.
    void derive(std::size_t i) {
        const std::size_t s = derived_[i];
        const NodeEntry& e = entry(s);
        const std::size_t sibling = sibling_of(s);
        const HistogramStore::Kept& parent = *store_.kept(e.parent);
        HistogramSlot* hist = store_.slot(s);
        subtract_histograms(store_.kept_slots(parent), store_.slot(sibling), search_.node_slots(), hist);
        store_.slack(s) = difference_slack(parent.slack, store_.slack(sibling));
        HistogramSlot totals{};
        subtract_histograms(&parent.totals, &store_.totals(sibling), 1, &totals);
        const double totals_slack = difference_slack(fill_slack(static_cast<std::size_t>(parent.totals.count)),
                                                     fill_slack(count_of(sibling)));
        auto refills = search_.features_to_refill(e, hist, totals, store_.slack(s), totals_slack, store_.mass_sum(),
                                                  store_.mass_sq());
        // Without a feature to fill, a pass over the rows alone gives the totals.
        if (refills.empty()) refills.emplace_back(0, 0);
        for (std::size_t k = 0; k < refills.size(); ++k) {
            const auto [f_begin, f_end] = refills[k];
            search_.fill_rows(rows_of(s), count_of(s), f_begin, f_end, hist + f_begin * search_.width(),
                              k == 0 ? &store_.totals(s) : nullptr);
        }
        choose_slot(s);
        counters_.decided(s).store(true, std::memory_order_release);
    }

    // Filled node i's choice, staged whole at once beside derived nodes.
    void choose(std::size_t i) {
        const std::size_t s = chosen_[i];
        choose_slot(s);
        const NodeChoice& choice = result(s);
        if (beside_) {
            if (choice.found()) splits_.parts[staged(s).first_part] = search_.stage(entry(s), choice, partition_);
            counters_.unstaged(s).fetch_sub(1, std::memory_order_acq_rel);
        }
        counters_.decided(s).store(true, std::memory_order_release);
    }

    void choose_slot(std::size_t s) {
        result(s) = search_.choose(entry(s), rows_of(s), store_.slot(s), nf_ > 0 ? &store_.totals(s) : nullptr);
    }

    // Staged part p of its node's split.
    void stage(std::size_t p) {
        const std::size_t s = slot_of_part(p);
        const NodeChoice& choice = result(s);
        if (choice.found()) {
            const NodeEntry& e = entry(s);
            RowPartition::StagedSplit& part = splits_.parts[p];
            part = search_.stage(NodeEntry{e.node, part.begin, splits_.ranges[p].end, e.depth, e.parent}, choice,
                                 partition_);
        }
        counters_.unstaged(s).fetch_sub(1, std::memory_order_acq_rel);
    }

    // Writes staged part p into the partition when its node's split holds.
    void commit(std::size_t p) {
        const std::size_t s = slot_of_part(p);
        if (!result(s).found()) return;
        const StagedRows& rows = staged(s);
        if (sides_hold(search_, sides_of(rows, splits_.parts))) {
            partition_.commit_part(splits_.parts.data() + rows.first_part, rows.n_parts, p - rows.first_part);
        }
    }

    // Fills, into fill ahead ahead_base_ + i, the histograms of the smaller
    // child (the left on a tie) of chosen node i's split staged whole, from
    // the rows as its commit will write them; nothing when the split will
    // not be made or the child may not split.
    void fill_ahead(std::size_t i) {
        const std::size_t s = chosen_[i];
        const NodeEntry& e = entry(s);
        const RowPartition::StagedSplit& split = splits_.parts[staged(s).first_part];
        if (!result(s).found() || !sides_hold(search_, split)) return;
        const bool left = fills_left(split.n_left, split.n_right);
        const NodeEntry child{-1, left ? e.begin : e.begin + split.n_left, left ? e.begin + split.n_left : e.end,
                              e.depth + 1, e.node};
        if (!search_.may_split(child)) return;
        HistogramStore::Prefilled& ahead = store_.ahead(ahead_base_ + i, child.begin, child.end);
        search_.fill_rows(left ? partition_.staged_left(split) : partition_.staged_right(split), child.count(), 0,
                          nf_, store_.ahead_slots(ahead), &ahead.totals);
        ahead.filled = true;
    }

    // Each node's rows sent left and right, once all its parts are staged.
    void record_sides() {
        for (std::size_t s = 0; s < part_.size(); ++s) {
            StagedRows& rows = staged(s);
            if (!result(s).found()) {
                rows.n_parts = 0;
                continue;
            }
            const RowPartition::StagedSplit sides = sides_of(rows, splits_.parts);
            rows.n_left = sides.n_left;
            rows.n_right = sides.n_right;
            rows.weight_left = sides.weight_left;
            rows.weight_right = sides.weight_right;
        }
    }

    const LevelPlan& plan_;
    const std::vector<NodeEntry>& queue_;
    const std::vector<std::size_t>& part_;
    const NodeSearch& search_;
    HistogramStore& store_;
    RowPartition& partition_;
    LevelSplits& splits_;
    const std::size_t nf_;
    SlotCounters counters_;
    std::vector<std::size_t> slot_of_;  // level position -> slot, or LevelPlan::kNone
    std::vector<const HistogramStore::Prefilled*> ahead_;  // per slot: filled by the previous level
    std::vector<std::size_t> derived_, chosen_;  // derived slots; filled slots that may split
    std::size_t fill_cells_ = 0, other_cells_ = 0;
    int n_threads_ = 1;
    std::vector<std::vector<FillTask>> runs_;
    bool beside_ = false;      // filled nodes choose beside derived ones and stage whole
    bool fill_ahead_ = false;  // idle threads fill the next level's histograms ahead
    std::size_t ahead_base_ = 0;
    std::size_t first_part_ = 0;
    std::vector<Job> jobs_;
};

}  // namespace

void run_level(const LevelPlan& plan, const std::vector<NodeEntry>& queue, const NodeSearch& search,
               HistogramStore& store, RowPartition& partition, LevelSplits& splits) {
    splits.results.assign(plan.n_entries(), NodeChoice{});
    splits.staged.assign(plan.n_entries(), StagedRows{});
    splits.parts.clear();
    splits.ranges.clear();
    const bool root = queue[plan.begin].parent < 0;
    for (std::size_t first = 0; first < plan.held.size(); first += plan.batch) {
        const auto from = plan.held.begin() + static_cast<std::ptrdiff_t>(first);
        const auto to = from + static_cast<std::ptrdiff_t>(std::min(plan.batch, plan.held.size() - first));
        const std::vector<std::size_t> part(from, to);
        LevelBatch(plan, queue, part, search, store, partition, splits).run();
        if (root) {
            // The gain bounds that rule derived features out are those of
            // unregularised gains.
            store.start_derivation(store.totals(0), search.params().derive_histograms && !search.weighted() &&
                                                        !search.gain_rule().regularised() &&
                                                        search.n_features() > 0);
        }
        if (!plan.keeps_parents) continue;
        std::vector<std::pair<int, std::size_t>> found;  // (node, slot) of the nodes that found a split
        for (std::size_t s = 0; s < part.size(); ++s) {
            if (splits.results[part[s] - plan.begin].found()) found.emplace_back(queue[part[s]].node, s);
        }
        store.keep_parents(found);
    }
    if (!plan.keeps_parents || plan.held.empty()) store.drop_parents();
}

}  // namespace zolbin
