// The losses a regressor can fit, chosen by name: per-row negative gradients
// and hessians, the loss value, the constant raw score that minimises it, the
// link between raw scores and predictions, and the targets each accepts.
#pragma once

#include <string>

#include "vantrel/config.h"
#include "zolbin/runtime/types.h"

namespace vantrel {

enum class RegressionLossKind { squared_error, absolute_error, huber, quantile, poisson, gamma, tweedie, custom };

class RegressionLoss {
public:
    // The loss `config` names, with its parameters; std::invalid_argument
    // for an unknown name or a parameter outside its range.
    [[nodiscard]] static RegressionLoss from_config(const VantrelConfig& config);

    [[nodiscard]] RegressionLossKind kind() const { return kind_; }
    [[nodiscard]] const std::string& name() const { return name_; }
    // Predictions are exp(raw) (Poisson, gamma, Tweedie) instead of raw.
    [[nodiscard]] bool log_link() const;
    // The quantile every leaf is set to after growth (of its rows'
    // residuals y - raw), or a negative value when leaves keep the fitted
    // mean: 0.5 for absolute error, the quantile of the quantile loss.
    [[nodiscard]] double leaf_quantile() const;
    // Hessians other than 1 (the log-link losses).
    [[nodiscard]] bool has_hessians() const;

    // Throws std::invalid_argument naming the loss when a finite target lies
    // outside its domain: y < 0 for Poisson and Tweedie, y <= 0 for gamma.
    void check_targets(const zolbin::Vector& y) const;

    // Negative gradient of the loss with respect to the raw score, per row
    // (NaN where the target or the score is NaN, so that the round learns
    // nothing, as neutralise_non_finite has it); with `hessians`, also the
    // second derivative (floored at kMinHessian).
    // Huber reads `w` (null: unweighted) for the quantile that sets delta.
    void gradients(const zolbin::Vector& y, const zolbin::Vector& raw, const zolbin::Vector* w,
                   zolbin::Vector& g, zolbin::Vector* hessians, int n_threads) const;

    // Weighted mean loss (w null: unweighted) of raw scores for targets y.
    // Half squared error, absolute error, Huber (delta from these rows'
    // residuals), pinball loss, and for the log-link losses the deviance
    // halved minus its terms in y alone (HistGradientBoosting's halves).
    [[nodiscard]] double mean_loss(const zolbin::Vector& y, const zolbin::Vector& raw, const zolbin::Vector* w) const;

    // Raw score of the best constant: the weighted mean (squared error,
    // Huber), median or quantile, or the log of the weighted mean.
    [[nodiscard]] double base_score(const zolbin::Vector& y, const zolbin::Vector* w) const;

    // Prediction of a raw score.
    [[nodiscard]] double inverse_link(double raw) const;

    // Hessians below this are raised to it, so that a Newton target g / h
    // stays finite where the model predicts a mean near 0.
    static constexpr double kMinHessian = 1e-12;

private:
    [[nodiscard]] double huber_delta(const zolbin::Vector& y, const zolbin::Vector& raw, const zolbin::Vector* w) const;

    RegressionLossKind kind_ = RegressionLossKind::squared_error;
    std::string name_ = "squared_error";
    double alpha_ = 0.9;
    double quantile_ = 0.5;
    double power_ = 1.5;
};

// Weighted q-quantile of values (weights w, null: 1 each): the smallest value
// whose share of the total weight at or below it reaches q (NumPy's
// "inverted_cdf"). Rows of weight 0 and NaN values take no part; with no
// weight at all the unweighted quantile, NaN when every value is NaN.
// values must not be empty.
[[nodiscard]] double weighted_quantile(const zolbin::Vector& values, const zolbin::Vector* w, double q);

}  // namespace vantrel
