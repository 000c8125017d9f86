// Training from a row source with bin edges learned elsewhere: the checks of
// the source and of the given edges, then the boosting loop of boosting.cpp.
#include <cmath>
#include <stdexcept>
#include <string>

#include "vantrel/row_source.h"
#include "vantrel/vantrel.h"

namespace vantrel {

namespace {

// Throws std::invalid_argument unless `binner` is a fitted binner for d
// columns and n_bins bins whose edges Binner::fit could have learned from
// finite values: per column at least two finite ascending edges, at most
// n_bins + 1, strictly ascending unless the column is binary (two edges).
void check_given_edges(const zolbin::Binner& binner, Eigen::Index d, int n_bins) {
    if (!binner.fitted) throw std::invalid_argument("the bin edges are not fitted");
    if (binner.n_bins != n_bins) {
        throw std::invalid_argument("the bin edges were learned for n_bins = " + std::to_string(binner.n_bins) +
                                    " but n_bins is " + std::to_string(n_bins));
    }
    if (static_cast<Eigen::Index>(binner.edges.size()) != d ||
        static_cast<Eigen::Index>(binner.is_binary.size()) != d) {
        throw std::invalid_argument("the bin edges cover " + std::to_string(binner.edges.size()) +
                                    " columns but X has " + std::to_string(d));
    }
    for (Eigen::Index c = 0; c < d; ++c) {
        const zolbin::Vector& e = binner.edges[static_cast<std::size_t>(c)];
        const bool binary = binner.is_binary[static_cast<std::size_t>(c)];
        bool ok = e.size() >= 2 && e.size() <= n_bins + 1 && e.allFinite() && (!binary || e.size() == 2);
        for (Eigen::Index i = 1; ok && i < e.size(); ++i) ok = binary ? e[i] >= e[i - 1] : e[i] > e[i - 1];
        if (!ok) throw std::invalid_argument("the bin edges of column " + std::to_string(c) + " are not valid");
    }
}

}  // namespace

void VantrelBase::fit_boosting_from(const RowSource& source, const zolbin::Binner& fitted_binner,
                                    const zolbin::Vector& target_summary) {
    keeping_earlier_fit([&] { fit_replacing_from(source, fitted_binner, target_summary); });
}

void VantrelBase::fit_replacing_from(const RowSource& source, const zolbin::Binner& fitted_binner,
                                     const zolbin::Vector& target_summary) {
    check_fit_layout(source.rows(), source.cols(), source.rows(), nullptr);
    check_given_edges(fitted_binner, source.cols(), config.n_bins);
    check_targets(target_summary);
    if (outputs_for(target_summary) > 1) {
        throw std::invalid_argument("training from a row source supports two classes at most");
    }
    if (early_stopping.enabled) throw std::invalid_argument("training from a row source has no early stopping");
    check_evaluation_sets(monitoring, source.cols());
    const double scale = target_scale(target_summary);
    binner = fitted_binner;
    train_rows(ScaledTargets(source, scale), scale);
}

}  // namespace vantrel
