// The file output on an unbuffered overlapped handle and a worker thread.
//
// The ring is split by offsets: the caller copies at putOffset into free
// space, the worker issues ready bytes from readOffset; `pending` (bytes in
// the ring not yet known to be on disk) is the one shared counter. The
// caller is woken when space frees up, the worker when a block is complete
// or a flush or stop is asked for. An error met on the worker is stored and
// raised at the caller's next call; from then on the output writes
// synchronously, after first writing what the ring still held, so that the
// file has no hole.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "record/async_file_writer.h"
#include "record/my_error.h"
#include "record/source/thread.h"

namespace {

const char kOpenError[] = "Unable to open file \"%s\" for write: %%s";
const char kIoError[] = "I/O error on file \"%s\": %%s";
const char kWriteError[] = "Write error occurred on file \"%s\": %%s";

constexpr uint32_t kRunning = 0, kFlushRequested = 1, kStopRequested = 2;

struct WriteRequest {
    OVERLAPPED overlapped;
    uint8_t inUse;
    uint8_t async;       // the write went pending
    uint32_t length;
    uint32_t ringOffset;  // where its bytes lie in the ring
    uint32_t done;        // bytes known written, when a write completed short
};

class COverlappedFileWriter : public IAsyncFileWriter, public CWorkerThread {
public:
    COverlappedFileWriter() = default;
    ~COverlappedFileWriter() override;

    void SetPreExtend(bool enable) override { preExtend = enable; }
    bool IsPreExtendEnabled() override { return preExtend; }
    void Open(const WCHAR* path, uint32_t blockCount, uint32_t blockSize) override;
    void Close() override;
    void QueueWrite(const void* data, uint32_t bytes) override;
    void Flush() override;
    void WriteAt(uint64_t position, const void* data, uint32_t bytes) override;
    bool SetSize(uint64_t size) override;
    void Truncate(uint64_t size) override;
    void CloseAtSize(uint64_t size) override;
    bool Rewind(uint64_t position) override;

private:
    void ThreadRun() override;
    void Issue(uint32_t n);
    void DrainRequests();
    void StopWorker();
    void QueueWriteSync(const void* data, uint32_t bytes);
    void RaiseStoredError(uint32_t copiedThisCall);
    void DeleteRequests();

    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE fastFile = INVALID_HANDLE_VALUE;
    uint32_t blockSize = 0;
    uint32_t blockCount = 0;
    uint32_t ringSize = 0;
    uint32_t sectorSize = 4096;
    std::atomic<uint32_t> state{kRunning};
    HANDLE spaceEvent = nullptr;
    HANDLE dataEvent = nullptr;
    uint32_t putOffset = 0;
    std::atomic<uint32_t> pending{0};
    uint64_t queuedEnd = 0;
    uint64_t diskPos = 0;
    std::atomic<bool> preExtend{false};
    MyVector<WriteRequest> requests;
    uint8_t* ring = nullptr;
    uint32_t ringAllocated = 0;
    std::atomic<MyError*> error{nullptr};
    MyString fileName;

