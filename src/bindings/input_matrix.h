// The feature matrix an estimator method reads: any 2-D array of numbers in
// any memory order, copied once into an owned column-major float64 matrix,
// so the caller's array never needs a converted copy on the Python side.
#pragma once

#include <algorithm>

#include <Eigen/Core>
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "zolbin/runtime/types.h"

namespace vantrel::bindings {

// The engine's own copy of X, made while the interpreter lock is held so
// that other Python threads may change the caller's array afterwards.
struct InputMatrix {
    zolbin::Matrix value;
};

// Copies a native float64 array of shape (rows, cols) with any byte strides
// into `out`. A block of rows at a time, so that a row-major input is read
// a cache line at a time and each column is written in order.
inline void copy_strided(const char* data, Eigen::Index rows, Eigen::Index cols, pybind11::ssize_t row_stride,
                         pybind11::ssize_t col_stride, zolbin::Matrix& out) {
    constexpr Eigen::Index kBlockRows = 512;
    out.resize(rows, cols);
    for (Eigen::Index r0 = 0; r0 < rows; r0 += kBlockRows) {
        const Eigen::Index r1 = std::min(rows, r0 + kBlockRows);
        for (Eigen::Index j = 0; j < cols; ++j) {
            const char* src = data + j * col_stride + r0 * row_stride;
            double* dst = out.data() + j * rows + r0;
            for (Eigen::Index i = r0; i < r1; ++i, src += row_stride) *dst++ = *reinterpret_cast<const double*>(src);
        }
    }
}

}  // namespace vantrel::bindings

namespace pybind11::detail {

template <>
struct type_caster<vantrel::bindings::InputMatrix> {
    // The signature names the argument as an Eigen reference to a
    // column-major float64 matrix, as it always has.
    PYBIND11_TYPE_CASTER(vantrel::bindings::InputMatrix,
                         type_caster<Eigen::Ref<const zolbin::Matrix>>::name);

    bool load(handle src, bool convert) {
        if (isinstance<array_t<double>>(src)) {
            const auto a = reinterpret_borrow<array>(src);
            if (a.ndim() == 2 && (a.flags() & npy_api::NPY_ARRAY_ALIGNED_) != 0) {
                copy_from(a);
                return true;
            }
        }
        if (!convert) return false;
        if (isinstance<array>(src)) {
            // Another dtype (or shape, or an unaligned buffer): NumPy's cast
            // writes straight into the owned matrix, one copy.
            type_caster<zolbin::Matrix> plain;
            if (!plain.load(src, true)) return false;
            value.value = std::move(static_cast<zolbin::Matrix&>(plain));
            return true;
        }
        // A list or other array-like: NumPy makes the float64 array it
        // stands for, as an Eigen reference argument would.
        const auto made = array_t<double, array::forcecast | array::f_style>::ensure(src);
        if (!made) {
            PyErr_Clear();
            return false;
        }
        type_caster<zolbin::Matrix> plain;
        if (!plain.load(made, false)) return false;
        value.value = std::move(static_cast<zolbin::Matrix&>(plain));
        return true;
    }

private:
    void copy_from(const array& a) {
        vantrel::bindings::copy_strided(static_cast<const char*>(a.data()), a.shape(0), a.shape(1), a.strides(0),
                                        a.strides(1), value.value);
    }
};

}  // namespace pybind11::detail
