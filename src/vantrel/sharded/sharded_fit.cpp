/*
 * Fits a boosted ensemble on rows spread over several shards: the shards answer with sums, counts
 * and maxima, and the decisions are taken here from their totals. Settings are checked first, then
 * weights and targets are scaled, the base score is formed and the columns are coded. A round
 * computes gradients, agrees on one fixed-point exponent, grows a tree level by level and hands
 * its leaf values back to the shards before the next round reads their scores. Within a level the
 * order is fill, choose, stage, commit, because the shards keep the row-to-node assignment that
 * the next level's histograms rely on. The model itself is assigned after the last round.
 */
#include "vantrel/sharded/sharded_fit.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "vantrel/resampling/resample.h"
#include "vantrel/weak_learner.h"
#include "zolbin/learner/fixed_point_histograms.h"
#include "zolbin/learner/fixed_point_split.h"
#include "zolbin/learner/leaf_values.h"
#include "zolbin/learner/node_records.h"
#include "zolbin/learner/split_search.h"

namespace vantrel {

namespace {

using Shards = std::vector<TrainingShard*>;

// Throws on every call, so callers carry on below it as if the condition held; loss_of, for one,
// reaches its last return only with a squared-error regressor.
void refuse(const std::string& what) {
    throw std::invalid_argument("a fit from row shards " + what);
}

// The classifier is tested first and its config.loss is not consulted; a regressor must name
// squared_error, and a model of neither type is refused.
ShardLoss loss_of(const VantrelBase& model) {
    if (dynamic_cast<const VantrelClassifier*>(&model) != nullptr) return ShardLoss::logistic;
    if (dynamic_cast<const VantrelRegressor*>(&model) == nullptr || model.config.loss != "squared_error") {
        refuse("takes the squared error or the two-class log-loss");
    }
    return ShardLoss::squared_error;
}

// Runs before any shard is modified and asks the shards only for their row range, loss and
// weighted flag. A setting the sharded grower does not implement is refused here, since nothing
// further down looks at it again.
void check_settings(const VantrelBase& model, const Shards& shards, int d) {
    const VantrelConfig& c = model.config;
    if (!c.fixed_point_histograms) refuse("needs fixed_point_histograms=True");
    if (!(c.d_geom_threshold >= 1 && d <= c.d_geom_threshold)) {
        refuse("runs the direct mode only (d_geom_threshold >= the number of features)");
    }
    // The bound keeps node ids within int: a full tree of depth 29 has 2^30 - 1 nodes.
    if (c.max_depth < 0 || c.max_depth > 29) throw std::invalid_argument("max_depth must be between 0 and 29");
    if (c.max_leaf_nodes != 0) refuse("grows depth-wise trees only (max_leaf_nodes unset)");
    if (c.n_bins < 2) throw std::invalid_argument("n_bins must be >= 2");
    if (c.n_bins > 256) throw std::invalid_argument("n_bins must be <= 256");
    if (c.split_strategy != "random" && c.split_strategy != "best") {
        throw std::invalid_argument("Unknown split_strategy: " + c.split_strategy);
    }
    if (c.subsample != 1.0) refuse("grows every tree on every row (subsample=1.0)");
    if (c.max_features != 1.0) refuse("searches every feature (max_features=1.0)");
    if (!c.interaction_cst.empty()) refuse("takes no interaction_cst");
    if (!c.monotonic_cst.empty()) refuse("takes no monotonic_cst");
    if (c.second_order) refuse("takes first-order steps only (second_order=False)");
    if (c.reg_lambda != 0.0 || c.min_child_weight != 0.0 || c.min_split_gain != 0.0) {
        refuse("takes no reg_lambda, min_child_weight or min_split_gain");
    }
    if (model.early_stopping.enabled) refuse("has no early stopping");
    if (model.monitoring.active()) refuse("takes no evaluation sets or watchers");
    if (c.n_rounds < 0) throw std::invalid_argument("n_rounds must be >= 0");
    if (shards.empty()) refuse("needs at least one shard");
    const ShardLoss loss = loss_of(model);
    // next is the row the coming shard must start at. Shards of 100 and 50 rows must report first
    // rows 0 and 100, and next ends as the total, 150. The order matters because the base sums are
    // later chained through the shards in this same order.
    std::int64_t next = 0;
    for (const TrainingShard* s : shards) {
        if (s == nullptr) refuse("needs every shard");
        if (s->first_row() != next) refuse("needs shards of consecutive rows from row 0 on, in order");
        if (s->loss() != loss) refuse("needs shards of the model's loss");
        if (s->weighted() != shards.front()->weighted()) refuse("needs weights on every shard or on none");
        next += s->rows();
    }
    if (next > INT_MAX) throw std::invalid_argument("X has too many rows or columns");
}

// The fit's weights (row_weights.h) across the shards: one scale for all,
// dropped when every scaled weight is the same.
void scale_weights(const Shards& shards) {
    // Testing the first shard is enough, since check_settings has refused a mix of weighted and
    // unweighted shards.
    if (!shards.front()->weighted()) return;
    double largest = 0.0;
    for (const TrainingShard* s : shards) largest = std::max(largest, s->largest_weight());
    if (!(largest > 0.0)) throw std::invalid_argument("sample_weight must not be all zero");
    // The exponent comes from the largest weight of all shards, so they divide by the same power
    // of two: a largest weight of 6.0 gives top = 2, and 6.0 becomes 1.5.
    const int top = std::ilogb(largest);
    bool all_equal = true;
    double first = 0.0;
    for (std::size_t i = 0; i < shards.size(); ++i) {
        const WeightShape shape = shards[i]->scale_weights(top);
        if (i == 0) first = shape.first;
        // A shard can vouch only for its own rows, so its common value is also compared with the
        // first shard's. Shards of all 1.0 and all 1.5 are each equal inside but not together, and
        // the weights stay.
        all_equal = all_equal && shape.all_equal && shape.first == first;
    }
    if (all_equal) {
        for (TrainingShard* s : shards) s->drop_weights();
    }
}

}  // namespace

// Finds one exponent for an array of values spread over the shards, in two exchanges. A chunk cut
// by a shard border needs the largest |v| of all its parts before any part can be summed as
// integers: with 3.0 in one part and 5.0 in the other, both use the exponent of 5.0. Hence
// magnitudes() goes to all shards before bounds() goes to the first.
int shard_exponent(const Shards& shards, ShardValues which) {
    std::vector<ShardMagnitudes> mags;
    std::map<std::int64_t, double> chunk_largest;  // of the chunks held in parts
    double largest = 0.0;
    bool finite = true;
    for (const TrainingShard* s : shards) {
        mags.push_back(s->magnitudes(which));
        finite = finite && mags.back().finite;
        largest = std::max(largest, mags.back().interior_largest);
        for (const MagnitudePiece& p : mags.back().pieces) {
            // A new chunk starts at 0.0. Short shards can cut one chunk into more than two parts,
            // and they all merge into this entry.
            double& l = chunk_largest[p.chunk];
            l = std::max(l, p.largest);
            largest = std::max(largest, p.largest);
        }
    }
    if (!finite) throw std::invalid_argument("fixed-point histograms need finite targets and weights");
    // With nothing but zeros there is no magnitude to take an exponent from, so the second
    // exchange is skipped. A round with zeroed gradients ends here.
    if (largest == 0.0) return 0;
    const int e0 = zolbin::chunk_exponent(largest);
    std::uint64_t bound = 0;
    std::map<std::int64_t, std::uint64_t> chunk_bound;
    for (std::size_t i = 0; i < shards.size(); ++i) {
        std::vector<int> exponents;
        for (const MagnitudePiece& p : mags[i].pieces) {
            const double l = chunk_largest[p.chunk];
            // INT_MIN stands for a chunk whose values are all 0. It still takes a place in the
            // list, because exponents must line up with the shard's pieces one to one.
            exponents.push_back(l == 0.0 ? INT_MIN : zolbin::chunk_exponent(l));
        }
        const ShardBounds b = shards[i]->bounds(which, e0, exponents);
        bound += b.interior;
        // The answers carry no chunk index; b.pieces[k] belongs to the k-th piece the same shard
        // reported in the first exchange.
        for (std::size_t k = 0; k < b.pieces.size(); ++k) chunk_bound[mags[i].pieces[k].chunk] += b.pieces[k];
    }
    // The parts are added at their chunk's own exponent and brought to e0 once per chunk.
    // Rescaling part by part would let any rounding depend on where the shards cut the rows.
    for (const auto& [chunk, b] : chunk_bound) {
        const double l = chunk_largest[chunk];
        if (l > 0.0) bound += zolbin::scaled_chunk_bound(b, zolbin::chunk_exponent(l), e0);
    }
    return zolbin::exponent_from_bound(e0, bound);
}

namespace {

// The running sums travel through the shards one after another instead of being added up from
// per-shard totals: floating-point addition depends on its order, so separate totals could change
// the last bits with the number of shards.
double base_score_of(const VantrelBase& model, const Shards& shards) {
    BaseSums sums;
    for (const TrainingShard* s : shards) sums = s->add_base_sums(sums);
    // As the in-memory base score: the weighted mean, or the plain mean
    // when unweighted or when the weights sum to 0.
    if (shards.front()->weighted() && sums.weight > 0.0) return model.score_for_mean(sums.weighted_sum / sums.weight);
    return model.score_for_mean(sums.sum / static_cast<double>(sums.rows));
}

// What every tree of the fit shares.
struct TreeSetup {
    // Runs parallel to edges: edges[i] holds the thresholds of features[i].
    std::vector<int> features;           // the searched continuous features
    std::vector<zolbin::Vector> edges;   // their thresholds
    std::size_t width = 0;               // slots of one feature's histogram
    int d = 0;
    int min_leaf = 1;
    int max_depth = 0;
    std::int64_t max_leaves = 2;
    int n_bins = 2;
    zolbin::SplitStrategy strategy = zolbin::SplitStrategy::best;
    // The gradient exponent is set anew each round before a tree is grown; the weight exponent is
    // set once and stays 0 in an unweighted fit.
    int grad_exponent = 0, hess_exponent = 0;
    bool weighted = false;
    // Slots of one node's histograms, laid out feature after feature: 3 features of width 10 take
    // 30. It is 0 when no feature can be searched, and the root then becomes a leaf.
    [[nodiscard]] std::size_t node_slots() const { return features.size() * width; }
};

// One tree grown breadth-first from the shards, as the in-memory grower
// grows it: the same queue, the same leaf budget and leaf ids, the same
// split choices from the same integer sums.
template <class Slot>
class ShardedTree {
public:
    // Keeps references to setup and shards, so both must outlive the tree. The root enters the
    // queue with the row total of all shards and parent -1, which marks it as having no sibling.
    ShardedTree(const TreeSetup& setup, const Shards& shards, int random_state)
        : s_(setup), shards_(shards), random_state_(random_state) {
        // The split search reads the exponents and whether rows are weighted.
        targets_.grad_exponent = s_.grad_exponent;
        targets_.hess_exponent = s_.hess_exponent;
        // The pointer serves as a flag: a single double stands behind it, not one weight per row,
        // so it must not be indexed by row.
        targets_.weights = s_.weighted ? &kWeighted : nullptr;
        tree_.fitted = false;
        tree_.n_features = s_.d;
        tree_.feature_importances.assign(static_cast<std::size_t>(s_.d), 0.0);
        tree_.nodes.emplace_back();
        std::int64_t n = 0;
        for (const TrainingShard* sh : shards_) n += sh->rows();
        queue_.push_back(Entry{0, n, 0, -1});
    }

