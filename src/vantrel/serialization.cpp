// The model format: a little-endian writer, a bounds-checked reader and the
// structural checks a load runs before it changes the target model.
#include "vantrel/serialization.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vantrel {

using zolbin::Vector;

namespace {

// Spelled as single characters, so there is no terminating zero and sizeof gives exactly the 8
// bytes written.
constexpr char kMagic[8] = {'V', 'A', 'N', 'T', 'R', 'E', 'L', 'M'};
constexpr std::size_t kVersionOffset = sizeof kMagic;
// 8 magic bytes and 4 version bytes make 12; the kind byte comes after them and is read as part of
// the body.
constexpr std::size_t kHeaderBytes = kVersionOffset + 4;
constexpr std::size_t kChecksumBytes = 8;
// The engine refuses max_depth above 29, so no tree it grows is deeper.
constexpr int kMaxTreeDepth = 29;

// These values are stored in the data, so changing one would make existing saved models load as
// the wrong kind or not at all.
constexpr std::uint8_t kRegressor = 1;
constexpr std::uint8_t kClassifier = 2;

// Learner flags: which parts equal what can be rebuilt from the model itself
// and are therefore not written out.
constexpr std::uint8_t kSharedColumns = 1;    // learner columns == model columns
constexpr std::uint8_t kSeededTreeCache = 2;  // tree cache == the seed the fit gave it
constexpr std::uint8_t kKnownFlags = kSharedColumns | kSeededTreeCache;

// FNV-1a: each byte is xored in before the multiplication, so the result depends on byte order
// too. The cast to unsigned char matters where plain char is signed: a byte of 0x80 or more would
// otherwise be sign-extended and flip the upper bits of h, giving another checksum on such
// platforms.
std::uint64_t fnv1a64(const char* data, std::size_t size) {
    std::uint64_t h = 14695981039346656037ULL;
    for (std::size_t i = 0; i < size; ++i) {
        h ^= static_cast<unsigned char>(data[i]);
        h *= 1099511628211ULL;
    }
    return h;
}

[[noreturn]] void fail(const std::string& what) {
    throw std::invalid_argument("invalid vantrel model data: " + what);
}

// Goes by the dynamic type, so a class derived from the classifier or the regressor is saved as
// that kind, and any other model is refused.
std::uint8_t kind_of(const VantrelBase& model) {
    if (dynamic_cast<const VantrelClassifier*>(&model) != nullptr) return kClassifier;
    if (dynamic_cast<const VantrelRegressor*>(&model) != nullptr) return kRegressor;
    throw std::invalid_argument("serialize_model: unknown model class");
}

const char* kind_name(std::uint8_t kind) { return kind == kClassifier ? "classifier" : "regressor"; }

// Calls f on every configuration field in declaration order; the writer and
// the reader share it so that the two can never disagree on the layout.
template <class Config, class F>
void for_each_config_field(Config& c, F&& f) {
    // The order of the calls is the order of the bytes, and each field's type picks the put or get
    // overload. Adding, removing, moving or retyping a field therefore shifts everything stored
    // after it and changes the format.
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

// Same for the fields of a tree node.
template <class Node, class F>
void for_each_node_field(Node& n, F&& f) {
    f(n.feature);
    f(n.threshold);
    f(n.is_binary);
    f(n.left);
    f(n.right);
    f(n.is_leaf);
    f(n.leaf_id);
    f(n.value);
}

// Builds the output in one string, with an overload for each type stored. Integers are split by
// shifts rather than copied from memory, so the bytes do not depend on the machine's byte order.
// Anything of variable length is preceded by a 64-bit count, which Reader needs to know how much
// to take.
class Writer {
public:
    void put(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void put(bool v) { put(static_cast<std::uint8_t>(v ? 1 : 0)); }
    void put(std::uint32_t v) {
        char b[4];
        // Lowest byte first: 0x01020304 is written as 04 03 02 01.
        for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFFu);
        out_.append(b, 4);
    }
    void put(std::uint64_t v) {
        char b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFFu);
        out_.append(b, 8);
    }
    // A negative value goes through its 32-bit unsigned form: -1 is stored as four FF bytes, and
    // Reader's int overload turns them back into -1.
    void put(int v) { put(static_cast<std::uint32_t>(v)); }
    // Copies the bit pattern instead of formatting the number, so a value comes back bit for bit,
    // negative zero and infinities included.
    void put(double v) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        put(bits);
    }
    void put(const std::string& s) {
        put_count(s.size());
        out_.append(s);
    }
    void put_count(std::size_t n) { put(static_cast<std::uint64_t>(n)); }
    void put(const Vector& v) {
        put_count(static_cast<std::size_t>(v.size()));
        for (Eigen::Index i = 0; i < v.size(); ++i) put(v[i]);
    }
    void put(const std::vector<double>& v) {
        put_count(v.size());
        for (const double x : v) put(x);
    }
    void put(const std::vector<int>& v) {
        put_count(v.size());
        for (const int x : v) put(x);
    }
    // Each inner vector writes its own count, so an empty one still takes 8 bytes; the matching
    // get relies on that as its smallest item size.
    void put(const std::vector<Vector>& vs) {
        put_count(vs.size());
        for (const Vector& v : vs) put(v);
    }
    void put_raw(const char* data, std::size_t size) { out_.append(data, size); }

