#include "zolbin/tree_grower.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "zolbin/cancellation.h"
#include "zolbin/parallel.h"
#include "zolbin/row_partition.h"
#include "zolbin/split_search.h"

namespace zolbin {

void check_grower_inputs(const Matrix& X, const BinMatrix& Xb, const std::vector<int>& continuous_features,
                         const std::vector<int>& binary_features, const Vector& y) {
    const Eigen::Index n = X.rows();
    const Eigen::Index d = X.cols();
    if (y.size() != n) throw std::invalid_argument("y must have one entry per row of X");
    auto in_range = [d](int c) { return c >= 0 && c < d; };
    if (!std::all_of(continuous_features.begin(), continuous_features.end(), in_range) ||
        !std::all_of(binary_features.begin(), binary_features.end(), in_range)) {
        throw std::invalid_argument("feature index outside the columns of X");
    }
    if (!continuous_features.empty() &&
        (Xb.rows() != n || Xb.cols() < static_cast<Eigen::Index>(continuous_features.size()))) {
        throw std::invalid_argument("Xb needs one row per row of X and one column per continuous feature");
    }
}

namespace {

// Seed of the random threshold draws at one node.
std::uint64_t node_seed(int node, int depth, int random_state) {
    const auto node_u = static_cast<std::uint64_t>(static_cast<std::int64_t>(node));
    const auto depth_u = static_cast<std::uint64_t>(static_cast<std::int64_t>(depth));
    const auto state_u = static_cast<std::uint64_t>(static_cast<std::int64_t>(random_state));
    return (node_u * 2654435761ULL) ^ (depth_u * 40503ULL) ^ state_u;
}

// Decorrelates the categorical draws of a node from its continuous draws.
constexpr std::uint64_t kCategorySeedMix = 0x9E3779B97F4A7C15ULL;

void check_categorical_columns(const Matrix& X, const BinMatrix& Xb, const CategoricalColumns& c) {
    const std::size_t k = c.features.size();
    if (c.code_columns.size() != k || c.codes.size() != k) {
        throw std::invalid_argument("categorical columns need one code column and one code list per feature");
    }
    for (std::size_t i = 0; i < k; ++i) {
        if (c.features[i] < 0 || c.features[i] >= X.cols() || c.code_columns[i] < 0 ||
            c.code_columns[i] >= Xb.cols() || Xb.rows() != X.rows()) {
            throw std::invalid_argument("categorical feature or code column outside the inputs");
        }
        if (c.codes[i].size() > static_cast<std::size_t>(kMaxCategories)) {
            throw std::invalid_argument("a categorical column has more than 255 categories");
        }
    }
}

// The split a node's search chose: the continuous or binary one, or the
// categorical one when its gain is strictly higher.
struct NodeChoice {
    SplitResult split;
    CategoricalSplitResult cat;
    bool categorical = false;

    [[nodiscard]] bool found() const { return categorical || split.found; }
};

// Rows of the queue's node: its range of the row partition and its depth.
struct Entry {
    int node;
    std::size_t begin;
    std::size_t end;
    int depth;
    int parent = -1;  // node id of the parent, -1 for the root
};

// Histogram memory one parallel batch of a level may hold; larger levels run
// in several batches.
constexpr std::size_t kLevelHistogramBytes = std::size_t{32} << 20;
// Fills on a team of threads (cutoffs::kOwnBufferRows) sum into a buffer of
// their thread's own, kept up to kOwnBufferSlots slots (1 MiB) and surrounded
// by kBufferGapSlots (4 KiB) on each side.
constexpr std::size_t kOwnBufferSlots = std::size_t{1} << 15;
constexpr std::size_t kBufferGapSlots = 128;
// Leaves a settling task adds up at once, and how far ahead of the rows it
// adds it asks for their targets (a leaf's rows lie far apart).
constexpr std::size_t kLeavesSideBySide = 4;
constexpr std::size_t kLeafPrefetchRows = 48;

// One leaf's rows and, once added up, its (weighted) target sum and weight.
struct LeafSum {
    const int* rows = nullptr;
    std::size_t count = 0;
    double sum = 0.0;
    double weight = 0.0;
};

// Adds rows [from, to) of K leaves side by side, each leaf
// in its own row order: K independent chains of additions.
template <std::size_t K, bool Weighted>
void add_side_by_side(LeafSum* const* leaves, std::size_t from, std::size_t to, const double* target,
                      const double* w) {
    std::array<double, K> sum{}, weight{};
    std::array<const int*, K> rows{};
    for (std::size_t j = 0; j < K; ++j) {
        sum[j] = leaves[j]->sum;
        weight[j] = leaves[j]->weight;
        rows[j] = leaves[j]->rows;
    }
    for (std::size_t i = from; i < to; ++i) {
        if (i + kLeafPrefetchRows < to) {
            for (std::size_t j = 0; j < K; ++j) __builtin_prefetch(target + rows[j][i + kLeafPrefetchRows]);
        }
        for (std::size_t j = 0; j < K; ++j) {
            const int r = rows[j][i];
            if (Weighted) {
                sum[j] += w[r] * target[r];
                weight[j] += w[r];
            } else {
                sum[j] += target[r];
            }
        }
    }
    for (std::size_t j = 0; j < K; ++j) {
        leaves[j]->sum = sum[j];
        leaves[j]->weight = weight[j];
    }
}

// Sums the k (<= kLeavesSideBySide) leaves, each exactly as a loop over its
// rows in order would: all of them side by side up to the shortest one's
// end, then the others, and so on.
template <bool Weighted>
void sum_leaves(LeafSum* const* group, std::size_t k, const double* target, const double* w) {
    std::array<LeafSum*, kLeavesSideBySide> active{};
    std::size_t n_active = k;
    std::copy(group, group + k, active.begin());
    std::size_t done = 0;  // rows every active leaf has added
    while (n_active > 0) {
        std::size_t to = active[0]->count;
        for (std::size_t j = 1; j < n_active; ++j) to = std::min(to, active[j]->count);
        switch (n_active) {
            case 4: add_side_by_side<4, Weighted>(active.data(), done, to, target, w); break;
            case 3: add_side_by_side<3, Weighted>(active.data(), done, to, target, w); break;
            case 2: add_side_by_side<2, Weighted>(active.data(), done, to, target, w); break;
            default: add_side_by_side<1, Weighted>(active.data(), done, to, target, w); break;
        }
        done = to;
        n_active = static_cast<std::size_t>(
            std::remove_if(active.begin(), active.begin() + static_cast<std::ptrdiff_t>(n_active),
                           [to](const LeafSum* l) { return l->count == to; }) -
            active.begin());
    }
}

void sum_leaves_side_by_side(LeafSum* const* group, std::size_t k, const double* target, const double* w) {
    if (w == nullptr) {
        sum_leaves<false>(group, k, target, w);
    } else {
        sum_leaves<true>(group, k, target, w);
    }
}

// Whether, of two siblings of n_left and n_right rows, the left one is filled
// and the right one derived from their parent: the larger is derived, on a tie
// the right one.
bool fills_left(std::size_t n_left, std::size_t n_right) { return n_left <= n_right; }

// A node's split staged in consecutive parts of its range: parts
// [first_part, first_part + n_parts) of the level's list.
struct StagedRows {
    std::size_t first_part = 0;
    std::size_t n_parts = 0;
    std::size_t n_left = 0;
    std::size_t n_right = 0;
    bool committed = false;  // already written into the partition
};

// The split searches of one tree, a depth level at a time: jobs on the worker
// threads fill one node's histograms for a group of features, and the larger
// child of a split may derive its histograms from its parent's and its
// sibling's (then filling only the features that may still win); other jobs
// choose, stage and write the splits as soon as what they read is done. Once the
// leaf budget decides node by node, nodes are searched one at a time on the
// calling thread. Every way gives the same split for a node, since a filled
// slot sums its rows in row order whoever fills it, and a derived slot only
// ever rules a feature out.
class NodeSearch {
public:
    NodeSearch(const Matrix& X, const BinMatrix& Xb, const std::vector<int>& continuous_features,
               const std::vector<Vector>& edges, const std::vector<int>& binary_features, const Vector& y,
               const GrowerParams& params, int min_leaf, const double* weights, const CategoricalColumns* categorical,
               std::vector<HistogramSlot>& hist, std::vector<HistogramSlot>& level_hist,
               std::vector<HistogramSlot>& parent_hist)
        : X_(X), Xb_(Xb), continuous_(continuous_features), edges_(edges), binary_(binary_features), y_(y),
          params_(params), min_leaf_(min_leaf), weights_(weights),
          categorical_(categorical != nullptr && !categorical->features.empty() ? categorical : nullptr),
          width_(histogram_width(params.n_bins)),
          codes_fit_(continuous_features.empty() || params.codes_fit ||
                     codes_fit_histogram(Xb, params.n_bins, params.n_threads)),
          hist_(hist),
          level_hist_(level_hist),
          parent_hist_(parent_hist) {}

