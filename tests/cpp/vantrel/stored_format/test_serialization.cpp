// Saving and loading boosting models: exact round trips, refusal of damaged,
// foreign or newer data and of non-finite values without touching the target
// model, the growth rules of the named records, version-1 data (the stored
// fixtures and data written from the old layout), and a fuzz loop of
// truncations and byte changes that must load a usable model or throw.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "allocation_counter.h"
#include "test_helpers.h"
#include "vantrel/config_fields.h"
#include "vantrel/stored_format/serialization.h"
#include "vantrel/vantrel.h"
#include "zolbin/runtime/random.h"

namespace {

using vantrel::deserialize_model;
using vantrel::serialize_model;
using vantrel::VantrelBase;
using vantrel::VantrelClassifier;
using vantrel::VantrelConfig;
using vantrel::VantrelRegressor;
using vantrel::testing::chain_tree;
using zolbin::Matrix;
using zolbin::Vector;

// FNV-1a, 64-bit, written from its published definition (offset basis
// 0xcbf29ce484222325, prime 0x100000001b3), to re-seal deliberately altered
// data so that the structural checks behind the checksum are reached.
std::uint64_t reference_fnv1a(const std::string& s, std::size_t n) {
    // The length n is separate from the string so that a caller can leave out the checksum stored
    // at the end.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < n; ++i) {
        // Plain char may be signed, and a byte of 0x80 or more would then be sign-extended and
        // flip the upper 56 bits of h as well. The xor has to come before the multiplication; the
        // other order is FNV-1, not FNV-1a.
        h ^= static_cast<unsigned char>(s[i]);
        h *= 0x100000001b3ULL;
    }
    return h;
}

void reseal(std::string& bytes) {
    // The last eight bytes are overwritten in place and the size stays the same, so data without a
    // checksum first needs eight filler bytes appended. A string shorter than eight bytes would
    // make this subtraction wrap around.
    const std::size_t body = bytes.size() - 8;
    std::uint64_t h = reference_fnv1a(bytes, body);
    for (int i = 0; i < 8; ++i) bytes[body + static_cast<std::size_t>(i)] = static_cast<char>((h >> (8 * i)) & 0xFF);
}

// Little-endian encoder for data built by hand in these tests.
struct LittleEndian {
    // Values are appended byte by byte through shifts, so the result does not depend on the byte
    // order of the machine. The encoder keeps no names or types: the caller alone decides the
    // order of the fields, and reading them back needs the same order.
    std::string out;

    void u8(std::uint8_t v) { out.push_back(static_cast<char>(v)); }
    void u32(std::uint32_t v) {
        // The lowest byte goes first: 0x01020304 is written as 04 03 02 01.
        for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
    }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
    }
    // The conversion to unsigned is defined modulo 2^32, so negative values keep their two's
    // complement form: -7, the seed that build sets, becomes F9 FF FF FF.
    void i32(int v) { u32(static_cast<std::uint32_t>(v)); }
    void flag(bool v) { u8(v ? 1 : 0); }
    void f64(double v) {
        std::uint64_t bits = 0;
        // Copying the bits keeps the sign of zero and the payload of a NaN, which some tests store
        // on purpose.
        std::memcpy(&bits, &v, sizeof bits);
        u64(bits);
    }
    void str(const std::string& v) {
        // The length takes eight bytes and no terminator follows, so "brinna" occupies 8 + 6 = 14
        // bytes.
        u64(v.size());
        out += v;
    }
    void f64s(const Vector& v) {
        u64(static_cast<std::uint64_t>(v.size()));
        for (Eigen::Index i = 0; i < v.size(); ++i) f64(v[i]);
    }
    // This overload writes the same layout as the one for Vector, a 64-bit count and then the
    // values, so the two are interchangeable in the data.
    void f64s(const std::vector<double>& v) {
        u64(v.size());
        for (const double x : v) f64(x);
    }
    void i32s(const std::vector<int>& v) {
        u64(v.size());
        for (const int x : v) i32(x);
    }
    void f64_lists(const std::vector<Vector>& vs) {
        // The outer count is followed by complete lists, each with a count of its own; lists of
        // different lengths, empty ones included, can therefore stand side by side.
        u64(vs.size());
        for (const Vector& v : vs) f64s(v);
    }
    // Appends the checksum of everything written so far.
    std::string sealed() {
        // The checksum is computed before u64 appends anything, so it covers the body alone. This
        // must be the last call on an encoder, as a second one would add a checksum over the
        // first.
        u64(reference_fnv1a(out, out.size()));
        return out;
    }
};

std::uint64_t read_u64(const std::string& b, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        // at() throws std::out_of_range when fewer than eight bytes are left, so a wrong offset in
        // a test shows up at once. The step through unsigned char prevents sign extension, which
        // would set all the higher bits of v.
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(b.at(at + i))) << (8 * i);
    }
    return v;
}

Matrix features(int n, int d, int seed) {
    // Values are drawn column by column from a generator that depends on the seed alone. With
    // equal n and seed, a wider matrix therefore begins with the same columns as a narrower one,
    // except for the narrower one's last column, which is turned into 0 and 1.
    zolbin::Pcg64 rng = zolbin::pcg64_from_signed(seed);
    Matrix X(n, d);
    for (int c = 0; c < d; ++c)
        for (int r = 0; r < n; ++r) X(r, c) = zolbin::uniform_sym(rng);
    // One two-valued column, so the seeded tree edges include a midpoint.
    for (int r = 0; r < n; ++r) X(r, d - 1) = X(r, d - 1) > 0.0 ? 1.0 : 0.0;
    return X;
}

Vector target(const Matrix& X, bool classifier) {
    Vector y(X.rows());
    for (Eigen::Index r = 0; r < X.rows(); ++r) {
        // The formula reads columns 0, 1, 2 and the last one, so X needs at least three columns. A
        // NaN in one of them would make the target NaN, which is why build calls this before it
        // clears any cells.
        const double v = std::sin(3.0 * X(r, 0)) + X(r, 1) * X(r, 2) + 0.5 * X(r, X.cols() - 1);
        y[r] = classifier ? (v > 0.2 ? 1.0 : 0.0) : v;
    }
    return y;
}

// The kind matters for loading: data saved from a classifier is refused by a regressor and the
// other way round, so a target has to be made with the same flag as its source.
std::unique_ptr<VantrelBase> make_model(bool classifier, const VantrelConfig& cfg) {
    if (classifier) return std::make_unique<VantrelClassifier>(cfg);
    return std::make_unique<VantrelRegressor>(cfg);
}

// The rows of kCases fill these members by position. The last three have defaults, so a row may
// stop early, and a new member belongs at the end to keep the existing rows right.
struct Case {
    const char* name;
    bool classifier;
    bool direct;    // direct mode; otherwise the resampling mode with refits
    int n_rounds;   // 0 with fit = false: a fresh model
    bool fit;
    bool missing = false;  // every seventh cell of X is NaN
    bool categorical = false;  // column 0 holds category codes
    bool value_bins = false;   // distinct_value_bins, with column 1 holding the values 0 .. 4
};

// Many tests pick cases by position: 0 is a fresh regressor, 2 and 3 are the direct regressor and
// classifier, 5 the resampled classifier, 6 the fit without rounds and 9 the categorical
// regressor. New cases therefore go at the end, and the order of the present ones must stay.
const Case kCases[] = {
    {"fresh_regressor", false, true, 10, false},
    {"fresh_classifier", true, true, 10, false},
    {"direct_regressor", false, true, 12, true},
    {"direct_classifier", true, true, 12, true},
    {"resampled_regressor", false, false, 25, true},
    {"resampled_classifier", true, false, 25, true},
    {"no_rounds", false, true, 0, true},
    {"missing_direct_regressor", false, true, 30, true, true},
    {"missing_resampled_classifier", true, false, 25, true, true},
    {"categorical_direct_regressor", false, true, 30, true, true, true},
    {"categorical_resampled_classifier", true, false, 25, true, false, true},
    {"value_bins_direct_regressor", false, true, 30, true, false, false, true},
    {"value_bins_resampled_classifier", true, false, 25, true, false, false, true},
};

// Category codes 0, 5, 10, ..., 45 from a uniform column in [-1, 1].
void make_categorical(Matrix& X) {
    for (Eigen::Index r = 0; r < X.rows(); ++r) {
        // The factor is just below 5 so that the upper end of the range gives no eleventh code: -1
        // maps to 0, 0 to floor(4.999) * 5 = 20, and 1 to floor(9.998) * 5 = 45. Cells that are
        // NaN stay missing.
        if (!std::isnan(X(r, 0))) X(r, 0) = 5.0 * std::floor((X(r, 0) + 1.0) * 4.999);
    }
}

// Two calls with the same case must give models that save to the same bytes. The tests rely on
// this when they compare a freshly built target with the bytes of an earlier build, so all inputs
// and seeds here are fixed.
std::unique_ptr<VantrelBase> build(const Case& c) {
    VantrelConfig cfg;
    cfg.n_rounds = c.n_rounds;
    // The data has four columns, so a threshold of 100 selects direct mode and 0 selects the
    // resampling mode.
    cfg.d_geom_threshold = c.direct ? 100 : 0;
    // Non-default values of each type, the last setting of the old layout among them.
    cfg.partitioner = "brinna";
    cfg.random_state = -7;
    cfg.learning_rate = 0.15;
    cfg.variance_weighted = false;
    cfg.distinct_value_bins = c.value_bins;
    auto model = make_model(c.classifier, cfg);
    if (c.fit) {
        Matrix X = features(300, 4, 3);
        // The target is computed from the untouched columns. The steps below put NaN, category
        // codes or small integers into X, and the target must neither turn NaN nor follow the
        // recoded values.
        const Vector y = target(X, c.classifier);
        if (c.missing) {
            // Over the 1200 cells this clears 172. The stride of 7 does not divide the 300 rows or
            // the four columns, so the gaps spread over all columns in either storage order.
            for (Eigen::Index i = 0; i < X.size(); i += 7) X.data()[i] = std::nan("");
        }
        if (c.categorical) make_categorical(X);
        // As with the category codes, the factor stays below 2.5 so that 1.0 gives floor(4.998) =
        // 4 and not a sixth value.
        if (c.value_bins) X.col(1) = ((X.col(1).array() + 1.0) * 2.499).floor().matrix();
        // The empty Vector means no weights. The last argument names the categorical columns, here
        // column 0 or none.
        model->fit_boosting(X, y, Vector(), c.categorical ? std::vector<int>{0} : std::vector<int>{});
    }
    return model;
}