    // Gives out the string itself, so that serialize_model can hash it in place and then move it
    // out.
    std::string& bytes() { return out_; }

private:
    std::string out_;
};

// The counterpart of Writer: each get takes the bytes the put of the same type wrote. It holds
// only a view, so the data must outlive it. No read moves pos_ before need or get_count has
// confirmed that the bytes are there, which keeps pos_ within the data and the subtraction in
// remaining from wrapping around.
class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}

    [[nodiscard]] std::size_t remaining() const { return data_.size() - pos_; }

    void get(std::uint8_t& v) {
        need(1);
        v = static_cast<std::uint8_t>(data_[pos_++]);
    }
    void get(bool& v) {
        std::uint8_t b = 0;
        get(b);
        // Writer stores only 0 or 1, so another value means that the reading is out of step with
        // the layout or the data is not what Writer produces.
        if (b > 1) fail("a flag holds " + std::to_string(b) + " instead of 0 or 1");
        v = b == 1;
    }
    void get(std::uint32_t& v) {
        need(4);
        // The bytes are merged with OR, so v has to start from zero whatever the caller left in
        // it.
        v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte_at(pos_ + i)) << (8 * i);
        pos_ += 4;
    }
    void get(std::uint64_t& v) {
        need(8);
        v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(byte_at(pos_ + i)) << (8 * i);
        pos_ += 8;
    }
    void get(int& v) {
        std::uint32_t u = 0;
        get(u);
        v = static_cast<int>(u);
    }
    void get(double& v) {
        std::uint64_t bits = 0;
        get(bits);
        std::memcpy(&v, &bits, sizeof v);
    }
    void get(std::string& s) {
        const std::size_t n = get_count(1);
        s.assign(data_.data() + pos_, n);
        pos_ += n;
    }
    // A count of items that take at least `min_item_bytes` each; a count the
    // remaining data cannot hold is refused before anything is allocated.
    std::size_t get_count(std::size_t min_item_bytes) {
        std::uint64_t n = 0;
        get(n);
        // Dividing what remains avoids the product n * min_item_bytes, which could overflow for a
        // huge count. With 100 bytes left and items of 8 bytes, a count of 12 passes and 13 is
        // refused. The item size must not be zero.
        if (n > remaining() / min_item_bytes) fail("truncated (a length exceeds the remaining data)");
        return static_cast<std::size_t>(n);
    }
    void get(Vector& v) {
        const std::size_t n = get_count(8);
        v.resize(static_cast<Eigen::Index>(n));
        for (std::size_t i = 0; i < n; ++i) get(v[static_cast<Eigen::Index>(i)]);
    }
    void get(std::vector<double>& v) {
        v.resize(get_count(8));
        for (double& x : v) get(x);
    }
    void get(std::vector<int>& v) {
        v.resize(get_count(4));
        for (int& x : v) get(x);
    }
    void get(std::vector<Vector>& vs) {
        // 8 bytes is the least an inner vector takes, its own count; its elements are checked when
        // that vector is read in turn.
        vs.resize(get_count(8));
        for (Vector& v : vs) get(v);
    }

