/*
 * Builds the training set for one resampling step: a subset of the real rows, optionally followed
 * by generated rows with estimated labels. do_resample fits the geometry model on the first call
 * and refits it to new labels afterwards, then estimates the noise, which sets how many rows are
 * kept and how many are generated. The small functions before it turn settings into those counts
 * and into the geometry configuration. The geometry model and the neighbour cache outlive a call,
 * so the cache must be dropped whenever the model is replaced.
 */
#include "vantrel/resample.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "vantrel/knn_labels.h"
#include "vantrel/label_corrections.h"
#include "vantrel/noise_estimate.h"
#include "vantrel/vantrel.h"
#include "zolbin/stratified.h"
#include "zolbin/targets.h"
#include "zolbin/zolbin.h"

namespace vantrel {

using zolbin::IntVector;
using zolbin::Matrix;
using zolbin::Vector;

namespace {

// (int)x with the C truncation, but defined for every double: NaN gives 0 and
// values outside the int range saturate.
int truncate_to_int(double x) {
    // The three special cases come before the cast because converting NaN or an out-of-range
    // double to int is undefined behaviour.
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return std::numeric_limits<int>::max();
    if (x <= -2147483648.0) return std::numeric_limits<int>::min();
    return static_cast<int>(x);
}

constexpr int kMinKeptRows = 10;
constexpr int kGeometryBins = 16;
constexpr int kNoiseNeighbours = 10;
// Labels whose variance is at or below this count as constant, which keeps divisions by their
// standard deviation meaningful.
constexpr double kMinLabelVariance = 1e-20;

// Orders NaN after every number so that selection on |y| stays well defined.
bool less_nan_last(double a, double b) {
    // Returning false first when a is NaN makes two NaN values equivalent, as nth_element's
    // ordering requires.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// Population mean and variance of y.
struct Moments {
    double mean = 0.0;
    double variance = 0.0;
};

// Divides by n, not n - 1. An empty vector gives zeros, which do_resample reads as labels without
// spread.
Moments moments(const Vector& y) {
    Moments m;
    const Eigen::Index n = y.size();
    if (n == 0) return m;
    m.mean = y.sum() / static_cast<double>(n);
    m.variance = (y.array() - m.mean).square().sum() / static_cast<double>(n);
    return m;
}

}  // namespace

int seed_sum(int a, int b) {
    // Unsigned addition wraps where signed addition would be undefined: 2147483647 + 1 becomes
    // -2147483648.
    return static_cast<int>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

zolbin::PartitionTarget partition_target_from_name(const std::string& name) {
    using zolbin::PartitionTarget;
    if (name == "brinna") return PartitionTarget::Brinna;
    if (name == "fastzolbin" || name == "fastbrinna") return PartitionTarget::Sum;
    if (name == "pyramid_brinna") return PartitionTarget::Pyramid;
    return PartitionTarget::Auto;
}

zolbin::GenerationStrategy generation_strategy_from_name(const std::string& name) {
    using zolbin::GenerationStrategy;
    if (name == "simplex_mixup" || name == "SimplexMixup") return GenerationStrategy::SimplexMixup;
    if (name == "laplace" || name == "Laplace") return GenerationStrategy::Laplace;
    if (name == "multivariate_kde" || name == "MultivariateKDE") return GenerationStrategy::MultivariateKDE;
    if (name == "bootstrap" || name == "BootstrapNoise") return GenerationStrategy::BootstrapNoise;
    if (name == "copula" || name == "UnivariateCopula") return GenerationStrategy::UnivariateCopula;
    // "auto" has to be matched explicitly, because the fallback for other names is Epanechnikov.
    if (name == "auto" || name == "Auto") return GenerationStrategy::Auto;
    return GenerationStrategy::Epanechnikov;
}

zolbin::ZolbinConfig geometry_config(const VantrelConfig& cfg, int round) {
    zolbin::ZolbinConfig zc;
    // Settings of 0 or below leave the geometry model's own default in place.
    if (cfg.zolbin_n_partitions > 0) zc.n_partitions = cfg.zolbin_n_partitions;
    if (cfg.zolbin_min_samples_leaf > 0) zc.min_samples_leaf = cfg.zolbin_min_samples_leaf;
    zc.n_bins = kGeometryBins;
    zc.random_state = seed_sum(round, cfg.random_state);
    zc.y_weight = static_cast<float>(cfg.y_weight);
    zc.blend_cross_term = cfg.blend_cross_term;
    // Tuning is on exactly when no partition count was set.
    zc.auto_tune = !(cfg.zolbin_n_partitions > 0);
    if (cfg.bandwidth > 0) {
        char text[512];
        // The bandwidth travels as text, so 0.25 becomes "0.250000". Even the largest double needs
        // fewer than 320 characters in this format.
        std::snprintf(text, sizeof text, "%f", cfg.bandwidth);
        zc.bandwidth = text;
    } else {
        zc.bandwidth = "auto";
    }
    zc.split_strategy = zolbin::SplitStrategy::best;
    zc.partition_target = partition_target_from_name(cfg.partitioner);
    zc.generation_strategy = generation_strategy_from_name(cfg.generation_strategy);
    return zc;
}

int rows_to_keep(const VantrelConfig& cfg, const Vector& y, double noise) {
    const int n = static_cast<int>(y.size());
    double ratio = cfg.reduce_ratio;
    // Noise 1 keeps the configured ratio and noise 0 keeps everything: with a ratio of 0.7, noise
    // 0.5 gives 0.7 + 0.3 * 0.5 = 0.85.
    if (cfg.auto_noise) ratio = cfg.reduce_ratio + (1.0 - cfg.reduce_ratio) * (1.0 - noise);
    ratio = std::min(ratio, 1.0);
    int keep = std::max(truncate_to_int(ratio * n), kMinKeptRows);

    if (cfg.adaptive_reduce_ratio && n > 10) {
        std::vector<double> a(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) a[i] = std::abs(y[i]);
        const auto kth = [&a](int k) {
            // Each call reorders a in place. That does not disturb a later call, since the values
            // stay the same and any starting order will do.
            std::nth_element(a.begin(), a.begin() + k, a.end(), less_nan_last);
            return a[static_cast<std::size_t>(k)];
        };
        const double med = kth(n / 2);
        const double p90 = kth(truncate_to_int(n * 0.9));
        // The boost starts once the 90th percentile of |y| exceeds 1.5 times the median: a
        // quotient of 3.5 gives 2 / 20 = 0.1, and the cap of 0.15 is reached at 4.5. The small
        // addend avoids dividing by a zero median.
        double boost = (p90 / (med + 1e-12) - 1.5) / 20.0;
        boost = boost < 0.0 ? 0.0 : std::min(boost, 0.15);
        if (ratio + boost > 1.0) {
            keep = n;
        } else {
            keep = truncate_to_int((ratio + boost) * n);
        }
        // Needed again because the boosted count replaced the one already floored.
        keep = std::max(keep, kMinKeptRows);
    }
    return keep;
}

int auto_expansion_count(const VantrelConfig& cfg, int n, int n_kept, double noise) {
    // Requires expand_ratio to be exactly 0, while ratio_expansion_count requires it positive, so
    // at most one of the two asks for rows.
    if (!(cfg.auto_expand && n < cfg.min_train_samples && cfg.expand_ratio == 0.0 &&
          n_kept < cfg.min_train_samples))
        return 0;
    // Five times n but at least 1000, capped at min_train_samples. With n = 300, 210 kept, a cap
    // of 5000 and noise 0.5, the target is 1500 and the result (1500 - 210) * 0.5 = 645. The
    // product is 64-bit so that it cannot overflow.
    const std::int64_t target =
        std::min<std::int64_t>(std::max<std::int64_t>(5 * static_cast<std::int64_t>(n), 1000),
                               cfg.min_train_samples);
    return std::max(0, truncate_to_int(static_cast<double>(target - n_kept) * std::max(0.1, noise)));
}

int ratio_expansion_count(const VantrelConfig& cfg, int n, double noise) {
    if (!(cfg.expand_ratio > 0.0)) return 0;
    // Noise below 0.1 counts as 0.1, so a low estimate shrinks the expansion without switching it
    // off: ratio 0.5, n = 200 and noise 0.05 ask for 10 rows.
    return std::max(0, truncate_to_int(cfg.expand_ratio * n * std::max(0.1, noise)));
}

Vector VantrelBase::knn_assign_y(const Matrix& Q, const Matrix& R, const Vector& y_ref) const {
    // The qualification is needed because the member's name hides the free function.
    return vantrel::knn_assign_y(Q, R, y_ref, knn_distances);
}

VantrelBase::ResampleResult VantrelBase::do_resample(const Matrix& X, const Vector& y, int round,
                                                     std::shared_ptr<zolbin::Zolbin>& geometry_model) {
    const int n = static_cast<int>(X.rows());
    const zolbin::ZolbinConfig zc = geometry_config(config, round);
    const int seed = seed_sum(round, config.random_state);
    // Lets a watcher see (and stop) a long step between its stages.
    const auto progress = [this, round] {
        if (round_hook) round_hook(round, config.n_rounds);
    };
    progress();

    // Fit on the first call for this training set, regrow the partitions later.
    const bool first = !geometry_model || !geometry_model->fitted;
    if (first) {
        auto model = std::make_shared<zolbin::Zolbin>(zc);
        model->fit(X, y);
        // Assigned after the fit, so an exception from it leaves the caller's pointer as it was.
        geometry_model = std::move(model);
    } else {
        zolbin::Zolbin& M = *geometry_model;
        const Moments mo = moments(y);
        // Guards the divisions by sigma and by n - 1 below.
        const bool usable = mo.variance > kMinLabelVariance && n > 1;
        const double sigma = std::sqrt(mo.variance);
        double w = config.y_weight;
        if (config.adaptive_y_weight && usable) {
            const Vector& g = M.geometry_target;
            // Reads the geometry target before the selective target can replace it. The label
            // weight scales with the strength of the relation, whatever its sign: rho = -0.4 with
            // y_weight 0.5 gives 0.2. A rho that is NaN or outside (-1, 1) leaves the full weight.
            const double rho = ((y.array() - mo.mean) * g.array()).sum() / (sigma * (n - 1));
            const double r = (rho > -1.0 && rho < 1.0) ? std::abs(rho) : 1.0;
            rho_trace_.push_back(r);
            w = r * config.y_weight;
            yw_eff_trace_.push_back(w);
        }
        if (config.selective_target)
            M.geometry_target = zolbin::compute_selective_target(M.X_z, y, config.selective_k_pairs);
        // The blend goes into a copy because the later steps still need the labels as given.
        Vector y_coupled = y;
        const double c = config.y_geom_coupling;
        if (c > 0.0 && usable) {
            const Vector& g = M.geometry_target;
            for (int i = 0; i < n; ++i) {
                // Standardises the label, blends it with the geometry target and maps it back.
                // With c = 0.25, g = 2, z = -1, sigma = 2 and mean 10 the result is (0.5 - 0.75) *
                // 2 + 10 = 9.5.
                const double z = (y[i] - mo.mean) / sigma;
                y_coupled[i] = (c * g[i] + (1.0 - c) * z) * sigma + mo.mean;
            }
        }
        M.refit(std::move(y_coupled), w);
    }
    zolbin::Zolbin& M = *geometry_model;
    progress();

    // Comparing addresses is not enough: a new model can be allocated where a freed one stood, so
    // a fresh fit clears the cache too.
    if (first || noise_neighbours.owner != &M) {
        noise_neighbours.clear();
        noise_neighbours.owner = &M;
    }
    const double noise = config.auto_noise ? estimate_noise_modulation(M.X_z, y, kNoiseNeighbours, seed,
                                                                       M.config.n_threads, &noise_neighbours)
                                           : 1.0;
    const int keep = rows_to_keep(config, y, noise);
    progress();

    std::vector<int> kept_list;
    if (config.reduce_method == "orthant_stratified") {
        kept_list = zolbin::orthant_stratified(M.X_z, y, keep, seed);
    } else {
        const std::string method = config.reduce_method.empty() ? "variance" : config.reduce_method;
        kept_list = M.reduce_indices(keep, std::nullopt, method, config.variance_weighted, std::nullopt);
    }
    const IntVector kept = Eigen::Map<const IntVector>(kept_list.data(), static_cast<Eigen::Index>(kept_list.size()));
    const int n_kept = static_cast<int>(kept.size());
    progress();

    ResampleResult result;
    result.indices = kept;
    result.noise_modulation = noise;
    result.n_synthetic = 0;
    // Kept rows are copied from X itself, not from the geometry model's transformed coordinates.
    Matrix X_kept = X(kept, Eigen::all);
    Vector y_kept = y(kept);

    // Synthetic rows are labelled from their nearest kept rows, so there must be one.
    auto expand = [&](int n_syn) -> bool {
        // Returning false lets the caller go on to the next way of filling the result.
        if (n_syn <= 0 || n_kept == 0) return false;
        Matrix S = M.expand(n_syn, config.variance_weighted);
        // The sizes below follow the rows actually generated, not the number requested.
        const Eigen::Index m = S.rows();
        if (m <= 0) return false;
        progress();
        const Matrix Z_kept = M.X_z(kept, Eigen::all);
        // Neighbours are searched in the transformed space, so the synthetic rows must be mapped
        // there as well.
        const Matrix Z_syn = M.to_z(S);
        Vector y_syn = knn_assign_y(Z_syn, Z_kept, y_kept);
        if (config.syn_partition_correct) syn_partition_mean_shift(M, y_syn, S, kept, y_kept);
        if (!first && config.residual_correct_lambda > 0.0) {
            const IntVector p_syn = M.apply(S);
            residual_stump_correct(config.residual_correct_lambda, M.X_z, y, M.partition_ids, Z_syn, p_syn,
                                   y_syn);
        }
        // Kept rows come first, in the order of result.indices, and synthetic rows follow. Users
        // of the result split it at that boundary.
        result.X.resize(n_kept + m, X.cols());
        result.X.topRows(n_kept) = X_kept;
        result.X.bottomRows(m) = S;
        result.y.resize(n_kept + m);
        result.y.head(n_kept) = y_kept;
        result.y.tail(m) = y_syn;
        result.n_synthetic = static_cast<int>(m);
        return true;
    };

    if (expand(auto_expansion_count(config, n, n_kept, noise))) return result;
    if (expand(ratio_expansion_count(config, n, noise))) return result;
    // Moving is possible here because expand, which reads both through references, is not called
    // again.
    result.X = std::move(X_kept);
    result.y = std::move(y_kept);
    return result;
}

}  // namespace vantrel