// Field-by-field equality of everything the format stores; doubles by bits so
// that NaN and signed zero count too.
bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_same_vector(const Vector& a, const Vector& b) {
    // The ASSERT keeps the loop from reading past the end of the shorter vector. It leaves this
    // helper only, so a caller goes on with its own checks after a mismatch.
    ASSERT_EQ(a.size(), b.size());
    for (Eigen::Index i = 0; i < a.size(); ++i) EXPECT_TRUE(same_double(a[i], b[i])) << i;
}

// For two doubles this plain function is preferred over the template below, so settings of type
// double are compared by bits and all other types with ==.
bool same_setting(double a, double b) { return same_double(a, b); }
template <class T>
bool same_setting(const T& a, const T& b) {
    return a == b;
}

// The macro is expanded once for each entry of the settings list, so a setting added to that list
// is compared here without a change to this test. The name in the message tells which one
// differed.
void expect_same_config(const VantrelConfig& x, const VantrelConfig& y) {
#define EXPECT_SAME_SETTING(type, name, value, slot, doc) EXPECT_TRUE(same_setting(x.name, y.name)) << #name;
    VANTREL_CONFIG_FIELDS(EXPECT_SAME_SETTING)
#undef EXPECT_SAME_SETTING
}

// This is the measure of equality for both layouts. Node covers are left out, as the version-1
// layout holds none; a test of their own compares them at the end. Traces, codes and importances
// are compared with ==, under which a NaN would differ even from itself, whereas scores,
// thresholds and leaf values are compared by bits.
void expect_same_state(const VantrelBase& a, const VantrelBase& b) {
    expect_same_config(a.config, b.config);
    EXPECT_EQ(a.fitted, b.fitted);
    EXPECT_EQ(a.convergence_round_, b.convergence_round_);
    EXPECT_TRUE(same_double(a.last_noise_modulation_, b.last_noise_modulation_));
    EXPECT_EQ(a.rho_trace_, b.rho_trace_);
    EXPECT_EQ(a.yw_eff_trace_, b.yw_eff_trace_);
    EXPECT_TRUE(same_double(a.base_score, b.base_score));
    EXPECT_EQ(a.binner.fitted, b.binner.fitted);
    EXPECT_EQ(a.binner.n_bins, b.binner.n_bins);
    EXPECT_EQ(a.binner.is_binary, b.binner.is_binary);
    // Each list is checked for its length before its elements are indexed, here and for the
    // learners and nodes below, so a short list fails cleanly instead of being read past its end.
    ASSERT_EQ(a.binner.edges.size(), b.binner.edges.size());
    for (std::size_t c = 0; c < a.binner.edges.size(); ++c) expect_same_vector(a.binner.edges[c], b.binner.edges[c]);
    EXPECT_EQ(a.feature_indices, b.feature_indices);
    ASSERT_EQ(a.bin_edges.size(), b.bin_edges.size());
    for (std::size_t c = 0; c < a.bin_edges.size(); ++c) expect_same_vector(a.bin_edges[c], b.bin_edges[c]);
    EXPECT_EQ(a.categories.features, b.categories.features);
    EXPECT_EQ(a.categories.code_columns, b.categories.code_columns);
    EXPECT_EQ(a.categories.codes, b.categories.codes);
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
        ASSERT_EQ(ta.category_splits.size(), tb.category_splits.size());
        for (std::size_t k = 0; k < ta.category_splits.size(); ++k) {
            EXPECT_EQ(ta.category_splits[k].left, tb.category_splits[k].left);
            EXPECT_EQ(ta.category_splits[k].right, tb.category_splits[k].right);
        }
        ASSERT_EQ(ta.nodes.size(), tb.nodes.size());
        for (std::size_t k = 0; k < ta.nodes.size(); ++k) {
            const zolbin::TreeNode& p = ta.nodes[k];
            const zolbin::TreeNode& q = tb.nodes[k];
            EXPECT_EQ(p.feature, q.feature);
            EXPECT_TRUE(same_double(p.threshold, q.threshold));
            EXPECT_EQ(p.missing_left, q.missing_left);
            EXPECT_EQ(p.is_binary, q.is_binary);
            EXPECT_EQ(p.left, q.left);
            EXPECT_EQ(p.right, q.right);
            EXPECT_EQ(p.is_leaf, q.is_leaf);
            EXPECT_EQ(p.leaf_id, q.leaf_id);
            EXPECT_EQ(p.category_split, q.category_split);
            EXPECT_TRUE(same_double(p.value, q.value));
        }
    }
}

class RoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(RoundTrip, RestoresEveryStoredFieldAndPredictsBitForBit) {
    const Case& c = GetParam();
    const auto original = build(c);
    const std::string bytes = serialize_model(*original);

    // Load into a model of the same kind that was fitted on other data.
    VantrelConfig other;
    // The target differs from every case in its shape: three rounds over 80 rows of six columns,
    // against four columns in the stored models. Anything left over from its own fit would show up
    // as a difference or spoil the second save.
    other.n_rounds = 3;
    other.d_geom_threshold = 100;
    auto loaded = make_model(c.classifier, other);
    const Matrix X2 = features(80, 6, 11);
    loaded->fit_boosting(X2, target(X2, c.classifier));
    int hook_calls = 0;
    // The hook is not part of the stored data. It is set on the target before the load to show
    // that loading replaces the model but keeps what its owner attached.
    loaded->round_hook = [&hook_calls](int, int) { ++hook_calls; };
    deserialize_model(bytes, *loaded);

