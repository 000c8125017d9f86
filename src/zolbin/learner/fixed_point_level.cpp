#include "zolbin/learner/fixed_point_level.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "zolbin/learner/fixed_point_histograms.h"
#include "zolbin/learner/fixed_point_split.h"
#include "zolbin/learner/leaf_values.h"
#include "zolbin/runtime/parallel.h"

namespace zolbin {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Histogram memory one batch of a level may hold; only a level held in one
// batch keeps its histograms for its children to derive from.
constexpr std::size_t kLevelHistogramBytes = std::size_t{64} << 20;

// Entries of a level that need histograms: one filled from its rows and
// possibly its sibling, derived as their parent's minus it.
struct Unit {
    std::size_t fill = kNone;    // queue position
    std::size_t derive = kNone;  // queue position, or kNone
    bool fill_searched = false;  // the filled entry may split (else only its sibling needs it)
    int parent = -1;
    std::size_t fill_slot = kNone, derive_slot = kNone;  // in the batch
    std::size_t first_extra = 0, n_extra = 0;          // row blocks beyond the first
};

// A block of a filled entry's rows and where its sums go.
struct FillTask {
    std::size_t unit, from, to;  // rows [from, to) of the entry's range
    std::size_t extra;           // kNone: the entry's own slots, else an extra buffer
};

// The jobs that set a tree's exponents ahead of the root's fill: `tasks`
// jobs each bounding a share of the chunks of the gradients (and weights),
// then one that works out the exponents. None when tasks is 0.
class RootScale {
public:
    RootScale(FixedPointTargets& targets, int tasks)
        : targets_(targets), tasks_(static_cast<std::size_t>(std::max(tasks, 0))) {
        if (tasks_ == 0) return;
        const std::size_t n = targets.grad.size();
        grad_.emplace_back(targets.y, targets.weights, n);
        if (targets.weighted()) hess_.emplace_back(targets.weights, nullptr, n);
        left_.store(tasks_, std::memory_order_relaxed);
    }
    [[nodiscard]] std::size_t n_jobs() const { return tasks_ == 0 ? 0 : tasks_ + 1; }
    [[nodiscard]] bool ready(std::size_t j) const {
        return j < tasks_ || left_.load(std::memory_order_acquire) == 0;
    }
    [[nodiscard]] bool done() const { return tasks_ == 0 || set_.load(std::memory_order_acquire); }

    void run(std::size_t j) {
        if (j == tasks_) {
            targets_.grad_exponent = grad_[0].exponent();
            if (!hess_.empty()) targets_.hess_exponent = hess_[0].exponent();
            set_.store(true, std::memory_order_release);
            return;
        }
        const std::size_t n_chunks = grad_[0].n_chunks();
        const std::size_t from = n_chunks * j / tasks_, to = n_chunks * (j + 1) / tasks_;
        grad_[0].bound_chunks(from, to);
        if (!hess_.empty()) hess_[0].bound_chunks(from, to);
        left_.fetch_sub(1, std::memory_order_acq_rel);
    }

private:
    FixedPointTargets& targets_;
    std::size_t tasks_;
    std::vector<ExponentBound> grad_, hess_;  // one each, or none
    std::atomic<std::size_t> left_{0};
    std::atomic<bool> set_{false};
};

template <class Slot>
class Levels final : public FixedPointLevels {
public:
    Levels(const NodeSearch& search, FixedPointTargets& targets)
        : search_(search), params_(search.params()), targets_(targets),
          until_released_(search.params().growth == GrowthOrder::best_first), width_(search.width()),
          node_slots_(search.node_slots()), nf_(search.n_features()) {
        for (std::size_t f = 0; f < nf_; ++f) columns_.push_back(search.column(f));
        const BinMatrix& codes = search.codes();
        cols_ = FixedFillColumns{codes.data(), static_cast<std::size_t>(codes.cols()), columns_.data(), nf_, width_,
                                 search.codes_fit()};
    }

