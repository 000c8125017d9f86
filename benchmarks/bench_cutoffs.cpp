// Timing of every loop of the table in zolbin/parallel_cutoffs.h on both
// sides of its cut-off: each loop at a quarter, a half, one, two and four
// times its cut-off, run on the calling thread alone and spread over the
// given threads (the cut-off ignored). A cut-off sits where the spread loop
// starts to win. Whole trees (kLevelCells) and leaf values (kLeafRows) run
// through the grower, which keeps its cut-offs: below them both lines run on
// one thread, above them they show what the threads gain. Last, two histogram
// fills into neighbouring parts of one buffer against parts 4 KiB apart
// (cutoffs::kOwnBufferRows).
//
// Build and run (see README.md here):
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_BENCHMARKS=ON -DVANTREL_BUILD_PYTHON=OFF
//   cmake --build build/bench --target bench_cutoffs -j2 && build/bench/benchmarks/bench_cutoffs [threads]
// Times are the best of several runs, in wall-clock microseconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

#include "zolbin/learner/binner.h"
#include "zolbin/learner/leaf_values.h"
#include "zolbin/runtime/parallel.h"
#include "zolbin/runtime/parallel_cutoffs.h"
#include "zolbin/learner/row_partition.h"
#include "zolbin/learner/split_search.h"
#include "zolbin/learner/tree_grower.h"