    expect_same_state(*original, *loaded);
    // Calling an empty std::function throws, so its presence is asserted before the call on the
    // next line.
    ASSERT_TRUE(loaded->round_hook);  // the target keeps its hook
    loaded->round_hook(1, 1);
    EXPECT_EQ(hook_calls, 1);
    // The binned rows of the target's former fit must be gone, since they belong to trees that no
    // longer exist.
    EXPECT_EQ(loaded->binned_train.size(), 0);
    // Saving again and comparing the bytes also covers stored fields that expect_same_state does
    // not look at, such as the covers.
    EXPECT_EQ(serialize_model(*loaded), bytes);
    if (c.fit) {
        // The seed differs from the one of the training data, so the rows are new to the model;
        // its four columns match the stored width.
        Matrix Xq = features(150, 4, 99);
        if (c.missing) {
            // Some split must send missing values left for the stored side to matter.
            bool any_left = false;
            for (const auto& learner : original->weak_learners) {
                for (const zolbin::TreeNode& node : learner.tree.nodes) any_left = any_left || node.missing_left;
            }
            EXPECT_TRUE(any_left);
            // Every fifth of the 600 cells is cleared, so that rows reach splits without a value
            // and follow the stored side.
            for (Eigen::Index i = 0; i < Xq.size(); i += 5) Xq.data()[i] = std::nan("");
        }
        if (c.categorical) {
            // Codes seen at fit, codes never seen (3, 1000) and NaN.
            make_categorical(Xq);
            // Rows 0, 12, 24 and so on get code 3, and rows 6, 18, 30 and so on get 1000. The
            // fitted codes are multiples of 5 up to 45, so neither can occur among them.
            for (Eigen::Index r = 0; r < Xq.rows(); r += 6) Xq(r, 0) = r % 12 == 0 ? 3.0 : 1000.0;
            // Without this count the case could pass on trees that never split by categories, and
            // the sets would go untested.
            std::size_t n_sets = 0;
            for (const auto& learner : original->weak_learners) n_sets += learner.tree.category_splits.size();
            EXPECT_GT(n_sets, 0U);
        }
        expect_same_vector(original->predict_raw(Xq), loaded->predict_raw(Xq));
        // Without categorical columns nothing of them is stored, so such models keep their bytes.
        EXPECT_EQ(bytes.find("categor") != std::string::npos, c.categorical);
    } else {
        // A model saved before any fit must load as an unfitted one and refuse to predict. The
        // case without rounds does not come here, because it was fitted and predicts from its base
        // score.
        EXPECT_THROW((void)loaded->predict_raw(features(5, 4, 1)), std::runtime_error);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, RoundTrip, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Serialization, LearnerColumnsOutsideTheModelsAreStoredExplicitly) {
    // Columns that differ from what a fit gives its trees cannot be rebuilt
    // on load, so they must travel in the data.
    auto model = build(kCases[2]);
    // The model has columns 0 to 3 and a fit gives each learner that same list. Both indices here
    // stay within the model, so the data is valid although unusual.
    model->weak_learners.front().feature_indices = {2, 0};
    const std::string bytes = serialize_model(*model);
    VantrelRegressor loaded{VantrelConfig()};
    deserialize_model(bytes, loaded);
    expect_same_state(*model, loaded);
}

// Mutations of a fitted model that the loader must refuse, each with a piece
// of the expected message.
struct Damage {
    // The message is a substring of the expected error. It ties each case to the rule it breaks,
    // since a refusal for some other reason would fail the test too.
    const char* name;
    std::function<void(VantrelBase&)> apply;
    const char* message;
    bool categorical = false;  // applied to the categorical model instead of the plain one
};

zolbin::TreeNode& node(VantrelBase& m, std::size_t learner, std::size_t k) {
    // at() throws when a tree is smaller than a case expects, so a damage that cannot be applied
    // is not mistaken for one that was refused.
    return m.weak_learners.at(learner).tree.nodes.at(k);
}

// The first node of the ensemble that `pick` accepts, with its tree.
struct NodeAt {
    // Both pointers reach into the vectors of the model. They hold until one of those vectors
    // grows or is replaced, so a damage should finish using a node before it changes the number of
    // nodes.
    zolbin::Tree* tree;
    zolbin::TreeNode* node;
};

// The search goes through the learners in order and through the nodes of each tree in order, so
// the choice is the same for equal models. When nothing matches it throws std::logic_error, which
// the handlers for std::invalid_argument do not catch, so the test fails instead of passing by
// accident.
NodeAt first_node(VantrelBase& m, const std::function<bool(const zolbin::Tree&, const zolbin::TreeNode&)>& pick) {
    for (auto& learner : m.weak_learners) {
        for (auto& n : learner.tree.nodes) {
            if (pick(learner.tree, n)) return {&learner.tree, &n};
        }
    }
    throw std::logic_error("no such node in the test model");
}

NodeAt categorical_node(VantrelBase& m) {
    // A non-negative category_split is the position of the node's sets in its tree; a negative one
    // marks a node without sets.
    return first_node(m, [](const zolbin::Tree&, const zolbin::TreeNode& n) { return n.category_split >= 0; });
}

zolbin::CategorySplit& sets_of(const NodeAt& at) {
    // The node must split by categories. A negative position would turn into a huge index, which
    // at() rejects.
    return at.tree->category_splits.at(static_cast<std::size_t>(at.node->category_split));
}

const std::vector<Damage>& damages() {
    // The list is built once, but each entry is applied to a newly built model, so damages do not
    // add up. An entry should break one rule and leave the others intact, because the loader
    // reports the first problem it meets.
    static const std::vector<Damage> list = {
        {"child_out_of_range", [](VantrelBase& m) { node(m, 0, 0).left = 1000, node(m, 0, 0).right = 1001; },
         "bad child links"},
        {"child_before_parent", [](VantrelBase& m) { node(m, 0, 1).left = 0, node(m, 0, 1).right = 1,
                                                      node(m, 0, 1).is_leaf = false, node(m, 0, 1).feature = 0; },
         "bad child links"},
        {"right_not_next_to_left", [](VantrelBase& m) { node(m, 0, 0).right = node(m, 0, 0).left + 2; },
         "bad child links"},
        {"leaf_id_repeated", [](VantrelBase& m) {
             // All leaves take the id of the first one. The number of leaves still agrees with
             // n_leaves, so the ids are what is wrong.
             auto& nodes = m.weak_learners[0].tree.nodes;
             int first = -1;
             for (auto& n : nodes) {
                 if (!n.is_leaf) continue;
                 if (first < 0) first = n.leaf_id; else n.leaf_id = first;
             }
         }, "leaf id"},
        {"leaf_count_wrong", [](VantrelBase& m) { m.weak_learners[0].tree.n_leaves += 1; }, "leaves"},
        {"feature_outside_model", [](VantrelBase& m) { node(m, 0, 0).feature = 4; }, "outside the model"},
        {"negative_feature", [](VantrelBase& m) { node(m, 0, 0).feature = -1; }, "outside the model"},
        {"nan_threshold", [](VantrelBase& m) { node(m, 0, 0).threshold = std::nan(""); },
         "threshold that is NaN or -infinity"},
        {"minus_infinity_threshold",
         [](VantrelBase& m) { node(m, 0, 0).threshold = -std::numeric_limits<double>::infinity(); },
         "threshold that is NaN or -infinity"},
        {"detached_nodes", [](VantrelBase& m) {
             // The root adopts its left child's children; that child and
             // everything below it loses its parent.
             auto& nodes = m.weak_learners[0].tree.nodes;
             // Suppose the root has children 1 and 2 and node 1 has children 3 and 4: the root
             // then points to 3 and 4. These still follow it and are neighbours, so its links look
             // right, but no path from the root leads to nodes 1 and 2 any more. The ASSERT leaves
             // only the lambda.
             ASSERT_FALSE(nodes[1].is_leaf);
             nodes[0].left = nodes[1].left;
             nodes[0].right = nodes[1].right;
         }, "not reachable from the root"},
        {"shared_child", [](VantrelBase& m) {
             auto& nodes = m.weak_learners[0].tree.nodes;
             // Both nodes must be splits. Afterwards they point to the same pair of children, and
             // each link taken alone still passes as a neighbouring pair, so the fault appears
             // only when the parents are counted.
             ASSERT_FALSE(nodes[1].is_leaf);
             ASSERT_FALSE(nodes[2].is_leaf);
             nodes[2].left = nodes[1].left;
             nodes[2].right = nodes[1].right;
         }, "shares a child"},
        {"deeper_than_any_fit", [](VantrelBase& m) { m.weak_learners[0].tree = chain_tree(30, 4); },
         "deeper than 29"},
        {"leaf_with_children", [](VantrelBase& m) {
             // One leaf is enough; the break stops after the first, which keeps its leaf flag
             // while it gains two links.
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
             m.binner.edges[0][1] = std::numeric_limits<double>::infinity();
         }, "non-finite edge"},
        {"binary_column_with_three_edges", [](VantrelBase& m) {
             // Column 3 is the two-valued one. The three edges are finite and ascending, so their
             // number is the one thing that does not fit a binary column.
             m.binner.edges[3].resize(3);
             m.binner.edges[3] << 0.0, 0.5, 1.0;
         }, "binary column"},
        {"binner_unfitted_with_learners", [](VantrelBase& m) {
             // A default-constructed binner is unfitted and holds no edges, while the learners
             // stay in place.
             m.binner = zolbin::Binner();
         }, "without a fitted binner"},
        {"bin_edges_missing_column", [](VantrelBase& m) { m.bin_edges.pop_back(); }, "number of columns"},
        {"traces_of_different_length", [](VantrelBase& m) { m.rho_trace_.push_back(0.5); }, "traces"},
        {"leaf_value_nan", [](VantrelBase& m) {
             // The first leaf of the third tree alone is changed, so the loader has to look at the
             // leaves of later trees too, not just at the first.
             for (auto& n : m.weak_learners[2].tree.nodes)
                 if (n.is_leaf) { n.value = std::nan(""); break; }
         }, "non-finite leaf value"},
        {"leaf_value_infinite", [](VantrelBase& m) {
             for (auto& n : m.weak_learners[0].tree.nodes)
                 if (n.is_leaf) n.value = std::numeric_limits<double>::infinity();
         }, "has a non-finite leaf value"},
        {"base_score_nan", [](VantrelBase& m) { m.base_score = std::nan(""); }, "the base score is not finite"},
        {"base_score_infinite", [](VantrelBase& m) { m.base_score = -std::numeric_limits<double>::infinity(); },
         "the base score is not finite"},
        {"learner_learning_rate_nan", [](VantrelBase& m) { m.weak_learners[1].learning_rate = std::nan(""); },
         "learning rate of learner 1 is not finite"},
        {"learning_rate_setting_infinite", [](VantrelBase& m) {
             // The setting is separate from the learning rate each learner carries. Both are
             // stored and both must be finite, hence the separate case for the learner's own rate
             // above.
             m.config.learning_rate = std::numeric_limits<double>::infinity();
         }, "configuration value learning_rate is not finite"},
        {"reduce_ratio_setting_nan", [](VantrelBase& m) { m.config.reduce_ratio = std::nan(""); },
         "configuration value reduce_ratio is not finite"},
        {"importance_nan", [](VantrelBase& m) { m.weak_learners[1].tree.feature_importances[2] = std::nan(""); },
         "an importance of the tree of learner 1 is not finite"},
        {"unfitted_with_learners", [](VantrelBase& m) { m.fitted = false; }, "an unfitted model holds learners"},
        {"more_rounds_than_the_setting", [](VantrelBase& m) { m.config.n_rounds = 5; },
         "holds 12 rounds, more than its n_rounds setting (5) allows"},
        // Trees that grow category sets for column 0 only (see build).
        {"category_sets_no_node_uses", [](VantrelBase& m) {
             const NodeAt at = categorical_node(m);
             // The argument refers to an element of the very vector that grows, which push_back
             // handles correctly. The copy is a valid pair of sets, but no node has its position.
             at.tree->category_splits.push_back(sets_of(at));
         }, "that no node uses", true},
        {"category_sets_of_two_nodes", [](VantrelBase& m) {
             const NodeAt at = first_node(m, [](const zolbin::Tree& t, const zolbin::TreeNode& n) {
                 // The tree needs at least two sets, so that the node that owns set 1 can be
                 // pointed at set 0, which belongs to another node.
                 return t.category_splits.size() >= 2 && n.category_split == 1;
             });
             at.node->category_split = 0;
         }, "shares its category sets with another node", true},
        {"categorical_node_on_numeric_column", [](VantrelBase& m) { categorical_node(m).node->feature = 1; },
         "splits the numeric column 1 by category sets", true},
        {"threshold_node_on_categorical_column", [](VantrelBase& m) {
             first_node(m, [](const zolbin::Tree&, const zolbin::TreeNode& n) {
                 // A split without category sets is moved to column 0, whose values are codes and
                 // have no meaningful order for a threshold.
                 return !n.is_leaf && n.category_split < 0;
             }).node->feature = 0;
         }, "tests the categorical column 0 by a threshold", true},
        {"category_the_column_lacks", [](VantrelBase& m) { sets_of(categorical_node(m)).right.push_back(1000.0); },
         "sends a category its column does not have", true},
        {"category_on_both_sides", [](VantrelBase& m) {
             zolbin::CategorySplit& sets = sets_of(categorical_node(m));
             // The shared category goes in at its sorted place. The right-hand list stays
             // ascending, so the overlap with the left is the only rule broken.
             sets.right.insert(std::lower_bound(sets.right.begin(), sets.right.end(), sets.left[0]), sets.left[0]);
         }, "sends a category both left and right", true},
        {"no_category_left", [](VantrelBase& m) {
             zolbin::CategorySplit& sets = sets_of(categorical_node(m));
             // The categories of the left move over to the right and are sorted in, so none is
             // lost. The left must be cleared last, since its elements are copied here.
             sets.right.insert(sets.right.end(), sets.left.begin(), sets.left.end());
             std::sort(sets.right.begin(), sets.right.end());
             sets.left.clear();
         }, "sends no category left", true},
        {"leaf_with_category_sets", [](VantrelBase& m) {
             first_node(m, [](const zolbin::Tree& t, const zolbin::TreeNode& n) {
                 // The leaf comes from a tree that owns sets, so position 0 exists and the error
                 // lies in a leaf having sets at all.
                 return n.is_leaf && !t.category_splits.empty();
             }).node->category_split = 0;
         }, "is a leaf with category sets", true},
        {"categorical_column_twice", [](VantrelBase& m) {
             m.categories.features.push_back(0);
             // The code list is copied along with the column number, so the two lists keep equal
             // lengths and only the repeated column is wrong.
             m.categories.codes.push_back(m.categories.codes[0]);
         }, "names column 0 twice", true},
        {"category_code_not_an_integer", [](VantrelBase& m) { m.categories.codes[0][1] = 2.5; },
         "holds a code that is not an integer", true},
        {"category_code_negative", [](VantrelBase& m) {
             // -5 goes in front, where it keeps the codes ascending, and it is an integer; it
             // fails by its sign alone. The entry before this one covers a code with a fraction.
             m.categories.codes[0].insert(m.categories.codes[0].begin(), -5.0);
         }, "holds a code that is not an integer from 0 to 2^31 - 1", true},
    };
    return list;
}

TEST(Serialization, TreesAsDeepAsTheDeepestFitLoad) {
    auto model = build(kCases[2]);
    // This is the accepting side of the depth limit: a chain of 29 levels loads, while the damage
    // list shows one of 30 being refused. The tree has four columns like the rest of the model.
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
    // The bytes of the target serve as its fingerprint. One target is used for the whole list, so
    // a refused load that altered it would be noticed right after that case.
    const std::string before = serialize_model(target_model);

    for (const Damage& damage : damages()) {
        SCOPED_TRACE(damage.name);
        auto model = build(damage.categorical ? kCases[9] : kCases[2]);
        damage.apply(*model);
        // Saving a damaged model must succeed, and it stands outside the try block for that
        // reason: the refusal has to come from the load. The checksum is right for the damaged
        // content, so it cannot be what stops it.
        const std::string bytes = serialize_model(*model);
        try {
            deserialize_model(bytes, target_model);
            ADD_FAILURE() << "loaded";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(damage.message), std::string::npos) << e.what();
        }
        // The check runs after each case, not once at the end, so the trace names the damage that
        // changed the target.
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
    std::string newer = good;
    // The checksum is left stale here, and in the next two edits. The expected messages speak of
    // the version and the magic, so those have to be judged before the checksum.
    newer[8] = 3;  // version, little-endian, right after the 8-byte magic
    std::string zero = good;
    zero[8] = 0;
    std::string magic = good;
    magic[0] = 'X';
    std::string flipped = good;
    // One bit changes in the middle of the data and the checksum is not renewed, so the mismatch
    // must be reported before the contents are interpreted.
    flipped[good.size() / 2] ^= 0x10;
    // The old checksum is cut off, three zero bytes are added to the body, and eight more make
    // room for the new checksum that reseal writes. The data then passes the checksum and fails
    // because bytes remain after the last field.
    std::string trailing = good.substr(0, good.size() - 8) + std::string(3, '\0') + std::string(8, '\0');
    reseal(trailing);
    // A cut at 10 bytes leaves two of the four version bytes. A cut at 12 leaves a full header
    // with nothing behind it.
    const Bad bad[] = {
        {"empty", std::string(), "not a saved vantrel model"},
        {"magic", magic, "not a saved vantrel model"},
        {"other_bytes", std::string("plainly not a model at all"), "not a saved vantrel model"},
        {"newer_version", newer, "newer than the supported version 2"},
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
        // The target is a fresh build of the case that produced `good`, so an untouched target
        // saves to exactly those bytes.
        EXPECT_EQ(serialize_model(*target_model), good);
    }

    // A regressor's data does not load into a classifier, nor the reverse.
    const std::string classifier_bytes = serialize_model(*classifier);
    // Both strings are intact, so the stored kind alone is what refuses them. The temporary model
    // lives until the end of the full expression, long enough for the load.
    EXPECT_THROW(deserialize_model(good, *build(kCases[3])), std::invalid_argument);
    EXPECT_THROW(deserialize_model(classifier_bytes, *build(kCases[2])), std::invalid_argument);
}

// --- version 1 ----------------------------------------------------------------

// A threshold cache, as engines of version-1 days stored after some trees.
struct V1Cache {
    // Each entry of edges belongs to the column at the same position of edge_features, so these
    // two lists have equal lengths while edges_valid is set. The defaults leave the lists empty; a
    // test fills them from the model.
    int n_bins = 16;
    bool edges_valid = true;
    std::vector<Vector> edges;
    std::vector<int> edge_features;
    std::vector<int> binary_features;
};

// `m` in the version-1 layout, written from its description in
// model_format_v1.h, with `cache` after the tree of learner 0 when given.
std::string v1_bytes(const VantrelBase& m, const std::optional<V1Cache>& cache = std::nullopt) {
    LittleEndian w;
    w.out = "VANTRELM";
    w.u32(1);
    // The kind byte follows the 8-byte magic and the 4-byte version: 2 for a classifier, 1 for a
    // regressor.
    w.u8(dynamic_cast<const VantrelClassifier*>(&m) != nullptr ? 2 : 1);
    const VantrelConfig& c = m.config;
    // The settings have no names or type tags in this layout, so each is known only by its
    // position. The order and width of these writes must not change, and a setting introduced
    // later has no place here; its value is lost on the way.
    w.i32(c.n_rounds);
    w.f64(c.learning_rate);
    w.i32(c.max_depth);
    w.i32(c.min_samples_leaf);
    w.f64(c.reduce_ratio);
    w.f64(c.expand_ratio);
    w.f64(c.y_weight);
    w.flag(c.adaptive_y_weight);
    w.i32(c.refit_interval);
    w.flag(c.auto_noise);
    w.flag(c.noise_guard);
    w.f64(c.refit_noise_floor);
    w.flag(c.auto_expand);
    w.i32(c.min_train_samples);
    w.f64(c.bandwidth);
    w.flag(c.selective_target);
    w.i32(c.selective_k_pairs);
    w.i32(c.d_geom_threshold);
    w.f64(c.residual_correct_lambda);
    w.flag(c.blend_cross_term);
    w.flag(c.syn_partition_correct);
    w.f64(c.y_geom_coupling);
    w.i32(c.zolbin_min_samples_leaf);
    w.i32(c.zolbin_n_partitions);
    w.i32(c.n_bins);
    w.str(c.partitioner);
    w.str(c.reduce_method);
    w.str(c.generation_strategy);
    w.flag(c.adaptive_reduce_ratio);
    w.i32(c.sample_block_n);
    w.flag(c.leave_last_block_out);
    w.i32(c.random_state);
    w.flag(c.variance_weighted);

    // From here on comes the fitted state, also by position. A flag takes one byte and a list
    // begins with a 64-bit count.
    w.flag(m.fitted);
    w.i32(m.convergence_round_);
    w.f64(m.last_noise_modulation_);
    w.f64s(m.rho_trace_);
    w.f64s(m.yw_eff_trace_);
    w.f64(m.base_score);
    w.flag(m.binner.fitted);
    w.i32(m.binner.n_bins);
    w.u64(m.binner.edges.size());
    for (std::size_t col = 0; col < m.binner.edges.size(); ++col) {
        // The flag of a column stands directly before its edges, so is_binary must have an entry
        // for each edge list.
        w.flag(m.binner.is_binary[col]);
        w.f64s(m.binner.edges[col]);
    }
    w.i32s(m.feature_indices);
    w.f64_lists(m.bin_edges);
    w.u64(m.weak_learners.size());
    for (std::size_t i = 0; i < m.weak_learners.size(); ++i) {
        const VantrelBase::WeakLearner& learner = m.weak_learners[i];
        const bool shared = learner.feature_indices == m.feature_indices;
        const bool with_cache = i == 0 && cache.has_value();
        // Bit 0 says that the learner uses the model's own columns and that no list follows; bit 1
        // says that no threshold cache follows. A shared learner without a cache gets 3, one with
        // a cache 1, and one with its own columns and no cache 2.
        w.u8(static_cast<std::uint8_t>((shared ? 1 : 0) | (with_cache ? 0 : 2)));
        w.f64(learner.learning_rate);
        if (!shared) w.i32s(learner.feature_indices);
        const zolbin::Tree& t = learner.tree;
        w.flag(t.fitted);
        w.i32(t.n_features);
        w.i32(t.n_leaves);
        w.f64s(t.feature_importances);
        w.u64(t.nodes.size());
        // A node takes 4 + 8 + 1 + 4 + 4 + 1 + 4 + 8 = 34 bytes. The side of missing values,
        // category sets and the cover are not written.
        for (const zolbin::TreeNode& n : t.nodes) {
            w.i32(n.feature);
            w.f64(n.threshold);
            w.flag(n.is_binary);
            w.i32(n.left);
            w.i32(n.right);
            w.flag(n.is_leaf);
            w.i32(n.leaf_id);
            w.f64(n.value);
        }
        // The cache comes after the nodes and before the next learner. It must be written exactly
        // when bit 1 is clear, or all that follows would be read from the wrong position.
        if (with_cache) {
            w.i32(cache->n_bins);
            w.flag(cache->edges_valid);
            w.f64_lists(cache->edges);
            w.i32s(cache->edge_features);
            w.i32s(cache->binary_features);
        }
    }
    return w.sealed();
}

// The model state inside a pickle of an engine model: a bytes object, which
// pickle writes as opcode 'B' and a 4-byte little-endian length.
std::string state_in_pickle(const std::string& file) {
    const auto path = std::filesystem::path(VANTREL_TEST_DATA_DIR) / file;
    // Binary mode keeps the bytes as they are; text mode may translate line ends on some platforms
    // and shift the contents.
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep the compiler from taking this line for
    // a function declaration.
    const std::string pickle((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t at = pickle.find("VANTRELM");
    // The five bytes before the magic must be the opcode and the length, so a match closer to the
    // start than that cannot be a state. The empty result tells the caller that none was found,
    // and the test asserts on it.
    if (at == std::string::npos || at < 5 || pickle[at - 5] != 'B') return std::string();
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        length |= static_cast<std::uint32_t>(static_cast<unsigned char>(pickle[at - 4 + i])) << (8 * i);
    }
    // substr stops at the end of the file when the stored length is larger, so a cut file yields
    // short data that the load then refuses.
    return pickle.substr(at, length);
}

TEST(SerializationV1, StoredFilesLoadAndSaveAgainAsVersion2) {
    // The committed version-1 models load; writing them back in the old layout
    // gives the stored bytes, so every field landed where it belongs; and the
    // version-2 form of what was loaded loads to the same state and predictions.
    struct Stored {
        const char* file;
        bool classifier;
        int d_geom_threshold;
    };
    const Stored stored[] = {
        {"model_v1_regressor_default.pkl", false, 0},
        {"model_v1_regressor_direct.pkl", false, 10},
        {"model_v1_classifier_default.pkl", true, 0},
        {"model_v1_classifier_direct.pkl", true, 10},
    };
    for (const Stored& s : stored) {
        SCOPED_TRACE(s.file);
        const std::string bytes = state_in_pickle(s.file);
        ASSERT_FALSE(bytes.empty()) << "no model state found in the file";
        // Byte 8 is the low byte of the version, so the test cannot quietly run on files that were
        // saved again in the newer layout.
        ASSERT_EQ(bytes[8], 1);
        const auto model = make_model(s.classifier, VantrelConfig());
        deserialize_model(bytes, *model);
        EXPECT_TRUE(model->fitted);
        EXPECT_EQ(model->config.n_rounds, 60);
        EXPECT_EQ(model->config.d_geom_threshold, s.d_geom_threshold);
        EXPECT_EQ(model->weak_learners.size(), 60u);
        // Since v1_bytes writes fields in a fixed order, two fields swapped by the loader would
        // come out in each other's places and change the bytes.
        EXPECT_EQ(v1_bytes(*model), bytes);

        const std::string v2 = serialize_model(*model);
        EXPECT_EQ(v2[8], 2);
        const auto again = make_model(s.classifier, VantrelConfig());
        deserialize_model(v2, *again);
        expect_same_state(*model, *again);
        // The width of the query comes from the loaded model, since the files need not share the
        // number of columns.
        const Matrix Xq = features(50, static_cast<int>(model->feature_indices.size()), 4);
        expect_same_vector(model->predict_raw(Xq), again->predict_raw(Xq));
    }
}

// Version 1 predates the missing-value side of a split, category sets and the
// settings appended since, so only models fitted without missing values or
// categories, at those settings' defaults, have a version-1 form.
class VersionOneRoundTrip : public ::testing::TestWithParam<Case> {};

std::vector<Case> complete_cases() {
    std::vector<Case> cases;
    for (const Case& c : kCases) {
        // The filter keeps the first seven of kCases. A new case flag that version 1 cannot
        // express has to be excluded here as well.
        if (!c.missing && !c.categorical && !c.value_bins) cases.push_back(c);
    }
    return cases;
}

TEST_P(VersionOneRoundTrip, LoadsToTheSameState) {
    const auto original = build(GetParam());
    auto loaded = make_model(GetParam().classifier, VantrelConfig());
    // The target starts from default settings, so the settings that build changes must come out of
    // the data for the comparison to hold.
    deserialize_model(v1_bytes(*original), *loaded);
    expect_same_state(*original, *loaded);
}

INSTANTIATE_TEST_SUITE_P(Models, VersionOneRoundTrip, ::testing::ValuesIn(complete_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SerializationV1, ThresholdCachesAreCheckedAndDropped) {
    // Version-1 data of a fitted model (4 columns) whose learner 0, or whose
    // explicit column list, carries what is described; nullptr: it loads.
    struct V1Case {
        const char* name;
        // The function gets the model and the cache before either is written, so that one table
        // can describe damage to both.
        std::function<void(VantrelBase&, V1Cache&)> apply;
        const char* message;
    };
    const V1Case cases[] = {
        {"valid_cache", [](VantrelBase&, V1Cache&) {}, nullptr},
        {"cache_marked_invalid_with_fewer_edges", [](VantrelBase&, V1Cache& c) {
             // The cache now has three edge lists for four columns. That is accepted because the
             // cache is marked invalid, while the same kind of mismatch is refused below when it
             // is marked valid.
             c.edges_valid = false;
             c.edges.pop_back();
         }, nullptr},
        {"explicit_learner_columns", [](VantrelBase& m, V1Cache&) { m.weak_learners[1].feature_indices = {3, 1}; },
         nullptr},
        {"cache_column_outside", [](VantrelBase&, V1Cache& c) { c.edge_features[1] = 4; },
         "edge cache of learner 0 names column 4"},
        {"cache_binary_column_outside", [](VantrelBase&, V1Cache& c) { c.binary_features = {-1}; },
         "edge cache of learner 0 names column -1"},
        {"cache_lengths_differ", [](VantrelBase&, V1Cache& c) { c.edge_features.pop_back(); }, "mismatched lengths"},
        {"cache_edge_not_finite", [](VantrelBase&, V1Cache& c) { c.edges[2][1] = std::nan(""); }, "non-finite edge"},
        {"cache_edges_descending", [](VantrelBase&, V1Cache& c) { std::swap(c.edges[0][0], c.edges[0][1]); },
         "not ascending"},
        {"leaf_value_not_finite", [](VantrelBase& m, V1Cache&) {
             // Infinity goes into the leaves of learner 3, which has no cache; the check on leaf
             // values thus applies to this layout as to the newer one.
             for (auto& n : m.weak_learners[3].tree.nodes)
                 if (n.is_leaf) n.value = -std::numeric_limits<double>::infinity();
         }, "non-finite leaf value"},
    };
    for (const V1Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = build(kCases[2]);
        V1Cache cache;
        // A valid cache over the four columns is made from the model's own bin edges, with column
        // 3 as the two-valued one. Each case then starts from correct data and spoils one thing.
        cache.edges = model->bin_edges;
        cache.edge_features = {0, 1, 2, 3};
        cache.binary_features = {3};
        c.apply(*model, cache);
        const std::string bytes = v1_bytes(*model, cache);

        auto target_model = build(kCases[0]);
        const std::string before = serialize_model(*target_model);
        if (c.message == nullptr) {
            deserialize_model(bytes, *target_model);
            // The cache leaves no trace in the loaded model: the state equals that of the source,
            // which had no cache itself.
            expect_same_state(*model, *target_model);
            continue;
        }
        try {
            deserialize_model(bytes, *target_model);
            ADD_FAILURE() << "loaded";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(serialize_model(*target_model), before);
    }
}

// --- version 2: named records -------------------------------------------------

// One record of a version-2 section, located by walking the encoding that
// serialization.h describes: name length (1 byte), name, type tag (1 byte),
// value; a section is a 64-bit record count and its records.
struct Record {
    // All positions are offsets into the string that was walked. For a record `cover` at offset p,
    // the length is at p, the name at p + 1, the tag at p + 6 and the value at p + 7. They go
    // stale as soon as the string is edited before or inside the record.
    std::string name;
    std::uint8_t tag;
    std::size_t begin;  // offset of the name length
    std::size_t value;  // offset of the value
    std::size_t end;    // one past the value
};

// Declared ahead because values can hold sections and sections hold values, so the two functions
// call each other.
std::size_t skip_section(const std::string& b, std::size_t at);

std::size_t skip_value(const std::string& b, std::size_t at, std::uint8_t tag) {
    // Fixed types have a known width, and lists start with a 64-bit count of elements, not bytes.
    // An int32 list of three elements therefore takes 8 + 4 * 3 = 20 bytes. Nested types are
    // walked element by element, since their size is stored nowhere.
    switch (tag) {
        case 1: return at + 1;                         // bool
        case 2: return at + 4;                         // int32
        case 3: return at + 8;                         // float64
        case 4: return at + 8 + read_u64(b, at);       // string
        case 5: return at + 8 + read_u64(b, at);       // bool list
        case 6: return at + 8 + 4 * read_u64(b, at);   // int32 list
        case 7: return at + 8 + 8 * read_u64(b, at);   // float64 list
        case 8: {                                      // list of float64 lists
            const std::uint64_t n = read_u64(b, at);
            at += 8;
            for (std::uint64_t i = 0; i < n; ++i) at = skip_value(b, at, 7);
            return at;
        }
        case 9: return skip_section(b, at);
        case 10: {  // section list
            const std::uint64_t n = read_u64(b, at);
            at += 8;
            for (std::uint64_t i = 0; i < n; ++i) at = skip_section(b, at);
            return at;
        }
        case 11: {  // list of int32 lists
            const std::uint64_t n = read_u64(b, at);
            at += 8;
            for (std::uint64_t i = 0; i < n; ++i) at = skip_value(b, at, 6);
            return at;
        }
    }
    // Data into which a test has put an unknown tag cannot be walked again, so such an edit has to
    // be the last one made to a string.
    throw std::logic_error("unknown tag in test data");
}

std::vector<Record> records_at(const std::string& b, std::size_t at) {
    std::vector<Record> out;
    const std::uint64_t n = read_u64(b, at);
    at += 8;
    for (std::uint64_t i = 0; i < n; ++i) {
        Record r;
        r.begin = at;
        // The length is read as an unsigned byte, which allows names of up to 255 characters.
        const auto length = static_cast<unsigned char>(b.at(at));
        r.name = b.substr(at + 1, length);
        r.tag = static_cast<std::uint8_t>(b.at(at + 1 + length));
        r.value = at + 2 + length;
        // The end of one record is the start of the next. A section stores no size, so each value
        // has to be walked to find where the following record begins.
        r.end = skip_value(b, r.value, r.tag);
        at = r.end;
        out.push_back(r);
    }
    return out;
}

std::size_t skip_section(const std::string& b, std::size_t at) {
    const std::vector<Record> rs = records_at(b, at);
    // A section without records consists of its 64-bit count alone, so its end is eight bytes
    // after its start.
    return rs.empty() ? at + 8 : rs.back().end;
}

// The magic takes 8 bytes, the version 4 and the kind 1, which makes 13.
constexpr std::size_t kConfigSection = 13;  // after magic, version and kind

// The model's section starts where the configuration ends. Its offset depends on the content of
// the configuration and must be computed again after an edit to it.
std::size_t model_section(const std::string& b) { return skip_section(b, kConfigSection); }

// The first record of that name is returned as a copy. A missing one throws std::logic_error,
// which no handler in these tests mistakes for a refusal by the loader.
Record find_record(const std::vector<Record>& rs, const std::string& name) {
    for (const Record& r : rs)
        if (r.name == name) return r;
    throw std::logic_error("no record " + name + " in test data");
}

// Replaces the section at `at` by one holding `records` (raw encoded records)
// and reseals the data.
void replace_section(std::string& b, std::size_t at, const std::vector<std::string>& records) {
    LittleEndian section;
    section.u64(records.size());
    for (const std::string& r : records) section.out += r;
    // The end of the old section is found in b before the assignment replaces it. Enclosing
    // sections count records and not bytes, so a nested section can grow or shrink without an edit
    // to those around it. The old checksum is carried along at the end and then overwritten.
    b = b.substr(0, at) + section.out + b.substr(skip_section(b, at));
    reseal(b);
}

std::vector<std::string> raw_records(const std::string& b, std::size_t at) {
    // The records are copied out as strings, so they remain usable after the data they came from
    // has changed.
    std::vector<std::string> out;
    for (const Record& r : records_at(b, at)) out.push_back(b.substr(r.begin, r.end - r.begin));
    return out;
}

std::string encoded_record(const std::string& name, std::uint8_t tag, const std::string& value) {
    // The name length is one byte, so a name must not exceed 255 characters. `n_rounds` with tag 2
    // and an int32 value takes 1 + 8 + 1 + 4 = 14 bytes. The tag is not checked against the value,
    // which lets a test write mismatched ones.
    return std::string(1, static_cast<char>(name.size())) + name + std::string(1, static_cast<char>(tag)) + value;
}

std::string int32_value(int v) {
    LittleEndian w;
    w.i32(v);
    return w.out;
}

TEST(SerializationV2, AbsentSettingsTakeTheirDefaultsAndRecordsMayComeInAnyOrder) {
    const auto model = build(kCases[3]);  // partitioner, learning rate, seed and a flag away from their defaults
    const std::string good = serialize_model(*model);
    const VantrelConfig defaults;
    // If these two settings had their default values, leaving out their records could change
    // nothing and the first edit would prove nothing.
    ASSERT_NE(model->config.partitioner, defaults.partitioner);
    ASSERT_NE(model->config.learning_rate, defaults.learning_rate);

    std::vector<std::string> all;
    std::vector<std::string> without_two;
    for (const Record& r : records_at(good, kConfigSection)) {
        const std::string raw = good.substr(r.begin, r.end - r.begin);
        all.push_back(raw);
        // `all` keeps every record for the reversed order, while this list drops the two settings
        // whose defaults are to come back.
        if (r.name != "partitioner" && r.name != "learning_rate") without_two.push_back(raw);
    }
    struct Edit {
        const char* name;
        std::vector<std::string> records;
        std::function<void(VantrelConfig&)> expected;  // applied to the original settings
    };
    const Edit edits[] = {
        {"two_settings_absent", without_two,
         [&](VantrelConfig& c) {
             c.partitioner = defaults.partitioner;
             c.learning_rate = defaults.learning_rate;
         }},
        {"every_setting_absent", {}, [&](VantrelConfig& c) { c = defaults; }},
        {"settings_reversed", std::vector<std::string>(all.rbegin(), all.rend()), [](VantrelConfig&) {}},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        std::string bytes = good;
        replace_section(bytes, kConfigSection, e.records);
        VantrelClassifier loaded{VantrelConfig()};
        deserialize_model(bytes, loaded);
        // The expectation starts from the saved settings, and each edit resets just those it
        // removed. The reversed order resets none.
        VantrelConfig expected = model->config;
        e.expected(expected);
        expect_same_config(expected, loaded.config);
        // The learners keep their own learning rates whatever the setting says.
        const Matrix Xq = features(40, 4, 6);
        expect_same_vector(model->predict_raw(Xq), loaded.predict_raw(Xq));
    }
}

TEST(SerializationV2, RefusesUnknownRepeatedMistypedAndMissingRecords) {
    // A record this engine does not know is refused, not skipped: it may come
    // from a newer engine and change what the model computes.
    const auto model = build(kCases[2]);
    const std::string good = serialize_model(*model);
    const std::size_t config_at = kConfigSection;
    // Each edit works on a fresh copy of `good`, so these two offsets hold for all of them. An
    // edit that changed the configuration and then the model would need a new offset in between.
    const std::size_t model_at = model_section(good);

    struct Edit {
        const char* name;
        std::function<void(std::string&)> apply;
        const char* message;
    };
    const Edit edits[] = {
        {"unknown_setting", [&](std::string& b) {
             auto rs = raw_records(b, config_at);
             rs.push_back(encoded_record("new_setting", 2, int32_value(3)));
             replace_section(b, config_at, rs);
         }, "the configuration holds the unknown record 'new_setting'"},
        {"unknown_model_part", [&](std::string& b) {
             auto rs = raw_records(b, model_at);
             // The unknown record goes in first, with eight zero bytes that form a valid float64.
             // Only its name can cause the refusal.
             rs.insert(rs.begin(), encoded_record("calibration", 3, std::string(8, '\0')));
             replace_section(b, model_at, rs);
         }, "the model holds the unknown record 'calibration'"},
        {"setting_twice", [&](std::string& b) {
             auto rs = raw_records(b, config_at);
             // The repeated record is a copy of the first one, so even two equal values for a
             // setting are refused.
             rs.push_back(rs.front());
             replace_section(b, config_at, rs);
         }, "the record 'n_rounds' twice"},
        {"setting_of_another_type", [&](std::string& b) {
             auto rs = raw_records(b, config_at);
             // This edit relies on learning_rate being the second record and n_rounds the first,
             // as they are saved. The new record has a valid int32, which is not converted to the
             // float64 expected.
             rs[1] = encoded_record("learning_rate", 2, int32_value(1));
             replace_section(b, config_at, rs);
         }, "record 'learning_rate' of the configuration is of type int32, not float64"},
        {"unknown_type", [&](std::string& b) {
             auto rs = raw_records(b, config_at);
             rs[0] = encoded_record("n_rounds", 77, int32_value(1));
             replace_section(b, config_at, rs);
         }, "is of type unknown type 77, not int32"},
        {"record_without_name", [&](std::string& b) {
             auto rs = raw_records(b, config_at);
             // The record has a correct type and value, and its name length is zero.
             rs.push_back(encoded_record("", 1, std::string(1, '\1')));
             replace_section(b, config_at, rs);
         }, "a record without a name"},
        {"model_part_missing", [&](std::string& b) {
             std::vector<std::string> kept;
             for (const Record& r : records_at(b, model_at))
                 if (r.name != "base_score") kept.push_back(b.substr(r.begin, r.end - r.begin));
             replace_section(b, model_at, kept);
         }, "the model lacks the record 'base_score'"},
        {"node_columns_of_different_lengths", [&](std::string& b) {
             // learners -> learner 0 -> tree -> nodes -> value: one value fewer.
             const Record learners = find_record(records_at(b, model_at), "learners");
             // The value of a section list begins with an 8-byte count, so learner 0 starts eight
             // bytes further on. The tree and its nodes are plain sections and are entered
             // directly.
             const Record tree = find_record(records_at(b, learners.value + 8), "tree");
             const Record nodes = find_record(records_at(b, tree.value), "nodes");
             auto columns = raw_records(b, nodes.value);
             const std::vector<Record> column_records = records_at(b, nodes.value);
             const Record values = find_record(column_records, "value");
             LittleEndian shorter;
             shorter.u64(read_u64(b, values.value) - 1);
             // The value holds its count and n doubles, 8 + 8n bytes. Taking 16 off leaves 8(n -
             // 1), so with n = 7 the copy has 48 bytes, six doubles, to match the lowered count.
             shorter.out += b.substr(values.value + 8, values.end - values.value - 16);
             for (std::size_t c = 0; c < column_records.size(); ++c) {
                 // Both lists were read from the same section, so position c means the same column
                 // in each; the remaining columns keep their original bytes.
                 if (column_records[c].name == "value") columns[c] = encoded_record("value", 7, shorter.out);
             }
             replace_section(b, nodes.value, columns);
         }, "the nodes of the tree of learner 0 has node columns of different lengths"},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        std::string bytes = good;
        e.apply(bytes);
        // The target is a fresh, unfitted model, and its saved form before the attempt is compared
        // with the one after it.
        auto target_model = build(kCases[0]);
        const std::string before = serialize_model(*target_model);
        try {
            deserialize_model(bytes, *target_model);
            ADD_FAILURE() << "loaded";
        } catch (const std::invalid_argument& ex) {
            EXPECT_NE(std::string(ex.what()).find(e.message), std::string::npos) << ex.what();
        }
        EXPECT_EQ(serialize_model(*target_model), before);
    }
}

TEST(SerializationV2, AMulticlassModelWithoutItsClassScoresIsRefused) {
    // Without the class base scores, the K trees of each round would be read
    // as K rounds of one output.
    const Matrix X = features(300, 4, 3);
    Vector y(X.rows());
    // The factor just below 1.5 maps the range from -1 to 1 to the labels 0, 1 and 2: the upper
    // end gives floor(2.9998) = 2.
    for (Eigen::Index r = 0; r < X.rows(); ++r) y[r] = std::floor((X(r, 0) + 1.0) * 1.4999);
    VantrelConfig cfg;
    cfg.n_rounds = 8;
    cfg.d_geom_threshold = 100;
    VantrelClassifier model(cfg);
    model.fit_boosting(X, y);
    // Eight rounds of three outputs make 24 trees, the number that the first expected message
    // speaks of.
    ASSERT_EQ(model.n_outputs(), 3);
    const std::string good = serialize_model(model);
    const std::size_t model_at = model_section(good);

    // The model section with its class base scores replaced by `scores`
    // (nullptr: without the record).
    const auto with_scores = [&](const std::vector<double>* scores) {
        std::vector<std::string> records;
        for (const Record& r : records_at(good, model_at)) {
            // Other records are copied as they are. The pointer tells two cases apart that a list
            // alone could not: nullptr leaves the record out, and an empty list writes it with a
            // count of zero.
            if (r.name != "class_base_scores") {
                records.push_back(good.substr(r.begin, r.end - r.begin));
            } else if (scores != nullptr) {
                LittleEndian list;
                list.f64s(*scores);
                records.push_back(encoded_record(r.name, 7, list.out));
            }
        }
        std::string bytes = good;
        replace_section(bytes, model_at, records);
        return bytes;
    };
    const std::vector<double> none;
    const std::vector<double> two = {0.1, -0.1};
    struct Edit {
        const char* name;
        std::string bytes;
        const char* message;
    };
    // Without the record the 24 trees count as 24 rounds, more than the setting of 8 allows. An
    // empty record and one with two scores are refused by their own rules, since a multiclass
    // model has at least three classes.
    const Edit edits[] = {
        {"record_absent", with_scores(nullptr), "holds 24 rounds, more than its n_rounds setting (8) allows"},
        {"record_empty", with_scores(&none), "a multiclass model lacks its class base scores"},
        {"two_scores", with_scores(&two), "needs at least three class base scores"},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        VantrelClassifier target_model{VantrelConfig()};
        try {
            deserialize_model(e.bytes, target_model);
            ADD_FAILURE() << "loaded";
        } catch (const std::invalid_argument& ex) {
            EXPECT_NE(std::string(ex.what()).find(e.message), std::string::npos) << ex.what();
        }
        EXPECT_FALSE(target_model.is_fitted());
    }
}

// After a load that succeeded on altered data the model must still be safe
// to use: scored on rows of its width, saved and loaded again.
void exercise(const VantrelBase& model, bool classifier) {
    const auto d = static_cast<int>(model.feature_indices.size());
    // Altered data can load as a model without columns, which has no rows to be scored on. It
    // still has to survive the save and load below.
    if (d >= 1) {
        const Matrix Xq = features(7, d, 2);
        (void)model.predict_from_trees(Xq, -1);
        // An unfitted model throws on predict_raw, which would be taken for a failure here.
        if (model.fitted) (void)model.predict_raw(Xq);
    }
    auto again = make_model(classifier, VantrelConfig());
    // What the loader accepted must be acceptable once more after a save, so that a loaded model
    // cannot lead to data that no longer loads.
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
            // The step grows with the length: each length below 64 is tried, while near 6400 about
            // every hundredth is. This keeps the run short and is densest at the header and the
            // first records.
            std::string cut = good.substr(0, len);
            auto target_model = make_model(c.classifier, VantrelConfig());
            EXPECT_THROW(deserialize_model(cut, *target_model), std::invalid_argument) << len;
            // Twelve bytes of header and eight of checksum make 20. In a shorter string, reseal
            // would write into the header, and below eight bytes its offset would wrap.
            if (len >= 20) {
                reseal(cut);
                EXPECT_THROW(deserialize_model(cut, *target_model), std::invalid_argument) << len;
            }
        }

        // The seed is fixed, so a failure at some iteration happens again on the next run.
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
                // The value for the xor is at least 1, so the step changes the byte it hits.
                bytes[pos] = static_cast<char>(bytes[pos] ^ (1 + zolbin::uniform_int(rng, 255)));
            }
            if (iter % 2 == 0) {
                // Unsealed: the checksum must catch every change.
                auto target_model = make_model(c.classifier, VantrelConfig());
                EXPECT_THROW(deserialize_model(bytes, *target_model), std::invalid_argument);
                continue;
            }
            // With a correct checksum the altered bytes get through to the parser, so this half of
            // the iterations tests the checks on the content.
            reseal(bytes);
            auto target_model = make_model(c.classifier, VantrelConfig());
            try {
                deserialize_model(bytes, *target_model);
            } catch (const std::invalid_argument&) {
                // Only std::invalid_argument counts as a refusal. Another exception, such as one
                // from a huge allocation, leaves the test and fails it.
                ++refused;
                continue;
            }
            ++loaded;
            // The call stands outside the try block, so an exception while the loaded model is
            // used is a failure and not counted as a refusal.
            exercise(*target_model, c.classifier);
        }
        // Both outcomes occur: changed leaf values load, broken links do not.
        EXPECT_GT(loaded, 0);
        EXPECT_GT(refused, 0);
    }
}

