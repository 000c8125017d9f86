/*
 * Scores splits of one node on its categorical columns and keeps the best across them. One pass
 * over the rows gives the node totals; then each allowed column gets its own histogram, whose
 * non-empty categories are ordered by mean target and turned into running prefix sums. Validity
 * tests and gains read only those prefixes, the missing slot and the node totals, so the rows are
 * not visited again for a candidate. The histogram, order, key and prefix buffers are shared by
 * the columns in turn, while the random generator and the best result carry over from column to
 * column.
 */
#include "zolbin/learner/categorical_split.h"

#include <algorithm>

#include "zolbin/runtime/random.h"
#include "zolbin/learner/split_search.h"

namespace zolbin {

namespace {

// One slot per value an 8-bit code can take, so a code indexes the histogram without a range
// check.
constexpr std::size_t kSlots = 256;

// With weights, sum and sq hold w * g and w * g * g; without, weight is set equal to count, so
// later code needs no second case.
struct Slot {
    double count, weight, sum, sq;
};

Slot& operator+=(Slot& a, const Slot& b) {
    a.count += b.count;
    a.weight += b.weight;
    a.sum += b.sum;
    a.sq += b.sq;
    return a;
}

}  // namespace

CategoricalSplitResult search_categorical_split(const int* rows, std::size_t count, const BinMatrix& Xb,
                                                const CategoricalColumns& columns, const Vector& y,
                                                int min_samples_leaf, SplitStrategy strategy, std::uint64_t seed,
                                                const double* weights, const GainRule& rule,
                                                const std::uint8_t* allowed) {
    CategoricalSplitResult result;
    if (columns.features.empty()) return result;
    const double* target = y.data();
    const auto stride = static_cast<std::size_t>(Xb.cols());
    const std::uint8_t* codes = Xb.data();

    // Node totals in row order, added up as the continuous search adds them.
    Slot node{0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < count; ++i) {
        const int r = rows[i];
        const double g = target[r];
        const double w = weights == nullptr ? 1.0 : weights[r];
        node.count += 1.0;
        if (weights == nullptr) {
            node.sum += g;
            node.sq += g * g;
        } else {
            node.weight += w;
            node.sum += w * g;
            node.sq += w * (g * g);
        }
    }
    if (weights == nullptr) node.weight = node.count;
    const double m = static_cast<double>(min_samples_leaf);

    IndexLcg rng(seed | 1ULL);
    std::vector<Slot> hist(kSlots);
    std::vector<unsigned> order;
    std::vector<double> key(kSlots);
    std::vector<Slot> prefix;
    for (std::size_t f = 0; f < columns.features.size(); ++f) {
        // The flag is looked up by column of X, the histogram below by column of Xb; the two
        // indices are not interchangeable.
        if (allowed != nullptr && allowed[static_cast<std::size_t>(columns.features[f])] == 0) continue;
        std::fill(hist.begin(), hist.end(), Slot{0.0, 0.0, 0.0, 0.0});
        const auto column = static_cast<std::size_t>(columns.code_columns[f]);
        for (std::size_t i = 0; i < count; ++i) {
            const auto r = static_cast<std::size_t>(rows[i]);
            const double g = target[r];
            Slot& s = hist[codes[r * stride + column]];
            s.count += 1.0;
            if (weights == nullptr) {
                s.sum += g;
                s.sq += g * g;
            } else {
                const double w = weights[r];
                s.weight += w;
                s.sum += w * g;
                s.sq += w * (g * g);
            }
        }
        if (weights == nullptr) {
            for (Slot& s : hist) s.weight = s.count;
        }
        const Slot missing = hist[kCategoryMissingBin];
        const bool has_missing = missing.count > 0.0;

        order.clear();
        // Only categories with rows in this node enter the order. Keys left by an earlier column
        // are never read, since each ordered bin has its key rewritten here.
        for (unsigned b = 0; b < kCategoryMissingBin; ++b) {
            if (hist[b].count > 0.0) {
                order.push_back(b);
                // A zero weight would give 0 / 0, and a NaN key would break the ordering std::sort
                // relies on.
                key[b] = hist[b].weight > 0.0 ? hist[b].sum / hist[b].weight : 0.0;
            }
        }
        // Means 3, 1 and 2 for bins 0, 1 and 2 give the order 1, 2, 0, hence the left sets {1} and
        // {1, 2}. The tie on bin number makes the result independent of std::sort not being
        // stable.
        std::sort(order.begin(), order.end(),
                  [&key](unsigned a, unsigned b) { return key[a] < key[b] || (key[a] == key[b] && a < b); });
        const std::size_t k = order.size();
        // Prefix j (1 .. k-1) sends the first j categories left; with missing
        // rows, prefix k sends every category left and only them right.
        const std::size_t last = has_missing ? k : (k >= 1 ? k - 1 : 0);
        // Entry 0 is the empty prefix, which only seeds the sums; candidates start at 1.
        prefix.assign(last + 1, Slot{0.0, 0.0, 0.0, 0.0});
        for (std::size_t j = 1; j <= last; ++j) {
            prefix[j] = prefix[j - 1];
            prefix[j] += hist[order[j - 1]];
        }
        const auto right_valid = [&](std::size_t j) {
            const double nL = prefix[j].count;
            return nL >= m && node.count - nL >= m && rule.weights_hold(node.weight, prefix[j].weight);
        };
        // Without j < k, a min_samples_leaf of 0 could admit the full prefix plus the missing
        // rows, leaving the right side empty.
        const auto left_valid = [&](std::size_t j) {
            const double nL = prefix[j].count + missing.count;
            return has_missing && j < k && nL >= m && node.count - nL >= m &&
                   rule.weights_hold(node.weight, prefix[j].weight + missing.weight);
        };
        // Call only when at least one side is valid: otherwise the placeholder gain of 0 would be
        // recorded as a real one.
        const auto consider = [&](std::size_t j) {
            const Slot& left = prefix[j];
            double gain = right_valid(j) ? rule.gain(node.weight, node.sum, node.sq, left.weight, left.sum, left.sq)
                                         : 0.0;
            bool missing_left = false;
            if (left_valid(j)) {
                Slot with = left;
                with += missing;
                const double left_gain = rule.gain(node.weight, node.sum, node.sq, with.weight, with.sum, with.sq);
                if (!right_valid(j) || left_gain > gain) {
                    gain = left_gain;
                    missing_left = true;
                }
            }
            // Strictly greater, so the earlier prefix or feature keeps a tie. The starting gain is
            // -1, so a split of gain 0 still counts as found.
            if (gain > result.gain) {
                result.found = true;
                result.feature = columns.features[f];
                result.gain = gain;
                result.missing_left = missing_left;
                result.left = CategoryBins{};
                for (std::size_t i = 0; i < j; ++i) add_bin(result.left, order[i]);
            }
        };

        // Counting first makes the draw uniform over valid prefixes only: if just prefixes 2 and 4
        // are valid and next() gives 7, pick is 7 % 2 = 1, which is prefix 4. Both loops must
        // apply the same test.
        if (strategy == SplitStrategy::random) {
            std::uint64_t n_valid = 0;
            for (std::size_t j = 1; j <= last; ++j) n_valid += (right_valid(j) || left_valid(j)) ? 1 : 0;
            if (n_valid == 0) continue;
            const std::uint64_t pick = rng.next() % n_valid;
            std::uint64_t seen = 0;
            for (std::size_t j = 1; j <= last; ++j) {
                if (!right_valid(j) && !left_valid(j)) continue;
                if (seen++ == pick) {
                    consider(j);
                    break;
                }
            }
        } else {
            for (std::size_t j = 1; j <= last; ++j) {
                if (right_valid(j) || left_valid(j)) consider(j);
            }
        }
    }
    return result;
}

}  // namespace zolbin
