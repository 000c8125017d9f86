// Version-2 writer and reader: sections of named, typed records.
#include "vantrel/stored_format/model_format_v2.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantrel::model_format_v2 {

using model_bytes::fail;
using model_bytes::Reader;
using model_bytes::Writer;
using zolbin::Vector;

namespace {

// Type of a record's value, stored as one byte after its name. Lists and
// strings carry a 64-bit count (a list of lists: its count, then each list); a section is a 64-bit record count followed
// by that many records; a section list is a count followed by sections.
enum class Tag : std::uint8_t {
    Bool = 1,
    Int32 = 2,
    Float64 = 3,
    String = 4,
    BoolList = 5,
    Int32List = 6,
    Float64List = 7,
    Float64Lists = 8,
    Section = 9,
    SectionList = 10,
    Int32Lists = 11,
};

template <class T>
struct TagOf;
template <>
struct TagOf<bool> : std::integral_constant<Tag, Tag::Bool> {};
template <>
struct TagOf<int> : std::integral_constant<Tag, Tag::Int32> {};
template <>
struct TagOf<double> : std::integral_constant<Tag, Tag::Float64> {};
template <>
struct TagOf<std::string> : std::integral_constant<Tag, Tag::String> {};
template <>
struct TagOf<std::vector<bool>> : std::integral_constant<Tag, Tag::BoolList> {};
template <>
struct TagOf<std::vector<int>> : std::integral_constant<Tag, Tag::Int32List> {};
template <>
struct TagOf<std::vector<double>> : std::integral_constant<Tag, Tag::Float64List> {};
template <>
struct TagOf<std::vector<Vector>> : std::integral_constant<Tag, Tag::Float64Lists> {};
template <>
struct TagOf<std::vector<std::vector<int>>> : std::integral_constant<Tag, Tag::Int32Lists> {};

std::string tag_name(std::uint8_t tag) {
    switch (static_cast<Tag>(tag)) {
        case Tag::Bool: return "bool";
        case Tag::Int32: return "int32";
        case Tag::Float64: return "float64";
        case Tag::String: return "string";
        case Tag::BoolList: return "bool list";
        case Tag::Int32List: return "int32 list";
        case Tag::Float64List: return "float64 list";
        case Tag::Float64Lists: return "list of float64 lists";
        case Tag::Section: return "section";
        case Tag::SectionList: return "section list";
        case Tag::Int32Lists: return "list of int32 lists";
    }
    return "unknown type " + std::to_string(tag);
}

// Smallest record: a one-byte name length, a one-character name and a tag.
constexpr std::size_t kMinRecordBytes = 3;
// Fewest bytes a learner takes: its section holds at least its learning rate
// and a tree of one node, whose records, with their names, take more than this.
// A learner in memory takes less, so learners never cost more memory than
// their data.
constexpr std::size_t kMinLearnerBytes = 200;
static_assert(sizeof(VantrelBase::WeakLearner) <= kMinLearnerBytes);

// The node columns of one tree as read, before they become nodes: each list
// costs no more memory than its bytes, and the nodes are built only once
// every column is known to have the same length.
struct NodeColumns {
    std::vector<int> feature;
    std::vector<double> threshold;
    std::vector<bool> is_binary;
    std::vector<int> left;
    std::vector<int> right;
    std::vector<bool> is_leaf;
    std::vector<int> leaf_id;
    std::vector<double> value;
    std::vector<bool> missing_left;   // absent: every node sends missing values right
    std::vector<int> category_split;  // absent: no categorical node
    std::vector<double> cover;        // absent: covers unknown (data written before they were kept)
};

// The node fields, each stored as one list over the nodes of a tree:
// f(name, field of the node, its column in NodeColumns).
template <class F>
void for_each_node_column(F&& f) {
    f("feature", &zolbin::TreeNode::feature, &NodeColumns::feature);
    f("threshold", &zolbin::TreeNode::threshold, &NodeColumns::threshold);
    f("is_binary", &zolbin::TreeNode::is_binary, &NodeColumns::is_binary);
    f("left", &zolbin::TreeNode::left, &NodeColumns::left);
    f("right", &zolbin::TreeNode::right, &NodeColumns::right);
    f("is_leaf", &zolbin::TreeNode::is_leaf, &NodeColumns::is_leaf);
    f("leaf_id", &zolbin::TreeNode::leaf_id, &NodeColumns::leaf_id);
    f("value", &zolbin::TreeNode::value, &NodeColumns::value);
}

// Node column present only when some node sends missing values left; absent,
// every node sends them right.
constexpr const char* kMissingLeftColumn = "missing_left";

// Node column of the training weight through each node, written when every
// node's cover is known; absent, covers are unknown (-1) and the
// explanations that need them are refused.
constexpr const char* kCoverColumn = "cover";

// Records present only with categorical columns: the node column naming each
// node's category split (-1 for a threshold test), the tree's left and right
// code sets, and the model's category map.
constexpr const char* kCategorySplitColumn = "category_split";
constexpr const char* kCategoryLeft = "category_left";
constexpr const char* kCategoryRight = "category_right";
constexpr const char* kCategoricalFeatures = "categorical_features";
constexpr const char* kCategoryCodes = "category_codes";

std::vector<Vector> to_vectors(const std::vector<std::vector<double>>& lists) {
    std::vector<Vector> out;
    out.reserve(lists.size());
    for (const std::vector<double>& l : lists) {
        out.push_back(Eigen::Map<const Vector>(l.data(), static_cast<Eigen::Index>(l.size())));
    }
    return out;
}

std::vector<std::vector<double>> from_vectors(const std::vector<Vector>& lists) {
    std::vector<std::vector<double>> out;
    out.reserve(lists.size());
    for (const Vector& v : lists) out.emplace_back(v.data(), v.data() + v.size());
    return out;
}

template <class Member>
using NodeField = std::decay_t<decltype(std::declval<zolbin::TreeNode&>().*std::declval<Member>())>;

// --- writing ----------------------------------------------------------------

// Writes one section: its record count is reserved first and filled in by
// close(), so records can be added without counting them beforehand.
class SectionWriter {
public:
    explicit SectionWriter(Writer& w) : w_(w), count_at_(w.size()) { w_.put(std::uint64_t{0}); }