// --- memory of a load ----------------------------------------------------------

// Most bytes a load of `size` bytes of data may hold at once from operator
// new: a small multiple of the data, whether it loads or is refused.
std::size_t load_budget(std::size_t size) { return 3 * size + 64 * 1024; }

// A fitted-looking regressor over d columns with `n_learners` single-leaf
// trees whose importance lists are empty, so the load refuses every one.
std::unique_ptr<VantrelBase> wide_model_with_bare_trees(int d, int n_learners) {
    // The model is put together by hand, because a fit over so many columns would be slow and
    // would not leave the importances empty. All else follows the rules for a fitted model:
    // ascending edges, a column list in order, and one leaf with id 0.
    VantrelConfig cfg;
    cfg.n_rounds = n_learners;
    auto m = std::make_unique<VantrelRegressor>(cfg);
    m->fitted = true;
    m->binner.fitted = true;
    m->binner.n_bins = 64;
    Vector edges(2);
    edges << 0.0, 1.0;
    m->binner.edges.assign(static_cast<std::size_t>(d), edges);
    m->binner.is_binary.assign(static_cast<std::size_t>(d), false);
    m->bin_edges = m->binner.edges;
    for (int c = 0; c < d; ++c) m->feature_indices.push_back(c);
    VantrelBase::WeakLearner learner;
    learner.learning_rate = 0.1;
    learner.feature_indices = m->feature_indices;
    learner.tree.nodes.assign(1, zolbin::TreeNode());
    learner.tree.nodes[0].is_leaf = true;
    learner.tree.nodes[0].leaf_id = 0;
    learner.tree.n_leaves = 1;
    learner.tree.n_features = d;
    learner.tree.fitted = true;
    // Each learner is a copy with the full column list in memory. On saving, a list equal to the
    // model's is not written again, so the data stays small next to what a load could build from
    // it.
    m->weak_learners.assign(static_cast<std::size_t>(n_learners), learner);
    return m;
}

