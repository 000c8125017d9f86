// Version-1 reader: the configuration and model as fixed fields in a fixed order.
#include "vantrel/stored_format/model_format_v1.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vantrel/stored_format/model_checks.h"

namespace vantrel::model_format_v1 {

using model_bytes::fail;
using model_bytes::Reader;
using zolbin::Vector;

namespace {

// Learner flags: which parts equal what can be rebuilt from the model itself
// and were therefore not written out.
constexpr std::uint8_t kSharedColumns = 1;    // learner columns == model columns
constexpr std::uint8_t kSeededTreeCache = 2;  // no threshold cache follows the tree
constexpr std::uint8_t kKnownFlags = kSharedColumns | kSeededTreeCache;
// Bytes of one node: feature, threshold, binary flag, children, leaf flag,
// leaf id and value.
constexpr std::size_t kNodeBytes = 4 + 8 + 1 + 4 + 4 + 1 + 4 + 8;
// Fewest bytes a learner takes: flags, learning rate, and a tree (fitted flag,
// column and leaf counts, two list lengths) of at least one node.
constexpr std::size_t kMinLearnerBytes = 1 + 8 + 1 + 4 + 4 + 8 + 8 + kNodeBytes;

// The settings version 1 stored, in its order. This list is part of the format
// and must not follow later changes to the configuration table.
template <class F>
void for_each_config_field(VantrelConfig& c, F&& f) {
    f(c.n_rounds);
    f(c.learning_rate);
    f(c.max_depth);
    f(c.min_samples_leaf);
    f(c.reduce_ratio);
    f(c.expand_ratio);
    f(c.y_weight);
    f(c.adaptive_y_weight);
    f(c.refit_interval);
    f(c.auto_noise);
    f(c.noise_guard);
    f(c.refit_noise_floor);
    f(c.auto_expand);
    f(c.min_train_samples);
    f(c.bandwidth);
    f(c.selective_target);
    f(c.selective_k_pairs);
    f(c.d_geom_threshold);
    f(c.residual_correct_lambda);
    f(c.blend_cross_term);
    f(c.syn_partition_correct);
    f(c.y_geom_coupling);
    f(c.zolbin_min_samples_leaf);
    f(c.zolbin_n_partitions);
    f(c.n_bins);
    f(c.partitioner);
    f(c.reduce_method);
    f(c.generation_strategy);
    f(c.adaptive_reduce_ratio);
    f(c.sample_block_n);
    f(c.leave_last_block_out);
    f(c.random_state);
    f(c.variance_weighted);
}

void read_binner(Reader& r, zolbin::Binner& b) {
    r.get(b.fitted);
    r.get(b.n_bins);
    const std::size_t d = r.get_count(9);  // a flag and an edge count per column
    b.is_binary.assign(d, false);
    b.edges.resize(d);
    for (std::size_t c = 0; c < d; ++c) {
        bool binary = false;
        r.get(binary);
        b.is_binary[c] = binary;
        r.get(b.edges[c]);
    }
}

void read_tree(Reader& r, zolbin::Tree& t) {
    r.get(t.fitted);
    r.get(t.n_features);
    r.get(t.n_leaves);
    r.get(t.feature_importances);
    t.nodes.resize(r.get_count(kNodeBytes));
    for (zolbin::TreeNode& node : t.nodes) {
        r.get(node.feature);
        r.get(node.threshold);
        r.get(node.is_binary);
        r.get(node.left);
        r.get(node.right);
        r.get(node.is_leaf);
        r.get(node.leaf_id);
        r.get(node.value);
    }
}

// Trees written by earlier engines may carry their candidate thresholds; they
// are checked for consistency and dropped, since prediction never reads them.
void read_and_check_tree_cache(Reader& r, int d, std::size_t learner) {
    const std::string where = "edge cache of learner " + std::to_string(learner);
    int n_bins = 0;
    bool edges_valid = false;
    std::vector<Vector> edges;
    std::vector<int> edge_features;
    std::vector<int> binary_features;
    r.get(n_bins);
    r.get(edges_valid);
    r.get(edges);
    r.get(edge_features);
    r.get(binary_features);
    model_checks::check_columns(edge_features, d, where);
    model_checks::check_columns(binary_features, d, where);
    if (edges_valid && edges.size() != edge_features.size()) fail(where + " has mismatched lengths");
    for (const Vector& e : edges) model_checks::check_edges(e, where);
}

}  // namespace

void read(Reader& r, VantrelBase& m) {
    for_each_config_field(m.config, [&r](auto& field) { r.get(field); });
    r.get(m.fitted);
    r.get(m.convergence_round_);
    r.get(m.last_noise_modulation_);
    r.get(m.rho_trace_);
    r.get(m.yw_eff_trace_);
    r.get(m.base_score);
    read_binner(r, m.binner);
    r.get(m.feature_indices);
    r.get(m.bin_edges);

    const auto d = static_cast<int>(m.feature_indices.size());
    // Room for the learners is taken once, for a count the data can hold.
    const std::size_t count = r.get_count(kMinLearnerBytes);
    m.weak_learners.clear();
    m.weak_learners.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        VantrelBase::WeakLearner& learner = m.weak_learners.emplace_back();
        std::uint8_t flags = 0;
        r.get(flags);
        if ((flags & ~kKnownFlags) != 0) fail("learner " + std::to_string(i) + " has unknown flags");
        r.get(learner.learning_rate);
        const bool shared = (flags & kSharedColumns) != 0;
        if (!shared) r.get(learner.feature_indices);
        read_tree(r, learner.tree);
        if (shared) {
            // A copy of the model's columns costs memory the learner's data
            // may not hold; its tree's importances (one per column) do.
            if (learner.tree.feature_importances.size() != m.feature_indices.size()) {
                fail("tree of learner " + std::to_string(i) + " has importances of the wrong length");
            }
            learner.feature_indices = m.feature_indices;
        }
        if ((flags & kSeededTreeCache) == 0) read_and_check_tree_cache(r, d, i);
    }
    if (r.remaining() != 0) fail("unexpected bytes after the last learner");
}

}  // namespace vantrel::model_format_v1
