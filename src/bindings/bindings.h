// Registration functions of the _vantrel_cpp module, one per bound concept,
// called by the module initialiser in registration order.
#pragma once

#include <pybind11/pybind11.h>

namespace vantrel::bindings {

void register_timing_switch(pybind11::module_& m);
void register_config(pybind11::module_& m);
void register_estimators(pybind11::module_& m);
// The private _config_fields(): the configuration table for the Python package.
void register_config_table(pybind11::module_& m);

}  // namespace vantrel::bindings