// `good` with the value of record `name` of the section at `at` replaced.
std::string with_record(const std::string& good, std::size_t at, const std::string& name, std::uint8_t tag,
                        const std::string& value) {
    std::vector<std::string> records;
    for (const Record& r : records_at(good, at)) {
        // The replaced record keeps its place among the others. If no record has that name, the
        // section comes out as it was.
        records.push_back(r.name == name ? encoded_record(name, tag, value) : good.substr(r.begin, r.end - r.begin));
    }
    std::string bytes = good;
    replace_section(bytes, at, records);
    return bytes;
}

TEST(Serialization, LoadingHoldsASmallMultipleOfTheData) {
    struct Payload {
        std::string name;
        std::string bytes;
        bool classifier;
        const char* message;  // nullptr: the data loads
    };
    std::vector<Payload> payloads;
    // The first payloads are valid models of each case, so the limit is checked for loads that
    // succeed as well as for refusals.
    for (const Case& c : kCases) payloads.push_back({c.name, serialize_model(*build(c)), c.classifier, nullptr});
    {
        VantrelConfig cfg;
        cfg.n_rounds = 40;
        cfg.d_geom_threshold = 100;
        cfg.max_depth = 12;
        // One row per leaf and a depth of up to 12 on 2000 rows give large trees, where the nodes
        // make up most of the data.
        cfg.min_samples_leaf = 1;
        VantrelRegressor deep(cfg);
        const Matrix X = features(2000, 4, 6);
        deep.fit_boosting(X, target(X, false));
        payloads.push_back({"deep_trees", serialize_model(deep), false, nullptr});
    }
    const std::string plain = serialize_model(*build(kCases[2]));
    const std::size_t model_at = model_section(plain);
    {
        // A learner count that 8 bytes apiece would hold: one empty section each.
        LittleEndian list;
        list.u64(100000);
        // Eight zero bytes read as a section with no records, so the data really does contain
        // 100000 of them in 800000 bytes. A learner in memory is far larger than eight bytes, and
        // reserving room by this count would exceed the limit.
        list.out += std::string(8 * 100000, '\0');
        payloads.push_back({"learner_count_of_empty_sections", with_record(plain, model_at, "learners", 10, list.out),
                            false, "a length exceeds the remaining data"});
    }
    {
        // Learner 0's nodes led by a column of a million flags.
        const Record learners = find_record(records_at(plain, model_at), "learners");
        const Record tree = find_record(records_at(plain, learners.value + 8), "tree");
        const Record nodes = find_record(records_at(plain, tree.value), "nodes");
        LittleEndian flags;
        flags.u64(1000000);
        flags.out += std::string(1000000, '\0');
        // The flags come first, ahead of the genuine columns. A reader that sized its nodes by the
        // first column would create a million of them at one stored byte each before it saw that
        // the others are shorter.
        std::vector<std::string> columns{encoded_record("is_binary", 5, flags.out)};
        for (const Record& r : records_at(plain, nodes.value)) {
            if (r.name != "is_binary") columns.push_back(plain.substr(r.begin, r.end - r.begin));
        }
        std::string bytes = plain;
        replace_section(bytes, nodes.value, columns);
        payloads.push_back({"node_flags_for_a_million_nodes", bytes, false, "node columns of different lengths"});
    }
    {
        // 50000 empty category sets on each side for a tree of a few nodes.
        const Record learners = find_record(records_at(plain, model_at), "learners");
        const std::size_t learner_at = learners.value + 8;
        const Record tree = find_record(records_at(plain, learner_at), "tree");
        LittleEndian sets;
        sets.u64(50000);
        // An empty list takes eight bytes in the data but more as a vector in memory. The count
        // has to be compared with the few nodes of the tree before the lists are built.
        sets.out += std::string(8 * 50000, '\0');
        std::vector<std::string> records = raw_records(plain, tree.value);
        records.push_back(encoded_record("category_left", 8, sets.out));
        records.push_back(encoded_record("category_right", 8, sets.out));
        std::string bytes = plain;
        replace_section(bytes, tree.value, records);
        payloads.push_back({"category_sets_for_a_tree_of_few_nodes", bytes, false, "more category sets than nodes"});
    }
    {
        // Every learner would get its own copy of 20000 column numbers.
        const auto wide = wide_model_with_bare_trees(20000, 300);
        payloads.push_back({"shared_columns_of_bare_trees", serialize_model(*wide), false,
                            "importances of the wrong length"});
        payloads.push_back({"shared_columns_of_bare_trees_v1", v1_bytes(*wide), false,
                            "importances of the wrong length"});
    }
    {
        // Version 1: a learner count that one byte apiece would hold.
        std::string bytes = v1_bytes(*build(kCases[6]));
        // The model was fitted without rounds, so its data ends in a learner count of zero and the
        // checksum, eight bytes each. Both are removed and replaced by a new count with its bytes.
        bytes.resize(bytes.size() - 16);  // the learner count (0) and the checksum
        LittleEndian tail;
        tail.u64(1000000);
        tail.out += std::string(1000000, '\0');
        // The eight zero bytes at the end are the place that reseal fills with the new checksum.
        bytes += tail.out + std::string(8, '\0');
        reseal(bytes);
        payloads.push_back({"v1_learner_count_of_bytes", bytes, false, "a length exceeds the remaining data"});
    }

    for (const Payload& p : payloads) {
        SCOPED_TRACE(p.name);
        // The target is made before counting starts, so its own memory does not enter the peak.
        auto target_model = make_model(p.classifier, VantrelConfig());
        std::string refusal;
        std::size_t peak = 0;
        {
            // The counter lives only for the span of the load, and its peak is read before the
            // block ends. The comparisons that follow allocate memory too and stay outside.
            const vantrel::testing::AllocationPeak counter;
            try {
                deserialize_model(p.bytes, *target_model);
            } catch (const std::invalid_argument& e) {
                refusal = e.what();
            }
            peak = counter.bytes();
        }
        // The limit is checked before the outcome, so it applies to accepted and refused data
        // alike.
        EXPECT_LE(peak, load_budget(p.bytes.size())) << p.bytes.size() << " bytes of data";
        if (p.message == nullptr) {
            EXPECT_EQ(refusal, "");
        } else {
            EXPECT_NE(refusal.find(p.message), std::string::npos) << refusal;
        }
    }
}

}  // namespace

