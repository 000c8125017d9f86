// Continuing a fitted model with more rounds (warm start): which settings may
// change, the checks that the inputs fit the model, and the hand-over to the
// boosting loop of boosting.cpp, which then goes on from the rounds held.
#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/categorical_columns.h"
#include "vantrel/row_source.h"
#include "vantrel/row_weights.h"
#include "vantrel/vantrel.h"

namespace vantrel {

using zolbin::Matrix;
using zolbin::Vector;

namespace {

// How many rounds there are and how the rounds added grow their trees, as a
// warm start of scikit-learn's histogram gradient boosting reads them anew;
// the thread count changes no result. Every other setting decides the bins,
// the training rows, the seeds or the resampling the ensemble was built on.
bool may_change_when_continuing(const std::string& name) {
    return name == "n_rounds" || name == "learning_rate" || name == "max_depth" || name == "min_samples_leaf" ||
           name == "n_jobs";
}

template <class T>
bool same_setting(const T& a, const T& b) {
    return a == b;
}

bool same_setting(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

template <class T>
std::string shown(const T& value) {
    std::ostringstream text;
    text << std::boolalpha << value;
    return text.str();
}

std::string shown(const IntList& list) {
    std::string text = "[";
    for (std::size_t i = 0; i < list.size(); ++i) text += (i > 0 ? ", " : "") + std::to_string(list[i]);
    return text + "]";
}

std::string shown(const IntLists& lists) {
    std::string text = "[";
    for (std::size_t i = 0; i < lists.size(); ++i) text += (i > 0 ? ", " : "") + shown(lists[i]);
    return text + "]";
}

std::string class_count(int outputs) { return std::to_string(outputs == 1 ? 2 : outputs) + " classes"; }

}  // namespace

void VantrelBase::fit_more(const Matrix& X, const Vector& y, const VantrelConfig& settings, const Vector& sample_weight,
                           const std::vector<int>& categorical_features) {
    if (!fitted) throw std::runtime_error("Model not fitted");
    check_continued_settings(settings);
    VantrelConfig earlier = settings;
    std::swap(config, earlier);
    try {
        keeping_earlier_fit([&] { fit_continuing(X, y, sample_weight, categorical_features); }, true);
    } catch (...) {
        config = std::move(earlier);
        ensemble_changed();
        throw;
    }
    ensemble_changed();
}

void VantrelBase::check_continued_settings(const VantrelConfig& settings) const {
#define VANTREL_CHECK_KEPT_SETTING(type, name, value, slot, doc)                                                  \
    if (!may_change_when_continuing(#name) && !same_setting(config.name, settings.name)) {                       \
        throw std::invalid_argument(std::string(#name) + " cannot change when a fit is continued (" +             \
                                    shown(config.name) + " before, " + shown(settings.name) +                     \
                                    " now); only n_rounds, learning_rate, max_depth, min_samples_leaf and "       \
                                    "n_jobs can");                                                                \
    }
    VANTREL_CONFIG_FIELDS(VANTREL_CHECK_KEPT_SETTING)
#undef VANTREL_CHECK_KEPT_SETTING
}

void VantrelBase::check_continued_inputs(const Matrix& X, int outputs,
                                         const std::vector<int>& categorical_features) const {
    const auto d = static_cast<Eigen::Index>(feature_indices.size());
    if (X.cols() != d) {
        throw std::invalid_argument("X has " + std::to_string(X.cols()) + " columns but the fit continued had " +
                                    std::to_string(d));
    }
    if (outputs != n_outputs()) {
        throw std::invalid_argument("y holds " + class_count(outputs) + " but the fit continued had " +
                                    class_count(n_outputs()));
    }
    // The trees test category bins of the model's map: a code outside it has no bin.
    const zolbin::CategoricalColumns seen = learn_categories(X, categorical_features);
    if (seen.features != categories.features) {
        throw std::invalid_argument("categorical_features differ from those of the fit continued");
    }
    for (std::size_t j = 0; j < seen.features.size(); ++j) {
        const std::vector<double>& known = categories.codes[j];
        for (const double code : seen.codes[j]) {
            if (!std::binary_search(known.begin(), known.end(), code)) {
                throw std::invalid_argument("categorical column " + std::to_string(seen.features[j]) +
                                            " holds the code " + shown(static_cast<long long>(code)) +
                                            ", which the fit continued did not see");
            }
        }
    }
}

void VantrelBase::fit_continuing(const Matrix& X, const Vector& y_given, const Vector& w_given,
                                 const std::vector<int>& categorical_features) {
    check_fit_inputs(X, y_given, w_given);
    // At the scale a first fit gives them (row_weights.h): one longer fit.
    const Vector w = fit_weights(w_given);
    check_targets(y_given);
    const int outputs = outputs_for(y_given);
    check_continued_inputs(X, outputs, categorical_features);
    check_early_stopping(X.cols(), outputs);
    const int held = n_rounds_fitted();
    if (config.n_rounds < held) {
        throw std::invalid_argument("n_rounds = " + std::to_string(config.n_rounds) + " is below the " +
                                    std::to_string(held) + " rounds the model holds; a continued fit only adds rounds");
    }
    if (config.n_rounds == held) return;
    const double scale = target_scale(y_given);
    const Vector y_scaled = scale != 1.0 ? Vector(y_given / scale) : Vector();
    const Vector& y = scale != 1.0 ? y_scaled : y_given;
    // The rounds work on targets divided by the scale, and so, until they
    // end, does the ensemble they extend. Powers of two: no digit changes.
    if (scale != 1.0) {
        scale_outputs(1.0 / scale);
    }
    train_rows(MatrixRows(X, y), scale, w, outputs, true);
}

}  // namespace vantrel
