// The searches of one tree's nodes: a node's histograms filled from its rows,
// its split chosen from them (continuous, binary or categorical), the
// features a derived node must fill exactly, and its split staged in the row
// partition. Every level mode of the grower searches through it.
// Its continuous features are those of the build with a candidate threshold:
// columns without one (such as categorical columns, which reach the grower
// with no edges) are passed by the scan whatever their histograms, so their
// histograms are never filled.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "zolbin/learner/categorical_split.h"
#include "zolbin/learner/monotone_bounds.h"
#include "zolbin/learner/node_features.h"
#include "zolbin/learner/node_records.h"
#include "zolbin/learner/row_partition.h"
#include "zolbin/learner/split_search.h"
#include "zolbin/learner/tree_grower.h"
#include "zolbin/runtime/types.h"

namespace zolbin {

class NodeSearch {
public:
    // The inputs of grow_tree, checked by it; min_leaf >= 1, weights one per
    // row or null, categorical null or holding at least one column. Each
    // node's choice uses only the columns `node_features` (null: every
    // column) allows it, under the monotone rule `bounds` (null: none) gives it.
    NodeSearch(const Matrix& X, const BinMatrix& Xb, const std::vector<int>& continuous_features,
               const std::vector<Vector>& edges, const std::vector<int>& binary_features, const Vector& y,
               const GrowerParams& params, int min_leaf, const double* weights,
               const CategoricalColumns* categorical, const NodeFeatures* node_features = nullptr,
               const NodeBounds* bounds = nullptr);
    NodeSearch(const NodeSearch&) = delete;
    NodeSearch& operator=(const NodeSearch&) = delete;

    // Continuous features whose histograms a node fills, and the slots of one
    // feature's histogram and of one node's.
    [[nodiscard]] std::size_t n_features() const { return features_->size(); }
    [[nodiscard]] std::size_t width() const { return width_; }
    [[nodiscard]] std::size_t node_slots() const { return features_->size() * width_; }
    // Passes over a node's rows its choice makes beside the histograms: one
    // per binary or categorical column.
    [[nodiscard]] std::size_t row_columns() const { return row_columns_; }
    [[nodiscard]] const GrowerParams& params() const { return params_; }
    [[nodiscard]] bool weighted() const { return weights_ != nullptr; }
    // The searched continuous features, their edges, the Xb column of
    // feature f and whether every code of Xb has a slot.
    [[nodiscard]] const std::vector<int>& features() const { return *features_; }
    [[nodiscard]] const std::vector<Vector>& edges() const { return *edges_; }
    [[nodiscard]] std::size_t column(std::size_t f) const { return columns_.empty() ? f : columns_[f]; }
    [[nodiscard]] const BinMatrix& codes() const { return Xb_; }
    [[nodiscard]] bool codes_fit() const { return codes_fit_; }
    [[nodiscard]] int min_leaf() const { return min_leaf_; }
    [[nodiscard]] const GainRule& gain_rule() const { return rule_; }
    // The flags of the columns e's choice may use (one per column of X), or
    // null for every column.
    [[nodiscard]] const std::uint8_t* allowed(const NodeEntry& e) const;
    // The monotone rule of e's choice, or null without constraints.
    [[nodiscard]] const MonotoneRule* monotone(const NodeEntry& e) const;

    // Whether the node is large and shallow enough to be searched at all.
    [[nodiscard]] bool may_split(const NodeEntry& e) const;
    // Whether a split leaves enough rows on both sides to be made, and with a
    // least side weight, enough weight: the sides' weights as stage() sums
    // them (their row counts when unweighted). The split search applies the
    // same tests to its histograms, but rows whose value equals a threshold
    // lie in the bin above it and are sent left.
    [[nodiscard]] bool sides_hold(std::size_t n_left, std::size_t n_right, double weight_left,
                                  double weight_right) const;