namespace {

// The cover column of learner 0's tree in `b`, replaced by edit(covers) (no
// column when it returns an empty list).
void edit_learner0_covers(std::string& b, const std::function<std::vector<double>(std::vector<double>)>& edit) {
    const Record learners = find_record(records_at(b, model_section(b)), "learners");
    const Record tree = find_record(records_at(b, learners.value + 8), "tree");
    const Record nodes = find_record(records_at(b, tree.value), "nodes");
    const std::vector<Record> columns = records_at(b, nodes.value);
    const Record cover = find_record(columns, "cover");
    // The parentheses give the vector that many elements; braces would make a list with a single
    // value.
    std::vector<double> covers(read_u64(b, cover.value));
    // The values start after the 8-byte count. They are copied because bytes inside a string need
    // not be aligned for double.
    std::memcpy(covers.data(), b.data() + cover.value + 8, covers.size() * sizeof(double));
    const std::vector<double> edited = edit(covers);
    std::vector<std::string> kept;
    for (const Record& r : columns) {
        if (r.name != "cover") kept.push_back(b.substr(r.begin, r.end - r.begin));
    }
    // A new column goes to the end of the section, which is allowed because records may come in
    // any order. With an empty list none is added, and the column is absent altogether.
    if (!edited.empty()) {
        LittleEndian v;
        v.f64s(edited);
        kept.push_back(encoded_record("cover", 7, v.out));
    }
    replace_section(b, nodes.value, kept);
}

}  // namespace

