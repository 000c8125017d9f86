// Per-partition corrections of synthetic labels.
#include "vantrel/resampling/label_corrections.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "zolbin/runtime/statistics.h"
#include "zolbin/zolbin.h"

namespace vantrel {
namespace {

// Adjusts synthetic labels in place, partition by partition, in two independent ways. The mean
// shift moves the synthetic labels of a partition so that their mean matches that of its kept real
// labels. The stump correction fits a one-split model on the training rows of each partition and
// adds the value of the side a synthetic row falls on. Both join real and synthetic rows by
// partition id, so the two id vectors must come from the same partitioning. A synthetic row whose
// partition offers nothing to learn from keeps its label.
struct SumCount {
    double sum = 0.0;
    int count = 0;
};

}  // namespace

void partition_mean_shift(const zolbin::IntVector& p_syn, zolbin::Vector& y_syn, const zolbin::IntVector& partition_ids,
                          const zolbin::IntVector& kept, const zolbin::Vector& y_kept) {
    if (p_syn.size() != y_syn.size()) throw std::invalid_argument("partition_mean_shift: one partition per label");
    if (kept.size() != y_kept.size()) throw std::invalid_argument("partition_mean_shift: one label per kept row");
    std::unordered_map<int, SumCount> real, syn;
    for (Eigen::Index i = 0; i < kept.size(); ++i) {
        const int row = kept[i];
        // Entries of kept index the training rows. A bad one throws before any label has been
        // changed, since y_syn is written only in the last loop.
        if (row < 0 || row >= partition_ids.size())
            throw std::invalid_argument("partition_mean_shift: kept row outside the training rows");
        SumCount& st = real[partition_ids[row]];
        st.sum += y_kept[i];
        ++st.count;
    }
    for (Eigen::Index j = 0; j < y_syn.size(); ++j) {
        SumCount& st = syn[p_syn[j]];
        st.sum += y_syn[j];
        ++st.count;
    }
    // Needs its own pass: the synthetic sums must be complete, and taken from the old labels,
    // before the first label moves. Kept labels 2 and 6 (mean 4) against synthetic labels 1 and 3
    // (mean 2) shift both by +2, to 3 and 5.
    for (Eigen::Index j = 0; j < y_syn.size(); ++j) {
        const auto r = real.find(p_syn[j]);
        if (r == real.end()) continue;
        // The lookup cannot fail and the count is at least 1, because the loop above counted this
        // very row.
        const SumCount& s = syn.at(p_syn[j]);
        y_syn[j] += r->second.sum / r->second.count - s.sum / s.count;
    }
}

void syn_partition_mean_shift(const zolbin::Zolbin& model, zolbin::Vector& y_syn, const zolbin::Matrix& S,
                              const zolbin::IntVector& kept, const zolbin::Vector& y_kept) {
    const zolbin::IntVector p_syn = model.apply(S);
    partition_mean_shift(p_syn, y_syn, model.partition_ids, kept, y_kept);
}

// Tries every feature and every split position, and keeps the split with the highest score.
// Returns nothing for fewer than six rows, which could not put three on each side, or when no
// score is comparable, as with NaN labels. Row numbers are not checked here.
std::optional<ResidualStump> fit_residual_stump(const zolbin::Matrix& X_z, const zolbin::Vector& y,
                                                const std::vector<int>& rows, double lambda) {
    const int p = static_cast<int>(rows.size());
    const int d = static_cast<int>(X_z.cols());
    if (p <= 5 || d == 0) return std::nullopt;

    double total = 0.0;
    for (const int row : rows) total += y[row];

    std::optional<ResidualStump> stump;
    double best = -1.0;
    std::vector<std::pair<double, double>> pairs(static_cast<std::size_t>(p));  // (coordinate, label)
    for (int f = 0; f < d; ++f) {
        for (int i = 0; i < p; ++i) pairs[static_cast<std::size_t>(i)] = {X_z(rows[static_cast<std::size_t>(i)], f),
                                                                          y[rows[static_cast<std::size_t>(i)]]};
        std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
            // NaN after every number, so the sort stays well defined.
            if (zolbin::less_nan_last(a.first, b.first)) return true;
            if (zolbin::less_nan_last(b.first, a.first)) return false;
            // Breaking ties by label makes the sorted sequence independent of the order in which
            // rows were listed.
            return zolbin::less_nan_last(a.second, b.second);
        });
        // Holds the first two labels, so that the first pass of the loop adds the third and left
        // covers exactly g rows.
        double left = pairs[0].second + pairs[1].second;
        // g = number of rows on the left; both sides keep at least 3 rows.
        for (int g = 3; g <= p - 3; ++g) {
            left += pairs[static_cast<std::size_t>(g - 1)].second;
            const int right_count = p - g;
            const double mean_l = left / g;
            const double mean_r = (total - left) / right_count;
            // The total of squared labels is the same for every split, so maximising this sum
            // minimises the squared error around the two side means. Labels -1, -1, -1, 2, 2, 2
            // split at g = 3 score 3 * 1 + 3 * 4 = 15.
            const double score = g * mean_l * mean_l + right_count * mean_r * mean_r;
            // Scores are never negative, so the initial -1 lets the first ordinary candidate in.
            // The strict test keeps the earlier feature and smaller g on a tie.
            if (score > best) {
                best = score;
                // The threshold is the coordinate of the last left row, not a midpoint. lambda
                // shrinks the stored values towards zero but plays no part in the choice of split:
                // a left sum of -3 over 3 rows with lambda 1 stores -0.75, not -1.
                stump = ResidualStump{f, pairs[static_cast<std::size_t>(g - 1)].first, left / (g + lambda),
                                      (total - left) / (right_count + lambda)};
            }
        }
    }
    return stump;
}

void residual_stump_correct(double lambda, const zolbin::Matrix& X_z, const zolbin::Vector& y,
                            const zolbin::IntVector& partition_ids, const zolbin::Matrix& Z_syn,
                            const zolbin::IntVector& p_syn, zolbin::Vector& y_syn) {
    const Eigen::Index m = y_syn.size();
    // Written as a negation so that a NaN lambda also switches the correction off. This comes
    // before the shape checks, so a disabled call never throws.
    if (m == 0 || !(lambda > 0.0)) return;
    if (y.size() != X_z.rows() || partition_ids.size() != X_z.rows())
        throw std::invalid_argument("residual_stump_correct: one label and partition per training row");
    if (p_syn.size() != m || Z_syn.rows() != m || Z_syn.cols() != X_z.cols())
        throw std::invalid_argument("residual_stump_correct: synthetic rows, partitions and labels disagree");

    // Rows are appended in ascending order, so every group stays sorted by row.
    std::unordered_map<int, std::vector<int>> groups;
    for (Eigen::Index i = 0; i < partition_ids.size(); ++i) groups[partition_ids[i]].push_back(static_cast<int>(i));
    std::unordered_map<int, ResidualStump> stumps;
    for (const auto& [id, rows] : groups) {
        // Each partition is fitted on its own, so the unordered iteration does not affect the
        // stumps.
        if (auto stump = fit_residual_stump(X_z, y, rows, lambda)) stumps.emplace(id, *stump);
    }
    for (Eigen::Index j = 0; j < m; ++j) {
        const auto it = stumps.find(p_syn[j]);
        if (it == stumps.end()) continue;
        const ResidualStump& st = it->second;
        // A coordinate equal to the threshold goes left; a NaN fails the test and goes right.
        y_syn[j] += st.threshold >= Z_syn(j, st.feature) ? st.left_value : st.right_value;
    }
}

}  // namespace vantrel
