// Noise modulation estimate by neighbour smoothing of the target.
#include "vantrel/resampling/noise_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "vantrel/resampling/row_distances.h"
#include "zolbin/runtime/cancellation.h"
#include "zolbin/runtime/parallel.h"
#include "zolbin/runtime/statistics.h"

namespace vantrel {
namespace {

using Index = Eigen::Index;

constexpr int kMaxEvaluationRows = 500;
constexpr int kIndexBatch = 64;  // indexed queries between two cancellation checks

// The squared distance every neighbour list is ranked by, from the two squared norms and
// the dot product. NaN coordinates rank their rows after every finite distance.
double noise_distance(double dot, double qn, double xn) {
    const double v = (qn + xn) - 2.0 * dot;
    if (std::isnan(v)) return std::numeric_limits<double>::infinity();
    return v < 0.0 ? 0.0 : v;
}

// Each query's K nearest rows so far, in ascending distance (then row), one list per query.
struct NearestLists {
    int K;
    std::vector<double> dist;
    std::vector<int> index;
    std::vector<int> filled;

    NearestLists(int queries, int length)
        : K(length),
          dist(static_cast<std::size_t>(queries) * length),
          index(static_cast<std::size_t>(queries) * length),
          filled(static_cast<std::size_t>(queries), 0) {}
    double* dist_of(int a) { return dist.data() + static_cast<std::size_t>(a) * K; }
    int* index_of(int a) { return index.data() + static_cast<std::size_t>(a) * K; }
};

// Lists of the queries [a0, a1) (columns of qt, norms qn) by scanning every row of X, `block`
// rows at a time. Blocks are scanned in row order and only a strictly smaller distance displaces
// an entry, so among equal distances the lower row index is kept, as in a selection over all
// rows at once.
void scan_rows(const zolbin::Matrix& X, const zolbin::Vector& xn, const zolbin::Matrix& qt, const zolbin::Vector& qn,
               int a0, int a1, Index block, int n_threads, NearestLists& lists) {
    const int m = static_cast<int>(X.rows());
    const int d = static_cast<int>(X.cols());
    const int t = a1 - a0;
    if (t <= 0) return;
    const int K = lists.K;
    std::vector<double> dist(static_cast<std::size_t>(block) * t);
    // Queries are split into contiguous chunks, one task each per block of rows; every distance
    // depends only on its two rows and every chunk keeps its own lists, so the result is the
    // same for any number of chunks.
    const int chunks = n_threads > 1 ? std::min(n_threads, t) : 1;
    for (Index j0 = 0; j0 < m; j0 += block) {
        zolbin::check_cancellation();  // one block is a few milliseconds of work
        const Index nb = std::min<Index>(block, m - j0);
        const double* xn_block = xn.data() + j0;
        zolbin::parallel_for(n_threads, chunks, [&](int chunk) {
            const int c0 = a0 + static_cast<int>(static_cast<std::int64_t>(t) * chunk / chunks);
            const int c1 = a0 + static_cast<int>(static_cast<std::int64_t>(t) * (chunk + 1) / chunks);
            const double* qn_chunk = qn.data() + c0;
            double* out = dist.data() + static_cast<std::size_t>(c0 - a0) * nb;
            detail::cross_products(qt.data() + static_cast<std::size_t>(c0) * d, c1 - c0, d, X.data() + j0, m, nb,
                                   out, nb, [xn_block, qn_chunk](double dot, Index a, Index j) {
                                       return noise_distance(dot, qn_chunk[a], xn_block[j]);
                                   });
            for (int a = c0; a < c1; ++a) {
                const double* col = out + static_cast<std::size_t>(a - c0) * nb;
                double* nd = lists.dist_of(a);
                int* ni = lists.index_of(a);
                int& f = lists.filled[static_cast<std::size_t>(a)];
                for (Index j = 0; j < nb; ++j) detail::insert_nearest(col[j], static_cast<int>(j0 + j), K, f, nd, ni);
            }
        });
    }
}

// Lists of the queries [a0, a1) (query a is row rows[a] of the indexed matrix) from the index;
// returns the number of distances computed. Queries go in the order their rows are kept in the
// index, so consecutive ones mostly read the same leaves while these are still in cache; each
// list depends on its own query only, so the order changes no result.
std::int64_t search_index(const detail::SpatialIndex& index, const zolbin::Matrix& qt, const zolbin::Vector& qn,
                          const std::vector<int>& rows, int a0, int a1, int n_threads, NearestLists& lists) {
    const int d = static_cast<int>(qt.rows());
    std::vector<int> order(static_cast<std::size_t>(std::max(a1 - a0, 0)));
    std::iota(order.begin(), order.end(), a0);
    std::sort(order.begin(), order.end(), [&index, &rows](int a, int b) {
        return index.position(rows[static_cast<std::size_t>(a)]) < index.position(rows[static_cast<std::size_t>(b)]);
    });
    std::int64_t scanned = 0;
    for (int b0 = a0; b0 < a1; b0 += kIndexBatch) {
        zolbin::check_cancellation();
        const int b1 = std::min(a1, b0 + kIndexBatch);
        const int chunks = n_threads > 1 ? std::min(n_threads, b1 - b0) : 1;
        std::vector<std::int64_t> counts(static_cast<std::size_t>(chunks), 0);
        zolbin::parallel_for(n_threads, chunks, [&](int chunk) {
            const int c0 = b0 + static_cast<int>(static_cast<std::int64_t>(b1 - b0) * chunk / chunks);
            const int c1 = b0 + static_cast<int>(static_cast<std::int64_t>(b1 - b0) * (chunk + 1) / chunks);
            for (int p = c0; p < c1; ++p) {
                const int a = order[static_cast<std::size_t>(p - a0)];
                counts[static_cast<std::size_t>(chunk)] +=
                    index.nearest(qt.data() + static_cast<std::size_t>(a) * d, qn[a], lists.K,
                                  lists.filled[static_cast<std::size_t>(a)], lists.dist_of(a), lists.index_of(a),
                                  [](double dot, double q, double x) { return noise_distance(dot, q, x); });
            }
        });
        for (std::int64_t c : counts) scanned += c;
    }
    return scanned;
}

}  // namespace

namespace detail {

double estimate_noise_modulation_blocked(const zolbin::Matrix& X, const zolbin::Vector& y, int k, int seed,
                                         Eigen::Index block_rows, int n_threads, NeighbourCache* cache,
                                         SearchMethod method) {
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

    // Only rows whose lists are not cached yet are searched. The index depends on the rows
    // alone, so it survives a change of list length.
    if (cache != nullptr && (cache->rows != m || cache->length != K)) {
        NeighbourCache fresh;
        fresh.owner = cache->owner;
        if (cache->rows == m) {
            fresh.index = std::move(cache->index);
            fresh.scan_only = cache->scan_only;
        }
        *cache = std::move(fresh);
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

    NearestLists lists(t, K);
    int searched = 0;  // queries [0, searched) have their lists
    const bool try_index = t > 0 && d > 0 &&
                           (method == SearchMethod::index ||
                            (method == SearchMethod::automatic && m >= kIndexMinRows &&
                             (cache == nullptr || !cache->scan_only)));
    if (try_index) {
        std::shared_ptr<const SpatialIndex> index = cache != nullptr ? cache->index : nullptr;
        if (!index) {
            index = std::make_shared<const SpatialIndex>(X, xn);
            if (cache != nullptr) cache->index = index;
        }
        const int probes = method == SearchMethod::index ? t : std::min(t, kIndexProbeQueries);
        const std::int64_t scanned = search_index(*index, qt, qn, todo, 0, probes, n_threads, lists);
        searched = probes;
        if (index_pays_off(scanned, probes, m)) {
            search_index(*index, qt, qn, todo, probes, t, n_threads, lists);
            searched = t;
        } else if (cache != nullptr) {
            cache->scan_only = true;
            cache->index.reset();
        }
    }
    const Index block = std::min<Index>(m, std::max<Index>(block_rows, 1));
    scan_rows(X, xn, qt, qn, searched, t, block, n_threads, lists);
    const std::vector<int>& near_i = lists.index;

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
