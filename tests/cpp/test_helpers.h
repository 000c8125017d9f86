// Helpers shared by the C++ tests: small matrices and vectors written out in a
// test, seeded random data, the models and settings the boosting tests start
// from, thread starters that refuse threads, and exact checks of values and
// error messages.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>  // std::memcmp for bit comparisons
#include <functional>
#include <limits>
#include <memory>
#include <numeric>  // std::iota
#include <random>   // std::mt19937 sources of the reference-checked tests
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>  // affinity masks of the pinned threads
#endif

#include "vantrel/config.h"
#include "vantrel/vantrel.h"
#include "zolbin/runtime/random.h"
#include "zolbin/runtime/thread_pool.h"
#include "zolbin/runtime/types.h"
#include "zolbin/runtime/usable_cores.h"

namespace vantrel::testing {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- values written out in a test -------------------------------------------

// An n x 1 matrix holding `values`.
inline zolbin::Matrix column(const std::vector<double>& values) {
    return Eigen::Map<const zolbin::Vector>(values.data(), static_cast<Eigen::Index>(values.size()));
}

inline zolbin::Vector vec(const std::vector<double>& values) {
    return Eigen::Map<const zolbin::Vector>(values.data(), static_cast<Eigen::Index>(values.size()));
}

inline zolbin::IntVector ints(const std::vector<int>& values) {
    return Eigen::Map<const zolbin::IntVector>(values.data(), static_cast<Eigen::Index>(values.size()));
}

// The row numbers 0 .. n - 1.
inline std::vector<int> iota_rows(int n) {
    std::vector<int> rows(static_cast<std::size_t>(n));
    std::iota(rows.begin(), rows.end(), 0);
    return rows;
}

// ---- seeded random data -----------------------------------------------------
// Each builder fixes its generator, its draw order and its seed handling: tests
// whose expected values come from a reference run on the same data rely on it.

// rows x cols drawn row by row from std::mt19937(seed): uniform in
// [-half_width, half_width), or with `grid` the integers 0, 1 and 2, which make
// many distances equal.
inline zolbin::Matrix mt_uniform_or_grid(int rows, int cols, unsigned seed, bool grid, double half_width) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unif(-half_width, half_width);
    std::uniform_int_distribution<int> cell(0, 2);
    zolbin::Matrix M(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int c = 0; c < cols; ++c) M(i, c) = grid ? cell(gen) : unif(gen);
    return M;
}

// rows x cols standard normals from std::mt19937(seed), in storage (column) order.
inline zolbin::Matrix mt_normal_matrix(int rows, int cols, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    zolbin::Matrix X(rows, cols);
    for (Eigen::Index i = 0; i < X.size(); ++i) X.data()[i] = normal(gen);
    return X;
}

// n standard normals from std::mt19937(seed).
inline zolbin::Vector mt_normal_vector(int n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    zolbin::Vector v(n);
    for (int i = 0; i < n; ++i) v[i] = normal(gen);
    return v;
}

// n x d filled column by column from pcg64_from_signed(seed), each entry draw(rng).
template <class Draw>
zolbin::Matrix pcg_matrix(Eigen::Index n, Eigen::Index d, int seed, Draw draw) {
    zolbin::Pcg64 rng = zolbin::pcg64_from_signed(seed);
    zolbin::Matrix X(n, d);
    for (Eigen::Index c = 0; c < d; ++c)
        for (Eigen::Index r = 0; r < n; ++r) X(r, c) = draw(rng);
    return X;
}

// Uniform in [0, 1).
inline zolbin::Matrix pcg_uniform01_matrix(Eigen::Index n, Eigen::Index d, int seed) {
    return pcg_matrix(n, d, seed, [](zolbin::Pcg64& rng) { return zolbin::uniform01(rng); });
}

// Uniform in [-1, 1).
inline zolbin::Matrix pcg_uniform_sym_matrix(Eigen::Index n, Eigen::Index d, int seed) {
    return pcg_matrix(n, d, seed, [](zolbin::Pcg64& rng) { return zolbin::uniform_sym(rng); });
}

// Standard normals, one polar-method pair cache for the whole matrix.
inline zolbin::Matrix pcg_normal_matrix(Eigen::Index n, Eigen::Index d, int seed) {
    zolbin::NormalDist normal;
    return pcg_matrix(n, d, seed, [&normal](zolbin::Pcg64& rng) { return normal(rng); });
}

// ---- boosting models --------------------------------------------------------

// The direct mode (no resampling for inputs of up to 100 columns) with
// `n_rounds` rounds; every other setting at its default unless given here.
inline VantrelConfig direct_config(int n_rounds, double learning_rate = VantrelConfig{}.learning_rate) {
    VantrelConfig cfg;
    cfg.n_rounds = n_rounds;
    cfg.d_geom_threshold = 100;
    cfg.learning_rate = learning_rate;
    return cfg;
}

