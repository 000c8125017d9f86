// Saving and loading boosting models: exact round trips, refusal of damaged,
// foreign or newer data without touching the target model, and a fuzz loop of
// truncations and byte changes that must load a usable model or throw.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vantrel/serialization.h"
#include "vantrel/vantrel.h"
#include "zolbin/random.h"

namespace {

using vantrel::deserialize_model;
using vantrel::serialize_model;
using vantrel::VantrelBase;
using vantrel::VantrelClassifier;
using vantrel::VantrelConfig;
using vantrel::VantrelRegressor;
using zolbin::Matrix;
using zolbin::Vector;

// FNV-1a, 64-bit, written from its published definition (offset basis
// 0xcbf29ce484222325, prime 0x100000001b3), to re-seal deliberately altered
// data so that the structural checks behind the checksum are reached.
std::uint64_t reference_fnv1a(const std::string& s, std::size_t n) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < n; ++i) {
        // The cast matters where char is signed: a byte of 0x80 or more would otherwise
        // sign-extend and flip the upper 56 bits of h as well.
        h ^= static_cast<unsigned char>(s[i]);
        // The product wraps modulo 2^64, which is defined for unsigned types and is what the hash
        // requires.
        h *= 0x100000001b3ULL;
    }
    return h;
}

// Overwrites the last 8 bytes with the hash of all bytes before them, so the length stays the
// same. The string must hold at least 8 bytes, as the unsigned subtraction would wrap otherwise; a
// caller that adds payload must append 8 placeholder bytes too.
void reseal(std::string& bytes) {
    const std::size_t body = bytes.size() - 8;
    std::uint64_t h = reference_fnv1a(bytes, body);
    // Stores the lowest byte first whatever the host's byte order: a hash of 0x0102 would be
    // written as 02, 01 and six zeros.
    for (int i = 0; i < 8; ++i) bytes[body + static_cast<std::size_t>(i)] = static_cast<char>((h >> (8 * i)) & 0xFF);
}

// The matrix depends only on n, d and seed, drawn column by column, so equal arguments give equal
// data. The last column always ends up as 0 or 1; with d = 4 that is column 3, which the damage
// list below relies on. d must be at least 1.
Matrix features(int n, int d, int seed) {
    zolbin::Pcg64 rng = zolbin::pcg64_from_signed(seed);
    Matrix X(n, d);
    for (int c = 0; c < d; ++c)
        for (int r = 0; r < n; ++r) X(r, c) = zolbin::uniform_sym(rng);
    // One two-valued column, so the seeded tree edges include a midpoint.
    for (int r = 0; r < n; ++r) X(r, d - 1) = X(r, d - 1) > 0.0 ? 1.0 : 0.0;
    return X;
}

// Reads columns 0, 1, 2 and the last, so X needs at least three columns. For a row 0, 0.5, 0.5, 1
// the value is 0 + 0.25 + 0.5 = 0.75, which is the regression target itself or, being above 0.2,
// the label 1.
Vector target(const Matrix& X, bool classifier) {
    Vector y(X.rows());
    for (Eigen::Index r = 0; r < X.rows(); ++r) {
        const double v = std::sin(3.0 * X(r, 0)) + X(r, 1) * X(r, 2) + 0.5 * X(r, X.cols() - 1);
        y[r] = classifier ? (v > 0.2 ? 1.0 : 0.0) : v;
    }
    return y;
}

// The kind chosen here has to match the kind of the saved data: a regressor's bytes are refused by
// a classifier and the other way round.
std::unique_ptr<VantrelBase> make_model(bool classifier, const VantrelConfig& cfg) {
    if (classifier) return std::make_unique<VantrelClassifier>(cfg);
    return std::make_unique<VantrelRegressor>(cfg);
}

struct Case {
    const char* name;
    bool classifier;
    bool direct;    // direct mode; otherwise the resampling mode with refits
    int n_rounds;   // 0 with fit = false: a fresh model
    bool fit;
};