private:
    void need(std::size_t n) const {
        if (remaining() < n) fail("truncated");
    }
    // Unsigned, so that a byte of 0x80 or more is not sign-extended over the higher bytes when it
    // is shifted and merged.
    [[nodiscard]] unsigned char byte_at(std::size_t i) const { return static_cast<unsigned char>(data_[i]); }

    std::string_view data_;
    std::size_t pos_ = 0;
};

// Accepts equal neighbours, and vectors of no or one element too: the minimum length is for the
// caller to check. The finite test comes first because a NaN would make the order comparison false
// and pass.
void check_edges(const Vector& e, const std::string& what) {
    for (Eigen::Index i = 0; i < e.size(); ++i) {
        if (!std::isfinite(e[i])) fail(what + " holds a non-finite edge");
        if (i > 0 && e[i] < e[i - 1]) fail(what + " is not ascending");
    }
}

// Checks the range 0 .. d-1 only; an empty list passes, and so do repeated columns.
void check_columns(const std::vector<int>& cols, int d, const std::string& what) {
    for (const int c : cols) {
        if (c < 0 || c >= d) fail(what + " names column " + std::to_string(c) + " of " + std::to_string(d));
    }
}

// Makes sure that an unfitted binner is wholly empty and that a fitted one has a flag and a
// plausible edge list for each column. Whether the number of columns matches the model is checked
// by deserialize_model.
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
        // k bins are bounded by k + 1 edges, and one bin is the least a column can have. With
        // n_bins = 256, a column may hold 2 to 257 edges.
        if (e.size() < 2 || e.size() > b.n_bins + 1) fail(what + " have " + std::to_string(e.size()) + " entries");
        // A binary column carries exactly two edges, whatever n_bins is.
        if (b.is_binary[c] && e.size() != 2) fail(what + " are not those of a binary column");
        check_edges(e, what);
    }
}

// Accepts only a single tree rooted at node 0, with each child stored after its parent and leaf
// ids that number the leaves without gaps. Following child links in an accepted tree always moves
// to a higher index inside the node array, so it ends at a leaf. d is the model's column count,
// and learner serves only the error messages.
void check_tree(const zolbin::Tree& t, int d, std::size_t learner) {
    const std::string where = "tree of learner " + std::to_string(learner);
    if (!t.fitted) fail(where + " is not fitted");
    if (t.n_features != d) {
        fail(where + " was grown on " + std::to_string(t.n_features) + " columns, not " + std::to_string(d));
    }
    if (t.feature_importances.size() != static_cast<std::size_t>(d)) {
        fail(where + " has importances of the wrong length");
    }
    const std::size_t n = t.nodes.size();
    if (n == 0) fail(where + " has no nodes");
    // Bounding the leaf count by the node count has to come before leaf_seen is sized from it; a
    // stored count that is negative or huge would otherwise set the allocation.
    if (t.n_leaves < 1 || static_cast<std::size_t>(t.n_leaves) > n) fail(where + " has a bad leaf count");

    // Children always follow their parent, so one pass in index order sees
    // every parent before its children; a node no parent claimed is detached.
    std::vector<int> depth(n, -1);
    std::vector<char> leaf_seen(static_cast<std::size_t>(t.n_leaves), 0);
    depth[0] = 0;
    int leaves = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const zolbin::TreeNode& node = t.nodes[i];
        const std::string at = where + ", node " + std::to_string(i);
        // A depth of -1 means that no earlier node has named this one as a child. Since children
        // must follow their parent, no later node can do so either.
        if (depth[i] < 0) fail(at + " is not reachable from the root");
        if (node.is_leaf) {
            if (node.left != -1 || node.right != -1) fail(at + " is a leaf with children");
            // The range tests stand before the lookup in leaf_seen, which they protect from an
            // index out of bounds.
            if (node.leaf_id < 0 || node.leaf_id >= t.n_leaves || leaf_seen[static_cast<std::size_t>(node.leaf_id)]) {
                fail(at + " has a bad or repeated leaf id");
            }
            leaf_seen[static_cast<std::size_t>(node.leaf_id)] = 1;
            ++leaves;
            continue;
        }
        if (node.feature < 0 || node.feature >= d) fail(at + " tests a column outside the model");
        if (!std::isfinite(node.threshold)) fail(at + " has a non-finite threshold");
        // The left child must lie after this node, which rules out cycles as well as the -1 that
        // leaves use. The right child must come directly after the left, so checking it against n
        // covers both: in a tree of 5 nodes, left = 3 with right = 4 passes, while left = 4 with
        // right = 5 does not.
        if (static_cast<std::int64_t>(node.left) <= static_cast<std::int64_t>(i) || node.right != node.left + 1 ||
            static_cast<std::size_t>(node.right) >= n) {
            fail(at + " has bad child links");
        }
        const auto l = static_cast<std::size_t>(node.left);
        const auto r = static_cast<std::size_t>(node.right);
        // A child that already has a depth belongs to another parent; accepting it would turn the
        // tree into a graph with shared branches.
        if (depth[l] >= 0 || depth[r] >= 0) fail(at + " shares a child with another node");
        // Only nodes with children get here, so a leaf at depth 29 is accepted, while an inner
        // node there would put its children at 30.
        if (depth[i] >= kMaxTreeDepth) fail(where + " is deeper than " + std::to_string(kMaxTreeDepth));
        depth[l] = depth[r] = depth[i] + 1;
    }
    // The ids seen are distinct and within 0 .. n_leaves-1, so once their number equals n_leaves,
    // each id belongs to exactly one leaf.
    if (leaves != t.n_leaves) {
        fail(where + " has " + std::to_string(leaves) + " leaves, not " + std::to_string(t.n_leaves));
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
    // The reads must take exactly the bytes of the cache, even though the values are dropped on
    // return: the next learner's flag byte follows directly.
    r.get(n_bins);
    r.get(edges_valid);
    r.get(edges);
    r.get(edge_features);
    r.get(binary_features);
    check_columns(edge_features, d, where);
    check_columns(binary_features, d, where);
    // The two lengths have to agree only when the cache was marked valid; the edges themselves are
    // checked either way.
    if (edges_valid && edges.size() != edge_features.size()) fail(where + " has mismatched lengths");
    for (const Vector& e : edges) check_edges(e, where);
}

