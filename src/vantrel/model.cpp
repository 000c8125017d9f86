// Construction of the models and evaluation of the additive ensemble: raw
// scores, and the classifier's probabilities and labels.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/flat_ensemble.h"
#include "vantrel/softmax_loss.h"
#include "vantrel/vantrel.h"
#include "zolbin/runtime/parallel.h"
#include "zolbin/runtime/usable_cores.h"

namespace vantrel {

using zolbin::IntVector;
using zolbin::Matrix;
using zolbin::Vector;

VantrelBase::VantrelBase(VantrelConfig config) : config(std::move(config)) {}

int VantrelBase::thread_count() const { return threads_for(config.n_jobs); }

// Turns a job setting into a thread count that is at least 1 for zero and negative settings,
// however far below zero they go.
int threads_for(int n_jobs) {
    const int cores = zolbin::usable_cores();
    // More threads than cores would only take turns on them; the model is the
    // same for any count.
    if (n_jobs > 0) return std::min(n_jobs, cores);
    // -1 is every core, -2 all but one, ...; 0 counts as -1.
    const int back = n_jobs == 0 ? -1 : n_jobs;
    // With 8 cores, -1 gives 8 + 1 - 1 = 8 and -3 gives 6; -20 would give -11, which the lower
    // bound lifts to 1.
    return std::max(1, cores + 1 + back);
}

VantrelRegressor::VantrelRegressor(VantrelConfig config) : VantrelBase(std::move(config)) {}

VantrelClassifier::VantrelClassifier(VantrelConfig config) : VantrelBase(std::move(config)) {}

// Shares the other object's layout instead of rebuilding it. The pointer is fetched through
// current(), which releases the other mutex before this one is locked, so the two are never held
// together and assignments in opposite directions cannot deadlock.
VantrelBase::SharedLayout& VantrelBase::SharedLayout::operator=(const SharedLayout& other) {
    if (this != &other) {
        std::shared_ptr<const FlatEnsemble> flat = other.current();
        std::lock_guard<std::mutex> lock(mutex_);
        flat_ = std::move(flat);
    }
    return *this;
}

// Returns whatever layout is held, null if none has been built; unlike get() it never builds one.
std::shared_ptr<const FlatEnsemble> VantrelBase::SharedLayout::current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flat_;
}

// Builds the layout on first use and hands out shared ownership, so a caller can go on using its
// layout after a reset() or a rebuild. The lock is held during the build, so concurrent
// predictions wait for one layout instead of each making their own. Only the number of learners is
// compared: replacing learners without changing their count goes unnoticed unless
// ensemble_changed() is called.
std::shared_ptr<const FlatEnsemble> VantrelBase::SharedLayout::get(const std::vector<WeakLearner>& learners) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A fit extends the learners round by round; the count catches a layout
    // of fewer rounds even where a caller forgot ensemble_changed().
    if (flat_ == nullptr || flat_->size() != learners.size()) {
        std::vector<FlatEnsemble::Learner> trees;
        trees.reserve(learners.size());
        for (const WeakLearner& learner : learners) trees.push_back({&learner.tree, learner.learning_rate});
        flat_ = std::make_shared<const FlatEnsemble>(trees);
    }
    return flat_;
}

void VantrelBase::SharedLayout::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    flat_.reset();
}

void VantrelBase::ensemble_changed() { layout_.reset(); }

// Scores rows from the single base score and the first n_trees learners; a negative n_trees means
// all of them. It does not check that the model is fitted or that the columns match, so callers
// must do that first.
Vector VantrelBase::predict_from_trees(const Matrix& X, int n_trees) const {
    const auto available = static_cast<int>(weak_learners.size());
    if (n_trees > available) {
        throw std::invalid_argument("n_trees exceeds the number of weak learners");
    }
    // The negative case is resolved before the conversion, since a negative value cast to an
    // unsigned type would become a huge count.
    const auto count = static_cast<std::size_t>(n_trees < 0 ? available : n_trees);
    Vector result = Vector::Constant(X.rows(), base_score);
    if (count == 0) return result;
    // Every row receives base score, then one product leaf value x rate per
    // learner in round order; that sequence fixes the floating-point result,
    // whichever loop order computes it.
    layout_.get(weak_learners)->add_to(X, 0, 1, count, thread_count(), result);
    return result;
}

namespace {

// The expected width is the number of stored feature indices, so those must match the columns the
// model was fitted on.
void check_prediction_input(const VantrelBase& model, const Matrix& X) {
    if (!model.fitted) throw std::runtime_error("Model not fitted");
    const auto fitted_cols = static_cast<Eigen::Index>(model.feature_indices.size());
    if (X.cols() != fitted_cols) {
        throw std::invalid_argument("X has " + std::to_string(X.cols()) + " columns but the model was fitted on " +
                                    std::to_string(fitted_cols));
    }
}

}  // namespace