    // Whether the node is large and shallow enough to be searched at all.
    [[nodiscard]] bool may_split(const Entry& e) const {
        return static_cast<std::int64_t>(e.end - e.begin) >= 2 * static_cast<std::int64_t>(min_leaf_) &&
               e.depth < params_.max_depth;
    }

    // The best split of the node over rows, continuous and binary columns
    // alike (ties keep the continuous split), or the categorical split when
    // its gain is strictly higher.
    NodeChoice search(const Entry& e, const int* rows) {
        if (continuous_.empty()) return choose(e, rows, nullptr, nullptr);
        hist_.resize(continuous_.size() * width_);
        HistogramSlot totals{};
        fill_rows(rows, e.end - e.begin, 0, continuous_.size(), hist_.data(), &totals);
        return choose(e, rows, hist_.data(), &totals);
    }

    // Searches the entries queue[begin, end) of one level (the root alone
    // included) into results (one per entry; entries that may not split get
    // found = false) and stages the split of every entry that found one in
    // `staged`, on the worker threads when the level is large enough. Leaves
    // results empty when the level must be searched node by node as it is
    // applied: `leaves` leaves exist and at most max_leaves may, and once the
    // level alone fills the budget, which of its nodes split depends on the
    // nodes before them.
    void run_level(const std::vector<Entry>& queue, std::size_t begin, std::size_t end, int leaves,
                   std::int64_t max_leaves, RowPartition& partition, std::vector<NodeChoice>& results,
                   std::vector<StagedRows>& staged, std::vector<RowPartition::StagedSplit>& parts) {
        results.clear();
        const std::size_t nf = continuous_.size();
        const std::size_t n_entries = end - begin;
        if (n_entries == 1 && queue[begin].parent < 0) {  // a new tree
            derive_ = false;
            prefill_next_.clear();
        }
        // Histograms the previous level filled ahead for this one, by range.
        prefill_.swap(prefill_next_);
        prefill_hist_.swap(prefill_next_hist_);
        prefill_next_.clear();
        prefill_.erase(std::remove_if(prefill_.begin(), prefill_.end(), [](const Prefilled& p) { return !p.filled; }),
                       prefill_.end());
        std::sort(prefill_.begin(), prefill_.end(),
                  [](const Prefilled& a, const Prefilled& b) { return a.begin < b.begin; });
        // Each node of the level either becomes a leaf or adds two pending
        // entries, so none can split once the level alone fills the budget.
        if (n_entries == 0 || static_cast<std::int64_t>(leaves) + static_cast<std::int64_t>(n_entries) >= max_leaves) {
            parents_.clear();
            return;
        }
        // Splits are written as they are staged when every node of the level
        // may split whatever the others do; otherwise the leaf budget decides
        // node by node, and a node that becomes a leaf must keep its rows' order.
        commit_ = static_cast<std::int64_t>(leaves) + 2 * static_cast<std::int64_t>(n_entries) - 1 < max_leaves;
        results.assign(n_entries, NodeChoice{});
        staged.assign(n_entries, StagedRows{});
        parts.clear();
        part_range_.clear();
        const std::size_t node_bytes = std::max<std::size_t>(nf * width_ * sizeof(HistogramSlot), 1);
        const std::size_t batch = std::max<std::size_t>(1, kLevelHistogramBytes / node_bytes);
        // A level whose histograms all fit in one batch keeps them for the
        // next level, where a node's histograms may be its parent's minus its
        // sibling's.
        const bool whole = n_entries <= batch;
        const std::vector<Role> roles = plan_level(queue, begin, end, whole);
        std::vector<std::size_t> held;  // entries that get histograms
        for (std::size_t k = begin; k < end; ++k) {
            if (roles[k - begin] != Role::none) held.push_back(k);
        }
        for (std::size_t first = 0; first < held.size(); first += batch) {
            const auto from = held.begin() + static_cast<std::ptrdiff_t>(first);
            const auto to = from + static_cast<std::ptrdiff_t>(std::min(batch, held.size() - first));
            const std::vector<std::size_t> part(from, to);
            run_batch(queue, begin, part, roles, partition, results, staged, parts);
            if (queue[begin].parent < 0 && !part.empty()) start_tree(level_totals_[0]);
            if (whole) keep_parents(queue, begin, part, results);
        }
        if (!whole || held.empty()) parents_.clear();
    }

