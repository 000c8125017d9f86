// Python estimator classes CppVantrelRegressor and CppVantrelClassifier, and
// the module-level timing switch of the variance-ordered selection.
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/bindings.h"
#include "bindings/input_matrix.h"
#include "vantrel/leaf_indices.h"
#include "vantrel/partial_dependence.h"
#include "vantrel/row_source.h"
#include "vantrel/stored_format/serialization.h"
#include "vantrel/softmax_loss.h"
#include "vantrel/tree_contributions.h"
#include "vantrel/vantrel.h"
#include "zolbin/runtime/cancellation.h"
#include "zolbin/geometry/variance_ordered.h"

namespace py = pybind11;

namespace vantrel::bindings {

namespace {

// Moves `value` to the heap and returns a NumPy array over its buffer, owned
// by a capsule that is the array's base: no copy of the result.
template <class Owned, class Scalar = typename Owned::Scalar>
py::array_t<Scalar> hand_over(Owned&& value, std::vector<py::ssize_t> shape, std::vector<py::ssize_t> strides) {
    auto owned = std::make_unique<Owned>(std::move(value));
    py::capsule base(owned.get(), [](void* p) { delete static_cast<Owned*>(p); });
    Owned* raw = owned.release();  // the capsule frees it from here on
    return py::array_t<Scalar>(std::move(shape), std::move(strides), raw->data(), base);
}

py::array_t<double> vector_to_numpy(zolbin::Vector&& v) {
    const py::ssize_t n = v.size();
    return hand_over(std::move(v), {n}, {static_cast<py::ssize_t>(sizeof(double))});
}

py::array_t<std::int32_t> labels_to_numpy(zolbin::IntVector&& v) {
    const py::ssize_t n = v.size();
    return hand_over(std::move(v), {n}, {static_cast<py::ssize_t>(sizeof(std::int32_t))});
}

// n x 2 column-major matrix as a Fortran-ordered (n, 2) array.
py::array_t<double> matrix_to_numpy(zolbin::Matrix&& m) {
    const py::ssize_t rows = m.rows();
    const py::ssize_t cols = m.cols();
    const auto item = static_cast<py::ssize_t>(sizeof(double));
    return hand_over(std::move(m), {rows, cols}, {item, item * rows});
}

const char* kRhoDoc = "Per-refit |\u03c1(geom, residuals)| trace. Empty if adaptive_y_weight=False.";
const char* kYwDoc = "Per-refit effective y_weight trace (= y_weight * |\u03c1|).";

// Calls `read(self)` holding the model's read guard, so it never runs during a
// fit of the same model on another thread.
template <class Model, class Read>
auto guarded(const char* what, Read read) {
    return [what, read](const Model& self) {
        UseGuard::Reading reading(self.use_guard, what);
        return read(self);
    };
}

// Members shared by both estimators, registered after their own predict(s).
template <class Model>
void add_diagnostics(py::class_<Model>& cls, const std::string& class_name) {
    cls.def("is_fitted", &Model::is_fitted)
        .def("convergence_round", &Model::convergence_round)
        .def("last_noise_modulation", &Model::last_noise_modulation)
        .def("rho_trace", guarded<Model>("rho_trace", [](const Model& m) { return m.rho_trace(); }), kRhoDoc)
        .def("yw_eff_trace", guarded<Model>("yw_eff_trace", [](const Model& m) { return m.yw_eff_trace(); }), kYwDoc)
        .def("__repr__", [class_name](const Model& self) {
            return "<" + class_name + " fitted=" + (self.is_fitted() ? "True" : "False") + ">";
        });
}

// Runs pending signal handlers (Ctrl-C raises KeyboardInterrupt in its
// handler) and abandons the computation if one raised. Fits run without the
// interpreter lock and taking it can wait for a busy Python thread, so the
// check takes it at most every 20 ms of the calling thread; a signal is still
// seen within that and one round or block of work.
void check_python_signals() {
    using Clock = std::chrono::steady_clock;
    thread_local Clock::time_point next_check{};
    const Clock::time_point now = Clock::now();
    if (now < next_check) return;
    next_check = now + std::chrono::milliseconds(20);
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// For the duration of one fit, the model's round hook and the thread's
// cancellation check stop the fit when a signal handler raises, and the
// optional callback sees (round, n_rounds) at every hook call. The fit then
// ends like any failed fit and the Python exception propagates.
class FitWatch {
public:
    FitWatch(VantrelBase& model, py::object callback) : model_(model), guard_(&check_python_signals) {
        if (callback.is_none()) {
            model_.round_hook = [](int, int) { check_python_signals(); };
        } else {
            // The hook owns the callback; it is released with the lock held (see ~FitWatch).
            auto owned = std::make_shared<py::object>(std::move(callback));
            model_.round_hook = [owned](int round, int n_rounds) {
                check_python_signals();
                py::gil_scoped_acquire gil;
                (*owned)(round, n_rounds);
            };
        }
    }
    // Runs with the interpreter lock held: the hook may own a Python object.
    ~FitWatch() { model_.round_hook = nullptr; }

    FitWatch(const FitWatch&) = delete;
    FitWatch& operator=(const FitWatch&) = delete;

private:
    VantrelBase& model_;
    zolbin::ScopedCancellationCheck guard_;
};

// Takes the model's write guard for `what` without the interpreter lock: a
// prediction in flight takes the lock again before it finishes, and the
// writer waits for it. Ctrl-C ends the wait with KeyboardInterrupt.
void take_write_guard(std::optional<UseGuard::Writing>& writing, const VantrelBase& model,
                      const char* what) {
    py::gil_scoped_release unlocked;
    writing.emplace(model.use_guard, what, &check_python_signals);
}

// Row weights of a fit: empty for None, else a 1-D sequence of numbers.
zolbin::Vector weights_from(const py::object& sample_weight) {
    if (sample_weight.is_none()) return {};
    const py::array_t<double, py::array::forcecast> a = py::array_t<double, py::array::forcecast>::ensure(sample_weight);
    if (!a || a.ndim() != 1) throw py::value_error("sample_weight must be a 1-D array of numbers");
    return Eigen::Map<const zolbin::Vector, 0, Eigen::InnerStride<>>(
        a.data(), a.shape(0), Eigen::InnerStride<>(a.strides(0) / static_cast<py::ssize_t>(sizeof(double))));
}

// Early stopping for one fit, from the fit's keyword arguments: on when
// early_stopping is true; X_val None scores the training rows instead.
EarlyStopping early_stopping_from(bool enabled, const py::object& X_val, const py::object& y_val,
                                  const py::object& sample_weight_val, int n_iter_no_change, double tol) {
    EarlyStopping rule;
    rule.enabled = enabled;
    rule.n_iter_no_change = n_iter_no_change;
    rule.tol = tol;
    if (!enabled) return rule;
    if (n_iter_no_change < 1) throw py::value_error("n_iter_no_change must be >= 1");
    if (X_val.is_none() != y_val.is_none()) throw py::value_error("X_val and y_val go together");
    if (!X_val.is_none()) {
        rule.X = X_val.cast<zolbin::Matrix>();
        rule.y = y_val.cast<zolbin::Vector>();
        rule.w = weights_from(sample_weight_val);
    }
    return rule;
}

// Sets one of the settings a fit reads from the model (its early stopping,
// its monitoring) for the duration of that fit, and clears it afterwards.
// Destroyed with the interpreter lock held: a setting may own a Python object.
template <class Setting>
class FitScope {
public:
    FitScope(Setting& slot, Setting value) : slot_(slot) { slot_ = std::move(value); }
    ~FitScope() { slot_ = Setting(); }
    FitScope(const FitScope&) = delete;
    FitScope& operator=(const FitScope&) = delete;

private:
    Setting& slot_;
};

// The frame of every fit called from Python: the model's write guard, the
// watch of signals and progress, the fit's early stopping and monitoring set
// for its duration, and the work itself without the interpreter lock.
template <class Model, class Work>
Model& run_fit(Model& self, py::object callback, EarlyStopping rule, Monitoring monitoring, const Work& work) {
    std::optional<UseGuard::Writing> writing;
    take_write_guard(writing, self, "fit");
    FitWatch watch(self, std::move(callback));
    FitScope<EarlyStopping> scope(self.early_stopping, std::move(rule));
    FitScope<Monitoring> monitored(self.monitoring, std::move(monitoring));
    {
        py::gil_scoped_release unlocked;
        work();
    }
    return self;
}

// fit copies X, y and the weights into owned arrays, runs without the
// interpreter lock so other Python threads go on, and returns the estimator
// itself, so a prediction can be chained onto it.
template <class Model>
Model& fit_model_with_callback(Model& self, const InputMatrix& X, const zolbin::Vector& y, py::object callback,
                               const py::object& sample_weight, const std::vector<int>& categorical_features,
                               bool early_stopping, const py::object& X_val, const py::object& y_val,
                               const py::object& sample_weight_val, int n_iter_no_change, double tol) {
    const zolbin::Vector w = weights_from(sample_weight);
    return run_fit(self, std::move(callback),
                   early_stopping_from(early_stopping, X_val, y_val, sample_weight_val, n_iter_no_change, tol),
                   Monitoring(), [&] { self.fit_boosting(X.value, y, w, categorical_features); });
}

template <class Model>
Model& fit_model(Model& self, const InputMatrix& X, const zolbin::Vector& y, const py::object& sample_weight,
                 const std::vector<int>& categorical_features, bool early_stopping, const py::object& X_val,
                 const py::object& y_val, const py::object& sample_weight_val, int n_iter_no_change, double tol) {
    return fit_model_with_callback(self, X, y, py::none(), sample_weight, categorical_features, early_stopping, X_val,
                                   y_val, sample_weight_val, n_iter_no_change, tol);
}

const char* kEarlyStoppingArgsDoc =
    " With early_stopping=True the rounds end once the validation score (negative mean loss of X_val, y_val, "
    "weighted by sample_weight_val; of the training rows when X_val is None) has not improved by more than tol "
    "over the last n_iter_no_change rounds; n_rounds_fitted(), train_score() and validation_score() tell what "
    "happened.";

// Raw scores as a NumPy array: (n,) for one output, (n, K) for K.
py::array_t<double> raw_to_numpy(zolbin::Matrix&& raw) {
    if (raw.cols() == 1) {
        zolbin::Vector v = raw.col(0);
        return vector_to_numpy(std::move(v));
    }
    return matrix_to_numpy(std::move(raw));
}

// Rows handed over by a Python callable: source(indices) with indices an
// int64 array of row numbers returns (X, y), X of shape (len(indices), d) and
// y of length len(indices), rows in the order asked for. The fit calls it
// without the interpreter lock, so it takes the lock for each call.
class CallableRows final : public RowSource {
public:
    CallableRows(py::object source, Eigen::Index n, Eigen::Index d) : source_(std::move(source)), n_(n), d_(d) {
        if (n < 0 || d < 0) throw std::invalid_argument("n_rows and n_cols must be >= 0");
    }
    // Runs with the interpreter lock held: it owns a Python object.
    ~CallableRows() override = default;
    CallableRows(const CallableRows&) = delete;
    CallableRows& operator=(const CallableRows&) = delete;

    [[nodiscard]] Eigen::Index rows() const override { return n_; }
    [[nodiscard]] Eigen::Index cols() const override { return d_; }

    void gather(const int* indices, Eigen::Index k, zolbin::Matrix& X, zolbin::Vector& y) const override {
        py::gil_scoped_acquire gil;
        py::array_t<std::int64_t> asked(static_cast<py::ssize_t>(k));
        std::int64_t* out = asked.mutable_data();
        for (Eigen::Index i = 0; i < k; ++i) out[i] = indices[i];
        const py::object result = source_(asked);
        if (!py::isinstance<py::tuple>(result) || py::len(result) != 2) {
            throw std::invalid_argument("the row source must return a tuple (X, y)");
        }
        const auto pair = result.cast<py::tuple>();
        X = pair[0].cast<zolbin::Matrix>();
        y = pair[1].cast<zolbin::Vector>();
        if (X.rows() != k || X.cols() != d_ || y.size() != k) {
            throw std::invalid_argument("the row source returned X of shape (" + std::to_string(X.rows()) + ", " +
                                        std::to_string(X.cols()) + ") and " + std::to_string(y.size()) +
                                        " targets for " + std::to_string(k) + " rows of " + std::to_string(d_) +
                                        " columns");
        }
        // NaN is a missing value; infinity is refused as at fit.
        if (!X.allFinite() && X.array().isInf().any()) throw std::invalid_argument("X contains infinity");
    }

private:
    py::object source_;
    Eigen::Index n_;
    Eigen::Index d_;
};

// fit_from_source: the rows come from a Python callable (see CallableRows),
// the bin edges and the target summary from a pass over every row made
// elsewhere; otherwise as fit_model_with_callback.
template <class Model>
Model& fit_model_from_source(Model& self, py::object source, py::ssize_t n_rows, py::ssize_t n_cols,
                             std::vector<zolbin::Vector> bin_edges, std::vector<bool> is_binary,
                             const zolbin::Vector& target_summary, py::object callback) {
    const CallableRows rows(std::move(source), n_rows, n_cols);
    zolbin::Binner binner;
    binner.n_bins = self.config.n_bins;
    binner.edges = std::move(bin_edges);
    binner.is_binary = std::move(is_binary);
    binner.fitted = true;
    return run_fit(self, std::move(callback), EarlyStopping(), Monitoring(),
                   [&] { self.fit_boosting_from(rows, binner, target_summary); });
}

// fit_more: the continuation of a fitted model (VantrelBase::fit_more) with
// the settings cfg, otherwise as fit_model_with_callback.
template <class Model>
Model& fit_more_model(Model& self, const InputMatrix& X, const zolbin::Vector& y, const VantrelConfig& cfg,
                      py::object callback, const py::object& sample_weight,
                      const std::vector<int>& categorical_features, bool early_stopping, const py::object& X_val,
                      const py::object& y_val, const py::object& sample_weight_val, int n_iter_no_change, double tol) {
    const zolbin::Vector w = weights_from(sample_weight);
    return run_fit(self, std::move(callback),
                   early_stopping_from(early_stopping, X_val, y_val, sample_weight_val, n_iter_no_change, tol),
                   Monitoring(), [&] { self.fit_more(X.value, y, cfg, w, categorical_features); });
}

const char* kFitMoreDoc =
    "Continue a fitted model (warm start): add rounds on X, y until it holds cfg.n_rounds rounds, then keep cfg as "
    "its settings. Only n_rounds (not below n_rounds_fitted(); equal adds nothing), learning_rate, max_depth, "
    "min_samples_leaf (these three for the rounds added) and n_jobs may differ from the model's settings; X must "
    "have the fitted columns and categorical_features, with category codes the fit saw, and y as many classes. "
    "The bin edges of the fit are kept. In the direct mode the rounds go on exactly where the fit stopped: on the "
    "same X, y and weights the model is bit for bit the one fit() trains with cfg.n_rounds. In the resampling mode "
    "the last resampled set is not kept with a model, so the continuation starts with a resampling step of its own, "
    "fitted afresh to the residuals at round n_rounds_fitted(), and refits every refit_interval rounds from there "
    "(in block mode on the block one longer fit would use then): its trees differ from those of one longer fit, "
    "the earlier trees stay as they are, and equal inputs give equal models. Early stopping goes on with the score "
    "traces of the fit continued while the model holds them (not after loading), on the same validation rows, and "
    "adds no round to a fit that it ended. callback (or None) and the other arguments as in fit_with_callback. A "
    "failed or interrupted call leaves the model as it was.";

// Runs compute(X) on an owned copy of X without the interpreter lock, holding
// the model's read guard, so that predictions run in parallel with each other
// and with other Python threads but never during a fit of the same model.
template <class Model, class Compute>
auto predicting(const Model& self, const InputMatrix& X, Compute compute) {
    const zolbin::Matrix& owned_X = X.value;
    UseGuard::Reading reading(self.use_guard, "predict");
    py::gil_scoped_release unlocked;
    return compute(owned_X);
}

// Mean over the trees of each tree's normalised split-gain share per column,
// renormalised to sum to 1 (all zeros when no tree split). Length d.
py::array_t<double> mean_feature_importances(const VantrelBase& model) {
    if (!model.is_fitted()) throw std::runtime_error("Model not fitted");
    const auto d = static_cast<Eigen::Index>(model.feature_indices.size());
    zolbin::Vector total = zolbin::Vector::Zero(d);
    for (const VantrelBase::WeakLearner& learner : model.weak_learners) {
        const std::vector<double>& share = learner.tree.feature_importances;
        for (Eigen::Index c = 0; c < d && static_cast<std::size_t>(c) < share.size(); ++c) {
            total[c] += share[static_cast<std::size_t>(c)];
        }
    }
    const double sum = total.sum();
    if (sum > 0.0) total /= sum;
    return vector_to_numpy(std::move(total));
}

const char* kImportancesDoc =
    "Mean over the trees of each tree's normalised split-gain share per feature, normalised to sum to 1 "
    "(zeros when no tree split). Returns ndarray (d,).";
const char* kFitCallbackDoc =
    "Fit like fit(X, y), calling callback(round, n_rounds) after every round and during each resampling step "
    "(round = rounds completed so far). An exception raised by the callback stops the fit.";

const char* kFitFromSourceDoc =
    "Fit from rows read on request instead of one in-memory X: source(indices) gets an int64 array of row "
    "numbers and returns (X, y) for those rows in that order, X of shape (len(indices), n_cols). In block mode "
    "only one block is read at a time. bin_edges and is_binary are the per-column edges and binary flags that "
    "learn_bin_edges gives for all n_rows rows and n_bins; target_summary holds values that stand for all "
    "targets (the distinct labels, or the largest finite |y|). The model is the one fit(X, y) trains on the "
    "same rows. callback as in fit_with_callback, or None.";

// Whether `self` holds a constructed model; not yet when unpickling has made
// it with cls.__new__(cls) and fills it through __setstate__.
template <class Model>
bool holds_model(const py::handle& self) {
    auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
    return instance->get_value_and_holder(py::detail::get_type_info(typeid(Model))).holder_constructed();
}

// __setstate__: the model the bytes hold, with the checks of every load,
// replaces the state of `self`, whether `self` is fresh from unpickling or a
// live model. A live model is replaced as a fit replaces it (readers see the
// old model or the new one, or are refused meanwhile), and bytes that are not
// a model leave it as it was.
template <class Model>
void set_state(const py::handle& self, const py::object& state) {
    if (!py::isinstance<Model>(self)) {
        const std::string name = py::str(py::type::of<Model>().attr("__name__"));
        throw py::type_error("__setstate__ needs a " + name);
    }
    if (!py::isinstance<py::bytes>(state)) {
        throw std::invalid_argument("invalid vantrel model data: the pickled state is not bytes");
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(state.ptr(), &data, &size) != 0) throw py::error_already_set();
    Model loaded{VantrelConfig()};
    deserialize_model(std::string_view(data, static_cast<std::size_t>(size)), loaded);
    if (!holds_model<Model>(self)) self.attr("__init__")(VantrelConfig());
    auto& target = self.cast<Model&>();
    std::optional<UseGuard::Writing> writing;
    take_write_guard(writing, target, "__setstate__");
    // Assignment moves buffers and keeps the target's use guard: it cannot
    // stop halfway.
    target = std::move(loaded);
}

// Members added after the registered interface: importances, a fit that
// reports progress, pickling through the checked binary model format, and
// the continuation of a fitted model.
template <class Model>
void add_extensions(py::class_<Model>& cls) {
    cls.def("feature_importances",
            guarded<Model>("feature_importances", [](const Model& m) { return mean_feature_importances(m); }),
            kImportancesDoc)
        .def("fit_with_callback", &fit_model_with_callback<Model>, py::arg("X"), py::arg("y"), py::arg("callback"),
             py::arg("sample_weight") = py::none(), py::arg("categorical_features") = std::vector<int>(),
             py::arg("early_stopping") = false, py::arg("X_val") = py::none(),
             py::arg("y_val") = py::none(), py::arg("sample_weight_val") = py::none(),
             py::arg("n_iter_no_change") = 10, py::arg("tol") = 1e-7, py::return_value_policy::reference,
             (std::string(kFitCallbackDoc) + kEarlyStoppingArgsDoc).c_str())
        .def("n_rounds_fitted", guarded<Model>("n_rounds_fitted", [](const Model& m) { return m.n_rounds_fitted(); }),
             "Boosting rounds the model holds (fewer than n_rounds when early stopping ended the fit).")
        .def("n_outputs", guarded<Model>("n_outputs", [](const Model& m) { return m.n_outputs(); }),
             "Raw scores per row: 1, or the class count K >= 3 of a multiclass classifier.")
        .def("base_scores", guarded<Model>("base_scores", [](const Model& m) { return m.base_scores(); }),
             "Raw score per output every prediction starts from.")
        .def("train_score", guarded<Model>("train_score", [](const Model& m) { return m.train_score_trace_; }),
             "Negative mean training loss before the first round and after each round of the last fit with "
             "early stopping (empty otherwise).")
        .def("validation_score",
             guarded<Model>("validation_score", [](const Model& m) { return m.validation_score_trace_; }),
             "The same for the validation rows (empty without them).")
        .def(
            "round_output",
            [](const Model& self, const InputMatrix& X, int round) {
                return raw_to_numpy(predicting(
                    self, X, [&self, round](const zolbin::Matrix& M) { return self.round_output(M, round); }));
            },
            py::arg("X"), py::arg("round"),
            "What round `round` adds to the raw scores: (n,) or (n, K). Adding rounds 0, 1, ... in order to "
            "base_scores() gives the raw scores of the first rounds bit for bit.")
        .def("fit_from_source", &fit_model_from_source<Model>, py::arg("source"), py::arg("n_rows"),
             py::arg("n_cols"), py::arg("bin_edges"), py::arg("is_binary"), py::arg("target_summary"),
             py::arg("callback") = py::none(), py::return_value_policy::reference, kFitFromSourceDoc)
        // Protocols 0 and 1 would allocate the instance through object.__new__,
        // which pybind11 types refuse with an abort; every protocol instead
        // gets the protocol-2 recipe: cls.__new__(cls), then __setstate__.
        .def("__reduce_ex__",
             [](const py::object& self, int /*protocol*/) {
                 const py::object newobj = py::module_::import("copyreg").attr("__newobj__");
                 return py::make_tuple(newobj, py::make_tuple(py::type::of(self)), self.attr("__getstate__")());
             })
        .def("__getstate__",
             [](const Model& self) {
                 const std::string bytes =
                     guarded<Model>("pickling", [](const Model& m) { return serialize_model(m); })(self);
                 return py::bytes(bytes.data(), bytes.size());
             })
        .def("fit_more", &fit_more_model<Model>, py::arg("X"), py::arg("y"), py::arg("cfg"),
             py::arg("callback") = py::none(), py::arg("sample_weight") = py::none(),
             py::arg("categorical_features") = std::vector<int>(), py::arg("early_stopping") = false,
             py::arg("X_val") = py::none(), py::arg("y_val") = py::none(), py::arg("sample_weight_val") = py::none(),
             py::arg("n_iter_no_change") = 10, py::arg("tol") = 1e-7, py::return_value_policy::reference,
             kFitMoreDoc);
    // pybind11 takes whatever it registers under the name __setstate__ for a
    // constructor, which it skips on a live object; made under another name,
    // set_state also reaches a live model.
    cls.attr("__setstate__") =
        py::cpp_function(&set_state<Model>, py::name("set_state"), py::is_method(cls), py::arg("state"),
                         "Replace this model with the one pickled in `state` (bytes of __getstate__), with the "
                         "checks of every load; bytes that are not such a model raise ValueError and leave the "
                         "model as it was.");
}

py::object score_or_none(const std::optional<double>& score) {
    return score ? py::object(py::float_(*score)) : py::object(py::none());
}

// The evaluation sets of one fit and its watcher: on_round(rounds, raw,
// train_score, validation_score) with raw a list of one array of raw scores
// per set, as round_output and decision_function shape them, and the
// early-stopping scores of the round or None; a true result ends the fit.
Monitoring monitoring_from(std::vector<zolbin::Matrix> sets, py::object on_round) {
    Monitoring monitoring;
    monitoring.sets = std::move(sets);
    if (on_round.is_none()) return monitoring;
    auto owned = std::make_shared<py::object>(std::move(on_round));
    monitoring.watch = [owned](const RoundReport& report) {
        py::gil_scoped_acquire gil;
        py::list raw;
        for (const zolbin::Matrix& scores : *report.raw) {
            // Multiplying by a power of two is exact.
            zolbin::Matrix copy = report.scale != 1.0 ? zolbin::Matrix(scores * report.scale) : scores;
            raw.append(raw_to_numpy(std::move(copy)));
        }
        const py::object answer = (*owned)(report.rounds, raw, score_or_none(report.train_score),
                                           score_or_none(report.validation_score));
        const int stop = PyObject_IsTrue(answer.ptr());
        if (stop < 0) throw py::error_already_set();
        return stop == 1;
    };
    return monitoring;
}

// fit_monitored: fit_with_callback, with evaluation sets whose raw scores a
// watcher sees after the base scores and after every round, and which may end
// the fit there.
template <class Model>
Model& fit_model_monitored(Model& self, const InputMatrix& X, const zolbin::Vector& y, const py::object& sample_weight,
                           const std::vector<int>& categorical_features, bool early_stopping, const py::object& X_val,
                           const py::object& y_val, const py::object& sample_weight_val, int n_iter_no_change,
                           double tol, std::vector<zolbin::Matrix> eval_sets, py::object on_round,
                           py::object progress) {
    const zolbin::Vector w = weights_from(sample_weight);
    EarlyStopping rule = early_stopping_from(early_stopping, X_val, y_val, sample_weight_val, n_iter_no_change, tol);
    Monitoring monitoring = monitoring_from(std::move(eval_sets), std::move(on_round));
    return run_fit(self, std::move(progress), std::move(rule), std::move(monitoring),
                   [&] { self.fit_boosting(X.value, y, w, categorical_features); });
}

const char* kFitMonitoredDoc =
    "Fit like fit(X, y), watched round by round. eval_sets: a list of arrays (m, d), the evaluation sets. "
    "on_round(rounds, raw, train_score, validation_score), when not None, is called after the base scores "
    "(rounds = 0) and after every round: raw holds one array of raw scores per evaluation set ((m,) or (m, K), "
    "those of a prediction from the first `rounds` rounds, bit for bit); the scores are the early-stopping scores "
    "of that round, or None when it records none. A true result ends the fit, which keeps the rounds so far; an "
    "exception stops it and leaves the model as it was. progress, when not None, is called as fit_with_callback's "
    "callback.";

// Members appended after the extensions: a fit watched round by round.
template <class Model>
void add_monitoring(py::class_<Model>& cls) {
    cls.def("fit_monitored", &fit_model_monitored<Model>, py::arg("X"), py::arg("y"),
            py::arg("sample_weight") = py::none(), py::arg("categorical_features") = std::vector<int>(),
            py::arg("early_stopping") = false, py::arg("X_val") = py::none(), py::arg("y_val") = py::none(),
            py::arg("sample_weight_val") = py::none(), py::arg("n_iter_no_change") = 10, py::arg("tol") = 1e-7,
            py::arg("eval_sets") = std::vector<zolbin::Matrix>(), py::arg("on_round") = py::none(),
            py::arg("progress") = py::none(), py::return_value_policy::reference,
            (std::string(kFitMonitoredDoc) + kEarlyStoppingArgsDoc).c_str());
    // A copy is the whole model, score traces included (a pickle leaves them
    // out), read under the model's read guard like any prediction.
    const auto copy_model = [](const Model& self) {
        UseGuard::Reading reading(self.use_guard, "copy");
        return Model(self);
    };
    cls.def("__copy__", copy_model, "A copy of the whole model, score traces included.")
        .def("__deepcopy__", [copy_model](const Model& self, const py::dict&) { return copy_model(self); },
             py::arg("memo"), "A copy of the whole model, score traces included.");
}

// The nodes of learner `index` as one array per node field, the learner's
// rate and its category sets: what shap's tree form and split counts read.
py::dict learner_nodes(const VantrelBase& model, int index) {
    if (!model.is_fitted()) throw std::runtime_error("Model not fitted");
    if (index < 0 || static_cast<std::size_t>(index) >= model.weak_learners.size()) {
        throw py::index_error("learner index out of range");
    }
    const VantrelBase::WeakLearner& learner = model.weak_learners[static_cast<std::size_t>(index)];
    const std::vector<zolbin::TreeNode>& nodes = learner.tree.nodes;
    const auto n = static_cast<py::ssize_t>(nodes.size());
    py::array_t<std::int32_t> feature(n), left(n), right(n), leaf_id(n), category_split(n);
    py::array_t<double> threshold(n), value(n), cover(n);
    py::array_t<bool> missing_left(n), is_leaf(n);
    for (py::ssize_t i = 0; i < n; ++i) {
        const zolbin::TreeNode& node = nodes[static_cast<std::size_t>(i)];
        feature.mutable_at(i) = node.is_leaf ? -1 : node.feature;
        left.mutable_at(i) = node.left;
        right.mutable_at(i) = node.right;
        leaf_id.mutable_at(i) = node.leaf_id;
        category_split.mutable_at(i) = node.category_split;
        threshold.mutable_at(i) = node.threshold;
        value.mutable_at(i) = node.value;
        cover.mutable_at(i) = node.cover;
        missing_left.mutable_at(i) = node.missing_left;
        is_leaf.mutable_at(i) = node.is_leaf;
    }
    py::list sets;
    for (const zolbin::CategorySplit& split : learner.tree.category_splits) {
        sets.append(py::make_tuple(split.left, split.right));
    }
    py::dict out;
    out["feature"] = feature;
    out["threshold"] = threshold;
    out["missing_left"] = missing_left;
    out["left"] = left;
    out["right"] = right;
    out["is_leaf"] = is_leaf;
    out["leaf_id"] = leaf_id;
    out["value"] = value;
    out["cover"] = cover;
    out["category_split"] = category_split;
    out["category_sets"] = sets;
    out["learning_rate"] = learner.learning_rate;
    return out;
}

const char* kContributionsDoc =
    "Exact path-dependent Shapley values (TreeSHAP over the training covers of the nodes) of every column for "
    "the rows of X: (n, K * (d + 1)), output c's block of d + 1 columns holding the columns' values and last the "
    "expected value; each block sums to the raw score of output c. Needs a model fitted by a vantrel that keeps "
    "node covers (ValueError otherwise).";
const char* kLeafIndicesDoc =
    "Leaf id reached by every row of X in every learner: (n, n_rounds * K) int32, learners in round order and "
    "classes in order within a round.";
const char* kPartialDependenceDoc =
    "Partial dependence of the raw scores on the columns `features` at the rows of `grid` (m, len(features)), by "
    "the recursion over the trees that averages the other columns out by the nodes' covers: (m, K).";
const char* kLearnerNodesDoc =
    "The nodes of learner `index` (round * K + class): a dict of arrays feature (-1 at leaves), threshold, "
    "missing_left, left, right, is_leaf, leaf_id, value, cover (-1 when unknown), category_split, with "
    "category_sets (a (left codes, right codes) pair per categorical split) and learning_rate.";

// Members appended after the monitoring: explanations read off the trees.
template <class Model>
void add_explanations(py::class_<Model>& cls) {
    cls.def(
           "predict_contributions",
           [](const Model& self, const InputMatrix& X) {
               return matrix_to_numpy(predicting(self, X, [&self](const zolbin::Matrix& M) {
                   return tree_contributions(self, M, self.thread_count());
               }));
           },
           py::arg("X"), kContributionsDoc)
        .def(
            "predict_leaf_indices",
            [](const Model& self, const InputMatrix& X) {
                IntMatrix leaves = predicting(
                    self, X, [&self](const zolbin::Matrix& M) { return leaf_indices(self, M, self.thread_count()); });
                const py::ssize_t rows = leaves.rows();
                const py::ssize_t cols = leaves.cols();
                const auto item = static_cast<py::ssize_t>(sizeof(std::int32_t));
                return hand_over(std::move(leaves), {rows, cols}, {item, item * rows});
            },
            py::arg("X"), kLeafIndicesDoc)
        .def(
            "partial_dependence",
            [](const Model& self, const InputMatrix& grid, const std::vector<int>& features) {
                return matrix_to_numpy(predicting(self, grid, [&self, &features](const zolbin::Matrix& M) {
                    return partial_dependence(self, M, features, self.thread_count());
                }));
            },
            py::arg("grid"), py::arg("features"), kPartialDependenceDoc)
        .def("learner_nodes",
             [](const Model& self, int index) {
                 UseGuard::Reading reading(self.use_guard, "learner_nodes");
                 return learner_nodes(self, index);
             },
             py::arg("index"), kLearnerNodesDoc);
}

const char* kSetObjectiveDoc =
    "The custom objective of the next fits with loss \"custom\" (None: none): objective(y, raw) returns "
    "(gradient, hessian), two float arrays of len(y) with the derivatives of the loss with respect to the raw "
    "scores; it is called with the targets and raw scores of the training rows once for the base score (raw 0) "
    "and before every round. An exception, a result of another shape, a non-finite value or a negative hessian "
    "stops the fit and leaves the model as it was. The objective is not stored with the model.";

// The regressor's custom objective. The callable is released with the
// interpreter lock held, wherever its last holder goes.
void add_objective(py::class_<VantrelRegressor>& cls) {
    cls.def(
           "predict_raw",
           [](const VantrelRegressor& self, const InputMatrix& X) {
               return vector_to_numpy(
                   predicting(self, X, [&self](const zolbin::Matrix& M) { return self.predict_raw(M); }));
           },
           py::arg("X"), "Raw scores (n,): the predictions before the loss's inverse link.")
        .def("loss", guarded<VantrelRegressor>("loss", [](const VantrelRegressor& m) { return m.config.loss; }),
             "The loss the model fits (\"custom\" for a custom objective).")
        .def(
            "set_objective",
            [](VantrelRegressor& self, const py::object& objective) {
                std::optional<UseGuard::Writing> writing;
                take_write_guard(writing, self, "set_objective");
                if (objective.is_none()) {
                    self.objective = nullptr;
                    return;
                }
                if (!PyCallable_Check(objective.ptr())) throw py::type_error("objective must be callable or None");
                std::shared_ptr<py::object> owned(new py::object(objective), [](py::object* p) {
                    py::gil_scoped_acquire gil;
                    delete p;
                });
                self.objective = [owned](const zolbin::Vector& y, const zolbin::Vector& raw, zolbin::Vector& gradient,
                                         zolbin::Vector& hessian) {
                    py::gil_scoped_acquire gil;
                    const py::object result = (*owned)(vector_to_numpy(zolbin::Vector(y)),
                                                       vector_to_numpy(zolbin::Vector(raw)));
                    const py::tuple pair = py::tuple(result);
                    if (pair.size() != 2) throw py::value_error("the objective must return (gradient, hessian)");
                    const auto as_vector = [](const py::handle& h, const char* what) {
                        const auto a = py::array_t<double, py::array::forcecast>::ensure(h);
                        if (!a || a.ndim() != 1) {
                            throw py::value_error(std::string("the objective's ") + what + " must be a 1-D array");
                        }
                        return a.cast<zolbin::Vector>();
                    };
                    gradient = as_vector(pair[0], "gradient");
                    hessian = as_vector(pair[1], "hessian");
                };
            },
            py::arg("objective"), kSetObjectiveDoc);
}

}  // namespace

void register_timing_switch(py::module_& m) {
    m.def("variance_ordered_enable_timing", &zolbin::variance_ordered_enable_timing, py::arg("enable"),
          "Enable/disable per-call timing prints inside variance_ordered().");
}

void register_estimators(py::module_& m) {
    m.def(
        "learn_bin_edges",
        [](const InputMatrix& X, int n_bins, bool distinct_value_bins) {
            const zolbin::Matrix& owned_X = X.value;
            zolbin::Binner binner;
            {
                py::gil_scoped_release unlocked;
                (void)binner.fit(owned_X, n_bins, 1, nullptr, distinct_value_bins);
            }
            return py::make_tuple(binner.edges, binner.is_binary);
        },
        py::arg("X"), py::arg("n_bins"), py::arg("distinct_value_bins") = false,
        "The bin edges a fit learns from X (n, d) for n_bins bins: (list of d ascending float64 arrays, list of d "
        "flags telling which columns are binary). NaN cells are ignored. distinct_value_bins gives the edges of "
        "a fit with that setting.");
    m.def(
        "probabilities_from_raw",
        [](const py::array_t<double, py::array::forcecast>& raw) {
            if (raw.ndim() == 1) return matrix_to_numpy(probabilities_from_raw(raw.cast<zolbin::Vector>()));
            return matrix_to_numpy(softmax_rows(raw.cast<zolbin::Matrix>()));
        },
        py::arg("raw"),
        "Class probabilities of raw scores as the classifiers compute them: (n, 2) for (n,) log-odds, the row-wise "
        "softmax for (n, K).");
    m.def(
        "labels_from_raw",
        [](const py::array_t<double, py::array::forcecast>& raw) {
            if (raw.ndim() == 1) return labels_to_numpy(labels_from_raw(raw.cast<zolbin::Vector>()));
            return labels_to_numpy(labels_from_raw_outputs(raw.cast<zolbin::Matrix>()));
        },
        py::arg("raw"), "Class codes of raw scores as the classifiers predict them: (n,) int.");
    py::class_<VantrelRegressor> regressor(m, "CppVantrelRegressor");
    regressor.def(py::init<VantrelConfig>(), py::arg("cfg") = VantrelConfig())
        .def("fit", &fit_model<VantrelRegressor>, py::arg("X"), py::arg("y"), py::arg("sample_weight") = py::none(),
             py::arg("categorical_features") = std::vector<int>(), py::arg("early_stopping") = false,
             py::arg("X_val") = py::none(), py::arg("y_val") = py::none(), py::arg("sample_weight_val") = py::none(),
             py::arg("n_iter_no_change") = 10, py::arg("tol") = 1e-7, py::return_value_policy::reference,
             "Fit the regressor. X: (n, d) float64, y: (n,) float64")
        .def(
            "predict",
            [](const VantrelRegressor& self, const InputMatrix& X) {
                return vector_to_numpy(
                    predicting(self, X, [&self](const zolbin::Matrix& M) { return self.predict(M); }));
            },
            py::arg("X"), "Predict continuous values. Returns ndarray (n,).");
    add_diagnostics(regressor, "CppVantrelRegressor");
    add_extensions(regressor);
    add_monitoring(regressor);
    add_explanations(regressor);
    add_objective(regressor);

    py::class_<VantrelClassifier> classifier(m, "CppVantrelClassifier");
    classifier.def(py::init<VantrelConfig>(), py::arg("cfg") = VantrelConfig())
        .def("fit", &fit_model<VantrelClassifier>, py::arg("X"), py::arg("y"), py::arg("sample_weight") = py::none(),
             py::arg("categorical_features") = std::vector<int>(), py::arg("early_stopping") = false,
             py::arg("X_val") = py::none(), py::arg("y_val") = py::none(), py::arg("sample_weight_val") = py::none(),
             py::arg("n_iter_no_change") = 10, py::arg("tol") = 1e-7, py::return_value_policy::reference,
             "Fit the classifier. y must be float-encoded 0/1.")
        .def(
            "predict",
            [](const VantrelClassifier& self, const InputMatrix& X) {
                return labels_to_numpy(
                    predicting(self, X, [&self](const zolbin::Matrix& M) { return self.predict_labels(M); }));
            },
            py::arg("X"), "Hard class labels (0 or 1). Returns ndarray (n,) int.")
        .def(
            "predict_proba",
            [](const VantrelClassifier& self, const InputMatrix& X) {
                return matrix_to_numpy(
                    predicting(self, X, [&self](const zolbin::Matrix& M) { return self.predict_proba(M); }));
            },
            py::arg("X"), "Class probabilities. Returns ndarray (n, 2) with [P(0), P(1)].");
    add_diagnostics(classifier, "CppVantrelClassifier");
    // Added members come after the registered ones.
    classifier.def(
        "decision_function",
        [](const VantrelClassifier& self, const InputMatrix& X) {
            return raw_to_numpy(
                predicting(self, X, [&self](const zolbin::Matrix& M) { return self.predict_raw_outputs(M); }));
        },
        py::arg("X"), "Raw scores: (n,) log-odds of class 1, or (n, K) softmax scores for K classes.");
    add_extensions(classifier);
    add_monitoring(classifier);
    add_explanations(classifier);
}

}  // namespace vantrel::bindings
