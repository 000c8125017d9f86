// Boosting models: the shared base that owns the ensemble, the feature binner
// and the diagnostics, and the squared-error regressor and log-loss classifier
// that differ only in their loss operations.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "vantrel/config.h"
#include "vantrel/early_stopping.h"
#include "vantrel/monitoring.h"
#include "vantrel/resampling/noise_estimate.h"
#include "vantrel/use_guard.h"
#include "zolbin/learner/binner.h"
#include "zolbin/learner/categorical_split.h"
#include "zolbin/learner/tree.h"
#include "zolbin/runtime/types.h"

namespace zolbin {
class Zolbin;
}

namespace vantrel {

class BlockCursor;
class FlatEnsemble;
class RowSource;
struct RoundSetup;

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
        // With label columns: one row per row of X, the kept rows' own rows
        // followed by the synthetic rows' labels (see do_resample).
        zolbin::Matrix Y;
    };

    explicit VantrelBase(VantrelConfig config);
    VantrelBase(const VantrelBase&) = default;
    VantrelBase(VantrelBase&&) = default;
    VantrelBase& operator=(const VantrelBase&) = default;
    VantrelBase& operator=(VantrelBase&&) = default;
    virtual ~VantrelBase() = default;

    // Raw score every prediction starts from, for the targets y (length >= 1).
    [[nodiscard]] virtual double initial_score(const zolbin::Vector& y) const = 0;
    // The same for targets with weights w (null: unweighted): the score of
    // the weighted mean of y, or initial_score(y) when the weights sum to 0.
    [[nodiscard]] virtual double initial_score(const zolbin::Vector& y, const zolbin::Vector* w) const;
    // Raw score of a constant prediction of `mean` in target space.
    [[nodiscard]] virtual double score_for_mean(double mean) const = 0;
    // Per-row target the next tree is fitted to, for targets y and raw scores
    // raw of equal length.
    [[nodiscard]] virtual zolbin::Vector negative_gradient(const zolbin::Vector& y,
                                                           const zolbin::Vector& raw) const = 0;
    // What one round's tree fits for targets y, raw scores raw and row
    // weights w (null: 1 each): the negative gradients g, and for losses
    // whose leaves are not mean gradients the hessians h (empty: 1 each) or
    // the quantile of the rows' residuals each leaf is set to (negative:
    // none). The default is negative_gradient alone.
    struct RoundFit {
        zolbin::Vector g;
        zolbin::Vector h;
        double leaf_quantile = -1.0;
    };
    [[nodiscard]] virtual RoundFit round_fit(const zolbin::Vector& y, const zolbin::Vector& raw,
                                             const zolbin::Vector* w) const;
    // Label-space residual the resampling mode models at refits (the
    // inverse of targets_from_gradients); negative_gradient by default.
    [[nodiscard]] virtual zolbin::Vector label_residual(const zolbin::Vector& y, const zolbin::Vector& raw) const;
    // Second derivative of the loss with respect to the raw score, per raw
    // score of `raw`, as floored_hessian floors it; empty when it is 1
    // everywhere (squared error), whose Newton step is its gradient step.
    [[nodiscard]] virtual zolbin::Vector hessian(const zolbin::Vector& raw) const;
    // Throws std::invalid_argument when y holds a value the loss cannot learn
    // from; non-finite targets are left to the rounds, which neutralise them.
    virtual void check_targets(const zolbin::Vector& y) const;
    // Power of two the targets are divided by during a fit (and the fitted
    // scores multiplied by afterwards), 1 unless the loss needs it to keep
    // squares of the targets finite and normal. Exact: only exponents change.
    [[nodiscard]] virtual double target_scale(const zolbin::Vector& y) const;
    // Inverse of negative_gradient for the same raw scores: g + raw here.
    [[nodiscard]] virtual zolbin::Vector targets_from_gradients(const zolbin::Vector& g,
                                                                const zolbin::Vector& raw) const;
    // Puts soft targets (the synthetic rows' labels of a refit) into the range
    // of the labels, where the loss is bounded below: nothing for squared
    // error, [0, 1] for log-loss, whose Newton steps would drive the raw
    // score of a target beyond it without bound.
    virtual void keep_in_label_range(zolbin::Vector& targets) const;
    // Raw scores a fit on the targets y (already checked) produces per row:
    // 1, or the class count K >= 3 of a multiclass classifier.
    [[nodiscard]] virtual int outputs_for(const zolbin::Vector& y) const;
    // Mean loss (weights w, null: unweighted) of raw scores `raw` (n x
    // outputs) for targets y: half squared error, log-loss, or softmax
    // cross-entropy; the score early stopping watches.
    [[nodiscard]] virtual double mean_loss(const zolbin::Vector& y, const zolbin::Matrix& raw,
                                           const zolbin::Vector* w) const = 0;

    // Trains the ensemble on X (n x d) and y (length n), replacing any earlier
    // fit. NaN in X marks a missing value (see missing_values.h for how each
    // mode treats it). sample_weight, when not empty, holds one weight >= 0
    // per row (not all 0): gradients, split gains, leaf values, the base score
    // and the bin edges are weighted; leaf sizes stay row counts. Only the
    // weights' ratios count: the fit takes them as fit_weights gives them
    // (row_weights.h), and the early-stopping weights likewise. Inputs that
    // cannot be fitted (no rows, len(y) != n, infinity in X, unusable weights,
    // max_depth outside 0..29, max_leaf_nodes 1 or negative, n_bins outside
    // 2..256) throw
    // std::invalid_argument. Whatever ends a fit early (those checks, a
    // negative n_rounds, a cancellation, a failure inside) leaves every
    // stored part of the model as it was before the call. Cost: n_rounds tree
    // builds over the training rows.
    // The columns `categorical_features` hold category codes (integers from 0
    // to 2^31 - 1, NaN missing; at most 255 distinct per column): the trees
    // split them by category sets, and the resampling mode treats them as
    // categorical_columns.h describes. Bad codes or column lists throw
    // std::invalid_argument (see learn_categories).
    void fit_boosting(const zolbin::Matrix& X, const zolbin::Vector& y,
                      const zolbin::Vector& sample_weight = zolbin::Vector(),
                      const std::vector<int>& categorical_features = {});

    // Trains like fit_boosting, reading the rows through `source` (one block
    // at a time in block mode, so only a block is held), with bin edges that
    // were learned from every row as Binner::fit learns them: `fitted_binner`
    // (n_bins = config.n_bins, one column per source column). The targets
    // are represented by `target_summary`, a few values over which
    // check_targets and target_scale answer as over every target (the
    // distinct labels, or the largest finite |y| and the smallest y). The
    // source must hand over rows without infinity. Same failures and
    // guarantees as fit_boosting,
    // and std::invalid_argument for a binner that cannot code the source.
    // Given the edges Binner::fit learns from X and the targets y, the model
    // is the one fit_boosting(X, y) trains.
    void fit_boosting_from(const RowSource& source, const zolbin::Binner& fitted_binner,
                           const zolbin::Vector& target_summary);

    // Continues a fitted model: adds rounds on X, y (weights and categorical
    // columns as fit_boosting takes them) until the model holds
    // settings.n_rounds rounds, and makes `settings` its configuration. Only
    // n_rounds (at least n_rounds_fitted(); equal adds nothing),
    // learning_rate, max_depth, min_samples_leaf (all three for the rounds
    // added) and n_jobs may differ from the model's settings. The bin edges
    // and category map of the model are kept; the running scores are the
    // ensemble's scores of the training rows, and round r's trees are seeded
    // from r as in any fit.
    // Direct mode: the rounds go on exactly where the fit continued stopped,
    // so with that fit's X, y, weights and columns, fit_boosting with n1
    // rounds and then fit_more to n2 give the model fit_boosting with n2
    // rounds gives, bit for bit.
    // Resampling mode: the resampled set of the last refit and the geometry
    // model are not kept with a model, so the continuation starts with a
    // resampling step of its own at round n_rounds_fitted(), fitted afresh to
    // the residuals of the training rows (no noise guard), and refits every
    // refit_interval rounds counted from there; in block mode it trains on
    // the block one longer fit would train on at that round. Its trees
    // therefore differ from those of one longer fit; the earlier trees stay
    // as they are and equal inputs give equal models. rho_trace and
    // yw_eff_trace go on from those of the fit continued.
    // Early stopping goes on with the score traces of the fit continued when
    // the model still holds them (one entry per round and one before, on
    // both kinds of rows asked for), else starts them from the current
    // ensemble; rounds are added only while its rule does not say stop, so a
    // fit that stopped early is not extended. The held-out rows must be
    // those of the traces continued.
    // Throws std::runtime_error "Model not fitted" for an unfitted model and
    // std::invalid_argument for another setting changed, fewer rounds than
    // held, another column count, other categorical columns, a category
    // code the fit continued did not see, y of another number of classes,
    // and the inputs fit_boosting refuses. A failed or interrupted call
    // leaves the model, its configuration included, as it was.
    void fit_more(const zolbin::Matrix& X, const zolbin::Vector& y, const VantrelConfig& settings,
                  const zolbin::Vector& sample_weight = zolbin::Vector(),
                  const std::vector<int>& categorical_features = {});

    // Raw scores of the rows of X (n x d, d = fitted column count), length n.
    // Throws std::runtime_error "Model not fitted" before the first fit and
    // std::invalid_argument on a column-count mismatch; std::logic_error for
    // a multiclass model, which has one raw score per class.
    [[nodiscard]] zolbin::Vector predict_raw(const zolbin::Matrix& X) const;

    // Raw scores per output, n x n_outputs(), of the first n_rounds rounds
    // (all when negative); same failures as predict_raw, and
    // std::invalid_argument for more rounds than the model has.
    [[nodiscard]] zolbin::Matrix predict_raw_outputs(const zolbin::Matrix& X, int n_rounds = -1) const;

    // predict_raw_outputs without the checks of a fitted model, for a model
    // being fitted.
    [[nodiscard]] zolbin::Matrix outputs_from_trees(const zolbin::Matrix& X, int n_rounds) const;

    // What round `round` (0-based) adds to the raw scores, n x n_outputs():
    // each learner's leaf value times its rate. Adding the rounds in order to
    // the base scores gives predict_raw_outputs bit for bit.
    [[nodiscard]] zolbin::Matrix round_output(const zolbin::Matrix& X, int round) const;

    // Base score per output (length n_outputs()).
    [[nodiscard]] std::vector<double> base_scores() const;

    // Base score plus the first n_trees learners (all of them when negative)
    // for every row of X; works on an unfitted model too. Memory: two vectors
    // of length n, and the routing layout of the learners when no prediction
    // has built it since the last ensemble_changed(). Cost: one tree
    // traversal per learner and row.
    [[nodiscard]] zolbin::Vector predict_from_trees(const zolbin::Matrix& X, int n_trees) const;

    // Must follow every change of weak_learners (assigned, extended, edited):
    // predictions share one routing layout of the learners, built by the
    // first of them, and this drops it so the next one lays out the ensemble
    // as it is then. Fits and loads call it themselves.
    void ensemble_changed();

    [[nodiscard]] bool is_fitted() const { return fitted; }
    // Raw scores per row: 1, or the class count K >= 3 of a multiclass model.
    [[nodiscard]] int n_outputs() const {
        return class_base_scores.empty() ? 1 : static_cast<int>(class_base_scores.size());
    }
    // Boosting rounds the ensemble holds (n_outputs() learners each).
    [[nodiscard]] int n_rounds_fitted() const {
        return static_cast<int>(weak_learners.size()) / n_outputs();
    }
    // Threads the model's parallel work may use, >= 1; results do not depend on it.
    [[nodiscard]] int thread_count() const;
    [[nodiscard]] int convergence_round() const { return convergence_round_; }
    [[nodiscard]] double last_noise_modulation() const { return last_noise_modulation_; }
    [[nodiscard]] std::vector<double> rho_trace() const { return rho_trace_; }
    [[nodiscard]] std::vector<double> yw_eff_trace() const { return yw_eff_trace_; }

    // Resampling step of the geometry-aware mode: keeps representative rows of
    // X (n x d) with targets y (length n), adds synthetic rows when the data is
    // small, and fills `geometry_model` on its first call. `label_sources`,
    // when given, flags the rows of X synthetic rows may take labels from
    // (the fit flags rows that had no missing cell and weigh more than 0);
    // when no kept row is flagged, every kept row is used. With `weights`
    // (one per row of X) synthetic labels are weighted means of their
    // neighbours' labels. With `label_columns` (n x c, the multiclass fit's
    // per-class targets), y only steers the geometry model and the
    // selection: the noise modulation is the mean of the columns' noise
    // estimates, and synthetic rows are labelled per column (result.Y) by
    // the same neighbour rule, without the optional label corrections.
    // Defined together with that mode; the direct mode never calls it.
    ResampleResult do_resample(const zolbin::Matrix& X, const zolbin::Vector& y, int round,
                               std::shared_ptr<zolbin::Zolbin>& geometry_model,
                               const std::vector<bool>* label_sources = nullptr,
                               const zolbin::Vector* weights = nullptr,
                               const zolbin::Matrix* label_columns = nullptr);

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
    // Multiclass models only (K >= 3 classes): the base score of each class,
    // and weak_learners then holds K learners per round, round-major in class
    // order. Empty for regressors and binary classifiers.
    std::vector<double> class_base_scores;
    // Whoever changes these calls ensemble_changed() afterwards.
    std::vector<WeakLearner> weak_learners;
    // Scores of the last fit with early stopping on, as early_stopping.h
    // defines them (empty otherwise); not stored with the model.
    std::vector<double> train_score_trace_;
    std::vector<double> validation_score_trace_;
    mutable zolbin::Matrix knn_distances;  // scratch of the nearest-neighbour labelling
    // Nearest-row lists of the current geometry model's rows, reused by the noise
    // estimates of its refits; emptied when the model changes and at the end of a fit.
    NeighbourCache noise_neighbours;
    zolbin::Binner binner;
    zolbin::BinMatrix binned_train;
    std::vector<int> feature_indices;
    std::vector<zolbin::Vector> bin_edges;
    // Category map of the categorical columns of the last fit; empty without them.
    zolbin::CategoricalColumns categories;

    // Progress hook of a running fit, empty by default. It receives the number
    // of completed rounds and n_rounds: after every round of either mode, and
    // at the start of every resampling step and between its long stages. It
    // may throw to abandon the fit, which then ends as any failed fit does.
    std::function<void(int round, int n_rounds)> round_hook;

    // Custom objective of the next fits of a regressor with loss "custom",
    // empty by default and not stored: given the targets and raw scores of
    // the rows a round fits, it fills the gradient and the hessian of the
    // user's loss with respect to the raw scores (one entry per row). It may
    // throw to abandon the fit, which then ends as any failed fit does.
    std::function<void(const zolbin::Vector& y, const zolbin::Vector& raw, zolbin::Vector& gradient,
                       zolbin::Vector& hessian)>
        objective;

    // Early stopping of the next fits, off by default; set by the caller like
    // the round hook and not stored with the model.
    EarlyStopping early_stopping;

    // Evaluation sets and the watcher of the next fits (monitoring.h), off by
    // default; set by the caller like the round hook and not stored with the
    // model.
    Monitoring monitoring;

    // Who is using the model right now; callers that may run on several
    // threads (the Python bindings) hold it around fits and predictions.
    mutable UseGuard use_guard;

