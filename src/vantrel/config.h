// The boosting model's configuration record: a plain value type whose fields
// drive rounds, trees, blocks, refits and the geometry-aware resampling.
#pragma once

#include <string>

namespace vantrel {

struct VantrelConfig {
    int n_rounds = 1000;
    double learning_rate = 0.2;
    int max_depth = 3;
    int min_samples_leaf = 5;
    double reduce_ratio = 0.7;
    double expand_ratio = 0.0;
    double y_weight = 0.2;
    bool adaptive_y_weight = true;
    int refit_interval = 20;
    bool auto_noise = true;
    bool noise_guard = true;
    double refit_noise_floor = 0.05;
    bool auto_expand = true;
    int min_train_samples = 5000;
    double bandwidth = -1.0;
    bool selective_target = false;
    int selective_k_pairs = -1;
    int d_geom_threshold = 0;
    double residual_correct_lambda = 0.0;
    bool blend_cross_term = false;
    bool syn_partition_correct = false;
    double y_geom_coupling = 0.0;
    int zolbin_min_samples_leaf = -1;
    int zolbin_n_partitions = -1;
    int n_bins = 64;
    std::string partitioner = "zolbin";
    std::string reduce_method = "variance";
    std::string generation_strategy = "epanechnikov";
    bool adaptive_reduce_ratio = false;
    int sample_block_n = -1;
    bool leave_last_block_out = false;
    int random_state = 42;
    bool variance_weighted = true;
};

}  // namespace vantrel
