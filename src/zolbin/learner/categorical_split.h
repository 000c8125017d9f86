// Splits on categorical columns: each category seen at fit has a bin of its
// own, and a split sends a set of categories left, found by ordering a node's
// categories by their mean target and scanning the prefixes of that order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zolbin/config.h"
#include "zolbin/learner/split_gain.h"
#include "zolbin/runtime/types.h"

namespace zolbin {

// Most categories a column may have: bins 0 .. 254 hold them and bin 255 the
// missing values (NaN) and codes not seen at fit.
inline constexpr int kMaxCategories = 255;
inline constexpr std::uint8_t kCategoryMissingBin = 255;

// A set of category bins, one bit per bin.
using CategoryBins = std::array<std::uint64_t, 4>;

[[nodiscard]] inline bool has_bin(const CategoryBins& set, unsigned bin) {
    return ((set[bin >> 6U] >> (bin & 63U)) & 1U) != 0;
}
inline void add_bin(CategoryBins& set, unsigned bin) { set[bin >> 6U] |= std::uint64_t{1} << (bin & 63U); }

// The categorical columns of a tree build.
struct CategoricalColumns {
    std::vector<int> features;               // columns of X
    std::vector<int> code_columns;           // column of Xb holding each feature's category bins
    std::vector<std::vector<double>> codes;  // per feature, ascending codes seen at fit; bin b holds codes[b]
};

struct CategoricalSplitResult {
    bool found = false;
    int feature = -1;  // column of X
    double gain = -1.0;
    bool missing_left = false;  // rows in the missing bin go left
    CategoryBins left{};        // category bins sent left; never the missing bin
};

// Best (or, with `random`, a drawn) categorical split over rows[0 .. count-1].
// Per feature the node's categories are sorted by mean target (weighted sum
// over weight, 0 for a weight of 0; ties by bin), and every proper prefix of
// that order is a candidate left set. The rows in the missing bin are scored
// on both sides as the continuous search does (the higher gain wins, ties go
// right), and with some of them one more candidate sends every category left
// and only them right. Candidates must leave min_samples_leaf rows on each
// side, and with `rule`, the weight its min_child_weight asks for; `rule`
// scores them. `random` draws one valid candidate per feature from an
// IndexLcg seeded by `seed`. `weights` (one per row of y, or null) weight the
// targets; sums run in row order. The first feature wins ties. For squared error the
// best prefix is the best of all subsets (Fisher, 1958) when min_samples_leaf
// does not bind. `allowed` (null: every column) holds a flag per column of
// X; a feature whose flag is 0 is passed by, without a draw.
// Cost: count x features + categories log categories.
[[nodiscard]] CategoricalSplitResult search_categorical_split(const int* rows, std::size_t count,
                                                              const BinMatrix& Xb, const CategoricalColumns& columns,
                                                              const Vector& y, int min_samples_leaf,
                                                              SplitStrategy strategy, std::uint64_t seed,
                                                              const double* weights = nullptr,
                                                              const GainRule& rule = {},
                                                              const std::uint8_t* allowed = nullptr);

}  // namespace zolbin