namespace {

using Clock = std::chrono::steady_clock;

// Best of `reps` runs of f, in microseconds of wall time.
double best_us(int reps, const std::function<void()>& f) {
    double best = 1e300;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return best;
}

volatile double sink = 0.0;

// One line per size: the loop on one thread, on `threads`, and their ratio.
void sweep(const char* what, double cutoff, int threads, const std::function<void(std::int64_t, int)>& loop) {
    for (const double scale : {0.25, 0.5, 1.0, 2.0, 4.0}) {
        const auto n = static_cast<std::int64_t>(cutoff * scale);
        const std::int64_t spread = (std::int64_t{1} << 22) / std::max<std::int64_t>(n, 1);
        const auto reps = static_cast<int>(std::clamp<std::int64_t>(spread, 20, 400));
        const double one = best_us(reps, [&] { loop(n, 1); });
        const double many = best_us(reps, [&] { loop(n, threads); });
        std::printf("%-30s %10lld %5.2fx cut-off %10.1f us %10.1f us  spread/alone %5.2f\n", what,
                    static_cast<long long>(n), scale, one, many, many / one);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
    std::printf("threads: %d (spread loops ignore their cut-off)\n", threads);
    const std::int64_t most = std::int64_t{1} << 22;
    std::mt19937_64 gen(7);
    std::normal_distribution<double> normal;
    std::vector<double> a(static_cast<std::size_t>(most)), b(static_cast<std::size_t>(most));
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = normal(gen);
        b[i] = normal(gen);
    }
    std::vector<int> ids(static_cast<std::size_t>(most));
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int>(gen() % 16);
    std::vector<double> values(16, 0.5);

    sweep("score update (kScoreRows)", zolbin::cutoffs::kScoreRows, threads, [&](std::int64_t n, int t) {
        zolbin::parallel_for_rows(t, n, 0, [&](std::int64_t lo, std::int64_t hi) {
            for (std::int64_t i = lo; i < hi; ++i) {
                const auto k = static_cast<std::size_t>(i);
                a[k] += 0.1 * values[static_cast<std::size_t>(ids[k])];
            }
        });
    });
    sweep("logistic gradient (kLossRows)", zolbin::cutoffs::kLossRows, threads, [&](std::int64_t n, int t) {
        zolbin::parallel_for_rows(t, n, 0, [&](std::int64_t lo, std::int64_t hi) {
            for (std::int64_t i = lo; i < hi; ++i) {
                const auto k = static_cast<std::size_t>(i);
                b[k] = (a[k] > 0.0 ? 1.0 : 0.0) - 1.0 / (1.0 + std::exp(-b[k] * 1e-3));
            }
        });
    });
    sweep("partition reset (kResetRows)", zolbin::cutoffs::kResetRows, threads, [&](std::int64_t n, int t) {
        zolbin::parallel_for_rows(t, n, 0, [&](std::int64_t lo, std::int64_t hi) {
            for (std::int64_t i = lo; i < hi; ++i) ids[static_cast<std::size_t>(i)] = static_cast<int>(i);
        });
    });
    std::vector<std::uint8_t> codes(static_cast<std::size_t>(most));
    for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint8_t>(gen() % 65);
    sweep("code check (kCodeCheckCells)", static_cast<double>(zolbin::cutoffs::kCodeCheckCells), threads,
          [&](std::int64_t n, int t) {
              std::atomic<unsigned> top{0};
              zolbin::parallel_for_rows(t, n, 0, [&](std::int64_t lo, std::int64_t hi) {
                  std::uint8_t highest = 0;
                  for (std::int64_t i = lo; i < hi; ++i) {
                      highest = std::max(highest, codes[static_cast<std::size_t>(i)]);
                  }
                  top.fetch_or(highest);
              });
              sink = sink + top.load();
          });

    // Data for the tree loops: 8 binned columns.
    const int d = 8;
    const int n_rows = 1 << 18;
    zolbin::Matrix X(n_rows, d);
    for (Eigen::Index i = 0; i < X.size(); ++i) X.data()[i] = normal(gen);
    zolbin::Vector y(n_rows);
    for (int r = 0; r < n_rows; ++r) y[r] = std::sin(X(r, 0)) * X(r, 1) + 0.5 * X(r, 2) + 0.1 * normal(gen);
    zolbin::Binner binner;
    (void)binner.fit(X, 64);
    const zolbin::BinMatrix Xb = binner.transform(X);
    std::vector<int> features(d);
    std::iota(features.begin(), features.end(), 0);
    std::vector<int> rows(n_rows);
    std::iota(rows.begin(), rows.end(), 0);
    const std::size_t width = zolbin::histogram_width(64);
    std::vector<zolbin::HistogramSlot> hist(static_cast<std::size_t>(d) * width * 2 + 256);

    sweep("histogram fill (kHistogramCells)", static_cast<double>(zolbin::cutoffs::kHistogramCells), threads,
          [&](std::int64_t cells, int t) {
              const std::size_t count = static_cast<std::size_t>(cells) / d;
              zolbin::parallel_for(t, d, [&](int f) {
                  zolbin::fill_histograms(rows.data(), count, Xb, static_cast<std::size_t>(f),
                                          static_cast<std::size_t>(f) + 1, y, 64, hist.data() + f * width, nullptr,
                                          true);
              });
          });
    zolbin::GrowerParams params;
    params.max_depth = 3;
    params.max_leaves = 16;
    params.min_samples_leaf = 5;
    params.n_bins = 64;
    params.split_strategy = zolbin::SplitStrategy::random;
    params.codes_fit = true;
    // The first rows of the data, copied once per size outside the timing.
    struct Head {
        Eigen::Index n = -1;
        zolbin::Matrix X;
        zolbin::BinMatrix Xb;
        zolbin::Vector y;
    } head;
    sweep("tree, root level cells (kLevelCells)", static_cast<double>(zolbin::cutoffs::kLevelCells), threads,
          [&](std::int64_t cells, int t) {
              const Eigen::Index n = std::max<Eigen::Index>(cells / d, 16);
              if (head.n != n) head = Head{n, X.topRows(n), Xb.topRows(n), y.head(n)};
              zolbin::GrowerParams p = params;
              p.n_threads = t;
              zolbin::Tree tree;
              sink = sink + static_cast<double>(
                                zolbin::grow_tree(head.X, head.Xb, features, binner.edges, {}, head.y, p, tree)[0]);
          });
    sweep("staging in parts (kStageRows)", static_cast<double>(zolbin::cutoffs::kStageRows), threads,
          [&](std::int64_t part_rows, int t) {
              zolbin::RowPartition partition(n_rows);
              const std::int64_t n_parts = (n_rows + part_rows - 1) / part_rows;
              zolbin::parallel_for(t, static_cast<int>(n_parts), [&](int p) {
                  const auto from = static_cast<std::size_t>(p * part_rows);
                  const auto to = std::min<std::size_t>(static_cast<std::size_t>(n_rows), from + part_rows);
                  (void)partition.stage_split(from, to, X.col(0).data(), 0.0);
              });
          });
    sweep("leaf values (kLeafRows)", static_cast<double>(zolbin::cutoffs::kLeafRows), threads,
          [&](std::int64_t n, int t) {
              zolbin::RowPartition partition(static_cast<std::size_t>(n));
              std::vector<zolbin::NodeEntry> leaves;
              for (int l = 0; l < 8; ++l) {
                  leaves.push_back(zolbin::NodeEntry{l, static_cast<std::size_t>(n * l / 8),
                                                     static_cast<std::size_t>(n * (l + 1) / 8), 3});
              }
              std::vector<zolbin::TreeNode> nodes(8);
              zolbin::IntVector leaf_ids(n);
              zolbin::settle_leaves(partition, leaves, y, nullptr, t, nodes, leaf_ids);
          });

    // Two threads filling five features each of `count` rows into one buffer,
    // their parts adjacent or 4 KiB apart.
    std::printf("\nfill into one buffer on 2 threads: parts adjacent against 4 KiB apart (kOwnBufferRows = %zu)\n",
                zolbin::cutoffs::kOwnBufferRows);
    for (const std::size_t count : {1024UL, 2048UL, 4096UL, 16384UL, 100000UL}) {
        const std::size_t group = 4 * width;
        const auto fill_two = [&](std::size_t gap) {
            zolbin::parallel_for(2, 2, [&](int k) {
                zolbin::fill_histograms(rows.data(), count, Xb, static_cast<std::size_t>(4 * k),
                                        static_cast<std::size_t>(4 * k + 4), y, 64,
                                        hist.data() + static_cast<std::size_t>(k) * (group + gap), nullptr, true);
            });
        };
        const double adjacent = best_us(50, [&] { fill_two(0); });
        const double apart = best_us(50, [&] { fill_two(128); });
        std::printf("%-30s %10zu rows %10.1f us %10.1f us  apart/adjacent %5.2f\n", "two fills", count, adjacent,
                    apart, apart / adjacent);
    }

    // What a loop's dispatch itself costs: a loop of one index per thread that
    // does nothing, on 2 up to `threads` threads (the caller included).
    std::printf("\nempty loop of one index per thread (the dispatch alone)\n");
    for (int t = 2; t <= threads; t *= 2) {
        const double us = best_us(2000, [&] { zolbin::parallel_for(t, t, [](int) {}); });
        std::printf("%-30s %10d threads %10.2f us\n", "dispatch", t, us);
    }
    return 0;
}