private:
    // The routing layout predictions share. Copies of a model share it too:
    // it is immutable and owns everything it reads.
    class SharedLayout {
    public:
        SharedLayout() = default;
        SharedLayout(const SharedLayout& other) : flat_(other.current()) {}
        SharedLayout& operator=(const SharedLayout& other);

        // The layout of `learners`, built under the lock by the first caller
        // after reset() (or when the learner count no longer matches), so
        // threads that predict at once build it once.
        std::shared_ptr<const FlatEnsemble> get(const std::vector<WeakLearner>& learners) const;
        void reset();

    private:
        [[nodiscard]] std::shared_ptr<const FlatEnsemble> current() const;

        mutable std::mutex mutex_;
        mutable std::shared_ptr<const FlatEnsemble> flat_;
    };
    SharedLayout layout_;

    struct FittedState;
    void exchange_fitted_state(FittedState& other);
    // Runs `fit` and puts every stored part back if it throws. A fit that
    // replaces the ensemble starts from an empty one; a continuation works
    // on a copy of the fitted state.
    void keeping_earlier_fit(const std::function<void()>& fit, bool continuing = false);
    // Throws std::invalid_argument naming the first setting a continuation
    // may not change that `settings` changes.
    void check_continued_settings(const VantrelConfig& settings) const;
    // The checks of a continuation's inputs beyond fit_boosting's.
    void check_continued_inputs(const zolbin::Matrix& X, int outputs,
                                const std::vector<int>& categorical_features) const;
    void fit_continuing(const zolbin::Matrix& X, const zolbin::Vector& y, const zolbin::Vector& w,
                        const std::vector<int>& categorical_features);
    // Multiplies the base scores and every leaf value by `factor`, a power of two.
    void scale_outputs(double factor);
    void fit_replacing(const zolbin::Matrix& X, const zolbin::Vector& y, const zolbin::Vector& w,
                       const std::vector<int>& categorical_features);
    void fit_replacing_from(const RowSource& source, const zolbin::Binner& fitted_binner,
                            const zolbin::Vector& target_summary);
    // Everything after the binner's fit, on targets already divided by
    // `scale`, with one weight per source row (or none).
    // With `resume`, the rounds go on from the ensemble held (see fit_more).
    void train_rows(const RowSource& source, double scale, const zolbin::Vector& w = zolbin::Vector(),
                    int outputs = 1, bool resume = false);
    void check_fit_inputs(const zolbin::Matrix& X, const zolbin::Vector& y, const zolbin::Vector& w) const;
    // The checks of check_fit_inputs for n x d inputs with n_targets targets;
    // the check for infinity only when `values` is given.
    void check_fit_layout(Eigen::Index n, Eigen::Index d, Eigen::Index n_targets,
                          const zolbin::Matrix* values) const;
    // Throws std::invalid_argument when early stopping is on with held-out
    // rows that do not fit X's d columns or the targets' outputs.
    void check_early_stopping(Eigen::Index d, int outputs) const;
    [[nodiscard]] bool uses_direct_mode(int d) const;
    void reset_ensemble();
    // Each mode starts from the base scores, or with `resume` goes on from
    // the rounds the model holds.
    void boost_direct(const BlockCursor& rows, const RoundSetup& setup, bool resume);
    // Geometry-aware mode: trees fit a resampled set rebuilt every refit_interval rounds.
    void boost_resampled(BlockCursor& rows, const RoundSetup& setup, bool resume);
    // The same two modes with K >= 3 softmax outputs (multiclass_boosting.cpp).
    void boost_multiclass_direct(const BlockCursor& rows, const RoundSetup& setup, int n_classes, bool resume);
    void boost_multiclass_resampled(BlockCursor& rows, const RoundSetup& setup, int n_classes, bool resume);
};