    // The split of e's rows by `choice`, staged in the partition.
    RowPartition::StagedSplit stage(const Entry& e, const NodeChoice& choice, RowPartition& partition) const {
        if (choice.categorical) {
            const auto stride = static_cast<std::size_t>(Xb_.cols());
            const std::uint8_t* codes =
                Xb_.data() + categorical_->code_columns[category_position(choice.cat.feature)];
            return partition.stage_split_categories(e.begin, e.end, codes, stride, choice.cat.left,
                                                    kCategoryMissingBin, choice.cat.missing_left);
        }
        return partition.stage_split(e.begin, e.end, X_.col(choice.split.feature).data(), choice.split.threshold,
                                     choice.split.missing_left);
    }

    // Position of a categorical feature in the categorical columns.
    [[nodiscard]] std::size_t category_position(int feature) const {
        return static_cast<std::size_t>(
            std::find(categorical_->features.begin(), categorical_->features.end(), feature) -
            categorical_->features.begin());
    }

    [[nodiscard]] const CategoricalColumns& categorical() const { return *categorical_; }

private:
    // How an entry of a level gets its histograms: none (it is not searched
    // and no sibling needs it), filled from its rows, or derived as its
    // parent's minus its sibling's.
    enum class Role { none, fill, derive };

    // Histograms of a node filled by the level before its own, while that
    // level's refills ran, and the range of its rows.
    struct Prefilled {
        std::size_t begin = 0, end = 0;
        std::size_t offset = 0;  // into its level's buffer of them
        HistogramSlot totals{};
        bool filled = false;
    };

    // Histograms of a node of the previous level kept for its children.
    struct Kept {
        std::size_t offset;     // into parent_hist_
        double slack;           // fill_slack or difference_slack of them
        HistogramSlot totals;   // the node's totals, as a fill of its rows gives them
    };

    // Readies the tree's state of kept histograms from the root's totals:
    // by Cauchy-Schwarz the sum of |target| over n rows is at most
    // sqrt(n sum of target^2).
    void start_tree(const HistogramSlot& root) {
        derive_ = false;
        if (!params_.derive_histograms || weights_ != nullptr || continuous_.empty()) return;
        const double up = 1.0 + 2.0 * fill_slack(static_cast<std::size_t>(root.count));
        mass_sq_ = root.sq * up;
        mass_sum_ = std::sqrt(root.count * mass_sq_) * up;
        derive_ = std::isfinite(mass_sum_) && std::isfinite(mass_sq_);
    }

    // Roles of the level's entries. A searched node whose sibling is no
    // larger derives its histograms when their parent's were kept: the
    // sibling is filled (searched or not), which costs less than filling both.
    [[nodiscard]] std::vector<Role> plan_level(const std::vector<Entry>& queue, std::size_t begin,
                                               std::size_t end, bool may_derive) {
        std::vector<Role> roles(end - begin, Role::none);
        sibling_.assign(end - begin, kNone);
        for (std::size_t k = begin; k < end; ++k) {
            if (may_split(queue[k])) roles[k - begin] = Role::fill;
        }
        if (!derive_ || !may_derive) return roles;
        for (std::size_t k = begin; k + 1 < end;) {
            const Entry& a = queue[k];
            const Entry& b = queue[k + 1];
            if (a.parent < 0 || a.parent != b.parent) {
                ++k;
                continue;
            }
            if (kept(a.parent) != nullptr) {
                const std::size_t large = fills_left(a.end - a.begin, b.end - b.begin) ? k + 1 : k;
                const std::size_t small = large == k ? k + 1 : k;
                if (roles[large - begin] == Role::fill) {
                    roles[large - begin] = Role::derive;
                    roles[small - begin] = Role::fill;
                    sibling_[large - begin] = small;
                }
            }
            k += 2;
        }
        return roles;
    }

    [[nodiscard]] const Kept* kept(int node) const {
        const auto at = static_cast<std::size_t>(node);
        return at < parents_.size() && parents_[at].offset != kNone ? &parents_[at] : nullptr;
    }

