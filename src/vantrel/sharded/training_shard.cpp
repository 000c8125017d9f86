/*
 * Turns a block of consecutive rows into partial results that a fitting process can combine with
 * those of other shards. After code and start_scores, a round runs compute_gradients, magnitudes,
 * bounds and start_tree, then fill, stage and commit while the tree grows, then leaf_sums and
 * add_tree. The two bound calls cut the rows at the chunk borders of the whole row order, so
 * neighbouring shards can describe parts of the same chunk. During growth a node is a contiguous
 * range of partition_, looked up by id in nodes_. leaf_sums leaves a leaf id per row, which
 * add_tree uses up to move the scores that the next gradients read.
 */
#include "vantrel/sharded/training_shard.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "vantrel/vantrel.h"
#include "zolbin/learner/split_search.h"
#include "zolbin/runtime/parallel.h"

namespace vantrel {

namespace {

using zolbin::kFixedPointChunk;
using zolbin::cutoffs::kScoreRows;


// Rows of a shard's node below which one thread fills its histograms.
constexpr std::size_t kFillBlockRows = 4096;

// The chunks of the whole row order that rows [a, b) hold whole: [first, last).
struct ChunkSpan {
    std::size_t first, last;
};

// Rounds the start up and the end down to chunk borders. With chunks of 100 rows, [250, 620) gives
// first 3 and last 6, so chunks 3, 4 and 5. A range inside one chunk, such as [120, 180), gives
// first 2 and last 1, which is turned into the empty span {2, 2} so that last - first cannot wrap
// around.
ChunkSpan interior_chunks(std::size_t a, std::size_t b) {
    const std::size_t first = (a + kFixedPointChunk - 1) / kFixedPointChunk;
    const std::size_t last = b / kFixedPointChunk;
    return last > first ? ChunkSpan{first, last} : ChunkSpan{first, first};
}

// The magnitude bounds of the whole chunks that rows [a, b) of the row order
// hold, for the shard's values v (and weights w, or null) of those rows.
std::vector<zolbin::ExponentBound::Chunk> interior_bounds(const double* v, const double* w, std::size_t a,
                                                          std::size_t b) {
    const ChunkSpan span = interior_chunks(a, b);
    if (span.last <= span.first) return {};
    // Skips the rows before the first whole chunk, so that the bound's own chunk 0 starts on a
    // border of the whole row order. With chunks of 100 rows and a = 250 this is 50. Without it
    // the chunks would be cut at the shard's start and the result would depend on the sharding.
    const std::size_t off = span.first * kFixedPointChunk - a;
    zolbin::ExponentBound bound(v + off, w != nullptr ? w + off : nullptr, (span.last - span.first) * kFixedPointChunk);
    bound.bound_chunks(0, bound.n_chunks());
    return bound.chunks();
}

// The local row ranges of the chunks rows [a, b) hold only part of.
std::vector<std::pair<std::size_t, std::size_t>> piece_ranges(std::size_t a, std::size_t b,
                                                              std::vector<std::int64_t>* chunks = nullptr) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    // Needs b > a, since b - 1 would wrap at b = 0; the constructor's refusal of empty shards
    // ensures it. With chunks of 100 rows, [250, 620) yields local ranges [0, 50) of chunk 2 and
    // [350, 370) of chunk 6. A shard inside one chunk yields a single piece with all its rows, and
    // a short chunk at the end of the row order counts as a piece too.
    for (std::size_t c = a / kFixedPointChunk; c <= (b - 1) / kFixedPointChunk; ++c) {
        const std::size_t from = c * kFixedPointChunk, to = from + kFixedPointChunk;
        if (from >= a && to <= b) continue;
        out.emplace_back(std::max(a, from) - a, std::min(b, to) - a);
        if (chunks != nullptr) chunks->push_back(static_cast<std::int64_t>(c));
    }
    return out;
}

}  // namespace

