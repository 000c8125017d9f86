// Boosting models: the shared base that owns the ensemble, the feature binner
// and the diagnostics, and the squared-error regressor and log-loss classifier
// that differ only in their loss operations.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "vantrel/config.h"
#include "vantrel/noise_estimate.h"
#include "zolbin/binner.h"
#include "zolbin/tree.h"
#include "zolbin/types.h"

namespace zolbin {
class Zolbin;
}

namespace vantrel {

// How a fit splits its rows into training blocks. `active` is false when the
// whole data is the training set (block_size = n, n_blocks = 1).
struct BlockPlan {
    bool active = false;
    int block_size = 0;
    int n_blocks = 1;
};

// Block layout for n rows: blocks of `sample_block_n` rows when that is
// positive and below n; n / sample_block_n blocks per pass (one fewer with
// `leave_last_block_out`, never below 1).
[[nodiscard]] BlockPlan plan_blocks(int n, int sample_block_n, bool leave_last_block_out);

// Fills `perm` with 0 .. n-1 and shuffles it fully with an IndexLcg seeded
// from `seed`, so a block order is reproducible from the configuration. O(n).
void draw_block_permutation(std::vector<int>& perm, int n, int seed);

// Split thresholds every weak-learner tree starts from, one Vector per column:
// the binner's edges, except that a column with two distinct values a < b gets
// (a, (a+b)/2, b) so that the tree has one candidate split between them.
// Constant columns keep (a, a) and stay unsplittable.
[[nodiscard]] std::vector<zolbin::Vector> tree_seed_edges(const zolbin::Binner& binner);

class VantrelBase {
public:
    // One boosting round: its tree and the shrinkage applied to its output.
    struct WeakLearner {
        zolbin::Tree tree;
        std::vector<int> feature_indices;  // columns the tree was built on
        double learning_rate = 0.0;
    };

    // The set one resampling step hands to the boosting loop: the kept real
    // rows first, then `n_synthetic` synthetic rows.
    struct ResampleResult {
        zolbin::Matrix X;
        zolbin::Vector y;           // one target per row of X
        zolbin::IntVector indices;  // training-set row of each real row of X
        double noise_modulation = 1.0;
        int n_synthetic = 0;
    };

    explicit VantrelBase(VantrelConfig config);
    VantrelBase(const VantrelBase&) = default;
    VantrelBase(VantrelBase&&) = default;
    VantrelBase& operator=(const VantrelBase&) = default;
    VantrelBase& operator=(VantrelBase&&) = default;
    virtual ~VantrelBase() = default;

    // Raw score every prediction starts from, for the targets y (length >= 1).
    [[nodiscard]] virtual double initial_score(const zolbin::Vector& y) const = 0;
    // Per-row target the next tree is fitted to, for targets y and raw scores
    // raw of equal length.
    [[nodiscard]] virtual zolbin::Vector negative_gradient(const zolbin::Vector& y,
                                                           const zolbin::Vector& raw) const = 0;
    // Inverse of negative_gradient for the same raw scores: g + raw here.
    [[nodiscard]] virtual zolbin::Vector targets_from_gradients(const zolbin::Vector& g,
                                                                const zolbin::Vector& raw) const;

    // Trains the ensemble on X (n x d) and y (length n), replacing any earlier
    // fit. Inputs that cannot be fitted (no rows, len(y) != n, non-finite X,
    // max_depth outside 0..29, n_bins outside 2..256) throw
    // std::invalid_argument before the model changes. Cost: n_rounds tree
    // builds over the training rows.
    void fit_boosting(const zolbin::Matrix& X, const zolbin::Vector& y);

    // Raw scores of the rows of X (n x d, d = fitted column count), length n.
    // Throws std::runtime_error "Model not fitted" before the first fit and
    // std::invalid_argument on a column-count mismatch.
    [[nodiscard]] zolbin::Vector predict_raw(const zolbin::Matrix& X) const;

    // Base score plus the first n_trees learners (all of them when negative)
    // for every row of X; works on an unfitted model too. Memory: two vectors
    // of length n. Cost: one tree traversal per learner and row.
    [[nodiscard]] zolbin::Vector predict_from_trees(const zolbin::Matrix& X, int n_trees) const;

    [[nodiscard]] bool is_fitted() const { return fitted; }
    [[nodiscard]] int convergence_round() const { return convergence_round_; }
    [[nodiscard]] double last_noise_modulation() const { return last_noise_modulation_; }
    [[nodiscard]] std::vector<double> rho_trace() const { return rho_trace_; }
    [[nodiscard]] std::vector<double> yw_eff_trace() const { return yw_eff_trace_; }

    // Resampling step of the geometry-aware mode: keeps representative rows of
    // X (n x d) with targets y (length n), adds synthetic rows when the data is
    // small, and fills `geometry_model` on its first call. Defined together
    // with that mode; the direct mode never calls it.
    ResampleResult do_resample(const zolbin::Matrix& X, const zolbin::Vector& y, int round,
                               std::shared_ptr<zolbin::Zolbin>& geometry_model);