    // Histograms, choices and staged splits of the entries `part` (positions
    // in the queue) of the level starting at `begin`; the splits are also
    // written into the partition when the level commits as it stages.
    void run_batch(const std::vector<Entry>& queue, std::size_t begin, const std::vector<std::size_t>& part,
                   const std::vector<Role>& roles, RowPartition& partition, std::vector<NodeChoice>& results,
                   std::vector<StagedRows>& staged, std::vector<RowPartition::StagedSplit>& parts) {
        const std::size_t nf = continuous_.size();
        const std::size_t node_slots = nf * width_;
        level_hist_.resize(part.size() * node_slots);
        // The task of a node's first feature group also sums its rows.
        level_totals_.assign(part.size(), HistogramSlot{});
        level_slack_.assign(part.size(), 0.0);
        slot_of_.assign(queue.size() - begin, kNone);
        for (std::size_t s = 0; s < part.size(); ++s) slot_of_[part[s] - begin] = s;
        const auto role = [&](std::size_t s) { return roles[part[s] - begin]; };
        const auto rows_of = [&](std::size_t s) { return partition.rows(queue[part[s]].begin); };
        const auto count_of = [&](std::size_t s) { return queue[part[s]].end - queue[part[s]].begin; };

        // The level is one list of jobs, which the threads take in list order,
        // each as soon as what it reads is done, so that a level's chain (a
        // sibling's fill, the derived node's refill, its staging, the writing
        // of its rows) does not hold every thread to the end of each step:
        // - the filled nodes' fills, cut into one run per thread of about equal
        //   cells, each node's features in order (a run may take a share of one
        //   node or end one node and begin the next);
        // - each derived node's bounds, refills and choice, once its sibling is
        //   filled, and each filled node's choice once it is filled, the
        //   longest first;
        // - the staging of the splits and their writing (below);
        // - last, the fills ahead of the next level's histograms (below).
        struct Task {
            std::size_t slot, f_begin, f_end;
        };
        // A choice costs a pass over the rows per binary or categorical
        // column; a derived node's refill, usually of one feature, two.
        const std::size_t row_columns = binary_.size() + (categorical_ != nullptr ? categorical_->features.size() : 0);
        const auto choice_cost = [&](std::size_t s) { return count_of(s) * (1 + row_columns); };
        const auto derive_cost = [&](std::size_t s) { return count_of(s) * (2 + row_columns); };
        std::size_t fill_cells = 0, other_cells = 0;
        std::vector<const Prefilled*> ahead(part.size(), nullptr);  // filled by the previous level
        std::vector<std::size_t> derived, chosen;  // derived slots; filled slots that may split
        for (std::size_t s = 0; s < part.size(); ++s) {
            if (role(s) == Role::derive) {
                derived.push_back(s);
                other_cells += derive_cost(s);
                continue;
            }
            if (role(s) != Role::fill) continue;
            level_slack_[s] = fill_slack(count_of(s));
            ahead[s] = prefilled(queue[part[s]]);
            if (ahead[s] == nullptr) fill_cells += count_of(s) * std::max<std::size_t>(nf, 1);
            if (may_split(queue[part[s]])) {
                chosen.push_back(s);
                other_cells += choice_cost(s);
            }
        }
        for (std::size_t s = 0; s < part.size(); ++s) {
            if (ahead[s] == nullptr) continue;
            const HistogramSlot* from = prefill_hist_.data() + ahead[s]->offset;
            std::copy(from, from + node_slots, level_hist_.data() + s * node_slots);
            level_totals_[s] = ahead[s]->totals;
        }
        const int n_threads = threads_for(fill_cells + other_cells);
        const auto threads = static_cast<std::size_t>(n_threads);
        std::vector<std::vector<Task>> runs(threads);
        std::unique_ptr<std::atomic<std::size_t>[]> unfilled(new std::atomic<std::size_t>[part.size()]);
        for (std::size_t s = 0; s < part.size(); ++s) unfilled[s].store(0, std::memory_order_relaxed);
        std::size_t run = 0, cells = 0;
        for (std::size_t s = 0; s < part.size() && nf > 0; ++s) {
            if (role(s) != Role::fill || ahead[s] != nullptr) continue;
            const std::size_t rows = count_of(s);
            for (std::size_t f = 0; f < nf;) {
                const std::size_t f_begin = f;
                bool full = false;
                while (f < nf && !full) {
                    cells += rows;
                    ++f;
                    // The run ends at the feature whose end lies nearest its
                    // share; on a tie the earlier one, since the first part of
                    // a node also sums its totals.
                    full = run + 1 < threads && 2 * cells + rows >= 2 * (fill_cells * (run + 1) / threads);
                }
                runs[run].push_back(Task{s, f_begin, f});
                unfilled[s].fetch_add(1, std::memory_order_relaxed);
                if (full) ++run;
            }
        }
        runs.erase(std::remove_if(runs.begin(), runs.end(), [](const std::vector<Task>& r) { return r.empty(); }),
                   runs.end());

        // Beside derived nodes, a filled node stages its split whole as soon
        // as it has chosen; every other node that may split stages it in
        // parts of at most cutoffs::kStageRows rows once it has chosen, and each part
        // is written into the partition once all parts of its node are staged.
        // A split staged whole is written as one staged in parts would be.
        const bool beside = n_threads > 1 && !derived.empty();
        std::unique_ptr<std::atomic<bool>[]> decided(new std::atomic<bool>[part.size()]);
        std::unique_ptr<std::atomic<std::size_t>[]> unstaged(new std::atomic<std::size_t>[part.size()]);
        const std::size_t first_part = parts.size();  // earlier batches' parts come first
        for (std::size_t s = 0; s < part.size(); ++s) {
            decided[s].store(false, std::memory_order_relaxed);
            unstaged[s].store(0, std::memory_order_relaxed);
            const Entry& e = queue[part[s]];
            if (!may_split(e)) continue;
            StagedRows& rows = staged[part[s] - begin];
            rows.first_part = parts.size();
            const bool whole = beside && role(s) == Role::fill;
            const std::size_t stage_rows = cutoffs::kStageRows;
            rows.n_parts = whole ? 1 : std::max<std::size_t>(1, (e.end - e.begin + stage_rows - 1) / stage_rows);
            unstaged[s].store(rows.n_parts, std::memory_order_relaxed);
            for (std::size_t p = 0; p < rows.n_parts; ++p) {
                const std::size_t from = e.begin + (e.end - e.begin) * p / rows.n_parts;
                const std::size_t to = e.begin + (e.end - e.begin) * (p + 1) / rows.n_parts;
                parts.push_back(RowPartition::StagedSplit{from, 0, 0});
                part_range_.push_back(PartRange{part[s], to});
            }
        }
        // A thread that finds no job left while the others run fills ahead
        // the next level's histograms of a staged node's smaller child (the
        // one that level fills); a level that does not fill the child merely
        // drops them. Only a level of few nodes leaves threads idle so.
        const bool fill_ahead = beside && chosen.size() <= cutoffs::kMostFilledAhead * threads && nf > 0 && commit_ &&
                                queue[begin].depth + 1 < params_.max_depth;
        const std::size_t ahead_base = prefill_next_.size();  // earlier batches' come first
        if (fill_ahead) {
            prefill_next_.resize(ahead_base + chosen.size());
            prefill_next_hist_.resize(prefill_next_.size() * node_slots);
        }

        enum class Kind { fill, derive, choose, stage, commit, ahead };
        struct Job {
            Kind kind;
            std::size_t index;  // into runs, derived, chosen or parts
            std::size_t cost;
        };
        std::vector<Job> jobs;
        for (std::size_t r = 0; r < runs.size(); ++r) jobs.push_back(Job{Kind::fill, r, 0});
        const auto first_choice = static_cast<std::ptrdiff_t>(jobs.size());
        for (std::size_t i = 0; i < derived.size(); ++i) jobs.push_back(Job{Kind::derive, i, derive_cost(derived[i])});
        for (std::size_t i = 0; i < chosen.size(); ++i) jobs.push_back(Job{Kind::choose, i, choice_cost(chosen[i])});
        std::stable_sort(jobs.begin() + first_choice, jobs.end(),
                         [](const Job& a, const Job& b) { return a.cost > b.cost; });
        const auto slot_of_part = [&](std::size_t p) { return slot_of_[part_range_[p].entry - begin]; };
        for (std::size_t p = first_part; p < parts.size(); ++p) {
            if (!(beside && role(slot_of_part(p)) == Role::fill)) jobs.push_back(Job{Kind::stage, p, 0});
        }
        if (commit_) {
            for (std::size_t p = first_part; p < parts.size(); ++p) jobs.push_back(Job{Kind::commit, p, 0});
        }
        if (fill_ahead) {
            for (std::size_t i = 0; i < chosen.size(); ++i) jobs.push_back(Job{Kind::ahead, i, 0});
        }

        const auto choose_slot = [&](std::size_t s) {
            results[part[s] - begin] = choose(queue[part[s]], rows_of(s), level_hist_.data() + s * node_slots,
                                              nf > 0 ? &level_totals_[s] : nullptr);
        };
        const auto sibling_of = [&](std::size_t s) { return slot_of_[sibling_[part[s] - begin] - begin]; };
        // Derived: the parent's histograms minus the sibling's, then exact
        // histograms for every feature that might win, whose fill also gives
        // the node's totals.
        const auto derive = [&](std::size_t s) {
            const Entry& e = queue[part[s]];
            const std::size_t sibling = sibling_of(s);
            const Kept& parent = *kept(e.parent);
            HistogramSlot* hist = level_hist_.data() + s * node_slots;
            subtract_histograms(parent_hist_.data() + parent.offset, level_hist_.data() + sibling * node_slots,
                                node_slots, hist);
            level_slack_[s] = difference_slack(parent.slack, level_slack_[sibling]);
            HistogramSlot totals{};
            subtract_histograms(&parent.totals, &level_totals_[sibling], 1, &totals);
            const double totals_slack = difference_slack(fill_slack(static_cast<std::size_t>(parent.totals.count)),
                                                         fill_slack(count_of(sibling)));
            auto refills = features_to_refill(e, hist, totals, level_slack_[s], totals_slack);
            // Without a feature to fill, a pass over the rows alone gives the totals.
            if (refills.empty()) refills.emplace_back(0, 0);
            for (std::size_t i = 0; i < refills.size(); ++i) {
                const auto [f_begin, f_end] = refills[i];
                fill_rows(rows_of(s), count_of(s), f_begin, f_end, hist + f_begin * width_,
                          i == 0 ? &level_totals_[s] : nullptr);
            }
            choose_slot(s);
        };
        const auto ready = [&](const Job& job) {
            switch (job.kind) {
                case Kind::derive: return unfilled[sibling_of(derived[job.index])].load(std::memory_order_acquire) == 0;
                case Kind::choose: return unfilled[chosen[job.index]].load(std::memory_order_acquire) == 0;
                case Kind::stage: return decided[slot_of_part(job.index)].load(std::memory_order_acquire);
                case Kind::commit:
                    return unstaged[slot_of_part(job.index)].load(std::memory_order_acquire) == 0;
                case Kind::ahead: return decided[chosen[job.index]].load(std::memory_order_acquire);
                default: return true;
            }
        };
        const auto run_job = [&](const Job& job) {
            switch (job.kind) {
                case Kind::fill:
                    for (const Task& task : runs[job.index]) {
                        fill_rows(rows_of(task.slot), count_of(task.slot), task.f_begin, task.f_end,
                                  level_hist_.data() + task.slot * node_slots + task.f_begin * width_,
                                  task.f_begin == 0 ? &level_totals_[task.slot] : nullptr);
                        unfilled[task.slot].fetch_sub(1, std::memory_order_acq_rel);
                    }
                    break;
                case Kind::derive:
                    derive(derived[job.index]);
                    decided[derived[job.index]].store(true, std::memory_order_release);
                    break;
                case Kind::choose: {
                    const std::size_t s = chosen[job.index];
                    choose_slot(s);
                    const NodeChoice& choice = results[part[s] - begin];
                    if (beside) {
                        const std::size_t p = staged[part[s] - begin].first_part;
                        if (choice.found()) parts[p] = stage(queue[part[s]], choice, partition);
                        unstaged[s].fetch_sub(1, std::memory_order_acq_rel);
                    }
                    decided[s].store(true, std::memory_order_release);
                    break;
                }
                case Kind::stage: {
                    const std::size_t p = job.index;
                    const std::size_t s = slot_of_part(p);
                    const NodeChoice& choice = results[part[s] - begin];
                    if (choice.found()) {
                        const Entry& e = queue[part[s]];
                        parts[p] = stage(Entry{e.node, parts[p].begin, part_range_[p].end, e.depth, e.parent}, choice,
                                         partition);
                    }
                    unstaged[s].fetch_sub(1, std::memory_order_acq_rel);
                    break;
                }
                case Kind::commit: {
                    const std::size_t s = slot_of_part(job.index);
                    if (!results[part[s] - begin].found()) break;
                    const StagedRows& rows = staged[part[s] - begin];
                    const auto [n_left, n_right] = sides_of(rows, parts);
                    if (sides_hold(n_left, n_right)) {
                        partition.commit_part(parts.data() + rows.first_part, rows.n_parts,
                                              job.index - rows.first_part);
                    }
                    break;
                }
                case Kind::ahead: {
                    const std::size_t s = chosen[job.index];
                    fill_child_ahead(queue[part[s]], results[part[s] - begin],
                                     parts[staged[part[s] - begin].first_part], partition, ahead_base + job.index);
                    break;
                }
            }
        };
        run_jobs(n_threads, jobs.size(), [&](std::size_t j) { return ready(jobs[j]); },
                 [&](std::size_t j) { run_job(jobs[j]); });

        for (const std::size_t k : part) {
            StagedRows& rows = staged[k - begin];
            if (!results[k - begin].found()) {
                rows.n_parts = 0;
                continue;
            }
            std::tie(rows.n_left, rows.n_right) = sides_of(rows, parts);
            rows.committed = commit_ && sides_hold(rows.n_left, rows.n_right);
        }
    }