    template <class T>
    void record(const char* name, const T& value) {
        head(name, TagOf<T>::value);
        w_.put(value);
    }
    // A nested section; it must be closed before this one gets another record.
    SectionWriter section(const char* name) {
        head(name, Tag::Section);
        return SectionWriter(w_);
    }
    // A section list of n sections, which the caller writes right after.
    void section_list(const char* name, std::size_t n) {
        head(name, Tag::SectionList);
        w_.put_count(n);
    }
    void close() { w_.patch(count_at_, count_); }

private:
    void head(const char* name, Tag tag) {
        const std::size_t length = std::strlen(name);
        w_.put(static_cast<std::uint8_t>(length));
        w_.put_raw(name, length);
        w_.put(static_cast<std::uint8_t>(tag));
        ++count_;
    }

    Writer& w_;
    std::size_t count_at_;
    std::uint64_t count_ = 0;
};

void write_tree(const zolbin::Tree& t, SectionWriter& tree) {
    tree.record("fitted", t.fitted);
    tree.record("n_features", t.n_features);
    tree.record("n_leaves", t.n_leaves);
    tree.record("feature_importances", t.feature_importances);
    SectionWriter nodes = tree.section("nodes");
    for_each_node_column([&](const char* name, auto member, auto) {
        std::vector<NodeField<decltype(member)>> column;
        column.reserve(t.nodes.size());
        for (const zolbin::TreeNode& node : t.nodes) column.push_back(node.*member);
        nodes.record(name, column);
    });
    // Written only by trees that send missing values left somewhere, so a
    // model fitted without missing values stays readable by earlier readers.
    std::vector<bool> missing_left;
    missing_left.reserve(t.nodes.size());
    for (const zolbin::TreeNode& node : t.nodes) missing_left.push_back(node.missing_left);
    if (std::find(missing_left.begin(), missing_left.end(), true) != missing_left.end()) {
        nodes.record(kMissingLeftColumn, missing_left);
    }
    if (!t.category_splits.empty()) {
        std::vector<int> split;
        split.reserve(t.nodes.size());
        for (const zolbin::TreeNode& node : t.nodes) split.push_back(node.category_split);
        nodes.record(kCategorySplitColumn, split);
    }
    std::vector<double> cover;
    cover.reserve(t.nodes.size());
    for (const zolbin::TreeNode& node : t.nodes) cover.push_back(node.cover);
    if (!cover.empty() && std::all_of(cover.begin(), cover.end(), [](double c) { return c >= 0.0; })) {
        nodes.record(kCoverColumn, cover);
    }
    nodes.close();
    if (!t.category_splits.empty()) {
        std::vector<std::vector<double>> left, right;
        for (const zolbin::CategorySplit& s : t.category_splits) {
            left.push_back(s.left);
            right.push_back(s.right);
        }
        tree.record(kCategoryLeft, to_vectors(left));
        tree.record(kCategoryRight, to_vectors(right));
    }
}

// --- reading ----------------------------------------------------------------

// A record a section may hold: its name, type, how to read its value, and
// whether the section is refused without it.
struct Field {
    const char* name;
    Tag tag;
    std::function<void(Reader&)> read;
    bool required;
};

template <class T>
Field value_field(const char* name, T& target, bool required = true) {
    return {name, TagOf<T>::value, [&target](Reader& r) { r.get(target); }, required};
}

// Reads one section whose records are described by `fields`; `where` names the
// section in messages. Records may come in any order.
void read_section(Reader& r, const std::string& where, const std::vector<Field>& fields) {
    const std::size_t n = r.get_count(kMinRecordBytes);
    std::vector<char> seen(fields.size(), 0);
    for (std::size_t k = 0; k < n; ++k) {
        std::uint8_t length = 0;
        r.get(length);
        if (length == 0) fail(where + " holds a record without a name");
        const std::string name(r.get_raw(length));
        std::uint8_t tag = 0;
        r.get(tag);
        std::size_t i = 0;
        while (i < fields.size() && name != fields[i].name) ++i;
        if (i == fields.size()) {
            fail(where + " holds the unknown record '" + name +
                 "' (data written by a newer vantrel that stores more than this one knows)");
        }
        if (seen[i] != 0) fail(where + " holds the record '" + name + "' twice");
        if (tag != static_cast<std::uint8_t>(fields[i].tag)) {
            fail("record '" + name + "' of " + where + " is of type " + tag_name(tag) + ", not " +
                 tag_name(static_cast<std::uint8_t>(fields[i].tag)));
        }
        fields[i].read(r);
        seen[i] = 1;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && seen[i] == 0) fail(where + " lacks the record '" + fields[i].name + "'");
    }
}

