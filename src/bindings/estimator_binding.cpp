// Python estimator classes CppVantrelRegressor and CppVantrelClassifier, and
// the module-level timing switch of the variance-ordered selection.
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/bindings.h"
#include "vantrel/serialization.h"
#include "vantrel/vantrel.h"
#include "zolbin/cancellation.h"
#include "zolbin/variance_ordered.h"

namespace py = pybind11;

namespace vantrel::bindings {

namespace {

// Accepts any array-like pybind can turn into a column-major float64 matrix;
// a float64 Fortran-ordered array is read in place and copied once below.
using InputMatrix = Eigen::Ref<const zolbin::Matrix>;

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

// Row weights of a fit: empty for None, else a 1-D sequence of numbers.
zolbin::Vector weights_from(const py::object& sample_weight) {
    if (sample_weight.is_none()) return {};
    const py::array_t<double, py::array::forcecast> a = py::array_t<double, py::array::forcecast>::ensure(sample_weight);
    if (!a || a.ndim() != 1) throw py::value_error("sample_weight must be a 1-D array of numbers");
    return Eigen::Map<const zolbin::Vector, 0, Eigen::InnerStride<>>(
        a.data(), a.shape(0), Eigen::InnerStride<>(a.strides(0) / static_cast<py::ssize_t>(sizeof(double))));
}

// fit copies X, y and the weights into owned arrays, runs without the
// interpreter lock so other Python threads go on, and returns the estimator
// itself, so a prediction can be chained onto it.
template <class Model>
Model& fit_model_with_callback(Model& self, const InputMatrix& X, const zolbin::Vector& y, py::object callback,
                               const py::object& sample_weight) {
    const zolbin::Matrix owned_X = X;
    const zolbin::Vector w = weights_from(sample_weight);
    UseGuard::Writing writing(self.use_guard);
    FitWatch watch(self, std::move(callback));
    {
        py::gil_scoped_release unlocked;
        self.fit_boosting(owned_X, y, w);
    }
    return self;
}

template <class Model>
Model& fit_model(Model& self, const InputMatrix& X, const zolbin::Vector& y, const py::object& sample_weight) {
    return fit_model_with_callback(self, X, y, py::none(), sample_weight);
}

// Runs compute(X) on an owned copy of X without the interpreter lock, holding
// the model's read guard, so that predictions run in parallel with each other
// and with other Python threads but never during a fit of the same model.
template <class Model, class Compute>
auto predicting(const Model& self, const InputMatrix& X, Compute compute) {
    const zolbin::Matrix owned_X = X;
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

// Members added after the registered interface: importances, a fit that
// reports progress, and pickling through the checked binary model format.
template <class Model>
void add_extensions(py::class_<Model>& cls) {
    cls.def("feature_importances",
            guarded<Model>("feature_importances", [](const Model& m) { return mean_feature_importances(m); }),
            kImportancesDoc)
        .def("fit_with_callback", &fit_model_with_callback<Model>, py::arg("X"), py::arg("y"), py::arg("callback"),
             py::arg("sample_weight") = py::none(), py::return_value_policy::reference, kFitCallbackDoc)
        // Protocols 0 and 1 would allocate the instance through object.__new__,
        // which pybind11 types refuse with an abort; every protocol instead
        // gets the protocol-2 recipe: cls.__new__(cls), then __setstate__.
        .def("__reduce_ex__",
             [](const py::object& self, int /*protocol*/) {
                 const py::object newobj = py::module_::import("copyreg").attr("__newobj__");
                 return py::make_tuple(newobj, py::make_tuple(py::type::of(self)), self.attr("__getstate__")());
             })
        .def(py::pickle(
            [](const Model& self) {
                const std::string bytes = guarded<Model>("pickling", [](const Model& m) { return serialize_model(m); })(self);
                return py::bytes(bytes.data(), bytes.size());
            },
            [](const py::object& state) {
                if (!py::isinstance<py::bytes>(state)) {
                    throw std::invalid_argument("invalid vantrel model data: the pickled state is not bytes");
                }
                char* data = nullptr;
                Py_ssize_t size = 0;
                if (PyBytes_AsStringAndSize(state.ptr(), &data, &size) != 0) throw py::error_already_set();
                Model model{VantrelConfig()};
                deserialize_model(std::string_view(data, static_cast<std::size_t>(size)), model);
                return model;
            }));
}

}  // namespace

void register_timing_switch(py::module_& m) {
    m.def("variance_ordered_enable_timing", &zolbin::variance_ordered_enable_timing, py::arg("enable"),
          "Enable/disable per-call timing prints inside variance_ordered().");
}

void register_estimators(py::module_& m) {
    py::class_<VantrelRegressor> regressor(m, "CppVantrelRegressor");
    regressor.def(py::init<VantrelConfig>(), py::arg("cfg") = VantrelConfig())
        .def("fit", &fit_model<VantrelRegressor>, py::arg("X"), py::arg("y"), py::arg("sample_weight") = py::none(),
             py::return_value_policy::reference, "Fit the regressor. X: (n, d) float64, y: (n,) float64")
        .def(
            "predict",
            [](const VantrelRegressor& self, const InputMatrix& X) {
                return vector_to_numpy(
                    predicting(self, X, [&self](const zolbin::Matrix& M) { return self.predict_raw(M); }));
            },
            py::arg("X"), "Predict continuous values. Returns ndarray (n,).");
    add_diagnostics(regressor, "CppVantrelRegressor");
    add_extensions(regressor);

    py::class_<VantrelClassifier> classifier(m, "CppVantrelClassifier");
    classifier.def(py::init<VantrelConfig>(), py::arg("cfg") = VantrelConfig())
        .def("fit", &fit_model<VantrelClassifier>, py::arg("X"), py::arg("y"), py::arg("sample_weight") = py::none(),
             py::return_value_policy::reference, "Fit the classifier. y must be float-encoded 0/1.")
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
    add_extensions(classifier);
}

}  // namespace vantrel::bindings
