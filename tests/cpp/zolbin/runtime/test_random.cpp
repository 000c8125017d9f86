// Exact streams of the seeded random sources. Expected values were computed
// independently with Python integers: the 128-bit LCG with pcg64's default
// multiplier and increment, the XSL-RR output, and the 64-bit index LCG.
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "zolbin/runtime/random.h"

namespace {

using zolbin::IndexLcg;
using zolbin::Pcg64;

struct PcgCase {
    const char* name;
    Pcg64 (*make)();
    std::uint64_t expected[3];
};

TEST(Pcg64, FirstOutputsForBothSeedWidenings) {
    const PcgCase cases[] = {
        {"signed 42", [] { return zolbin::pcg64_from_signed(42); },
         {0x287472e87ff5705aULL, 0xbbd190b04ed0b545ULL, 0xb6cee3580db14880ULL}},
        {"unsigned 42", [] { return zolbin::pcg64_from_unsigned(42); },
         {0x287472e87ff5705aULL, 0xbbd190b04ed0b545ULL, 0xb6cee3580db14880ULL}},
        // -1 widened with its sign to 128 bits is 2^128 - 1 ...
        {"signed -1", [] { return zolbin::pcg64_from_signed(-1); },
         {0xe871dc267b3faa96ULL, 0x1acea8566524c7ecULL, 0x5072f93d3c41ef10ULL}},
        // ... while the same bits as an unsigned 64-bit seed give 2^64 - 1, a different stream.
        {"unsigned 2^64-1", [] { return zolbin::pcg64_from_unsigned(~std::uint64_t{0}); },
         {0x3b17d015242767f3ULL, 0x4180161fdb39123eULL, 0xd58a3e399c161fa3ULL}},
    };
    for (const auto& c : cases) {
        Pcg64 rng = c.make();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(rng(), c.expected[i]) << c.name << " draw " << i;
    }
}

TEST(Pcg64, DistributionsFollowTheirDefinitions) {
    Pcg64 rng = zolbin::pcg64_from_signed(42);
    // First output 2915081201720324186 scaled by 2^-64.
    EXPECT_DOUBLE_EQ(zolbin::uniform01(rng), 0.15802686859384152);

    Pcg64 ints = zolbin::pcg64_from_signed(42);
    const int expected_ints[] = {0, 2, 2, 2, 1, 1};
    for (int e : expected_ints) EXPECT_EQ(zolbin::uniform_int(ints, 3), e);

    Pcg64 normals = zolbin::pcg64_from_signed(42);
    zolbin::NormalDist normal;
    // Polar method: each accepted pair yields y*f first, then the cached x*f.
    const double expected_normals[] = {0.4896303988928113, -0.7165788363505352, 0.9847511999165343,
                                       0.8516622303706355};
    for (double e : expected_normals) EXPECT_NEAR(normal(normals), e, 1e-14);
}

TEST(Pcg64, UniformRealNeverReachesOne) {
    // The largest 64-bit output scaled by 2^-64 rounds to 1.0 in double precision.
    struct MaxEngine {
        std::uint64_t operator()() { return ~std::uint64_t{0}; }
    };
    MaxEngine max_engine;
    EXPECT_EQ(zolbin::uniform01(max_engine), 0.9999999999999999);
    EXPECT_LT(2.0 * zolbin::uniform01(max_engine) - 1.0, 1.0);

    Pcg64 rng = zolbin::pcg64_from_signed(7);
    for (int i = 0; i < 100000; ++i) {
        const double v = zolbin::uniform01(rng);
        ASSERT_GE(v, 0.0);
        ASSERT_LT(v, 1.0);
    }
}

TEST(IndexLcg, DrawsAndSeeding) {
    IndexLcg lcg = IndexLcg::from_seed(42);
    const std::uint64_t expected[] = {484179026, 886563538, 1353769503, 1460606294};
    for (auto e : expected) EXPECT_EQ(lcg.next(), e);

    // A negative seed is widened with its sign before the arithmetic.
    IndexLcg negative = IndexLcg::from_seed(-7);
    EXPECT_EQ(negative.next(), 532013265u);
    EXPECT_EQ(negative.next(), 652987120u);
}

TEST(IndexLcg, PartialFisherYates) {
    std::vector<int> a = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    IndexLcg lcg = IndexLcg::from_seed(42);
    lcg.partial_shuffle(a, 3);
    EXPECT_EQ(a, (std::vector<int>{6, 8, 9, 3, 4, 5, 0, 7, 1, 2}));

    // Shuffles of 0 or 1 elements draw nothing.
    std::vector<int> one = {5};
    IndexLcg untouched = IndexLcg::from_seed(1);
    const std::uint64_t before = untouched.state();
    untouched.shuffle(one);
    EXPECT_EQ(untouched.state(), before);
    EXPECT_EQ(one, std::vector<int>{5});
}

}  // namespace
