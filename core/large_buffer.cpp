#include "core/large_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

namespace large_buffer {

namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20;

// Kept just below the memory handed out: the whole mapping to unmap.
struct Mapping {
    void* base;
    std::size_t length;
};

}  // namespace

void* allocate(std::size_t bytes) {
    unsigned k = inject::failing_allocation.load(std::memory_order_relaxed);
    while (k > 0 && !inject::failing_allocation.compare_exchange_weak(k, k - 1, std::memory_order_relaxed)) {
    }
    if (k == 1) return nullptr;
    const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    // One huge page more than asked: room to align, and for the record of
    // the mapping below the aligned start.
    if (rounded < bytes || rounded == 0 || rounded > SIZE_MAX - kHuge) return nullptr;
    const std::size_t length = rounded + kHuge;
    void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(base);
    const std::uintptr_t data = (start + sizeof(Mapping) + kHuge - 1) / kHuge * kHuge;
    const Mapping mapping{base, length};
    std::memcpy(reinterpret_cast<void*>(data - sizeof(Mapping)), &mapping, sizeof mapping);
    ::madvise(reinterpret_cast<void*>(data), rounded, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(data);
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    Mapping mapping;
    std::memcpy(&mapping, static_cast<char*>(p) - sizeof(Mapping), sizeof mapping);
    ::munmap(mapping.base, mapping.length);
}

}  // namespace large_buffer