    // Rows a node's staged parts send left and right.
    static std::pair<std::size_t, std::size_t> sides_of(const StagedRows& rows,
                                                        const std::vector<RowPartition::StagedSplit>& parts) {
        std::size_t n_left = 0, n_right = 0;
        for (std::size_t p = rows.first_part; p < rows.first_part + rows.n_parts; ++p) {
            n_left += parts[p].n_left;
            n_right += parts[p].n_right;
        }
        return {n_left, n_right};
    }

    // Histograms of e's rows filled ahead by the previous level, if any.
    [[nodiscard]] const Prefilled* prefilled(const Entry& e) const {
        const auto it = std::lower_bound(prefill_.begin(), prefill_.end(), e.begin,
                                         [](const Prefilled& p, std::size_t at) { return p.begin < at; });
        return it != prefill_.end() && it->begin == e.begin && it->end == e.end ? &*it : nullptr;
    }

    // Fills, into slot `b` of the next level's histograms filled ahead, those
    // of the smaller child (the left on a tie) of e's split staged whole, from
    // the rows as its commit will write them; nothing when the split will not
    // be made or the child may not split.
    void fill_child_ahead(const Entry& e, const NodeChoice& choice, const RowPartition::StagedSplit& split,
                          const RowPartition& partition, std::size_t b) {
        if (!choice.found() || !sides_hold(split.n_left, split.n_right)) return;
        const bool left = fills_left(split.n_left, split.n_right);
        const Entry child{-1, left ? e.begin : e.begin + split.n_left, left ? e.begin + split.n_left : e.end,
                          e.depth + 1, e.node};
        if (!may_split(child)) return;
        Prefilled& ahead = prefill_next_[b];
        ahead.offset = b * continuous_.size() * width_;
        fill_rows(left ? partition.staged_left(split) : partition.staged_right(split), child.end - child.begin, 0,
                  continuous_.size(), prefill_next_hist_.data() + ahead.offset, &ahead.totals);
        ahead.begin = child.begin;
        ahead.end = child.end;
        ahead.filled = true;
    }

