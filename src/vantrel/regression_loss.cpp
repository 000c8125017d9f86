/*
 * Turns a configured loss name into an object that supplies what boosting needs from a loss: a
 * starting score, per-row negative gradients and hessians, and a mean loss. from_config resolves
 * the name and checks the parameter that loss reads; the other methods then branch on the stored
 * kind and change no state. The log-link losses work on the log of the mean, so their scores pass
 * through exp. Huber, absolute error and quantile rest on weighted_quantile, which sets the Huber
 * delta and their starting scores. Null weights count as 1 per row throughout.
 */
#include "vantrel/regression_loss.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "zolbin/runtime/parallel.h"

namespace vantrel {

using zolbin::Vector;
using zolbin::cutoffs::kLossRows;

namespace {

struct NamedLoss {
    const char* name;
    RegressionLossKind kind;
};

// The names are matched exactly, case included. "custom" is accepted here, but gradients() refuses
// it, while mean_loss() and base_score() treat it as squared error.
constexpr NamedLoss kLosses[] = {
    {"squared_error", RegressionLossKind::squared_error}, {"absolute_error", RegressionLossKind::absolute_error},
    {"huber", RegressionLossKind::huber},                 {"quantile", RegressionLossKind::quantile},
    {"poisson", RegressionLossKind::poisson},             {"gamma", RegressionLossKind::gamma},
    {"tweedie", RegressionLossKind::tweedie},             {"custom", RegressionLossKind::custom},
};

// The gradient of a row whose target or score is NaN, so that the round is
// neutralised as for squared error.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A mean of 0 (every Poisson target 0) has no log; the model then starts
// from a tiny positive mean instead.
constexpr double kSmallestMean = 1e-10;

void check_open_unit(double value, const char* name, const std::string& loss) {
    // Written as a negated conjunction so that NaN, which fails both comparisons, is rejected too.
    if (!(value > 0.0 && value < 1.0)) {
        std::ostringstream text;
        text << name << " must lie in (0, 1) for loss=\"" << loss << "\"; got " << value;
        throw std::invalid_argument(text.str());
    }
}

double weight_of(const Vector* w, Eigen::Index i) { return w != nullptr ? (*w)[i] : 1.0; }

}  // namespace

RegressionLoss RegressionLoss::from_config(const VantrelConfig& config) {
    RegressionLoss loss;
    const auto* found = std::find_if(std::begin(kLosses), std::end(kLosses),
                                     [&](const NamedLoss& l) { return config.loss == l.name; });
    if (found == std::end(kLosses)) {
        throw std::invalid_argument("Unknown loss: \"" + config.loss +
                                    "\"; expected squared_error, absolute_error, huber, quantile, poisson, gamma "
                                    "or tweedie");
    }
    loss.kind_ = found->kind;
    loss.name_ = found->name;
    // The parameters are copied whatever the loss, but the checks below test just the one the
    // chosen loss reads: an alpha of 1.5 passes for squared_error and throws for huber.
    loss.alpha_ = config.alpha;
    loss.quantile_ = config.quantile;
    loss.power_ = config.power;
    if (loss.kind_ == RegressionLossKind::huber) check_open_unit(config.alpha, "alpha", loss.name_);
    if (loss.kind_ == RegressionLossKind::quantile) check_open_unit(config.quantile, "quantile", loss.name_);
    // Both ends are excluded because mean_loss divides by 1 - p and 2 - p.
    if (loss.kind_ == RegressionLossKind::tweedie && !(config.power > 1.0 && config.power < 2.0)) {
        std::ostringstream text;
        text << "power must lie in (1, 2) for loss=\"tweedie\" (use \"poisson\" for 1, \"gamma\" for 2); got "
             << config.power;
        throw std::invalid_argument(text.str());
    }
    return loss;
}

bool RegressionLoss::log_link() const {
    return kind_ == RegressionLossKind::poisson || kind_ == RegressionLossKind::gamma ||
           kind_ == RegressionLossKind::tweedie;
}

// The other losses keep the constant h = 1 set in gradients(), so the two questions have one
// answer.
bool RegressionLoss::has_hessians() const { return log_link(); }

double RegressionLoss::leaf_quantile() const {
    if (kind_ == RegressionLossKind::absolute_error) return 0.5;
    if (kind_ == RegressionLossKind::quantile) return quantile_;
    // Negative, hence outside the range of quantiles, so callers can test the sign.
    return -1.0;
}

double RegressionLoss::inverse_link(double raw) const { return log_link() ? std::exp(raw) : raw; }

void RegressionLoss::check_targets(const Vector& y) const {
    const bool zero_allowed = kind_ != RegressionLossKind::gamma;
    if (!log_link()) return;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const double v = y[i];
        // NaN and infinite targets pass here; only finite values outside the domain throw.
        if (std::isfinite(v) && (v < 0.0 || (!zero_allowed && v == 0.0))) {
            std::ostringstream text;
            text << "loss=\"" << name_ << "\" needs targets " << (zero_allowed ? ">= 0" : "> 0") << "; found " << v;
            throw std::invalid_argument(text.str());
        }
    }
}