    // Children are queued behind the entries of their parent's depth, so a level is a run of equal
    // depth starting at head_. apply_level moves head_ to the end of that run, which ends the loop
    // once no children were added. The tree is moved out, so this can be called once per object.
    zolbin::Tree grow() {
        while (head_ < queue_.size()) {
            std::size_t end = head_;
            while (end < queue_.size() && queue_[end].depth == queue_[head_].depth) ++end;
            const std::vector<zolbin::NodeChoice> choices = search_level(head_, end);
            apply_level(head_, end, choices);
        }
        settle_leaves();
        return std::move(tree_);
    }

private:
    struct Entry {
        int node;
        // Rows of the node over all shards, not of a single one.
        std::int64_t count;
        int depth;
        int parent;
    };
    struct Kept {
        std::vector<Slot> hist;
        Slot totals{};
    };

    [[nodiscard]] bool may_split(const Entry& e) const {
        // Fewer than 2 * min_leaf rows cannot give both sides enough: with min_leaf 20, a node of
        // 39 rows is a leaf and one of 40 may split.
        return e.count >= 2 * static_cast<std::int64_t>(s_.min_leaf) && e.depth < s_.max_depth;
    }
    [[nodiscard]] bool sides_hold(std::int64_t l, std::int64_t r) const { return l >= s_.min_leaf && r >= s_.min_leaf; }