TrainingShard::TrainingShard(zolbin::Matrix X, zolbin::Vector y, zolbin::Vector w, std::int64_t first_row,
                             ShardLoss loss, int n_threads)
    : X_(std::move(X)), y_(std::move(y)), w_(std::move(w)), first_row_(first_row), loss_(loss),
      n_threads_(std::max(n_threads, 1)) {
    if (X_.rows() == 0) throw std::invalid_argument("a shard needs at least one row");
    if (first_row_ < 0) throw std::invalid_argument("a shard's first row must be >= 0");
    if (y_.size() != X_.rows()) {
        throw std::invalid_argument("y has " + std::to_string(y_.size()) + " entries but the shard has " +
                                    std::to_string(X_.rows()) + " rows");
    }
    if (w_.size() > 0) {
        if (w_.size() != X_.rows()) {
            throw std::invalid_argument("sample_weight has " + std::to_string(w_.size()) +
                                        " entries but the shard has " + std::to_string(X_.rows()) + " rows");
        }
        if (!w_.allFinite() || (w_.array() < 0.0).any()) {
            throw std::invalid_argument("sample_weight must be finite and >= 0");
        }
    }
    // NaN passes as a missing value and only infinity is refused. The slower search for infinity
    // runs only if something in X is not finite.
    if (!X_.allFinite() && X_.array().isInf().any()) throw std::invalid_argument("X contains infinity");
    if (loss_ == ShardLoss::logistic) {
        for (Eigen::Index i = 0; i < y_.size(); ++i) {
            // Non-finite labels pass this test and surface later as non-finite gradients, which
            // compute_gradients reports.
            if (std::isfinite(y_[i]) && y_[i] != 0.0 && y_[i] != 1.0) {
                throw std::invalid_argument("a fit from row shards takes the labels 0 and 1");
            }
        }
    }
}

// Skips NaN and infinite targets, and returns 0 when no target is finite, which is neutral in a
// maximum over shards.
double TrainingShard::largest_target() const {
    double largest = 0.0;
    for (Eigen::Index i = 0; i < y_.size(); ++i) {
        if (std::isfinite(y_[i])) largest = std::max(largest, std::abs(y_[i]));
    }
    return largest;
}

void TrainingShard::scale_targets(double scale) {
    if (scale != 1.0) y_ = y_ / scale;
}

double TrainingShard::largest_weight() const { return w_.size() > 0 ? w_.maxCoeff() : 0.0; }

WeightShape TrainingShard::scale_weights(int top) {
    // As the fit's weights: decided on the exponents, scaled without rounding.
    constexpr int kLowest = DBL_MIN_EXP - 1;
    WeightShape shape;
    for (Eigen::Index i = 0; i < w_.size(); ++i) {
        const double v = w_[i];
        // The exponent test keeps the result a normal number, so ldexp only shifts the exponent
        // and loses no bits: with top = 3, a weight of 12 becomes exactly 1.5. Testing v > 0 first
        // keeps zero away from ilogb, whose extreme negative result could overflow when top is
        // subtracted.
        w_[i] = v > 0.0 && std::ilogb(v) - top >= kLowest ? std::ldexp(v, -top) : 0.0;
        // w_[0] is already scaled when later weights are compared with it, because the loop
        // rewrites it first.
        shape.all_equal = shape.all_equal && w_[i] == w_[0];
    }
    // The first weight goes back with the flag because equality within each shard does not show
    // that two shards hold the same value.
    shape.first = w_.size() > 0 ? w_[0] : 0.0;
    return shape;
}

// Also switches weighted() to false, and with it the slot type and lanes() from 3 to 2, so all
// shards have to drop their weights together and before a tree is started.
void TrainingShard::drop_weights() { w_ = zolbin::Vector(); }

void TrainingShard::code(const zolbin::Binner& binner, const std::vector<int>& columns, std::size_t width) {
    codes_ = binner.transform(X_, n_threads_);
    columns_.assign(columns.begin(), columns.end());
    width_ = width;
    // Worked out once here and handed to each later fill; with no columns there is nothing to
    // check.
    codes_fit_ = columns_.empty() || zolbin::codes_fit_histogram(codes_, binner.n_bins, n_threads_);
}