// The alpha-quantile of the absolute residuals: sizes 1, 2, 3 and 10 with alpha 0.75 give delta 3.
// It depends on the current scores, so it changes as the model learns.
double RegressionLoss::huber_delta(const Vector& y, const Vector& raw, const Vector* w) const {
    const Vector r = (y - raw).cwiseAbs();
    return weighted_quantile(r, w, alpha_);
}

void RegressionLoss::gradients(const Vector& y, const Vector& raw, const Vector* w, Vector& g, Vector* hessians,
                               int n_threads) const {
    if (y.size() != raw.size()) throw std::invalid_argument("targets and raw scores differ in length");
    if (kind_ == RegressionLossKind::custom) {
        throw std::invalid_argument("loss=\"custom\" takes its gradients from the objective given to the fit");
    }
    g.resize(y.size());
    if (hessians != nullptr) hessians->resize(y.size());
    // One delta for all rows, computed before the threads start. The size test matters because
    // weighted_quantile throws on an empty vector.
    const double delta = kind_ == RegressionLossKind::huber && y.size() > 0 ? huber_delta(y, raw, w) : 0.0;
    const double q = quantile_;
    const double p = power_;
    zolbin::parallel_for_rows(n_threads, y.size(), kLossRows, [&](std::int64_t begin, std::int64_t end) {
        for (Eigen::Index i = begin; i < end; ++i) {
            const double f = raw[i];
            // Stays 1 for the losses without a log link.
            double h = 1.0;
            switch (kind_) {
                case RegressionLossKind::squared_error:
                    g[i] = y[i] - f;
                    break;
                case RegressionLossKind::absolute_error:
                    // A NaN on either side fails all three comparisons and so ends at kNaN.
                    g[i] = y[i] > f ? 1.0 : (y[i] < f ? -1.0 : (y[i] == f ? 0.0 : kNaN));
                    break;
                case RegressionLossKind::huber:
                    // The residual itself up to delta, then its sign times delta: with delta 3, a
                    // residual of 10 gives 3.
                    g[i] = std::clamp(y[i] - f, -delta, delta);
                    break;
                case RegressionLossKind::quantile:
                    // A tie takes q. With q = 0.9, rows at or above the score pull up by 0.9 and
                    // rows below it pull down by 0.1.
                    g[i] = y[i] >= f ? q : (y[i] < f ? q - 1.0 : kNaN);
                    break;
                case RegressionLossKind::poisson:
                    // The hessian is the predicted mean itself: y = 3 and f = 0 give h = 1 and g =
                    // 2.
                    h = std::exp(f);
                    g[i] = y[i] - h;
                    break;
                case RegressionLossKind::gamma:
                    // Here h is the target over the predicted mean, so y = 3 and f = 0 give h = 3
                    // and g = 2.
                    h = y[i] * std::exp(-f);
                    g[i] = h - 1.0;
                    break;
                case RegressionLossKind::tweedie: {
                    // The gradient is a - b and the hessian its negated derivative in f. For p =
                    // 1.5, y = 3, f = 0: a = 3, b = 1, g = 2 and h = 0.5 * 3 + 0.5 * 1 = 2.
                    const double a = y[i] * std::exp((1.0 - p) * f);
                    const double b = std::exp((2.0 - p) * f);
                    g[i] = a - b;
                    h = (p - 1.0) * a + (2.0 - p) * b;
                    break;
                }
                case RegressionLossKind::custom:
                    break;
            }
            // A Poisson score of -40 has exp(f) near 4e-18, which is raised to the floor. The
            // argument order lets a NaN hessian through unchanged.
            if (hessians != nullptr) (*hessians)[i] = std::max(h, kMinHessian);
        }
    });
}

