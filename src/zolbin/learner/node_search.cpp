/*
 * Turns a node's row list into a split in three steps: fill histograms, choose among candidate
 * splits, stage the winner in the row partition. search() runs the first two for one node, while
 * choose() and choose_with() start from histograms or a continuous split obtained elsewhere, and
 * both end in combine(). stage() then reads the partition's current row order, so it must run
 * before that range is committed. After construction the methods change no member, and the object
 * mostly holds references and pointers to its inputs, which must outlive it.
 */
#include "zolbin/learner/node_search.h"

#include <algorithm>
#include <cstdint>

#include "zolbin/runtime/parallel_cutoffs.h"

namespace zolbin {

namespace {

// Fills on a team of threads (cutoffs::kOwnBufferRows) sum into a buffer of
// their thread's own, kept up to kOwnBufferSlots slots (1 MiB) and surrounded
// by kBufferGapSlots (4 KiB) on each side.
constexpr std::size_t kOwnBufferSlots = std::size_t{1} << 15;
constexpr std::size_t kBufferGapSlots = 128;

// Whether the continuous scan may split a column with these candidate
// thresholds: with fewer than two edges it has no candidate, and its
// histogram's last slot, which holds the missing rows only above the value
// bins, is never read as missing rows (walk_candidates).
bool has_candidates(const Vector& edges) { return edges.size() >= 2; }

}  // namespace

// Empty or inactive categorical, node-feature and bounds inputs are stored as null, so later code
// needs only a null test. row_columns_ reads categorical_, which is safe to do here because
// categorical_ is declared, and so initialised, before it.
NodeSearch::NodeSearch(const Matrix& X, const BinMatrix& Xb, const std::vector<int>& continuous_features,
                       const std::vector<Vector>& edges, const std::vector<int>& binary_features, const Vector& y,
                       const GrowerParams& params, int min_leaf, const double* weights,
                       const CategoricalColumns* categorical, const NodeFeatures* node_features,
                       const NodeBounds* bounds)
    : X_(X), Xb_(Xb), features_(&continuous_features), edges_(&edges), binary_(binary_features), y_(y),
      params_(params), rule_(params.gain_rule()), min_leaf_(min_leaf), weights_(weights),
      categorical_(categorical != nullptr && !categorical->features.empty() ? categorical : nullptr),
      node_features_(node_features != nullptr && node_features->restricts() ? node_features : nullptr),
      bounds_(bounds != nullptr && bounds->active() ? bounds : nullptr),
      width_(histogram_width(params.n_bins)),
      row_columns_(binary_features.size() + (categorical_ != nullptr ? categorical_->features.size() : 0)),
      codes_fit_(true) {
    // Copies are made only when some column has to be dropped. With edge counts 3, 0 and 5,
    // positions 0 and 2 are kept and columns_ becomes {0, 2}; otherwise columns_ stays empty and
    // position f is Xb column f.
    if (!std::all_of(edges.begin(), edges.end(), has_candidates)) {
        for (std::size_t i = 0; i < continuous_features.size(); ++i) {
            if (!has_candidates(edges[i])) continue;
            kept_features_.push_back(continuous_features[i]);
            kept_edges_.push_back(edges[i]);
            columns_.push_back(i);
        }
        // These pointers now aim at the object's own members, so a memberwise copy would point
        // into the object it was copied from.
        features_ = &kept_features_;
        edges_ = &kept_edges_;
    }
    // The short circuit avoids a scan of Xb when no histogram will be filled or the caller already
    // vouches for the codes.
    codes_fit_ = features_->empty() || params.codes_fit || codes_fit_histogram(Xb, params.n_bins, params.n_threads);
}

const std::uint8_t* NodeSearch::allowed(const NodeEntry& e) const {
    return node_features_ != nullptr ? node_features_->allowed(e.node) : nullptr;
}

const MonotoneRule* NodeSearch::monotone(const NodeEntry& e) const {
    return bounds_ != nullptr ? bounds_->rule(e.node) : nullptr;
}

bool NodeSearch::may_split(const NodeEntry& e) const {
    // Two sides of min_leaf rows need twice that many: with min_leaf 5, a node of 9 rows is not
    // searched and one of 10 is. The 64-bit product cannot overflow for a large min_leaf.
    return static_cast<std::int64_t>(e.count()) >= 2 * static_cast<std::int64_t>(min_leaf_) &&
           e.depth < params_.max_depth;
}

bool NodeSearch::sides_hold(std::size_t n_left, std::size_t n_right, double weight_left,
                            double weight_right) const {
    if (static_cast<std::int64_t>(n_left) < min_leaf_ || static_cast<std::int64_t>(n_right) < min_leaf_) return false;
    if (!(rule_.min_child_weight > 0.0)) return true;
    // Without weights each row counts as 1, so the passed weights are ignored; stage() leaves them
    // 0 in that case.
    if (weights_ == nullptr) {
        weight_left = static_cast<double>(n_left);
        weight_right = static_cast<double>(n_right);
    }
    return weight_left >= rule_.min_child_weight && weight_right >= rule_.min_child_weight;
}

void NodeSearch::fill_rows(const int* rows, std::size_t count, std::size_t f_begin, std::size_t f_end,
                           HistogramSlot* hist, HistogramSlot* totals) const {
    // A node's rows are strictly ascending, so its first and last row tell whether they are consecutive.
    const bool consecutive =
        count > 0 && static_cast<std::size_t>(rows[count - 1]) - static_cast<std::size_t>(rows[0]) == count - 1;
    // An empty feature range is passed on as well, because the loop below would not run for it and
    // the totals would never be requested.
    if (columns_.empty() || f_begin == f_end) {
        fill_columns(rows, count, f_begin, f_end, hist, totals, consecutive);
        return;
    }
    // One fill per run of consecutive columns; the first also sums the totals.
    for (std::size_t f = f_begin; f < f_end;) {
        std::size_t run_end = f + 1;
        while (run_end < f_end && columns_[run_end] == columns_[run_end - 1] + 1) ++run_end;
        // The source is addressed by Xb column but the target by feature position, so hist has no
        // gaps for dropped columns. With columns_ {0, 1, 3}, the runs are columns [0, 2) into
        // slots from 0 and column 3 into slots from 2 * width_.
        fill_columns(rows, count, columns_[f], columns_[f] + (run_end - f), hist + (f - f_begin) * width_,
                     f == f_begin ? totals : nullptr, consecutive);
        f = run_end;
    }
}

void NodeSearch::fill_columns(const int* rows, std::size_t count, std::size_t f_begin, std::size_t f_end,
                              HistogramSlot* hist, HistogramSlot* totals, bool consecutive) const {
    // Threads that fill neighbouring parts of one buffer slow each other
    // down (benchmarks/bench_cutoffs.cpp times both). A large fill on a team
    // of threads therefore sums into a buffer of its thread's own, away from
    // the others, and copies the sums over.
    const std::size_t n_slots = (f_end - f_begin) * width_;
    if (params_.n_threads > 1 && count >= cutoffs::kOwnBufferRows && n_slots <= kOwnBufferSlots) {
        // The buffer survives between calls, which saves allocations; resize() leaves the sums of
        // an earlier fill in the slots it keeps.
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

NodeChoice NodeSearch::choose(const NodeEntry& e, const int* rows, const HistogramSlot* hist,
                              const HistogramSlot* totals) const {
    const std::size_t count = e.count();
    // combine() derives the same seed from the same three values, so choose_with() gives its
    // categorical search the seed that choose() would.
    const std::uint64_t seed = node_seed(e.node, e.depth, params_.random_state);
    const SplitResult cont = choose_continuous_split(hist, rows, count, *features_, y_, *edges_, params_.n_bins,
                                                     min_leaf_, params_.split_strategy, seed, weights_, totals, rule_,
                                                     allowed(e), monotone(e));
    return combine(e, rows, cont, totals);
}

NodeChoice NodeSearch::choose_with(const NodeEntry& e, const int* rows, const SplitResult& cont) const {
    return combine(e, rows, cont, nullptr);
}

NodeChoice NodeSearch::combine(const NodeEntry& e, const int* rows, const SplitResult& cont,
                               const HistogramSlot* totals) const {
    const std::size_t count = e.count();
    const std::uint64_t seed = node_seed(e.node, e.depth, params_.random_state);
    const std::uint8_t* columns = allowed(e);
    const SplitResult bin = search_binary_split(rows, count, X_, binary_, y_, weights_, totals, rule_, columns);
    NodeChoice choice;
    if (cont.found && bin.found) {
        choice.split = bin.gain > cont.gain ? bin : cont;  // ties keep the continuous split
    } else {
        choice.split = cont.found ? cont : bin;
    }
    if (categorical_ != nullptr) {
        choice.cat = search_categorical_split(rows, count, Xb_, *categorical_, y_, min_leaf_, params_.split_strategy,
                                              seed ^ kCategorySeedMix, weights_, rule_, columns);
        // Strict comparison ranks equal gains continuous, binary, categorical. Both choice.split
        // and choice.cat may be filled, so readers must go by this flag.
        choice.categorical = choice.cat.found && (!choice.split.found || choice.cat.gain > choice.split.gain);
    }
    if (params_.min_split_gain > 0.0 && choice.found()) {
        const double gain = choice.categorical ? choice.cat.gain : choice.split.gain;
        // A gain equal to the minimum is refused, and so is NaN, since the test is negated: with a
        // minimum of 0.5, a gain of exactly 0.5 returns an empty choice.
        if (!(gain > params_.min_split_gain)) return NodeChoice{};
    }
    return choice;
}

NodeChoice NodeSearch::search(const NodeEntry& e, const int* rows, std::vector<HistogramSlot>& hist) const {
    // Binary and categorical columns are still searched here; hist is left untouched.
    if (features_->empty()) return choose(e, rows, nullptr, nullptr);
    hist.resize(node_slots());
    HistogramSlot totals{};
    fill_rows(rows, e.count(), 0, features_->size(), hist.data(), &totals);
    return choose(e, rows, hist.data(), &totals);
}

std::vector<std::pair<std::size_t, std::size_t>> NodeSearch::features_to_refill(
    const NodeEntry& e, const HistogramSlot* hist, const HistogramSlot& totals, double slack, double totals_slack,
    double mass_sum, double mass_sq) const {
    std::vector<GainBounds> bounds;
    bound_continuous_split(hist, e.count(), *features_, *edges_, params_.n_bins, min_leaf_, params_.split_strategy,
                           node_seed(e.node, e.depth, params_.random_state), totals, slack, totals_slack, mass_sum,
                           mass_sq, bounds, rule_.min_child_weight, allowed(e));
    // Every other feature's derived histograms lose whatever their error, so
    // the node's choice equals the one from exact histograms.
    double sure = SplitResult{}.gain;
    // The best lower bound is a gain that some feature reaches in any case. For (lower, upper)
    // bounds (3, 5), (1, 2), (2, 4) and (4, 6) it is 4, provided the starting gain is no higher,
    // and the runs are [0, 1) and [2, 4).
    for (const GainBounds& b : bounds) sure = std::max(sure, b.lower);
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t f = 0; f < bounds.size(); ++f) {
        // An upper bound equal to the sure gain is kept, because that feature could still tie for
        // the best.
        if (!(bounds[f].upper >= sure)) continue;
        if (!runs.empty() && runs.back().second == f) {
            runs.back().second = f + 1;
        } else {
            runs.emplace_back(f, f + 1);
        }
    }
    return runs;
}

RowPartition::StagedSplit NodeSearch::stage(const NodeEntry& e, const NodeChoice& choice,
                                            RowPartition& partition) const {
    RowPartition::StagedSplit split;
    if (choice.categorical) {
        const auto stride = static_cast<std::size_t>(Xb_.cols());
        // The pointer starts at the feature's code in row 0, and stepping by stride reaches the
        // same column in row r.
        const std::uint8_t* codes = Xb_.data() + categorical_->code_columns[category_position(choice.cat.feature)];
        split = partition.stage_split_categories(e.begin, e.end, codes, stride, choice.cat.left, kCategoryMissingBin,
                                                 choice.cat.missing_left);
    } else {
        split = partition.stage_split(e.begin, e.end, X_.col(choice.split.feature).data(), choice.split.threshold,
                                      choice.split.missing_left);
    }
    // Otherwise the side weights stay 0, which is harmless because sides_hold() then returns or
    // uses counts before reading them.
    if (weights_ != nullptr && rule_.min_child_weight > 0.0) weigh_sides(e, partition, split);
    return split;
}

void NodeSearch::weigh_sides(const NodeEntry& e, const RowPartition& partition,
                             RowPartition::StagedSplit& split) const {
    // Staging keeps each side in row order, so walking the range tells each
    // row's side: it is the next row of the left list or of the right one.
    const int* rows = partition.rows(e.begin);
    const int* left = partition.staged_left(split);
    const std::size_t count = e.count();
    const std::size_t n_parts = staging_parts(count);
    std::size_t next_left = 0;
    for (std::size_t p = 0; p < n_parts; ++p) {
        // Floating-point sums depend on grouping, so each part gets a subtotal first; that matches
        // a range staged and weighed part by part.
        double weight_left = 0.0, weight_right = 0.0;
        for (std::size_t i = part_start(count, p, n_parts); i < part_start(count, p + 1, n_parts); ++i) {
            const int r = rows[i];
            // The bound on next_left matters because staging may write a row to both buffers. For
            // rows 3 and 5 with only 3 going left, left[1] can still hold 5, which would otherwise
            // be weighed as left.
            if (next_left < split.n_left && left[next_left] == r) {
                weight_left += weights_[r];
                ++next_left;
            } else {
                weight_right += weights_[r];
            }
        }
        split.weight_left += weight_left;
        split.weight_right += weight_right;
    }
}

CategorySplit NodeSearch::category_sets(const CategoricalSplitResult& cat) const {
    CategorySplit sets;
    // Bin b stands for the value known[b]. With values {10, 20, 30} and bits 0 and 2 set, left
    // gets 10 and 30, and right gets 20; any known category without its bit set goes right.
    const std::vector<double>& known = categorical_->codes[category_position(cat.feature)];
    for (std::size_t b = 0; b < known.size(); ++b) {
        (has_bin(cat.left, static_cast<unsigned>(b)) ? sets.left : sets.right).push_back(known[b]);
    }
    return sets;
}

// The feature must be one of the categorical columns: an absent one yields features.size(), which
// callers would use as an index past the end.
std::size_t NodeSearch::category_position(int feature) const {
    return static_cast<std::size_t>(std::find(categorical_->features.begin(), categorical_->features.end(), feature) -
                                    categorical_->features.begin());
}

}  // namespace zolbin