// The regressor fits the loss its configuration names (regression_loss.h);
// with the default squared error every operation is the plain one below.
class VantrelRegressor : public VantrelBase {
public:
    explicit VantrelRegressor(VantrelConfig config);

    // Squared error: mean of y. Otherwise the loss's best constant.
    [[nodiscard]] double initial_score(const zolbin::Vector& y) const override;
    // As initial_score(y) with weights; with loss "custom", one Newton step
    // of the objective from raw scores 0: sum(w * -gradient) / sum(w * hessian).
    [[nodiscard]] double initial_score(const zolbin::Vector& y, const zolbin::Vector* w) const override;
    // The mean itself; its log for a log-link loss.
    [[nodiscard]] double score_for_mean(double mean) const override;
    // Squared error and the other losses of the identity link: 2^e with e
    // the exponent of the largest finite |y| when that lies outside
    // [2^-256, 2^256], else 1. The log-link and custom losses: 1.
    [[nodiscard]] double target_scale(const zolbin::Vector& y) const override;
    // y - raw for squared error; the loss's negative gradient otherwise.
    [[nodiscard]] zolbin::Vector negative_gradient(const zolbin::Vector& y,
                                                   const zolbin::Vector& raw) const override;
    // The loss's gradients, hessians (log link) and quantile leaves
    // (absolute error, quantile); the objective's with loss "custom".
    [[nodiscard]] RoundFit round_fit(const zolbin::Vector& y, const zolbin::Vector& raw,
                                     const zolbin::Vector* w) const override;
    // y - prediction(raw): the residual on the response scale.
    [[nodiscard]] zolbin::Vector label_residual(const zolbin::Vector& y, const zolbin::Vector& raw) const override;
    // r + prediction(raw), kept within the loss's targets: >= 0 for Poisson
    // and Tweedie, and for gamma at least 1e-3 x the prediction.
    [[nodiscard]] zolbin::Vector targets_from_gradients(const zolbin::Vector& r,
                                                        const zolbin::Vector& raw) const override;
    // The loss's target checks (regression_loss.h); loss "custom" needs an objective.
    void check_targets(const zolbin::Vector& y) const override;
    // The loss's mean (half the squared error for squared error and custom).
    [[nodiscard]] double mean_loss(const zolbin::Vector& y, const zolbin::Matrix& raw,
                                   const zolbin::Vector* w) const override;
    // Predictions of the rows of X: the raw scores through the loss's
    // inverse link. Same failures as predict_raw.
    [[nodiscard]] zolbin::Vector predict(const zolbin::Matrix& X) const;
};