inline std::unique_ptr<VantrelBase> make_model(bool classifier, const VantrelConfig& cfg = VantrelConfig{}) {
    if (classifier) return std::make_unique<VantrelClassifier>(cfg);
    return std::make_unique<VantrelRegressor>(cfg);
}

// ---- threads ----------------------------------------------------------------

// A thread starter that starts the first `allowed` threads asked of it and
// refuses every later one with the error the system gives when it has no
// thread left (EAGAIN); `asked` counts the requests.
inline zolbin::ThreadStarter refusing_after(int allowed, std::shared_ptr<std::atomic<int>> asked) {
    return [allowed, asked](std::function<void()> body) {
        if (asked->fetch_add(1) >= allowed) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::thread(std::move(body));
    };
}

// The threads a loop asked for n of gets on this machine: 1 to the usable cores.
inline int within_cores(int n) { return std::clamp(n, 1, zolbin::usable_cores()); }

// Runs f() on a new thread whose affinity mask holds only the first k cores
// of the calling thread's. False, and f not run, when there are fewer than k
// or the mask cannot be set.
inline bool on_pinned_thread(int k, const std::function<void()>& f) {
#if defined(__linux__)
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < k) return false;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < k; ++c) {
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &some);
            ++taken;
        }
    }
    bool pinned = false;
    std::thread([&] {
        pinned = sched_setaffinity(0, sizeof some, &some) == 0;
        if (pinned) f();
    }).join();
    return pinned;
#else
    (void)k;
    (void)f;
    return false;
#endif
}

// ---- exact checks -----------------------------------------------------------

// Equal bit patterns: NaNs of one payload match, 0.0 and -0.0 do not.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

inline bool same_bits(const zolbin::Vector& a, const zolbin::Vector& b) {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}

// A fitted tree over d columns made of `depth` inner nodes in a chain, each
// with a leaf on its left, so its deepest leaf is `depth` levels down.
inline zolbin::Tree chain_tree(int depth, int d) {
    zolbin::Tree t;
    const int n = 2 * depth + 1;
    t.nodes.assign(static_cast<std::size_t>(n), zolbin::TreeNode());
    int leaf = 0;
    for (int i = 0; i < n; ++i) {
        zolbin::TreeNode& node = t.nodes[static_cast<std::size_t>(i)];
        if (i % 2 == 0 && i < n - 1) {
            node.feature = (i / 2) % d;
            node.threshold = 0.04 * i;
            node.left = i + 1;
            node.right = i + 2;
        } else {
            node.is_leaf = true;
            node.leaf_id = leaf++;
            node.value = leaf;
        }
    }
    t.n_leaves = leaf;
    t.n_features = d;
    t.feature_importances.assign(static_cast<std::size_t>(d), 1.0 / d);
    t.fitted = true;
    return t;
}

// Two grown trees alike bit for bit: nodes, category sets and importances.
inline void expect_same_tree(const zolbin::Tree& a, const zolbin::Tree& b) {
    ASSERT_EQ(a.nodes.size(), b.nodes.size());
    for (std::size_t i = 0; i < a.nodes.size(); ++i) {
        SCOPED_TRACE(i);
        const zolbin::TreeNode& x = a.nodes[i];
        const zolbin::TreeNode& y = b.nodes[i];
        EXPECT_EQ(x.is_leaf, y.is_leaf);
        EXPECT_EQ(x.feature, y.feature);
        EXPECT_TRUE(same_bits(x.threshold, y.threshold));
        EXPECT_EQ(x.missing_left, y.missing_left);
        EXPECT_EQ(x.is_binary, y.is_binary);
        EXPECT_EQ(x.category_split, y.category_split);
        EXPECT_TRUE(same_bits(x.value, y.value));
    }
    ASSERT_EQ(a.category_splits.size(), b.category_splits.size());
    for (std::size_t i = 0; i < a.category_splits.size(); ++i) {
        EXPECT_EQ(a.category_splits[i].left, b.category_splits[i].left);
        EXPECT_EQ(a.category_splits[i].right, b.category_splits[i].right);
    }
    ASSERT_EQ(a.feature_importances.size(), b.feature_importances.size());
    for (std::size_t f = 0; f < a.feature_importances.size(); ++f) {
        EXPECT_TRUE(same_bits(a.feature_importances[f], b.feature_importances[f])) << f;
    }
}

// Runs f, which must throw E with exactly `message`.
template <class E, class F>
void expect_throw_message(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

}  // namespace vantrel::testing