    void run_level(const LevelPlan& plan, const std::vector<NodeEntry>& queue, RowPartition& partition,
                   LevelSplits& splits) override {
        open_level(plan, splits);
        std::vector<Unit> units = plan_units(plan, queue);
        if (!quantised_ && (units.empty() || nf_ == 0)) quantise_all();
        const std::size_t per_batch = std::max<std::size_t>(1, kLevelHistogramBytes / (node_slots_ * sizeof(Slot) + 1));
        std::size_t held = 0;
        for (const Unit& u : units) held += held_by(u);
        const bool keep = held <= per_batch && params_.derive_histograms && nf_ > 0;
        next_kept_.clear();
        if (keep) {
            // Kept until released, the marks cover the level's nodes alone:
            // a best-first "level" is a pair of children among many nodes.
            int top = 0;
            first_marked_ = until_released_ ? queue[plan.begin].node : 0;
            for (std::size_t k = plan.begin; k < plan.end; ++k) {
                top = std::max(top, queue[k].node);
                first_marked_ = std::min(first_marked_, queue[k].node);
            }
            next_kept_.assign(static_cast<std::size_t>(top - first_marked_) + 1, Kept{});
        }
        // Batches of units whose histograms fit the budget; the last one also
        // stages the level's splits.
        std::size_t first = 0;
        do {
            std::size_t last = first, in_batch = 0;
            while (last < units.size() && (last == first || in_batch + held_by(units[last]) <= per_batch)) {
                in_batch += held_by(units[last++]);
            }
            search_batch(plan, queue, partition, splits, units.data() + first, last - first, keep,
                         last == units.size());
            first = last;
        } while (first < units.size());
        quantised_ = true;
        if (until_released_) {
            keep_until_released(plan, queue);
        } else if (keep) {
            parents_.swap(level_);
            kept_.swap(next_kept_);
        } else {
            kept_.clear();
        }
    }

    void release(int node) override {
        if (!kept(node)) return;
        Kept& k = kept_[static_cast<std::size_t>(node)];
        free_.push_back(k.offset);
        k.offset = kNone;
    }

    [[nodiscard]] std::size_t node_bytes() const override { return node_slots_ * sizeof(Slot); }

    void settle_leaves(const RowPartition& partition, const std::vector<NodeEntry>& leaves,
                       std::vector<TreeNode>& nodes, IntVector& leaf_ids) override {
        const auto n = static_cast<std::size_t>(leaf_ids.size());
        const std::size_t n_leaves = leaves.size();
        const int blocks = params_.n_threads > 1 && n >= static_cast<std::size_t>(cutoffs::kLeafRows)
                               ? params_.n_threads
                               : 1;
        if (!quantised_) quantise_all();
        // Leaves own disjoint ranges of the partition; each block sums the
        // parts of them that lie in its range of positions.
        std::vector<Slot> partial(static_cast<std::size_t>(blocks) * n_leaves);
        const auto block = [&](int b) {
            const std::size_t lo = n * static_cast<std::size_t>(b) / static_cast<std::size_t>(blocks);
            const std::size_t hi = n * static_cast<std::size_t>(b + 1) / static_cast<std::size_t>(blocks);
            for (std::size_t l = 0; l < n_leaves; ++l) {
                const std::size_t from = std::max(leaves[l].begin, lo), to = std::min(leaves[l].end, hi);
                if (from >= to) continue;
                Slot sums{};
                row_totals(partition.rows(from), to - from, targets_, sums);
                partial[static_cast<std::size_t>(b) * n_leaves + l] += sums;
            }
            // The rows whose ids are in [lo, hi): a block of leaf_ids of the thread's own.
            label_leaf_rows(partition, leaves, static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi), leaf_ids);
        };
        if (blocks == 1) {
            block(0);
        } else {
            parallel_for(blocks, blocks, block);
        }
        for (std::size_t l = 0; l < n_leaves; ++l) {
            Slot total{};
            for (int b = 0; b < blocks; ++b) total += partial[static_cast<std::size_t>(b) * n_leaves + l];
            TreeNode& leaf = nodes[static_cast<std::size_t>(leaves[l].node)];
            leaf.value = leaf_value(total);
            leaf.cover = leaf_cover(total);
        }
        sum_covers_up(nodes);
    }

private:
    struct Kept {
        std::size_t offset = kNone;  // into parents_
        Slot totals{};
    };

    // The gradient sum over the hessian sum (the row count when unweighted)
    // plus reg_lambda in the hessians' units; a lambda of 0 adds nothing.
    [[nodiscard]] double leaf_value(const Slot& total) const {
        const double lambda = lambda_units();
        if (targets_.weighted()) {
            const double hess = static_cast<double>(total.hess) + lambda;
            return total.hess > 0 || lambda > 0.0
                       ? std::ldexp(static_cast<double>(total.grad) / hess,
                                    targets_.hess_exponent - targets_.grad_exponent)
                       : 0.0;
        }
        return total.count() > 0 || lambda > 0.0
                   ? std::ldexp(static_cast<double>(total.grad) / (static_cast<double>(total.count()) + lambda),
                                -targets_.grad_exponent)
                   : 0.0;
    }

