// Loss operations of the two models: base score, negative gradient and its
// inverse, for the regressor's losses (regression_loss.h; squared error with
// its own plain arithmetic) and log-loss (logit link).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantrel/regression_loss.h"
#include "vantrel/softmax_loss.h"
#include "vantrel/vantrel.h"
#include "zolbin/runtime/parallel.h"

namespace vantrel {

namespace {

using zolbin::Vector;
using zolbin::cutoffs::kLossRows;

// Guards the elementwise loops below, which index both vectors by the length of one.
void check_same_length(const Vector& a, const Vector& b) {
    if (a.size() != b.size()) throw std::invalid_argument("targets and raw scores differ in length");
}

// Plain left-to-right mean, so the base score does not depend on how a
// vectorised reduction happens to group the terms.
double mean_of(const Vector& y) {
    // Without this check the division would be 0 / 0 and the base score NaN.
    if (y.size() == 0) throw std::invalid_argument("cannot compute a base score without targets");
    double sum = 0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) sum += y[i];
    return sum / static_cast<double>(y.size());
}

}  // namespace

// Stays within [0, 1] at the extremes: for f = -1000 the exponential becomes infinity and the
// result 0, for f = 1000 it becomes 0 and the result 1.
double sigmoid(double f) { return 1.0 / (std::exp(-f) + 1.0); }

// Inverts the squared-error gradient y - raw: target 3 at raw score 1 has gradient 2, and 2 + 1
// restores 3. Losses with a link override it.
Vector VantrelBase::targets_from_gradients(const Vector& g, const Vector& raw) const {
    check_same_length(g, raw);
    return g + raw;
}

// An empty vector stands for unit hessians, so the trees fit the gradient as it is.
Vector VantrelBase::hessian(const Vector&) const { return Vector(); }

void VantrelBase::check_targets(const Vector&) const {}

void VantrelBase::keep_in_label_range(Vector&) const {}

// One raw score per row unless a model overrides this from its labels.
int VantrelBase::outputs_for(const Vector&) const { return 1; }

double VantrelBase::target_scale(const Vector&) const { return 1.0; }

// The weights are ignored here, so gradients and hessians come back unweighted. The hessian is
// computed only under config.second_order; otherwise it stays empty.
VantrelBase::RoundFit VantrelBase::round_fit(const Vector& y, const Vector& raw, const Vector*) const {
    return RoundFit{negative_gradient(y, raw), config.second_order ? hessian(raw) : Vector(), -1.0};
}

// Suits losses whose negative gradient already is the label minus the predicted mean. It must
// remain the counterpart of targets_from_gradients, which adds that mean back.
Vector VantrelBase::label_residual(const Vector& y, const Vector& raw) const { return negative_gradient(y, raw); }

namespace {

bool plain_squared_error(const VantrelConfig& config) { return config.loss == "squared_error"; }

// The objective's gradient and hessian at raw scores `raw`, checked; the
// gradient comes back negated, as the trees fit it.
void call_objective(const VantrelBase& model, const Vector& y, const Vector& raw, Vector& g, Vector& h) {
    if (!model.objective) throw std::invalid_argument("loss=\"custom\" needs an objective to fit");
    Vector gradient;
    model.objective(y, raw, gradient, h);
    // The callback fills both vectors itself, so their lengths are checked before anything reads
    // them alongside y.
    if (gradient.size() != y.size() || h.size() != y.size()) {
        throw std::invalid_argument("the objective must return a gradient and a hessian of " +
                                    std::to_string(y.size()) + " entries each; got " +
                                    std::to_string(gradient.size()) + " and " + std::to_string(h.size()));
    }
    // Must precede the sign test: a NaN hessian compares false with 0 and would pass it.
    if (!gradient.allFinite() || !h.allFinite()) {
        throw std::invalid_argument("the objective returned a gradient or hessian that is not finite");
    }
    if ((h.array() < 0.0).any()) throw std::invalid_argument("the objective returned a negative hessian");
    // For an objective whose gradient is raw - y, this yields the residual y - raw, the same sign
    // convention as the built-in losses.
    g = -gradient;
}

}  // namespace

