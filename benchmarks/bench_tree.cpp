// Timing of the quantile binner and the partition tree in their two shapes:
// the boosting weak learner (random thresholds on the binner's 64-bin edges,
// depth 3, 16-leaf budget, leaf size 5) and the geometry partitioner (best
// thresholds on 16 bins, automatically tuned leaf budget and size), for
// 1e4, 1e5 and 1e6 rows x 20 columns.
//
// Build and run (see README.md here):
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_BENCHMARKS=ON -DVANTREL_BUILD_PYTHON=OFF
//   cmake --build build/bench --target bench_tree -j2 && build/bench/benchmarks/bench_tree [rows ...]
// Times are the best of several runs, in CPU time of the benchmark thread.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "zolbin/learner/binner.h"
#include "zolbin/geometry/partition_tree.h"

namespace {

// CPU time of the calling thread, so that other processes on a shared
// machine do not inflate the figures (they can still disturb the caches).
double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Best of `reps` runs of f, in seconds of thread CPU time.
template <class F>
double best_seconds(int reps, F&& f) {
    double best = 1e300;
    for (int i = 0; i < reps; ++i) {
        const double t0 = thread_seconds();
        f();
        best = std::min(best, thread_seconds() - t0);
    }
    return best;
}

int tree_depth(const zolbin::PartitionTree& t) {
    std::vector<int> depth(t.nodes.size(), 0);
    int deepest = 0;
    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
        const zolbin::TreeNode& n = t.nodes[i];
        if (n.is_leaf) continue;
        depth[static_cast<std::size_t>(n.left)] = depth[i] + 1;
        depth[static_cast<std::size_t>(n.right)] = depth[i] + 1;
        deepest = std::max(deepest, depth[i] + 1);
    }
    return deepest;
}

volatile double sink = 0.0;

}  // namespace

// Optional arguments: row counts to run instead of 1e4, 1e5 and 1e6.
int main(int argc, char** argv) {
    const int d = 20;
    std::vector<int> sizes = {10000, 100000, 1000000};
    if (argc > 1) {
        sizes.clear();
        for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    }
    std::printf("%-9s %-28s %12s %10s %18s\n", "rows", "operation", "ms", "levels", "ns/(row*col*lvl)");
    for (const int n : sizes) {
        std::mt19937_64 gen(12345);
        std::normal_distribution<double> normal;
        zolbin::Matrix X(n, d);
        for (Eigen::Index i = 0; i < X.size(); ++i) X.data()[i] = normal(gen);
        zolbin::Vector y(n);
        for (int r = 0; r < n; ++r) y[r] = std::sin(X(r, 0)) * X(r, 1) + 0.5 * X(r, 2) + 0.1 * normal(gen);
        std::vector<int> features(d);
        for (int c = 0; c < d; ++c) features[static_cast<std::size_t>(c)] = c;
        const int reps = std::max(3, 2000000 / n);
        const double cells = static_cast<double>(n) * d;
        auto report = [&](const char* what, double seconds, int levels) {
            std::printf("%-9d %-28s %12.3f %10d %18.2f\n", n, what, seconds * 1e3, levels,
                        seconds * 1e9 / (cells * std::max(levels, 1)));
        };

        // Weak learner.
        zolbin::Binner binner;
        report("binner fit (64 bins)", best_seconds(reps, [&] { binner.fit(X, 64); }), 1);
        zolbin::BinMatrix Xb;
        report("binner transform (64 bins)", best_seconds(reps, [&] { Xb = binner.transform(X); }), 1);
        zolbin::ZolbinConfig weak;
        weak.max_depth = 3;
        weak.n_partitions = 2 << weak.max_depth;
        weak.min_samples_leaf = 5;
        weak.n_bins = 64;
        weak.auto_tune = false;
        weak.split_strategy = zolbin::SplitStrategy::random;
        zolbin::PartitionTree tree;
        int round = 0;
        const double weak_s = best_seconds(reps, [&] {
            zolbin::PartitionTree t;
            t.edges = binner.edges;
            t.edge_features = features;
            t.n_bins = binner.n_bins;
            t.edges_valid = true;
            weak.random_state = 42 + round++;
            t.build(X, Xb, features, {}, y, weak);
            tree = std::move(t);
        });
        report("weak learner build", weak_s, tree_depth(tree));
        zolbin::Vector out;
        const double pred_s = best_seconds(reps, [&] {
            tree.predict_into(X, out);
            sink = sink + out[0];
        });
        std::printf("%-9d %-28s %12.3f %10d %18.2f  (ns per row: %.2f)\n", n, "weak learner predict", pred_s * 1e3,
                    tree_depth(tree), pred_s * 1e9 / (cells * tree_depth(tree)), pred_s * 1e9 / n);

        // Partitioner.
        zolbin::Binner binner16;
        binner16.fit(X, 16);
        const zolbin::BinMatrix Xb16 = binner16.transform(X);
        zolbin::ZolbinConfig part;
        part.n_bins = 16;
        part.auto_tune = true;
        part.split_strategy = zolbin::SplitStrategy::best;
        zolbin::PartitionTree ptree;
        const double first_s = best_seconds(std::max(1, reps / 4), [&] {
            zolbin::PartitionTree t;
            t.build(X, Xb16, features, {}, y, part);
            ptree = std::move(t);
        });
        const int plevels = tree_depth(ptree);
        report("partitioner first build", first_s, plevels);
        const double re_s = best_seconds(std::max(1, reps / 4), [&] { ptree.build(X, Xb16, features, {}, y, part); });
        report("partitioner rebuild", re_s, plevels);
        std::printf("%-9d partitioner: %d leaves, depth %d\n", n, ptree.n_leaves, plevels);
    }
    return 0;
}