    // The summed histograms of `nodes`, one node_slots() block each.
    std::vector<Slot> fill(const std::vector<int>& nodes) const {
        // The slots start at zero, and since they hold integers the totals do not depend on how
        // the rows are divided among the shards.
        std::vector<Slot> sums(nodes.size() * s_.node_slots());
        for (const TrainingShard* sh : shards_) add_lanes(sh->fill(nodes).data(), sums.size(), sums.data());
        return sums;
    }

    // Finds the split of each node of one level. It fills histograms for as few nodes as it can,
    // derives the others from kept_, searches them, and then replaces kept_ with this level's
    // nodes for the next call. Levels must therefore be searched in order.
    std::vector<zolbin::NodeChoice> search_level(std::size_t begin, std::size_t end) {
        const std::size_t n = end - begin, slots = s_.node_slots();
        std::vector<std::size_t> derive_from(n, SIZE_MAX);  // the filled sibling's position in the level
        std::vector<char> filled(n, 0);
        for (std::size_t k = begin; k < end; ++k) filled[k - begin] = may_split(queue_[k]) && slots > 0;
        // The larger of two siblings whose parent was searched is its
        // parent's minus the smaller (the left on a tie), as in the build.
        for (std::size_t k = begin; k + 1 < end && slots > 0;) {
            const Entry& a = queue_[k];
            const Entry& b = queue_[k + 1];
            if (a.parent < 0 || a.parent != b.parent || kept_.count(a.parent) == 0) {
                ++k;
                continue;
            }
            const std::size_t large = zolbin::fills_left(static_cast<std::size_t>(a.count),
                                                         static_cast<std::size_t>(b.count))
                                          ? k + 1
                                          : k;
            const std::size_t small = large == k ? k + 1 : k;
            // The smaller sibling is filled even if it may not split itself. With min_leaf 20 and
            // children of 25 and 75 rows, the 25 are too few to split, but their histogram is what
            // turns the parent's into that of the 75.
            if (filled[large - begin]) {
                filled[large - begin] = 0;
                filled[small - begin] = 1;
                derive_from[large - begin] = small - begin;
            }
            k += 2;
        }
        std::vector<int> nodes;
        // Position of a node's block within the filled histograms, or SIZE_MAX for a node that was
        // not filled.
        std::vector<std::size_t> at(n, SIZE_MAX);
        for (std::size_t i = 0; i < n; ++i) {
            if (!filled[i]) continue;
            at[i] = nodes.size();
            nodes.push_back(queue_[begin + i].node);
        }
        std::vector<Slot> hists = nodes.empty() ? std::vector<Slot>() : fill(nodes);
        std::vector<Kept> level(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (at[i] == SIZE_MAX) continue;
            level[i].hist.assign(hists.begin() + static_cast<std::ptrdiff_t>(at[i] * slots),
                                 hists.begin() + static_cast<std::ptrdiff_t>((at[i] + 1) * slots));
            level[i].totals = zolbin::histogram_totals(level[i].hist.data(), s_.width);
        }
        // A separate pass, since the larger sibling may stand on the left, before the filled one
        // it is derived from. The slots are integers, so the subtraction gives the same sums as
        // filling would.
        for (std::size_t i = 0; i < n; ++i) {
            if (derive_from[i] == SIZE_MAX) continue;
            const Kept& parent = kept_.at(queue_[begin + i].parent);
            const Kept& sibling = level[derive_from[i]];
            level[i].hist.resize(slots);
            zolbin::subtract_histograms(parent.hist.data(), sibling.hist.data(), slots, level[i].hist.data());
            level[i].totals = parent.totals;
            level[i].totals -= sibling.totals;
        }
        std::vector<zolbin::NodeChoice> choices(n);
        for (std::size_t i = 0; i < n; ++i) {
            const Entry& e = queue_[begin + i];
            if (!may_split(e) || slots == 0) continue;
            choices[i].split = zolbin::choose_fixed_point_split(
                level[i].hist.data(), level[i].totals, s_.features, s_.edges, s_.n_bins, s_.min_leaf, s_.strategy,
                zolbin::node_seed(e.node, e.depth, random_state_), targets_);
        }
        // The parents of the next level: the nodes that found a split.
        kept_.clear();
        for (std::size_t i = 0; i < n; ++i) {
            if (choices[i].found()) kept_.emplace(queue_[begin + i].node, std::move(level[i]));
        }
        return choices;
    }