// Returns a power of two of the size of the largest finite target, or 1 when no scaling is needed.
// Scaling by a power of two changes exponents, not digits. Under a log link scaling would shift
// raw scores instead of stretching them, and a custom objective expects its own units, so both
// keep 1.
double VantrelRegressor::target_scale(const Vector& y) const {
    if (!plain_squared_error(config)) {
        const RegressionLoss loss = RegressionLoss::from_config(config);
        if (loss.log_link() || loss.kind() == RegressionLossKind::custom) return 1.0;
    }
    // Beyond 2^256 a sum of squared gradients can overflow; below 2^-256 it
    // sinks into subnormals. Within those bounds targets are used as given.
    double largest = 0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        if (std::isfinite(y[i])) largest = std::max(largest, std::abs(y[i]));
    }
    // `largest` is 0 for empty, all-zero or wholly non-finite targets; returning here also keeps 0
    // away from ilogb.
    if (largest == 0.0 || (largest >= 0x1p-256 && largest <= 0x1p256)) return 1.0;
    // A largest target of 1.5 x 2^300 gives ilogb 300 and so a scale of 2^300.
    return std::ldexp(1.0, std::ilogb(largest));
}

// Takes the weighted mean and lets the virtual score_for_mean map it to a raw score. Targets 1 and
// 3 with weights 3 and 1 give 6 / 4 = 1.5. A null w goes to the unweighted overload.
double VantrelBase::initial_score(const Vector& y, const Vector* w) const {
    if (w == nullptr) return initial_score(y);
    if (w->size() != y.size()) throw std::invalid_argument("targets and weights differ in length");
    if (y.size() == 0) throw std::invalid_argument("cannot compute a base score without targets");
    double sum = 0.0;
    double weight = 0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        sum += (*w)[i] * y[i];
        weight += (*w)[i];
    }
    // Rows of weight 0 only (possible in one block of a weighted fit) carry no
    // preference: they start from the plain mean.
    return weight > 0.0 ? score_for_mean(sum / weight) : initial_score(y);
}

// The two overloads call each other without looping because both branch on the same test. Squared
// error ends in mean_of here, while other losses move to the weighted overload, which does not
// come back.
double VantrelRegressor::initial_score(const Vector& y) const {
    if (plain_squared_error(config)) return mean_of(y);
    return initial_score(y, nullptr);
}

double VantrelRegressor::initial_score(const Vector& y, const Vector* w) const {
    // The qualified call runs the base arithmetic; its unweighted fallback then dispatches to the
    // overload above.
    if (plain_squared_error(config)) return VantrelBase::initial_score(y, w);
    const RegressionLoss loss = RegressionLoss::from_config(config);
    if (loss.kind() != RegressionLossKind::custom) return loss.base_score(y, w);
    if (y.size() == 0) throw std::invalid_argument("cannot compute a base score without targets");
    Vector g;
    Vector h;
    // A custom objective has no known closed-form optimum, so the base score is one Newton step
    // from raw score 0. With squared error and targets 2 and 4, g is (2, 4) and h is (1, 1),
    // giving 6 / 2 = 3, the mean.
    call_objective(*this, y, Vector::Zero(y.size()), g, h);
    double sum_g = 0.0;
    double sum_h = 0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const double wi = w != nullptr ? (*w)[i] : 1.0;
        sum_g += wi * g[i];
        sum_h += wi * h[i];
    }
    // With no curvature at all the step is undefined, so the model starts from 0.
    return sum_h > 0.0 ? sum_g / sum_h : 0.0;
}

double VantrelRegressor::score_for_mean(double mean) const {
    if (plain_squared_error(config) || !RegressionLoss::from_config(config).log_link()) return mean;
    // The floor keeps a mean of 0 finite on the log scale: log(1e-10) is about -23.03.
    return std::log(std::max(mean, 1e-10));
}

