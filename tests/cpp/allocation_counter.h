// Bytes a test binary holds from operator new, and the most it held since a
// given moment, so a test can bound what a call allocates. Linking
// allocation_counter.cpp into a test binary replaces its global operator new
// and delete; memory that Eigen allocates itself (with malloc) is not counted.
#pragma once

#include <cstddef>

namespace vantrel::testing {

// Peak of the bytes held from operator new while an instance lives, above
// what was held when it was created. One at a time.
class AllocationPeak {
public:
    AllocationPeak();
    AllocationPeak(const AllocationPeak&) = delete;
    AllocationPeak& operator=(const AllocationPeak&) = delete;

    [[nodiscard]] std::size_t bytes() const;

private:
    std::size_t start_;
};

}  // namespace vantrel::testing
