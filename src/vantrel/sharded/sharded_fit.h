// A direct-mode boosting fit with fixed-point histograms grown from row
// shards (training_shard.h): the fitting process sums the shards' integer
// histograms, works out each larger child as its parent's minus its smaller
// sibling's, chooses every split with the fixed-point split search of the
// in-memory build, settles the leaves from the summed leaf sums and
// assembles the model. The things that are not sums are carried exactly:
// the base score as a chain of left-to-right sums in row order, the
// non-finite-gradient rule as one flag of all shards, and the fixed-point
// exponent from the chunks of the whole row order, the chunks that straddle
// two shards combined from their parts. So the model equals the in-memory
// fit of the rows in the shards' order, bit for bit, for any number of
// shards, any shard sizes and any thread counts.
#pragma once

#include <vector>

#include "vantrel/sharded/training_shard.h"
#include "vantrel/vantrel.h"
#include "zolbin/learner/binner.h"

namespace vantrel {

// Fits `model` (a VantrelRegressor with loss "squared_error" or a two-class
// VantrelClassifier; fixed_point_histograms on, the direct mode) on the rows
// of `shards`, which hold consecutive rows of the whole row order from row 0
// on, in that order, with the bin edges of `binner` (fitted on those rows,
// with the weights as the fit scales them). Rounds with weights, missing
// values and either split strategy grow depth-wise trees. Throws
// std::invalid_argument for a setting the sharded fit does not take
// (max_leaf_nodes, subsample, max_features, interaction_cst, early stopping,
// evaluation sets, other losses), for shards out of order or of another loss,
// and for the inputs the in-memory fit refuses; a failed fit leaves the model
// as it was. The shards keep their codes and scores for the caller.
void fit_from_shards(VantrelBase& model, const zolbin::Binner& binner, const std::vector<TrainingShard*>& shards);

// The fixed-point exponent of the shards' gradients (times their weights)
// or weights over the whole row order, the one fixed_point_exponent gives on
// all rows in one array: the chunks a shard holds whole are bounded on it,
// the parts of the others combined from their largest magnitudes first and
// their integer sums at their chunk's exponent then. Throws
// std::invalid_argument when a value is not finite.
[[nodiscard]] int shard_exponent(const std::vector<TrainingShard*>& shards, ShardValues which);

}  // namespace vantrel
