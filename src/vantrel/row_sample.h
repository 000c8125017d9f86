// The rows one boosting round grows its trees on: every row, or a share of
// them drawn without replacement, seeded by the fit's seed and the round
// alone, so that a round's draw depends on no thread count and on no other
// round (a continued fit draws what one longer fit would).
#pragma once

#include <cstdint>
#include <vector>

namespace vantrel {

// Rows a share of n draws: floor(share x n) but at least 1; n when share >= 1.
[[nodiscard]] std::int64_t sampled_row_count(std::int64_t n, double share);

// The rows, strictly ascending, that round `round` of a fit seeded with
// `random_state` grows on when it keeps `share` of n rows; empty (every row)
// when share >= 1. Each row is as likely as any other to be kept.
// Cost: one pass over the n rows.
[[nodiscard]] std::vector<int> sample_round_rows(std::int64_t n, double share, int random_state, int round);

}  // namespace vantrel
