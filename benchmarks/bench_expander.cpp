// Timing of per-partition generator fitting (prepare) and synthetic-row
// generation (generate, 5000 rows) for every generation strategy, on 10000
// rows x 10 columns in 30 partitions, with 1 and 2 worker threads.
//
// Build and run (from the repository root):
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_BENCHMARKS=ON -DVANTREL_BUILD_PYTHON=OFF
//   cmake --build build/bench --target bench_expander -j2
//   ./build/bench/benchmarks/bench_expander [repetitions, default 15]
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zolbin/geometry/expander.h"
#include "zolbin/runtime/random.h"

namespace {

using zolbin::Expander;
using zolbin::GenerationStrategy;

constexpr int kRows = 10000;
constexpr int kCols = 10;
constexpr int kPartitions = 30;
constexpr int kSynthetic = 5000;

struct Named {
    GenerationStrategy strategy;
    const char* name;
};

constexpr Named kStrategies[] = {
    {GenerationStrategy::Epanechnikov, "Epanechnikov"},
    {GenerationStrategy::MultivariateKDE, "MultivariateKDE"},
    {GenerationStrategy::BootstrapNoise, "BootstrapNoise"},
    {GenerationStrategy::UnivariateCopula, "UnivariateCopula"},
    {GenerationStrategy::Auto, "Auto"},
    {GenerationStrategy::SimplexMixup, "SimplexMixup"},
    {GenerationStrategy::Laplace, "Laplace"},
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Timing {
    double wall_ms;
    double cpu_ms;  // process CPU, all threads: on a shared machine wall time also counts waiting
};

template <class F>
Timing time_it(F&& f) {
    const std::clock_t cpu_start = std::clock();
    const auto start = std::chrono::steady_clock::now();
    f();
    const auto stop = std::chrono::steady_clock::now();
    const std::clock_t cpu_stop = std::clock();
    return {std::chrono::duration<double, std::milli>(stop - start).count(),
            1000.0 * static_cast<double>(cpu_stop - cpu_start) / CLOCKS_PER_SEC};
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;

    // Correlated normal columns; partition ids drawn uniformly, about 333 rows each.
    zolbin::Pcg64 rng = zolbin::pcg64_from_signed(2024);
    zolbin::NormalDist normal;
    zolbin::Matrix X(kRows, kCols);
    for (int i = 0; i < kRows; ++i) {
        double prev = 0.0;
        for (int j = 0; j < kCols; ++j) {
            const double z = normal(rng);
            X(i, j) = 0.5 * prev + z;
            prev = z;
        }
    }
    zolbin::IntVector ids(kRows);
    zolbin::IndexLcg lcg = zolbin::IndexLcg::from_seed(7);
    std::vector<int> sizes(kPartitions, 0);
    for (int i = 0; i < kRows; ++i) {
        ids[i] = static_cast<int>(lcg.pick(kPartitions));
        ++sizes[static_cast<std::size_t>(ids[i])];
    }
    // Budgets proportional to partition size, the remainder to the first partitions.
    zolbin::IntVector budgets(kPartitions);
    int assigned = 0;
    for (int p = 0; p < kPartitions; ++p) {
        budgets[p] = static_cast<int>(static_cast<long long>(kSynthetic) * sizes[static_cast<std::size_t>(p)] / kRows);
        assigned += budgets[p];
    }
    for (int p = 0; assigned < kSynthetic; p = (p + 1) % kPartitions, ++assigned) ++budgets[p];

    std::vector<int> cols(kCols);
    for (int j = 0; j < kCols; ++j) cols[static_cast<std::size_t>(j)] = j;

    std::printf("expander: %d rows x %d cols, %d partitions, generate %d rows; median of %d runs\n", kRows, kCols,
                kPartitions, kSynthetic, reps);
    std::printf("%-18s %8s %22s %22s\n", "", "", "prepare [ms]", "generate [ms]");
    std::printf("%-18s %8s %11s %10s %11s %10s\n", "strategy", "threads", "wall", "cpu", "wall", "cpu");
    double checksum = 0.0;
    for (const Named& s : kStrategies) {
        for (int threads : {1, 2}) {
            Expander ex;
            ex.prepare(X, ids, cols, {}, s.strategy, "auto", threads);  // warm-up, creates the pool
            std::vector<double> prep_wall, prep_cpu, gen_wall, gen_cpu;
            for (int r = 0; r < reps; ++r) {
                const Timing p = time_it([&] { ex.prepare(X, ids, cols, {}, s.strategy, "auto", threads); });
                zolbin::Matrix out;
                const Timing g = time_it([&] { out = ex.generate(budgets, 42 + r); });
                checksum += out(0, 0);
                prep_wall.push_back(p.wall_ms);
                prep_cpu.push_back(p.cpu_ms);
                gen_wall.push_back(g.wall_ms);
                gen_cpu.push_back(g.cpu_ms);
            }
            std::printf("%-18s %8d %11.3f %10.3f %11.3f %10.3f\n", s.name, threads, median(prep_wall),
                        median(prep_cpu), median(gen_wall), median(gen_cpu));
        }
    }
    std::printf("(checksum %.6f)\n", checksum);
    return 0;
}
