// The boosting loop: input checks, the choice of training rows (whole data or
// one block of a seeded permutation), binning, and the direct mode; the
// resampling mode continues in resampled_boosting.cpp.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/block_cursor.h"
#include "vantrel/categorical_columns.h"
#include "vantrel/round_scores.h"
#include "vantrel/row_weights.h"
#include "vantrel/row_source.h"
#include "vantrel/vantrel.h"
#include "vantrel/weak_learner.h"
#include "zolbin/learner/split_search.h"

namespace vantrel {

using zolbin::Matrix;
using zolbin::Vector;

namespace {

// Largest number of synthetic rows one resampling step may be asked for.
constexpr double kMaxSyntheticRows = 1e7;

// The row and column shares lie in (0, 1] and every feature an interaction
// set names is a column of X.
void check_sampling_settings(const VantrelConfig& config, Eigen::Index d) {
    const auto share = [](const char* name, double value) {
        if (!(value > 0.0 && value <= 1.0)) {
            std::ostringstream text;
            text << name << " must be in (0, 1], got " << value;
            throw std::invalid_argument(text.str());
        }
    };
    share("subsample", config.subsample);
    share("max_features", config.max_features);
    for (const std::vector<int>& set : config.interaction_cst) {
        for (const int c : set) {
            if (c < 0 || c >= d) {
                throw std::invalid_argument("interaction_cst holds the feature index " + std::to_string(c) +
                                            ", outside the " + std::to_string(d) + " columns of X");
            }
        }
    }
}

// monotonic_cst is empty or holds -1, 0 or 1 for each of the d columns; it
// constrains no categorical column and no fit of several classes.
void check_monotonic_cst(const VantrelConfig& config, int d, int outputs,
                         const zolbin::CategoricalColumns& categories) {
    const IntList& cst = config.monotonic_cst;
    if (cst.empty()) return;
    for (const int v : cst) {
        if (v < -1 || v > 1) {
            throw std::invalid_argument("monotonic_cst must hold -1, 0 or 1 for each feature, got " +
                                        std::to_string(v));
        }
    }
    if (cst.size() != static_cast<std::size_t>(d)) {
        throw std::invalid_argument("monotonic_cst has " + std::to_string(cst.size()) + " entries but X has " +
                                    std::to_string(d) + " features");
    }
    if (outputs > 1) {
        throw std::invalid_argument("monotonic constraints are not supported for multiclass classification");
    }
    for (const int c : categories.features) {
        if (cst[static_cast<std::size_t>(c)] != 0) {
            throw std::invalid_argument("categorical features cannot have monotonic constraints (feature " +
                                        std::to_string(c) + ")");
        }
    }
}

}  // namespace

void VantrelBase::check_fit_inputs(const Matrix& X, const Vector& y, const Vector& w) const {
    check_fit_layout(X.rows(), X.cols(), y.size(), &X);
    if (w.size() > 0) {
        if (w.size() != X.rows()) {
            throw std::invalid_argument("sample_weight has " + std::to_string(w.size()) + " entries but X has " +
                                        std::to_string(X.rows()) + " rows");
        }
        if (!w.allFinite() || (w.array() < 0.0).any()) {
            throw std::invalid_argument("sample_weight must be finite and >= 0");
        }
        if (!(w.array() > 0.0).any()) throw std::invalid_argument("sample_weight must not be all zero");
    }
}

void VantrelBase::check_fit_layout(Eigen::Index n, Eigen::Index d, Eigen::Index n_targets,
                                   const Matrix* values) const {
    if (n == 0) throw std::invalid_argument("X has no rows");
    constexpr Eigen::Index kMaxCount = std::numeric_limits<int>::max();
    if (n > kMaxCount || d > kMaxCount) throw std::invalid_argument("X has too many rows or columns");
    if (n_targets != n) {
        throw std::invalid_argument("y has " + std::to_string(n_targets) + " entries but X has " +
                                    std::to_string(n) + " rows");
    }
    // The leaf budget is 2 << max_depth, which must stay a positive int.
    if (config.max_depth < 0 || config.max_depth > 29) {
        throw std::invalid_argument("max_depth must be between 0 and 29");
    }
    if (config.max_leaf_nodes < 0 || config.max_leaf_nodes == 1) {
        throw std::invalid_argument("max_leaf_nodes must be 0 (unset) or at least 2");
    }
    if (config.n_bins < 2) throw std::invalid_argument("n_bins must be >= 2");
    if (config.n_bins > 256) throw std::invalid_argument("n_bins must be <= 256");
    if (config.split_strategy != "random" && config.split_strategy != "best") {
        throw std::invalid_argument("Unknown split_strategy: " + config.split_strategy);
    }
    check_sampling_settings(config, d);
    const std::pair<const char*, double> penalties[] = {
        {"reg_lambda", config.reg_lambda}, {"min_child_weight", config.min_child_weight},
        {"min_split_gain", config.min_split_gain}};
    for (const auto& [name, value] : penalties) {
        if (!(std::isfinite(value) && value >= 0.0)) {
            throw std::invalid_argument(std::string(name) + " must be finite and >= 0");
        }
    }
    // NaN marks a missing value; infinity has no bin and no meaning as one.
    if (values != nullptr && !values->allFinite() && values->array().isInf().any()) {
        throw std::invalid_argument("X contains infinity");
    }
    // Synthetic rows are held in memory at once; refuse before any work
    // rather than run for hours or fail an allocation without a cause.
    const double n_train = static_cast<double>(
        plan_blocks(static_cast<int>(n), config.sample_block_n, config.leave_last_block_out).block_size);
    if (!uses_direct_mode(static_cast<int>(d)) && config.expand_ratio * n_train > kMaxSyntheticRows) {
        std::ostringstream text;
        text << "expand_ratio = " << config.expand_ratio << " asks for up to " << config.expand_ratio * n_train
             << " synthetic rows from " << n_train << " training rows; at most " << kMaxSyntheticRows
             << " can be drawn";
        throw std::invalid_argument(text.str());
    }
}

bool VantrelBase::uses_direct_mode(int d) const {
    return config.d_geom_threshold >= 1 && d <= config.d_geom_threshold;
}

void VantrelBase::reset_ensemble() {
    weak_learners.clear();
    ensemble_changed();
    // A negative round count becomes a huge size here and fails with the
    // library's "vector::reserve" length error, after the learners are gone.
    weak_learners.reserve(static_cast<std::size_t>(config.n_rounds));
    convergence_round_ = -1;
    rho_trace_.clear();
    yw_eff_trace_.clear();
}

// Everything a fit replaces. Scratch (bin-code cache aside) is not kept.
struct VantrelBase::FittedState {
    bool fitted = false;
    int convergence_round = -1;
    double last_noise_modulation = 1.0;
    std::vector<double> rho_trace;
    std::vector<double> yw_eff_trace;
    double base_score = 0.0;
    std::vector<double> class_base_scores;
    std::vector<WeakLearner> weak_learners;
    std::vector<double> train_score_trace;
    std::vector<double> validation_score_trace;
    zolbin::Binner binner;
    zolbin::BinMatrix binned_train;
    std::vector<int> feature_indices;
    std::vector<Vector> bin_edges;
    zolbin::CategoricalColumns categories;
};

void VantrelBase::exchange_fitted_state(FittedState& other) {
    std::swap(fitted, other.fitted);
    std::swap(convergence_round_, other.convergence_round);
    std::swap(last_noise_modulation_, other.last_noise_modulation);
    std::swap(rho_trace_, other.rho_trace);
    std::swap(yw_eff_trace_, other.yw_eff_trace);
    std::swap(base_score, other.base_score);
    std::swap(class_base_scores, other.class_base_scores);
    std::swap(weak_learners, other.weak_learners);
    std::swap(train_score_trace_, other.train_score_trace);
    std::swap(validation_score_trace_, other.validation_score_trace);
    std::swap(binner, other.binner);
    std::swap(binned_train, other.binned_train);
    std::swap(feature_indices, other.feature_indices);
    std::swap(bin_edges, other.bin_edges);
    std::swap(categories, other.categories);
    ensemble_changed();
}

void VantrelBase::fit_boosting(const Matrix& X, const Vector& y, const Vector& sample_weight,
                               const std::vector<int>& categorical_features) {
    keeping_earlier_fit([&] { fit_replacing(X, y, sample_weight, categorical_features); });
}

void VantrelBase::keeping_earlier_fit(const std::function<void()>& fit, bool continuing) {
    // The earlier fit is moved aside and swapped back on failure; only a
    // continuation, which builds on it, works on a copy.
    FittedState earlier;
    exchange_fitted_state(earlier);
    if (continuing) {
        FittedState working = earlier;
        exchange_fitted_state(working);
    } else {
        fitted = earlier.fitted;
        last_noise_modulation_ = earlier.last_noise_modulation;
    }
    try {
        fit();
    } catch (...) {
        exchange_fitted_state(earlier);
        noise_neighbours.clear();
        throw;
    }
}

void VantrelBase::fit_replacing(const Matrix& X, const Vector& y_given, const Vector& w_given,
                                const std::vector<int>& categorical_features) {
    check_fit_inputs(X, y_given, w_given);
    // Everything below sees the weights at one scale, so the model depends
    // on their ratios only and no weighted sum overflows.
    const Vector w = fit_weights(w_given);
    check_targets(y_given);
    const int outputs = outputs_for(y_given);
    check_early_stopping(X.cols(), outputs);
    check_evaluation_sets(monitoring, X.cols());
    categories = learn_categories(X, categorical_features);
    const double scale = target_scale(y_given);
    const Vector y_scaled = scale != 1.0 ? Vector(y_given / scale) : Vector();
    const Vector& y = scale != 1.0 ? y_scaled : y_given;
    // The bin edges come from every row; the codes from the training rows.
    // The mask is not needed: two-valued columns are handled by their edges.
    (void)binner.fit(X, config.n_bins, thread_count(), w.size() > 0 ? &w : nullptr, config.distinct_value_bins);
    train_rows(MatrixRows(X, y), scale, w, outputs);
}

void VantrelBase::check_early_stopping(Eigen::Index d, int outputs) const {
    const EarlyStopping& rule = early_stopping;
    if (!rule.enabled || rule.X.rows() == 0) return;
    if (rule.X.cols() != d) {
        throw std::invalid_argument("the validation rows have " + std::to_string(rule.X.cols()) +
                                    " columns but X has " + std::to_string(d));
    }
    if (rule.y.size() != rule.X.rows() || (rule.w.size() > 0 && rule.w.size() != rule.X.rows())) {
        throw std::invalid_argument("the validation targets or weights do not match the validation rows");
    }
    // Checked as the training weights are: a held-out score of weight 0 is
    // 0 / 0, and early stopping would end the fit for no reason.
    if (rule.w.size() > 0) {
        if (!rule.w.allFinite() || (rule.w.array() < 0.0).any()) {
            throw std::invalid_argument("sample_weight_val must be finite and >= 0");
        }
        if (!(rule.w.array() > 0.0).any()) throw std::invalid_argument("sample_weight_val must not be all zero");
    }
    if (rule.X.array().isInf().any()) throw std::invalid_argument("the validation rows contain infinity");
    check_targets(rule.y);
    for (Eigen::Index i = 0; i < rule.y.size() && outputs > 1; ++i) {
        if (!(rule.y[i] < outputs)) throw std::invalid_argument("a validation label is not a class of y");
    }
}

void VantrelBase::train_rows(const RowSource& source, double scale, const Vector& w, int outputs, bool resume) {
    const auto d = static_cast<int>(source.cols());
    check_monotonic_cst(config, d, outputs, categories);
    BlockCursor rows(source, w,
                     plan_blocks(static_cast<int>(source.rows()), config.sample_block_n, config.leave_last_block_out),
                     config.random_state);
    // Without a numeric column the geometry model has nothing to see. The
    // resampling step of several classes does not model categorical columns:
    // such fits train on the rows themselves.
    const bool direct = uses_direct_mode(d) || numeric_columns(d, categories).empty();
    const bool on_rows = direct || (outputs > 1 && !categories.features.empty());
    if (config.loss == "custom" && !direct) {
        throw std::invalid_argument(
            "loss=\"custom\" needs the direct mode (d_geom_threshold >= the number of features): the resampling "
            "mode models residuals of the predictions, which an objective does not define");
    }
    if (!resume) {
        reset_ensemble();
    } else if (!on_rows && rows.plan().active && config.refit_interval > 0) {
        // Every refit of the resampling mode moves to the next block, the
        // refit at the round the continuation starts from included.
        for (int moves = n_rounds_fitted() / config.refit_interval; moves > 0; --moves) rows.advance();
    }
    monitoring.target_scale = scale;

    feature_indices.resize(static_cast<std::size_t>(d));
    std::iota(feature_indices.begin(), feature_indices.end(), 0);
    binned_train = binner.transform(rows.X(), thread_count());
    code_categories(categories, rows.X(), binned_train);
    bin_edges = binner.edges;
    RoundSetup setup = round_setup(config, binner, thread_count(), &categories);
    // Gains are squares of the targets the trees see, which are divided by
    // `scale`: the threshold follows them (two exact divisions by a power of two).
    setup.params.min_split_gain = config.min_split_gain / scale / scale;
    // Every tree of a fit on the rows themselves reads the same codes: one
    // check of them serves all.
    if (on_rows) {
        setup.params.codes_fit = zolbin::codes_fit_histogram(binned_train, setup.params.n_bins, thread_count());
    }
    if (outputs > 1) {
        if (on_rows) {
            boost_multiclass_direct(rows, setup, outputs, resume);
        } else {
            boost_multiclass_resampled(rows, setup, outputs, resume);
        }
    } else if (direct) {
        boost_direct(rows, setup, resume);
    } else {
        boost_resampled(rows, setup, resume);
    }
    if (scale != 1.0) scale_outputs(scale);
    fitted = true;
}

void VantrelBase::scale_outputs(double factor) {
    base_score *= factor;
    for (WeakLearner& learner : weak_learners) {
        for (zolbin::TreeNode& node : learner.tree.nodes) node.value *= factor;
    }
    ensemble_changed();
}

void VantrelBase::boost_direct(const BlockCursor& rows, const RoundSetup& setup, bool resume) {
    const Matrix& X = rows.X();
    const Vector& y = rows.y();
    if (!resume) base_score = initial_score(y, rows.weights());
    // The ensemble's scores are the sums the rounds built, in their order.
    Vector F = resume ? predict_from_trees(X, -1) : Vector::Constant(y.size(), base_score);
    RoundScores scores(*this, 1, {base_score}, resume);
    if (scores.begin(F, y, rows.weights())) return;
    for (int r = resume ? n_rounds_fitted() : 0; r < config.n_rounds; ++r) {
        add_loss_round(*this, setup, r, X, binned_train, y, weak_learners, F, rows.weights());
        ensemble_changed();
        if (round_hook) round_hook(r + 1, config.n_rounds);
        if (scores.record(F, y, rows.weights())) break;
    }
}

}  // namespace vantrel