// Later tests pick entries by position: 2 is the direct regressor, 3 the direct classifier and 5
// the resampled classifier. Reordering or inserting entries before them would change what those
// tests check.
const Case kCases[] = {
    {"fresh_regressor", false, true, 10, false},
    {"fresh_classifier", true, true, 10, false},
    {"direct_regressor", false, true, 12, true},
    {"direct_classifier", true, true, 12, true},
    {"resampled_regressor", false, false, 25, true},
    {"resampled_classifier", true, false, 25, true},
    {"no_rounds", false, true, 0, true},
};

// Two calls with the same case must give models that serialise to the same bytes: the test of
// foreign data compares a newly built target with bytes saved from another build. Data and seeds
// are therefore fixed here.
std::unique_ptr<VantrelBase> build(const Case& c) {
    VantrelConfig cfg;
    cfg.n_rounds = c.n_rounds;
    // The fit below has 4 columns, so a threshold of 100 keeps it in the direct mode, while 0 puts
    // it above the limit.
    cfg.d_geom_threshold = c.direct ? 100 : 0;
    cfg.partitioner = "brinna";  // a non-default string survives too
    // A negative seed shows that the sign survives the round trip.
    cfg.random_state = -7;
    auto model = make_model(c.classifier, cfg);
    if (c.fit) {
        const Matrix X = features(300, 4, 3);
        model->fit_boosting(X, target(X, c.classifier));
    }
    return model;
}

// Field-by-field equality of everything the format stores; doubles by bits so
// that NaN and signed zero count too.
bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_same_vector(const Vector& a, const Vector& b) {
    // The size check must come first, or the loop could read past the end of b. A fatal failure
    // returns from this helper only; the calling test carries on.
    ASSERT_EQ(a.size(), b.size());
    for (Eigen::Index i = 0; i < a.size(); ++i) EXPECT_TRUE(same_double(a[i], b[i])) << i;
}

void expect_same_state(const VantrelBase& a, const VantrelBase& b) {
    const VantrelConfig& x = a.config;
    const VantrelConfig& y = b.config;
    EXPECT_EQ(x.n_rounds, y.n_rounds);
    EXPECT_TRUE(same_double(x.learning_rate, y.learning_rate));
    EXPECT_EQ(x.d_geom_threshold, y.d_geom_threshold);
    EXPECT_EQ(x.random_state, y.random_state);
    EXPECT_EQ(x.partitioner, y.partitioner);
    EXPECT_EQ(x.reduce_method, y.reduce_method);
    EXPECT_EQ(x.generation_strategy, y.generation_strategy);
    EXPECT_EQ(a.fitted, b.fitted);
    EXPECT_EQ(a.convergence_round_, b.convergence_round_);
    EXPECT_TRUE(same_double(a.last_noise_modulation_, b.last_noise_modulation_));
    EXPECT_EQ(a.rho_trace_, b.rho_trace_);
    EXPECT_EQ(a.yw_eff_trace_, b.yw_eff_trace_);
    EXPECT_TRUE(same_double(a.base_score, b.base_score));
    EXPECT_EQ(a.binner.fitted, b.binner.fitted);
    EXPECT_EQ(a.binner.n_bins, b.binner.n_bins);
    EXPECT_EQ(a.binner.is_binary, b.binner.is_binary);
    // The asserted sizes here and below guard the index loops that follow them. ASSERT macros
    // return without a value, so this function has to stay void.
    ASSERT_EQ(a.binner.edges.size(), b.binner.edges.size());
    for (std::size_t c = 0; c < a.binner.edges.size(); ++c) expect_same_vector(a.binner.edges[c], b.binner.edges[c]);
    EXPECT_EQ(a.feature_indices, b.feature_indices);
    ASSERT_EQ(a.bin_edges.size(), b.bin_edges.size());
    for (std::size_t c = 0; c < a.bin_edges.size(); ++c) expect_same_vector(a.bin_edges[c], b.bin_edges[c]);
    ASSERT_EQ(a.weak_learners.size(), b.weak_learners.size());
    for (std::size_t i = 0; i < a.weak_learners.size(); ++i) {
        const auto& la = a.weak_learners[i];
        const auto& lb = b.weak_learners[i];
        EXPECT_TRUE(same_double(la.learning_rate, lb.learning_rate));
        EXPECT_EQ(la.feature_indices, lb.feature_indices);
        const zolbin::Tree& ta = la.tree;
        const zolbin::Tree& tb = lb.tree;
        EXPECT_EQ(ta.fitted, tb.fitted);
        EXPECT_EQ(ta.n_features, tb.n_features);
        EXPECT_EQ(ta.n_leaves, tb.n_leaves);
        EXPECT_EQ(ta.feature_importances, tb.feature_importances);
        ASSERT_EQ(ta.nodes.size(), tb.nodes.size());
        for (std::size_t k = 0; k < ta.nodes.size(); ++k) {
            const zolbin::TreeNode& p = ta.nodes[k];
            const zolbin::TreeNode& q = tb.nodes[k];
            EXPECT_EQ(p.feature, q.feature);
            EXPECT_TRUE(same_double(p.threshold, q.threshold));
            EXPECT_EQ(p.is_binary, q.is_binary);
            EXPECT_EQ(p.left, q.left);
            EXPECT_EQ(p.right, q.right);
            EXPECT_EQ(p.is_leaf, q.is_leaf);
            EXPECT_EQ(p.leaf_id, q.leaf_id);
            EXPECT_TRUE(same_double(p.value, q.value));
        }
    }
}

