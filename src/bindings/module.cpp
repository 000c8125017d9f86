// Entry of the _vantrel_cpp extension module: docstring and class registration
// in a fixed order (the estimators' default argument needs VantrelConfig).
#include <pybind11/pybind11.h>

#include "bindings/bindings.h"

PYBIND11_MODULE(_vantrel_cpp, m) {
    m.doc() = "Vantrel C++ backend \u2014 geometry-aware gradient boosting";
    vantrel::bindings::register_timing_switch(m);
    vantrel::bindings::register_config(m);
    vantrel::bindings::register_estimators(m);
    vantrel::bindings::register_config_table(m);
}