    // reg_lambda in the units of the hessian sums, once the exponents are set.
    [[nodiscard]] double lambda_units() const {
        return times_power_of_two(params_.reg_lambda, targets_.weighted() ? targets_.hess_exponent : 0);
    }

    // The training weight of a leaf's rows (its row count when unweighted),
    // as the sums of the tree's arithmetic hold it.
    [[nodiscard]] double leaf_cover(const Slot& total) const {
        if (targets_.weighted()) return from_fixed_point(total.hess, targets_.hess_exponent);
        return static_cast<double>(total.count());
    }

    static std::size_t held_by(const Unit& u) { return (u.fill != kNone) + (u.derive != kNone); }

    // Copies the histograms of the level's nodes that chose a split (and
    // were marked kept) beside those kept before, each into a block of
    // parents_ that a release freed or a new one.
    void keep_until_released(const LevelPlan& plan, const std::vector<NodeEntry>& queue) {
        for (std::size_t k = plan.begin; k < plan.end; ++k) {
            const auto node = static_cast<std::size_t>(queue[k].node);
            const auto mark = static_cast<std::size_t>(queue[k].node - first_marked_);
            if (mark >= next_kept_.size() || next_kept_[mark].offset == kNone) continue;
            std::size_t offset = blocks_ * node_slots_;
            if (free_.empty()) {
                ++blocks_;
                parents_.resize(blocks_ * node_slots_);
            } else {
                offset = free_.back();
                free_.pop_back();
            }
            const Slot* from = level_.data() + next_kept_[mark].offset;
            std::copy(from, from + node_slots_, parents_.data() + offset);
            if (kept_.size() <= node) kept_.resize(node + 1, Kept{});
            kept_[node] = Kept{offset, next_kept_[mark].totals};
        }
    }

    // Empty results and counters for the level's entries.
    void open_level(const LevelPlan& plan, LevelSplits& splits) {
        splits.results.assign(plan.n_entries(), NodeChoice{});
        splits.staged.assign(plan.n_entries(), StagedRows{});
        splits.parts.clear();
        splits.ranges.clear();
        decided_ = std::vector<std::atomic<bool>>(plan.n_entries());
        unstaged_ = std::vector<std::atomic<std::size_t>>(plan.n_entries());
        for (std::size_t i = 0; i < plan.n_entries(); ++i) {
            decided_[i].store(false, std::memory_order_relaxed);
            unstaged_[i].store(0, std::memory_order_relaxed);
        }
    }

    // The exponents and every row quantised, when the root's fill does not.
    void quantise_all() {
        const auto n = static_cast<std::int64_t>(targets_.grad.size());
        targets_.grad_exponent =
            fixed_point_exponent(targets_.y, targets_.grad.size(), params_.n_threads, targets_.weights);
        if (targets_.weighted()) {
            targets_.hess_exponent = fixed_point_exponent(targets_.weights, targets_.grad.size(), params_.n_threads);
        }
        parallel_for_rows(params_.n_threads, n, cutoffs::kScoreRows, [&](std::int64_t begin, std::int64_t end) {
            targets_.quantise_range(static_cast<std::size_t>(begin), static_cast<std::size_t>(end));
        });
        quantised_ = true;
    }

    [[nodiscard]] bool kept(int node) const {
        const auto at = static_cast<std::size_t>(node);
        return node >= 0 && at < kept_.size() && kept_[at].offset != kNone;
    }

    // Which entries fill and which derive: of two siblings whose parent's
    // histograms were kept the smaller (the left on a tie) is filled and the
    // larger derived, when either may split; every other entry that may
    // split is filled.
    std::vector<Unit> plan_units(const LevelPlan& plan, const std::vector<NodeEntry>& queue) const {
        std::vector<Unit> units;
        for (std::size_t k = plan.begin; k < plan.end;) {
            const NodeEntry& a = queue[k];
            const bool pair = k + 1 < plan.end && a.parent >= 0 && queue[k + 1].parent == a.parent;
            if (pair && kept(a.parent)) {
                const NodeEntry& b = queue[k + 1];
                if (search_.may_split(a) || search_.may_split(b)) {
                    const std::size_t large = fills_left(a.count(), b.count()) ? k + 1 : k;
                    const std::size_t small = large == k ? k + 1 : k;
                    Unit u;
                    u.fill = small;
                    u.fill_searched = search_.may_split(queue[small]);
                    u.derive = search_.may_split(queue[large]) ? large : kNone;
                    u.parent = a.parent;
                    units.push_back(u);
                }
                k += 2;
                continue;
            }
            if (search_.may_split(a)) {
                Unit u;
                u.fill = k;
                u.fill_searched = true;
                u.parent = a.parent;
                units.push_back(u);
            }
            ++k;
        }
        return units;
    }

