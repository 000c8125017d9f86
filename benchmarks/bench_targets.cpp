// Timing of the pairwise interaction target, the O(n d^2) step of the geometry
// model, at 1e5 rows for 10 and 50 columns of standard normal data. Prints the
// wall time and the calling thread's CPU time per call (median and best of
// several runs; the CPU time is the steadier figure on a shared machine) and
// the CPU nanoseconds per row and column pair.
//
// Build and run (from the repository root):
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_BENCHMARKS=ON -DVANTREL_BUILD_PYTHON=OFF
//   cmake --build build/bench --target bench_targets -j2
//   ./build/bench/benchmarks/bench_targets
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "zolbin/runtime/random.h"
#include "zolbin/geometry/targets.h"

namespace {

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

zolbin::Matrix normal_matrix(Eigen::Index n, Eigen::Index d, int seed) {
    zolbin::Pcg64 rng = zolbin::pcg64_from_signed(seed);
    zolbin::NormalDist normal;
    zolbin::Matrix X(n, d);
    for (Eigen::Index c = 0; c < d; ++c)
        for (Eigen::Index i = 0; i < n; ++i) X(i, c) = normal(rng);
    return X;
}

void run(Eigen::Index n, Eigen::Index d, int reps) {
    const zolbin::Matrix X = normal_matrix(n, d, 7);
    double checksum = zolbin::compute_pairwise_target(X).sum();  // warm-up; keeps the call alive
    std::vector<double> wall;
    std::vector<double> cpu;
    for (int r = 0; r < reps; ++r) {
        const double c0 = thread_cpu_ms();
        const auto t0 = std::chrono::steady_clock::now();
        const zolbin::Vector t = zolbin::compute_pairwise_target(X);
        const auto t1 = std::chrono::steady_clock::now();
        const double c1 = thread_cpu_ms();
        checksum += t[0];
        wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        cpu.push_back(c1 - c0);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    const double pairs = static_cast<double>(d * (d - 1) / 2);
    const double cpu_median = cpu[cpu.size() / 2];
    std::printf(
        "pairwise target n=%ld d=%ld (%d runs): wall median %.2f ms, best %.2f ms; thread CPU median %.2f ms, "
        "best %.2f ms; %.3f ns per row-pair (CPU median)  [checksum %g]\n",
        static_cast<long>(n), static_cast<long>(d), reps, wall[wall.size() / 2], wall.front(), cpu_median,
        cpu.front(), cpu_median * 1e6 / (static_cast<double>(n) * pairs), checksum);
}

}  // namespace

int main() {
    run(100000, 10, 15);
    run(100000, 50, 5);
    return 0;
}