// Continues the caller's running sums row by row, on one thread, because floating-point addition
// depends on grouping. For targets 0.1 | 0.2, 0.3 in two shards the chain gives
// 0.6000000000000001, while adding the second shard's subtotal 0.5 to 0.1 gives 0.6. Shards must
// therefore be visited in row order. Without weights the second loop is empty and the weighted
// sums pass through unchanged.
BaseSums TrainingShard::add_base_sums(BaseSums running) const {
    for (Eigen::Index i = 0; i < y_.size(); ++i) running.sum += y_[i];
    for (Eigen::Index i = 0; i < w_.size(); ++i) {
        running.weighted_sum += w_[i] * y_[i];
        running.weight += w_[i];
    }
    running.rows += y_.size();
    return running;
}

void TrainingShard::start_scores(double base) { F_ = zolbin::Vector::Constant(y_.size(), base); }

bool TrainingShard::compute_gradients() {
    g_.resize(y_.size());
    zolbin::parallel_for_rows(n_threads_, y_.size(), zolbin::cutoffs::kLossRows,
                              [&](std::int64_t begin, std::int64_t end) {
                                  for (Eigen::Index i = begin; i < end; ++i) {
                                      g_[i] = loss_ == ShardLoss::logistic ? y_[i] - sigmoid(F_[i]) : y_[i] - F_[i];
                                  }
                              });
    bool non_finite = false;
    // A finite value minus itself is 0, while infinity and NaN both give NaN, so one test catches
    // both.
    for (Eigen::Index i = 0; i < g_.size(); ++i) non_finite |= std::isnan(g_[i] - g_[i]);
    return non_finite;
}

void TrainingShard::zero_gradients() { g_.setZero(); }

const double* TrainingShard::values_of(ShardValues which) const {
    return which == ShardValues::gradients ? g_.data() : w_.data();
}

// Null when the weights themselves are measured, so that they are not multiplied by themselves.
const double* TrainingShard::weights_of(ShardValues which) const {
    return which == ShardValues::gradients && weighted() ? w_.data() : nullptr;
}

// First pass of the exponent search. Whole chunks are reduced to one maximum, but each piece is
// reported with its chunk number in the whole row order, so that parts of one chunk held by
// different shards can be matched. The finite flag covers both kinds.
ShardMagnitudes TrainingShard::magnitudes(ShardValues which) const {
    const auto a = static_cast<std::size_t>(first_row_), b = a + static_cast<std::size_t>(rows());
    const double* v = values_of(which);
    const double* w = weights_of(which);
    ShardMagnitudes out;
    for (const auto& c : interior_bounds(v, w, a, b)) {
        out.interior_largest = std::max(out.interior_largest, c.largest);
        out.finite = out.finite && c.finite;
    }
    std::vector<std::int64_t> chunks;
    const auto ranges = piece_ranges(a, b, &chunks);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const auto c = zolbin::chunk_largest(v, w, ranges[i].first, ranges[i].second);
        out.pieces.push_back(MagnitudePiece{chunks[i], c.largest, c.finite});
        out.finite = out.finite && c.finite;
    }
    return out;
}

// Second pass, which reads the same gradients and weights as magnitudes did, so neither may change
// between the two calls. Bounds of whole chunks are rescaled from their own exponents to the
// common e0 and summed. Pieces stay separate, each at the exponent given for its chunk, because
// they have to be joined with the other shards' parts first.
ShardBounds TrainingShard::bounds(ShardValues which, int e0, const std::vector<int>& piece_exponents) const {
    const auto a = static_cast<std::size_t>(first_row_), b = a + static_cast<std::size_t>(rows());
    const double* v = values_of(which);
    const double* w = weights_of(which);
    ShardBounds out;
    for (const auto& c : interior_bounds(v, w, a, b)) {
        out.interior += zolbin::scaled_chunk_bound(c.bound, c.exponent, e0);
    }
    const auto ranges = piece_ranges(a, b);
    // piece_ranges depends only on the shard's row range, so exponent i belongs to piece i as
    // magnitudes listed it.
    if (piece_exponents.size() != ranges.size()) throw std::invalid_argument("one exponent per piece of a chunk");
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        // INT_MIN marks a chunk that adds nothing to the bound, and its rows are not read.
        out.pieces.push_back(piece_exponents[i] == INT_MIN ? 0
                                                           : zolbin::chunk_bound_at(v, w, ranges[i].first,
                                                                                    ranges[i].second,
                                                                                    piece_exponents[i]));
    }
    return out;
}