// Runs the test body once for each entry of kCases, fresh and zero-round models included.
class RoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(RoundTrip, RestoresEveryStoredFieldAndPredictsBitForBit) {
    const Case& c = GetParam();
    const auto original = build(c);
    const std::string bytes = serialize_model(*original);

    // Load into a model of the same kind that was fitted on other data.
    VantrelConfig other;
    other.n_rounds = 3;
    other.d_geom_threshold = 100;
    auto loaded = make_model(c.classifier, other);
    // Six columns and three rounds differ from the four columns and the round counts in build(),
    // so state left over from this fit would show in the comparison below.
    const Matrix X2 = features(80, 6, 11);
    loaded->fit_boosting(X2, target(X2, c.classifier));
    deserialize_model(bytes, *loaded);

    expect_same_state(*original, *loaded);
    // Bin codes of training rows are not brought back by a load, and those of the target's own
    // earlier fit must not remain either.
    EXPECT_EQ(loaded->binned_train.size(), 0);
    // Saving again must reproduce the data exactly, which also covers stored values that
    // expect_same_state does not compare.
    EXPECT_EQ(serialize_model(*loaded), bytes);
    if (c.fit) {
        // The query needs the four columns of the original's fit, not the six of the target's; the
        // other seed gives rows that were not trained on.
        const Matrix Xq = features(150, 4, 99);
        expect_same_vector(original->predict_raw(Xq), loaded->predict_raw(Xq));
    } else {
        // The target was fitted before the load, so this throws only if loading a fresh model also
        // clears the fitted state.
        EXPECT_THROW((void)loaded->predict_raw(features(5, 4, 1)), std::runtime_error);
    }
}

// The last argument names each test after its case. GoogleTest requires these names to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Models, RoundTrip, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Serialization, LearnerColumnsOutsideTheModelsAreStoredExplicitly) {
    // Columns that differ from what a fit gives its trees cannot be rebuilt
    // on load, so they must travel in the data.
    auto model = build(kCases[2]);
    // Two columns in descending order, where the model has four in ascending order. Only the
    // stored state is compared afterwards; nothing is predicted with this learner.
    model->weak_learners.front().feature_indices = {2, 0};
    const std::string bytes = serialize_model(*model);
    // The braces are needed: with parentheses around VantrelConfig() the line would declare a
    // function instead of a variable.
    VantrelRegressor loaded{VantrelConfig()};
    deserialize_model(bytes, loaded);
    expect_same_state(*model, loaded);
}