    // Turns the choices of one level into nodes. The shards stage all found splits at once and
    // report side counts; the leaf budget is then settled in queue order, and commit tells the
    // shards which splits stand.
    void apply_level(std::size_t begin, std::size_t end, const std::vector<zolbin::NodeChoice>& choices) {
        std::vector<NodeSplit> splits;
        // Maps a position in the level to its place in splits, as nodes without a split are not
        // staged.
        std::vector<std::size_t> split_of(end - begin, SIZE_MAX);
        for (std::size_t k = begin; k < end; ++k) {
            const zolbin::SplitResult& c = choices[k - begin].split;
            if (!choices[k - begin].found()) continue;
            split_of[k - begin] = splits.size();
            splits.push_back(NodeSplit{queue_[k].node, c.feature, c.threshold, c.missing_left});
        }
        std::vector<SideCounts> counts(splits.size());
        for (TrainingShard* sh : shards_) {
            const std::vector<SideCounts> mine = sh->stage(splits);
            for (std::size_t i = 0; i < counts.size(); ++i) {
                counts[i].left += mine[i].left;
                counts[i].right += mine[i].right;
            }
        }
        // An entry left at -1 tells the shards that the staged split was not taken and its node
        // became a leaf.
        std::vector<int> left_ids(splits.size(), -1);
        for (std::size_t k = begin; k < end; ++k) {
            // A copy, not a reference: add_children appends to queue_, which can move its storage.
            const Entry entry = queue_[head_++];
            const auto pending = static_cast<std::int64_t>(queue_.size() - head_);
            const std::size_t i = split_of[k - begin];
            // Every pending entry ends as at least one leaf, and splitting this one makes at least
            // two, so leaves_ + pending + 2 may not exceed max_leaves. With a budget of 4 and 1
            // leaf so far, the node may split while 1 entry is pending (4 leaves) but not while 2
            // are (5). The SIZE_MAX test must come before counts[i] is read.
            if (may_split(entry) && leaves_ + pending + 1 < s_.max_leaves && i != SIZE_MAX &&
                sides_hold(counts[i].left, counts[i].right)) {
                left_ids[i] = add_children(entry, choices[k - begin].split, counts[i]);
            } else {
                make_leaf(entry);
            }
        }
        // One id per staged split, in the order of stage. The id is that of the left child; the
        // right one is the next id.
        for (TrainingShard* sh : shards_) sh->commit(left_ids);
    }

