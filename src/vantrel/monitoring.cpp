/*
 * Goes through the evaluation sets in order and throws at the first unusable one, naming it by its
 * zero-based position.
 */
#include "vantrel/monitoring.h"

#include <stdexcept>
#include <string>

namespace vantrel {

void check_evaluation_sets(const Monitoring& monitoring, Eigen::Index d) {
    for (std::size_t i = 0; i < monitoring.sets.size(); ++i) {
        const zolbin::Matrix& X = monitoring.sets[i];
        const std::string name = "evaluation set " + std::to_string(i);
        if (X.cols() != d) {
            throw std::invalid_argument(name + " has " + std::to_string(X.cols()) + " columns but X has " +
                                        std::to_string(d));
        }
        // Tests for infinity alone, because a general finiteness test would also reject NaN cells.
        if (X.array().isInf().any()) throw std::invalid_argument(name + " contains infinity");
    }
}

}  // namespace vantrel