    // The worker's own state.
    uint64_t allocated = 0;
    uint32_t inFlight = 0;
    uint32_t readOffset = 0;
    uint32_t issueIndex = 0;
    uint32_t completeIndex = 0;
};

COverlappedFileWriter::~COverlappedFileWriter() {
    Close();
    if (ring) VirtualFree(ring, 0, MEM_RELEASE);
    if (spaceEvent) CloseHandle(spaceEvent);
    if (dataEvent) CloseHandle(dataEvent);
    Join();
}

void COverlappedFileWriter::Open(const WCHAR* path, uint32_t count, uint32_t size) {
    fileName = WideToAnsi(path);
    file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw MyWin32Error(kOpenError, GetLastError(), fileName.c_str());

    blockSize = size;
    blockCount = count;
    ringSize = 0;
    putOffset = 0;
    pending = 0;
    state = kRunning;
    queuedEnd = 0;
    diskPos = 0;
    // The unbuffered path needs whole sectors per block and a ring that fits 32 bits;
    // other shapes write synchronously.
    const bool shapeOk = size && count && size % sectorSize == 0 && uint64_t(size) * count <= 0x80000000u;
    if (!shapeOk) return;
    ringSize = size * count;

    fastFile = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_NO_BUFFERING | FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (fastFile == INVALID_HANDLE_VALUE)
        fastFile = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (fastFile == INVALID_HANDLE_VALUE) return;

    try {
        if (!spaceEvent) spaceEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!dataEvent) dataEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!spaceEvent || !dataEvent) throw MyWin32Error(kIoError, GetLastError(), fileName.c_str());
        DeleteRequests();
        requests.assign(count, WriteRequest{});
        for (WriteRequest& r : requests) {
            r.overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (!r.overlapped.hEvent) throw MyWin32Error(kIoError, GetLastError(), fileName.c_str());
        }
        if (ringAllocated != ringSize) {
            if (ring) VirtualFree(ring, 0, MEM_RELEASE);
            ring = nullptr;
            ringAllocated = 0;
            ring = static_cast<uint8_t*>(VirtualAlloc(nullptr, ringSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
            if (!ring) throw MyMemoryError();
            ringAllocated = ringSize;
        }
    } catch (...) {
        CloseHandle(fastFile);
        fastFile = INVALID_HANDLE_VALUE;
        throw;
    }
    // Without a worker nothing would drain the ring: write synchronously instead.
    if (!Start()) {
        CloseHandle(fastFile);
        fastFile = INVALID_HANDLE_VALUE;
    }
}

void COverlappedFileWriter::QueueWriteSync(const void* data, uint32_t bytes) {
    if (data) {
        WriteAt(queuedEnd, data, bytes);
    } else {
        static const uint8_t zeros[2048] = {};
        for (uint32_t done = 0; done < bytes;) {
            uint32_t n = std::min<uint32_t>(bytes - done, sizeof zeros);
            WriteAt(queuedEnd + done, zeros, n);
            done += n;
        }
    }
    queuedEnd += bytes;
}

void COverlappedFileWriter::QueueWrite(const void* data, uint32_t bytes) {
    if (fastFile == INVALID_HANDLE_VALUE) {
        QueueWriteSync(data, bytes);
        return;
    }
    RaiseStoredError(0);
    const auto* src = static_cast<const uint8_t*>(data);
    uint32_t copied = 0;
    while (copied < bytes) {
        uint32_t n = std::min({ringSize - pending.load(), bytes - copied, ringSize - putOffset});
        if (n == 0) {
            WaitForSingleObject(spaceEvent, INFINITE);
            RaiseStoredError(copied);
            continue;
        }
        if (src)
            std::memcpy(ring + putOffset, src + copied, n);
        else
            std::memset(ring + putOffset, 0, n);
        const uint32_t before = putOffset;
        putOffset += n;
        if (putOffset == ringSize) putOffset = 0;
        pending.fetch_add(n);
        copied += n;
        if (before % blockSize + n >= blockSize) {
            SetEvent(dataEvent);
            RaiseStoredError(copied);
        }
    }
    queuedEnd += bytes;
}

// Takes a stored error, if any, and raises it on the caller's thread. Before
// that the output turns synchronous, writing first the ring bytes the worker
// had not written, except the copiedThisCall bytes the raising call had put
// there: that call then has taken nothing.
void COverlappedFileWriter::RaiseStoredError(uint32_t copiedThisCall) {
    std::unique_ptr<MyError> stored(error.exchange(nullptr));
    if (!stored) return;
    Join();
    CloseHandle(fastFile);
    fastFile = INVALID_HANDLE_VALUE;
    const uint32_t inRing = pending.exchange(0);
    const uint32_t unwritten = inRing - copiedThisCall;
    uint32_t from = (putOffset + ringSize - inRing) % ringSize;
    uint64_t at = queuedEnd - unwritten;
    putOffset = 0;
    for (uint32_t left = unwritten; left > 0;) {
        uint32_t n = std::min(left, ringSize - from);
        WriteAt(at, ring + from, n);
        at += n;
        left -= n;
        from = (from + n) % ringSize;
    }
    stored->Raise();
}

void COverlappedFileWriter::Flush() {
    if (fastFile == INVALID_HANDLE_VALUE) return;  // everything is written already
    const uint64_t end = queuedEnd;
    // Zeros that complete the last sector, so that every real byte lies in a whole sector.
    QueueWrite(nullptr, sectorSize - 1);
    state = kFlushRequested;
    SetEvent(dataEvent);
    Join();
    RaiseStoredError(0);
    if (fastFile != INVALID_HANDLE_VALUE) {
        CloseHandle(fastFile);
        fastFile = INVALID_HANDLE_VALUE;
    }
    queuedEnd = end;  // later appends continue at the real end, over the zeros
}

void COverlappedFileWriter::WriteAt(uint64_t position, const void* data, uint32_t bytes) {
    LARGE_INTEGER to;
    to.QuadPart = LONGLONG(position);
    if (!SetFilePointerEx(file, to, nullptr, FILE_BEGIN)) throw MyWin32Error(kIoError, GetLastError(), fileName.c_str());
    DWORD written = 0;
    BOOL ok = WriteFile(file, data, bytes, &written, nullptr);
    if (!ok || written < bytes)
        throw MyWin32Error(kWriteError, ok ? DWORD(ERROR_DISK_FULL) : GetLastError(), fileName.c_str());
}

bool COverlappedFileWriter::SetSize(uint64_t size) {
    LARGE_INTEGER to;
    to.QuadPart = LONGLONG(size);
    return SetFilePointerEx(file, to, nullptr, FILE_BEGIN) && SetEndOfFile(file);
}

void COverlappedFileWriter::Truncate(uint64_t size) {
    LARGE_INTEGER to;
    to.QuadPart = LONGLONG(size);
    if (!SetFilePointerEx(file, to, nullptr, FILE_BEGIN) || !SetEndOfFile(file))
        throw MyWin32Error(kIoError, GetLastError(), fileName.c_str());
}

bool COverlappedFileWriter::Rewind(uint64_t position) {
    if (position > queuedEnd) return false;
    if (position == queuedEnd) return true;
    if (fastFile != INVALID_HANDLE_VALUE) return false;
    queuedEnd = position;
    return true;
}

void COverlappedFileWriter::StopWorker() {
    if (!IsThreadStarted()) return;
    state = kStopRequested;
    SetEvent(dataEvent);
    Join();
}

void COverlappedFileWriter::Close() {
    StopWorker();
    delete error.exchange(nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (fastFile != INVALID_HANDLE_VALUE) CloseHandle(fastFile);
    file = fastFile = INVALID_HANDLE_VALUE;
    DeleteRequests();
}

void COverlappedFileWriter::CloseAtSize(uint64_t size) {
    StopWorker();
    if (file != INVALID_HANDLE_VALUE) {
        SetSize(size);
        Close();
    }
}

void COverlappedFileWriter::DeleteRequests() {
    for (WriteRequest& r : requests)
        if (r.overlapped.hEvent) CloseHandle(r.overlapped.hEvent);
    requests.clear();
}

// --- The worker ----------------------------------------------------------------

void COverlappedFileWriter::Issue(uint32_t n) {
    WriteRequest& r = requests[issueIndex];
    HANDLE event = r.overlapped.hEvent;
    std::memset(&r.overlapped, 0, sizeof r.overlapped);
    r.overlapped.hEvent = event;
    r.overlapped.u.s.Offset = DWORD(diskPos);
    r.overlapped.u.s.OffsetHigh = DWORD(diskPos >> 32);
    r.length = n;
    r.ringOffset = readOffset;
    r.done = 0;
    r.async = 0;
    if (!WriteFile(fastFile, ring + readOffset, n, nullptr, &r.overlapped)) {
        DWORD e = GetLastError();
        if (e != ERROR_IO_PENDING) throw MyWin32Error(kWriteError, e, fileName.c_str());
        r.async = 1;
    }
    r.inUse = 1;
    inFlight += n;
    readOffset += n;
    if (readOffset == ringSize) readOffset = 0;
    diskPos += n;
    if (++issueIndex == blockCount) issueIndex = 0;
}

void COverlappedFileWriter::ThreadRun() {
    try {
        LARGE_INTEGER size;
        if (!GetFileSizeEx(fastFile, &size)) throw MyWin32Error(kIoError, GetLastError(), fileName.c_str());
        allocated = uint64_t(size.QuadPart);
        inFlight = 0;
        readOffset = 0;
        issueIndex = 0;
        completeIndex = 0;
        for (;;) {
            // The state is read once, before the bytes ready: a flush asked for
            // after this look is seen at the next, so none of the bytes queued
            // before it is left behind.
            const uint32_t asked = state.load();
            if (asked == kStopRequested) break;
            const bool canIssue = !requests[issueIndex].inUse;
            const uint32_t ready = std::min(pending.load() - inFlight, ringSize - readOffset);
            if (canIssue && ready >= blockSize) {
                const uint32_t n = blockSize;
                if (preExtend && diskPos + n + ringSize > allocated) {
                    allocated = std::max(allocated + ringSize, diskPos + n + ringSize);
                    LARGE_INTEGER to;
                    to.QuadPart = LONGLONG(allocated);
                    if (!SetFilePointerEx(fastFile, to, nullptr, FILE_BEGIN) || !SetEndOfFile(fastFile))
                        preExtend = false;
                }
                Issue(n);
                continue;
            }
            if (canIssue && asked == kFlushRequested && ready >= sectorSize) {
                Issue(ready & ~(sectorSize - 1));
                continue;
            }
            // Complete requests, oldest first.
            bool completedAny = false;
            bool finished = false;
            for (;;) {
                WriteRequest& r = requests[completeIndex];
                if (!r.inUse) {
                    // Nothing in flight. A completion may have made bytes ready to issue:
                    // look again before a flush may end the worker.
                    if (completedAny) break;
                    if (asked == kFlushRequested) finished = true;
                    else WaitForSingleObject(dataEvent, INFINITE);
                    break;
                }
                if (r.async) {
                    HANDLE waits[2] = {r.overlapped.hEvent, dataEvent};
                    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) break;
                }
                DWORD written = 0;
                if (!GetOverlappedResult(fastFile, &r.overlapped, &written, TRUE))
                    throw MyWin32Error(kWriteError, GetLastError(), fileName.c_str());
                r.done += written;
                if (r.done < r.length) {
                    // A short write: write the rest from where it stopped.
                    if (written == 0) throw MyWin32Error(kWriteError, ERROR_WRITE_FAULT, fileName.c_str());
                    const uint64_t at = (uint64_t(r.overlapped.u.s.OffsetHigh) << 32 | r.overlapped.u.s.Offset) + written;
                    r.overlapped.u.s.Offset = DWORD(at);
                    r.overlapped.u.s.OffsetHigh = DWORD(at >> 32);
                    r.async = 0;
                    if (!WriteFile(fastFile, ring + r.ringOffset + r.done, r.length - r.done, nullptr, &r.overlapped)) {
                        DWORD e = GetLastError();
                        if (e != ERROR_IO_PENDING) throw MyWin32Error(kWriteError, e, fileName.c_str());
                        r.async = 1;
                    }
                    continue;
                }
                r.inUse = 0;
                if (++completeIndex == blockCount) completeIndex = 0;
                pending.fetch_sub(r.length);
                inFlight -= r.length;
                SetEvent(spaceEvent);
                completedAny = true;
            }
            if (finished) break;
        }
        DrainRequests();
    } catch (const MyError& e) {
        DrainRequests();
        delete error.exchange(e.Clone());
        SetEvent(spaceEvent);
    }
}

// Cancels what is still in flight and waits until every request has ended,
// so that no write reads the ring after the worker has gone.
void COverlappedFileWriter::DrainRequests() {
    bool any = false;
    for (const WriteRequest& r : requests) any = any || (r.inUse && r.async);
    if (any) {
        using CancelIoFn = BOOL(WINAPI*)(HANDLE);
        static CancelIoFn cancel = [] {
            HMODULE kernel = LoadLibraryW(u"kernel32.dll");
            return kernel ? reinterpret_cast<CancelIoFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "CancelIo")))
                          : nullptr;
        }();
        if (cancel) cancel(fastFile);
    }
    for (WriteRequest& r : requests) {
        if (r.inUse && r.async) {
            DWORD written;
            GetOverlappedResult(fastFile, &r.overlapped, &written, TRUE);
        }
        r.inUse = 0;
    }
}

}  // namespace

IAsyncFileWriter* CreateAsyncFileWriter() { return new COverlappedFileWriter(); }