    int add_children(const Entry& entry, const zolbin::SplitResult& split, const SideCounts& counts) {
        const int left = static_cast<int>(tree_.nodes.size());
        // This reference is valid only until tree_.nodes grows, so the node is written in full
        // before the two children are appended.
        zolbin::TreeNode& node = tree_.nodes[static_cast<std::size_t>(entry.node)];
        node.left = left;
        node.right = left + 1;
        node.feature = split.feature;
        node.threshold = split.threshold;
        node.missing_left = split.missing_left;
        node.is_binary = split.is_binary;
        tree_.feature_importances[static_cast<std::size_t>(node.feature)] += split.gain;
        total_gain_ += split.gain;
        tree_.nodes.emplace_back();
        tree_.nodes.emplace_back();
        // Left then right, side by side: search_level recognises siblings by this adjacency.
        queue_.push_back(Entry{left, counts.left, entry.depth + 1, entry.node});
        queue_.push_back(Entry{left + 1, counts.right, entry.depth + 1, entry.node});
        return left;
    }

    void make_leaf(const Entry& entry) {
        zolbin::TreeNode& node = tree_.nodes[static_cast<std::size_t>(entry.node)];
        node.is_leaf = true;
        // Ids follow the order in which entries leave the queue, so leaf_nodes_[leaf_id] is the
        // leaf's node.
        node.leaf_id = leaves_++;
        leaf_nodes_.push_back(entry.node);
    }