    // Runs of consecutive features whose exact histograms a derived node
    // needs: those whose gain could reach the best gain some feature is sure
    // to give. Every other feature's derived histograms lose whatever their
    // error, so the node's choice equals the one from exact histograms.
    [[nodiscard]] std::vector<std::pair<std::size_t, std::size_t>> features_to_refill(
        const Entry& e, const HistogramSlot* hist, const HistogramSlot& totals, double slack,
        double totals_slack) const {
        std::vector<GainBounds> bounds;
        bound_continuous_split(hist, e.end - e.begin, continuous_, edges_, params_.n_bins, min_leaf_,
                               params_.split_strategy, node_seed(e.node, e.depth, params_.random_state), totals, slack,
                               totals_slack, mass_sum_, mass_sq_, bounds);
        double sure = SplitResult{}.gain;
        for (const GainBounds& b : bounds) sure = std::max(sure, b.lower);
        std::vector<std::pair<std::size_t, std::size_t>> runs;
        for (std::size_t f = 0; f < bounds.size(); ++f) {
            if (!(bounds[f].upper >= sure)) continue;
            if (!runs.empty() && runs.back().second == f) {
                runs.back().second = f + 1;
            } else {
                runs.emplace_back(f, f + 1);
            }
        }
        return runs;
    }

    // Whether a split leaves enough rows on both sides to be made.
    [[nodiscard]] bool sides_hold(std::size_t n_left, std::size_t n_right) const {
        return static_cast<std::int64_t>(n_left) >= min_leaf_ && static_cast<std::int64_t>(n_right) >= min_leaf_;
    }

    // Keeps the histograms of the nodes that found a split for their
    // children, replacing the previous level's: the level's buffer becomes
    // the parents' buffer, so nothing is copied.
    void keep_parents(const std::vector<Entry>& queue, std::size_t begin, const std::vector<std::size_t>& part,
                      const std::vector<NodeChoice>& results) {
        const std::size_t node_slots = continuous_.size() * width_;
        std::vector<Kept> next;
        for (std::size_t s = 0; s < part.size(); ++s) {
            if (!derive_ || !results[part[s] - begin].found()) continue;
            const auto node = static_cast<std::size_t>(queue[part[s]].node);
            if (next.size() <= node) next.resize(node + 1, Kept{kNone, 0.0, HistogramSlot{}});
            next[node] = Kept{s * node_slots, level_slack_[s], level_totals_[s]};
        }
        parents_ = std::move(next);
        parent_hist_.swap(level_hist_);
    }

    // Threads for a level of about `cells` row x feature cells: below
    // cutoffs::kLevelCells a task would cost more than it saves.
    [[nodiscard]] int threads_for(std::size_t cells) const {
        return cells >= cutoffs::kLevelCells ? params_.n_threads : 1;
    }

    // Fills the histograms of features [f_begin, f_end) of the rows, and
    // their totals when asked.
    void fill_rows(const int* rows, std::size_t count, std::size_t f_begin, std::size_t f_end, HistogramSlot* hist,
                   HistogramSlot* totals) const {
        // A node's rows are strictly ascending, so its first and last row tell whether they are consecutive.
        const bool consecutive =
            count > 0 && static_cast<std::size_t>(rows[count - 1]) - static_cast<std::size_t>(rows[0]) == count - 1;
        // Threads that fill neighbouring parts of one buffer slow each other
        // down: two five-feature fills of 10^5 rows side by side took 0.58
        // and 0.69 ms with their parts adjacent, 0.54 and 0.50 ms with them
        // 4 KB apart. A large fill on a team of threads therefore sums into a
        // buffer of its thread's own, away from the others, and copies the
        // sums over.
        const std::size_t n_slots = (f_end - f_begin) * width_;
        if (params_.n_threads > 1 && count >= cutoffs::kOwnBufferRows && n_slots <= kOwnBufferSlots) {
            thread_local std::vector<HistogramSlot> own;
            own.resize(n_slots + 2 * kBufferGapSlots);
            HistogramSlot* sums = own.data() + kBufferGapSlots;
            fill_histograms(rows, count, Xb_, f_begin, f_end, y_, params_.n_bins, sums, weights_, codes_fit_, totals,
                            consecutive);
            std::copy(sums, sums + n_slots, hist);
            return;
        }
        fill_histograms(rows, count, Xb_, f_begin, f_end, y_, params_.n_bins, hist, weights_, codes_fit_, totals,
                        consecutive);
    }

