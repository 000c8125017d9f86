// k-d tree over matrix rows and the rounding-safe bound that lets it skip rows.
#include "vantrel/resampling/spatial_index.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "zolbin/runtime/cpu_features.h"

namespace vantrel::detail {

// Why skipping is safe. Let u = 2^-53, D the true squared distance of a query q and a row x,
// Q = |q|^2, X = |x|^2, P = q.x, and v the value the caller's formula gives from the computed
// Q^, X^ and P^ (each a sum of d rounded products in column order).
//  * Sums of d products: |Q^ - Q| <= g Q, |X^ - X| <= g X and |P^ - P| <= g sum|q_c x_c|
//    <= g (Q + X) / 2, with g = d u / (1 - d u), plus at most d * 2^-1075 each from underflow.
//  * Both formulas in use, (Q^ + X^) - 2 P^ and (-2 P^ + Q^) + X^, add two roundings of
//    relative size u to terms no larger than 3 (Q + X); clamping at 0 only moves v towards D.
//  So |v - D| <= (2 d + 5) u (Q + X) (1 + O(d u)) + 4 d 2^-1075, well inside
//     margin = 8 (d + 2) u (Q^ + X^max) + 1e-300,
// where X^max is the largest computed norm in a node or in one holding it (the factor 2 of
// headroom also covers the rounding of the margin itself and Q + X <= (Q^ + X^) (1 + g)).
// The box bound B^ (the squared gaps to a node's box, summed in any order) exceeds the true
// B <= D by at most a factor 1 + (d + 2) u (1 + O(d u)) plus 2 d 2^-1075, so
//     lower = B^ (1 - 4 (d + 4) u) - margin <= v
// for every row of the node, again with room for the roundings of this line.
// The descent prunes inner nodes with a cheaper bound, O(1) per node instead of O(d). Along the
// path it keeps, per column c, the computed gap a_c of q to the box of the deepest node on the
// path whose parent split on c (the root's box for columns not split yet). Each such box holds
// the current node's box, so a_c <= g_c (1 + u), g_c the true gap along c to the node's box (one
// rounded subtraction; a subnormal difference is exact), and sum_c g_c^2 <= B. The running sum
// R^ starts as the root's d rounded squares added in column order; each step down replaces one
// a by a' >= a (a child's box lies inside its parent's and rounding is monotone) by adding the
// rounded (a' - a) (a' + a), within a factor (1 + u)^3 of a'^2 - a^2. Every term is
// non-negative and at most d + depth terms are added, so R^ <= (1 + u)^(d + depth + 5) B plus
// (d + depth) 2^-1075 from underflow (inside the 1e-300 of the margin), and
//     reach lower = R^ (1 - 4 (d + depth + 6) u) - margin <= v,
// with the same headroom for its own roundings. Leaves are still checked with the full box
// bound before their rows are read.
// A node whose lower bound exceeds the current last distance of a full list holds no row that
// can enter it (ties are kept: a row at an equal distance may still win on its index). Rows
// and queries with a squared norm above kMaxIndexedNorm (or non-finite) are never bounded: they
// are compared directly, so no sum above can overflow.
namespace {

constexpr double kUnitRoundoff = std::numeric_limits<double>::epsilon() / 2;

}  // namespace

namespace {

// One row's dot product, the sum block_dots gives every row.
double row_dot(const double* col, int stride, const double* q, int d) {
    double dot = 0.0 + q[0] * col[0];
    for (int c = 1; c < d; ++c) dot += q[c] * col[static_cast<std::size_t>(c) * stride];
    return dot;
}

#if defined(__GNUC__)
// Vectors of Width doubles of the compiler's extension.
template <int Width>
struct LanesOf;
template <>
struct LanesOf<2> {
    using type = double __attribute__((vector_size(16)));
};
template <>
struct LanesOf<4> {
    using type = double __attribute__((vector_size(32)));
};

// Rows 2 x Width at a time in two vectors; inlined into its
// callers so that each compiles it for its own instruction set.
template <int Width>
__attribute__((always_inline)) inline void dots_by_lanes(const double* col, int stride, int count, const double* q,
                                                         int d, double* dot, int& done) {
    using Lanes = typename LanesOf<Width>::type;
    for (; done + 2 * Width <= count; done += 2 * Width) {
        const double* at = col + done;
        Lanes qc, zero, x0, x1;
        for (int i = 0; i < Width; ++i) {
            qc[i] = q[0];
            zero[i] = 0.0;
        }
        std::memcpy(&x0, at, sizeof x0);
        std::memcpy(&x1, at + Width, sizeof x1);
        // 0.0 + the first product, exactly as a sum started at 0.0 (the sign of a zero included).
        Lanes a0 = zero + qc * x0, a1 = zero + qc * x1;
        for (int c = 1; c < d; ++c) {
            for (int i = 0; i < Width; ++i) qc[i] = q[c];
            at += stride;
            std::memcpy(&x0, at, sizeof x0);
            std::memcpy(&x1, at + Width, sizeof x1);
            a0 += qc * x0;
            a1 += qc * x1;
        }
        std::memcpy(dot + done, &a0, sizeof a0);
        std::memcpy(dot + done + Width, &a1, sizeof a1);
    }
}
#endif

#if defined(__GNUC__) && defined(__x86_64__)
// Four-wide lanes where the processor has them. AVX brings no fused multiply-add, so every
// product is rounded before its sum, as in the two-wide lanes.
__attribute__((target("avx"))) void dots_avx(const double* col, int stride, int count, const double* q, int d,
                                             double* dot, int& done) {
    dots_by_lanes<4>(col, stride, count, q, d, dot, done);
}
#endif

}  // namespace

void SpatialIndex::block_dots(const double* col, int stride, int count, const double* q, int d, double* dot) {
    int done = 0;
#if defined(__GNUC__) && defined(__x86_64__)
    if (zolbin::cpu_has_avx()) dots_avx(col, stride, count, q, d, dot, done);
#endif
#if defined(__GNUC__)
    dots_by_lanes<2>(col, stride, count, q, d, dot, done);
#endif
    for (; done < count; ++done) dot[done] = row_dot(col + done, stride, q, d);
}

SpatialIndex::SpatialIndex(const zolbin::Matrix& X, const zolbin::Vector& norms, int leaf_size)
    : d_(static_cast<int>(X.cols())), leaf_size_(std::max(leaf_size, 1)) {
    if (X.cols() < 1) throw std::invalid_argument("SpatialIndex needs at least one column");
    if (norms.size() != X.rows()) throw std::invalid_argument("SpatialIndex: need one norm per row");
    const int m = static_cast<int>(X.rows());
    relative_slack_ = 4.0 * (d_ + 4) * kUnitRoundoff;
    norm_slack_ = 8.0 * (d_ + 2) * kUnitRoundoff;

    std::vector<int> order;
    std::vector<int> aside;
    order.reserve(static_cast<std::size_t>(m));
    for (int i = 0; i < m; ++i) (norms[i] <= kMaxIndexedNorm ? order : aside).push_back(i);
    indexed_ = static_cast<int>(order.size());
    if (indexed_ > 0) {
        nodes_.reserve(static_cast<std::size_t>(4 * (indexed_ / leaf_size_ + 1)));
        build(0, indexed_, 1, order, X, norms);
        reach_slack_ = 4.0 * (d_ + depth_ + 6) * kUnitRoundoff;
    }
    order.insert(order.end(), aside.begin(), aside.end());

    row_of_ = std::move(order);
    slot_of_.resize(static_cast<std::size_t>(m));
    for (int s = 0; s < m; ++s) slot_of_[static_cast<std::size_t>(row_of_[static_cast<std::size_t>(s)])] = s;
    points_.resize(static_cast<std::size_t>(m) * d_);
    norms_.resize(static_cast<std::size_t>(m));
    const auto copy_block = [&](int begin, int end) {
        double* block = points_.data() + static_cast<std::size_t>(begin) * d_;
        for (int c = 0; c < d_; ++c) {
            double* col = block + static_cast<std::size_t>(c) * (end - begin);
            for (int s = begin; s < end; ++s) col[s - begin] = X(row_of_[static_cast<std::size_t>(s)], c);
        }
    };
    for (const Node& n : nodes_)
        if (n.left < 0) copy_block(n.begin, n.end);
    copy_block(indexed_, m);
    for (int s = 0; s < m; ++s) norms_[static_cast<std::size_t>(s)] = norms[row_of_[static_cast<std::size_t>(s)]];
}

// Splits at the median of the widest coordinate until a node holds at most leaf_size rows or
// all its rows are equal. Returns the node's position.
int SpatialIndex::build(int begin, int end, int depth, std::vector<int>& order, const zolbin::Matrix& X,
                        const zolbin::Vector& norms) {
    depth_ = std::max(depth_, depth);
    const int id = static_cast<int>(nodes_.size());
    nodes_.push_back(Node{begin, end});
    lo_.resize(lo_.size() + static_cast<std::size_t>(d_));
    hi_.resize(hi_.size() + static_cast<std::size_t>(d_));
    double* lo = lo_.data() + static_cast<std::size_t>(id) * d_;
    double* hi = hi_.data() + static_cast<std::size_t>(id) * d_;
    double max_norm = 0.0;
    int widest = 0;
    double width = 0.0;
    for (int c = 0; c < d_; ++c) {
        double a = X(order[static_cast<std::size_t>(begin)], c), b = a;
        for (int s = begin + 1; s < end; ++s) {
            const double x = X(order[static_cast<std::size_t>(s)], c);
            a = std::min(a, x);
            b = std::max(b, x);
        }
        lo[c] = a;
        hi[c] = b;
        if (b - a > width) {
            width = b - a;
            widest = c;
        }
    }
    for (int s = begin; s < end; ++s) max_norm = std::max(max_norm, norms[order[static_cast<std::size_t>(s)]]);
    nodes_[static_cast<std::size_t>(id)].max_norm = max_norm;
    if (end - begin <= leaf_size_ || !(width > 0.0)) return id;

    const int mid = begin + (end - begin) / 2;
    std::nth_element(order.begin() + begin, order.begin() + mid, order.begin() + end,
                     [&X, widest](int a, int b) { return X(a, widest) < X(b, widest); });
    const int left = build(begin, mid, depth + 1, order, X, norms);
    const int right = build(mid, end, depth + 1, order, X, norms);
    Node& node = nodes_[static_cast<std::size_t>(id)];
    node.column = widest;
    node.left = left;
    node.right = right;
    node.left_lo = lo_[static_cast<std::size_t>(left) * d_ + widest];
    node.left_hi = hi_[static_cast<std::size_t>(left) * d_ + widest];
    node.right_lo = lo_[static_cast<std::size_t>(right) * d_ + widest];
    node.right_hi = hi_[static_cast<std::size_t>(right) * d_ + widest];
    return id;
}

double SpatialIndex::lower_bound(int node, const double* q, double qn) const {
    const double* lo = lo_.data() + static_cast<std::size_t>(node) * d_;
    const double* hi = hi_.data() + static_cast<std::size_t>(node) * d_;
    // Four partial sums shorten the dependency chain; the bound below holds for any order.
    double gaps[4] = {0.0, 0.0, 0.0, 0.0};
    int c = 0;
    for (; c + 4 <= d_; c += 4) {
        for (int t = 0; t < 4; ++t) {
            // At most one of the two gaps is positive.
            const double g = std::max(lo[c + t] - q[c + t], 0.0) + std::max(q[c + t] - hi[c + t], 0.0);
            gaps[t] += g * g;
        }
    }
    for (; c < d_; ++c) {
        const double g = std::max(lo[c] - q[c], 0.0) + std::max(q[c] - hi[c], 0.0);
        gaps[0] += g * g;
    }
    const double sum = (gaps[0] + gaps[1]) + (gaps[2] + gaps[3]);
    const double margin = norm_slack_ * (qn + nodes_[static_cast<std::size_t>(node)].max_norm) + kUnderflowSlack;
    return sum * (1.0 - relative_slack_) - margin;
}

}  // namespace vantrel::detail