    // Runs once the queue is empty. Leaf sums are asked from the shards again because a leaf need
    // not have a histogram; they come back in leaf-id order.
    void settle_leaves() {
        std::vector<Slot> totals(leaf_nodes_.size());
        for (TrainingShard* sh : shards_) add_lanes(sh->leaf_sums(leaf_nodes_).data(), totals.size(), totals.data());
        for (std::size_t l = 0; l < leaf_nodes_.size(); ++l) {
            zolbin::TreeNode& leaf = tree_.nodes[static_cast<std::size_t>(leaf_nodes_[l])];
            leaf.value = leaf_value(totals[l]);
            leaf.cover = leaf_cover(totals[l]);
        }
        // Needs the leaf covers set just above, from which the covers of the inner nodes are
        // summed.
        zolbin::sum_covers_up(tree_.nodes);
        tree_.n_leaves = leaves_;
        // Turns summed gains into shares of the total. A tree without gain, such as a lone root,
        // keeps its zeros, and the division by 0 is avoided.
        if (total_gain_ > 0.0) {
            for (double& v : tree_.feature_importances) v /= total_gain_;
        }
        tree_.fitted = true;
    }

    // A leaf's value and cover from its exact sums, as the in-memory build
    // settles them.
    [[nodiscard]] double leaf_value(const Slot& t) const {
        if (s_.weighted) {
            // Both sums carry their own power of two, which the exponent difference removes. A
            // gradient sum of 96 at exponent 4 is 6 and a weight sum of 16 at exponent 3 is 2; the
            // code computes 96 / 16 = 6 and shifts by 3 - 4 to get 3. A leaf of zero weight gets
            // 0.
            return t.hess > 0 ? std::ldexp(static_cast<double>(t.grad) / static_cast<double>(t.hess),
                                           s_.hess_exponent - s_.grad_exponent)
                              : 0.0;
        }
        // Row counts are not scaled, so only the gradient exponent is undone: 96 at exponent 4
        // over 2 rows gives 48 / 16 = 3.
        return t.count() > 0
                   ? std::ldexp(static_cast<double>(t.grad) / static_cast<double>(t.count()), -s_.grad_exponent)
                   : 0.0;
    }
    [[nodiscard]] double leaf_cover(const Slot& t) const {
        if (s_.weighted) return zolbin::from_fixed_point(t.hess, s_.hess_exponent);
        return static_cast<double>(t.count());
    }

    static constexpr double kWeighted = 1.0;

