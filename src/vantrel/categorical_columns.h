// Categorical columns of a fit: the checks of their codes, the category map
// (each column's codes seen at fit, ascending, one bin each), the bin codes
// the trees read, and what the geometry model of the resampling mode sees.
//
// The geometry model (whitening, partition targets and tree, reduction,
// noise estimate, nearest-neighbour labels) sees the numeric columns only: a
// category code is a name, not a position, so a distance or a variance over
// codes would invent an order and a scale the data does not have. Kept rows
// keep their own categories; a synthetic row draws each category from the
// frequencies (missing included) of the training rows of the partition its
// numeric part falls in, so categories that go with a region of the numeric
// space stay there, and takes its label from its nearest kept rows (in the
// whitened numeric columns) among those with the same categories, so a
// target that depends on the categories is not averaged across them (the
// optional synthetic-label corrections are then not applied). When every
// column is categorical there is no geometry to model, and the trees are
// grown on the rows themselves, as in direct mode.
#pragma once

#include <vector>

#include "zolbin/learner/categorical_split.h"
#include "zolbin/geometry/expander.h"
#include "zolbin/runtime/types.h"

namespace vantrel {

// The category map of the columns `features` of X (n x d): for each listed
// column the distinct codes of its non-NaN cells, ascending. Throws
// std::invalid_argument for a column outside X, a column listed twice, a code
// that is not an integer in [0, 2^31 - 1] (negative, fractional or infinite),
// and a column with more than 255 categories (the message gives the count and
// suggests an encoding). Cost: one sort per listed column.
[[nodiscard]] zolbin::CategoricalColumns learn_categories(const zolbin::Matrix& X, const std::vector<int>& features);

// Writes the category bin of every cell of the listed columns of X into the
// same columns of Xb (n x d): the code's index in the map, or
// zolbin::kCategoryMissingBin for NaN and for a code not seen at fit.
void code_categories(const zolbin::CategoricalColumns& columns, const zolbin::Matrix& X, zolbin::BinMatrix& Xb);

// Ascending columns 0 .. d-1 that are not categorical.
[[nodiscard]] std::vector<int> numeric_columns(int d, const zolbin::CategoricalColumns& columns);

// Labels of the query rows (whitened numeric cells Z_q, categories keys_q,
// one row each) as knn_assign_y gives them, each from the reference rows
// (Z_ref, keys_ref, labels y_ref) whose categories equal its own, or from
// every reference row when none does. With w_ref (one weight per reference)
// a label is the weighted mean sum(a w y) / sum(a w) over the neighbours, a
// their distance weights (0 when that mass is 0). Groups of equal categories
// are labelled in ascending order of their categories: the result does not
// depend on the row order of the groups. Cost: one labelling per group.
[[nodiscard]] zolbin::Vector same_category_labels(const zolbin::Matrix& Z_q, const zolbin::Matrix& keys_q,
                                                  const zolbin::Matrix& Z_ref, const zolbin::Matrix& keys_ref,
                                                  const zolbin::Vector& y_ref, const zolbin::Vector* w_ref,
                                                  zolbin::Matrix& workspace);

// Category draws for synthetic rows of the resampling mode: per-partition
// frequencies of every categorical column's bins, learned from the training
// rows and their partitions.
class CategorySampler {
public:
    // Learns the frequencies from the training rows X (all columns) and the
    // partition of each row, partition_ids (non-negative, one per row).
    void fit(const zolbin::CategoricalColumns& columns, const zolbin::Matrix& X,
             const zolbin::IntVector& partition_ids);

    // Writes drawn categories into the categorical columns of `rows`, whose
    // partitions are `partition_ids` (one per row; a partition without
    // training rows draws NaN). Row order within a partition and `seed` fix
    // the draws.
    void draw(const zolbin::IntVector& partition_ids, int seed, zolbin::Matrix& rows) const;

private:
    zolbin::CategoricalColumns columns_;
    zolbin::Expander expander_;
};

}  // namespace vantrel
