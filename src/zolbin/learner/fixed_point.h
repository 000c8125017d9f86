// A tree's targets in 64-bit fixed point: each value times a power of two
// 2^e, rounded to an integer, with e chosen per tree so that no sum over any
// set of the rows can overflow. Integer sums are exact, so histograms filled
// in any order, in row blocks on any number of threads or worked out as a
// parent's minus a sibling's are the same.
//
// The bound. Let v be the values (targets, or weight times target), M their
// largest |v| and A = sum of |v|. The scale is the largest 2^e with
// 2^e * B <= 2^62, where B >= A * 2^e0 is an exact integer bound: each
// chunk of kFixedPointChunk rows sums the integer parts plus 1 of its |v|
// scaled to its own largest magnitude in [2^30, 2^31), and the chunks' sums,
// scaled down to the exponent e0 of M and rounded up, add to
// B <= A 2^e0 + n + n / kFixedPointChunk + 1. Then:
//  * every quantised q = rint(v 2^e) is off v 2^e by at most 1/2, so
//    |q 2^-e - v| <= 2^-(e+1) < (A / M + 2 n 2^-30) 2^-62 M, which is at most
//    n (1 + 2^-29) 2^-62 M: a relative error against M below 1e-12 whenever
//    A / M <= 4.6e6 (in particular for up to 4.6e6 rows; beyond, the bound
//    grows with A / M, as 2.2e-12 at 1e7 rows of equal magnitude);
//  * the sum of |q| over all rows is at most 2^62 + n/2 < 2^63, so no sum
//    of any subset of the rows, in any order, overflows int64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zolbin/runtime/types.h"

namespace zolbin {

// Rows of a chunk of the magnitude bound: fixed, so that the bound is the
// same for any thread count.
inline constexpr std::size_t kFixedPointChunk = 4096;

// The bound above for values[0 .. n-1] (times weights[i] when weights is not
// null), worked out chunk by chunk: bound_chunks on disjoint ranges of
// chunks may run on different threads, then exponent() gives the exponent.
class ExponentBound {
public:
    // Throws std::invalid_argument for 2^31 rows or more.
    ExponentBound(const double* values, const double* weights, std::size_t n);

    [[nodiscard]] std::size_t n_chunks() const { return chunks_.size(); }
    void bound_chunks(std::size_t c_begin, std::size_t c_end);
    // The exponent of the scale, 0 when every value is 0. Throws
    // std::invalid_argument when a value is not finite.
    [[nodiscard]] int exponent() const;

    struct Chunk {
        double largest = 0.0;
        int exponent = 0;  // scales `largest` into [2^30, 2^31)
        std::uint64_t bound = 0;
        bool finite = true;
    };
    // The chunks bounded so far, chunk c holding rows [c, c + 1) x kFixedPointChunk.
    [[nodiscard]] const std::vector<Chunk>& chunks() const { return chunks_; }

private:
    const double* values_;
    const double* weights_;
    std::size_t n_;
    std::vector<Chunk> chunks_;
};

// The pieces of the bound for callers whose rows are held in several places
// (a chunk of the whole row order may lie partly in each): a chunk's largest
// |v| over rows [begin, end) (bound and exponent left 0), its exponent once
// the largest over all its rows is known, the sum of the integer parts plus
// 1 of the |v| over [begin, end) at that exponent (pieces' sums add to the
// chunk's bound), a chunk's share of the total at the exponent e0 of the
// largest magnitude of all rows, and the exponent from that total. Together
// they give what ExponentBound::exponent gives.
[[nodiscard]] ExponentBound::Chunk chunk_largest(const double* values, const double* weights, std::size_t begin,
                                                 std::size_t end);
[[nodiscard]] int chunk_exponent(double largest);
[[nodiscard]] std::uint64_t chunk_bound_at(const double* values, const double* weights, std::size_t begin,
                                           std::size_t end, int exponent);
[[nodiscard]] std::uint64_t scaled_chunk_bound(std::uint64_t bound, int exponent, int e0);
[[nodiscard]] int exponent_from_bound(int e0, std::uint64_t bound);

// The exponent e of the fixed-point scale 2^e for the values v_i =
// values[i] (times weights[i] when weights is not null), i < n (see above);
// 0 when every value is 0. Throws std::invalid_argument when a value is not
// finite or there are 2^31 rows or more. One pass on up to n_threads
// threads, the same for any count.
[[nodiscard]] int fixed_point_exponent(const double* values, std::size_t n, int n_threads = 1,
                                       const double* weights = nullptr);

// rint(v_i 2^e) into out[i] for i in [begin, end) (v_i as above), rounding
// half to even.
void quantise_rows(const double* values, const double* weights, std::size_t begin, std::size_t end, int exponent,
                   std::int64_t* out);

// quantise_rows over all n values into out (resized to n), on up to
// n_threads threads.
void quantise(const double* values, std::size_t n, int exponent, int n_threads, std::vector<std::int64_t>& out,
              const double* weights = nullptr);

// The value of a fixed-point sum q at exponent e: q 2^-e (rounded to a double).
[[nodiscard]] double from_fixed_point(std::int64_t q, int exponent);

// v 2^e, exact unless the result leaves the normal range of a double.
[[nodiscard]] double times_power_of_two(double v, int e);

// A tree's gradients (the targets, times the row weights when weighted) and
// hessians (the row weights; none when unweighted, each row's being 1) in
// fixed point, each with its own exponent.
struct FixedPointTargets {
    std::vector<std::int64_t> grad;
    std::vector<std::int64_t> hess;  // empty when unweighted
    int grad_exponent = 0;
    int hess_exponent = 0;
    const double* y = nullptr;        // the targets quantised
    const double* weights = nullptr;  // their weights, or null

    [[nodiscard]] bool weighted() const { return weights != nullptr; }
    // Quantises rows [begin, end) into grad and hess.
    void quantise_range(std::size_t begin, std::size_t end);
};

// Points `out` at y (and weights, one per row or null) and sizes its
// buffers, reusing them; the caller sets the exponents and quantises every
// row with quantise_range before the values are read.
void prepare_targets(const Vector& y, const double* weights, FixedPointTargets& out);

// prepare_targets, then the exponents and every row quantised, on up to
// n_threads threads.
void quantise_targets(const Vector& y, const double* weights, int n_threads, FixedPointTargets& out);

}  // namespace zolbin
