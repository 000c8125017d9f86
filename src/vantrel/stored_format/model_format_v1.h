// Reader of stored-model format version 1, the fixed layout written before the
// format had named records. Frozen: it reads exactly what version 1 wrote,
// whatever settings and model parts the engine has gained since.
#pragma once

#include "vantrel/stored_format/model_bytes.h"
#include "vantrel/vantrel.h"

namespace vantrel::model_format_v1 {

// Reads a version-1 body that follows the model kind byte, up to the
// checksum, into `model`, a freshly constructed model of that kind. Throws
// std::invalid_argument on data the layout cannot hold (truncated, unknown
// learner flags, trailing bytes) and on a broken threshold cache. The caller
// checks the model afterwards; `model` may be partly filled when this throws.
// Version-1 layout, little-endian, counts as 64-bit: the 33 settings of that
// time in their order (see for_each_config_field), fitted flag, convergence
// round, last noise modulation, both refit traces, base score, binner (fitted,
// bin count, a binary flag and edge list per column), column list, bin edges,
// then per learner: flags (1: columns are the model's, 2: no threshold cache
// follows), learning rate, columns unless shared, tree (fitted, width, leaf
// count, importances, nodes of 34 bytes) and the threshold cache unless flag 2.
void read(model_bytes::Reader& r, VantrelBase& model);

}  // namespace vantrel::model_format_v1
