// The boosting model's configuration record: a plain value type whose fields
// drive rounds, trees, blocks, refits and the geometry-aware resampling.
#pragma once

#include <string>

#include "vantrel/config_fields.h"

namespace vantrel {

// One member per row of VANTREL_CONFIG_FIELDS, in its order, with its default;
// see config_fields.h for what each field means.
struct VantrelConfig {
#define VANTREL_CONFIG_MEMBER(type, name, value, slot, doc) type name = value;
    VANTREL_CONFIG_FIELDS(VANTREL_CONFIG_MEMBER)
#undef VANTREL_CONFIG_MEMBER
};

}  // namespace vantrel
