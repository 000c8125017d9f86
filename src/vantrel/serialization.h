// Binary form of a boosting model: saving a model (fitted or not) to bytes and
// loading it back with every field checked, so that stored models survive
// pickling and damaged data is refused instead of trusted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vantrel/vantrel.h"

namespace vantrel {

// Version written by serialize_model. Data of a newer version is refused.
inline constexpr std::uint32_t kModelFormatVersion = 1;

// Bytes of `model`: an 8-byte magic, the format version, the model kind
// (regressor or classifier), the configuration, the fitted flag and
// diagnostics, base score, binner, column list, bin edges and every weak
// learner with its tree, all little-endian, followed by an FNV-1a 64-bit
// checksum of everything before it. Not stored: the bin codes of the last
// training set, the nearest-neighbour scratch and the round hook, none of
// which prediction reads. Cost: linear in the size of the ensemble.
[[nodiscard]] std::string serialize_model(const VantrelBase& model);

// Replaces the stored state of `model` (everything serialize_model writes)
// with the state in `bytes`; the bin-code cache and the scratch come back
// empty and the round hook is kept. Every size, node link, leaf id, column
// index and flag is checked before anything is assigned, so `model` is
// unchanged when this throws std::invalid_argument: on data that is
// truncated, corrupted (checksum, structure), of a newer format version, or
// of the other model kind.
void deserialize_model(std::string_view bytes, VantrelBase& model);

}  // namespace vantrel
