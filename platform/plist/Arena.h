// Memory for the objects of one parsed document: taken from large blocks by
// bumping a pointer instead of one heap allocation each, and given back a
// block at a time. Each block counts the objects that live in it and is freed
// with the last of them, so a value kept from a document keeps only the
// blocks that hold it, and values stay free to outlive the parse.
#pragma once

#include <RGSupport/PlistValue.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace rg::detail {

class PlistArena {
public:
    // One huge page: a block costs one page fault, not 512 (where the
    // system gives huge pages to those who ask).
    static constexpr std::size_t kBlockSize = std::size_t(1) << 21;
    // Larger objects get a heap allocation of their own.
    static constexpr std::size_t kLargest = std::size_t(1) << 16;
    // Below this, a document's objects go to the heap one by one, as a
    // block would cost more than the document.
    static constexpr std::size_t kSmallestDocument = std::size_t(1) << 20;

    PlistArena() = default;
    // About what the document's values will take; until this is called, and
    // for a small document, every object gets a heap allocation of its own.
    void expect(std::size_t bytes) noexcept { enabled_ = bytes >= kSmallestDocument; }
    // Blocks of small pages only: for an arena beside others for one
    // document, whose last block, partly used, would otherwise hold a whole
    // huge page.
    void useSmallPages() noexcept { hugePages_ = false; }
    PlistArena(const PlistArena&) = delete;
    PlistArena& operator=(const PlistArena&) = delete;
    // The blocks are then owned by the objects in them alone.
    ~PlistArena() { seal(); }

    // Room for an object of size bytes (8-byte aligned), or nullptr when it
    // is too large for a block: the caller then allocates it on the heap.
    void* allocate(std::size_t size) {
        size = (size + 7) & ~std::size_t(7);
        if (!enabled_ || size > kLargest) return nullptr;
        if (static_cast<std::size_t>(end_ - next_) < size) startBlock();
        void* room = next_;
        next_ += size;
        ++objects_;
        return room;
    }

    // Called as an object in a block is destroyed (its destructor has run).
    static void release(const void* object) noexcept;

private:
    struct Block {
        std::atomic<std::uint32_t> live;
    };
    // Objects count against their block only once it is sealed: until then
    // its count holds this bias, so releases during the parse never free it.
    static constexpr std::uint32_t kBias = std::uint32_t(1) << 30;
    static constexpr std::size_t kHeader = 64;

    void startBlock();
    void seal() noexcept;

    bool enabled_ = false;
    bool hugePages_ = true;
    Block* block_ = nullptr;
    char* next_ = nullptr;
    char* end_ = nullptr;
    std::uint32_t objects_ = 0;  // allocated in block_ so far
};

// Asks for huge pages for the whole 2 MiB pages inside [start, start + size)
// of a large buffer that is about to be filled: far fewer page faults. A
// hint only; a small buffer is left alone.
void adviseHugePages(void* start, std::size_t size) noexcept;

}  // namespace rg::detail
