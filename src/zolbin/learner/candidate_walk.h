// The thresholds a continuous split search scores, in order, with running
// left sums: one walk for the searches over floating-point and over
// fixed-point histograms, so both see the same candidates, the same random
// draws and the same sides of the missing values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "zolbin/runtime/random.h"
#include "zolbin/runtime/types.h"

namespace zolbin::walk {

// Whether a node's search may use each searched feature: `allowed` holds a
// flag per column of X (nonzero: allowed), or is null for every column;
// features[f] is the column of searched feature f.
class AllowedFeatures {
public:
    AllowedFeatures(const std::vector<int>& features, const std::uint8_t* allowed)
        : features_(features), allowed_(allowed) {}
    bool operator()(std::size_t f) const {
        return allowed_ == nullptr || allowed_[static_cast<std::size_t>(features_[f])] != 0;
    }

private:
    const std::vector<int>& features_;
    const std::uint8_t* allowed_;
};

// One threshold of a feature: the values of bins 0 .. j go left, and the
// missing rows go right or (if `left_valid`) may go left instead. Sums is the
// statistics type of a slot: it adds with +=, and rows_of(sums) and
// weight_of(sums), found by argument-dependent lookup, give its row count
// and its weight (the weight only when a WeightFloor asks for one).
template <class Sums>
struct Candidate {
    std::size_t j;
    Sums left;         // value rows sent left
    bool right_valid;  // missing rows right leaves enough rows on both sides
    bool left_valid;   // missing rows left does
};

// The least weight each side of a candidate needs, in the units weight_of
// gives, and the node's weight in those units; `least` 0 asks for none.
struct WeightFloor {
    double node = 0.0;
    double least = 0.0;

    [[nodiscard]] bool holds(double left) const {
        return least <= 0.0 || (left >= least && node - left >= least);
    }
};

// Walks the thresholds of one feature's histogram (slot(j): the sums of bin
// j) in order with running left sums and calls visit(candidate) for every
// threshold where at least one side of the missing rows leaves `m` rows (and
// the weight `floor` asks for) on both sides, until visit returns true.
// `missing` holds the node's missing rows (count 0 when there are none); with
// some, a last threshold sends every value left and the missing rows right.
// N is the node's row count.
template <class Sums, class Slot, class Visit>
void scan_candidates(Slot&& slot, std::size_t n_candidates, std::size_t width, double N, const Sums& missing,
                     double m, const WeightFloor& floor, Visit&& visit) {
    const double n_missing = static_cast<double>(rows_of(missing));
    const bool has_missing = n_missing > 0.0;
    Candidate<Sums> c{0, Sums{}, false, false};
    const std::size_t last = has_missing ? n_candidates + 1 : n_candidates;
    for (std::size_t j = 0; j < last; ++j) {
        if (j < width) c.left += slot(j);
        const double nL = static_cast<double>(rows_of(c.left));
        c.j = j;
        c.right_valid = nL >= m && N - nL >= m;
        c.left_valid = has_missing && j < n_candidates && nL + n_missing >= m && N - nL - n_missing >= m;
        if (floor.least > 0.0) {
            const double wL = static_cast<double>(weight_of(c.left));
            c.right_valid = c.right_valid && floor.holds(wL);
            c.left_valid = c.left_valid && floor.holds(wL + static_cast<double>(weight_of(missing)));
        }
        if (!c.right_valid && !c.left_valid) continue;
        if (visit(c)) return;
    }
}

// Walks the features of a node's histograms in order (slot(f, j): the sums
// of bin j of feature f), drawing the random thresholds from an IndexLcg
// seeded by `seed`, and calls visit(f, candidate, missing, threshold) for
// every candidate the search scores: all of them (`random` false) or one per
// feature with any. The missing slot, the last of width, holds missing rows
// only when no value bin reaches it. A feature for which searched(f) is
// false is passed by as if it had no candidate (no draw is made for it).
// `floor` rules out the candidates whose sides weigh too little, before any
// draw.
template <class Sums, class Slot, class Searched, class Visit>
void walk_candidates(Slot&& slot, std::size_t nf, const std::vector<Vector>& edges, std::size_t width,
                     int min_samples_leaf, bool random, std::uint64_t seed, double N, const WeightFloor& floor,
                     Searched&& searched,
                     Visit&& visit) {
    const double m = static_cast<double>(min_samples_leaf);
    // The generator runs on across features, drawing only where a feature
    // has a valid candidate.
    IndexLcg rng(seed | 1ULL);
    const std::size_t missing_slot = width - 1;
    for (std::size_t f = 0; f < nf; ++f) {
        if (!searched(f)) continue;
        const auto k = static_cast<std::size_t>(edges[f].size());
        const auto feature_slot = [&](std::size_t j) { return slot(f, j); };
        Sums missing{};
        if (k >= 2 && missing_slot > k - 2 && rows_of(slot(f, missing_slot)) > 0) missing = slot(f, missing_slot);
        if (k < 3 && rows_of(missing) == 0) continue;
        const std::size_t n_candidates = k >= 2 ? k - 2 : 0;
        const auto threshold_of = [&](std::size_t j) {
            return j < n_candidates ? edges[f][static_cast<Eigen::Index>(j + 1)]
                                    : std::numeric_limits<double>::infinity();
        };
        if (random) {
            std::uint64_t n_valid = 0;
            scan_candidates(feature_slot, n_candidates, width, N, missing, m, floor, [&](const Candidate<Sums>&) {
                ++n_valid;
                return false;
            });
            if (n_valid == 0) continue;
            const std::uint64_t pick = rng.next() % n_valid;
            std::uint64_t seen = 0;
            scan_candidates(feature_slot, n_candidates, width, N, missing, m, floor, [&](const Candidate<Sums>& c) {
                if (seen++ != pick) return false;
                visit(f, c, missing, threshold_of(c.j));
                return true;
            });
        } else {
            scan_candidates(feature_slot, n_candidates, width, N, missing, m, floor, [&](const Candidate<Sums>& c) {
                visit(f, c, missing, threshold_of(c.j));
                return false;
            });
        }
    }
}

}  // namespace zolbin::walk
