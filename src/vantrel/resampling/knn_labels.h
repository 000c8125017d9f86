// Labels for synthetic rows: the inverse-distance-weighted mean of the labels of
// their nearest real rows, searched in whitened space.
#pragma once

#include "vantrel/resampling/spatial_index.h"  // SearchMethod
#include "zolbin/runtime/types.h"

namespace vantrel {

inline constexpr int kKnnNeighbours = 3;           // neighbours per query (fewer when there are fewer references)
inline constexpr int kKnnReferenceCap = 5000;      // larger reference sets are replaced by a fixed subset
inline constexpr Eigen::Index kKnnQueryBlock = 1024;  // queries whose distances are held at once

// Label of every query row: sum(w * y) / sum(w) over its (at most) three nearest reference
// rows, w = 1 / (distance + 1e-10). Among equally distant references the lower row wins.
// More than 5000 references are first replaced by 5000 of them picked by a shuffle seeded
// with the reference count alone, so one reference size always keeps the same positions.
//   Q: m x d queries; R: r x d references (r >= 1); y_ref: r labels. Result: m labels.
//   workspace: distance scratch, kept between calls and reallocated only when the number
//   of entries it must hold (min(m, 1024) x min(r, 5000)) changes; its contents mean nothing.
// Cost: at most m * min(r, 5000) * d multiply-adds. From 1024 references on, a spatial index
// over them (spatial_index.h) skips the references that cannot be among a query's nearest when
// it prunes well enough, as it does in low dimensions; the workspace is then left alone.
// Throws std::invalid_argument when R has no rows, when Q and R differ in column count, or
// when y_ref does not have one label per reference.
[[nodiscard]] zolbin::Vector knn_assign_y(const zolbin::Matrix& Q, const zolbin::Matrix& R,
                                          const zolbin::Vector& y_ref, zolbin::Matrix& workspace);

// knn_assign_y for several label columns at once (y_ref: r x c, result: m x c): one
// neighbour search, each column labelled exactly as knn_assign_y labels it alone.
[[nodiscard]] zolbin::Matrix knn_assign_columns(const zolbin::Matrix& Q, const zolbin::Matrix& R,
                                                const zolbin::Matrix& y_ref, zolbin::Matrix& workspace);

namespace detail {

// knn_assign_y with the scanned queries processed query_block (>= 1) at a time and the
// neighbours found by `method` (any number of references); the result does not depend on
// query_block or method.
[[nodiscard]] zolbin::Vector knn_assign_y_blocked(const zolbin::Matrix& Q, const zolbin::Matrix& R,
                                                  const zolbin::Vector& y_ref, zolbin::Matrix& workspace,
                                                  Eigen::Index query_block,
                                                  SearchMethod method = SearchMethod::automatic);

// knn_assign_columns with the knobs of knn_assign_y_blocked.
[[nodiscard]] zolbin::Matrix knn_assign_columns_blocked(const zolbin::Matrix& Q, const zolbin::Matrix& R,
                                                        const zolbin::Matrix& y_ref, zolbin::Matrix& workspace,
                                                        Eigen::Index query_block,
                                                        SearchMethod method = SearchMethod::automatic);

}  // namespace detail
}  // namespace vantrel
