/*
 * Groups the rows of a data set into partitions with a tree grown on whitened features, then uses
 * those partitions to pick subsets or generate extra rows. Fitting runs whitening,
 * binary/continuous sorting, binning, target building, tree growth and generator preparation in
 * that order, each stage consuming the one before. Refitting keeps the whitening, bins and
 * unblended target, and regrows the tree with different labels or weight. Queries pass through the
 * stored whitener first, so they are compared in the same space as the training rows. Row ids,
 * whitened rows and raw rows share one order, which lets an index found in one be used in another.
 */
#include "zolbin/zolbin.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <stdexcept>

#include "zolbin/runtime/cancellation.h"

namespace zolbin {

namespace {

// Training rows scanned per distance block in compute_novelty: bounds the
// temporary while keeping the inner loop long enough to vectorise.
constexpr Eigen::Index kNoveltyBlock = 256;

// Lists the indices 0 to d-1, so d = 3 gives {0, 1, 2}; used to hand the expander the complete
// column set.
std::vector<int> all_columns(Eigen::Index d) {
    std::vector<int> cols(static_cast<std::size_t>(d));
    std::iota(cols.begin(), cols.end(), 0);
    return cols;
}

// The default branch picks by width: 50 columns still get the pairwise target, 51 get the row sum.
Vector geometry_target_of(const Matrix& Z, PartitionTarget kind) {
    switch (kind) {
        case PartitionTarget::Sum:
            return compute_sum_target(Z);
        case PartitionTarget::Pyramid:
            return compute_pyramid_target(Z);
        case PartitionTarget::Brinna:
            return compute_brinna_target(Z);
        default:
            // The pairwise target grows with d^2; the row sum keeps wide data affordable.
            return Z.cols() > 50 ? compute_sum_target(Z) : compute_pairwise_target(Z);
    }
}

}  // namespace

Zolbin::Zolbin(ZolbinConfig cfg) : config(std::move(cfg)) {}

// Guard for methods that read fitted state. reduce and augment get it indirectly, through
// reduce_indices and expand.
void Zolbin::check_fitted() const {
    if (!fitted) throw std::runtime_error("Zolbin not fitted");
}

Zolbin& Zolbin::fit(const Matrix& X, std::optional<Vector> y) {
    const int n = static_cast<int>(X.rows());
    const int d = static_cast<int>(X.cols());
    if (n < 2) throw std::invalid_argument("Need at least 2 samples");
    if (d < 1) throw std::invalid_argument("Need at least 1 feature");

    // Everything is built aside and committed at the end, so a failure leaves
    // the model as it was (unfitted, or fitted on the earlier data).
    Matrix new_X_raw = X;
    // Kept with the model because later queries need the same transform, and generated rows need
    // its inverse.
    Whitener new_whitener;
    new_whitener.fit(X, std::vector<bool>(static_cast<std::size_t>(d), false));
    Matrix new_X_z = new_whitener.transform(X);
    // Nothing is committed before the end, so a stop between stages is clean.
    check_cancellation();

    std::vector<int> new_continuous;
    std::vector<int> new_binary;
    {
        // The probe is fitted on all columns just to learn which are binary, then dropped. The
        // binner that is kept sees the continuous columns alone, so its column numbering matches
        // that subset.
        Binner probe;
        const std::vector<bool> is_binary = probe.fit(new_X_z, config.n_bins);
        for (int c = 0; c < d; ++c) {
            (is_binary[static_cast<std::size_t>(c)] ? new_binary : new_continuous).push_back(c);
        }
    }

    Binner new_binner;
    BinMatrix new_X_binned;
    if (!new_continuous.empty()) {
        // From here on, binned column j stands for feature new_continuous[j], not feature j. With
        // four features of which feature 1 is binary, new_continuous is {0, 2, 3} and binned
        // column 1 holds feature 2. The two must therefore be passed and stored together.
        const Matrix continuous = new_X_z(Eigen::all, new_continuous);
        (void)new_binner.fit(continuous, config.n_bins, config.n_threads);
        new_X_binned = new_binner.transform(continuous, config.n_threads);
    } else {
        // With binary features alone there is nothing to bin; the matrix keeps n rows and has zero
        // columns, and the binner stays unfitted.
        new_X_binned.resize(n, 0);
    }
    check_cancellation();

    // Stored without any label blending, so that refit can mix in new labels from the pure
    // geometry instead of stacking one blend on another.
    Vector new_target = geometry_target_of(new_X_z, config.partition_target);
    // A weight of zero or below, or NaN, turns blending off and the labels are ignored.
    const bool blend = y.has_value() && config.y_weight > 0.0f;
    const Vector blended =
        blend ? blend_target(new_target, *y, static_cast<double>(config.y_weight), config.blend_cross_term)
              : Vector();
    check_cancellation();

    // A fresh tree: the edge cache of an earlier fit describes other data.
    PartitionTree new_tree;
    IntVector new_ids = new_tree.build(new_X_z, new_X_binned, new_continuous, new_binary,
                                       blend ? blended : new_target, config);
    check_cancellation();

    // The expander keeps its earlier state when preparation fails.
    if (config.prepare_generators) {
        // The expander is the one member written before the commit below, so this has to remain
        // the last step that can fail for ordinary reasons.
        expander.prepare(new_X_z, new_ids, all_columns(d), {}, config.generation_strategy, config.bandwidth,
                         config.n_threads);
    } else {
        // Drops generators prepared for earlier data, which would no longer match the new
        // partitions.
        expander = Expander{};
    }

    // Commit point: the members describe one and the same fit and must change together.
    whitener = std::move(new_whitener);
    binner = std::move(new_binner);
    tree = std::move(new_tree);
    X_z = std::move(new_X_z);
    X_raw = std::move(new_X_raw);
    partition_ids = std::move(new_ids);
    X_binned = std::move(new_X_binned);
    continuous_features = std::move(new_continuous);
    binary_features = std::move(new_binary);
    geometry_target = std::move(new_target);
    fitted = true;
    return *this;
}

// Regrows the tree from the stored whitened rows, bins and geometry target. Without labels, or
// with weight 0, it grows from the geometry target alone.
Zolbin& Zolbin::refit(std::optional<Vector> y, double y_weight) {
    if (!fitted) throw std::runtime_error("Zolbin::refit() called before fit()");
    // A negative weight means "use the configured one", while 0 is a real value: with 0.5
    // configured, -1 blends at 0.5 and 0 does not blend.
    const double w = y_weight >= 0.0 ? y_weight : static_cast<double>(config.y_weight);  // NaN fails >= 0

    const bool blend = y.has_value() && w > 0.0;
    const Vector blended = blend ? blend_target(geometry_target, *y, w, config.blend_cross_term) : Vector();

    // Grown on a copy so that a failure below leaves tree, ids and generators consistent.
    // The copy carries the edge cache, so the bins of the fit are reused.
    PartitionTree new_tree = tree;
    IntVector new_ids = new_tree.build(X_z, X_binned, continuous_features, binary_features,
                                       blend ? blended : geometry_target, config);
    check_cancellation();

    // Sizes are compared first because Eigen requires equal sizes for ==. Ids are compared label
    // by label, so the same grouping under other numbers counts as changed and the generators are
    // prepared again.
    const bool unchanged = new_ids.size() == partition_ids.size() && new_ids == partition_ids;
    if (!unchanged && config.prepare_generators) {
        expander.prepare(X_z, new_ids, all_columns(X_z.cols()), {}, config.generation_strategy,
                         config.bandwidth, config.n_threads);
    }
    // Replaced even when the ids are unchanged, since equal ids on the training rows do not prove
    // equal splits for new rows.
    tree = std::move(new_tree);
    partition_ids = std::move(new_ids);
    return *this;
}

// The tree was grown on whitened values, so raw input must be transformed before it is routed.
IntVector Zolbin::apply(const Matrix& X) const {
    check_fitted();
    return tree.apply(whitener.transform(X));
}

Matrix Zolbin::to_z(const Matrix& X) const {
    check_fitted();
    return whitener.transform(X);
}

// The set removes duplicates and sorts, so ids {2, 0, 2} give {0, 2}. An empty id vector gives an
// empty list.
std::vector<int> Zolbin::unique_partitions() const {
    const std::set<int> ids(partition_ids.data(), partition_ids.data() + partition_ids.size());
    return std::vector<int>(ids.begin(), ids.end());
}

std::vector<PartitionInfo> Zolbin::get_partitions() const {
    check_fitted();
    const Eigen::Index n = X_z.rows();
    const Eigen::Index d = X_z.cols();
    // Ids index the arrays below directly, so they must not be negative. A gap still gets an
    // entry: ids {0, 2, 2} give K = 3, with entry 1 at size 0.
    const int K = partition_ids.size() > 0 ? partition_ids.maxCoeff() + 1 : 0;
    std::vector<int> size(static_cast<std::size_t>(K), 0);
    std::vector<double> mean_abs(static_cast<std::size_t>(K), 0.0);
    std::vector<double> sq(static_cast<std::size_t>(K), 0.0);
    std::vector<double> norm(static_cast<std::size_t>(K), 0.0);
    for (Eigen::Index i = 0; i < n; ++i) {
        const auto p = static_cast<std::size_t>(partition_ids[i]);
        const auto row = X_z.row(i);
        const double s2 = row.squaredNorm();
        size[p] += 1;
        mean_abs[p] += row.cwiseAbs().sum() / static_cast<double>(d);
        sq[p] += s2;
        norm[p] += std::sqrt(s2);
    }
    std::vector<PartitionInfo> out(static_cast<std::size_t>(K));
    for (int p = 0; p < K; ++p) {
        const auto k = static_cast<std::size_t>(p);
        PartitionInfo& info = out[k];
        info.id = p;
        info.size = size[k];
        // Empty partitions keep the default statistics, which avoids dividing by zero.
        if (size[k] > 0) {
            const double m = static_cast<double>(size[k]);
            info.mean_abs_z = mean_abs[k] / m;
            const double mean_norm = norm[k] / m;
            // Variance as mean square minus squared mean. Two rows with norms 1 and 3 give 10 / 2
            // - 2 * 2 = 1.
            info.norm_variance = sq[k] / m - mean_norm * mean_norm;
        }
    }
    return out;
}

// Returns, for each query, the Euclidean distance to its nearest training row in whitened space.
Vector Zolbin::compute_novelty(const Matrix& X) const {
    check_fitted();
    // Queries as columns, so each one's coordinates are contiguous.
    const Matrix Q = whitener.transform(X).transpose();
    const Eigen::Index n = X_z.rows();
    const Eigen::Index d = X_z.cols();
    const Eigen::Index nq = Q.cols();
    Vector best = Vector::Constant(nq, std::numeric_limits<double>::max());
    Eigen::ArrayXd dist(std::min(n, kNoveltyBlock));
    // Block-outer order keeps one block of training rows in cache for every
    // query; each distance still sums its columns in ascending order, so the
    // result equals a plain row-by-row scan.
    for (Eigen::Index start = 0; start < n; start += kNoveltyBlock) {
        // The last block may be short: 600 training rows are scanned as 256, 256 and 88.
        const Eigen::Index len = std::min(kNoveltyBlock, n - start);
        auto block = dist.head(len);
        for (Eigen::Index q = 0; q < nq; ++q) {
            block.setZero();
            for (Eigen::Index c = 0; c < d; ++c) {
                block += (X_z.col(c).segment(start, len).array() - Q(c, q)).square();
            }
            // Minima are kept as squared distances across blocks; the root preserves order, so
            // taking it once at the end is enough.
            best[q] = std::min(best[q], block.minCoeff());
        }
    }
    return best.cwiseSqrt();
}

// Uses just the row and column counts of X, and needs no fitted model.
std::pair<int, int> Zolbin::recommend_params(const Matrix& X) {
    return PartitionTree::auto_tune_params(static_cast<int>(X.rows()), static_cast<int>(X.cols()), true);
}

// Matching is exact and case-sensitive, so "Variance" is rejected although "variance" is accepted.
ReductionMethod Zolbin::parse_reduction_method(const std::string& text) {
    if (text == "centroid_fps" || text == "CentroidFPS") return ReductionMethod::CentroidFPS;
    if (text == "medoid_fps" || text == "MedoidFPS") return ReductionMethod::MedoidFPS;
    if (text == "variance" || text == "VarianceOrdered" || text == "variance_ordered") {
        return ReductionMethod::VarianceOrdered;
    }
    if (text == "stratified" || text == "Stratified") return ReductionMethod::Stratified;
    if (text == "orthant_stratified" || text == "OrthantStratified") return ReductionMethod::OrthantStratified;
    throw std::invalid_argument("Unknown reduction method: " + text);
}

// Same exact matching as above; "bootstrap" and "BootstrapNoise" are accepted, "Bootstrap" throws.
GenerationStrategy Zolbin::parse_generation_strategy(const std::string& text) {
    if (text == "auto" || text == "Auto") return GenerationStrategy::Auto;
    if (text == "epanechnikov" || text == "Epanechnikov") return GenerationStrategy::Epanechnikov;
    if (text == "multivariate_kde" || text == "MultivariateKDE") return GenerationStrategy::MultivariateKDE;
    if (text == "bootstrap" || text == "BootstrapNoise") return GenerationStrategy::BootstrapNoise;
    if (text == "copula" || text == "UnivariateCopula") return GenerationStrategy::UnivariateCopula;
    if (text == "simplex_mixup" || text == "SimplexMixup") return GenerationStrategy::SimplexMixup;
    if (text == "laplace" || text == "Laplace") return GenerationStrategy::Laplace;
    throw std::invalid_argument("Unknown generation strategy: " + text);
}

std::vector<int> Zolbin::reduce_indices(std::optional<int> n_target, std::optional<double> ratio,
                                        const std::string& method, bool variance_weighted,
                                        std::optional<int> partition_limit) const {
    check_fitted();
    const int n = static_cast<int>(X_z.rows());
    // Half the rows by default; n_target wins over ratio when both are given.
    int count = n / 2;
    if (n_target.has_value()) {
        count = *n_target;
    } else if (ratio.has_value()) {
        // Clamped while still a double: a huge or NaN product must not reach the int conversion.
        const double wanted = std::round(static_cast<double>(n) * *ratio);
        count = wanted > static_cast<double>(n) ? n : (wanted > 0.0 ? static_cast<int>(wanted) : 0);
    }
    // At least one row and at most n are requested, so a ratio of 0 or NaN ends up as 1. The
    // bounds are valid because fit demands two rows or more.
    count = std::clamp(count, 1, n);
    const ReductionMethod m = parse_reduction_method(method);
    // The namespace qualifier is needed: a plain reduce would find the member function instead.
    return zolbin::reduce(X_z, partition_ids, count, m, variance_weighted, partition_limit, config.random_state,
                          config.n_threads);
}

Matrix Zolbin::reduce(std::optional<int> n_target, std::optional<double> ratio, const std::string& method,
                      bool variance_weighted, std::optional<int> partition_limit) const {
    const std::vector<int> idx = reduce_indices(n_target, ratio, method, variance_weighted, partition_limit);
    // Rows are copied from the raw data, so they carry the original values without a round trip
    // through whitening.
    return X_raw(idx, Eigen::all);
}

Matrix Zolbin::expand(int n, bool variance_weighted) const {
    check_fitted();
    if (!config.prepare_generators) throw std::logic_error("Zolbin::expand() needs config.prepare_generators");
    // Splits the request for n rows into budgets over the partitions, which the expander then
    // fills.
    const IntVector budgets = compute_budgets(partition_ids, n, 0, variance_weighted, X_z, false);
    // Generators work in whitened space, so their rows are mapped back. The same configured seed
    // is passed on every call, so it does not advance between calls.
    return whitener.inverse_transform(expander.generate(budgets, config.random_state));
}

Matrix Zolbin::augment(int n, bool variance_weighted) const {
    const Matrix S = expand(n, variance_weighted);
    // Sized from the rows actually generated rather than from n. Original rows come first: 100 of
    // them plus 30 generated give 130, with the generated ones starting at index 100.
    Matrix out(X_raw.rows() + S.rows(), X_raw.cols());
    out.topRows(X_raw.rows()) = X_raw;
    out.bottomRows(S.rows()) = S;
    return out;
}

}  // namespace zolbin