class VantrelClassifier : public VantrelBase {
public:
    explicit VantrelClassifier(VantrelConfig config);
    using VantrelBase::initial_score;

    // Log-odds of the mean of y, with the mean kept inside [1e-7, 0.9999999].
    [[nodiscard]] double initial_score(const zolbin::Vector& y) const override;
    // Log-odds of the mean, kept inside [1e-7, 0.9999999].
    [[nodiscard]] double score_for_mean(double mean) const override;
    // Finite labels must be 0 or 1, or the class codes 0 .. K-1 (K >= 3,
    // every code present, no NaN), which make the fit a softmax fit with K
    // trees per round (multiclass_boosting.cpp).
    void check_targets(const zolbin::Vector& y) const override;
    // K when the labels hold a code >= 2, else 1.
    [[nodiscard]] int outputs_for(const zolbin::Vector& y) const override;
    // Log-loss for one output, softmax cross-entropy for K.
    [[nodiscard]] double mean_loss(const zolbin::Vector& y, const zolbin::Matrix& raw,
                                   const zolbin::Vector* w) const override;
    // y - sigmoid(raw).
    [[nodiscard]] zolbin::Vector negative_gradient(const zolbin::Vector& y,
                                                   const zolbin::Vector& raw) const override;
    // p (1 - p), p = sigmoid(raw), floored; it does not depend on the label.
    [[nodiscard]] zolbin::Vector hessian(const zolbin::Vector& raw) const override;
    // g + sigmoid(raw).
    [[nodiscard]] zolbin::Vector targets_from_gradients(const zolbin::Vector& g,
                                                        const zolbin::Vector& raw) const override;
    // Each target clamped to [0, 1] (NaN stays).
    void keep_in_label_range(zolbin::Vector& targets) const override;

