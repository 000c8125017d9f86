// The one table of the engine's settings: every configuration field once, with
// its type, default and doc. The configuration record, its Python binding, the
// stored model format and the Python package's parameters are all built from it.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace vantrel {

// The list types a setting may have: a list of ints (one per feature, say)
// and a list of int lists (sets of features, say). Empty lists are their
// defaults and mean "no such rule".
using IntList = std::vector<int>;
using IntLists = std::vector<std::vector<int>>;

}  // namespace vantrel

// X(type, name, default, python_slot, doc) for every field, in the order of
// the record's declaration (which is also the order of the package's keyword
// parameters). `type` is int, double, bool, std::string, IntList or IntLists
// (Python list[int] and list[list[int]]). `python_slot` is the
// field's position among the properties of the Python class VantrelConfig,
// whose order predates this table and is kept as it was; a new field takes the
// next free slot. `doc` is one sentence or two for the parameter docs.
// Adding a field here is all a new setting needs; the Python signature and
// the type stubs are then checked against it by the package's tests.
#define VANTREL_CONFIG_FIELDS(X)                                                                                   \
    X(int, n_rounds, 1000, 0, "Boosting rounds; each adds one tree.")                                              \
    X(double, learning_rate, 0.2, 1, "Shrinkage applied to every tree's output.")                                  \
    X(int, max_depth, 3, 2, "Depth limit of the trees (0 to 29).")                                                 \
    X(int, min_samples_leaf, 5, 3, "Fewest rows a tree leaf may hold.")                                            \
    X(double, reduce_ratio, 0.7, 4,                                                                                \
      "Share of the training rows kept by each resampling step before the noise estimate raises it.")              \
    X(double, expand_ratio, 0.0, 5,                                                                                \
      "Synthetic rows to add, as a share of the training rows; 0 leaves the amount to ``auto_expand``.")           \
    X(double, y_weight, 0.2, 6, "Weight of the target in the partition target of the geometry model.")             \
    X(bool, adaptive_y_weight, true, 19,                                                                           \
      "Scale ``y_weight`` at each refit by how well the geometry explains the residuals.")                         \
    X(int, refit_interval, 20, 7, "Rounds between resampling steps; 0 or less resamples only once.")               \
    X(bool, auto_noise, true, 8,                                                                                   \
      "Estimate how noisy the target is at each resampling step and keep and synthesise rows accordingly.")        \
    X(bool, noise_guard, true, 9,                                                                                  \
      "Skip or reject a refit whose noise estimate is below ``refit_noise_floor`` (while synthetic rows are in "   \
      "use).")                                                                                                     \
    X(double, refit_noise_floor, 0.05, 10, "Threshold of the noise guard.")                                        \
    X(bool, auto_expand, true, 11,                                                                                 \
      "Add synthetic rows when there are fewer than ``min_train_samples`` training rows.")                         \
    X(int, min_train_samples, 5000, 12, "Training-set size below which synthetic rows are added.")                 \
    X(double, bandwidth, -1.0, 13, "Kernel bandwidth handed to the geometry model; 0 or less means automatic.")    \
    X(bool, selective_target, false, 23, "Use the selective partition target at refits.")                          \
    X(int, selective_k_pairs, -1, 24, "Feature pairs of the selective target; below 1 chooses automatically.")     \
    X(int, d_geom_threshold, 0, 25,                                                                                \
      "When positive and the data has at most this many features, boost on the training rows directly without "    \
      "resampling.")                                                                                               \
    X(double, residual_correct_lambda, 0.0, 26,                                                                    \
      "Strength of the residual correction of synthetic targets at refits.")                                       \
    X(bool, blend_cross_term, false, 20, "Cross-term switch of the geometry model's blended target.")              \
    X(bool, syn_partition_correct, false, 21, "Shift synthetic targets to their partition's mean.")                \
    X(double, y_geom_coupling, 0.0, 22, "Blend weight of the geometry target into the residuals at refits.")       \
    X(int, zolbin_min_samples_leaf, -1, 14,                                                                        \
      "Smallest partition of the geometry model when positive (with ``zolbin_n_partitions``).")                    \
    X(int, zolbin_n_partitions, -1, 15,                                                                            \
      "Fixed partition count of the geometry model when positive; otherwise tuned automatically.")                 \
    X(int, n_bins, 64, 16, "Histogram bins per feature (2 to 256).")                                               \
    X(std::string, partitioner, "zolbin", 27, "Partition target variant of the geometry model.")                   \
    X(std::string, reduce_method, "variance", 28, "How each partition's representative rows are chosen.")          \
    X(std::string, generation_strategy, "epanechnikov", 29, "How synthetic rows are drawn.")                       \
    X(bool, adaptive_reduce_ratio, false, 30, "Keep more rows when the target is heavy-tailed.")                   \
    X(int, sample_block_n, -1, 31,                                                                                 \
      "Train on blocks of this many rows at a time when positive and smaller than the data.")                      \
    X(bool, leave_last_block_out, false, 32, "In block mode, use one block fewer per pass.")                       \
    X(int, random_state, 42, 17, "Seed of every random choice; equal seeds give identical models.")                \
    X(bool, variance_weighted, true, 18, "Variance weighting of reduction and synthesis.")                         \
    X(int, n_jobs, -1, 33,                                                                                         \
      "Threads for fitting and prediction: a positive count, or counted back from all cores (-1: all cores, "      \
      "-2: all but one); never more than the cores the process may run on. Results are the same for any count.")   \
    X(bool, distinct_value_bins, false, 34,                                                                        \
      "Give a numeric column with at most ``n_bins`` distinct values one bin per value, with thresholds midway "   \
      "between neighbouring values; off, such a column's bins start at its values, so its two largest values "     \
      "share the last bin.")                                                                                       \
    X(std::string, split_strategy, "random", 35,                                                                   \
      "Thresholds the trees of the rounds score at each split: \"random\" one drawn per feature (seeded), "        \
      "\"best\" every candidate of every feature.")                                                                \
    X(bool, fixed_point_histograms, false, 36,                                                                     \
      "Sum the boosting trees' histograms in 64-bit fixed point: each tree rounds its gradients once to a scale "  \
      "that keeps every sum exact (each within 1e-12 of the largest gradient for up to 4.6 million rows), so the " \
      "larger child's histograms come from its parent's minus its sibling's and a node's rows are filled on "      \
      "several threads. False keeps the double sums.")                                                             \
    X(int, max_leaf_nodes, 0, 37,                                                                                  \
      "Leaf budget of every boosting tree, grown best-first: the leaf whose split gains most splits next (on "     \
      "equal gains the leaf made first) until the tree holds this many leaves or no leaf can split; "              \
      "``max_depth`` still caps the depth, so a budget above 2 ** max_depth is never reached. 0 leaves it unset: " \
      "the trees grow depth-wise, level by level, as deep as ``max_depth`` allows.")                               \
    X(std::string, loss, "squared_error", 38,                                                                      \
      "Loss of VantrelRegressor: \"squared_error\", \"absolute_error\", \"huber\" (with ``alpha``), "              \
      "\"quantile\" (with ``quantile``), or with a log link and predictions on the response scale "                \
      "\"poisson\", \"gamma\" and \"tweedie\" (with ``power``). Absolute error and quantiles set each leaf to "    \
      "the weighted quantile of its rows' residuals; the log-link losses take Newton steps. In the resampling "    \
      "mode the geometry model and the synthetic rows' labels see the targets and, at refits, the residuals "      \
      "on the response scale (y minus the prediction). Classifiers take \"squared_error\" as log-loss.")           \
    X(double, alpha, 0.9, 39,                                                                                      \
      "Huber loss: at every round the residuals beyond the weighted ``alpha``-quantile of their absolute values "  \
      "count linearly (alpha in (0, 1)).")                                                                         \
    X(double, quantile, 0.5, 40, "Quantile the \"quantile\" loss estimates, in (0, 1).")                           \
    X(double, power, 1.5, 41, "Variance power of the \"tweedie\" loss, in (1, 2).")                                \
    X(double, subsample, 1.0, 42,                                                                                  \
      "Share of the rows each round's trees grow on, drawn without replacement and seeded by ``random_state`` "    \
      "and the round: floor(subsample x rows), at least one (in the default mode, of the resampled rows); every "  \
      "row's score then follows the new trees. 1 grows every tree on every row.")                                  \
    X(double, max_features, 1.0, 43,                                                                               \
      "Share of the features each node's split search draws at random, seeded by ``random_state``, the round and " \
      "the node: max(1, ceil(max_features x n)) of the n features the interaction constraints leave the node. 1 "  \
      "searches them all.")                                                                                        \
    X(IntLists, interaction_cst, {}, 44,                                                                           \
      "Sets of feature indices that may interact: no path of a tree splits on features of two sets unless one "    \
      "set holds both, and the features in no set form one more set. Empty: no constraint.")                       \
    X(bool, second_order, false, 45,                                                                               \
      "Newton steps for the classifiers: each tree weighs the gradients by the loss's second derivative h "        \
      "(p(1-p) for log-loss; K/(K-1) p(1-p) per class of a softmax of K classes, as LightGBM's), floored at "      \
      "1e-16, so leaf values are G/(H + reg_lambda) and split gains G^2/(H + reg_lambda) terms of the gradient "   \
      "and hessian sums G and H, as in LightGBM and XGBoost. In the resampling mode the synthetic rows take "      \
      "hessians from their own scores (the log-loss hessian does not depend on the label), and their labels at "   \
      "refits are clipped to [0, 1] (class shares with several classes). Squared error has unit hessians, so a "   \
      "regressor's trees do not change. False: leaf values are mean gradients.")                                   \
    X(double, reg_lambda, 0.0, 46,                                                                                 \
      "L2 penalty on the leaf values: added to the weight of each side of a split in its gain and of each leaf "   \
      "in its value S/(W + reg_lambda). W is the hessian sum with ``second_order``, else the summed sample "       \
      "weights (each row counts 1 without them, and weights count as the fit scales them, the largest between 1 "  \
      "and 2, so that only their ratios matter); the first-order trees take it too, as LightGBM's do.")            \
    X(double, min_child_weight, 0.0, 47,                                                                           \
      "Least weight each side of a split must keep, on the scale of ``reg_lambda``'s W (the hessian sum with "     \
      "``second_order``, the row count without it and without sample weights); 0 asks for none.")                  \
    X(double, min_split_gain, 0.0, 48,                                                                             \
      "A node splits only when its chosen split's gain exceeds this, as LightGBM's min_split_gain and XGBoost's "  \
      "gamma: the gain is the weighted squared-error reduction (sum of S^2/(W + reg_lambda) over the two sides "   \
      "minus the node's, S the weighted target sum, the gradient sum with ``second_order``), on the targets' "     \
      "scale and without a factor 1/2, which is LightGBM's scale. 0 asks for nothing.")                            \
    X(IntList, monotonic_cst, {}, 49,                                                                              \
      "Direction per feature of the boosting trees' raw score: 1 never falls as the feature rises, -1 never "      \
      "rises, 0 free. Splits whose children's values break the order are refused and every node's values are "     \
      "bounded by the midpoint of its constrained ancestors' children, so the model is monotone for any input. "   \
      "Categorical features and several classes cannot be constrained. Empty: no constraint.")

