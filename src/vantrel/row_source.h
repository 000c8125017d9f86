// Where a fit reads its training rows from: a table in memory, or any reader
// that can hand over chosen rows on request (a cluster, a file), so that a
// block-mode fit holds one block at a time instead of the whole table.
#pragma once

#include "zolbin/runtime/types.h"

namespace vantrel {

class MatrixRows;

// n rows of d columns with one target each, read by row index.
class RowSource {
public:
    RowSource() = default;
    RowSource(const RowSource&) = delete;
    RowSource& operator=(const RowSource&) = delete;
    virtual ~RowSource() = default;

    [[nodiscard]] virtual Eigen::Index rows() const = 0;
    [[nodiscard]] virtual Eigen::Index cols() const = 0;

    // Resizes X to k x cols() and y to k and fills row i of both with row
    // indices[i] of the source (0 <= indices[i] < rows()), in that order.
    virtual void gather(const int* indices, Eigen::Index k, zolbin::Matrix& X, zolbin::Vector& y) const = 0;

    // The whole table when it already sits in memory, else nullptr: a fit on
    // every row then reads it in place instead of gathering a copy.
    [[nodiscard]] virtual const MatrixRows* in_memory() const { return nullptr; }
};

// A table in memory: references X (n x d) and y (length n), which must
// outlive it. No copy is made until rows are gathered.
class MatrixRows final : public RowSource {
public:
    MatrixRows(const zolbin::Matrix& X, const zolbin::Vector& y) : X_(X), y_(y) {}

    [[nodiscard]] Eigen::Index rows() const override { return X_.rows(); }
    [[nodiscard]] Eigen::Index cols() const override { return X_.cols(); }
    // Column by column, so each pass reads one contiguous source column. O(k d).
    void gather(const int* indices, Eigen::Index k, zolbin::Matrix& X, zolbin::Vector& y) const override;
    [[nodiscard]] const MatrixRows* in_memory() const override { return this; }

    [[nodiscard]] const zolbin::Matrix& X() const { return X_; }
    [[nodiscard]] const zolbin::Vector& y() const { return y_; }

private:
    const zolbin::Matrix& X_;
    const zolbin::Vector& y_;
};

// Another source with every target divided by `divisor`, a power of two, so
// the division is exact and matches dividing the whole target vector first.
// The wrapped source must outlive it.
class ScaledTargets final : public RowSource {
public:
    ScaledTargets(const RowSource& source, double divisor) : source_(source), divisor_(divisor) {}

    [[nodiscard]] Eigen::Index rows() const override { return source_.rows(); }
    [[nodiscard]] Eigen::Index cols() const override { return source_.cols(); }
    void gather(const int* indices, Eigen::Index k, zolbin::Matrix& X, zolbin::Vector& y) const override;

private:
    const RowSource& source_;
    double divisor_;
};

}  // namespace vantrel