    // n x 2 column-major matrix [P(0), P(1)] for the rows of X (n x K for a
    // multiclass model); same failures as predict_raw_outputs.
    [[nodiscard]] zolbin::Matrix predict_proba(const zolbin::Matrix& X) const;
    // Labels 0/1 for the rows of X (1 when P(1) >= 0.5; the class of the
    // largest raw score, the lowest on a tie, for a multiclass model); same
    // failures as predict_raw_outputs.
    [[nodiscard]] zolbin::IntVector predict_labels(const zolbin::Matrix& X) const;
};

// Threads an n_jobs setting asks for: itself when positive but never more than
// the cores this process may use (zolbin::usable_cores), else those cores plus
// 1 plus n_jobs (0 counting as -1), at least 1.
[[nodiscard]] int threads_for(int n_jobs);

// Logistic function 1 / (exp(-f) + 1); saturates to 0 or 1 without error.
[[nodiscard]] double sigmoid(double f);

// Least hessian a Newton step divides a gradient by: the log-loss hessian
// p (1 - p) of a confident row falls below any positive bound, and the
// targets g/h of a tree must stay finite (|g/h| <= 1e16 for log-loss).
inline constexpr double kMinHessian = 1e-16;

// h as Newton steps use it: kMinHessian in place of anything below it, NaN
// included.
[[nodiscard]] inline double floored_hessian(double h) { return h >= kMinHessian ? h : kMinHessian; }

// [1 - p, p] per raw score, p = sigmoid(raw); n x 2, column-major.
[[nodiscard]] zolbin::Matrix probabilities_from_raw(const zolbin::Vector& raw);

// 1 where sigmoid(raw) >= 0.5, else 0 (also for NaN).
[[nodiscard]] zolbin::IntVector labels_from_raw(const zolbin::Vector& raw);

// Class of the largest raw score per row of raw (n x K), the lowest class on
// a tie; 0 for a row of NaN.
[[nodiscard]] zolbin::IntVector labels_from_raw_outputs(const zolbin::Matrix& raw);

}  // namespace vantrel
