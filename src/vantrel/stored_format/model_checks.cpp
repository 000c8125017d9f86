// Structural and value checks of a loaded model.
#include "vantrel/stored_format/model_checks.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "vantrel/stored_format/model_bytes.h"

namespace vantrel::model_checks {

using model_bytes::fail;
using zolbin::Vector;

namespace {

// The engine refuses max_depth above 29, so no tree it grows is deeper.
constexpr int kMaxTreeDepth = 29;

void check_finite(double v, const std::string& what) {
    if (!std::isfinite(v)) fail(what + " is not finite");
}

// A non-finite floating-point setting has no meaning for any of them: the
// engine would compute garbage from it rather than refuse it. Settings of the
// other types take any value; a fit checks the ones it needs.
void check_config_value(double v, const char* name) { check_finite(v, std::string("configuration value ") + name); }
template <class T>
void check_config_value(const T& /*value*/, const char* /*name*/) {}

void check_config(const VantrelConfig& c) {
#define VANTREL_CHECK_CONFIG_FIELD(type, name, value, slot, doc) check_config_value(c.name, #name);
    VANTREL_CONFIG_FIELDS(VANTREL_CHECK_CONFIG_FIELD)
#undef VANTREL_CHECK_CONFIG_FIELD
}

void check_binner(const zolbin::Binner& b) {
    if (!b.fitted) {
        if (b.n_bins != 0 || !b.edges.empty() || !b.is_binary.empty()) fail("an unfitted binner holds edges");
        return;
    }
    if (b.n_bins < 2 || b.n_bins > 256) fail("binner bin count " + std::to_string(b.n_bins) + " outside 2..256");
    if (b.is_binary.size() != b.edges.size()) fail("binner has edges and binary flags of different lengths");
    for (std::size_t c = 0; c < b.edges.size(); ++c) {
        const Vector& e = b.edges[c];
        const std::string what = "binner edges of column " + std::to_string(c);
        if (e.size() < 2 || e.size() > b.n_bins + 1) fail(what + " have " + std::to_string(e.size()) + " entries");
        if (b.is_binary[c] && e.size() != 2) fail(what + " are not those of a binary column");
        check_edges(e, what);
    }
}

// Largest category code a fit accepts (2^31 - 1).
constexpr double kLargestCode = 2147483647.0;

// Finite, strictly ascending codes.
void check_codes(const std::vector<double>& codes, const std::string& what) {
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (!std::isfinite(codes[i])) fail(what + " holds a non-finite code");
        if (i > 0 && !(codes[i] > codes[i - 1])) fail(what + " is not strictly ascending");
    }
}

// Per column of the model, the codes a fit saw in it when it is categorical;
// null for a numeric column.
using ColumnCodes = std::vector<const std::vector<double>*>;

ColumnCodes check_category_map(const zolbin::CategoricalColumns& categories, int d) {
    check_columns(categories.features, d, "the categorical column list");
    if (categories.codes.size() != categories.features.size()) {
        fail("the category map and the categorical column list differ in length");
    }
    ColumnCodes codes_of(static_cast<std::size_t>(d), nullptr);
    for (std::size_t k = 0; k < categories.codes.size(); ++k) {
        const int column = categories.features[k];
        const std::vector<double>& codes = categories.codes[k];
        const std::string what = "the category map of column " + std::to_string(column);
        if (codes_of[static_cast<std::size_t>(column)] != nullptr) {
            fail("the categorical column list names column " + std::to_string(column) + " twice");
        }
        if (codes.size() > static_cast<std::size_t>(zolbin::kMaxCategories)) fail(what + " holds more than 255 codes");
        check_codes(codes, what);
        for (const double c : codes) {
            if (!(c >= 0.0 && c <= kLargestCode && c == std::floor(c))) {
                fail(what + " holds a code that is not an integer from 0 to 2^31 - 1");
            }
        }
        codes_of[static_cast<std::size_t>(column)] = &codes;
    }
    return codes_of;
}

// The sets of a categorical node on a column whose fit saw `codes`: a fit
// sends a non-empty part of those codes left and the others right.
void check_category_sets(const zolbin::CategorySplit& split, const std::vector<double>& codes,
                         const std::string& at) {
    if (split.left.empty()) fail(at + " sends no category left");
    const auto inside = [&codes](const std::vector<double>& set) {
        return std::includes(codes.begin(), codes.end(), set.begin(), set.end());
    };
    if (!inside(split.left) || !inside(split.right)) fail(at + " sends a category its column does not have");
    std::vector<double> both;
    std::set_intersection(split.left.begin(), split.left.end(), split.right.begin(), split.right.end(),
                          std::back_inserter(both));
    if (!both.empty()) fail(at + " sends a category both left and right");
}

// How a tree's inner node `node` tests its column: by category sets exactly
// when the column is categorical. Counts the node's use of its set.
void check_column_test(const zolbin::Tree& t, const zolbin::TreeNode& node, const ColumnCodes& codes_of,
                       std::vector<int>& set_uses, const std::string& at) {
    const std::vector<double>* codes = codes_of[static_cast<std::size_t>(node.feature)];
    const std::string column = "column " + std::to_string(node.feature);
    if (node.category_split < 0) {
        if (codes != nullptr) fail(at + " tests the categorical " + column + " by a threshold");
        return;
    }
    if (codes == nullptr) fail(at + " splits the numeric " + column + " by category sets");
    const auto s = static_cast<std::size_t>(node.category_split);
    if (++set_uses[s] > 1) fail(at + " shares its category sets with another node");
    check_category_sets(t.category_splits[s], *codes, at);
}

// Covers are all unknown (-1, data from before they were kept) or all known:
// finite, not negative, and an inner node's the sum of its children's, as a
// fit leaves them, so explanations weigh each split's sides as the fit did.
// Runs after the links are checked.
void check_covers(const zolbin::Tree& t, const std::string& where) {
    const bool unknown = t.nodes[0].cover == -1.0;
    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
        const zolbin::TreeNode& node = t.nodes[i];
        const std::string at = where + ", node " + std::to_string(i);
        if (unknown) {
            if (node.cover != -1.0) fail(at + " has a cover where its tree has none");
            continue;
        }
        if (!std::isfinite(node.cover) || node.cover < 0.0) fail(at + " has a negative or non-finite cover");
        if (!node.is_leaf && node.cover != t.nodes[static_cast<std::size_t>(node.left)].cover +
                                                t.nodes[static_cast<std::size_t>(node.right)].cover) {
            fail(at + " has a cover that is not the sum of its children's");
        }
    }
}

