// Global memory: a movable block is a handle to heap memory that can grow
// while it is not locked.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "win/windows.h"

namespace {

// Offers the Windows global heap calls on top of calloc, realloc and free. A handle is the address
// of a small record that holds the data pointer, the requested size and a lock count. Allocation
// enters the record in a shared set, and the other calls look a handle up there before they touch
// it, all under one mutex. Callers lock a handle to reach its bytes and unlock it before resizing,
// since resizing may move them.
struct Block {
    void* bytes = nullptr;
    SIZE_T size = 0;
    LONG locks = 0;
};

std::mutex g_mutex;
std::set<Block*>& Blocks() {
    // Allocated once and never destroyed, so the set still exists for calls made while the process
    // exits.
    static auto* blocks = new std::set<Block*>;
    return *blocks;
}

// The block of a live handle, or NULL (the lock is held).
Block* Find(HGLOBAL memory) {
    auto* b = static_cast<Block*>(memory);
    return Blocks().count(b) ? b : nullptr;
}

}  // namespace

extern "C" {

HGLOBAL WINAPI GlobalAlloc(UINT flags, SIZE_T bytes) {
    // Fixed blocks (whose handle is the memory itself) are not offered.
    if (!(flags & GMEM_MOVEABLE) || (flags & ~UINT(GMEM_MOVEABLE | GMEM_ZEROINIT))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* b = new Block;
    b->bytes = std::calloc(bytes ? bytes : 1, 1);
    if (!b->bytes) {
        delete b;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    b->size = bytes;
    std::lock_guard<std::mutex> lock(g_mutex);
    Blocks().insert(b);
    return b;
}

HGLOBAL WINAPI GlobalReAlloc(HGLOBAL memory, SIZE_T bytes, UINT flags) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Block* b = Find(memory);
    if (!b || b->locks) {
        SetLastError(b ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void* grown = std::realloc(b->bytes, bytes ? bytes : 1);
    // A failed realloc leaves the old memory in place, so the handle keeps its bytes and size.
    if (!grown) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Must run before the size is overwritten: growing from 10 to 16 bytes clears bytes 10 to 15.
    if ((flags & GMEM_ZEROINIT) && bytes > b->size) std::memset(static_cast<char*>(grown) + b->size, 0, bytes - b->size);
    b->bytes = grown;
    b->size = bytes;
    return b;
}

HGLOBAL WINAPI GlobalFree(HGLOBAL memory) {
    if (!memory) return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    Block* b = Find(memory);
    if (!b) {
        SetLastError(ERROR_INVALID_HANDLE);
        return memory;
    }
    Blocks().erase(b);
    std::free(b->bytes);
    delete b;
    return nullptr;
}

LPVOID WINAPI GlobalLock(HGLOBAL memory) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Block* b = Find(memory);
    if (!b) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ++b->locks;
    return b->bytes;
}

BOOL WINAPI GlobalUnlock(HGLOBAL memory) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Block* b = Find(memory);
    if (!b || b->locks == 0) return FALSE;
    // TRUE while locks remain: after two locks the first unlock returns TRUE, the second FALSE.
    return --b->locks > 0;
}

SIZE_T WINAPI GlobalSize(HGLOBAL memory) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Block* b = Find(memory);
    return b ? b->size : 0;
}

}  // extern "C"