    // `totals` (null: sum them here) are the totals of e's rows from the fill.
    NodeChoice choose(const Entry& e, const int* rows, const HistogramSlot* hist, const HistogramSlot* totals) const {
        const std::size_t count = e.end - e.begin;
        const std::uint64_t seed = node_seed(e.node, e.depth, params_.random_state);
        const SplitResult cont = choose_continuous_split(hist, rows, count, continuous_, y_, edges_, params_.n_bins,
                                                         min_leaf_, params_.split_strategy, seed, weights_, totals);
        const SplitResult bin = search_binary_split(rows, count, X_, binary_, y_, weights_, totals);
        NodeChoice choice;
        if (cont.found && bin.found) {
            choice.split = bin.gain > cont.gain ? bin : cont;  // ties keep the continuous split
        } else {
            choice.split = cont.found ? cont : bin;
        }
        if (categorical_ != nullptr) {
            choice.cat = search_categorical_split(rows, count, Xb_, *categorical_, y_, min_leaf_,
                                                  params_.split_strategy, seed ^ kCategorySeedMix, weights_);
            choice.categorical = choice.cat.found && (!choice.split.found || choice.cat.gain > choice.split.gain);
        }
        return choice;
    }

    const Matrix& X_;
    const BinMatrix& Xb_;
    const std::vector<int>& continuous_;
    const std::vector<Vector>& edges_;
    const std::vector<int>& binary_;
    const Vector& y_;
    const GrowerParams& params_;
    int min_leaf_;
    const double* weights_;
    const CategoricalColumns* categorical_;
    std::size_t width_;
    bool codes_fit_;
    std::vector<HistogramSlot>& hist_;
    std::vector<HistogramSlot>& level_hist_;
    std::vector<HistogramSlot> level_totals_;
    std::vector<double> level_slack_;  // per slot of level_hist_
    std::vector<std::size_t> slot_of_;  // level position -> slot of level_hist_, or kNone
    std::vector<std::size_t> sibling_;  // level position -> queue position of a derived node's sibling
    bool commit_ = false;  // the current level writes its splits as it stages them
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    // Histograms kept from the previous level: their parents' for derived nodes.
    bool derive_ = false;  // the tree may derive histograms
    double mass_sum_ = 0.0, mass_sq_ = 0.0;
    std::vector<Kept> parents_;  // by node id
    std::vector<HistogramSlot>& parent_hist_;
    // Histograms filled ahead for the current level and for the next one.
    std::vector<Prefilled> prefill_, prefill_next_;
    std::vector<HistogramSlot> prefill_hist_, prefill_next_hist_;
    // The queue entry and the end position of each staged part of a level.
    struct PartRange {
        std::size_t entry, end;
    };
    std::vector<PartRange> part_range_;
};

}  // namespace

IntVector grow_tree(const Matrix& X, const BinMatrix& Xb, const std::vector<int>& continuous_features,
                    const std::vector<Vector>& edges, const std::vector<int>& binary_features, const Vector& y,
                    const GrowerParams& params, Tree& tree, const Vector* weights,
                    const CategoricalColumns* categorical, GrowerScratch* scratch) {
    check_grower_inputs(X, Xb, continuous_features, binary_features, y);
    if (edges.size() != continuous_features.size()) {
        throw std::invalid_argument("edges need one entry per continuous feature");
    }
    if (weights != nullptr && weights->size() != y.size()) {
        throw std::invalid_argument("weights must have one entry per row of X");
    }
    if (categorical != nullptr) check_categorical_columns(X, Xb, *categorical);
    const double* w = weights != nullptr ? weights->data() : nullptr;
    const Eigen::Index n = X.rows();
    const Eigen::Index d = X.cols();
    // Leaf budget and leaf size kept in 64 bits so that "2 x L" and the budget
    // test cannot overflow for any int configuration.
    const std::int64_t max_leaves = params.max_leaves;
    // Leaves hold at least one row: a smaller bound would let empty nodes split
    // until max_depth, whatever the data.
    const int min_leaf = std::max(params.min_samples_leaf, 1);

    // Unusable until the build completes: a build stopped part-way must not
    // leave a tree that looks fitted.
    tree.fitted = false;
    tree.n_features = static_cast<int>(d);
    tree.feature_importances.assign(static_cast<std::size_t>(d), 0.0);
    tree.category_splits.clear();
    std::vector<TreeNode>& nodes = tree.nodes;
    nodes.clear();
    // With at least one row per leaf a tree has at most 2n - 1 nodes, so a huge
    // leaf budget never turns into a huge reservation.
    const std::int64_t reserve_nodes =
        std::max<std::int64_t>(1, std::min<std::int64_t>(2 * max_leaves, 2 * static_cast<std::int64_t>(n) + 1));
    nodes.reserve(static_cast<std::size_t>(reserve_nodes));
    nodes.emplace_back();

    IntVector leaf_ids(n);  // every row ends in one leaf, which writes its entry
    GrowerScratch own_scratch;
    GrowerScratch& buffers = scratch != nullptr ? *scratch : own_scratch;
    RowPartition& partition = buffers.partition;
    partition.reset(static_cast<std::size_t>(n), params.n_threads);
    NodeSearch search(X, Xb, continuous_features, edges, binary_features, y, params, min_leaf, w, categorical,
                      buffers.hist, buffers.level_hist, buffers.parent_hist);

    std::vector<Entry> queue;
    queue.push_back(Entry{0, 0, static_cast<std::size_t>(n), 0});
    std::size_t head = 0;
    int leaves = 0;
    double total_gain = 0.0;
    const double* target = y.data();
    std::vector<NodeChoice> level_results;
    std::vector<StagedRows> level_staged;
    std::vector<RowPartition::StagedSplit> level_parts;
    std::size_t level_begin = 0, level_end = 0;
    // Leaves in leaf-id order; their values are worked out once the tree
    // stands, since splitting other nodes never moves a leaf's rows.
    std::vector<Entry> leaf_entries;

    while (head < queue.size()) {
        check_cancellation();
        if (head == level_end) {
            // The entries of one depth are consecutive in the queue, and
            // splitting them only appends entries of the next depth, so their
            // searches may all run before the first split is applied.
            level_begin = head;
            level_end = head;
            while (level_end < queue.size() && queue[level_end].depth == queue[head].depth) ++level_end;
            search.run_level(queue, level_begin, level_end, leaves, max_leaves, partition, level_results,
                             level_staged, level_parts);
        }
        const std::size_t position = head;
        const Entry entry = queue[head++];
        const auto pending = static_cast<std::int64_t>(queue.size() - head);
        const int* node_rows = partition.rows(entry.begin);
        bool split = false;

        if (search.may_split(entry) && leaves + pending + 1 < max_leaves) {
            const NodeChoice choice =
                level_results.empty() ? search.search(entry, node_rows) : level_results[position - level_begin];
            if (choice.found()) {
                RowPartition::StagedSplit whole{};
                const RowPartition::StagedSplit* parts = &whole;
                std::size_t n_parts = 1;
                bool committed = false;
                if (level_results.empty()) {
                    whole = search.stage(entry, choice, partition);
                } else {
                    const StagedRows& staged = level_staged[position - level_begin];
                    whole = RowPartition::StagedSplit{entry.begin, staged.n_left, staged.n_right};
                    parts = level_parts.data() + staged.first_part;
                    n_parts = staged.n_parts;
                    committed = staged.committed;
                }
                const std::size_t n_left = whole.n_left;
                const std::size_t n_right = whole.n_right;
                if (static_cast<std::int64_t>(n_left) >= min_leaf &&
                    static_cast<std::int64_t>(n_right) >= min_leaf) {
                    split = true;
                    if (!committed) partition.commit_split(parts, n_parts);
                    const int left = static_cast<int>(nodes.size());
                    TreeNode& node = nodes[static_cast<std::size_t>(entry.node)];
                    node.left = left;
                    node.right = left + 1;
                    double gain = 0.0;
                    if (choice.categorical) {
                        CategorySplit sets;
                        const std::vector<double>& known =
                            search.categorical().codes[search.category_position(choice.cat.feature)];
                        for (std::size_t b = 0; b < known.size(); ++b) {
                            (has_bin(choice.cat.left, static_cast<unsigned>(b)) ? sets.left : sets.right)
                                .push_back(known[b]);
                        }
                        node.feature = choice.cat.feature;
                        node.threshold = 0.0;
                        node.missing_left = choice.cat.missing_left;
                        node.category_split = static_cast<int>(tree.category_splits.size());
                        tree.category_splits.push_back(std::move(sets));
                        gain = choice.cat.gain;
                    } else {
                        node.feature = choice.split.feature;
                        node.threshold = choice.split.threshold;
                        node.missing_left = choice.split.missing_left;
                        node.is_binary = choice.split.is_binary;
                        gain = choice.split.gain;
                    }
                    tree.feature_importances[static_cast<std::size_t>(node.feature)] += gain;
                    total_gain += gain;
                    nodes.emplace_back();
                    nodes.emplace_back();
                    queue.push_back(Entry{left, entry.begin, entry.begin + n_left, entry.depth + 1, entry.node});
                    queue.push_back(Entry{left + 1, entry.begin + n_left, entry.end, entry.depth + 1, entry.node});
                }
            }
        }

        if (!split) {
            TreeNode& node = nodes[static_cast<std::size_t>(entry.node)];
            node.is_leaf = true;
            node.leaf_id = leaves++;
            leaf_entries.push_back(entry);
        }
    }

    // Each leaf's value sums its rows in row order. A sum waits on its
    // previous addition, so a task adds up several leaves side by side, each
    // still in its own order; leaves go to tasks largest first, each to the
    // task with the fewest rows so far.
    std::vector<LeafSum> leaf_sums(static_cast<std::size_t>(leaves));
    for (std::size_t l = 0; l < leaf_sums.size(); ++l) {
        leaf_sums[l] = LeafSum{partition.rows(leaf_entries[l].begin), leaf_entries[l].end - leaf_entries[l].begin};
    }
    const bool parallel_leaves = params.n_threads > 1 && leaves > 1 && n >= cutoffs::kLeafRows;
    const int n_tasks = parallel_leaves ? std::min(params.n_threads, leaves) : 1;
    std::vector<std::vector<int>> task_leaves(static_cast<std::size_t>(n_tasks));
    {
        std::vector<int> by_size(static_cast<std::size_t>(leaves));
        std::iota(by_size.begin(), by_size.end(), 0);
        const auto count_of = [&](int leaf) { return leaf_sums[static_cast<std::size_t>(leaf)].count; };
        std::stable_sort(by_size.begin(), by_size.end(), [&](int a, int b) { return count_of(a) > count_of(b); });
        std::vector<std::size_t> load(static_cast<std::size_t>(n_tasks), 0);
        for (const int leaf : by_size) {
            const auto t = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
            task_leaves[t].push_back(leaf);
            load[t] += count_of(leaf);
        }
    }
    auto sum_task = [&](int t) {
        const std::vector<int>& mine = task_leaves[static_cast<std::size_t>(t)];
        for (std::size_t first = 0; first < mine.size(); first += kLeavesSideBySide) {
            const std::size_t k = std::min(kLeavesSideBySide, mine.size() - first);
            std::array<LeafSum*, kLeavesSideBySide> group{};
            for (std::size_t j = 0; j < k; ++j) group[j] = &leaf_sums[static_cast<std::size_t>(mine[first + j])];
            sum_leaves_side_by_side(group.data(), k, target, w);
        }
    };
    // A leaf's rows lie spread over the whole range of rows, so leaves
    // written on several threads would share cache lines of leaf_ids:
    // threads write blocks of rows instead, each finding its rows in every
    // leaf's ascending list.
    auto label_rows = [&](std::int64_t lo, std::int64_t hi) {
        for (int leaf = 0; leaf < leaves; ++leaf) {
            const Entry& e = leaf_entries[static_cast<std::size_t>(leaf)];
            const int* rows = partition.rows(e.begin);
            const int* end = rows + (e.end - e.begin);
            for (const int* r = std::lower_bound(rows, end, lo); r != end && *r < hi; ++r) leaf_ids[*r] = leaf;
        }
    };
    if (parallel_leaves) {
        parallel_for(n_tasks, n_tasks, sum_task);
        parallel_for_rows(params.n_threads, n, 0, label_rows);
    } else {
        sum_task(0);
        label_rows(0, n);
    }
    for (std::size_t l = 0; l < leaf_sums.size(); ++l) {
        const LeafSum& sum = leaf_sums[l];
        double value = 0.0;
        if (w == nullptr) {
            value = sum.count > 0 ? sum.sum / static_cast<double>(sum.count) : 0.0;
        } else {
            value = sum.weight > 0.0 ? sum.sum / sum.weight : 0.0;
        }
        nodes[static_cast<std::size_t>(leaf_entries[l].node)].value = value;
    }

    tree.n_leaves = leaves;
    if (total_gain > 0.0) {
        for (double& v : tree.feature_importances) v /= total_gain;
    }
    tree.fitted = true;
    return leaf_ids;
}

}  // namespace zolbin