TEST(SerializationV2, CoversRoundTripMayBeAbsentAndAreChecked) {
    const auto model = build(kCases[2]);
    const std::string good = serialize_model(*model);
    const Matrix Xq = features(40, 4, 6);
    {
        auto loaded = build(kCases[0]);
        deserialize_model(good, *loaded);
        // Covers are compared for the whole ensemble here, since expect_same_state leaves them
        // out.
        for (std::size_t t = 0; t < model->weak_learners.size(); ++t) {
            const auto& a = model->weak_learners[t].tree.nodes;
            const auto& b = loaded->weak_learners[t].tree.nodes;
            for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].cover, b[i].cover);
        }
    }
    {
        // Data written before covers were kept: they load as unknown, and the
        // model predicts as before.
        std::string bytes = good;
        edit_learner0_covers(bytes, [](std::vector<double>) { return std::vector<double>{}; });
        auto loaded = build(kCases[0]);
        deserialize_model(bytes, *loaded);
        // -1 marks an unknown cover. Learner 0 is the only tree whose column was removed, so the
        // others keep theirs.
        for (const zolbin::TreeNode& n : loaded->weak_learners[0].tree.nodes) EXPECT_EQ(n.cover, -1.0);
        EXPECT_TRUE(model->predict_raw(Xq) == loaded->predict_raw(Xq));
    }
    struct Bad {
        const char* name;
        std::function<std::vector<double>(std::vector<double>)> edit;
        const char* message;
    };
    // The second case uses -2 because -1 has the meaning of unknown. With -1 at the root alone,
    // the root passes and node 1 is reported instead, since a tree must have covers for all of its
    // nodes or for none.
    const Bad bad[] = {
        {"root_not_the_sum", [](std::vector<double> c) { c[0] += 1.0; return c; },
         "tree of learner 0, node 0 has a cover that is not the sum of its children's"},
        {"negative", [](std::vector<double> c) { c[0] = -2.0; return c; },
         "node 0 has a negative or non-finite cover"},
        {"not_finite", [](std::vector<double> c) { c[0] = std::nan(""); return c; },
         "node 0 has a negative or non-finite cover"},
        {"partly_unknown", [](std::vector<double> c) { c[0] = -1.0; return c; },
         "node 1 has a cover where its tree has none"},
        {"column_too_short", [](std::vector<double> c) { c.pop_back(); return c; },
         "has node columns of different lengths"},
    };
    for (const Bad& e : bad) {
        SCOPED_TRACE(e.name);
        std::string bytes = good;
        edit_learner0_covers(bytes, e.edit);
        auto target = build(kCases[0]);
        // The state before the load is kept so that a refusal late in the data, after other parts
        // were read, can be shown to leave the target as it was.
        const std::string before = serialize_model(*target);
        try {
            deserialize_model(bytes, *target);
            ADD_FAILURE() << "loaded";
        } catch (const std::invalid_argument& ex) {
            EXPECT_NE(std::string(ex.what()).find(e.message), std::string::npos) << ex.what();
        }
        EXPECT_EQ(serialize_model(*target), before);
    }
}
