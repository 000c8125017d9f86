// Stored-model format version 2: the configuration and the model as sections
// of named, typed records, so that a setting or model part added later never
// breaks data written before it.
#pragma once

#include "vantrel/stored_format/model_bytes.h"
#include "vantrel/vantrel.h"

namespace vantrel::model_format_v2 {

// Appends the version-2 body of `model` (what follows the kind byte): the
// configuration section, then the model section. Cost: linear in the size of
// the ensemble.
void write(const VantrelBase& model, model_bytes::Writer& w);

// Reads a version-2 body into `model`, a freshly constructed model of the
// data's kind. Configuration records that are absent keep their defaults;
// absent model records, unknown or repeated record names, and records of an
// unexpected type are refused with std::invalid_argument. The caller checks
// the model afterwards; `model` may be partly filled when this throws.
void read(model_bytes::Reader& r, VantrelBase& model);

}  // namespace vantrel::model_format_v2