// Mutations of a fitted model that the loader must refuse, each with a piece
// of the expected message.
struct Damage {
    const char* name;
    // Edits a fitted model in memory before it is saved, so the checksum covers the damage and the
    // refusal has to come from a structural check.
    std::function<void(VantrelBase&)> apply;
    // Searched for as a substring. If a damage breaks several rules, the check that reports this
    // text has to be reached first.
    const char* message;
};

// A fitted tree over d columns made of `depth` inner nodes in a chain, each
// with a leaf on its left, so its deepest leaf is `depth` levels down.
zolbin::Tree chain_tree(int depth, int d) {
    zolbin::Tree t;
    // A chain of depth inner nodes has depth + 1 leaves.
    const int n = 2 * depth + 1;
    t.nodes.assign(static_cast<std::size_t>(n), zolbin::TreeNode());
    int leaf = 0;
    for (int i = 0; i < n; ++i) {
        zolbin::TreeNode& node = t.nodes[static_cast<std::size_t>(i)];
        // Even positions before the last are inner nodes, the others leaves. For depth 2 there are
        // 5 nodes: 0 has children 1 and 2, 2 has children 3 and 4, and leaves 3 and 4 lie two
        // levels down.
        if (i % 2 == 0 && i < n - 1) {
            node.feature = i % d;
            node.threshold = 0.01 * i;
            // Children come after their parent and next to each other, as the loader's link checks
            // demand; otherwise a chain would be refused for its links and not for its depth.
            node.left = i + 1;
            node.right = i + 2;
        } else {
            node.is_leaf = true;
            // Ids run from 0 without gaps, and the value is read after the increment, so leaf 0
            // holds 1, leaf 1 holds 2 and so on. Distinct values make a row that reaches the wrong
            // leaf visible in predictions.
            node.leaf_id = leaf++;
            node.value = leaf;
        }
    }
    t.n_leaves = leaf;
    t.n_features = d;
    t.feature_importances.assign(static_cast<std::size_t>(d), 0.25);
    t.fitted = true;
    return t;
}

zolbin::TreeNode& node(VantrelBase& m, std::size_t learner, std::size_t k) {
    // The at() calls throw for a learner or node that does not exist, so a damage aimed at a tree
    // that is too small cannot write out of bounds.
    return m.weak_learners.at(learner).tree.nodes.at(k);
}

