#include "zolbin/geometry/stratified.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <numeric>

#include "zolbin/runtime/random.h"
#include "zolbin/runtime/statistics.h"

namespace zolbin {

namespace {

constexpr double kNearMedian = 1e-10;
constexpr double kTinyWeight = 1e-12;

struct Orthant {
    std::size_t first;  // position of its first row in the orthant-sorted row order
    std::size_t size;
    double weight = 0.0;
    int keep = 0;
    double frac = 0.0;
};

}  // namespace

std::vector<int> stratified_select(const Matrix& X, int budget, std::uint64_t seed) {
    const int m = static_cast<int>(X.rows());
    std::vector<int> order(static_cast<std::size_t>(m));
    std::iota(order.begin(), order.end(), 0);
    if (budget >= m) return order;
    if (budget <= 0) return {};

    Pcg64 rng = pcg64_from_unsigned(seed);
    std::vector<double> key(static_cast<std::size_t>(m));
    for (double& k : key) k = uniform01(rng);
    const auto take = static_cast<std::ptrdiff_t>(budget);
    std::partial_sort(order.begin(), order.begin() + take, order.end(), [&](int a, int b) {
        const double ka = key[static_cast<std::size_t>(a)];
        const double kb = key[static_cast<std::size_t>(b)];
        return ka < kb || (ka == kb && a < b);
    });
    order.resize(static_cast<std::size_t>(budget));
    return order;
}

std::vector<int> orthant_stratified(const Matrix& X, const Vector& y, int budget, int seed) {
    const Eigen::Index n = X.rows();
    const Eigen::Index d = X.cols();
    if (n < 1 || d < 1) return {};
    const int total = budget > 0 ? static_cast<int>(std::min<Eigen::Index>(budget, n)) : 1;
    const auto nn = static_cast<std::size_t>(n);
    const auto dd = static_cast<std::size_t>(d);

    std::vector<double> medians(dd);
    {
        std::vector<double> column(nn);
        for (Eigen::Index j = 0; j < d; ++j) {
            const double* col = X.col(j).data();
            std::copy(col, col + n, column.begin());
            medians[static_cast<std::size_t>(j)] = median(column);
        }
    }

    // Sign codes, one byte per coordinate, row-major: 0 below the median, 1 above, so
    // that byte-wise comparison orders orthants with -1 before +1. The coin is drawn
    // only for coordinates at the median, row by row.
    std::vector<unsigned char> signs(nn * dd);
    {
        Pcg64 rng = pcg64_from_signed(seed);
        for (Eigen::Index i = 0; i < n; ++i) {
            unsigned char* code = &signs[static_cast<std::size_t>(i) * dd];
            for (Eigen::Index j = 0; j < d; ++j) {
                const double delta = X(i, j) - medians[static_cast<std::size_t>(j)];
                if (std::abs(delta) < kNearMedian) {
                    code[j] = static_cast<unsigned char>(coin(rng));
                } else {
                    code[j] = delta > 0.0 ? 1 : 0;
                }
            }
        }
    }

    // Rows grouped by orthant in orthant order, each group in ascending row order.
    std::vector<int> rows(nn);
    std::iota(rows.begin(), rows.end(), 0);
    auto code_of = [&](int r) { return &signs[static_cast<std::size_t>(r) * dd]; };
    std::sort(rows.begin(), rows.end(), [&](int a, int b) {
        const int c = std::memcmp(code_of(a), code_of(b), dd);
        return c < 0 || (c == 0 && a < b);
    });
    std::vector<Orthant> orthants;
    for (std::size_t p = 0; p < nn;) {
        std::size_t q = p + 1;
        while (q < nn && std::memcmp(code_of(rows[p]), code_of(rows[q]), dd) == 0) ++q;
        orthants.push_back(Orthant{p, q - p});
        p = q;
    }

    // Weight: size times the median absolute deviation of the targets (upper middle
    // values, no averaging), so that orthants with uneven targets get more rows.
    double weight_sum = 0.0;
    {
        std::vector<double> vals;
        for (Orthant& o : orthants) {
            vals.resize(o.size);
            for (std::size_t t = 0; t < o.size; ++t) vals[t] = y[rows[o.first + t]];
            const double centre = upper_median(vals);
            for (double& v : vals) v = std::abs(v - centre);
            const double mad = upper_median(vals);
            o.weight = static_cast<double>(o.size) * (mad + kTinyWeight);
            weight_sum += o.weight;
        }
    }

    long long assigned = 0;
    for (Orthant& o : orthants) {
        const double raw = weight_sum > kTinyWeight ? o.weight / weight_sum * total
                                                    : static_cast<double>(total) / static_cast<double>(orthants.size());
        const double fl = std::floor(raw);
        o.frac = raw - fl;
        o.keep = static_cast<int>(std::min(fl, static_cast<double>(o.size)));
        assigned += o.keep;
    }
    const long long rest = total - assigned;
    if (rest >= 1) {
        // Largest remainders first (equal ones in orthant order); a unit that meets
        // a full orthant is dropped, not passed on.
        std::vector<std::size_t> order(orthants.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return orthants[a].frac > orthants[b].frac; });
        const std::size_t visits = static_cast<std::size_t>(std::min<long long>(rest, static_cast<long long>(orthants.size())));
        for (std::size_t v = 0; v < visits; ++v) {
            Orthant& o = orthants[order[v]];
            if (static_cast<std::size_t>(o.keep) < o.size) ++o.keep;
        }
    }

    std::vector<int> kept;
    kept.reserve(static_cast<std::size_t>(total));
    std::vector<double> centre(dd);
    std::vector<double> dist;
    std::vector<std::size_t> by_dist;
    for (const Orthant& o : orthants) {
        if (o.keep <= 0) continue;
        const int* members = &rows[o.first];
        if (static_cast<std::size_t>(o.keep) >= o.size) {
            kept.insert(kept.end(), members, members + o.size);
            continue;
        }
        std::fill(centre.begin(), centre.end(), 0.0);
        for (std::size_t t = 0; t < o.size; ++t) {
            for (Eigen::Index j = 0; j < d; ++j) centre[static_cast<std::size_t>(j)] += X(members[t], j);
        }
        for (double& c : centre) c /= static_cast<double>(o.size);
        dist.assign(o.size, 0.0);
        for (std::size_t t = 0; t < o.size; ++t) {
            for (Eigen::Index j = 0; j < d; ++j) dist[t] += std::abs(X(members[t], j) - centre[static_cast<std::size_t>(j)]);
        }
        // Farthest first; equal distances by row index (members are ascending).
        by_dist.resize(o.size);
        std::iota(by_dist.begin(), by_dist.end(), std::size_t{0});
        std::stable_sort(by_dist.begin(), by_dist.end(),
                         [&](std::size_t a, std::size_t b) { return less_nan_last(dist[b], dist[a]); });
        if (o.keep == 1) {
            kept.push_back(members[by_dist[0]]);
            continue;
        }
        // Evenly spaced ranks from the farthest (rank 0) to the nearest (rank size-1).
        // The integer product is divided once, so exact halves stay exact before rounding.
        const auto span = static_cast<long long>(o.size - 1);
        for (int i = 0; i < o.keep; ++i) {
            const double r = std::round(static_cast<double>(i * span) / static_cast<double>(o.keep - 1));
            const auto rank = static_cast<std::size_t>(std::clamp(r, 0.0, static_cast<double>(o.size - 1)));
            kept.push_back(members[by_dist[rank]]);
        }
    }
    std::sort(kept.begin(), kept.end());
    return kept;
}

}  // namespace zolbin