    // Fills the histograms of features [f_begin, f_end) (positions among
    // n_features()) of the rows into hist (the slots of f_begin first), and
    // their totals when asked (non-null).
    void fill_rows(const int* rows, std::size_t count, std::size_t f_begin, std::size_t f_end, HistogramSlot* hist,
                   HistogramSlot* totals) const;

    // The best split of e's rows from its filled histograms (null when there
    // are no continuous features) and their totals (null: summed here), over
    // continuous and binary columns alike (ties keep the continuous split), or
    // the categorical split when its gain is strictly higher; none when that
    // gain does not exceed a positive min_split_gain.
    [[nodiscard]] NodeChoice choose(const NodeEntry& e, const int* rows, const HistogramSlot* hist,
                                    const HistogramSlot* totals) const;

    // choose() with the continuous split `cont` found elsewhere (as from
    // fixed-point histograms): the binary and categorical searches sum their
    // own rows.
    [[nodiscard]] NodeChoice choose_with(const NodeEntry& e, const int* rows, const SplitResult& cont) const;

    // choose() after filling e's histograms into `hist` (resized as needed).
    [[nodiscard]] NodeChoice search(const NodeEntry& e, const int* rows, std::vector<HistogramSlot>& hist) const;

    // Runs of consecutive features whose exact histograms a derived node
    // needs: those whose gain could reach the best gain some feature is sure
    // to give, given histograms off by `slack` and totals off by
    // `totals_slack` (bound_continuous_split, with the tree's masses).
    [[nodiscard]] std::vector<std::pair<std::size_t, std::size_t>> features_to_refill(
        const NodeEntry& e, const HistogramSlot* hist, const HistogramSlot& totals, double slack, double totals_slack,
        double mass_sum, double mass_sq) const;

    // The split of e's rows by `choice`, staged in the partition, with the
    // weights of its sides when the build asks for a least side weight of
    // weighted rows (summed in row order over each of the staging_parts of
    // e's range, then over the parts; a part of a node is one such part).
    RowPartition::StagedSplit stage(const NodeEntry& e, const NodeChoice& choice, RowPartition& partition) const;

    // The category sets of a categorical choice, in the stored form of a tree.
    [[nodiscard]] CategorySplit category_sets(const CategoricalSplitResult& cat) const;

private:
    // The choice between `cont` and the binary and categorical splits of e's rows.
    [[nodiscard]] NodeChoice combine(const NodeEntry& e, const int* rows, const SplitResult& cont,
                                     const HistogramSlot* totals) const;
    // Position of a categorical feature in the categorical columns.
    [[nodiscard]] std::size_t category_position(int feature) const;
    // Sums the weights of the rows `split` sends to each side of e's range.
    void weigh_sides(const NodeEntry& e, const RowPartition& partition, RowPartition::StagedSplit& split) const;
    // fill_rows over the consecutive Xb columns [c_begin, c_end).
    void fill_columns(const int* rows, std::size_t count, std::size_t c_begin, std::size_t c_end, HistogramSlot* hist,
                      HistogramSlot* totals, bool consecutive) const;

    const Matrix& X_;
    const BinMatrix& Xb_;
    // The searched continuous features, their edges and their Xb columns:
    // the build's own lists when every column has a candidate threshold,
    // else the kept entries of them.
    const std::vector<int>* features_;
    const std::vector<Vector>* edges_;
    std::vector<int> kept_features_;
    std::vector<Vector> kept_edges_;
    std::vector<std::size_t> columns_;  // empty: feature i is column i
    const std::vector<int>& binary_;
    const Vector& y_;
    const GrowerParams& params_;
    GainRule rule_;
    int min_leaf_;
    const double* weights_;
    const CategoricalColumns* categorical_;
    const NodeFeatures* node_features_;
    const NodeBounds* bounds_;
    std::size_t width_;
    std::size_t row_columns_;
    bool codes_fit_;
};

}  // namespace zolbin
