// Counts the bytes this thread allocates with `new` while a `CountedAllocations` lives, so that a test can tell
// whether an operation copies what it was not asked to touch. The test program's `operator new` and `operator
// delete` are replaced for this (counted_allocations.cpp); they allocate with malloc as ever.
#pragma once

#include <cstddef>

namespace brivel::test {

class CountedAllocations {
public:
    CountedAllocations();
    ~CountedAllocations();
    CountedAllocations(const CountedAllocations&) = delete;
    CountedAllocations& operator=(const CountedAllocations&) = delete;

    // Bytes allocated on this thread since construction.
    std::size_t bytes() const;
};

}  // namespace brivel::test
