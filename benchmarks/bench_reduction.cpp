// Timing of the reduction driver: 1e5 standard normal (whitened-like) rows x 20 columns
// in 100 partitions, keeping 70%, for every selection method on 1 and 2 threads; the
// driver's own cost (grouping, copies, pool) apart from the selection work; and
// variance-ordered selection on a single 400-row partition.
//
// Build and run (from the repository root):
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_BENCHMARKS=ON -DVANTREL_BUILD_PYTHON=OFF
//   cmake --build build/bench --target bench_reduction -j2
//   ./build/bench/benchmarks/bench_reduction
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include "zolbin/geometry/budgets.h"
#include "zolbin/geometry/farthest_point.h"
#include "zolbin/runtime/random.h"
#include "zolbin/geometry/reduction.h"
#include "zolbin/geometry/stratified.h"
#include "zolbin/geometry/variance_ordered.h"

namespace {

using zolbin::IntVector;
using zolbin::Matrix;
using zolbin::ReductionMethod;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 100000;
constexpr int kCols = 20;
constexpr int kParts = 100;
constexpr int kKeep = 70000;

Matrix normal_matrix(Eigen::Index n, Eigen::Index d, int seed) {
    zolbin::Pcg64 rng = zolbin::pcg64_from_signed(seed);
    zolbin::NormalDist normal;
    Matrix X(n, d);
    for (Eigen::Index c = 0; c < d; ++c)
        for (Eigen::Index i = 0; i < n; ++i) X(i, c) = normal(rng);
    return X;
}

// Process CPU time in ms (all threads); on a busy machine it is steadier than wall time.
double cpu_ms() { return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

struct Timing {
    double wall;
    double cpu;
};

// Medians over `reps` runs of wall and process CPU time.
template <class F>
Timing median_ms(int reps, F&& f) {
    std::vector<double> wall, cpu;
    for (int r = 0; r < reps; ++r) {
        const double c0 = cpu_ms();
        const auto t0 = Clock::now();
        f();
        wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        cpu.push_back(cpu_ms() - c0);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

std::vector<int> select_one(ReductionMethod method, const Matrix& rows, int budget, int p) {
    switch (method) {
        case ReductionMethod::CentroidFPS: return zolbin::centroid_fps(rows, budget);
        case ReductionMethod::MedoidFPS: return zolbin::medoid_fps(rows, budget);
        case ReductionMethod::Stratified: return zolbin::stratified_select(rows, budget, static_cast<std::uint64_t>(p));
        default: return zolbin::variance_ordered(rows, budget, 10);
    }
}

}  // namespace

int main() {
    const Matrix X = normal_matrix(kRows, kCols, 7);
    IntVector ids(kRows);
    zolbin::IndexLcg lcg = zolbin::IndexLcg::from_seed(3);
    for (int i = 0; i < kRows; ++i) ids[i] = static_cast<int>(lcg.pick(kParts));

    // Partition copies and budgets, prepared once to time the selection work alone.
    const IntVector budgets = zolbin::compute_budgets(ids, kKeep, 1, false, X, true);
    std::vector<std::vector<int>> members(kParts);
    for (int r = 0; r < kRows; ++r) members[static_cast<std::size_t>(ids[r])].push_back(r);
    std::vector<Matrix> parts;
    for (const auto& m : members) parts.push_back(X(m, Eigen::all));

    std::printf("reduce: %d rows x %d cols, %d partitions (~%d rows each), keep %d; wall / cpu ms\n", kRows,
                kCols, kParts, kRows / kParts, kKeep);
    // The driver with a selection that does nothing: grouping, copies and task hand-off.
    const zolbin::PartitionSelector none = [](const Matrix&, const std::vector<int>&, int, int) {
        return std::vector<int>();
    };
    for (int threads : {1, 2}) {
        const Timing t = median_ms(9, [&] {
            (void)zolbin::select_per_partition(X, ids, kParts, budgets, none, threads);
        });
        std::printf("  driver only (group + copy + tasks), %d thread(s): %9.2f / %9.2f\n", threads, t.wall, t.cpu);
    }
    const Timing tb = median_ms(9, [&] { (void)zolbin::compute_budgets(ids, kKeep, 1, false, X, true); });
    std::printf("  budgets: %.3f / %.3f\n", tb.wall, tb.cpu);

    const struct {
        const char* name;
        ReductionMethod method;
        int reps;
    } methods[] = {{"centroid_fps", ReductionMethod::CentroidFPS, 5},
                   {"medoid_fps", ReductionMethod::MedoidFPS, 5},
                   {"variance", ReductionMethod::VarianceOrdered, 9},
                   {"stratified", ReductionMethod::Stratified, 9}};
    for (const auto& m : methods) {
        // The same selections on partitions copied beforehand, one after another.
        const Timing sel = median_ms(m.reps, [&] {
            for (int p = 0; p < kParts; ++p) {
                const Matrix& part = parts[static_cast<std::size_t>(p)];
                (void)select_one(m.method, part, std::min(budgets[p], static_cast<int>(part.rows())), p);
            }
        });
        std::printf("  %-12s selection alone:  %9.2f / %9.2f\n", m.name, sel.wall, sel.cpu);
        double wall1 = 0.0;
        for (int threads : {1, 2}) {
            std::size_t kept = 0;
            const Timing t = median_ms(m.reps, [&] {
                kept = zolbin::reduce(X, ids, kKeep, m.method, false, std::nullopt, 0, threads).size();
            });
            std::printf("  %-12s reduce, %d thread(s): %9.2f / %9.2f  (%zu rows kept)", m.name, threads, t.wall, t.cpu,
                        kept);
            if (threads == 1) {
                wall1 = t.wall;
                std::printf("  selection share %.1f%% (cpu)\n", 100.0 * sel.cpu / t.cpu);
            } else {
                std::printf("  wall speed-up %.2fx\n", wall1 / t.wall);
            }
        }
    }

    std::printf("variance_ordered on one 400 x %d partition:\n", kCols);
    const Matrix P = normal_matrix(400, kCols, 11);
    for (int budget : {280, 200, 40}) {
        const Timing t = median_ms(21, [&] { (void)zolbin::variance_ordered(P, budget, 10); });
        std::printf("  budget %3d (share %.2f): %8.3f / %8.3f\n", budget, budget / 400.0, t.wall, t.cpu);
    }
    std::printf("  one timed scored call:\n");
    std::fflush(stdout);
    zolbin::variance_ordered_enable_timing(true);
    (void)zolbin::variance_ordered(P, 200, 10);
    zolbin::variance_ordered_enable_timing(false);
    return 0;
}
