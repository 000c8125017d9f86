// The boosting loop: input checks, the choice of training rows (whole data or
// one block of a seeded permutation), binning, and the direct mode; the
// resampling mode continues in resampled_boosting.cpp.
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "vantrel/block_cursor.h"
#include "vantrel/vantrel.h"
#include "vantrel/weak_learner.h"

namespace vantrel {

using zolbin::Matrix;
using zolbin::Vector;

void VantrelBase::check_fit_inputs(const Matrix& X, const Vector& y) const {
    if (X.rows() == 0) throw std::invalid_argument("X has no rows");
    constexpr Eigen::Index kMaxCount = std::numeric_limits<int>::max();
    if (X.rows() > kMaxCount || X.cols() > kMaxCount) throw std::invalid_argument("X has too many rows or columns");
    if (y.size() != X.rows()) {
        throw std::invalid_argument("y has " + std::to_string(y.size()) + " entries but X has " +
                                    std::to_string(X.rows()) + " rows");
    }
    // The leaf budget is 2 << max_depth, which must stay a positive int.
    if (config.max_depth < 0 || config.max_depth > 29) {
        throw std::invalid_argument("max_depth must be between 0 and 29");
    }
    if (config.n_bins < 2) throw std::invalid_argument("n_bins must be >= 2");
    if (config.n_bins > 256) throw std::invalid_argument("n_bins must be <= 256");
    // Column sorting in the binner has no order for NaN.
    if (!X.allFinite()) throw std::invalid_argument("X contains NaN or infinity");
}

bool VantrelBase::uses_direct_mode(int d) const {
    return config.d_geom_threshold >= 1 && d <= config.d_geom_threshold;
}

void VantrelBase::reset_ensemble() {
    weak_learners.clear();
    // A negative round count becomes a huge size here and fails with the
    // library's "vector::reserve" length error, after the learners are gone.
    weak_learners.reserve(static_cast<std::size_t>(config.n_rounds));
    convergence_round_ = -1;
    rho_trace_.clear();
    yw_eff_trace_.clear();
}

void VantrelBase::fit_boosting(const Matrix& X, const Vector& y) {
    check_fit_inputs(X, y);
    const auto d = static_cast<int>(X.cols());
    BlockCursor rows(X, y, plan_blocks(static_cast<int>(X.rows()), config.sample_block_n, config.leave_last_block_out),
                     config.random_state);
    reset_ensemble();

    // The bin edges come from every row; the codes from the training rows.
    feature_indices.resize(static_cast<std::size_t>(d));
    std::iota(feature_indices.begin(), feature_indices.end(), 0);
    // The mask is not needed: two-valued columns are handled by their edges.
    (void)binner.fit(X, config.n_bins);
    binned_train = binner.transform(rows.X());
    bin_edges = binner.edges;
    const LearnerSpec spec = learner_spec(config, binner);

    if (uses_direct_mode(d)) {
        boost_direct(rows, spec);
    } else {
        boost_resampled(rows, spec);
    }
    fitted = true;
}

void VantrelBase::boost_direct(const BlockCursor& rows, const LearnerSpec& spec) {
    const Matrix& X = rows.X();
    const Vector& y = rows.y();
    base_score = initial_score(y);
    Vector F = Vector::Constant(y.size(), base_score);
    for (int r = 0; r < config.n_rounds; ++r) {
        Vector g = negative_gradient(y, F);
        neutralise_non_finite(g);
        add_weak_learner(spec, r, X, binned_train, g, weak_learners, F);
        if (round_hook) round_hook(r + 1, config.n_rounds);
    }
}

}  // namespace vantrel