const std::vector<Damage>& damages() {
    static const std::vector<Damage> list = {
        {"child_out_of_range", [](VantrelBase& m) { node(m, 0, 0).left = 1000, node(m, 0, 0).right = 1001; },
         "bad child links"},
        {"child_before_parent", [](VantrelBase& m) { node(m, 0, 1).left = 0, node(m, 0, 1).right = 1,
                                                      node(m, 0, 1).is_leaf = false, node(m, 0, 1).feature = 0; },
         "bad child links"},
        {"right_not_next_to_left", [](VantrelBase& m) { node(m, 0, 0).right = node(m, 0, 0).left + 2; },
         "bad child links"},
        {"leaf_id_repeated", [](VantrelBase& m) {
             auto& nodes = m.weak_learners[0].tree.nodes;
             int first = -1;
             for (auto& n : nodes) {
                 if (!n.is_leaf) continue;
                 // Gives every later leaf the id of the first. The number of leaves still agrees
                 // with n_leaves, so only the ids are wrong.
                 if (first < 0) first = n.leaf_id; else n.leaf_id = first;
             }
         }, "leaf id"},
        {"leaf_count_wrong", [](VantrelBase& m) { m.weak_learners[0].tree.n_leaves += 1; }, "leaves"},
        {"feature_outside_model", [](VantrelBase& m) { node(m, 0, 0).feature = 4; }, "outside the model"},
        {"negative_feature", [](VantrelBase& m) { node(m, 0, 0).feature = -1; }, "outside the model"},
        {"nan_threshold", [](VantrelBase& m) { node(m, 0, 0).threshold = std::nan(""); }, "non-finite threshold"},
        {"detached_nodes", [](VantrelBase& m) {
             // The root adopts its left child's children; that child and
             // everything below it loses its parent.
             auto& nodes = m.weak_learners[0].tree.nodes;
             // Without children of its own, node 1 would have nothing for the root to adopt. The
             // adopted pair still follows its parent and is adjacent, so the links look valid and
             // only the reachability check can refuse the tree.
             ASSERT_FALSE(nodes[1].is_leaf);
             nodes[0].left = nodes[1].left;
             nodes[0].right = nodes[1].right;
         }, "not reachable from the root"},
        {"shared_child", [](VantrelBase& m) {
             auto& nodes = m.weak_learners[0].tree.nodes;
             ASSERT_FALSE(nodes[1].is_leaf);
             ASSERT_FALSE(nodes[2].is_leaf);
             // Nodes 1 and 2 now name the same pair. Taken alone, the links of each are well
             // formed, so the loader has to notice that a node has two parents.
             nodes[2].left = nodes[1].left;
             nodes[2].right = nodes[1].right;
         }, "shares a child"},
        {"deeper_than_any_fit", [](VantrelBase& m) { m.weak_learners[0].tree = chain_tree(30, 4); },
         "deeper than 29"},
        {"leaf_with_children", [](VantrelBase& m) {
             for (auto& n : m.weak_learners[0].tree.nodes)
                 if (n.is_leaf) { n.left = 1; n.right = 2; break; }
         }, "leaf with children"},
        {"tree_unfitted", [](VantrelBase& m) { m.weak_learners[1].tree.fitted = false; }, "not fitted"},
        {"tree_without_nodes", [](VantrelBase& m) { m.weak_learners[1].tree.nodes.clear(); }, "no nodes"},
        {"tree_other_width", [](VantrelBase& m) { m.weak_learners[1].tree.n_features = 5; }, "columns"},
        {"importances_short", [](VantrelBase& m) { m.weak_learners[1].tree.feature_importances.pop_back(); },
         "importances"},
        {"learner_column_outside", [](VantrelBase& m) { m.weak_learners[2].feature_indices = {0, 9}; },
         "column list of learner 2"},
        {"column_list_not_identity", [](VantrelBase& m) { std::swap(m.feature_indices[0], m.feature_indices[1]); },
         "column list"},
        {"binner_too_many_bins", [](VantrelBase& m) { m.binner.n_bins = 300; }, "outside 2..256"},
        {"binner_edges_descending", [](VantrelBase& m) { std::swap(m.binner.edges[0][0], m.binner.edges[0][1]); },
         "not ascending"},
        {"binner_edge_infinite", [](VantrelBase& m) {
             // Infinity is still greater than edge 0, so comparing it with its predecessor would
             // not reveal it; finiteness needs its own check.
             m.binner.edges[0][1] = std::numeric_limits<double>::infinity();
         }, "non-finite edge"},
        {"binary_column_with_three_edges", [](VantrelBase& m) {
             // Column 3 is the two-valued one made by features(). The three edges are finite and
             // ascending, so nothing but their number conflicts with a binary column.
             m.binner.edges[3].resize(3);
             m.binner.edges[3] << 0.0, 0.5, 1.0;
         }, "binary column"},
        {"binner_unfitted_with_learners", [](VantrelBase& m) {
             // A default Binner is unfitted, while the learners that depend on it stay in the
             // model.
             m.binner = zolbin::Binner();
         }, "without a fitted binner"},
        {"bin_edges_missing_column", [](VantrelBase& m) { m.bin_edges.pop_back(); }, "number of columns"},
        {"traces_of_different_length", [](VantrelBase& m) { m.rho_trace_.push_back(0.5); }, "traces"},
    };
    return list;
}