    // Rows per block of a fill of `rows` rows in all on `threads` threads:
    // about two blocks per thread, so that nodes of unequal size still share
    // out evenly; one block per node on one thread.
    [[nodiscard]] std::size_t block_rows(std::size_t rows, int threads) const {
        if (params_.fixed_point_block_rows > 0) return params_.fixed_point_block_rows;
        if (threads <= 1) return std::numeric_limits<std::size_t>::max();
        const std::size_t blocks = 2 * static_cast<std::size_t>(threads);
        const std::size_t share = (rows + blocks - 1) / blocks;
        return std::max(cutoffs::kFixedPointBlockRows, share);
    }

    // The batch's jobs, in the order the threads take them: the fills of
    // the row blocks; each unit's sums of its blocks, derivation and
    // choices once its blocks are filled; and, for the level's last batch,
    // the staging of every found split in parts once its node has chosen and,
    // in committed mode, the writing of each part once its node is staged.
    void search_batch(const LevelPlan& plan, const std::vector<NodeEntry>& queue, RowPartition& partition,
                      LevelSplits& splits, Unit* units, std::size_t n_units, bool keep, bool last) {
        std::size_t n_slots = 0, fill_rows = 0;
        for (std::size_t i = 0; i < n_units; ++i) {
            Unit& u = units[i];
            u.fill_slot = n_slots++;
            if (u.derive != kNone) u.derive_slot = n_slots++;
            fill_rows += queue[u.fill].count();
        }
        level_.resize(n_slots * node_slots_);
        const int threads =
            fill_rows * std::max<std::size_t>(nf_, 1) >= cutoffs::kLevelCells ? params_.n_threads : 1;
        const std::vector<FillTask> tasks = plan_fills(queue, units, n_units, block_rows(fill_rows, threads));
        std::vector<std::atomic<std::size_t>> unfilled(n_units);
        for (auto& c : unfilled) c.store(0, std::memory_order_relaxed);
        for (const FillTask& t : tasks) unfilled[t.unit].fetch_add(1, std::memory_order_relaxed);
        if (last) plan_parts(plan, queue, splits);
        const std::size_t n_parts = last ? splits.parts.size() : 0;
        const bool commits = last && plan.mode == LevelMode::committed;
        // The root's fill quantises the rows it reads, once jobs ahead of it
        // have bounded the magnitudes and one has set the exponents.
        RootScale scale(targets_, !quantised_ && !tasks.empty() ? threads : 0);
        const std::size_t n_scale = scale.n_jobs(), n_fills = tasks.size(), n_finish = n_units;
        const std::size_t n_jobs = n_scale + n_fills + n_finish + n_parts + (commits ? n_parts : 0);
        const auto entry_of_part = [&](std::size_t p) { return splits.ranges[p].entry - plan.begin; };
        // A list of fewer jobs than threads runs on the calling thread: the
        // runtime would start a team of another size for it.
        run_jobs(
            n_jobs >= static_cast<std::size_t>(threads) ? threads : 1, n_jobs,
            [&](std::size_t j) {
                if (j < n_scale) return scale.ready(j);
                j -= n_scale;
                if (j < n_fills) return scale.done();
                j -= n_fills;
                if (j < n_finish) return unfilled[j].load(std::memory_order_acquire) == 0;
                j -= n_finish;
                if (j < n_parts) return decided_[entry_of_part(j)].load(std::memory_order_acquire);
                return unstaged_[entry_of_part(j - n_parts)].load(std::memory_order_acquire) == 0;
            },
            [&](std::size_t j) {
                if (j < n_scale) {
                    scale.run(j);
                    return;
                }
                j -= n_scale;
                if (j < n_fills) {
                    fill(queue, partition, units, tasks[j]);
                    unfilled[tasks[j].unit].fetch_sub(1, std::memory_order_acq_rel);
                    return;
                }
                j -= n_fills;
                if (j < n_finish) {
                    finish_unit(plan, queue, partition, splits, units[j], keep);
                    return;
                }
                j -= n_finish;
                if (j < n_parts) {
                    stage_part(plan, queue, partition, splits, j);
                    unstaged_[entry_of_part(j)].fetch_sub(1, std::memory_order_acq_rel);
                    return;
                }
                commit_part(plan, partition, splits, j - n_parts);
            });
        if (last) record_sides(splits);
    }

