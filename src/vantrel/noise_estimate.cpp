// Noise modulation estimate by neighbour smoothing of the target.
#include "vantrel/noise_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "vantrel/row_distances.h"
#include "zolbin/cancellation.h"
#include "zolbin/parallel.h"
#include "zolbin/statistics.h"

namespace vantrel {
namespace {

constexpr int kMaxEvaluationRows = 500;

}  // namespace

namespace detail {

double estimate_noise_modulation_blocked(const zolbin::Matrix& X, const zolbin::Vector& y, int k, int seed,
                                         Eigen::Index block_rows, int n_threads, NeighbourCache* cache) {
    using Index = Eigen::Index;
    if (y.size() != X.rows()) throw std::invalid_argument("estimate_noise_modulation: need one target per row");
    const int m = static_cast<int>(X.rows());
    const int d = static_cast<int>(X.cols());

    // A single row is also a constant target, but it has no neighbour to smooth over, so it gets
    // the neutral answer used when no estimate is made.
    if (m < 2) return 1.0;
    const double v_y = zolbin::ordered_moments(y.data(), m).variance;
    if (v_y < 1e-12) return 0.0;

    const int base = m < 120 ? 3 : m / 30;
    const int kk = std::min({base, k, m - 1});
    if (kk < 1) return 1.0;
    const int K = kk + 1;  // the row itself may be among its nearest

    std::vector<int> rows(static_cast<std::size_t>(m));
    std::iota(rows.begin(), rows.end(), 0);
    if (m > kMaxEvaluationRows) {
        std::mt19937 gen(static_cast<std::uint32_t>(seed));
        std::shuffle(rows.begin(), rows.end(), gen);
        rows.resize(kMaxEvaluationRows);
    }
    const int s = static_cast<int>(rows.size());

    // Only rows whose lists are not cached yet are searched.
    if (cache != nullptr && (cache->rows != m || cache->length != K)) {
        const void* owner = cache->owner;
        cache->clear();
        cache->owner = owner;
        cache->rows = m;
        cache->length = K;
        cache->lists.resize(static_cast<std::size_t>(m) * K);
        cache->known.assign(static_cast<std::size_t>(m), 0);
    }
    std::vector<int> todo;
    todo.reserve(rows.size());
    for (int r : rows) {
        if (cache == nullptr || !cache->known[static_cast<std::size_t>(r)]) todo.push_back(r);
    }
    const int t = static_cast<int>(todo.size());

    zolbin::Vector xn;
    row_squared_norms(X, xn);
    zolbin::Matrix qt(d, t);  // searched rows, each one's features contiguous
    zolbin::Vector qn(t);
    for (int a = 0; a < t; ++a) {
        qt.col(a) = X.row(todo[static_cast<std::size_t>(a)]).transpose();
        qn[a] = xn[todo[static_cast<std::size_t>(a)]];
    }

    // Per evaluation row, its K nearest rows so far in ascending distance. Blocks are scanned in
    // row order and only a strictly smaller distance displaces an entry, so among equal
    // distances the lower row index is kept, as in a selection over all rows at once.
    std::vector<double> near_d(static_cast<std::size_t>(t) * K);
    std::vector<int> near_i(static_cast<std::size_t>(t) * K);
    std::vector<int> filled(static_cast<std::size_t>(t), 0);

    const Index block = std::min<Index>(m, std::max<Index>(block_rows, 1));
    std::vector<double> dist(static_cast<std::size_t>(block) * t);
    // Evaluation rows are split into contiguous chunks, one task each per block of
    // rows; every distance depends only on its two rows and every chunk keeps its
    // own neighbour lists, so the result is the same for any number of chunks.
    const int chunks = n_threads > 1 ? std::min(n_threads, t) : 1;
    for (Index j0 = 0; t > 0 && j0 < m; j0 += block) {
        zolbin::check_cancellation();  // one block is a few milliseconds of work
        const Index nb = std::min<Index>(block, m - j0);
        const double* xn_block = xn.data() + j0;
        zolbin::parallel_for(n_threads, chunks, [&](int chunk) {
            const int a0 = static_cast<int>(static_cast<std::int64_t>(t) * chunk / chunks);
            const int a1 = static_cast<int>(static_cast<std::int64_t>(t) * (chunk + 1) / chunks);
            const double* qn_chunk = qn.data() + a0;
            cross_products(qt.data() + static_cast<std::size_t>(a0) * d, a1 - a0, d, X.data() + j0, m, nb,
                           dist.data() + static_cast<std::size_t>(a0) * nb, nb,
                           [xn_block, qn_chunk](double dot, Index a, Index j) {
                               const double v = (qn_chunk[a] + xn_block[j]) - 2.0 * dot;
                               // NaN coordinates rank their rows after every finite distance.
                               if (std::isnan(v)) return std::numeric_limits<double>::infinity();
                               return v < 0.0 ? 0.0 : v;
                           });
            for (int a = a0; a < a1; ++a) {
                const double* col = dist.data() + static_cast<std::size_t>(a) * nb;
                double* nd = near_d.data() + static_cast<std::size_t>(a) * K;
                int* ni = near_i.data() + static_cast<std::size_t>(a) * K;
                int& f = filled[static_cast<std::size_t>(a)];
                for (Index j = 0; j < nb; ++j) insert_nearest(col[j], static_cast<int>(j0 + j), K, f, nd, ni);
            }
        });
    }

    if (cache != nullptr) {
        for (int a = 0; a < t; ++a) {
            const auto r = static_cast<std::size_t>(todo[static_cast<std::size_t>(a)]);
            std::copy_n(near_i.data() + static_cast<std::size_t>(a) * K, K, cache->lists.data() + r * K);
            cache->known[r] = 1;
        }
    }

    std::vector<double> smoothed(static_cast<std::size_t>(s));
    for (int a = 0; a < s; ++a) {
        const int self = rows[static_cast<std::size_t>(a)];
        // Without a cache every evaluation row was searched, in order.
        const int* ni = cache != nullptr ? cache->lists.data() + static_cast<std::size_t>(self) * K
                                         : near_i.data() + static_cast<std::size_t>(a) * K;
        double sum = 0.0;
        int count = 0;
        for (int p = 0; p < K && count < kk; ++p) {
            if (ni[p] == self) continue;
            sum += y[ni[p]];
            ++count;
        }
        smoothed[static_cast<std::size_t>(a)] = count > 0 ? sum / count : y[self];
    }

    const double v_s = zolbin::ordered_moments(smoothed.data(), s).variance;
    const double level = (v_s / v_y - 0.15) / 0.45;
    if (!(level < 1.0)) return 1.0;  // also a NaN ratio
    return std::max(level, 0.0);
}

}  // namespace detail

double estimate_noise_modulation(const zolbin::Matrix& X, const zolbin::Vector& y, int k, int seed, int n_threads,
                                 NeighbourCache* cache) {
    return detail::estimate_noise_modulation_blocked(X, y, k, seed, detail::kNoiseRowBlock, n_threads, cache);
}

}  // namespace vantrel