    const TreeSetup& s_;
    const Shards& shards_;
    int random_state_;
    zolbin::FixedPointTargets targets_;
    zolbin::Tree tree_;
    std::vector<Entry> queue_;
    std::size_t head_ = 0;
    std::map<int, Kept> kept_;  // histograms of the previous level's nodes that split
    int leaves_ = 0;
    double total_gain_ = 0.0;
    std::vector<int> leaf_nodes_;  // in leaf-id order
};

// Gathers what stays the same from round to round. The weighted flag and the exponents are left
// for fit_from_shards, which knows them only after talking to the shards.
TreeSetup tree_setup(const RoundSetup& round, int d) {
    TreeSetup s;
    for (std::size_t i = 0; i < round.features.size(); ++i) {
        // Columns without a candidate threshold are never searched (as in the build).
        if (round.edges[i].size() < 2) continue;
        s.features.push_back(round.features[i]);
        s.edges.push_back(round.edges[i]);
    }
    s.width = zolbin::histogram_width(round.params.n_bins);
    s.d = d;
    // At least 1, so that a split with an empty side is turned down by sides_hold.
    s.min_leaf = std::max(round.params.min_samples_leaf, 1);
    s.max_depth = round.params.max_depth;
    s.max_leaves = round.params.max_leaves;
    s.n_bins = round.params.n_bins;
    s.strategy = round.params.split_strategy;
    return s;
}

}  // namespace

// Scales the shards' weights and targets in place before the first round, so a fit that throws
// later leaves the shards changed although the model is not yet assigned.
void fit_from_shards(VantrelBase& model, const zolbin::Binner& binner, const Shards& shards) {
    if (!binner.fitted) throw std::invalid_argument("the bin edges are not fitted");
    const int d = static_cast<int>(binner.edges.size());
    check_settings(model, shards, d);
    scale_weights(shards);
    zolbin::Vector largest(static_cast<Eigen::Index>(shards.size()));
    for (std::size_t i = 0; i < shards.size(); ++i) largest[static_cast<Eigen::Index>(i)] = shards[i]->largest_target();
    // The scale depends on the largest finite |y| alone.
    const double scale = model.target_scale(largest);
    // Must precede the base score, which is taken in scaled units and brought back to the original
    // ones at the end.
    for (TrainingShard* s : shards) s->scale_targets(scale);
    const double base = base_score_of(model, shards);

    const RoundSetup round = round_setup(model.config, binner, model.thread_count());
    TreeSetup setup = tree_setup(round, d);
    // Read after scale_weights, which may have dropped equal weights; the choice of slot type
    // below follows this flag.
    setup.weighted = shards.front()->weighted();
    std::vector<int> columns;
    for (const int f : setup.features) columns.push_back(f);
    for (TrainingShard* s : shards) {
        s->code(binner, columns, setup.width);
        s->start_scores(base);
    }
    // Once is enough because the weights stay fixed over the rounds, while the gradients need a
    // new exponent in each.
    if (setup.weighted) setup.hess_exponent = shard_exponent(shards, ShardValues::weights);

    std::vector<VantrelBase::WeakLearner> learners;
    learners.reserve(static_cast<std::size_t>(model.config.n_rounds));
    for (int r = 0; r < model.config.n_rounds; ++r) {
        bool non_finite = false;
        // The call stands left of || on purpose: the other way round, the first non-finite shard
        // would stop the remaining ones from computing their gradients.
        for (TrainingShard* s : shards) non_finite = s->compute_gradients() || non_finite;
        // A round whose gradients are not all finite learns nothing.
        if (non_finite) {
            // Shards with finite gradients are zeroed too, so that the whole round agrees. The
            // round still adds its tree, and the ensemble keeps n_rounds learners.
            for (TrainingShard* s : shards) s->zero_gradients();
        }
        setup.grad_exponent = shard_exponent(shards, ShardValues::gradients);
        for (TrainingShard* s : shards) s->start_tree(setup.grad_exponent, setup.hess_exponent);
        const int random_state = seed_sum(model.config.random_state, r);
        VantrelBase::WeakLearner learner;
        learner.tree = setup.weighted ? ShardedTree<zolbin::FixedWeightedSlot>(setup, shards, random_state).grow()
                                      : ShardedTree<zolbin::FixedSlot>(setup, shards, random_state).grow();
        learner.feature_indices = round.features;
        learner.learning_rate = round.learning_rate;
        // Values are indexed by leaf id. They go back to the shards before the next
        // compute_gradients, which would otherwise work from scores that lack this tree.
        const std::vector<double> values = learner.tree.leaf_values();
        for (TrainingShard* s : shards) s->add_tree(values, learner.learning_rate);
        learners.push_back(std::move(learner));
        if (model.round_hook) model.round_hook(r + 1, model.config.n_rounds);
    }

    // Everything is known: the model changes only now.
    double base_score = base;
    if (scale != 1.0) {
        // The fit ran on scaled targets, so the base score and the node values are multiplied
        // back: with a scale of 4, a base of 0.5 becomes 2. Learning rates stay as they are, or
        // the scale would enter a step twice.
        base_score *= scale;
        for (VantrelBase::WeakLearner& l : learners) {
            for (zolbin::TreeNode& node : l.tree.nodes) node.value *= scale;
        }
    }
    model.weak_learners = std::move(learners);
    model.base_score = base_score;
    model.class_base_scores.clear();
    model.binner = binner;
    model.bin_edges = binner.edges;
    model.feature_indices.resize(static_cast<std::size_t>(d));
    std::iota(model.feature_indices.begin(), model.feature_indices.end(), 0);
    model.categories = zolbin::CategoricalColumns();
    model.binned_train = zolbin::BinMatrix();
    // The convergence round and the traces are reset so that nothing of an earlier fit of the same
    // model remains beside the new ensemble.
    model.convergence_round_ = -1;
    model.rho_trace_.clear();
    model.yw_eff_trace_.clear();
    model.train_score_trace_.clear();
    model.validation_score_trace_.clear();
    model.monitoring.target_scale = scale;
    model.fitted = true;
    // Comes last, when the learners, bin edges and flags already describe the new ensemble.
    model.ensemble_changed();
}

}  // namespace vantrel