void check_tree(const zolbin::Tree& t, const ColumnCodes& codes_of, std::size_t learner) {
    const auto d = static_cast<int>(codes_of.size());
    const std::string where = "tree of learner " + std::to_string(learner);
    if (!t.fitted) fail(where + " is not fitted");
    if (t.n_features != d) {
        fail(where + " was grown on " + std::to_string(t.n_features) + " columns, not " + std::to_string(d));
    }
    if (t.feature_importances.size() != static_cast<std::size_t>(d)) {
        fail(where + " has importances of the wrong length");
    }
    for (const double v : t.feature_importances) check_finite(v, "an importance of the " + where);
    const std::size_t n = t.nodes.size();
    if (n == 0) fail(where + " has no nodes");
    if (t.n_leaves < 1 || static_cast<std::size_t>(t.n_leaves) > n) fail(where + " has a bad leaf count");
    for (std::size_t s = 0; s < t.category_splits.size(); ++s) {
        check_codes(t.category_splits[s].left, where + ", left category set " + std::to_string(s));
        check_codes(t.category_splits[s].right, where + ", right category set " + std::to_string(s));
    }

    // Children always follow their parent, so one pass in index order sees
    // every parent before its children; a node no parent claimed is detached.
    std::vector<int> depth(n, -1);
    std::vector<char> leaf_seen(static_cast<std::size_t>(t.n_leaves), 0);
    std::vector<int> set_uses(t.category_splits.size(), 0);
    depth[0] = 0;
    int leaves = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const zolbin::TreeNode& node = t.nodes[i];
        const std::string at = where + ", node " + std::to_string(i);
        if (depth[i] < 0) fail(at + " is not reachable from the root");
        if (node.is_leaf) {
            if (node.left != -1 || node.right != -1) fail(at + " is a leaf with children");
            if (node.category_split != -1) fail(at + " is a leaf with category sets");
            if (node.leaf_id < 0 || node.leaf_id >= t.n_leaves || leaf_seen[static_cast<std::size_t>(node.leaf_id)]) {
                fail(at + " has a bad or repeated leaf id");
            }
            if (!std::isfinite(node.value)) fail(at + " has a non-finite leaf value");
            leaf_seen[static_cast<std::size_t>(node.leaf_id)] = 1;
            ++leaves;
            continue;
        }
        if (node.feature < 0 || node.feature >= d) fail(at + " tests a column outside the model");
        if (node.category_split < -1 || node.category_split >= static_cast<int>(t.category_splits.size())) {
            fail(at + " names a category split the tree does not hold");
        }
        check_column_test(t, node, codes_of, set_uses, at);
        // +infinity is the threshold that sends every value left and only the
        // missing values right.
        if (std::isnan(node.threshold) || node.threshold == -std::numeric_limits<double>::infinity()) {
            fail(at + " has a threshold that is NaN or -infinity");
        }
        if (static_cast<std::int64_t>(node.left) <= static_cast<std::int64_t>(i) || node.right != node.left + 1 ||
            static_cast<std::size_t>(node.right) >= n) {
            fail(at + " has bad child links");
        }
        const auto l = static_cast<std::size_t>(node.left);
        const auto r = static_cast<std::size_t>(node.right);
        if (depth[l] >= 0 || depth[r] >= 0) fail(at + " shares a child with another node");
        if (depth[i] >= kMaxTreeDepth) fail(where + " is deeper than " + std::to_string(kMaxTreeDepth));
        depth[l] = depth[r] = depth[i] + 1;
    }
    if (leaves != t.n_leaves) {
        fail(where + " has " + std::to_string(leaves) + " leaves, not " + std::to_string(t.n_leaves));
    }
    for (std::size_t s = 0; s < set_uses.size(); ++s) {
        if (set_uses[s] == 0) fail(where + " holds category sets " + std::to_string(s) + " that no node uses");
    }
    check_covers(t, where);
}

}  // namespace

