// Python class VantrelConfig, one read-write property per configuration field,
// and the private module function _config_fields() that hands the field table
// to the vantrel package.
#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>  // list settings as Python lists

#include "bindings/bindings.h"
#include "vantrel/config.h"

namespace py = pybind11;

namespace vantrel::bindings {

namespace {

// A summary of the three settings users change most; the abbreviation "lr"
// and the %f format are part of the class's established text.
std::string config_repr(const VantrelConfig& c) {
    char lr[64];
    std::snprintf(lr, sizeof lr, "%f", c.learning_rate);
    return "<VantrelConfig n_rounds=" + std::to_string(c.n_rounds) + " lr=" + lr +
           " max_depth=" + std::to_string(c.max_depth) + ">";
}

// Name of the Python type a field of C++ type T converts to.
template <class T>
const char* python_type_name();
template <>
const char* python_type_name<int>() { return "int"; }
template <>
const char* python_type_name<double>() { return "float"; }
template <>
const char* python_type_name<bool>() { return "bool"; }
template <>
const char* python_type_name<std::string>() { return "str"; }
template <>
const char* python_type_name<IntList>() { return "list[int]"; }
template <>
const char* python_type_name<IntLists>() { return "list[list[int]]"; }

using AddProperty = void (*)(py::class_<VantrelConfig>&);

}  // namespace

void register_config(py::module_& m) {
    py::class_<VantrelConfig> cls(m, "VantrelConfig");
    cls.def(py::init<>());
    // Properties are added in python_slot order, not in table order.
    std::array<AddProperty, kConfigFieldCount> by_slot{};
#define VANTREL_CONFIG_PROPERTY(type, name, value, slot, doc) \
    by_slot[slot] = [](py::class_<VantrelConfig>& c) { c.def_readwrite(#name, &VantrelConfig::name); };
    VANTREL_CONFIG_FIELDS(VANTREL_CONFIG_PROPERTY)
#undef VANTREL_CONFIG_PROPERTY
    for (const AddProperty add : by_slot) add(cls);
    cls.def("__repr__", &config_repr);
    // Pickling (any protocol) and copying through a tuple of the values in
    // table order; a tuple of another length is refused.
    cls.def("__copy__", [](const VantrelConfig& c) { return c; });
    cls.def("__deepcopy__", [](const VantrelConfig& c, const py::dict&) { return c; }, py::arg("memo"));
    cls.def("__reduce_ex__", [](const py::object& self, int /*protocol*/) {
        const VantrelConfig& c = self.cast<const VantrelConfig&>();
        py::list values;
#define VANTREL_CONFIG_VALUE(type, name, value, slot, doc) values.append(c.name);
        VANTREL_CONFIG_FIELDS(VANTREL_CONFIG_VALUE)
#undef VANTREL_CONFIG_VALUE
        return py::make_tuple(py::module_::import("_vantrel_cpp").attr("_config_from_values"),
                              py::make_tuple(py::tuple(values)));
    });

}

void register_config_table(py::module_& m) {
    m.def(
        "_config_from_values",
        [](const py::tuple& values) {
            if (values.size() != kConfigFieldCount) {
                throw std::invalid_argument("a stored VantrelConfig holds " + std::to_string(values.size()) +
                                            " values, not " + std::to_string(kConfigFieldCount));
            }
            VantrelConfig c;
            std::size_t i = 0;
#define VANTREL_CONFIG_ASSIGN(type, name, value, slot, doc) c.name = values[i++].cast<type>();
            VANTREL_CONFIG_FIELDS(VANTREL_CONFIG_ASSIGN)
#undef VANTREL_CONFIG_ASSIGN
            return c;
        },
        "Private: rebuilds a VantrelConfig from the values its __reduce_ex__ stored.");
    m.def(
        "_config_fields",
        [] {
            const VantrelConfig defaults;
            py::list fields;
#define VANTREL_CONFIG_ROW(type, name, value, slot, doc) \
    fields.append(py::make_tuple(#name, python_type_name<type>(), defaults.name, doc));
            VANTREL_CONFIG_FIELDS(VANTREL_CONFIG_ROW)
#undef VANTREL_CONFIG_ROW
            return py::tuple(fields);
        },
        "The configuration table in declaration order, one (name, type name, default, doc) tuple per field. "
        "Private: the vantrel package builds its parameters from it.");
}

}  // namespace vantrel::bindings
