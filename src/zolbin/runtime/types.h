// Shared numeric types of the geometry library and the boosting engine:
// dense Eigen matrices of double, 32-bit int vectors and 8-bit bin codes.
#pragma once

#include <cstdint>

#include <Eigen/Dense>

namespace zolbin {

using Matrix = Eigen::MatrixXd;     // column-major, n rows x d columns
using Vector = Eigen::VectorXd;
using IntVector = Eigen::VectorXi;  // 32-bit signed
// Row-major so that one data row's codes are contiguous for the histogram pass.
using BinMatrix = Eigen::Matrix<std::uint8_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

}  // namespace zolbin