void read_config(Reader& r, VantrelConfig& c) {
    // Settings added after some data was written are absent from it and keep
    // the defaults the fresh model was built with.
    std::vector<Field> fields;
#define VANTREL_CONFIG_READ_FIELD(type, name, value, slot, doc) fields.push_back(value_field(#name, c.name, false));
    VANTREL_CONFIG_FIELDS(VANTREL_CONFIG_READ_FIELD)
#undef VANTREL_CONFIG_READ_FIELD
    read_section(r, "the configuration", fields);
}

void read_nodes(Reader& r, const std::string& where, std::vector<zolbin::TreeNode>& nodes) {
    NodeColumns columns;
    std::vector<Field> fields;
    for_each_node_column(
        [&](const char* name, auto, auto column) { fields.push_back(value_field(name, columns.*column)); });
    fields.push_back(value_field(kMissingLeftColumn, columns.missing_left, false));
    fields.push_back(value_field(kCategorySplitColumn, columns.category_split, false));
    fields.push_back(value_field(kCoverColumn, columns.cover, false));
    read_section(r, where, fields);
    const std::size_t n = columns.feature.size();
    bool same_lengths = (columns.missing_left.empty() || columns.missing_left.size() == n) &&
                        (columns.category_split.empty() || columns.category_split.size() == n) &&
                        (columns.cover.empty() || columns.cover.size() == n);
    for_each_node_column(
        [&](const char*, auto, auto column) { same_lengths = same_lengths && (columns.*column).size() == n; });
    if (!same_lengths) fail(where + " has node columns of different lengths");
    nodes.resize(n);
    for_each_node_column([&](const char*, auto member, auto column) {
        const auto& values = columns.*column;
        for (std::size_t i = 0; i < n; ++i) nodes[i].*member = values[i];
    });
    for (std::size_t i = 0; i < columns.missing_left.size(); ++i) nodes[i].missing_left = columns.missing_left[i];
    for (std::size_t i = 0; i < columns.category_split.size(); ++i) nodes[i].category_split = columns.category_split[i];
    for (std::size_t i = 0; i < columns.cover.size(); ++i) nodes[i].cover = columns.cover[i];
}

