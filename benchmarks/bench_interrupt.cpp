// Longest stretch of a default fit without a chance to stop it: the time between
// consecutive calls of the model's round hook and of the cancellation check, for a
// default regressor on n rows x 20 columns. An interrupt is noticed at the next call,
// so the longest gap bounds how long Ctrl-C can take. The same fit without hook and
// check runs first, for its time and to confirm the predictions are unchanged.
//   cmake --build build/bench --target bench_interrupt -j2
//   build/bench/benchmarks/bench_interrupt [n_rounds] [rows ...]   (default: 60 100000 300000)
// VANTREL_BENCH_VERBOSE=1 lists the eight longest gaps and where they fall.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "vantrel/vantrel.h"
#include "zolbin/runtime/cancellation.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Event {
    Clock::time_point at;
    int round;  // -1 for a cancellation check
};

std::vector<Event>* g_events = nullptr;

void record_check() { g_events->push_back(Event{Clock::now(), -1}); }

void run(int n, int n_rounds, bool verbose) {
    const int d = 20;
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> unif(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    zolbin::Matrix X(n, d);
    zolbin::Vector y(n);
    for (int c = 0; c < d; ++c)
        for (int i = 0; i < n; ++i) X(i, c) = unif(gen);
    for (int i = 0; i < n; ++i) {
        y[i] = 10 * std::sin(3.14159265358979 * X(i, 0) * X(i, 1)) + 20 * (X(i, 2) - 0.5) * (X(i, 2) - 0.5) +
               10 * X(i, 3) + 5 * X(i, 4) + noise(gen);
    }

    vantrel::VantrelConfig cfg;
    cfg.n_rounds = n_rounds;
    // The same fit without hook or check, for its time and its predictions.
    vantrel::VantrelRegressor plain(cfg);
    const Clock::time_point plain_start = Clock::now();
    plain.fit_boosting(X, y);
    const double plain_ms = std::chrono::duration<double, std::milli>(Clock::now() - plain_start).count();

    vantrel::VantrelRegressor model(cfg);
    std::vector<Event> events;
    events.reserve(1 << 16);
    g_events = &events;
    model.round_hook = [&events](int round, int) { events.push_back(Event{Clock::now(), round}); };

    const Clock::time_point start = Clock::now();
    {
        zolbin::ScopedCancellationCheck guard(&record_check);
        model.fit_boosting(X, y);
    }
    const Clock::time_point end = Clock::now();
    events.push_back(Event{end, n_rounds});

    // gaps[i]: time from the previous call (or the start) to call i.
    std::vector<double> gaps(events.size());
    Clock::time_point previous = start;
    for (std::size_t i = 0; i < events.size(); ++i) {
        gaps[i] = std::chrono::duration<double, std::milli>(events[i].at - previous).count();
        previous = events[i].at;
    }
    const auto checks = std::count_if(events.begin(), events.end(), [](const Event& e) { return e.round < 0; });
    const auto describe = [&](std::size_t i) -> std::string {
        if (i + 1 == events.size()) return "fit end";
        return events[i].round < 0 ? "check" : "hook(" + std::to_string(events[i].round) + ")";
    };
    std::vector<std::size_t> order(events.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const std::size_t top = std::min<std::size_t>(verbose ? 8 : 1, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(top), order.end(),
                      [&](std::size_t a, std::size_t b) { return gaps[a] > gaps[b]; });
    const bool same = (plain.predict_raw(X).array() == model.predict_raw(X).array()).all();
    const auto hooks = static_cast<long>(events.size() - 1 - static_cast<std::size_t>(checks));
    std::printf("n=%d d=%d n_rounds=%d: fit %.0f ms (%.0f ms without hooks, %s predictions), %ld hook calls, "
                "%ld check calls, longest gap %.1f ms\n",
                n, d, n_rounds, std::chrono::duration<double, std::milli>(end - start).count(), plain_ms,
                same ? "identical" : "DIFFERENT", hooks, static_cast<long>(checks), gaps[order[0]]);
    for (std::size_t k = 0; k < top; ++k) {
        const std::size_t i = order[k];
        std::printf("  %8.1f ms  call #%zu: after %s, before %s\n", gaps[i], i,
                    i == 0 ? "fit start" : describe(i - 1).c_str(), describe(i).c_str());
    }
    g_events = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    int n_rounds = 60;
    std::vector<int> rows;
    if (argc > 1) n_rounds = std::atoi(argv[1]);
    for (int i = 2; i < argc; ++i) rows.push_back(std::atoi(argv[i]));
    if (rows.empty()) rows = {100000, 300000};
    const bool verbose = std::getenv("VANTREL_BENCH_VERBOSE") != nullptr;
    for (const int n : rows) run(n, n_rounds, verbose);
    return 0;
}