void VantrelRegressor::check_targets(const Vector& y) const {
    if (plain_squared_error(config)) return;
    const RegressionLoss loss = RegressionLoss::from_config(config);
    loss.check_targets(y);
    // Checked with the targets, so that a missing objective is reported before any gradient is
    // requested.
    if (loss.kind() == RegressionLossKind::custom && !objective) {
        throw std::invalid_argument("loss=\"custom\" needs an objective to fit");
    }
}

// Gives the trees what they fit in one round. Squared error uses the base version, a custom loss
// its callback, and the rest RegressionLoss. For a custom loss the weights are not applied here,
// and leaf_quantile keeps its default.
VantrelBase::RoundFit VantrelRegressor::round_fit(const Vector& y, const Vector& raw, const Vector* w) const {
    if (plain_squared_error(config)) return VantrelBase::round_fit(y, raw, w);
    const RegressionLoss loss = RegressionLoss::from_config(config);
    RoundFit fit;
    if (loss.kind() == RegressionLossKind::custom) {
        call_objective(*this, y, raw, fit.g, fit.h);
        // Unit hessians change nothing: the tree then fits g as it is.
        if ((fit.h.array() == 1.0).all()) fit.h = Vector();
        // Rows of hessian 0 weigh nothing; the floor keeps g / h finite.
        if (fit.h.size() > 0) fit.h = fit.h.cwiseMax(RegressionLoss::kMinHessian);
        return fit;
    }
    // A null hessian pointer tells the loss that none is wanted, and fit.h then stays empty, the
    // mark for unit hessians.
    loss.gradients(y, raw, w, fit.g, loss.has_hessians() ? &fit.h : nullptr, thread_count());
    fit.leaf_quantile = loss.leaf_quantile();
    return fit;
}

// Returns the label minus the predicted mean in target units, which outside squared error need not
// equal the negative gradient. targets_from_gradients undoes this residual, so the two must use
// the same inverse link.
Vector VantrelRegressor::label_residual(const Vector& y, const Vector& raw) const {
    if (plain_squared_error(config)) return negative_gradient(y, raw);
    check_same_length(y, raw);
    const RegressionLoss loss = RegressionLoss::from_config(config);
    Vector r(y.size());
    for (Eigen::Index i = 0; i < y.size(); ++i) r[i] = y[i] - loss.inverse_link(raw[i]);
    return r;
}

// Adds the predicted mean back to a residual made by label_residual. Despite the name, outside
// squared error the input is that residual and not a gradient.
Vector VantrelRegressor::targets_from_gradients(const Vector& r, const Vector& raw) const {
    if (plain_squared_error(config)) return VantrelBase::targets_from_gradients(r, raw);
    check_same_length(r, raw);
    const RegressionLoss loss = RegressionLoss::from_config(config);
    Vector t(r.size());
    for (Eigen::Index i = 0; i < r.size(); ++i) {
        const double mean = loss.inverse_link(raw[i]);
        t[i] = r[i] + mean;
        // Synthetic labels are means of neighbours' residuals moved to this
        // row's prediction; keep them targets the loss can learn from.
        if (loss.kind() == RegressionLossKind::gamma) {
            // Gamma needs strictly positive targets, so the floor is a thousandth of the
            // prediction: mean 2 with residual -5 gives -3, which becomes 0.002.
            t[i] = std::max(t[i], 1e-3 * mean);
        } else if (loss.log_link()) {
            // The other log-link losses accept a target of 0 but not a negative one.
            t[i] = std::max(t[i], 0.0);
        }
    }
    return t;
}

Vector VantrelRegressor::predict(const zolbin::Matrix& X) const {
    Vector raw = predict_raw(X);
    if (plain_squared_error(config)) return raw;
    const RegressionLoss loss = RegressionLoss::from_config(config);
    // Without a log link the raw score is already the prediction.
    if (loss.log_link()) {
        for (Eigen::Index i = 0; i < raw.size(); ++i) raw[i] = loss.inverse_link(raw[i]);
    }
    return raw;
}