// The exponents have to be set before the rows are quantised, and have to be the same on all
// shards, or their integer sums would be in different units and could not be added.
void TrainingShard::start_tree(int grad_exponent, int hess_exponent) {
    zolbin::prepare_targets(g_, weighted() ? w_.data() : nullptr, targets_);
    targets_.grad_exponent = grad_exponent;
    targets_.hess_exponent = hess_exponent;
    zolbin::parallel_for_rows(n_threads_, y_.size(), kScoreRows, [&](std::int64_t begin, std::int64_t end) {
        targets_.quantise_range(static_cast<std::size_t>(begin), static_cast<std::size_t>(end));
    });
    partition_.reset(static_cast<std::size_t>(rows()), n_threads_);
    nodes_.assign(1, Range{0, static_cast<std::size_t>(rows())});
    // Drops splits left staged by an abandoned tree, which would otherwise make the next stage
    // call throw.
    staged_splits_.clear();
    staged_.clear();
}

// An id inside nodes_ that no split has assigned passes the check and gives an empty range. The
// reference points into nodes_, so it does not survive a resize.
const TrainingShard::Range& TrainingShard::range_of(int node) const {
    if (node < 0 || static_cast<std::size_t>(node) >= nodes_.size()) {
        throw std::invalid_argument("node " + std::to_string(node) + " is not a node of the shard's tree");
    }
    return nodes_[static_cast<std::size_t>(node)];
}

template <class Slot>
void TrainingShard::fill_node(const Range& r, std::int64_t* out) const {
    const std::size_t n_slots = columns_.size() * width_;
    const zolbin::FixedFillColumns cols{codes_.data(), static_cast<std::size_t>(codes_.cols()), columns_.data(),
                                        columns_.size(), width_, codes_fit_};
    const std::size_t count = r.end - r.begin;
    // One block per full kFillBlockRows rows, at most one per thread and at least one. With 8
    // threads, 10000 rows give 2 blocks and 3000 rows give 1.
    const int blocks =
        static_cast<int>(std::max<std::size_t>(1, std::min<std::size_t>(static_cast<std::size_t>(n_threads_),
                                                                       count / kFillBlockRows)));
    // Integer sums: the blocks add to the same histograms in any order.
    std::vector<Slot> sums(static_cast<std::size_t>(blocks) * n_slots);
    const auto block = [&](int k) {
        // Block k ends where block k + 1 begins, so no row is lost or counted twice: 12289 rows in
        // 3 blocks split at 4096 and 8192.
        const std::size_t from = count * static_cast<std::size_t>(k) / static_cast<std::size_t>(blocks);
        const std::size_t to = count * static_cast<std::size_t>(k + 1) / static_cast<std::size_t>(blocks);
        zolbin::add_fixed_rows(partition_.rows(r.begin) + from, to - from, cols, targets_,
                               sums.data() + static_cast<std::size_t>(k) * n_slots);
    };
    if (blocks == 1) {
        block(0);
    } else {
        zolbin::parallel_for(blocks, blocks, block);
    }
    for (int k = 1; k < blocks; ++k) {
        zolbin::add_histograms(sums.data() + static_cast<std::size_t>(k) * n_slots, n_slots, sums.data());
    }
    slots_to_lanes(sums.data(), n_slots, out);
}

// Node i starts at i * per_node, in the order asked. With 3 columns of 256 slots and weights,
// per_node is 3 * 256 * 3 = 2304. A node without rows in this shard keeps its zeros, so the
// shards' answers have equal length and add up lane by lane.
std::vector<std::int64_t> TrainingShard::fill(const std::vector<int>& nodes) const {
    const std::size_t per_node = columns_.size() * width_ * lanes();
    std::vector<std::int64_t> out(nodes.size() * per_node, 0);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Range& r = range_of(nodes[i]);
        if (weighted()) {
            fill_node<zolbin::FixedWeightedSlot>(r, out.data() + i * per_node);
        } else {
            fill_node<zolbin::FixedSlot>(r, out.data() + i * per_node);
        }
    }
    return out;
}