    // One task per block of each filled entry's rows; the first block of an
    // entry sums into its own slots, the others into extra buffers.
    std::vector<FillTask> plan_fills(const std::vector<NodeEntry>& queue, Unit* units, std::size_t n_units,
                                     std::size_t block) {
        std::vector<FillTask> tasks;
        std::size_t n_extra = 0;
        for (std::size_t i = 0; i < n_units && nf_ > 0; ++i) {
            Unit& u = units[i];
            const std::size_t count = queue[u.fill].count();
            const std::size_t n_blocks = std::max<std::size_t>(1, (count + block - 1) / block);
            u.first_extra = n_extra;
            u.n_extra = n_blocks - 1;
            for (std::size_t b = 0; b < n_blocks; ++b) {
                tasks.push_back(
                    FillTask{i, count * b / n_blocks, count * (b + 1) / n_blocks, b == 0 ? kNone : n_extra++});
            }
        }
        extra_.resize(n_extra * node_slots_);
        return tasks;
    }

    void fill(const std::vector<NodeEntry>& queue, const RowPartition& partition, const Unit* units,
              const FillTask& task) {
        const Unit& u = units[task.unit];
        Slot* out = task.extra == kNone ? level_.data() + u.fill_slot * node_slots_
                                        : extra_.data() + task.extra * node_slots_;
        std::fill(out, out + node_slots_, Slot{});
        const int* rows = partition.rows(queue[u.fill].begin) + task.from;
        // Only the root is filled before the targets are quantised: its rows
        // are every row, in order, so each block quantises its own.
        if (!quantised_ && task.to > task.from) {
            targets_.quantise_range(static_cast<std::size_t>(rows[0]),
                                    static_cast<std::size_t>(rows[task.to - task.from - 1]) + 1);
        }
        add_fixed_rows(rows, task.to - task.from, cols_, targets_, out);
    }

    // Adds a filled entry's blocks, derives its sibling, and chooses both splits.
    void finish_unit(const LevelPlan& plan, const std::vector<NodeEntry>& queue, const RowPartition& partition,
                     LevelSplits& splits, const Unit& u, bool keep) {
        Slot* filled = level_.data() + u.fill_slot * node_slots_;
        Slot totals{};
        if (nf_ > 0) {
            for (std::size_t b = 0; b < u.n_extra; ++b) {
                add_histograms(extra_.data() + (u.first_extra + b) * node_slots_, node_slots_, filled);
            }
            totals = histogram_totals(filled, width_);
        }
        if (u.fill_searched) choose(plan, queue, partition, splits, u.fill, filled, totals, keep);
        if (u.derive == kNone) return;
        const Kept& parent = kept_[static_cast<std::size_t>(u.parent)];
        Slot* derived = level_.data() + u.derive_slot * node_slots_;
        subtract_histograms(parents_.data() + parent.offset, filled, node_slots_, derived);
        Slot derived_totals = parent.totals;
        derived_totals -= totals;
        choose(plan, queue, partition, splits, u.derive, derived, derived_totals, keep);
    }

    void choose(const LevelPlan& plan, const std::vector<NodeEntry>& queue, const RowPartition& partition,
                LevelSplits& splits, std::size_t k, const Slot* hist, const Slot& totals, bool keep) {
        const NodeEntry& e = queue[k];
        SplitResult cont;
        if (nf_ > 0) {
            cont = choose_fixed_point_split(hist, totals, search_.features(), search_.edges(), params_.n_bins,
                                            search_.min_leaf(), params_.split_strategy,
                                            node_seed(e.node, e.depth, params_.random_state), targets_,
                                            search_.gain_rule(), search_.allowed(e), search_.monotone(e));
        }
        NodeChoice& choice = splits.results[k - plan.begin];
        choice = search_.choose_with(e, partition.rows(e.begin), cont);
        if (keep && choice.found()) {
            next_kept_[static_cast<std::size_t>(e.node - first_marked_)] =
                Kept{static_cast<std::size_t>(hist - level_.data()), totals};
        }
        decided_[k - plan.begin].store(true, std::memory_order_release);
    }