double RegressionLoss::mean_loss(const Vector& y, const Vector& raw, const Vector* w) const {
    if (y.size() != raw.size()) throw std::invalid_argument("targets and raw scores differ in length");
    // Delta comes from the rows passed in, so Huber losses of two row sets are measured with
    // different deltas.
    const double delta = kind_ == RegressionLossKind::huber && y.size() > 0 ? huber_delta(y, raw, w) : 0.0;
    const double p = power_;
    double sum = 0.0;
    double weight = 0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const double f = raw[i];
        const double r = y[i] - f;
        double l = 0.0;
        switch (kind_) {
            case RegressionLossKind::squared_error:
            case RegressionLossKind::custom:
                l = 0.5 * r * r;
                break;
            case RegressionLossKind::absolute_error:
                l = std::abs(r);
                break;
            case RegressionLossKind::huber:
                // The two branches meet at |r| = delta with 0.5 * delta * delta. With delta 2, a
                // residual of 5 costs 2 * (5 - 1) = 8.
                l = std::abs(r) <= delta ? 0.5 * r * r : delta * (std::abs(r) - 0.5 * delta);
                break;
            case RegressionLossKind::quantile:
                // Both branches are non-negative: with a quantile of 0.9, r = 2 costs 1.8 and r =
                // -2 costs 0.2.
                l = r >= 0.0 ? quantile_ * r : (quantile_ - 1.0) * r;
                break;
            case RegressionLossKind::poisson:
                // Terms in y alone are left out, so the value can be negative: y = 3 and f = 1
                // give about -0.28. Compare such losses on the same targets.
                l = std::exp(f) - y[i] * f;
                break;
            case RegressionLossKind::gamma:
                l = f + y[i] * std::exp(-f);
                break;
            case RegressionLossKind::tweedie:
                // 1 - p is negative, so the second term adds: p = 1.5, y = 3, f = 0 give 2 + 6 =
                // 8.
                l = std::exp((2.0 - p) * f) / (2.0 - p) - y[i] * std::exp((1.0 - p) * f) / (1.0 - p);
                break;
        }
        const double wi = weight_of(w, i);
        sum += wi * l;
        weight += wi;
    }
    return weight > 0.0 ? sum / weight : 0.0;
}

double RegressionLoss::base_score(const Vector& y, const Vector* w) const {
    if (y.size() == 0) throw std::invalid_argument("cannot compute a base score without targets");
    switch (kind_) {
        case RegressionLossKind::absolute_error:
        // Huber starts from the weighted median, as absolute error does.
        case RegressionLossKind::huber:
            return weighted_quantile(y, w, 0.5);
        case RegressionLossKind::quantile:
            return weighted_quantile(y, w, quantile_);
        default:
            break;
    }
    double sum = 0.0;
    double weight = 0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        sum += weight_of(w, i) * y[i];
        weight += weight_of(w, i);
    }
    // Without positive total weight the rows count equally. The recursion ends after one step,
    // since unweighted rows sum to a positive count.
    if (!(weight > 0.0)) return base_score(y, nullptr);
    const double mean = sum / weight;
    return log_link() ? std::log(std::max(mean, kSmallestMean)) : mean;
}

double weighted_quantile(const Vector& values, const Vector* w, double q) {
    if (values.size() == 0) throw std::invalid_argument("a quantile needs at least one value");
    // Weights without a positive entry are dropped, leaving the unweighted quantile.
    if (w != nullptr && !((w->array() > 0.0).any())) w = nullptr;
    std::vector<Eigen::Index> order(static_cast<std::size_t>(values.size()));
    std::iota(order.begin(), order.end(), Eigen::Index{0});
    // NaN sorts last and takes no part.
    std::stable_sort(order.begin(), order.end(), [&](Eigen::Index a, Eigen::Index b) {
        // Plain < on NaN is not a valid ordering for a sort; here two NaN values are equivalent
        // and each number precedes them.
        return values[a] < values[b] || (!std::isnan(values[a]) && std::isnan(values[b]));
    });
    const auto share = [&](Eigen::Index i) { return std::isnan(values[i]) ? 0.0 : weight_of(w, i); };
    double total = 0.0;
    for (const Eigen::Index i : order) total += share(i);
    // Reached when every value that carries weight is NaN.
    if (!(total > 0.0)) return std::numeric_limits<double>::quiet_NaN();
    double cumulative = 0.0;
    for (const Eigen::Index i : order) {
        const double wi = share(i);
        cumulative += wi;
        // Values 1, 2, 3 with weights 1, 1, 2 reach shares 0.25, 0.5 and 1, so q = 0.5 returns 2.
        // Testing wi keeps q = 0 from picking a row of weight 0.
        if (wi > 0.0 && cumulative / total >= q) return values[i];
    }
    // Rounding can leave the last share just below q = 1.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        if (share(*it) > 0.0) return values[*it];
    }
    return values[order.back()];
}

}  // namespace vantrel
