/*
 * Turns a training set and its current targets into the smaller or enlarged set that the next
 * boosting rounds learn from. do_resample drives it: the geometry model is created or refitted, a
 * noise estimate sets how many rows to keep, those rows are picked, and synthetic rows may be
 * drawn and labelled from them. The geometry step must come first, because noise, selection and
 * labelling all read the model's whitened rows. The model, the neighbour cache and the distance
 * workspace outlive a call, so later rounds reuse them. The free functions take the configuration
 * as an argument, and small counts and name lookups sit apart from the steps using them.
 */
#include "vantrel/resampling/resample.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "vantrel/resampling/knn_labels.h"
#include "vantrel/resampling/label_corrections.h"
#include "vantrel/resampling/noise_estimate.h"
#include "vantrel/vantrel.h"
#include "zolbin/runtime/statistics.h"
#include "zolbin/geometry/stratified.h"
#include "zolbin/geometry/targets.h"
#include "zolbin/zolbin.h"

namespace vantrel {

using zolbin::IntVector;
using zolbin::Matrix;
using zolbin::Vector;

namespace {

// (int)x with the C truncation, but defined for every double: NaN gives 0 and
// values outside the int range saturate.
int truncate_to_int(double x) {
    // NaN fails both comparisons below, so without this test it would reach the cast, which is
    // undefined for it.
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return std::numeric_limits<int>::max();
    if (x <= -2147483648.0) return std::numeric_limits<int>::min();
    return static_cast<int>(x);
}

// A floor on the number requested, not on the rows available: with 6 training rows rows_to_keep
// still asks for 10, so callers must use the size of the selection they get back.
constexpr int kMinKeptRows = 10;
constexpr int kGeometryBins = 16;
constexpr int kNoiseNeighbours = 10;
// At or below this variance update_geometry does not divide by the standard deviation.
constexpr double kMinLabelVariance = 1e-20;

}  // namespace

// Adds in unsigned arithmetic, where overflow wraps; the signed sum would be undefined. For
// example 2147483647 + 1 gives -2147483648, still a usable seed.
int seed_sum(int a, int b) {
    return static_cast<int>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// Matching is exact and case-sensitive; an unknown or empty name falls back to Auto instead of
// failing.
zolbin::PartitionTarget partition_target_from_name(const std::string& name) {
    using zolbin::PartitionTarget;
    if (name == "brinna") return PartitionTarget::Brinna;
    if (name == "fastzolbin" || name == "fastbrinna") return PartitionTarget::Sum;
    if (name == "pyramid_brinna") return PartitionTarget::Pyramid;
    return PartitionTarget::Auto;
}

// Unlike the partition target, an unknown name here gives Epanechnikov; Auto has to be asked for
// by name.
zolbin::GenerationStrategy generation_strategy_from_name(const std::string& name) {
    using zolbin::GenerationStrategy;
    if (name == "simplex_mixup" || name == "SimplexMixup") return GenerationStrategy::SimplexMixup;
    if (name == "laplace" || name == "Laplace") return GenerationStrategy::Laplace;
    if (name == "multivariate_kde" || name == "MultivariateKDE") return GenerationStrategy::MultivariateKDE;
    if (name == "bootstrap" || name == "BootstrapNoise") return GenerationStrategy::BootstrapNoise;
    if (name == "copula" || name == "UnivariateCopula") return GenerationStrategy::UnivariateCopula;
    if (name == "auto" || name == "Auto") return GenerationStrategy::Auto;
    return GenerationStrategy::Epanechnikov;
}

// Non-positive partition and leaf settings mean "not set" and leave the defaults of ZolbinConfig
// in place. The round enters the seed, so models created at different rounds draw differently.
zolbin::ZolbinConfig geometry_config(const VantrelConfig& cfg, int round) {
    zolbin::ZolbinConfig zc;
    if (cfg.zolbin_n_partitions > 0) zc.n_partitions = cfg.zolbin_n_partitions;
    if (cfg.zolbin_min_samples_leaf > 0) zc.min_samples_leaf = cfg.zolbin_min_samples_leaf;
    zc.n_bins = kGeometryBins;
    zc.n_threads = threads_for(cfg.n_jobs);
    zc.random_state = seed_sum(round, cfg.random_state);
    zc.y_weight = static_cast<float>(cfg.y_weight);
    zc.blend_cross_term = cfg.blend_cross_term;
    // Tuning is on exactly when no partition count was configured, so an explicit count is not
    // tuned over.
    zc.auto_tune = !(cfg.zolbin_n_partitions > 0);
    if (cfg.bandwidth > 0) {
        char text[512];
        // The model takes its bandwidth as text, so 0.25 becomes "0.250000". The buffer holds even
        // the largest double, which needs 309 digits, the point and six decimals.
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
    if (cfg.auto_noise) ratio = cfg.reduce_ratio + (1.0 - cfg.reduce_ratio) * (1.0 - noise);
    ratio = std::min(ratio, 1.0);
    int keep = std::max(truncate_to_int(ratio * n), kMinKeptRows);

    if (cfg.adaptive_reduce_ratio && n > 10) {
        std::vector<double> a(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) a[i] = std::abs(y[i]);
        const auto kth = [&a](int k) {
            // Each call partially reorders the buffer but searches all of it, so the second
            // quantile is still right. Plain < over NaN would break the strict weak ordering
            // nth_element requires.
            std::nth_element(a.begin(), a.begin() + k, a.end(), zolbin::less_nan_last);
            return a[static_cast<std::size_t>(k)];
        };
        const double med = kth(n / 2);
        const double p90 = kth(truncate_to_int(n * 0.9));
        // Heavy tails keep more rows. A 90th percentile 3.5 times the median adds (3.5 - 1.5) / 20
        // = 0.1 to the ratio, and the cap of 0.15 is reached at 4.5 times. The small constant
        // keeps a zero median from dividing by zero.
        double boost = (p90 / (med + 1e-12) - 1.5) / 20.0;
        boost = boost < 0.0 ? 0.0 : std::min(boost, 0.15);
        if (ratio + boost > 1.0) {
            keep = n;
        } else {
            keep = truncate_to_int((ratio + boost) * n);
        }
        // The floor is applied again because this branch recomputed the count from scratch.
        keep = std::max(keep, kMinKeptRows);
    }
    return keep;
}

// Fills a small training set up towards 5n rows, at least 1000, but not beyond min_train_samples.
// With n = 300, 200 kept, min_train_samples 2000 and noise 0.5 the target is 1500 and the count
// (1500 - 200) * 0.5 = 650. Requiring expand_ratio to be 0 means this count and
// ratio_expansion_count are never both positive.
int auto_expansion_count(const VantrelConfig& cfg, int n, int n_kept, double noise) {
    if (!(cfg.auto_expand && n < cfg.min_train_samples && cfg.expand_ratio == 0.0 &&
          n_kept < cfg.min_train_samples))
        return 0;
    // 64-bit arithmetic, since 5n can overflow an int.
    const std::int64_t target =
        std::min<std::int64_t>(std::max<std::int64_t>(5 * static_cast<std::int64_t>(n), 1000),
                               cfg.min_train_samples);
    return std::max(0, truncate_to_int(static_cast<double>(target - n_kept) * std::max(0.1, noise)));
}

// The count is relative to all n training rows, not to the kept ones. Noise counts as at least
// 0.1: ratio 0.5, n = 400 and noise 0.05 give 20 rows.
int ratio_expansion_count(const VantrelConfig& cfg, int n, double noise) {
    if (!(cfg.expand_ratio > 0.0)) return 0;
    return std::max(0, truncate_to_int(cfg.expand_ratio * n * std::max(0.1, noise)));
}

// Must stay an upper bound on what do_resample can request: a model built without generators
// because this returned false could not serve a later expansion. Any new expansion rule has to be
// reflected here.
bool may_expand(const VantrelConfig& cfg, int n) {
    // Both counts are largest with no row kept and a noise of 1.
    return auto_expansion_count(cfg, n, 0, 1.0) > 0 || ratio_expansion_count(cfg, n, 1.0) > 0;
}

// A missing or unfitted model is built from y as it stands and replaces the caller's pointer; the
// adaptive weight, selective target and coupling apply to refits only. A refit changes the same
// object and reports created = false, which lets the noise cache survive.
GeometryUpdate update_geometry(const VantrelConfig& cfg, std::shared_ptr<zolbin::Zolbin>& model, const Matrix& X,
                               const Vector& y, int round) {
    GeometryUpdate update;
    if (!model || !model->fitted) {
        zolbin::ZolbinConfig zc = geometry_config(cfg, round);
        // The generators copy every training row; a model that never draws
        // synthetic rows (those of a large training set) leaves them out. A
        // model serves one training set, so n holds for its refits too.
        zc.prepare_generators = may_expand(cfg, static_cast<int>(X.rows()));
        auto fresh = std::make_shared<zolbin::Zolbin>(zc);
        fresh->fit(X, y);
        // Assigned only after fit has returned, so a fit that throws leaves the caller's pointer
        // as it was.
        model = std::move(fresh);
        update.created = true;
        return update;
    }
    zolbin::Zolbin& M = *model;
    const int n = static_cast<int>(X.rows());
    const zolbin::Moments mo = zolbin::moments(y);
    // A NaN variance fails the comparison too, so the divisions by sigma below are skipped for it.
    const bool usable = mo.variance > kMinLabelVariance && n > 1;
    const double sigma = std::sqrt(mo.variance);
    double w = cfg.y_weight;
    if (cfg.adaptive_y_weight && usable) {
        const Vector& g = M.geometry_target;
        // Centring y alone is enough to cancel the mean of g, but g is not rescaled here, so rho
        // can leave [-1, 1] when g is not of unit variance.
        const double rho = ((y.array() - mo.mean) * g.array()).sum() / (sigma * (n - 1));
        // Anything outside the open interval, NaN included, falls back to 1 and so to the full
        // configured weight. With rho = -0.3 and y_weight = 2 the refit uses 0.6.
        const double r = (rho > -1.0 && rho < 1.0) ? std::abs(rho) : 1.0;
        w = r * cfg.y_weight;
        update.trace = RefitTrace{r, w};
    }
    // Replaced only after rho was read: the weight compares y with the previous target, while the
    // coupling below blends in the new one.
    if (cfg.selective_target) M.geometry_target = zolbin::compute_selective_target(M.X_z, y, cfg.selective_k_pairs);
    Vector y_coupled = y;
    const double c = cfg.y_geom_coupling;
    if (c > 0.0 && usable) {
        const Vector& g = M.geometry_target;
        for (int i = 0; i < n; ++i) {
            const double z = (y[i] - mo.mean) / sigma;
            // Blends in standardised units, then restores the scale of y. With mean 10, sigma 2, c
            // = 0.25 and g = 1, a label of 14 has z = 2 and becomes (0.25 + 1.5) * 2 + 10 = 13.5.
            y_coupled[i] = (c * g[i] + (1.0 - c) * z) * sigma + mo.mean;
        }
    }
    M.refit(std::move(y_coupled), w);
    return update;
}

double estimate_noise(const zolbin::Zolbin& model, const Vector& y, int seed, bool created, NeighbourCache& cache) {
    // A new model may reuse a freed model's address, so creation alone resets the cache.
    if (created || cache.owner != &model) {
        // Clearing also resets the owner, so the owner must be set afterwards.
        cache.clear();
        cache.owner = &model;
    }
    // Reusing cached lists across refits relies on X_z staying the same for the life of a model.
    return estimate_noise_modulation(model.X_z, y, kNoiseNeighbours, seed, model.config.n_threads, &cache);
}

// Returns indices into the training rows. The seed matters only to the orthant method; the others
// go through the model, with an empty name meaning "variance".
IntVector select_rows(const VantrelConfig& cfg, zolbin::Zolbin& model, const Vector& y, int keep, int seed) {
    std::vector<int> kept;
    if (cfg.reduce_method == "orthant_stratified") {
        kept = zolbin::orthant_stratified(model.X_z, y, keep, seed);
    } else {
        const std::string method = cfg.reduce_method.empty() ? "variance" : cfg.reduce_method;
        kept = model.reduce_indices(keep, std::nullopt, method, cfg.variance_weighted, std::nullopt);
    }
    // The map only views the local vector; converting it to the returned IntVector copies the
    // indices before that vector is destroyed.
    return Eigen::Map<const IntVector>(kept.data(), static_cast<Eigen::Index>(kept.size()));
}

// Draws rows, labels them from the nearest rows of `kept`, then applies the optional corrections.
// The mean shift runs before the stumps, so it does not cancel what they add. The result may be
// empty, which callers must check.
SyntheticRows synthesise(const VantrelConfig& cfg, zolbin::Zolbin& model, int n_syn, const IntVector& kept,
                         const Vector& y_kept, const Vector& y, bool created, Matrix& knn_workspace,
                         const std::function<void()>& progress, const Vector* w_kept) {
    SyntheticRows syn;
    syn.X = model.expand(n_syn, cfg.variance_weighted);
    if (syn.X.rows() <= 0) return syn;
    progress();
    const Matrix Z_kept = model.X_z(kept, Eigen::all);
    const Matrix Z_syn = model.to_z(syn.X);
    if (w_kept == nullptr) {
        syn.y = knn_assign_y(Z_syn, Z_kept, y_kept, knn_workspace);
    } else {
        // sum(a w y) / sum(a w) over the neighbours (a the distance weights),
        // as the ratio of two unweighted labellings of w y and of w.
        const Vector wy = w_kept->cwiseProduct(y_kept);
        syn.y = knn_assign_y(Z_syn, Z_kept, wy, knn_workspace);
        const Vector mass = knn_assign_y(Z_syn, Z_kept, *w_kept, knn_workspace);
        // For two equally near rows with labels 1 and 4 and weights 3 and 1, the labellings are
        // 3.5 and 2, giving 1.75. Where no neighbour carries weight the label is 0 rather than
        // 0/0.
        for (Eigen::Index i = 0; i < syn.y.size(); ++i) syn.y[i] = mass[i] > 0.0 ? syn.y[i] / mass[i] : 0.0;
    }
    if (cfg.syn_partition_correct) syn_partition_mean_shift(model, syn.y, syn.X, kept, y_kept);
    // Stumps need a refitted model and are fitted to all training rows with the full y, not only
    // to the kept ones.
    if (!created && cfg.residual_correct_lambda > 0.0) {
        const IntVector p_syn = model.apply(syn.X);
        residual_stump_correct(cfg.residual_correct_lambda, model.X_z, y, model.partition_ids, Z_syn, p_syn, syn.y);
    }
    return syn;
}

Matrix label_synthetic_columns(const Matrix& Z_syn, const Matrix& Z_ref, const Matrix& Y_ref, const Vector* w_ref,
                               Matrix& knn_workspace) {
    if (w_ref == nullptr) return knn_assign_columns(Z_syn, Z_ref, Y_ref, knn_workspace);
    // As synthesise does for one column: the ratio of the labellings of w y
    // and of w, all columns and the weights through one neighbour search.
    const Eigen::Index c = Y_ref.cols();
    Matrix wy(Y_ref.rows(), c + 1);
    for (Eigen::Index k = 0; k < c; ++k) wy.col(k) = w_ref->cwiseProduct(Y_ref.col(k));
    // The weights travel as one extra last column, which is split off again as the divisor below.
    wy.col(c) = *w_ref;
    const Matrix labelled = knn_assign_columns(Z_syn, Z_ref, wy, knn_workspace);
    Matrix Y(labelled.rows(), c);
    for (Eigen::Index i = 0; i < labelled.rows(); ++i) {
        const double mass = labelled(i, c);
        for (Eigen::Index k = 0; k < c; ++k) Y(i, k) = mass > 0.0 ? labelled(i, k) / mass : 0.0;
    }
    return Y;
}

// Uses the object's own workspace even though the method is const, so calls on one object must not
// run concurrently.
Vector VantrelBase::knn_assign_y(const Matrix& Q, const Matrix& R, const Vector& y_ref) const {
    return vantrel::knn_assign_y(Q, R, y_ref, knn_distances);
}

// Returns the kept rows first, in the order of `indices`, then any synthetic rows, which have no
// entry there. `label_sources`, `weights` and `label_columns` are indexed by training row. With
// label_columns the per-class targets go to Y, and y still steers geometry and selection.
VantrelBase::ResampleResult VantrelBase::do_resample(const Matrix& X, const Vector& y, int round,
                                                     std::shared_ptr<zolbin::Zolbin>& geometry_model,
                                                     const std::vector<bool>* label_sources,
                                                     const Vector* weights, const Matrix* label_columns) {
    const int n = static_cast<int>(X.rows());
    const int seed = seed_sum(round, config.random_state);
    // Lets a watcher see (and stop) a long step between its stages.
    const std::function<void()> progress = [this, round] {
        if (round_hook) round_hook(round, config.n_rounds);
    };
    progress();

    const GeometryUpdate update = update_geometry(config, geometry_model, X, y, round);
    if (update.trace) {
        rho_trace_.push_back(update.trace->rho);
        yw_eff_trace_.push_back(update.trace->y_weight);
    }
    // Bound only now, since update_geometry may have filled or replaced the pointer.
    zolbin::Zolbin& M = *geometry_model;
    progress();

    double noise = 1.0;
    if (config.auto_noise && label_columns != nullptr) {
        // One estimate per class column; the neighbour lists are shared, so
        // each column after the first costs only its averaging.
        double sum = 0.0;
        for (Eigen::Index c = 0; c < label_columns->cols(); ++c) {
            // Only the first column may report a new model; repeating it would clear the lists
            // that the shared seed lets the next columns reuse.
            sum += estimate_noise(M, label_columns->col(c), seed, update.created && c == 0, noise_neighbours);
        }
        noise = sum / static_cast<double>(label_columns->cols());
    } else if (config.auto_noise) {
        noise = estimate_noise(M, y, seed, update.created, noise_neighbours);
    }
    const int keep = rows_to_keep(config, y, noise);
    progress();

    const IntVector kept = select_rows(config, M, y, keep, seed);
    const auto n_kept = static_cast<int>(kept.size());
    progress();

    ResampleResult result;
    result.indices = kept;
    result.noise_modulation = noise;
    Matrix X_kept = X(kept, Eigen::all);
    Vector y_kept = y(kept);
    // Synthetic rows are complete, so they learn their labels from the kept
    // rows flagged as label sources (all kept rows when none is): a filled-in
    // cell would otherwise lend a row with a missing value's label to
    // complete rows near the column median, and a row of weight 0 must not
    // speak through the rows drawn near it.
    IntVector label_rows = kept;
    Vector label_y = y_kept;
    Vector label_w;
    if (label_sources != nullptr) {
        std::vector<int> rows;
        // Collects positions within `kept`, not training indices, so they can index both kept and
        // y_kept. If kept is 4, 9, 12 and only 9 is flagged, rows holds 1 and label_rows becomes
        // 9.
        for (Eigen::Index i = 0; i < kept.size(); ++i) {
            if ((*label_sources)[static_cast<std::size_t>(kept[i])]) rows.push_back(static_cast<int>(i));
        }
        if (!rows.empty() && static_cast<Eigen::Index>(rows.size()) < kept.size()) {
            const Eigen::Map<const IntVector> at(rows.data(), static_cast<Eigen::Index>(rows.size()));
            label_rows = kept(at);
            label_y = y_kept(at);
        }
    }
    // Taken after label_rows is final, so that weights and labels stay aligned.
    if (weights != nullptr) label_w = (*weights)(label_rows);
    if (label_columns != nullptr) result.Y = (*label_columns)(kept, Eigen::all);

    // Automatic expansion first, then the configured ratio; synthetic rows are
    // labelled from their nearest kept rows, so there must be one.
    for (const int n_syn : {auto_expansion_count(config, n, n_kept, noise), ratio_expansion_count(config, n, noise)}) {
        if (n_syn <= 0 || n_kept == 0) continue;
        if (label_columns != nullptr) {
            const Matrix syn_X = M.expand(n_syn, config.variance_weighted);
            const Eigen::Index m = syn_X.rows();
            // A generator that returns nothing is not an error: the loop moves on and may end with
            // the kept rows alone.
            if (m <= 0) continue;
            progress();
            const Matrix label_cols = (*label_columns)(label_rows, Eigen::all);
            const Matrix syn_Y = label_synthetic_columns(M.to_z(syn_X), M.X_z(label_rows, Eigen::all), label_cols,
                                                         weights != nullptr ? &label_w : nullptr, knn_distances);
            result.X.resize(n_kept + m, X.cols());
            result.X.topRows(n_kept) = X_kept;
            result.X.bottomRows(m) = syn_X;
            // Synthetic rows get a placeholder 0 in y, because their targets are the rows of Y.
            result.y = Vector::Zero(n_kept + m);
            result.y.head(n_kept) = y_kept;
            Matrix Y(n_kept + m, label_columns->cols());
            Y.topRows(n_kept) = result.Y;
            Y.bottomRows(m) = syn_Y;
            result.Y = std::move(Y);
            result.n_synthetic = static_cast<int>(m);
            return result;
        }
        SyntheticRows syn =
            synthesise(config, M, n_syn, label_rows, label_y, y, update.created, knn_distances, progress,
                       weights != nullptr ? &label_w : nullptr);
        const Eigen::Index m = syn.X.rows();
        if (m <= 0) continue;
        result.X.resize(n_kept + m, X.cols());
        result.X.topRows(n_kept) = X_kept;
        result.X.bottomRows(m) = syn.X;
        result.y.resize(n_kept + m);
        result.y.head(n_kept) = y_kept;
        result.y.tail(m) = syn.y;
        result.n_synthetic = static_cast<int>(m);
        return result;
    }
    // Reached only when nothing was synthesised, so X_kept and y_kept can be moved out; Y already
    // holds the kept rows if label columns were given.
    result.X = std::move(X_kept);
    result.y = std::move(y_kept);
    return result;
}

}  // namespace vantrel