// Everything the model stores, read and checked before any of it is assigned.
struct Loaded {
    VantrelConfig config;
    bool fitted = false;
    int convergence_round = -1;
    double last_noise_modulation = 1.0;
    std::vector<double> rho_trace;
    std::vector<double> yw_eff_trace;
    double base_score = 0.0;
    zolbin::Binner binner;
    std::vector<int> feature_indices;
    std::vector<Vector> bin_edges;
    std::vector<VantrelBase::WeakLearner> learners;
};

// Reads the fields in the order serialize_model writes them and leaves judging them to
// check_binner.
void read_binner(Reader& r, zolbin::Binner& b) {
    r.get(b.fitted);
    r.get(b.n_bins);
    const std::size_t d = r.get_count(9);  // a flag and an edge count per column
    b.is_binary.assign(d, false);
    b.edges.resize(d);
    for (std::size_t c = 0; c < d; ++c) {
        // get needs a plain bool to write to, so the flag is read into a local and then stored.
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
    // The bytes of one node as for_each_node_field lists it: 4 + 8 + 1 + 4 + 4 + 1 + 4 + 8 = 34,
    // with 4 for an int, 8 for a double and 1 for a flag. A change to the node fields must change
    // this number too.
    t.nodes.resize(r.get_count(34));
    for (zolbin::TreeNode& node : t.nodes) for_each_node_field(node, [&r](auto& field) { r.get(field); });
}

}  // namespace

