// Timing of the boosting weak learner's tree builds with double and with
// fixed-point histograms: Friedman #1 with 10 columns, 64 bins, depth 3,
// random thresholds, leaf size 5, trees grown on the residuals of a
// learning rate of 0.2 as a direct fit grows them, on 1, 2 and 8 threads.
//
// Build and run (see README.md here):
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_BENCHMARKS=ON -DVANTREL_BUILD_PYTHON=OFF
//   cmake --build build/bench --target bench_fixed_point -j2
//   build/bench/benchmarks/bench_fixed_point [rows [trees [threads [double|fixed]]]]
// Times are wall-clock seconds of the whole series, best of three.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "zolbin/learner/binner.h"
#include "zolbin/learner/tree_grower.h"

namespace {

struct Data {
    zolbin::Matrix X;
    zolbin::BinMatrix Xb;
    zolbin::Vector y;
    std::vector<zolbin::Vector> edges;
    std::vector<int> features;
};

Data friedman(int n) {
    const int d = 10;
    std::mt19937_64 gen(12345);
    std::uniform_real_distribution<double> unit;
    std::normal_distribution<double> normal;
    Data data{zolbin::Matrix(n, d), {}, zolbin::Vector(n), {}, {}};
    for (Eigen::Index i = 0; i < data.X.size(); ++i) data.X.data()[i] = unit(gen);
    const double pi = std::acos(-1.0);
    for (int r = 0; r < n; ++r) {
        const auto x = [&](int c) { return data.X(r, c); };
        data.y[r] = 10 * std::sin(pi * x(0) * x(1)) + 20 * (x(2) - 0.5) * (x(2) - 0.5) + 10 * x(3) + 5 * x(4) +
                    normal(gen);
    }
    zolbin::Binner binner;
    (void)binner.fit(data.X, 64, 1);
    data.Xb = binner.transform(data.X, 1);
    data.edges = binner.edges;
    for (int c = 0; c < d; ++c) data.features.push_back(c);
    return data;
}

// Seconds for `trees` trees on the running residuals.
double series(const Data& data, int trees, int threads, bool fixed_point) {
    zolbin::GrowerParams params;
    params.max_leaves = 16;
    params.min_samples_leaf = 5;
    params.max_depth = 3;
    params.n_bins = 64;
    params.split_strategy = zolbin::SplitStrategy::random;
    params.n_threads = threads;
    params.codes_fit = true;
    params.fixed_point_histograms = fixed_point;
    zolbin::Vector residual = data.y.array() - data.y.mean();
    zolbin::GrowerScratch scratch;
    zolbin::Tree tree;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < trees; ++t) {
        params.random_state = t;
        const zolbin::IntVector leaf = zolbin::grow_tree(data.X, data.Xb, data.features, data.edges, {}, residual,
                                                         params, tree, nullptr, nullptr, &scratch);
        const std::vector<double> values = tree.leaf_values();
        for (Eigen::Index r = 0; r < residual.size(); ++r) {
            residual[r] -= 0.2 * values[static_cast<std::size_t>(leaf[r])];
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int trees = argc > 2 ? std::atoi(argv[2]) : 200;
    std::vector<int> thread_counts = {1, 2, 8};
    if (argc > 3) thread_counts = {std::atoi(argv[3])};
    const Data data = friedman(n);
    std::printf("%-9s %-8s %-8s %10s\n", "rows", "threads", "sums", "seconds");
    for (const int threads : thread_counts) {
        for (const bool fixed_point : {false, true}) {
            if (argc > 4 && (std::string(argv[4]) == "fixed") != fixed_point) continue;
            double best = 1e300;
            for (int rep = 0; rep < 3; ++rep) best = std::min(best, series(data, trees, threads, fixed_point));
            std::printf("%-9d %-8d %-8s %10.4f\n", n, threads, fixed_point ? "fixed" : "double", best);
        }
    }
}
