// What a model read from stored data must satisfy before it replaces the
// target model: consistent structure, columns inside the model, and finite
// values wherever prediction or a refit would read them.
#pragma once

#include <string>
#include <vector>

#include "vantrel/vantrel.h"
#include "zolbin/runtime/types.h"

namespace vantrel::model_checks {

// Checks every stored part of `model` (configuration, diagnostics, binner,
// column list, bin edges, category map, learners and their trees, and that
// their parts fit together as a fit leaves them: a categorical node on each
// categorical column and only there, every category set used by one node,
// class base scores for the trees of several classes) and throws
// std::invalid_argument "invalid vantrel model data: ..." naming the first
// fault found. Cost: linear in the size of the ensemble.
void check_loaded_model(const VantrelBase& model);

// Throws unless the entries of `edges` are finite and ascending; `what` names
// the list in the message.
void check_edges(const zolbin::Vector& edges, const std::string& what);

// Throws unless every entry of `columns` lies in 0 .. d-1.
void check_columns(const std::vector<int>& columns, int d, const std::string& what);

}  // namespace vantrel::model_checks