namespace vantrel {

// Turns a table row into the text +1 and ignores what the row holds. The row is still split at its
// commas first, so it must supply exactly five arguments. Commas inside a quoted doc do no harm,
// but braces do not protect them: a default written as {1, 2} would arrive as two arguments and
// stop the build. The helper is undefined right after its use so that its name does not reach the
// including files, while the table macro stays defined because config.h expands it again for the
// record's members.
#define VANTREL_CONFIG_COUNT_FIELD(type, name, value, slot, doc) +1
// The expansion reads 0 +1 +1 and so on, one +1 per row, which makes 50 for the present table and
// 0 to 49 the valid slots. The leading 0 is the first operand and would keep the expression valid
// for a table without rows. The count must come from the table, since it sizes the slot array
// below: too small a number would not compile, and too large a one would silently pad the array
// with zeros. As an inline constexpr variable it can be an array bound and be defined in a header
// that several source files include.
inline constexpr std::size_t kConfigFieldCount = 0 VANTREL_CONFIG_FIELDS(VANTREL_CONFIG_COUNT_FIELD);
#undef VANTREL_CONFIG_COUNT_FIELD

// python_slot of every field, in table order.
inline constexpr std::array<std::size_t, kConfigFieldCount> kConfigPythonSlots = {
#define VANTREL_CONFIG_SLOT(type, name, value, slot, doc) slot,
    VANTREL_CONFIG_FIELDS(VANTREL_CONFIG_SLOT)
#undef VANTREL_CONFIG_SLOT
};

namespace detail {

// Tells at compile time whether the slots can serve as positions, by ticking off each one in a
// table of flags and stopping at the first that does not fit. With three fields, the slots 0, 2, 1
// pass; 0, 2, 2 stop at the third entry because 2 is already ticked; 0, 1, 3 stop there because 3
// is not below 3. It has to stay constexpr, and so does everything it calls, because the
// static_assert below needs its result during compilation.
constexpr bool slots_are_a_permutation() {
    // One flag per possible slot, indexed by slot and not by table row. The empty braces set every
    // flag to false, which the duplicate test depends on: a flag may be true only once an earlier
    // row has claimed that slot.
    std::array<bool, kConfigFieldCount> taken{};
    // Table order and slot order differ, so a slot cannot simply be compared with its index: the
    // eighth row, adaptive_y_weight, has slot 19, and the ninth, refit_interval, has slot 7. Only
    // the set of values matters here. An upper bound is enough in the test that follows, because
    // the array holds std::size_t and a negative constant in its braces is a narrowing error that
    // does not compile.
    for (const std::size_t slot : kConfigPythonSlots) {
        // The range test must stand first: || skips the lookup when it holds, so `taken` is never
        // indexed past its end. In a constant evaluation such an access would make the expression
        // non-constant, and the build would stop with a less helpful error than the message of the
        // static_assert. In the present table, a new row with slot 50 raises the count to 51 and
        // passes, slot 51 fails the range test, and slot 49 fails as a duplicate of monotonic_cst.
        if (slot >= kConfigFieldCount || taken[slot]) return false;
        // Set after the test, not before it: a slot marked first would find its own flag and every
        // table with a row in it would be rejected.
        taken[slot] = true;
    }
    // No second pass over `taken` is needed to look for gaps. There are as many slots as allowed
    // values, so when none is out of range and none repeats, every value has been used exactly
    // once.
    return true;
}

}  // namespace detail

// Checked in every source file that includes this header, so a bad slot stops the build and costs
// nothing at run time. Removing a row can trigger it as well: without `power` (slot 41) the count
// drops to 49, and monotonic_cst's slot 49 is then out of range until the slots are closed up
// again. It proves only that the slots are distinct and without gaps. Exchanging the slots of two
// rows still passes, although it changes the positions of both properties, so existing slots have
// to be kept by hand.
static_assert(detail::slots_are_a_permutation(),
              "every configuration field needs its own python_slot in 0 .. field count - 1");

}  // namespace vantrel