void read_tree(Reader& r, const std::string& where, zolbin::Tree& t) {
    std::vector<Vector> left, right;
    read_section(r, where,
                 {value_field("fitted", t.fitted), value_field("n_features", t.n_features),
                  value_field("n_leaves", t.n_leaves), value_field("feature_importances", t.feature_importances),
                  {"nodes", Tag::Section, [&](Reader& rr) { read_nodes(rr, "the nodes of " + where, t.nodes); },
                   true},
                  value_field(kCategoryLeft, left, false), value_field(kCategoryRight, right, false)});
    if (left.size() != right.size()) fail(where + " has left and right category sets of different counts");
    // Each set belongs to one node, so a list longer than the nodes is refused
    // before it costs memory.
    if (left.size() > t.nodes.size()) fail(where + " has more category sets than nodes");
    t.category_splits.resize(left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
        t.category_splits[i].left.assign(left[i].data(), left[i].data() + left[i].size());
        t.category_splits[i].right.assign(right[i].data(), right[i].data() + right[i].size());
    }
}

// Reads the learner list; a learner without its own column list uses the
// model's, which the caller fills in once the whole model section is read.
void read_learners(Reader& r, std::vector<VantrelBase::WeakLearner>& learners, std::vector<char>& own_columns) {
    // Room for the learners is taken once, for a count the data can hold.
    const std::size_t count = r.get_count(kMinLearnerBytes);
    learners.clear();
    learners.reserve(count);
    own_columns.assign(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        VantrelBase::WeakLearner& learner = learners.emplace_back();
        const std::string where = "learner " + std::to_string(i);
        read_section(r, where,
                     {value_field("learning_rate", learner.learning_rate),
                      {"feature_indices", Tag::Int32List,
                       [&learner, &own_columns, i](Reader& rr) {
                           rr.get(learner.feature_indices);
                           own_columns[i] = 1;
                       },
                       false},
                      {"tree", Tag::Section, [&](Reader& rr) { read_tree(rr, "the tree of " + where, learner.tree); },
                       true}});
    }
}

void read_binner(Reader& r, zolbin::Binner& b) {
    read_section(r, "the binner",
                 {value_field("fitted", b.fitted), value_field("n_bins", b.n_bins),
                  value_field("is_binary", b.is_binary), value_field("edges", b.edges)});
}

}  // namespace

