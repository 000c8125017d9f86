// Fixed-point histograms: a fill equals a plain count of every row's bin
// (stray codes folded into the last slot), for consecutive and scattered
// rows and for contiguous and scattered columns; blocks of rows added give
// the whole fill, and a parent's minus one child's gives the other child's.
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "zolbin/learner/fixed_point_histograms.h"

namespace {

using zolbin::FixedFillColumns;
using zolbin::FixedPointTargets;
using zolbin::FixedSlot;
using zolbin::FixedWeightedSlot;

constexpr std::size_t kWidth = 6;

struct Fixture {
    std::vector<std::uint8_t> codes;  // rows x stride, codes up to kWidth + 1
    std::size_t stride = 4;
    FixedPointTargets targets;
};

Fixture make_fixture(std::size_t n, bool weighted) {
    Fixture f;
    std::mt19937_64 gen(11);
    f.codes.resize(n * f.stride);
    for (std::uint8_t& c : f.codes) c = static_cast<std::uint8_t>(gen() % (kWidth + 2));
    for (std::size_t i = 0; i < n; ++i) {
        f.targets.grad.push_back(static_cast<std::int64_t>(gen() % 2001) - 1000);
        if (weighted) f.targets.hess.push_back(static_cast<std::int64_t>(gen() % 5));
    }
    return f;
}

// The histograms of the rows by a plain loop over rows and columns.
template <class Slot>
std::vector<Slot> reference(const Fixture& f, const std::vector<int>& rows, const std::vector<std::size_t>& columns) {
    std::vector<Slot> hist(columns.size() * kWidth);
    for (const int r : rows) {
        for (std::size_t k = 0; k < columns.size(); ++k) {
            const std::size_t code = std::min<std::size_t>(f.codes[static_cast<std::size_t>(r) * f.stride + columns[k]],
                                                           kWidth - 1);
            Slot& s = hist[k * kWidth + code];
            s.grad += f.targets.grad[static_cast<std::size_t>(r)];
            if constexpr (std::is_same_v<Slot, FixedWeightedSlot>) {
                s.hess += f.targets.hess[static_cast<std::size_t>(r)];
                s.rows += 1;
            } else {
                s.hess += 1;
            }
        }
    }
    return hist;
}

template <class Slot>
bool same(const std::vector<Slot>& a, const std::vector<Slot>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].grad != b[i].grad || a[i].hess != b[i].hess || a[i].count() != b[i].count()) return false;
    }
    return true;
}

template <class Slot>
std::vector<Slot> filled(const Fixture& f, const std::vector<int>& rows, const std::vector<std::size_t>& columns,
                         std::size_t from, std::size_t to) {
    std::vector<Slot> hist(columns.size() * kWidth);
    const FixedFillColumns cols{f.codes.data(), f.stride, columns.data(), columns.size(), kWidth, false};
    zolbin::add_fixed_rows(rows.data() + from, to - from, cols, f.targets, hist.data());
    return hist;
}

struct FillCase {
    const char* name;
    bool consecutive;
    std::vector<std::size_t> columns;
};

template <class Slot>
void check_fills(bool weighted) {
    const std::size_t n = 500;
    const Fixture f = make_fixture(n, weighted);
    const std::vector<FillCase> cases = {
        {"consecutive rows, contiguous columns", true, {1, 2, 3}},
        {"scattered rows, contiguous columns", false, {0, 1, 2, 3}},
        {"consecutive rows, scattered columns", true, {3, 0, 2}},
        {"scattered rows, scattered columns", false, {2, 0}},
    };
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> rows;
        for (int r = 40; r < 440; ++r) {
            if (c.consecutive || r % 3 != 1) rows.push_back(r);
        }
        const std::vector<Slot> whole = filled<Slot>(f, rows, c.columns, 0, rows.size());
        EXPECT_TRUE(same(whole, reference<Slot>(f, rows, c.columns)));
        // Blocks of unequal size, added in reverse order.
        std::vector<Slot> blocks(whole.size());
        const std::vector<std::size_t> cuts = {0, 7, 8, 150, rows.size()};
        for (std::size_t b = cuts.size() - 1; b > 0; --b) {
            const std::vector<Slot> part = filled<Slot>(f, rows, c.columns, cuts[b - 1], cuts[b]);
            zolbin::add_histograms(part.data(), part.size(), blocks.data());
        }
        EXPECT_TRUE(same(blocks, whole));
        // The parent's minus the first 100 rows' gives the other rows'.
        const std::vector<int> rest(rows.begin() + 100, rows.end());
        const std::vector<Slot> first = filled<Slot>(f, rows, c.columns, 0, 100);
        std::vector<Slot> derived(whole.size());
        zolbin::subtract_histograms(whole.data(), first.data(), whole.size(), derived.data());
        EXPECT_TRUE(same(derived, reference<Slot>(f, rest, c.columns)));
        // Totals from one feature's slots equal the rows' own.
        Slot totals{};
        zolbin::row_totals(rows.data(), rows.size(), f.targets, totals);
        const Slot from_hist = zolbin::histogram_totals(whole.data() + kWidth, kWidth);
        EXPECT_TRUE(same(std::vector<Slot>{totals}, std::vector<Slot>{from_hist}));
    }
}

TEST(FixedPointHistograms, FillsMatchAPlainCount) {
    check_fills<FixedSlot>(false);
    check_fills<FixedWeightedSlot>(true);
}

}  // namespace