Vector VantrelRegressor::negative_gradient(const Vector& y, const Vector& raw) const {
    check_same_length(y, raw);
    if (!plain_squared_error(config)) {
        // Unweighted by design of the signature: the hessian and leaf quantile are dropped. This
        // cannot recurse, since round_fit calls back here only for plain squared error, which
        // takes the branch below.
        const RoundFit fit = round_fit(y, raw, nullptr);
        return fit.g;
    }
    Vector g(y.size());
    zolbin::parallel_for_rows(thread_count(), y.size(), kLossRows, [&](std::int64_t begin, std::int64_t end) {
        for (Eigen::Index i = begin; i < end; ++i) g[i] = y[i] - raw[i];
    });
    return g;
}

// Weighted mean of half the squared residual, the loss whose negative gradient is y - raw.
// Residuals 1 and 3 give (0.5 + 4.5) / 2 = 2.5. Only column 0 of raw is read, and a total weight
// of 0 yields 0.
double VantrelRegressor::mean_loss(const Vector& y, const zolbin::Matrix& raw, const Vector* w) const {
    if (y.size() != raw.rows()) throw std::invalid_argument("targets and raw scores differ in length");
    if (!plain_squared_error(config)) return RegressionLoss::from_config(config).mean_loss(y, raw.col(0), w);
    double sum = 0.0;
    double weight = 0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const double r = y[i] - raw(i, 0);
        const double wi = w != nullptr ? (*w)[i] : 1.0;
        sum += wi * 0.5 * r * r;
        weight += wi;
    }
    return weight > 0.0 ? sum / weight : 0.0;
}

double VantrelClassifier::initial_score(const Vector& y) const { return score_for_mean(mean_of(y)); }

// Maps the share of label 1 to its log-odds: 0.5 gives 0 and 0.25 gives log(1/3), about -1.1. The
// clamps keep targets of a single class finite, near -16.1 or 16.1.
double VantrelClassifier::score_for_mean(double p) const {
    // Written as negated comparisons so that a NaN mean takes the upper clamp.
    if (!(p < 0.9999999)) {
        p = 0.9999999;
    } else if (!(p > 1e-7)) {
        p = 1e-7;
    }
    return std::log(p / (1.0 - p));
}

namespace {

constexpr const char* kLabelRule = "y must hold the labels 0 and 1, or the class codes 0 .. K-1 (float-encoded)";

}  // namespace

// Labels whose finite values are just 0 and 1 pass even if one is absent or some are non-finite.
// Once a code of 2 or more appears, the stricter rules for class codes apply.
void VantrelClassifier::check_targets(const Vector& y) const {
    if (config.loss != "squared_error") {
        throw std::invalid_argument("loss=\"" + config.loss +
                                    "\" is a regression loss; the classifier fits log-loss (keep loss at its "
                                    "default)");
    }
    double top = 0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const double v = y[i];
        // The upper bound keeps the largest code plus one within int, which outputs_for relies on.
        if (std::isfinite(v) && !(v >= 0.0 && v == std::floor(v) && v < 2147483647.0)) {
            std::ostringstream text;
            text << kLabelRule << "; found " << v;
            throw std::invalid_argument(text.str());
        }
        if (std::isfinite(v)) top = std::max(top, v);
    }
    if (top < 2.0) return;
    // Codes name classes, not amounts: each one must be there, so that the
    // class count is the largest code plus one and no class is learned empty.
    std::vector<bool> seen(static_cast<std::size_t>(top) + 1, false);
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        // A non-finite value must be rejected before the cast below, as converting it to an
        // integer is undefined.
        if (!std::isfinite(y[i])) {
            throw std::invalid_argument(std::string(kLabelRule) + "; found a non-finite label among class codes");
        }
        seen[static_cast<std::size_t>(y[i])] = true;
    }
    for (std::size_t c = 0; c < seen.size(); ++c) {
        if (!seen[c]) {
            std::ostringstream text;
            // Labels 0, 1 and 3 give four slots with slot 2 unset, so the message reports 3 but
            // not 2.
            text << kLabelRule << "; found " << top << " but not " << c;
            throw std::invalid_argument(text.str());
        }
    }
}

