#include "zolbin/binner.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "zolbin/cancellation.h"
#include "zolbin/parallel.h"

namespace zolbin {

namespace {

// Position of the i-th of nb + 1 evenly spaced quantiles among `count` values,
// rounded half away from zero and kept inside [0, count - 1].
std::ptrdiff_t quantile_rank(int i, int nb, std::ptrdiff_t count) {
    const double pos = std::round(static_cast<double>(i) / static_cast<double>(nb) *
                                  static_cast<double>(count - 1));
    auto p = static_cast<std::ptrdiff_t>(pos);
    if (p < 0) p = 0;
    if (p > count - 1) p = count - 1;
    return p;
}

// Number of edges not greater than x, i.e. the index of the first edge
// strictly greater than x; k >= 1. Written without data-dependent branches
// because the bin of a cell is unpredictable. NaN compares as greater than
// every edge and yields k.
std::ptrdiff_t count_not_greater(const double* e, std::ptrdiff_t k, double x) {
    const double* first = e;
    std::ptrdiff_t len = k;
    while (len > 1) {
        const std::ptrdiff_t half = len / 2;
        first = (x < first[half]) ? first : first + half;
        len -= half;
    }
    return (first - e) + (x < *first ? 0 : 1);
}

// count_not_greater for kLanes values at once. The halving steps depend only
// on k, so the lanes run in lockstep and their load latencies overlap.
constexpr int kLanes = 16;
void count_not_greater_lanes(const double* e, std::ptrdiff_t k, const double* x, std::ptrdiff_t* out) {
    std::ptrdiff_t pos[kLanes] = {};
    std::ptrdiff_t len = k;
    while (len > 1) {
        const std::ptrdiff_t half = len / 2;
        for (int l = 0; l < kLanes; ++l) pos[l] = (x[l] < e[pos[l] + half]) ? pos[l] : pos[l] + half;
        len -= half;
    }
    for (int l = 0; l < kLanes; ++l) out[l] = pos[l] + (x[l] < e[pos[l]] ? 0 : 1);
}

// Edges of one column of n values (NaN ignored) for n_bins bins, using the two
// scratch vectors; returns whether the column is binary.
bool fit_column(const double* col, std::ptrdiff_t n, int n_bins_arg, std::vector<double>& sorted,
                std::vector<double>& kept, Vector& out) {
    sorted.clear();
    for (std::ptrdiff_t r = 0; r < n; ++r) {
        if (!std::isnan(col[r])) sorted.push_back(col[r]);
    }
    const auto count = static_cast<std::ptrdiff_t>(sorted.size());
    if (count == 0) {
        // Nothing to learn from: a binary column whose cells all code 0.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        out = Vector::Constant(2, nan);
        return true;
    }
    std::sort(sorted.begin(), sorted.end());
    const double lo = sorted.front();
    const double hi = sorted.back();

    std::ptrdiff_t distinct = 1;
    for (std::ptrdiff_t i = 1; i < count && distinct <= n_bins_arg; ++i) {
        if (sorted[static_cast<std::size_t>(i)] != sorted[static_cast<std::size_t>(i - 1)]) ++distinct;
    }
    if (distinct <= 2) {
        out.resize(2);
        out << lo, hi;
        return true;
    }

    // `distinct` is exact when it is at most n_bins; otherwise only the
    // fact that it exceeds n_bins matters.
    const int nb = static_cast<int>(std::min<std::ptrdiff_t>(distinct, n_bins_arg));
    // Edges closer than 1e-15 merge; for a column whose values are all
    // smaller than 1 the gap shrinks with them, so that a column of tiny
    // values keeps its bins (columns reaching 1 keep the plain 1e-15).
    const double min_gap = 1e-15 * std::min(1.0, std::max(std::abs(lo), std::abs(hi)));
    kept.clear();
    kept.push_back(sorted[static_cast<std::size_t>(quantile_rank(0, nb, count))]);
    for (int i = 1; i <= nb; ++i) {
        const double v = sorted[static_cast<std::size_t>(quantile_rank(i, nb, count))];
        if (v > kept.back() + min_gap) kept.push_back(v);
    }
    if (kept.size() < 2) {
        out.resize(2);
        out << lo, hi;
    } else {
        out = Eigen::Map<const Vector>(kept.data(), static_cast<Eigen::Index>(kept.size()));
    }
    return false;
}

}  // namespace

std::vector<bool> Binner::fit(const Matrix& X, int n_bins_arg, int n_threads) {
    if (n_bins_arg < 2) throw std::invalid_argument("n_bins must be >= 2");
    // Codes are stored in one byte, so 256 bins (codes 0 .. 255) is the most.
    if (n_bins_arg > 256) throw std::invalid_argument("n_bins must be <= 256");
    if (X.rows() < 1) throw std::invalid_argument("X must have at least one row");

    const std::ptrdiff_t n = X.rows();
    const std::ptrdiff_t d = X.cols();
    std::vector<Vector> new_edges(static_cast<std::size_t>(d));
    std::vector<bool> new_binary(static_cast<std::size_t>(d), false);

    // Columns are fitted in waves of n_threads, each column by one thread with
    // its own scratch; between waves the calling thread may stop the fit,
    // which is clean because the binner changes only after the last column.
    const int threads = std::max(n_threads, 1);
    std::vector<std::vector<double>> sorted(static_cast<std::size_t>(threads));
    std::vector<std::vector<double>> kept(static_cast<std::size_t>(threads));
    std::vector<char> binary(static_cast<std::size_t>(d), 0);
    for (std::ptrdiff_t first = 0; first < d; first += threads) {
        check_cancellation();
        const int wave = static_cast<int>(std::min<std::ptrdiff_t>(threads, d - first));
        parallel_for(wave, wave, [&](int k) {
            const std::ptrdiff_t c = first + k;
            auto& s = sorted[static_cast<std::size_t>(k)];
            auto& kp = kept[static_cast<std::size_t>(k)];
            if (s.capacity() < static_cast<std::size_t>(n)) s.reserve(static_cast<std::size_t>(n));
            binary[static_cast<std::size_t>(c)] =
                fit_column(X.col(c).data(), n, n_bins_arg, s, kp, new_edges[static_cast<std::size_t>(c)]) ? 1 : 0;
        });
    }
    for (std::ptrdiff_t c = 0; c < d; ++c) new_binary[static_cast<std::size_t>(c)] = binary[static_cast<std::size_t>(c)] != 0;

    n_bins = n_bins_arg;
    edges = std::move(new_edges);
    is_binary = new_binary;
    fitted = true;
    return new_binary;
}

BinMatrix Binner::transform(const Matrix& X) const {
    if (!fitted) throw std::runtime_error("Binner not fitted");
    if (static_cast<std::size_t>(X.cols()) != edges.size()) {
        throw std::invalid_argument("X has a different number of columns than at fit");
    }
    const std::ptrdiff_t n = X.rows();
    const std::ptrdiff_t d = X.cols();
    BinMatrix out(n, d);
    std::uint8_t* dst = out.data();
    // Rows are coded in blocks whose output stays in cache while every column
    // writes its byte of each row; a whole-column sweep would stream the full
    // output once per column.
    const std::ptrdiff_t block = std::clamp<std::ptrdiff_t>(65536 / std::max<std::ptrdiff_t>(d, 1), 64, 4096);
    for (std::ptrdiff_t r0 = 0; r0 < n; r0 += block) {
        const std::ptrdiff_t r1 = std::min(n, r0 + block);
        for (std::ptrdiff_t c = 0; c < d; ++c) {
            const Vector& e = edges[static_cast<std::size_t>(c)];
            const double* col = X.col(c).data();
            std::uint8_t* out_c = dst + c;
            if (is_binary[static_cast<std::size_t>(c)]) {
                const double mid = (e[0] + e[1]) * 0.5;
                for (std::ptrdiff_t r = r0; r < r1; ++r) out_c[r * d] = col[r] > mid ? 1 : 0;
                continue;
            }
            const std::ptrdiff_t k = e.size();
            const std::ptrdiff_t last = k - 2;
            auto store = [&](std::ptrdiff_t r, std::ptrdiff_t count) {
                const std::ptrdiff_t code = count - 1;
                out_c[r * d] = static_cast<std::uint8_t>(code < 0 ? 0 : (code > last ? last : code));
            };
            std::ptrdiff_t r = r0;
            std::ptrdiff_t counts[kLanes];
            for (; r + kLanes <= r1; r += kLanes) {
                count_not_greater_lanes(e.data(), k, col + r, counts);
                for (int l = 0; l < kLanes; ++l) store(r + l, counts[l]);
            }
            for (; r < r1; ++r) store(r, count_not_greater(e.data(), k, col[r]));
        }
    }
    return out;
}

double Binner::get_threshold(int feature, int bin) const {
    if (!fitted) throw std::runtime_error("Binner not fitted");
    if (feature < 0 || static_cast<std::size_t>(feature) >= edges.size()) {
        throw std::out_of_range("feature out of range");
    }
    const Vector& e = edges[static_cast<std::size_t>(feature)];
    if (bin < 0 || bin >= e.size() - 1) throw std::out_of_range("bin out of range");
    return (e[bin + 1] + e[bin]) * 0.5;
}

}  // namespace zolbin