std::vector<SideCounts> TrainingShard::stage(const std::vector<NodeSplit>& splits) {
    if (!staged_splits_.empty()) throw std::logic_error("the shard's staged splits are not committed");
    std::vector<SideCounts> counts;
    for (const NodeSplit& s : splits) {
        const Range r = range_of(s.node);
        if (s.feature < 0 || s.feature >= X_.cols()) throw std::invalid_argument("a split's feature is not a column");
        // Rows are routed by their raw values against the threshold, not by the bin codes the
        // histograms use. nodes_ stays as it is until commit, so a split can still be turned down
        // once the counts of all shards are known.
        staged_.push_back(partition_.stage_split(r.begin, r.end, X_.col(s.feature).data(), s.threshold,
                                                 s.missing_left));
        counts.push_back(SideCounts{static_cast<std::int64_t>(staged_.back().n_left),
                                    static_cast<std::int64_t>(staged_.back().n_right)});
    }
    staged_splits_ = splits;
    return counts;
}

void TrainingShard::commit(const std::vector<int>& left_ids) {
    if (left_ids.size() != staged_splits_.size()) throw std::invalid_argument("one child id per staged split");
    for (std::size_t i = 0; i < left_ids.size(); ++i) {
        // A negative id turns the split down: the node keeps its range and its rows.
        if (left_ids[i] < 0) continue;
        // A copy, because the resize below may move nodes_ and leave a reference dangling.
        const Range r = range_of(staged_splits_[i].node);
        partition_.commit_split(staged_[i]);
        const auto left = static_cast<std::size_t>(left_ids[i]);
        if (nodes_.size() < left + 2) nodes_.resize(left + 2);
        // The left child takes the front of the parent's range. For a parent [100, 500) with 150
        // rows going left and left id 5, node 5 becomes [100, 250) and node 6 [250, 500).
        nodes_[left] = Range{r.begin, r.begin + staged_[i].n_left};
        nodes_[left + 1] = Range{r.begin + staged_[i].n_left, r.end};
    }
    staged_splits_.clear();
    staged_.clear();
}

std::vector<std::int64_t> TrainingShard::leaf_sums(const std::vector<int>& leaves) {
    const std::size_t k = lanes();
    std::vector<std::int64_t> out(leaves.size() * k, 0);
    // Rows that no listed leaf covers keep -1, which add_tree refuses.
    leaf_ids_.assign(static_cast<std::size_t>(rows()), -1);
    for (std::size_t l = 0; l < leaves.size(); ++l) {
        const Range& r = range_of(leaves[l]);
        const int* rows = partition_.rows(r.begin);
        if (weighted()) {
            zolbin::FixedWeightedSlot s;
            zolbin::row_totals(rows, r.end - r.begin, targets_, s);
            slots_to_lanes(&s, 1, out.data() + l * k);
        } else {
            zolbin::FixedSlot s;
            zolbin::row_totals(rows, r.end - r.begin, targets_, s);
            slots_to_lanes(&s, 1, out.data() + l * k);
        }
        // Stores the leaf's position in the list, not its node id, so add_tree needs its values in
        // the same order.
        for (std::size_t i = r.begin; i < r.end; ++i) leaf_ids_[static_cast<std::size_t>(rows[i - r.begin])] = static_cast<int>(l);
    }
    return out;
}

void TrainingShard::add_tree(const std::vector<double>& leaf_values, double learning_rate) {
    if (leaf_ids_.size() != static_cast<std::size_t>(rows())) throw std::logic_error("the shard's leaves are not summed");
    // Checks all ids before a score changes, so a throw here leaves F_ as it was.
    for (const int id : leaf_ids_) {
        if (id < 0 || static_cast<std::size_t>(id) >= leaf_values.size()) {
            throw std::invalid_argument("a leaf of the shard has no value");
        }
    }
    zolbin::parallel_for_rows(n_threads_, F_.size(), kScoreRows, [&](std::int64_t begin, std::int64_t end) {
        for (Eigen::Index i = begin; i < end; ++i) {
            F_[i] += learning_rate * leaf_values[static_cast<std::size_t>(leaf_ids_[static_cast<std::size_t>(i)])];
        }
    });
    // A second add_tree without a new leaf_sums now fails the size check instead of adding the
    // tree twice.
    leaf_ids_.clear();
}

}  // namespace vantrel
