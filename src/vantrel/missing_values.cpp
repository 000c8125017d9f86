/*
 * Treats NaN as the mark of a missing value, and provides the steps for building synthetic rows
 * from incomplete data. Gaps can be filled with column medians so that distances stay defined,
 * rows fit to lend labels are selected, and NaN can be put back afterwards. The list from
 * unobserved_columns links the last two steps: such columns do not disqualify a source row, and
 * mark_missing can blank them again.
 */
#include "vantrel/missing_values.h"

#include <cmath>
#include <limits>
#include <vector>

#include "zolbin/runtime/statistics.h"

namespace vantrel {

bool has_missing(const zolbin::Matrix& X) { return X.hasNaN(); }

zolbin::Matrix fill_missing_with_medians(const zolbin::Matrix& X) {
    zolbin::Matrix filled = X;
    std::vector<double> observed;
    for (Eigen::Index c = 0; c < X.cols(); ++c) {
        auto col = filled.col(c);
        if (!col.hasNaN()) continue;
        observed.clear();
        for (Eigen::Index r = 0; r < X.rows(); ++r) {
            if (!std::isnan(col[r])) observed.push_back(col[r]);
        }
        // A column with no observed value has no median and becomes constant 0, which adds nothing
        // to distances between filled rows.
        const double fill = observed.empty() ? 0.0 : zolbin::upper_median(observed);
        for (Eigen::Index r = 0; r < X.rows(); ++r) {
            if (std::isnan(col[r])) col[r] = fill;
        }
    }
    return filled;
}

std::vector<int> unobserved_columns(const zolbin::Matrix& X) {
    std::vector<int> columns;
    for (Eigen::Index c = 0; c < X.cols(); ++c) {
        Eigen::Index r = 0;
        while (r < X.rows() && std::isnan(X(r, c))) ++r;
        // A matrix without rows reports each column as unobserved.
        if (r == X.rows()) columns.push_back(static_cast<int>(c));
    }
    return columns;
}

std::vector<bool> label_source_rows(const zolbin::Matrix& X, const zolbin::Vector* w, bool missing,
                                    const std::vector<int>& unobserved) {
    // An empty result means that no row is excluded.
    if (!missing && (w == nullptr || (w->array() > 0.0).all())) return {};
    std::vector<bool> counts(static_cast<std::size_t>(X.cols()), true);
    for (const int c : unobserved) counts[static_cast<std::size_t>(c)] = false;
    std::vector<bool> sources(static_cast<std::size_t>(X.rows()), true);
    for (Eigen::Index r = 0; r < X.rows(); ++r) {
        bool usable = w == nullptr || (*w)[r] > 0.0;
        for (Eigen::Index c = 0; c < X.cols() && usable; ++c) {
            // Unobserved columns are ignored, since they are NaN in each row and would otherwise
            // rule out all sources.
            usable = !counts[static_cast<std::size_t>(c)] || !std::isnan(X(r, c));
        }
        sources[static_cast<std::size_t>(r)] = usable;
    }
    return sources;
}

void mark_missing(zolbin::Matrix& X, Eigen::Index first, const std::vector<int>& columns) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Affects rows from `first` to the end: with 10 rows and first = 7, rows 7 to 9.
    for (const int c : columns) X.col(c).tail(X.rows() - first).setConstant(nan);
}

}  // namespace vantrel