// Writes magic, version and kind, then the configuration, the fitted state, the binner, the
// columns, the bin edges and the learners, and last a checksum over all of it. deserialize_model
// reads in this same order, so the two must change together. A model of unknown class throws
// before anything is written.
std::string serialize_model(const VantrelBase& model) {
    const std::uint8_t kind = kind_of(model);
    Writer w;
    w.put_raw(kMagic, sizeof kMagic);
    w.put(kModelFormatVersion);
    w.put(kind);

    for_each_config_field(model.config, [&w](const auto& field) { w.put(field); });
    w.put(model.fitted);
    w.put(model.convergence_round_);
    w.put(model.last_noise_modulation_);
    w.put(model.rho_trace_);
    w.put(model.yw_eff_trace_);
    w.put(model.base_score);

    const zolbin::Binner& b = model.binner;
    w.put(b.fitted);
    w.put(b.n_bins);
    w.put_count(b.edges.size());
    for (std::size_t c = 0; c < b.edges.size(); ++c) {
        // The edge lists set the number of columns; a column without a binary flag of its own is
        // written as not binary.
        w.put(c < b.is_binary.size() && b.is_binary[c]);
        w.put(b.edges[c]);
    }
    w.put(model.feature_indices);
    w.put(model.bin_edges);

    w.put_count(model.weak_learners.size());
    for (const VantrelBase::WeakLearner& learner : model.weak_learners) {
        const zolbin::Tree& t = learner.tree;
        // A learner that uses the model's own column list, in the same order, stores just a flag
        // bit instead of repeating the list; the load copies it back from the model's list.
        const bool shared_columns = learner.feature_indices == model.feature_indices;
        // Trees hold no threshold cache, which the format marks as "seeded".
        w.put(static_cast<std::uint8_t>((shared_columns ? kSharedColumns : 0) | kSeededTreeCache));
        w.put(learner.learning_rate);
        if (!shared_columns) w.put(learner.feature_indices);
        w.put(t.fitted);
        w.put(t.n_features);
        w.put(t.n_leaves);
        w.put(t.feature_importances);
        w.put_count(t.nodes.size());
        for (const zolbin::TreeNode& node : t.nodes) {
            for_each_node_field(node, [&w](const auto& field) { w.put(field); });
        }
    }

    const std::string& body = w.bytes();
    // body refers to the string that put extends, but the hash is computed before the call, so it
    // covers everything up to the checksum and not the checksum itself.
    w.put(fnv1a64(body.data(), body.size()));
    // bytes() returns a reference, so without the move the whole string would be copied; w is not
    // used afterwards.
    return std::move(w.bytes());
}

