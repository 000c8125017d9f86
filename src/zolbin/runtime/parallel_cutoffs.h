// The one table of the sizes below which a loop runs on the calling thread
// alone: every parallel loop of the tree learner and the boosting engine takes
// its cut-off from here. None of them changes a result, only where the time goes.
// benchmarks/bench_cutoffs.cpp times each loop on both sides of its cut-off.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zolbin::cutoffs {

// Elementwise passes over a vector of rows (a tree's values added to the
// scores, the check for non-finite gradients, the resampled fit's training
// scores): a few arithmetic operations per row, so a dispatch pays for itself
// only over many rows.
constexpr std::int64_t kScoreRows = 32768;

// Gradients of the losses: the logistic function costs several times a plain
// addition per row, so a quarter of the rows of a score update already repay a dispatch.
constexpr std::int64_t kLossRows = 8192;

// Rows routed through a fitted tree: each row walks the tree (a dependent
// chain of loads per level), far more work per row than the passes above.
constexpr std::int64_t kRouteRows = 8192;

// Renumbering the row partition for a new tree: a plain write per row, as
// cheap as a score update.
constexpr std::int64_t kResetRows = 32768;

// The check that every bin code has a histogram slot: one byte compare per
// cell, the cheapest pass of all, so it needs the most cells.
constexpr std::int64_t kCodeCheckCells = std::int64_t{1} << 18;

// Histograms of one node searched on its own (the standalone continuous
// search) and a level of the tree grower: row x feature cells of histogram
// fill, each a gather and a 32-byte add. Below this a task costs more than it
// saves. A level's jobs also stage splits and choose, which its cut-off
// covers: a whole tree gains from threads only well above it.
constexpr std::size_t kHistogramCells = std::size_t{1} << 14;
constexpr std::size_t kLevelCells = std::size_t{1} << 16;

// Rows of one staging task of the grower: a node with more rows stages its
// split in parts on several threads. Small enough that a level of few large
// nodes still gives every thread parts, large enough that a part outweighs
// taking it from the list.
constexpr std::size_t kStageRows = std::size_t{1} << 14;

// Fills of at least this many rows on a team of threads sum into a buffer of
// their thread's own and copy it over: the copy of a feature group's slots is
// cheap beside such a fill, while threads that add into neighbouring parts of
// one buffer slow each other down.
constexpr std::size_t kOwnBufferRows = 4096;

// Fewest rows of a block of a fixed-point fill on a team of threads: each
// block sums into slots of its own that are then added to the node's, so a
// block must outweigh adding one node's slots (features x bins).
constexpr std::size_t kFixedPointBlockRows = 8192;

// A level fills the next level's histograms ahead only when at most this many
// filled nodes per thread choose beside its derived nodes: with more, the
// choices alone keep every thread busy.
constexpr std::size_t kMostFilledAhead = 2;

// Rows of a tree below which its leaf values are summed and its rows labelled
// on the calling thread: both are one pass over the rows.
constexpr std::int64_t kLeafRows = std::int64_t{1} << 14;

}  // namespace zolbin::cutoffs
