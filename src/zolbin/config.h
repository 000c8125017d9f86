// Configuration record of the geometry library and its strategy enumerations.
// The same record configures every partition tree, whether it grows a weak
// learner of the boosting engine or the partitioner of the geometry model.
#pragma once

#include <string>

namespace zolbin {

// Threshold search of the partition tree.
enum class SplitStrategy : int {
    best = 0,    // every candidate threshold of every feature is scored
    random = 1,  // one candidate per feature is drawn and scored
};

// Which geometry target the geometry model computes; unknown values act as Auto.
enum class PartitionTarget : int {
    Auto = 0,
    Brinna = 1,
    Sum = 2,
    Pyramid = 3,
};

// Sampler family used to synthesise rows inside a partition.
enum class GenerationStrategy : int {
    Epanechnikov = 0,
    MultivariateKDE = 1,
    BootstrapNoise = 2,
    UnivariateCopula = 3,
    Auto = 4,
    SimplexMixup = 5,
    Laplace = 6,
};

// Plain value record; default construction gives the library defaults.
struct ZolbinConfig {
    int n_partitions = 50;      // leaf budget of the tree when auto_tune is off
    int min_samples_leaf = 20;  // minimum rows per leaf when auto_tune is off
    int max_depth = 10;
    int n_bins = 32;     // bin count of the continuous columns
    int n_threads = 4;   // 1 or less runs sequentially
    int random_state = 42;
    float y_weight = 0.0f;  // label weight in the blended target; <= 0 disables blending
    bool blend_cross_term = false;
    bool auto_tune = true;  // tree picks its leaf budget and leaf size from n and d
    std::string bandwidth = "auto";
    SplitStrategy split_strategy = SplitStrategy::best;
    PartitionTarget partition_target = PartitionTarget::Auto;
    GenerationStrategy generation_strategy = GenerationStrategy::Epanechnikov;
    // Fits and refits prepare the per-partition generators that expand() and
    // augment() draw from. Off, they are left unprepared (those two throw):
    // they keep a copy of every training row, which a caller that never draws
    // synthetic rows need not pay for.
    bool prepare_generators = true;
};

}  // namespace zolbin
