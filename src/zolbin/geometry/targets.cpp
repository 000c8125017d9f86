#include "zolbin/geometry/targets.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "zolbin/runtime/statistics.h"

namespace zolbin {

namespace {

// Deviations below this mark a constant vector; dividing by them would turn
// rounding noise into unit-sized values.
constexpr double kMinSd = 1e-8;

// Rows are processed in blocks of this many so that the block of every column
// (8 KiB each) stays in cache while all column pairs are visited; one pass per
// pair over whole columns would stream the data from memory once per pair.
constexpr Eigen::Index kRowBlock = 1024;

// One column pair with the moments of its product column X_j * X_k.
struct PairStat {
    Eigen::Index j;
    Eigen::Index k;
    double mean;
    double sd;  // population deviation, already floored
};

// Calls f(first_row, rows) for consecutive row blocks covering 0 .. n-1.
template <class F>
void for_row_blocks(Eigen::Index n, F f) {
    for (Eigen::Index r0 = 0; r0 < n; r0 += kRowBlock) f(r0, std::min(kRowBlock, n - r0));
}

// Product moments of every pair j < k, in the order j ascending, then k
// ascending. Two sweeps over the rows (sums, then centred squares) keep the
// deviation accurate when a product's mean dwarfs its spread. n must be > 0.
std::vector<PairStat> all_pair_stats(const Matrix& X) {
    const Eigen::Index n = X.rows();
    const Eigen::Index d = X.cols();
    std::vector<PairStat> stats;
    stats.reserve(static_cast<std::size_t>(d * (d - 1) / 2));
    for (Eigen::Index j = 0; j + 1 < d; ++j)
        for (Eigen::Index k = j + 1; k < d; ++k) stats.push_back({j, k, 0.0, 0.0});

    for_row_blocks(n, [&](Eigen::Index r0, Eigen::Index len) {
        for (PairStat& s : stats) {
            s.mean += (X.col(s.j).segment(r0, len).array() * X.col(s.k).segment(r0, len).array()).sum();
        }
    });
    const double dn = static_cast<double>(n);
    for (PairStat& s : stats) s.mean /= dn;

    std::vector<double> sq(stats.size(), 0.0);
    for_row_blocks(n, [&](Eigen::Index r0, Eigen::Index len) {
        for (std::size_t q = 0; q < stats.size(); ++q) {
            const PairStat& s = stats[q];
            sq[q] += (X.col(s.j).segment(r0, len).array() * X.col(s.k).segment(r0, len).array() - s.mean)
                         .square()
                         .sum();
        }
    });
    for (std::size_t q = 0; q < stats.size(); ++q) {
        const double sd = std::sqrt(sq[q] / dn);
        stats[q].sd = sd < kMinSd ? 1.0 : sd;
    }
    return stats;
}

// acc += zscore(X_j * X_k) for every listed pair, summed in list order. The
// division by the deviation is done as a multiply by its reciprocal, which
// moves each term by at most an ulp.
void add_zscored_products(const Matrix& X, const std::vector<PairStat>& pairs, Vector& acc) {
    std::vector<double> inv(pairs.size());
    for (std::size_t q = 0; q < pairs.size(); ++q) inv[q] = 1.0 / pairs[q].sd;
    for_row_blocks(X.rows(), [&](Eigen::Index r0, Eigen::Index len) {
        auto a = acc.segment(r0, len).array();
        for (std::size_t q = 0; q < pairs.size(); ++q) {
            const PairStat& s = pairs[q];
            a += (X.col(s.j).segment(r0, len).array() * X.col(s.k).segment(r0, len).array() - s.mean) * inv[q];
        }
    });
}

}  // namespace

Vector zscore(const Vector& v) {
    if (v.size() == 0) return Vector();
    const Moments mo = moments(v);
    double sd = std::sqrt(mo.variance);
    if (sd < kMinSd) sd = 1.0;
    return ((v.array() - mo.mean) / sd).matrix();
}

Vector compute_pairwise_target(const Matrix& X) {
    Vector acc = Vector::Zero(X.rows());
    if (X.rows() == 0 || X.cols() < 2) return zscore(acc);
    add_zscored_products(X, all_pair_stats(X), acc);
    return zscore(acc);
}

Vector compute_sum_target(const Matrix& X) {
    Vector s = Vector::Zero(X.rows());
    for (Eigen::Index c = 0; c < X.cols(); ++c) s += X.col(c);
    return zscore(s);
}

Vector compute_brinna_target(const Matrix& X) {
    Eigen::ArrayXd a = Eigen::ArrayXd::Zero(X.rows());
    Eigen::ArrayXd q = Eigen::ArrayXd::Zero(X.rows());
    for (Eigen::Index c = 0; c < X.cols(); ++c) {
        a += X.col(c).array().abs();
        q += X.col(c).array().square();
    }
    const Vector t = ((a.square() - q) * 0.5).matrix();
    return zscore(t);
}

Vector compute_pyramid_target(const Matrix& X) {
    Eigen::ArrayXd s = Eigen::ArrayXd::Zero(X.rows());
    Eigen::ArrayXd a = Eigen::ArrayXd::Zero(X.rows());
    for (Eigen::Index c = 0; c < X.cols(); ++c) {
        s += X.col(c).array();
        a += X.col(c).array().abs();
    }
    const Vector t = (s.abs() - a).matrix();
    return zscore(t);
}

Vector blend_target(const Vector& geom, const Vector& y, double w, bool cross) {
    if (geom.size() != y.size()) throw std::invalid_argument("y size must match geom size");
    const Eigen::Index n = y.size();
    if (n == 0) return Vector();

    const double lo = y.minCoeff();
    const double range = y.maxCoeff() - lo;
    Vector r = Vector::Zero(n);
    if (!(range < kMinSd)) r = ((y.array() - lo) / range).matrix();

    std::vector<double> work(r.data(), r.data() + n);  // median reorders its input
    const double med = median(work);
    const Vector e = (r.array() - med).abs().matrix();

    const Vector A = zscore(e);
    const Vector G = zscore(geom);
    Vector b = (w * A.array() + (1.0 - w) * G.array()).matrix();
    if (cross) {
        const Vector AG = (A.array() * G.array()).matrix();
        b += w * zscore(AG);
    }
    return zscore(b);
}

Vector compute_selective_target(const Matrix& X, const Vector& y, int k) {
    const Eigen::Index n = X.rows();
    const Eigen::Index d = X.cols();
    if (y.size() != n) throw std::invalid_argument("y size must match X rows");

    // Ordered pair count d (d - 1), kept in 64 bits so that no column count overflows it.
    const std::int64_t P = static_cast<std::int64_t>(d) * static_cast<std::int64_t>(d - 1);
    if (n < 3 || P < 2) return zscore(y);

    std::int64_t want = k;
    if (want < 1) want = P > 39 ? P / 8 : 5;
    const std::int64_t pairs = P / 2;
    if (pairs <= want) return compute_pairwise_target(X);

    const std::vector<PairStat> stats = all_pair_stats(X);
    const Vector yz = zscore(y);

    // Correlation of each z-scored product with yz, divisor n - 1.
    std::vector<double> cross(stats.size(), 0.0);
    for_row_blocks(n, [&](Eigen::Index r0, Eigen::Index len) {
        const auto yb = yz.segment(r0, len).array();
        for (std::size_t q = 0; q < stats.size(); ++q) {
            const PairStat& s = stats[q];
            cross[q] += (yb * (X.col(s.j).segment(r0, len).array() * X.col(s.k).segment(r0, len).array() - s.mean))
                            .sum();
        }
    });
    const double inv = 1.0 / static_cast<double>(n - 1);

    // Streaming top-`want` selection: a min-heap on score holds the best pairs
    // seen so far; a later pair evicts the weakest only with a strictly higher score.
    struct Scored {
        double score;
        std::size_t q;  // index into stats, i.e. enumeration order
    };
    const auto weaker_first = [](const Scored& a, const Scored& b) { return a.score > b.score; };
    std::vector<Scored> heap;
    heap.reserve(static_cast<std::size_t>(want));
    for (std::size_t q = 0; q < stats.size(); ++q) {
        const double corr = inv * (cross[q] / stats[q].sd);
        // |corr| can reach or pass 1 through rounding and the n - 1 divisor;
        // such pairs, and NaN, count as perfectly correlated.
        const double score = (corr > -1.0 && corr < 1.0) ? std::abs(corr) : 1.0;
        if (static_cast<std::int64_t>(heap.size()) < want) {
            heap.push_back({score, q});
            if (static_cast<std::int64_t>(heap.size()) == want) {
                std::make_heap(heap.begin(), heap.end(), weaker_first);
            }
        } else if (score > heap.front().score) {
            std::pop_heap(heap.begin(), heap.end(), weaker_first);
            heap.back() = {score, q};
            std::push_heap(heap.begin(), heap.end(), weaker_first);
        }
    }

    // Strongest first; equal scores in enumeration order, so the summation order is fixed.
    std::sort(heap.begin(), heap.end(), [](const Scored& a, const Scored& b) {
        return a.score != b.score ? a.score > b.score : a.q < b.q;
    });
    std::vector<PairStat> chosen;
    chosen.reserve(heap.size());
    for (const Scored& h : heap) chosen.push_back(stats[h.q]);

    Vector acc = Vector::Zero(n);
    add_zscored_products(X, chosen, acc);
    return zscore(acc);
}

}  // namespace zolbin
