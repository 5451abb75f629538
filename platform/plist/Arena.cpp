/*
 * Takes the arena's blocks and gives them back: the current block is sealed before the next is
 * started, and whichever of seal or release brings a block's count to zero frees it.
 */
#include "Arena.h"

#include <new>

#include <sys/mman.h>

namespace rg::detail {

static_assert(PlistArena::kBlockSize / 8 < (std::size_t(1) << 30), "a block's count must stay below the bias");

void PlistArena::startBlock() {
    seal();
    void* memory = ::operator new(kBlockSize, std::align_val_t(kBlockSize));
    if (hugePages_) adviseHugePages(memory, kBlockSize);
    block_ = new (memory) Block{{kBias}};
    next_ = static_cast<char*>(memory) + kHeader;
    end_ = static_cast<char*>(memory) + kBlockSize;
    objects_ = 0;
}

void PlistArena::seal() noexcept {
    if (!block_) return;
    // With 5 objects allocated and 2 already released, the count goes from kBias - 2 to 3; with
    // all 5 released it equals unused, so no later release would come and the block is freed here.
    const std::uint32_t unused = kBias - objects_;
    if (block_->live.fetch_sub(unused, std::memory_order_acq_rel) == unused) {
        block_->~Block();
        ::operator delete(block_, std::align_val_t(kBlockSize));
    }
    block_ = nullptr;
    next_ = end_ = nullptr;
}

void PlistArena::release(const void* object) noexcept {
    // Blocks are aligned to their own size, so clearing the low 21 bits of an object's address
    // gives its block.
    auto* block = reinterpret_cast<Block*>(reinterpret_cast<std::uintptr_t>(object) & ~(kBlockSize - 1));
    if (block->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        block->~Block();
        ::operator delete(block, std::align_val_t(kBlockSize));
    }
}

void adviseHugePages(void* start, std::size_t size) noexcept {
    constexpr std::uintptr_t kHuge = PlistArena::kBlockSize;
    // Start rounds up and end rounds down, so neighbouring memory is not advised: 3 MiB starting
    // at 1 MiB gives only 2 to 4 MiB.
    const auto from = (reinterpret_cast<std::uintptr_t>(start) + kHuge - 1) & ~(kHuge - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(start) + size) & ~(kHuge - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace rg::detail