Vector VantrelBase::predict_raw(const Matrix& X) const {
    check_prediction_input(*this, X);
    if (n_outputs() > 1) throw std::logic_error("a multiclass model has one raw score per class");
    return predict_from_trees(X, -1);
}

// An empty class_base_scores marks a model with one output, whose start value is the scalar
// base_score.
std::vector<double> VantrelBase::base_scores() const {
    return class_base_scores.empty() ? std::vector<double>{base_score} : class_base_scores;
}

Matrix VantrelBase::predict_raw_outputs(const Matrix& X, int n_rounds) const {
    check_prediction_input(*this, X);
    return outputs_from_trees(X, n_rounds);
}

// Gives one column of raw scores per output after n_rounds rounds, negative meaning all. It leaves
// out the fitted check because a running fit also calls it to score its training rows.
Matrix VantrelBase::outputs_from_trees(const Matrix& X, int n_rounds) const {
    const int k = n_outputs();
    const int available = n_rounds_fitted();
    if (n_rounds > available) throw std::invalid_argument("n_rounds exceeds the rounds of the model");
    const auto rounds = static_cast<std::size_t>(n_rounds < 0 ? available : n_rounds);
    // With one output a round is one learner, so the round count serves as the tree count.
    if (k == 1) return predict_from_trees(X, static_cast<int>(rounds));
    const std::vector<double> base = base_scores();
    // Fetched once, so all classes read the same layout; with zero rounds it stays null and the
    // loop below must not touch it.
    const std::shared_ptr<const FlatEnsemble> flat = rounds > 0 ? layout_.get(weak_learners) : nullptr;
    Matrix raw(X.rows(), k);
    for (int c = 0; c < k; ++c) {
        Vector column = Vector::Constant(X.rows(), base[static_cast<std::size_t>(c)]);
        if (rounds > 0) {
            // Learners are stored round by round, class by class, so class c starts at learner c
            // and steps by k: with k = 3, class 1 sums learners 1, 4, 7 and so on.
            flat->add_to(X, static_cast<std::size_t>(c), static_cast<std::size_t>(k), rounds, thread_count(), column);
        }
        raw.col(c) = column;
    }
    return raw;
}

// Contribution of one zero-based round alone: the columns start at zero instead of the base
// scores, while the learning rates are still applied.
Matrix VantrelBase::round_output(const Matrix& X, int round) const {
    check_prediction_input(*this, X);
    if (round < 0 || round >= n_rounds_fitted()) throw std::invalid_argument("round out of range");
    const int k = n_outputs();
    const std::shared_ptr<const FlatEnsemble> flat = layout_.get(weak_learners);
    Matrix out(X.rows(), k);
    for (int c = 0; c < k; ++c) {
        Vector column = Vector::Zero(X.rows());
        // With k = 3, round 2 and class 1 this is 2 * 3 + 1 = 7; the call below then adds just
        // that one learner.
        const std::size_t learner = static_cast<std::size_t>(round) * static_cast<std::size_t>(k) +
                                    static_cast<std::size_t>(c);
        flat->add_to(X, learner, 1, 1, thread_count(), column);
        out.col(c) = column;
    }
    return out;
}

Matrix probabilities_from_raw(const Vector& raw) {
    Matrix proba(raw.size(), 2);
    for (Eigen::Index i = 0; i < raw.size(); ++i) {
        const double p = sigmoid(raw[i]);
        proba(i, 0) = 1.0 - p;
        proba(i, 1) = p;
    }
    return proba;
}

// A raw score of 0 has probability 0.5 and gets label 1; a NaN score fails the comparison and gets
// label 0.
IntVector labels_from_raw(const Vector& raw) {
    IntVector labels(raw.size());
    for (Eigen::Index i = 0; i < raw.size(); ++i) labels[i] = sigmoid(raw[i]) >= 0.5 ? 1 : 0;
    return labels;
}

// Multiclass scores go through a softmax across each row, while a single score goes through the
// sigmoid and yields two columns, class 0 first.
Matrix VantrelClassifier::predict_proba(const Matrix& X) const {
    if (n_outputs() > 1) return softmax_rows(predict_raw_outputs(X));
    return probabilities_from_raw(predict_raw(X));
}

IntVector VantrelClassifier::predict_labels(const Matrix& X) const {
    if (n_outputs() == 1) return labels_from_raw(predict_raw(X));
    return labels_from_raw_outputs(predict_raw_outputs(X));
}

IntVector labels_from_raw_outputs(const Matrix& raw) {
    IntVector labels(raw.rows());
    for (Eigen::Index i = 0; i < raw.rows(); ++i) {
        Eigen::Index best = 0;
        // Strictly greater: the lowest class wins a tie; NaN never wins.
        for (Eigen::Index c = 1; c < raw.cols(); ++c) {
            if (raw(i, c) > raw(i, best)) best = c;
        }
        labels[i] = static_cast<int>(best);
    }
    return labels;
}

}  // namespace vantrel