void check_edges(const Vector& e, const std::string& what) {
    for (Eigen::Index i = 0; i < e.size(); ++i) {
        if (!std::isfinite(e[i])) fail(what + " holds a non-finite edge");
        if (i > 0 && e[i] < e[i - 1]) fail(what + " is not ascending");
    }
}

void check_columns(const std::vector<int>& cols, int d, const std::string& what) {
    for (const int c : cols) {
        if (c < 0 || c >= d) fail(what + " names column " + std::to_string(c) + " of " + std::to_string(d));
    }
}

void check_loaded_model(const VantrelBase& m) {
    check_config(m.config);
    if (m.rho_trace_.size() != m.yw_eff_trace_.size()) fail("the two refit traces differ in length");
    check_finite(m.base_score, "the base score");
    if (!m.class_base_scores.empty()) {
        if (dynamic_cast<const VantrelClassifier*>(&m) == nullptr) fail("a regressor holds class base scores");
        if (m.class_base_scores.size() < 3) fail("a multiclass model needs at least three class base scores");
        for (const double b : m.class_base_scores) check_finite(b, "a class base score");
        if (m.weak_learners.size() % m.class_base_scores.size() != 0) {
            fail("the learners are not a whole number of rounds of one tree per class");
        }
    }

    // The model-wide parts first: the learners are checked against them.
    check_binner(m.binner);
    const auto d = static_cast<int>(m.feature_indices.size());
    for (int c = 0; c < d; ++c) {
        if (m.feature_indices[static_cast<std::size_t>(c)] != c) fail("the column list is not 0, 1, ..., d-1");
    }
    if (m.binner.fitted) {
        if (m.binner.edges.size() != m.feature_indices.size() || m.bin_edges.size() != m.feature_indices.size()) {
            fail("binner, bin edges and column list disagree on the number of columns");
        }
        for (std::size_t c = 0; c < m.bin_edges.size(); ++c) {
            if (m.bin_edges[c].size() < 2) fail("bin edges of column " + std::to_string(c) + " are too short");
            check_edges(m.bin_edges[c], "bin edges of column " + std::to_string(c));
        }
    } else if (m.fitted || d != 0 || !m.bin_edges.empty()) {
        fail("a model without a fitted binner holds fitted state");
    }
    if (!m.weak_learners.empty() && !m.binner.fitted) fail("a model without a fitted binner holds learners");
    if (!m.weak_learners.empty() && !m.fitted) fail("an unfitted model holds learners");
    // A fit adds one tree per output and round, for at most n_rounds rounds;
    // more rounds come from learners of several classes without their class
    // base scores, which would then be read as rounds of one output.
    const std::size_t outputs = m.class_base_scores.empty() ? 1 : m.class_base_scores.size();
    const auto rounds_allowed = static_cast<std::size_t>(std::max(m.config.n_rounds, 0));
    if (m.weak_learners.size() / outputs > rounds_allowed) {
        fail("the model holds " + std::to_string(m.weak_learners.size() / outputs) +
             " rounds, more than its n_rounds setting (" + std::to_string(m.config.n_rounds) + ") allows" +
             (outputs == 1 ? " (a multiclass model without its class base scores?)" : ""));
    }
    const ColumnCodes codes_of = check_category_map(m.categories, d);

    for (std::size_t i = 0; i < m.weak_learners.size(); ++i) {
        const VantrelBase::WeakLearner& learner = m.weak_learners[i];
        check_columns(learner.feature_indices, d, "column list of learner " + std::to_string(i));
        check_finite(learner.learning_rate, "learning rate of learner " + std::to_string(i));
        check_tree(learner.tree, codes_of, i);
    }
}

}  // namespace vantrel::model_checks