void write(const VantrelBase& m, Writer& w) {
    SectionWriter config(w);
#define VANTREL_CONFIG_WRITE_FIELD(type, name, value, slot, doc) config.record(#name, m.config.name);
    VANTREL_CONFIG_FIELDS(VANTREL_CONFIG_WRITE_FIELD)
#undef VANTREL_CONFIG_WRITE_FIELD
    config.close();

    SectionWriter model(w);
    model.record("fitted", m.fitted);
    model.record("convergence_round", m.convergence_round_);
    model.record("last_noise_modulation", m.last_noise_modulation_);
    model.record("rho_trace", m.rho_trace_);
    model.record("yw_eff_trace", m.yw_eff_trace_);
    model.record("base_score", m.base_score);
    // Multiclass models only, so other models keep their bytes; absent means
    // one raw score per row.
    if (!m.class_base_scores.empty()) model.record("class_base_scores", m.class_base_scores);

    const zolbin::Binner& b = m.binner;
    std::vector<bool> is_binary(b.edges.size(), false);  // one flag per column with edges
    for (std::size_t c = 0; c < is_binary.size() && c < b.is_binary.size(); ++c) is_binary[c] = b.is_binary[c];
    SectionWriter binner = model.section("binner");
    binner.record("fitted", b.fitted);
    binner.record("n_bins", b.n_bins);
    binner.record("is_binary", is_binary);
    binner.record("edges", b.edges);
    binner.close();

    model.record("feature_indices", m.feature_indices);
    model.record("bin_edges", m.bin_edges);
    // Written only with categorical columns, so other models keep their bytes.
    if (!m.categories.features.empty()) {
        model.record(kCategoricalFeatures, m.categories.features);
        model.record(kCategoryCodes, to_vectors(m.categories.codes));
    }
    model.section_list("learners", m.weak_learners.size());
    for (const VantrelBase::WeakLearner& learner : m.weak_learners) {
        SectionWriter section(w);
        section.record("learning_rate", learner.learning_rate);
        // The usual case, columns equal to the model's, is left implicit.
        if (learner.feature_indices != m.feature_indices) section.record("feature_indices", learner.feature_indices);
        SectionWriter tree = section.section("tree");
        write_tree(learner.tree, tree);
        tree.close();
        section.close();
    }
    model.close();
}

void read(Reader& r, VantrelBase& m) {
    read_config(r, m.config);
    std::vector<char> own_columns;
    std::vector<Vector> category_codes;
    read_section(r, "the model",
                 {value_field("fitted", m.fitted), value_field("convergence_round", m.convergence_round_),
                  value_field("last_noise_modulation", m.last_noise_modulation_),
                  value_field("rho_trace", m.rho_trace_), value_field("yw_eff_trace", m.yw_eff_trace_),
                  value_field("base_score", m.base_score),
                  {"class_base_scores", Tag::Float64List,
                   [&m](Reader& rr) {
                       rr.get(m.class_base_scores);
                       // Absent means one raw score per row; present, the
                       // record belongs to a model of several classes.
                       if (m.class_base_scores.empty()) fail("a multiclass model lacks its class base scores");
                   },
                   false},
                  {"binner", Tag::Section, [&m](Reader& rr) { read_binner(rr, m.binner); }, true},
                  value_field("feature_indices", m.feature_indices), value_field("bin_edges", m.bin_edges),
                  value_field(kCategoricalFeatures, m.categories.features, false),
                  value_field(kCategoryCodes, category_codes, false),
                  {"learners", Tag::SectionList,
                   [&](Reader& rr) { read_learners(rr, m.weak_learners, own_columns); }, true}});
    m.categories.codes = from_vectors(category_codes);
    m.categories.code_columns = m.categories.features;
    for (std::size_t i = 0; i < m.weak_learners.size(); ++i) {
        if (own_columns[i] != 0) continue;
        // A copy of the model's columns per learner costs memory the learner's
        // data may not hold; its tree's importances (one per column) do.
        VantrelBase::WeakLearner& learner = m.weak_learners[i];
        if (learner.tree.feature_importances.size() != m.feature_indices.size()) {
            fail("tree of learner " + std::to_string(i) + " has importances of the wrong length");
        }
        learner.feature_indices = m.feature_indices;
    }
    if (r.remaining() != 0) fail("unexpected bytes after the model section");
}

}  // namespace vantrel::model_format_v2