TEST(Serialization, TreesAsDeepAsTheDeepestFitLoad) {
    auto model = build(kCases[2]);
    // Together with the 30-level chain in the damage list this pins the limit from both sides: 29
    // levels load, 30 are refused.
    model->weak_learners[1].tree = chain_tree(29, 4);
    VantrelRegressor loaded{VantrelConfig()};
    deserialize_model(serialize_model(*model), loaded);
    expect_same_state(*model, loaded);
    const Matrix Xq = features(64, 4, 8);
    expect_same_vector(loaded.predict_raw(Xq), model->predict_raw(Xq));
}

TEST(Serialization, RefusesStructurallyBrokenModelsAndLeavesTheTargetUnchanged) {
    VantrelRegressor target_model{VantrelConfig()};
    const Matrix X = features(60, 4, 5);
    target_model.config.d_geom_threshold = 100;
    target_model.config.n_rounds = 2;
    target_model.fit_boosting(X, target(X, false));
    // Every refusal below is checked against this snapshot. The one target serves all damages, so
    // a load that fails halfway and leaves something behind is noticed.
    const std::string before = serialize_model(target_model);

    for (const Damage& damage : damages()) {
        SCOPED_TRACE(damage.name);
        // A new model for each damage keeps the edits from adding up.
        auto model = build(kCases[2]);
        damage.apply(*model);
        const std::string bytes = serialize_model(*model);
        // Only std::invalid_argument counts as a proper refusal; another exception type leaves the
        // loop and fails the test.
        try {
            deserialize_model(bytes, target_model);
            ADD_FAILURE() << "loaded";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(damage.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(serialize_model(target_model), before);
    }
}

TEST(Serialization, RefusesForeignNewerAndMismatchedData) {
    const auto regressor = build(kCases[2]);
    const std::string good = serialize_model(*regressor);
    const auto classifier = build(kCases[3]);

    struct Bad {
        const char* name;
        std::string bytes;
        const char* message;
    };
    // The altered headers are not resealed, yet the messages expected below name the version or
    // the file kind, so the loader must judge the header before the checksum.
    std::string newer = good;
    newer[8] = 2;  // version, little-endian, right after the 8-byte magic
    std::string zero = good;
    zero[8] = 0;
    std::string magic = good;
    magic[0] = 'X';
    std::string flipped = good;
    flipped[good.size() / 2] ^= 0x10;
    // Cuts off the old checksum, adds three surplus payload bytes and then eight placeholders,
    // which reseal() fills. The checksum is then right and only the surplus remains to be refused.
    std::string trailing = good.substr(0, good.size() - 8) + std::string(3, '\0') + std::string(8, '\0');
    reseal(trailing);
    // In the two cut entries, 10 bytes end inside the version field and 12 bytes are the whole
    // header with nothing after it.
    const Bad bad[] = {
        {"empty", std::string(), "not a saved vantrel model"},
        {"magic", magic, "not a saved vantrel model"},
        {"other_bytes", std::string("plainly not a model at all"), "not a saved vantrel model"},
        {"newer_version", newer, "newer than the supported version 1"},
        {"version_zero", zero, "version 0"},
        {"cut_in_the_version", good.substr(0, 10), "truncated"},
        {"header_only", good.substr(0, 12), "truncated"},
        {"flipped_bit", flipped, "checksum mismatch"},
        {"trailing_bytes", trailing, "unexpected bytes"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        auto target_model = build(kCases[2]);
        try {
            deserialize_model(b.bytes, *target_model);
            ADD_FAILURE() << "loaded";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(serialize_model(*target_model), good);
    }

    // A regressor's data does not load into a classifier, nor the reverse.
    const std::string classifier_bytes = serialize_model(*classifier);
    // Both strings are intact, so the stored model kind is the only reason left for a refusal.
    EXPECT_THROW(deserialize_model(good, *build(kCases[3])), std::invalid_argument);
    EXPECT_THROW(deserialize_model(classifier_bytes, *build(kCases[2])), std::invalid_argument);
}

// After a load that succeeded on altered data the model must still be safe
// to use: scored on rows of its width, saved and loaded again.
void exercise(const VantrelBase& model, bool classifier) {
    // Altered data may load with another number of columns, so the query takes its width from the
    // loaded model and not from the original.
    const auto d = static_cast<int>(model.feature_indices.size());
    // With no columns, features() would write to column -1.
    if (d >= 1) {
        const Matrix Xq = features(7, d, 2);
        (void)model.predict_from_trees(Xq, -1);
        // predict_raw throws on an unfitted model, and a changed byte may have cleared that flag.
        if (model.fitted) (void)model.predict_raw(Xq);
    }
    auto again = make_model(classifier, VantrelConfig());
    // Nothing is caught here: a model that loaded once but whose own saved data is refused fails
    // the test.
    deserialize_model(serialize_model(model), *again);
}

TEST(Serialization, FuzzedDataLoadsAUsableModelOrThrows) {
    for (const Case& c : {kCases[2], kCases[5]}) {
        SCOPED_TRACE(c.name);
        const auto model = build(c);
        const std::string good = serialize_model(*model);

        // Every truncation fails; the checksum alone would catch them, so the
        // resealed variants below test the parser's own bounds checks.
        for (std::size_t len = 0; len < good.size(); len += 1 + len / 64) {
            // The step is one byte below length 64 and then grows with the length, to 101 at 6400,
            // so the header is cut at every position while long data needs few loads. The full
            // length is never reached.
            std::string cut = good.substr(0, len);
            auto target_model = make_model(c.classifier, VantrelConfig());
            EXPECT_THROW(deserialize_model(cut, *target_model), std::invalid_argument) << len;
            // 20 is the 12-byte header plus the 8-byte checksum; in a shorter string reseal()
            // would overwrite part of the header.
            if (len >= 20) {
                reseal(cut);
                EXPECT_THROW(deserialize_model(cut, *target_model), std::invalid_argument) << len;
            }
        }

        // The fixed seed makes a failing iteration repeatable.
        zolbin::Pcg64 rng = zolbin::pcg64_from_signed(2024);
        int loaded = 0;
        int refused = 0;
        for (int iter = 0; iter < 3000; ++iter) {
            std::string bytes = good;
            const int changes = 1 + zolbin::uniform_int(rng, 4);
            for (int k = 0; k < changes; ++k) {
                // Past the 12-byte header; the last 8 bytes are the checksum.
                const auto pos =
                    static_cast<std::size_t>(12 + zolbin::uniform_int(rng, static_cast<int>(bytes.size()) - 20));
                // The mask starts at 1, as XOR with 0 would leave the byte as it was.
                bytes[pos] = static_cast<char>(bytes[pos] ^ (1 + zolbin::uniform_int(rng, 255)));
            }
            if (iter % 2 == 0) {
                // Unsealed: the checksum must catch every change.
                auto target_model = make_model(c.classifier, VantrelConfig());
                EXPECT_THROW(deserialize_model(bytes, *target_model), std::invalid_argument);
                continue;
            }
            // Odd iterations get a valid checksum, so the changed bytes reach the parser.
            reseal(bytes);
            auto target_model = make_model(c.classifier, VantrelConfig());
            try {
                // Only std::invalid_argument counts as refused. A failed allocation from a
                // corrupted count, or an out-of-range access reported by the library, would escape
                // and fail the test.
                deserialize_model(bytes, *target_model);
            } catch (const std::invalid_argument&) {
                ++refused;
                continue;
            }
            ++loaded;
            exercise(*target_model, c.classifier);
        }
        // Both outcomes occur: changed leaf values load, broken links do not.
        EXPECT_GT(loaded, 0);
        EXPECT_GT(refused, 0);
    }
}

}  // namespace