    // Parts of at most cutoffs::kStageRows rows for every entry that may
    // split (a part of an entry that finds no split stages nothing).
    void plan_parts(const LevelPlan& plan, const std::vector<NodeEntry>& queue, LevelSplits& splits) {
        for (std::size_t k = plan.begin; k < plan.end; ++k) {
            const NodeEntry& e = queue[k];
            if (!search_.may_split(e)) continue;
            StagedRows& rows = splits.staged[k - plan.begin];
            rows.first_part = splits.parts.size();
            rows.n_parts = staging_parts(e.count());
            unstaged_[k - plan.begin].store(rows.n_parts, std::memory_order_relaxed);
            for (std::size_t p = 0; p < rows.n_parts; ++p) {
                splits.parts.push_back(
                    RowPartition::StagedSplit{e.begin + part_start(e.count(), p, rows.n_parts), 0, 0, 0.0, 0.0});
                splits.ranges.push_back(
                    LevelSplits::PartRange{k, e.begin + part_start(e.count(), p + 1, rows.n_parts)});
            }
        }
    }

    void stage_part(const LevelPlan& plan, const std::vector<NodeEntry>& queue, RowPartition& partition,
                    LevelSplits& splits, std::size_t p) const {
        const std::size_t k = splits.ranges[p].entry;
        const NodeChoice& choice = splits.results[k - plan.begin];
        if (!choice.found()) return;
        const NodeEntry& e = queue[k];
        RowPartition::StagedSplit& part = splits.parts[p];
        part = search_.stage(NodeEntry{e.node, part.begin, splits.ranges[p].end, e.depth, e.parent}, choice,
                             partition);
    }

    // Writes staged part p when its node's split holds.
    void commit_part(const LevelPlan& plan, RowPartition& partition, const LevelSplits& splits, std::size_t p) const {
        const std::size_t k = splits.ranges[p].entry;
        if (!splits.results[k - plan.begin].found()) return;
        const StagedRows& rows = splits.staged[k - plan.begin];
        std::size_t n_left = 0, n_right = 0;
        double weight_left = 0.0, weight_right = 0.0;
        for (std::size_t q = rows.first_part; q < rows.first_part + rows.n_parts; ++q) {
            n_left += splits.parts[q].n_left;
            n_right += splits.parts[q].n_right;
            weight_left += splits.parts[q].weight_left;
            weight_right += splits.parts[q].weight_right;
        }
        if (search_.sides_hold(n_left, n_right, weight_left, weight_right)) {
            partition.commit_part(splits.parts.data() + rows.first_part, rows.n_parts, p - rows.first_part);
        }
    }

    // Each found split's rows sent left and right; no parts for the others.
    static void record_sides(LevelSplits& splits) {
        for (std::size_t i = 0; i < splits.staged.size(); ++i) {
            StagedRows& rows = splits.staged[i];
            if (!splits.results[i].found()) {
                rows.n_parts = 0;
                continue;
            }
            for (std::size_t p = rows.first_part; p < rows.first_part + rows.n_parts; ++p) {
                rows.n_left += splits.parts[p].n_left;
                rows.n_right += splits.parts[p].n_right;
                rows.weight_left += splits.parts[p].weight_left;
                rows.weight_right += splits.parts[p].weight_right;
            }
        }
    }

    const NodeSearch& search_;
    const GrowerParams& params_;
    FixedPointTargets& targets_;
    bool quantised_ = false;  // the root's fill quantises the targets it reads
    bool until_released_;     // kept histograms stay until released (best-first growth)
    std::size_t blocks_ = 0;          // blocks of parents_ in use or freed, when kept until released
    std::vector<std::size_t> free_;   // offsets of the freed ones
    std::size_t width_, node_slots_, nf_;
    std::vector<std::size_t> columns_;
    FixedFillColumns cols_{};
    std::vector<Slot> level_, parents_, extra_;
    std::vector<Kept> kept_, next_kept_;  // by node id; the level's marks from first_marked_ on
    int first_marked_ = 0;
    // Per entry of the level: whether its choice is made, and its parts not yet staged.
    std::vector<std::atomic<bool>> decided_;
    std::vector<std::atomic<std::size_t>> unstaged_;
};

}  // namespace

std::unique_ptr<FixedPointLevels> start_fixed_point_tree(const NodeSearch& search, const Vector& y,
                                                         const double* weights, FixedPointTargets& targets) {
    prepare_targets(y, weights, targets);
    if (targets.weighted()) return std::make_unique<Levels<FixedWeightedSlot>>(search, targets);
    return std::make_unique<Levels<FixedSlot>>(search, targets);
}

}  // namespace zolbin
