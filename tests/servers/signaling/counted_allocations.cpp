#include "counted_allocations.hpp"

#include <cstdlib>
#include <new>

namespace brivel::test {
namespace {

thread_local bool counting = false;
thread_local std::size_t counted = 0;

void* allocate(std::size_t size) noexcept {
    if (counting) counted += size;
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

CountedAllocations::CountedAllocations() {
    counted = 0;
    counting = true;
}

CountedAllocations::~CountedAllocations() {
    counting = false;
}

std::size_t CountedAllocations::bytes() const {
    return counted;
}

}  // namespace brivel::test

// The forms that allocate and free single objects, the ones the standard containers use; the array and aligned
// forms keep their own pairs.
void* operator new(std::size_t size) {
    if (void* memory = brivel::test::allocate(size)) return memory;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return brivel::test::allocate(size);
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