// Two-class labels need one raw score, the log-odds of label 1; more classes need one per code, so
// codes 0 to 2 give 3. The cast assumes labels that passed check_targets.
int VantrelClassifier::outputs_for(const Vector& y) const {
    double top = 0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        if (std::isfinite(y[i])) top = std::max(top, y[i]);
    }
    return top < 2.0 ? 1 : static_cast<int>(top) + 1;
}

// Several raw columns mean softmax; a single one is binary log-loss. A score of 0 with label 1
// costs log 2, about 0.693, and a score of 1000 with label 1 costs 1000 - 1000 = 0 without
// overflow.
double VantrelClassifier::mean_loss(const Vector& y, const zolbin::Matrix& raw, const Vector* w) const {
    if (raw.cols() > 1) return softmax_cross_entropy(y, raw, w);
    if (y.size() != raw.rows()) throw std::invalid_argument("targets and raw scores differ in length");
    double sum = 0.0;
    double weight = 0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const double f = raw(i, 0);
        // log(1 + exp(f)) - y f, without overflow for large |f|.
        const double softplus = f > 0.0 ? f + std::log1p(std::exp(-f)) : std::log1p(std::exp(f));
        const double wi = w != nullptr ? (*w)[i] : 1.0;
        sum += wi * (softplus - y[i] * f);
        weight += wi;
    }
    return weight > 0.0 ? sum / weight : 0.0;
}

// Label minus probability. targets_from_gradients adds the same sigmoid back, so the two must
// change together.
Vector VantrelClassifier::negative_gradient(const Vector& y, const Vector& raw) const {
    check_same_length(y, raw);
    Vector g(y.size());
    zolbin::parallel_for_rows(thread_count(), y.size(), kLossRows, [&](std::int64_t begin, std::int64_t end) {
        for (Eigen::Index i = begin; i < end; ++i) g[i] = y[i] - sigmoid(raw[i]);
    });
    return g;
}

Vector VantrelClassifier::hessian(const Vector& raw) const {
    Vector h(raw.size());
    zolbin::parallel_for_rows(thread_count(), raw.size(), kLossRows, [&](std::int64_t begin, std::int64_t end) {
        for (Eigen::Index i = begin; i < end; ++i) {
            const double p = sigmoid(raw[i]);
            // p(1 - p) peaks at 0.25 for a score of 0 and rounds to exactly 0 once the sigmoid
            // saturates, for instance at 40, which is why it goes through floored_hessian.
            h[i] = floored_hessian(p * (1.0 - p));
        }
    });
    return h;
}

// Clips in place to [0, 1]: a residual of 0.9 moved to a probability of 0.4 makes 1.3 and becomes
// 1. Fractions in between are kept as soft labels, and NaN fails both comparisons and stays.
void VantrelClassifier::keep_in_label_range(Vector& targets) const {
    for (Eigen::Index i = 0; i < targets.size(); ++i) {
        double& t = targets[i];
        if (t < 0.0) t = 0.0;
        if (t > 1.0) t = 1.0;
    }
}

// For label 1 at score 0 the gradient is 0.5, and 0.5 + 0.5 restores 1. The result is not clipped
// here; keep_in_label_range does that separately.
Vector VantrelClassifier::targets_from_gradients(const Vector& g, const Vector& raw) const {
    check_same_length(g, raw);
    Vector t(g.size());
    zolbin::parallel_for_rows(thread_count(), g.size(), kLossRows, [&](std::int64_t begin, std::int64_t end) {
        for (Eigen::Index i = begin; i < end; ++i) t[i] = g[i] + sigmoid(raw[i]);
    });
    return t;
}

}  // namespace vantrel
