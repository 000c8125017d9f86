// Binary form of a boosting model: saving a model (fitted or not) to bytes and
// loading it back with every field checked, so that stored models survive
// pickling and damaged data is refused instead of trusted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vantrel/vantrel.h"

namespace vantrel {

// Version written by serialize_model. Data of a newer version is refused;
// every older version has a reader of its own.
inline constexpr std::uint32_t kModelFormatVersion = 2;

// Bytes of `model` in format version 2. All numbers are little-endian.
//
// Frame, shared by every version: the 8-byte magic "VANTRELM", the version
// (uint32), the model kind (uint8: 1 regressor, 2 classifier), the body, and
// the FNV-1a 64-bit checksum of everything before it.
//
// Version-2 body: two sections, the configuration and then the model. A
// section is a record count (uint64) followed by that many records, in any
// order, each a name (uint8 length 1..255, then the characters), a type tag
// (uint8) and a value:
//   1 bool (one byte 0/1)   2 int32   3 float64   4 string (uint64 length, bytes)
//   5/6/7 list of bool/int32/float64 (uint64 count, items)
//   8 list of float64 lists   9 section   10 section list (uint64 count, sections)
// Configuration: one record per setting of config_fields.h, named and typed
// after it. Model: fitted (bool), convergence_round (int32),
// last_noise_modulation, base_score (float64), rho_trace, yw_eff_trace,
// feature_indices (lists), bin_edges (list of lists), binner (section:
// fitted, n_bins, is_binary, edges) and learners (section list; each holds
// learning_rate, feature_indices only when they differ from the model's, and
// tree: fitted, n_features, n_leaves, feature_importances and nodes, a
// section with one list per node field: feature, threshold, is_binary, left,
// right, is_leaf, leaf_id, value; and cover, the training weight through
// each node, written when the tree knows it: absent, the covers are unknown
// and the explanations that need them are refused).
//
// Growth: a setting absent from the data takes its default, so settings
// added later never break older data; a model part added later must say what
// its absence means. Every other model record is required. A record this
// engine does not know is refused rather than skipped, since what a newer
// engine stored may change what the model computes, and the message says so;
// so are repeated records and records of an unexpected type. One reader
// exists per version: version 1 (model_format_v1.h), fixed fields in a fixed
// order, is still read.
//
// Not stored: the bin codes of the last training set, the nearest-neighbour
// scratch and cache and the round hook, none of which prediction reads.
// Cost: linear in the size of the ensemble.
[[nodiscard]] std::string serialize_model(const VantrelBase& model);

// Replaces the stored state of `model` (everything serialize_model writes)
// with the state in `bytes` of any supported version; the bin-code cache and
// the scratch come back empty and the round hook is kept. The data is read
// into a fresh model of the same kind and checked as a whole (sizes, node
// links, leaf ids, column indices, flags; finite leaf values, learning rates,
// importances, base score, thresholds, edges and floating-point settings;
// category sets against the category map and the columns their nodes test;
// no more rounds than n_rounds) before it is moved into `model`, so `model`
// is unchanged when this throws std::invalid_argument: on data that is
// truncated, corrupted (checksum, structure, values), not a model this
// engine could have fitted, of a newer format version, or of the other model
// kind. Every count in the data is checked against the bytes left before
// anything is allocated for it, so a load holds a small multiple of the
// data's size, whether it succeeds or not.
void deserialize_model(std::string_view bytes, VantrelBase& model);

}  // namespace vantrel
