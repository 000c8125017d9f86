// Seeded random sources: the 64-bit index LCG, pcg64 construction with the
// two seed widenings, and the distributions drawn from pcg64.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <pcg_random.hpp>  // pcg64 engine

namespace zolbin {

inline constexpr std::uint64_t kLcgMultiplier = 6364136223846793005ULL;  // 0x5851f42d4c957f2d
inline constexpr std::uint64_t kLcgIncrement = 1442695040888963407ULL;   // 0x14057b7ef767814f

// Bare 64-bit linear congruential step used for index shuffles and picks.
// A draw steps the state first and yields its upper 31 bits.
class IndexLcg {
public:
    explicit IndexLcg(std::uint64_t state) : state_(state) {}

    // State for a signed seed: the seed widened with its sign, then one LCG step.
    static IndexLcg from_seed(std::int32_t seed) {
        const auto s = static_cast<std::uint64_t>(static_cast<std::int64_t>(seed));
        return IndexLcg(s * kLcgMultiplier + kLcgIncrement);
    }

    std::uint64_t next() {
        state_ = state_ * kLcgMultiplier + kLcgIncrement;
        return state_ >> 33;
    }

    // Index in [0, m), m >= 1.
    std::uint64_t pick(std::uint64_t m) { return next() % m; }

    // Partial Fisher-Yates: positions 0 .. k-1 of `a` receive a random sample
    // of its entries. k = a.size() - 1 gives a full shuffle.
    template <class T>
    void partial_shuffle(std::vector<T>& a, std::size_t k) {
        const std::size_t n = a.size();
        for (std::size_t i = 0; i < k && i < n; ++i) {
            const std::size_t j = i + static_cast<std::size_t>(next() % static_cast<std::uint64_t>(n - i));
            std::swap(a[i], a[j]);
        }
    }

    template <class T>
    void shuffle(std::vector<T>& a) {
        if (a.size() > 1) partial_shuffle(a, a.size() - 1);
    }

    [[nodiscard]] std::uint64_t state() const { return state_; }

private:
    std::uint64_t state_;
};

using Pcg64 = pcg64;

// pcg64 from a signed 32-bit seed, sign-extended to 128 bits.
inline Pcg64 pcg64_from_signed(std::int32_t seed) {
    return Pcg64(static_cast<pcg_extras::pcg128_t>(static_cast<__int128>(seed)));
}

// pcg64 from an unsigned 64-bit seed, zero-extended to 128 bits.
inline Pcg64 pcg64_from_unsigned(std::uint64_t seed) {
    return Pcg64(static_cast<pcg_extras::pcg128_t>(seed));
}

// Uniform real in [0, 1) from one 64-bit output: r * 2^-64, with a result that
// rounds up to 1 replaced by the largest double below 1.
template <class Engine>
double uniform01(Engine& rng) {
    const double u = static_cast<double>(rng()) / 18446744073709551616.0;
    return u >= 1.0 ? 0.9999999999999999 : u;
}

// Symmetric uniform in [-1, 1).
inline double uniform_sym(Pcg64& rng) { return 2.0 * uniform01(rng) - 1.0; }

// Uniform integer in [0, m - 1] for m >= 1 by rejection and division:
// outputs at or above m * floor((2^64 - 1) / m) are redrawn.
inline int uniform_int(Pcg64& rng, int m) {
    const std::uint64_t range = static_cast<std::uint64_t>(m);
    const std::uint64_t scaling = std::numeric_limits<std::uint64_t>::max() / range;
    const std::uint64_t past = range * scaling;
    std::uint64_t r;
    do {
        r = rng();
    } while (r >= past);
    return static_cast<int>(r / scaling);
}

// Fair coin in {0, 1}.
inline int coin(Pcg64& rng) { return uniform_int(rng, 2); }

// Standard normal by Marsaglia's polar method; the second value of each pair
// is cached and returned by the next call. One object per generator.
class NormalDist {
public:
    double operator()(Pcg64& rng) {
        if (has_saved_) {
            has_saved_ = false;
            return saved_;
        }
        double x, y, s;
        do {
            x = uniform_sym(rng);
            y = uniform_sym(rng);
            s = x * x + y * y;
        } while (s > 1.0 || s == 0.0);
        const double mult = std::sqrt(-2.0 * std::log(s) / s);
        saved_ = x * mult;
        has_saved_ = true;
        return y * mult;
    }

private:
    double saved_ = 0.0;
    bool has_saved_ = false;
};

}  // namespace zolbin
