// The jobs that search one depth level of a tree on the worker threads: fill
// a node's histograms for a run of features, derive a node's histograms from
// its parent's and its sibling's, choose a node's split, stage a part of it,
// write a staged part into the row partition, and fill a child's histograms
// ahead for the next level. The threads take them in list order, each as
// soon as what it reads is done; every order gives the same splits, since a
// filled slot sums its rows in row order whoever fills it and a derived slot
// only ever rules a feature out.
#pragma once

#include <cstddef>
#include <vector>

#include "zolbin/learner/histogram_store.h"
#include "zolbin/learner/level_plan.h"
#include "zolbin/learner/node_records.h"
#include "zolbin/learner/node_search.h"
#include "zolbin/learner/row_partition.h"

namespace zolbin {

// What the search of a level found: per entry its choice and its staged rows
// (n_parts 0 when it found no split), and the level's staged parts with, per
// part, its entry (queue position) and the end of its rows.
struct LevelSplits {
    struct PartRange {
        std::size_t entry, end;
    };
    std::vector<NodeChoice> results;
    std::vector<StagedRows> staged;
    std::vector<RowPartition::StagedSplit> parts;
    std::vector<PartRange> ranges;
};

// Searches and stages the level of `plan` (mode staged or committed) into
// `splits`, a batch of histograms at a time, and in committed mode writes
// every split whose sides hold into the partition. Keeps the level's
// histograms in `store` for the next level when the plan says so.
void run_level(const LevelPlan& plan, const std::vector<NodeEntry>& queue, const NodeSearch& search,
               HistogramStore& store, RowPartition& partition, LevelSplits& splits);

}  // namespace zolbin