    // Targets of the query rows Q by inverse-distance weighting of their
    // nearest reference rows R (targets y_ref), using knn_distances as scratch.
    [[nodiscard]] zolbin::Vector knn_assign_y(const zolbin::Matrix& Q, const zolbin::Matrix& R,
                                              const zolbin::Vector& y_ref) const;

    // Model state. The diagnostics whose names are taken by the accessors above
    // carry a trailing underscore.
    VantrelConfig config;
    bool fitted = false;
    int convergence_round_ = -1;
    double last_noise_modulation_ = 1.0;
    std::vector<double> rho_trace_;
    std::vector<double> yw_eff_trace_;
    double base_score = 0.0;
    std::vector<WeakLearner> weak_learners;
    mutable zolbin::Matrix knn_distances;  // scratch of the nearest-neighbour labelling
    // Nearest-row lists of the current geometry model's rows, reused by the noise
    // estimates of its refits; emptied when the model changes and at the end of a fit.
    NeighbourCache noise_neighbours;
    zolbin::Binner binner;
    zolbin::BinMatrix binned_train;
    std::vector<int> feature_indices;
    std::vector<zolbin::Vector> bin_edges;

    // Progress hook of a running fit, empty by default. It receives the number
    // of completed rounds and n_rounds: after every round of either mode, and
    // at the start of every resampling step and between its long stages. It
    // may throw to abandon the fit, which then ends as any failed fit does.
    std::function<void(int round, int n_rounds)> round_hook;

private:
    struct FitState;

    void check_fit_inputs(const zolbin::Matrix& X, const zolbin::Vector& y) const;
    [[nodiscard]] bool uses_direct_mode(int d) const;
    void load_block(const zolbin::Matrix& X, const zolbin::Vector& y, int start, FitState& s) const;
    void choose_training_set(const zolbin::Matrix& X, const zolbin::Vector& y, FitState& s) const;
    void reset_ensemble();
    void bin_features(const zolbin::Matrix& X, FitState& s);
    void boost_direct(FitState& s);
    // Geometry-aware mode: trees fit a resampled set rebuilt every refit_interval rounds.
    void boost_resampled(FitState& s);
    void refit_resampled(int round, FitState& s);
    void next_block(FitState& s);
    void take_resample(ResampleResult&& res, FitState& s);
    // Raw scores of the resampled rows from the training scores (real rows)
    // and the full ensemble (synthetic rows).
    void sync_resampled_scores(FitState& s) const;
    [[nodiscard]] zolbin::IntVector grow_tree(int round, const zolbin::Matrix& X_round,
                                              const zolbin::BinMatrix& Xb_round, const zolbin::Vector& g,
                                              FitState& s);
};

class VantrelRegressor : public VantrelBase {
public:
    explicit VantrelRegressor(VantrelConfig config);

    // Mean of y.
    [[nodiscard]] double initial_score(const zolbin::Vector& y) const override;
    // y - raw.
    [[nodiscard]] zolbin::Vector negative_gradient(const zolbin::Vector& y,
                                                   const zolbin::Vector& raw) const override;
};

class VantrelClassifier : public VantrelBase {
public:
    explicit VantrelClassifier(VantrelConfig config);

    // Log-odds of the mean of y, with the mean kept inside [1e-7, 0.9999999].
    [[nodiscard]] double initial_score(const zolbin::Vector& y) const override;
    // y - sigmoid(raw).
    [[nodiscard]] zolbin::Vector negative_gradient(const zolbin::Vector& y,
                                                   const zolbin::Vector& raw) const override;
    // g + sigmoid(raw).
    [[nodiscard]] zolbin::Vector targets_from_gradients(const zolbin::Vector& g,
                                                        const zolbin::Vector& raw) const override;

    // n x 2 column-major matrix [P(0), P(1)] for the rows of X; same failures
    // as predict_raw.
    [[nodiscard]] zolbin::Matrix predict_proba(const zolbin::Matrix& X) const;
    // Labels 0/1 for the rows of X (1 when P(1) >= 0.5); same failures as
    // predict_raw.
    [[nodiscard]] zolbin::IntVector predict_labels(const zolbin::Matrix& X) const;
};

// Logistic function 1 / (exp(-f) + 1); saturates to 0 or 1 without error.
[[nodiscard]] double sigmoid(double f);

// [1 - p, p] per raw score, p = sigmoid(raw); n x 2, column-major.
[[nodiscard]] zolbin::Matrix probabilities_from_raw(const zolbin::Vector& raw);

// 1 where sigmoid(raw) >= 0.5, else 0 (also for NaN).
[[nodiscard]] zolbin::IntVector labels_from_raw(const zolbin::Vector& raw);

}  // namespace vantrel
