// Python class VantrelConfig: one read-write property per configuration field.
#include <cstdio>
#include <string>

#include <pybind11/pybind11.h>

#include "bindings/bindings.h"
#include "vantrel/config.h"

namespace py = pybind11;

namespace vantrel::bindings {

namespace {

std::string config_repr(const VantrelConfig& c) {
    char lr[64];
    std::snprintf(lr, sizeof lr, "%f", c.learning_rate);
    return "<VantrelConfig n_rounds=" + std::to_string(c.n_rounds) + " lr=" + lr +
           " max_depth=" + std::to_string(c.max_depth) + ">";
}

}  // namespace

void register_config(py::module_& m) {
    py::class_<VantrelConfig>(m, "VantrelConfig")
        .def(py::init<>())
        .def_readwrite("n_rounds", &VantrelConfig::n_rounds)
        .def_readwrite("learning_rate", &VantrelConfig::learning_rate)
        .def_readwrite("max_depth", &VantrelConfig::max_depth)
        .def_readwrite("min_samples_leaf", &VantrelConfig::min_samples_leaf)
        .def_readwrite("reduce_ratio", &VantrelConfig::reduce_ratio)
        .def_readwrite("expand_ratio", &VantrelConfig::expand_ratio)
        .def_readwrite("y_weight", &VantrelConfig::y_weight)
        .def_readwrite("refit_interval", &VantrelConfig::refit_interval)
        .def_readwrite("auto_noise", &VantrelConfig::auto_noise)
        .def_readwrite("noise_guard", &VantrelConfig::noise_guard)
        .def_readwrite("refit_noise_floor", &VantrelConfig::refit_noise_floor)
        .def_readwrite("auto_expand", &VantrelConfig::auto_expand)
        .def_readwrite("min_train_samples", &VantrelConfig::min_train_samples)
        .def_readwrite("bandwidth", &VantrelConfig::bandwidth)
        .def_readwrite("zolbin_min_samples_leaf", &VantrelConfig::zolbin_min_samples_leaf)
        .def_readwrite("zolbin_n_partitions", &VantrelConfig::zolbin_n_partitions)
        .def_readwrite("n_bins", &VantrelConfig::n_bins)
        .def_readwrite("random_state", &VantrelConfig::random_state)
        .def_readwrite("variance_weighted", &VantrelConfig::variance_weighted)
        .def_readwrite("adaptive_y_weight", &VantrelConfig::adaptive_y_weight)
        .def_readwrite("blend_cross_term", &VantrelConfig::blend_cross_term)
        .def_readwrite("syn_partition_correct", &VantrelConfig::syn_partition_correct)
        .def_readwrite("y_geom_coupling", &VantrelConfig::y_geom_coupling)
        .def_readwrite("selective_target", &VantrelConfig::selective_target)
        .def_readwrite("selective_k_pairs", &VantrelConfig::selective_k_pairs)
        .def_readwrite("d_geom_threshold", &VantrelConfig::d_geom_threshold)
        .def_readwrite("residual_correct_lambda", &VantrelConfig::residual_correct_lambda)
        .def_readwrite("partitioner", &VantrelConfig::partitioner)
        .def_readwrite("reduce_method", &VantrelConfig::reduce_method)
        .def_readwrite("generation_strategy", &VantrelConfig::generation_strategy)
        .def_readwrite("adaptive_reduce_ratio", &VantrelConfig::adaptive_reduce_ratio)
        .def_readwrite("sample_block_n", &VantrelConfig::sample_block_n)
        .def_readwrite("leave_last_block_out", &VantrelConfig::leave_last_block_out)
        .def("__repr__", &config_repr);
}

}  // namespace vantrel::bindings
