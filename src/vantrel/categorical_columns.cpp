/*
 * Turns categorical columns into small bin numbers and back, and labels and fills synthetic rows
 * by category. The sorted code list built at fit is the shared key: a code's position in it is its
 * bin, so the same map must serve every later coding of rows. The sampler reuses that coding to
 * tabulate bins per partition, draws bins from the table, and looks them up in the map it kept.
 * Labelling is separate: it groups rows by equal category keys and runs the nearest-neighbour step
 * inside each group.
 */
#include "vantrel/categorical_columns.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>

#include "vantrel/resampling/knn_labels.h"

namespace vantrel {

using zolbin::CategoricalColumns;
using zolbin::IntVector;
using zolbin::Matrix;

namespace {

// A double holds 2^31 - 1 exactly, so the range test in learn_categories compares without
// rounding.
constexpr double kLargestCode = 2147483647.0;

}  // namespace

CategoricalColumns learn_categories(const Matrix& X, const std::vector<int>& features) {
    CategoricalColumns out;
    // Sorting a copy brings repeats side by side while `features` keeps the caller's order, which
    // is also the order of the map's entries.
    std::vector<int> seen = features;
    std::sort(seen.begin(), seen.end());
    if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) {
        throw std::invalid_argument("categorical_features lists a column twice");
    }
    for (const int c : features) {
        if (c < 0 || c >= X.cols()) {
            throw std::invalid_argument("categorical column " + std::to_string(c) + " is not a column of X (" +
                                        std::to_string(X.cols()) + " columns)");
        }
        std::vector<double> codes;
        codes.reserve(static_cast<std::size_t>(X.rows()));
        for (Eigen::Index r = 0; r < X.rows(); ++r) {
            const double x = X(r, c);
            if (std::isnan(x)) continue;
            // Infinity fails the upper bound and 2.5 fails the floor test. NaN has to be skipped
            // before this, since it would fail every comparison and be rejected instead of
            // counting as missing.
            if (!(x >= 0.0 && x <= kLargestCode && x == std::floor(x))) {
                throw std::invalid_argument("categorical column " + std::to_string(c) + " holds " +
                                            std::to_string(x) +
                                            "; category codes must be integers from 0 to 2^31 - 1 (NaN: missing)");
            }
            codes.push_back(x);
        }
        // Cells 7, 2, NaN, 7 become the list {2, 7}, so 2 gets bin 0 and 7 gets bin 1. The
        // ascending order is required by the binary search in code_categories.
        std::sort(codes.begin(), codes.end());
        codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
        // The limit applies to distinct codes, not to their size: the codes 5 and 2000000000 are
        // just two categories. It also keeps every index within the 8-bit bin that code_categories
        // writes.
        if (codes.size() > static_cast<std::size_t>(zolbin::kMaxCategories)) {
            throw std::invalid_argument("categorical column " + std::to_string(c) + " has " +
                                        std::to_string(codes.size()) + " categories; at most " +
                                        std::to_string(zolbin::kMaxCategories) +
                                        " are supported: encode it as numbers (for example ordinal or target "
                                        "encoding) or merge rare categories");
        }
        out.features.push_back(c);
        out.code_columns.push_back(c);
        out.codes.push_back(std::move(codes));
    }
    return out;
}

void code_categories(const CategoricalColumns& columns, const Matrix& X, zolbin::BinMatrix& Xb) {
    for (std::size_t k = 0; k < columns.features.size(); ++k) {
        const int c = columns.features[k];
        const std::vector<double>& codes = columns.codes[k];
        for (Eigen::Index r = 0; r < X.rows(); ++r) {
            const double x = X(r, c);
            std::uint8_t bin = zolbin::kCategoryMissingBin;
            if (!std::isnan(x)) {
                const auto at = std::lower_bound(codes.begin(), codes.end(), x);
                // lower_bound gives the first code not below x, so equality must be checked too.
                // With codes {2, 7}, x = 5 lands on 7 and x = 9 on the end; both keep the missing
                // bin.
                if (at != codes.end() && *at == x) bin = static_cast<std::uint8_t>(at - codes.begin());
            }
            Xb(r, c) = bin;
        }
    }
}

std::vector<int> numeric_columns(int d, const CategoricalColumns& columns) {
    std::vector<int> out;
    for (int c = 0; c < d; ++c) {
        if (std::find(columns.features.begin(), columns.features.end(), c) == columns.features.end()) {
            out.push_back(c);
        }
    }
    return out;
}

namespace {

// Labels of queries Q from references R: unweighted, or the ratio of the
// labellings of w y and of w.
zolbin::Vector weighted_labels(const Matrix& Q, const Matrix& R, const zolbin::Vector& y, const zolbin::Vector* w,
                               Matrix& workspace) {
    if (w == nullptr) return knn_assign_y(Q, R, y, workspace);
    // Both passes use the same Q and R, hence the same neighbours and distance weights, and any
    // common normalisation cancels in the ratio. Two equally near references with y = 2, 6 and w =
    // 1, 3 give (2 + 18) / (1 + 3) = 5.
    zolbin::Vector out = knn_assign_y(Q, R, w->cwiseProduct(y), workspace);
    const zolbin::Vector mass = knn_assign_y(Q, R, *w, workspace);
    for (Eigen::Index i = 0; i < out.size(); ++i) out[i] = mass[i] > 0.0 ? out[i] / mass[i] : 0.0;
    return out;
}

// Maps each distinct key row to its row numbers, which stay ascending within a group. Keys must be
// free of NaN, because NaN breaks the ordering std::map relies on.
std::map<std::vector<double>, std::vector<Eigen::Index>> groups_of(const Matrix& keys) {
    std::map<std::vector<double>, std::vector<Eigen::Index>> groups;
    std::vector<double> key(static_cast<std::size_t>(keys.cols()));
    for (Eigen::Index r = 0; r < keys.rows(); ++r) {
        for (Eigen::Index c = 0; c < keys.cols(); ++c) key[static_cast<std::size_t>(c)] = keys(r, c);
        groups[key].push_back(r);
    }
    return groups;
}

}  // namespace