// Reads and checks everything into a local Loaded and only then assigns it, so data that is
// refused with std::invalid_argument leaves the model as it was. The order of the early checks
// decides the message: first whether this is a vantrel model, then the version, then the checksum,
// then the kind.
void deserialize_model(std::string_view bytes, VantrelBase& model) {
    if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        fail("this is not a saved vantrel model");
    }
    if (bytes.size() < kHeaderBytes) fail("truncated");
    std::uint32_t version = 0;
    {
        // The version is read before the checksum is verified, so data from a newer format is
        // reported as such even if that format ends differently.
        Reader header(bytes.substr(kVersionOffset, 4));
        header.get(version);
    }
    if (version > kModelFormatVersion) {
        throw std::invalid_argument("vantrel model data has format version " + std::to_string(version) +
                                    ", newer than the supported version " + std::to_string(kModelFormatVersion) +
                                    "; load it with a newer vantrel");
    }
    if (version == 0) fail("format version 0 does not exist");
    if (bytes.size() < kHeaderBytes + kChecksumBytes) fail("truncated");
    // Counts from the very first byte, because the stored hash also covers the magic and the
    // version.
    const std::size_t body_size = bytes.size() - kChecksumBytes;
    std::uint64_t stored = 0;
    {
        Reader tail(bytes.substr(body_size));
        tail.get(stored);
    }
    if (stored != fnv1a64(bytes.data(), body_size)) fail("checksum mismatch (the data is truncated or corrupted)");

    // Leaves out the header and the checksum: of 100 bytes, body_size is 92 and this reader sees
    // 80. The end of its view is thus where the last learner must end.
    Reader r(bytes.substr(kHeaderBytes, body_size - kHeaderBytes));
    std::uint8_t kind = 0;
    r.get(kind);
    if (kind != kRegressor && kind != kClassifier) fail("unknown model kind " + std::to_string(kind));
    const std::uint8_t expected = kind_of(model);
    // The model passed in fixes the class, since loading fills an existing object and cannot
    // change its type.
    if (kind != expected) {
        throw std::invalid_argument(std::string("vantrel model data holds a ") + kind_name(kind) +
                                    ", which cannot be loaded into a " + kind_name(expected));
    }

    Loaded s;
    for_each_config_field(s.config, [&r](auto& field) { r.get(field); });
    r.get(s.fitted);
    r.get(s.convergence_round);
    r.get(s.last_noise_modulation);
    r.get(s.rho_trace);
    r.get(s.yw_eff_trace);
    r.get(s.base_score);
    read_binner(r, s.binner);
    r.get(s.feature_indices);
    r.get(s.bin_edges);

    // The model-wide parts first: the learners are checked against them.
    if (s.rho_trace.size() != s.yw_eff_trace.size()) fail("the two refit traces differ in length");
    check_binner(s.binner);
    const auto d = static_cast<int>(s.feature_indices.size());
    for (int c = 0; c < d; ++c) {
        // Requiring the identity list makes a column's number the same as its position, so d alone
        // is enough to check the column numbers in learners and tree nodes.
        if (s.feature_indices[static_cast<std::size_t>(c)] != c) fail("the column list is not 0, 1, ..., d-1");
    }
    // A fitted binner needs one edge list per column, both in the binner and in the model. Without
    // one, the model may hold no fitted flag, no columns and no bin edges, and further down no
    // learners.
    if (s.binner.fitted) {
        if (s.binner.edges.size() != s.feature_indices.size() || s.bin_edges.size() != s.feature_indices.size()) {
            fail("binner, bin edges and column list disagree on the number of columns");
        }
        for (std::size_t c = 0; c < s.bin_edges.size(); ++c) {
            if (s.bin_edges[c].size() < 2) fail("bin edges of column " + std::to_string(c) + " are too short");
            check_edges(s.bin_edges[c], "bin edges of column " + std::to_string(c));
        }
    } else if (s.fitted || d != 0 || !s.bin_edges.empty()) {
        fail("a model without a fitted binner holds fitted state");
    }

    // A learner takes at least its flag byte, which gives the bound here; the reads inside each
    // learner check for the rest of its bytes.
    const std::size_t n_learners = r.get_count(1);
    if (n_learners > 0 && !s.binner.fitted) fail("a model without a fitted binner holds learners");
    s.learners.resize(n_learners);
    for (std::size_t i = 0; i < n_learners; ++i) {
        VantrelBase::WeakLearner& learner = s.learners[i];
        std::uint8_t flags = 0;
        r.get(flags);
        // An unknown bit could mean that some part was left out or added, and the bytes after it
        // would then be read as the wrong fields.
        if ((flags & ~kKnownFlags) != 0) fail("learner " + std::to_string(i) + " has unknown flags");
        r.get(learner.learning_rate);
        if ((flags & kSharedColumns) != 0) {
            // Taken from the loaded list and not from the target model, which still holds its old
            // columns at this point.
            learner.feature_indices = s.feature_indices;
        } else {
            r.get(learner.feature_indices);
            check_columns(learner.feature_indices, d, "column list of learner " + std::to_string(i));
        }
        read_tree(r, learner.tree);
        // Checked right after it is read, so an error names this learner and nothing further is
        // read from the data.
        check_tree(learner.tree, d, i);
        if ((flags & kSeededTreeCache) == 0) read_and_check_tree_cache(r, d, i);
    }
    // Bytes left over mean that the layout was read differently from how it was written, even
    // though the checksum matched.
    if (r.remaining() != 0) fail("unexpected bytes after the last learner");

    // Moves only from here on, so the model is never left half-loaded.
    model.config = std::move(s.config);
    model.fitted = s.fitted;
    model.convergence_round_ = s.convergence_round;
    model.last_noise_modulation_ = s.last_noise_modulation;
    model.rho_trace_ = std::move(s.rho_trace);
    model.yw_eff_trace_ = std::move(s.yw_eff_trace);
    model.base_score = s.base_score;
    model.weak_learners = std::move(s.learners);
    // The distances and the binned training rows are not part of the format. They are emptied so
    // that those of an earlier fit do not stay beside the loaded trees.
    model.knn_distances = zolbin::Matrix();
    model.binner = std::move(s.binner);
    model.binned_train = zolbin::BinMatrix();
    model.feature_indices = std::move(s.feature_indices);
    model.bin_edges = std::move(s.bin_edges);
}

}  // namespace vantrel
