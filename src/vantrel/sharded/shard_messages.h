// What the rows' holders (shards) and the fitting process exchange while a
// tree grows from row shards: plain records of numbers, so that a channel
// between processes can carry them as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantrel {

// A shard's running sums for the base score, passed from shard to shard in
// row order so that they are the left-to-right sums of the whole row order.
struct BaseSums {
    double sum = 0.0;           // of the targets
    double weighted_sum = 0.0;  // of weight times target (weighted fits)
    double weight = 0.0;        // of the weights (weighted fits)
    std::int64_t rows = 0;
};

// What a shard's weights are once divided by the fit's power of two.
struct WeightShape {
    bool all_equal = true;  // every scaled weight of the shard is `first`
    double first = 0.0;
};

// A chunk of the fixed-point magnitude bound that the shard holds only part
// of: its index in the whole row order and the largest |v| of the part.
struct MagnitudePiece {
    std::int64_t chunk = 0;
    double largest = 0.0;
    bool finite = true;
};

// A shard's share of the magnitude bound of one array of values: the largest
// |v| over the chunks it holds whole, and its parts of the others (at most
// two: the chunks its first and its last row lie in).
struct ShardMagnitudes {
    double interior_largest = 0.0;
    bool finite = true;
    std::vector<MagnitudePiece> pieces;
};

// The second half of the bound: the interior chunks' bounds scaled to the
// exponent of the largest magnitude of all rows, summed, and each part's
// integer sum at the exponent of its chunk (0 for a chunk whose values are
// all 0).
struct ShardBounds {
    std::uint64_t interior = 0;
    std::vector<std::uint64_t> pieces;
};

// A split to stage at a node of the shard: rows whose value in `feature` is
// at most `threshold` go left (missing values as `missing_left` says).
struct NodeSplit {
    int node = 0;
    int feature = 0;
    double threshold = 0.0;
    bool missing_left = false;
};

// The rows a staged split sends to each side.
struct SideCounts {
    std::int64_t left = 0;
    std::int64_t right = 0;
};

}  // namespace vantrel