zolbin::Vector same_category_labels(const Matrix& Z_q, const Matrix& keys_q, const Matrix& Z_ref,
                                    const Matrix& keys_ref, const zolbin::Vector& y_ref, const zolbin::Vector* w_ref,
                                    Matrix& workspace) {
    // Left uninitialised: each query row belongs to exactly one group, so the loop writes every
    // entry once.
    zolbin::Vector out(Z_q.rows());
    const auto refs = groups_of(keys_ref);
    for (const auto& [key, queries] : groups_of(keys_q)) {
        const Eigen::Map<const Eigen::Matrix<Eigen::Index, Eigen::Dynamic, 1>> q_rows(
            queries.data(), static_cast<Eigen::Index>(queries.size()));
        const Matrix Q = Z_q(q_rows, Eigen::all);
        zolbin::Vector labels;
        const auto match = refs.find(key);
        if (match == refs.end()) {
            labels = weighted_labels(Q, Z_ref, y_ref, w_ref, workspace);
        } else {
            const Eigen::Map<const Eigen::Matrix<Eigen::Index, Eigen::Dynamic, 1>> r_rows(
                match->second.data(), static_cast<Eigen::Index>(match->second.size()));
            // A named copy, because weighted_labels takes a pointer and the weights must live
            // until it returns. It is picked with the same row list as Z_ref and y_ref, which
            // keeps the three aligned.
            const zolbin::Vector w = w_ref != nullptr ? zolbin::Vector((*w_ref)(r_rows)) : zolbin::Vector();
            labels = weighted_labels(Q, Z_ref(r_rows, Eigen::all), y_ref(r_rows), w_ref != nullptr ? &w : nullptr,
                                     workspace);
        }
        for (std::size_t i = 0; i < queries.size(); ++i) out[queries[i]] = labels[static_cast<Eigen::Index>(i)];
    }
    return out;
}

void CategorySampler::fit(const CategoricalColumns& columns, const Matrix& X, const IntVector& partition_ids) {
    // The generators draw integers from frequency tables; the table of a
    // column holds its bins (the missing bin included), mapped back to codes
    // in draw().
    zolbin::BinMatrix bins(X.rows(), X.cols());
    // Fills only the categorical columns of `bins`; the others stay unset, and the copy into
    // `table` reads none of them.
    code_categories(columns, X, bins);
    const auto k = static_cast<Eigen::Index>(columns.features.size());
    Matrix table(X.rows(), k);
    for (Eigen::Index j = 0; j < k; ++j) {
        const int c = columns.features[static_cast<std::size_t>(j)];
        for (Eigen::Index r = 0; r < X.rows(); ++r) table(r, j) = bins(r, c);
    }
    std::vector<int> all(static_cast<std::size_t>(k));
    std::iota(all.begin(), all.end(), 0);
    // No continuous column: the strategy draws nothing but a row index.
    expander_.prepare(table, partition_ids, {}, all, zolbin::GenerationStrategy::Epanechnikov, "auto", 1);
    columns_ = columns;
}

void CategorySampler::draw(const IntVector& partition_ids, int seed, Matrix& rows) const {
    const auto n_parts = static_cast<Eigen::Index>(expander_.partition_params.size());
    IntVector budgets = IntVector::Zero(n_parts);
    for (Eigen::Index i = 0; i < partition_ids.size(); ++i) {
        const int p = partition_ids[i];
        // Counts how many rows each partition needs; ids outside the fitted partitions ask for no
        // draws.
        if (p >= 0 && p < n_parts) ++budgets[p];
    }
    const Matrix drawn = expander_.generate(budgets, seed);
    // The draws come partition after partition; row i takes the next one of its partition.
    std::vector<Eigen::Index> next(static_cast<std::size_t>(n_parts), 0);
    // Running sums give each partition's first row in `drawn`: budgets 2, 0, 3 start at 0, 2, 2.
    for (Eigen::Index p = 1; p < n_parts; ++p) {
        next[static_cast<std::size_t>(p)] = next[static_cast<std::size_t>(p - 1)] + budgets[p - 1];
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (Eigen::Index i = 0; i < rows.rows(); ++i) {
        const int p = partition_ids[i];
        const bool usable =
            p >= 0 && p < n_parts && expander_.partition_params[static_cast<std::size_t>(p)].n_samples > 0;
        // Advances once per row, not per column, so all categories of a row come from the same
        // drawn row. The -1 is never used as an index.
        const Eigen::Index at = usable ? next[static_cast<std::size_t>(p)]++ : -1;
        for (std::size_t j = 0; j < columns_.features.size(); ++j) {
            double value = nan;
            if (usable) {
                const auto bin = static_cast<std::size_t>(drawn(at, static_cast<Eigen::Index>(j)));
                // The missing bin is no index into the codes, so it fails this bound and the cell
                // stays NaN.
                if (bin < columns_.codes[j].size()) value = columns_.codes[j][bin];
            }
            rows(i, columns_.features[j]) = value;
        }
    }
}

}  // namespace vantrel
