// File services on POSIX files.
//
// A handle is an open file descriptor. FILE_FLAG_NO_BUFFERING opens with
// O_DIRECT (and enforces the 4096-byte alignment of position, length and
// memory that unbuffered writes need), FILE_FLAG_WRITE_THROUGH with O_DSYNC.
// Overlapped writes run in order on one I/O thread per handle and complete
// by setting the request's event. Growing a file reserves its space with
// fallocate (ftruncate where the file system cannot), so a full disk shows
// up when the file is grown. errno values become Win32 error codes.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sim/control.h"
#include "sim/file_control.h"
#include "win/kernel_internal.h"
#include "win/process.h"
#include "win/windows.h"

namespace {

// Maps Win32-style calls onto POSIX ones. A handle is the address of a FileObject, which Lookup
// turns back into a shared pointer. Synchronous and queued writes meet in WriteAtOffset, where
// alignment and the simulated size limit are enforced. A queued write goes from WriteFile through
// the file's deque to IoThread and ends in Complete, or in FinishCancelled when it is dropped.
// g_filesMutex guards the handle table and g_ioMutex the queues; Complete and FinishCancelled lock
// g_ioMutex themselves, so they must be called without it. Volume queries, message texts, memory
// and thread start stand apart from this path.
constexpr uint64_t kSector = 4096;

// `creating` changes the meaning of ENOENT: an open that may create the file can only miss a
// directory on the way, so it reports the path, not the file, as not found. Values without a case
// become ERROR_GEN_FAILURE.
DWORD Win32FromErrno(int e, bool creating = false) {
    switch (e) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return creating ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EIO: return ERROR_IO_DEVICE;
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    default: return ERROR_GEN_FAILURE;
    }
}

// Lets a BOOL function set the error and return FALSE in one statement; errno must be translated
// before it is passed in.
BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Passing -1 makes the conversion count the terminator: one ASCII letter gives n = 2, and the
// final resize leaves a string of length 1. Null and failed conversions give an empty string.
std::string Utf8(LPCWSTR s) {
    if (!s) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
    out.resize(size_t(n - 1));
    return out;
}

std::u16string Utf16(const std::string& s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    if (n <= 0) return {};
    std::u16string out(size_t(n), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(), n);
    out.resize(size_t(n - 1));
    return out;
}

// Copies `s` with its terminator into a buffer of `chars`; false when it does not fit.
bool CopyOut(const std::u16string& s, LPWSTR buffer, DWORD chars) {
    // The + 1 is the terminator, so a 4-character string needs chars >= 5. A null buffer counts as
    // not fitting, which lets GetFullPathNameW answer a size query.
    if (!buffer || s.size() + 1 > chars) return false;
    std::memcpy(buffer, s.c_str(), (s.size() + 1) * sizeof(char16_t));
    return true;
}

// --- Test controls -------------------------------------------------------------

std::atomic<uint64_t> g_sizeLimit{0};
// Counts accepted submissions, not finished writes, and is not reset in this code.
std::atomic<uint64_t> g_overlappedWrites{0};

std::mutex g_volumeMutex;
std::vector<std::pair<std::string, std::string>> g_fakeVolumes;  // directory (no trailing '/'), file system

// Stops at one character so that the root "/" survives.
std::string WithoutTrailingSlash(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// The fake volume holding `full`, if any: the longest matching directory.
const std::pair<std::string, std::string>* FakeVolumeLocked(const std::string& full) {
    // Points into g_fakeVolumes, so the result may be used only while g_volumeMutex is held; a
    // later mount can move the elements.
    const std::pair<std::string, std::string>* best = nullptr;
    for (auto& v : g_fakeVolumes) {
        const std::string& d = v.first;
        // The character after the prefix must be a slash: "/mnt/a" holds "/mnt/a/x" but not
        // "/mnt/ab". Reading full[d.size()] stays in range because an equal prefix with full != d
        // means that full is longer.
        bool below = full == d || (full.compare(0, d.size(), d) == 0 && (d == "/" || full[d.size()] == '/'));
        if (below && (!best || d.size() > best->first.size())) best = &v;
    }
    return best;
}

// --- Files -----------------------------------------------------------------------

struct IoRequest {
    // The request borrows both the OVERLAPPED and the data; neither is copied, so the caller must
    // keep them alive and unchanged until completion.
    LPOVERLAPPED overlapped;
    const uint8_t* data;
    DWORD bytes;
    uint64_t offset;
    bool fail;   // complete with ERROR_DISK_FULL, nothing written
    bool short_; // write only the first half
};

struct FileObject {
    int fd = -1;
    bool overlapped = false;
    // Stays true even after WriteAtOffset drops O_DIRECT, so the alignment rule still holds for
    // the handle.
    bool noBuffering = false;
    std::mutex pointerMutex;
    uint64_t pointer = 0;  // guarded by pointerMutex
    // Overlapped writes, guarded by g_ioMutex.
    std::deque<IoRequest> queue;
    bool running = false;  // a request is being written
    // Set once by CloseFileHandle, under g_ioMutex; it ends IoThread when the queue is empty.
    bool stop = false;
    // Started by the first overlapped write, so it may not be joinable when the file is closed.
    std::thread thread;
};

std::mutex g_filesMutex;
// Keyed by the handle value. The table's reference keeps an open file alive, and erasing the entry
// makes the handle invalid for later calls.
std::unordered_map<void*, std::shared_ptr<FileObject>> g_files;

std::mutex g_ioMutex;
// Shared by the I/O threads of all files and by callers of GetOverlappedResult. Wake-ups use
// notify_all because a single one could reach a waiter whose condition is still false.
std::condition_variable g_ioChanged;
bool g_hold = false;

// Returns a counted reference, so the object outlives a close that happens while the caller is
// still using it. Unknown handles give null.
std::shared_ptr<FileObject> Lookup(HANDLE h) {
    std::lock_guard<std::mutex> lock(g_filesMutex);
    auto it = g_files.find(h);
    return it == g_files.end() ? nullptr : it->second;
}

// Writes `bytes` at `offset`; returns the Win32 result and the bytes written.
DWORD WriteAtOffset(FileObject& f, const uint8_t* data, DWORD bytes, uint64_t offset, DWORD* written) {
    *written = 0;
    // Checks all three values, so 512 bytes at offset 4096 are refused even though the offset is
    // aligned. This comes before the size limit, and nothing is written.
    if (f.noBuffering && (offset % kSector || bytes % kSector || reinterpret_cast<uintptr_t>(data) % kSector))
        return ERROR_INVALID_PARAMETER;
    DWORD allowed = bytes;
    DWORD result = ERROR_SUCCESS;
    // A limit of 0 means none. With a limit of 10000, a 4096-byte write at 8192 would end at
    // 12288, so 1808 bytes are written and the result is ERROR_DISK_FULL, like a disk filling up
    // midway.
    if (uint64_t limit = g_sizeLimit.load()) {
        if (offset + bytes > limit) {
            allowed = offset >= limit ? 0 : DWORD(limit - offset);
            result = ERROR_DISK_FULL;
        }
    }
    DWORD done = 0;
    // pwrite may write less than asked, so the loop goes on from `done`. An interrupted call is
    // repeated without counting as progress.
    while (done < allowed) {
        ssize_t n = pwrite(f.fd, data + done, allowed - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EINVAL && f.noBuffering) {
            // The file system takes no direct I/O: write through the cache from here on.
            int flags = fcntl(f.fd, F_GETFL);
            // Retries only if O_DIRECT was still set and has now been cleared. A second EINVAL
            // finds the flag gone and is reported, so this cannot loop forever.
            if (flags >= 0 && (flags & O_DIRECT) && fcntl(f.fd, F_SETFL, flags & ~O_DIRECT) == 0) continue;
        }
        // Zero bytes written would repeat endlessly, so it is treated as a full disk. `written`
        // still reports the part that got through before the failure.
        if (n <= 0) {
            *written = done;
            return n == 0 ? ERROR_DISK_FULL : Win32FromErrno(errno);
        }
        done += DWORD(n);
    }
    *written = done;
    return result;
}

void Complete(LPOVERLAPPED ov, DWORD result, DWORD bytes) {
    // The count is stored before the status. A reader that sees a status other than STATUS_PENDING
    // with acquire order therefore also sees the right byte count.
    __atomic_store_n(&ov->InternalHigh, ULONG_PTR(bytes), __ATOMIC_RELEASE);
    __atomic_store_n(&ov->Internal, ULONG_PTR(result), __ATOMIC_RELEASE);
    if (ov->hEvent) SetEvent(ov->hEvent);
    // Taking the mutex after the status store closes a gap: a waiter in GetOverlappedResult that
    // has just read STATUS_PENDING is either already asleep, and is woken, or has not yet checked.
    std::lock_guard<std::mutex> lock(g_ioMutex);
    g_ioChanged.notify_all();
}

// Works on a raw pointer; that holds because CloseFileHandle joins this thread before it releases
// its own reference to the file.
void IoThread(FileObject* f) {
    std::unique_lock<std::mutex> lock(g_ioMutex);
    for (;;) {
        // `stop` overrides g_hold, so a file can be closed while writes are being held back.
        g_ioChanged.wait(lock, [f] { return f->stop || (!f->queue.empty() && !g_hold); });
        if (f->queue.empty()) return;  // stopping, nothing left
        IoRequest r = f->queue.front();
        f->queue.pop_front();
        f->running = true;
        // The write runs unlocked so that other files, new submissions and cancels are not blocked
        // by the disk. Complete also needs the mutex free, since it locks it itself.
        lock.unlock();
        DWORD written = 0, result = ERROR_SUCCESS;
        if (r.fail) {
            result = ERROR_DISK_FULL;
        } else {
            // Halves the length and rounds down to a sector: 12288 becomes 6144 and then 4096,
            // while 4096 becomes 0. The request then ends with ERROR_SUCCESS and a short count, so
            // the caller must compare the counts.
            DWORD bytes = r.short_ ? DWORD((r.bytes / 2) & ~(kSector - 1)) : r.bytes;
            result = WriteAtOffset(*f, r.data, bytes, r.offset, &written);
        }
        Complete(r.overlapped, result, written);
        lock.lock();
        f->running = false;
        g_ioChanged.notify_all();
    }
}

// Completes every queued request of `f` as cancelled; the one being written finishes.
void CancelQueuedLocked(FileObject& f, std::vector<LPOVERLAPPED>& cancelled) {
    // Only collects the requests, and g_ioMutex must be held. The caller passes the list to
    // FinishCancelled after unlocking, because that function takes the same mutex.
    for (auto& r : f.queue) cancelled.push_back(r.overlapped);
    f.queue.clear();
}

void FinishCancelled(const std::vector<LPOVERLAPPED>& cancelled) {
    for (LPOVERLAPPED ov : cancelled) {
        // Uses the same order as Complete: count, status, event, then the wake-up under the mutex.
        __atomic_store_n(&ov->InternalHigh, ULONG_PTR(0), __ATOMIC_RELEASE);
        __atomic_store_n(&ov->Internal, ULONG_PTR(ERROR_OPERATION_ABORTED), __ATOMIC_RELEASE);
        if (ov->hEvent) SetEvent(ov->hEvent);
    }
    std::lock_guard<std::mutex> lock(g_ioMutex);
    g_ioChanged.notify_all();
}

// CreateFileW calls this before its own checks, so CancelIo is registered even when that first
// open fails; call_once keeps it to one registration.
void RegisterKernel32() {
    static std::once_flag once;
    std::call_once(once, [] {
        vuv::sim::RegisterModule(u"kernel32.dll", {{"CancelIo", reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&CancelIo))}});
    });
}

// Lexically normalised absolute form of `path`.
std::string FullPath(const std::string& path) {
    std::string in = path;
    if (in.empty() || in[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return path;
        in = std::string(cwd) + "/" + in;
    }
    std::vector<std::string> parts;
    size_t i = 0;
    // With <= the last part is handled too; after it, i is in.size() + 1 and the loop ends. Empty
    // parts from double slashes are skipped.
    while (i <= in.size()) {
        size_t j = in.find('/', i);
        if (j == std::string::npos) j = in.size();
        std::string part = in.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (auto& p : parts) out += "/" + p;
    if (out.empty()) out = "/";
    if (in.back() == '/' && out != "/") out += "/";
    return out;
}

// Mount point holding `full` (an absolute path), found by walking up to where the device changes.
std::string MountPoint(const std::string& full) {
    std::string cur = WithoutTrailingSlash(full);
    struct stat st;
    // The path may name a file that does not exist yet, so it is shortened until stat succeeds.
    // `st` then holds the device that the second loop compares with.
    while (stat(cur.c_str(), &st) != 0) {  // nearest existing ancestor
        if (cur == "/") return "/";
        size_t slash = cur.find_last_of('/');
        cur = slash == 0 ? "/" : cur.substr(0, slash);
    }
    while (cur != "/") {
        size_t slash = cur.find_last_of('/');
        std::string parent = slash == 0 ? "/" : cur.substr(0, slash);
        struct stat pst;
        // A parent on another device, or one that cannot be read, means `cur` is the top directory
        // of this file system.
        if (stat(parent.c_str(), &pst) != 0 || pst.st_dev != st.st_dev) break;
        cur = parent;
    }
    return cur;
}

const char* FileSystemName(long type) {
    // The mask keeps the low 32 bits, so a magic number with its top bit set still matches where
    // `long` is 32 bits and sign-extends.
    switch (static_cast<unsigned long>(type) & 0xFFFFFFFFul) {
    case MSDOS_SUPER_MAGIC: return "FAT32";
    case 0x2011BAB0ul: return "exFAT";
    case 0x7366746Eul: return "NTFS";
    case EXT4_SUPER_MAGIC: return "ext4";
    case TMPFS_MAGIC: return "tmpfs";
    case BTRFS_SUPER_MAGIC: return "btrfs";
    case XFS_SUPER_MAGIC: return "xfs";
    case OVERLAYFS_SUPER_MAGIC: return "overlay";
    case FUSE_SUPER_MAGIC: return "fuseblk";
    default: return "unknown";
    }
}

struct MessageText {
    DWORD code;
    const char* text;
};
// Searched in order by FormatMessageA, which adds the line end itself, so the texts must not carry
// one.
const MessageText kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_HANDLE_DISK_FULL, "The disk is full."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_NEGATIVE_SEEK, "An attempt was made to move the file pointer before the beginning of the file."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_FILE_TOO_LARGE, "The file size exceeds the limit allowed and cannot be saved."},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application request."},
    {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error."},
};

std::mutex g_memoryMutex;
// Remembers each mapping's length by its base address: munmap needs the length, while VirtualFree
// is called with size 0.
std::map<void*, size_t> g_committed;

struct ThreadStart {
    unsigned(WINAPI* start)(void*);
    void* argument;
};

// Takes ownership of the heap block, copying and freeing it before the thread function runs, so
// nothing leaks if that function ends the thread without returning.
DWORD WINAPI ThreadTrampoline(LPVOID p) {
    ThreadStart s = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    return s.start(s.argument);
}

}  // namespace

namespace vuv::platform {
// Returns false, touching nothing, when `h` is not in the file table; a second close of the same
// handle ends there too.
bool CloseFileHandle(void* h) {
    std::shared_ptr<FileObject> f;
    {
        std::lock_guard<std::mutex> lock(g_filesMutex);
        auto it = g_files.find(h);
        if (it == g_files.end()) return false;
        f = it->second;
        // Removing the entry first makes new calls on this handle fail while the rest is shut
        // down.
        g_files.erase(it);
    }
    std::vector<LPOVERLAPPED> cancelled;
    {
        std::lock_guard<std::mutex> lock(g_ioMutex);
        CancelQueuedLocked(*f, cancelled);
        // Set in the same locked section that empties the queue, so the thread wakes to find
        // nothing left and returns.
        f->stop = true;
        g_ioChanged.notify_all();
    }
    FinishCancelled(cancelled);
    // Joined without g_ioMutex, which the thread needs to finish its current write, and before
    // close(), because that write still uses the descriptor.
    if (f->thread.joinable()) f->thread.join();
    close(f->fd);
    return true;
}
}  // namespace vuv::platform

namespace vuv::sim {

void MountFakeVolume(const std::string& directory, const std::string& fileSystem) {
    std::lock_guard<std::mutex> lock(g_volumeMutex);
    // Stored in the same normalised form that the volume queries build, so that plain string
    // comparison is enough.
    g_fakeVolumes.emplace_back(WithoutTrailingSlash(FullPath(directory)), fileSystem);
}

void ClearFakeVolumes() {
    std::lock_guard<std::mutex> lock(g_volumeMutex);
    g_fakeVolumes.clear();
}

// Applies to later writes and to growth through SetEndOfFile; 0 lifts the limit.
void LimitFileSize(uint64_t bytes) { g_sizeLimit = bytes; }

// Holds back queued requests of all files; a write already running carries on. The notification
// lets waiting threads start when the hold ends.
void HoldOverlappedWrites(bool hold) {
    std::lock_guard<std::mutex> lock(g_ioMutex);
    g_hold = hold;
    g_ioChanged.notify_all();
}

uint64_t OverlappedWriteCount() { return g_overlappedWrites.load(); }

}  // namespace vuv::sim

extern "C" {

HANDLE WINAPI CreateFileW(LPCWSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags,
                          HANDLE) {
    RegisterKernel32();
    if (!path || !path[0]) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Simulated failures are decided before open(), so they neither create nor truncate a file.
    if (vuv::sim::Fault("CreateFile")) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (((flags & FILE_FLAG_NO_BUFFERING) && vuv::sim::Fault("CreateFile.NoBuffering")) ||
        ((flags & FILE_FLAG_WRITE_THROUGH) && vuv::sim::Fault("CreateFile.WriteThrough"))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Without GENERIC_WRITE the file is opened read-only, even if no access was requested.
    int mode = (access & GENERIC_READ) && (access & GENERIC_WRITE) ? O_RDWR
               : (access & GENERIC_WRITE)                          ? O_WRONLY
                                                                   : O_RDONLY;
    int o = mode | O_CLOEXEC;
    switch (disposition) {
    case CREATE_NEW: o |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: o |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: o |= O_CREAT; break;
    case TRUNCATE_EXISTING: o |= O_TRUNC; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }
    if (flags & FILE_FLAG_NO_BUFFERING) o |= O_DIRECT;
    if (flags & FILE_FLAG_WRITE_THROUGH) o |= O_DSYNC;
    const std::string name = Utf8(path);
    struct stat before;
    // Must run before open(): O_CREAT does not tell whether the file was there, and the last-error
    // value below depends on it.
    const bool existed = stat(name.c_str(), &before) == 0;
    int fd = open(name.c_str(), o, 0666);
    if (fd < 0) {
        SetLastError(Win32FromErrno(errno, (o & O_CREAT) != 0));
        return INVALID_HANDLE_VALUE;
    }
    auto f = std::make_shared<FileObject>();
    f->fd = fd;
    f->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    f->noBuffering = (flags & FILE_FLAG_NO_BUFFERING) != 0;
    {
        std::lock_guard<std::mutex> lock(g_filesMutex);
        g_files[f.get()] = f;
    }
    // A successful open also sets the last error: ERROR_ALREADY_EXISTS tells callers of
    // OPEN_ALWAYS and CREATE_ALWAYS that they got an existing file.
    SetLastError(existed && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                         : ERROR_SUCCESS);
    return f.get();
}

BOOL WINAPI WriteFile(HANDLE h, LPCVOID data, DWORD bytes, LPDWORD written, LPOVERLAPPED ov) {
    auto f = Lookup(h);
    if (!f) return Fail(ERROR_INVALID_HANDLE);
    if (written) *written = 0;
    if (!data && bytes) return Fail(ERROR_INVALID_PARAMETER);
    const auto* p = static_cast<const uint8_t*>(data);
    if (f->overlapped) {
        if (!ov) return Fail(ERROR_INVALID_PARAMETER);
        ++g_overlappedWrites;
        // Both faults are asked for at submission, in the caller's thread, so they follow
        // submission order and not the timing of the I/O thread. The offset joins two halves:
        // OffsetHigh 1 and Offset 4096 give 4294971392.
        IoRequest r{ov, p, bytes, uint64_t(ov->u.s.Offset) | (uint64_t(ov->u.s.OffsetHigh) << 32),
                    vuv::sim::Fault("WriteFile.Overlapped"), vuv::sim::Fault("WriteFile.Short")};
        // The event and status are prepared before the request is queued. Done later, they could
        // overwrite a completion that had already happened, and a waiter would never wake.
        if (ov->hEvent) ResetEvent(ov->hEvent);
        __atomic_store_n(&ov->InternalHigh, ULONG_PTR(0), __ATOMIC_RELEASE);
        __atomic_store_n(&ov->Internal, ULONG_PTR(STATUS_PENDING), __ATOMIC_RELEASE);
        {
            std::lock_guard<std::mutex> lock(g_ioMutex);
            // Checked under g_ioMutex, so two first writes cannot both start a thread. The new
            // thread blocks on that mutex until the request is in the queue.
            if (!f->thread.joinable()) f->thread = std::thread(IoThread, f.get());
            f->queue.push_back(r);
            g_ioChanged.notify_all();
        }
        // A queued write returns FALSE with ERROR_IO_PENDING; callers must treat that as accepted
        // and not as failed.
        return Fail(ERROR_IO_PENDING);
    }
    if (vuv::sim::Fault("WriteFile")) return Fail(ERROR_DISK_FULL);
    // Held across the whole write, so two threads using the file pointer cannot write to the same
    // position.
    std::lock_guard<std::mutex> lock(f->pointerMutex);
    uint64_t at = ov ? uint64_t(ov->u.s.Offset) | (uint64_t(ov->u.s.OffsetHigh) << 32) : f->pointer;
    DWORD done = 0;
    DWORD result = WriteAtOffset(*f, p, bytes, at, &done);
    // Moves by what was really written, even on failure. With an OVERLAPPED on a synchronous
    // handle, the pointer continues from that offset.
    f->pointer = at + done;
    if (written) *written = done;
    if (ov) {
        ov->Internal = result;
        ov->InternalHigh = done;
    }
    return result == ERROR_SUCCESS ? TRUE : Fail(result);
}

BOOL WINAPI ReadFile(HANDLE h, LPVOID data, DWORD bytes, LPDWORD read, LPOVERLAPPED) {
    auto f = Lookup(h);
    if (!f) return Fail(ERROR_INVALID_HANDLE);
    if (f->overlapped) return Fail(ERROR_NOT_SUPPORTED);
    std::lock_guard<std::mutex> lock(f->pointerMutex);
    ssize_t n;
    do n = pread(f->fd, data, bytes, off_t(f->pointer));
    while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(Win32FromErrno(errno));
    // At the end of the file pread returns 0, so the call succeeds with a count of 0 and the
    // pointer stays put.
    f->pointer += uint64_t(n);
    if (read) *read = DWORD(n);
    return TRUE;
}

BOOL WINAPI GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait) {
    auto f = Lookup(h);
    if (!f || !ov) return Fail(f ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    auto status = [ov] { return __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE); };
    if (status() == STATUS_PENDING) {
        if (!wait) return Fail(ERROR_IO_INCOMPLETE);
        if (ov->hEvent) WaitForSingleObject(ov->hEvent, INFINITE);
        std::unique_lock<std::mutex> lock(g_ioMutex);
        // Needed even after the event wait: hEvent may be null, or shared with another request
        // that finished first. The status itself decides.
        g_ioChanged.wait(lock, [&] { return status() != STATUS_PENDING; });
    }
    // Filled in for failed requests as well, so a partial write can be measured.
    if (transferred) *transferred = DWORD(__atomic_load_n(&ov->InternalHigh, __ATOMIC_ACQUIRE));
    DWORD result = DWORD(status());
    return result == ERROR_SUCCESS ? TRUE : Fail(result);
}

// Drops requests that are still queued; one already being written finishes with its own result. An
// empty queue is also a success.
BOOL WINAPI CancelIo(HANDLE h) {
    auto f = Lookup(h);
    if (!f) return Fail(ERROR_INVALID_HANDLE);
    std::vector<LPOVERLAPPED> cancelled;
    {
        std::lock_guard<std::mutex> lock(g_ioMutex);
        CancelQueuedLocked(*f, cancelled);
        g_ioChanged.notify_all();
    }
    FinishCancelled(cancelled);
    return TRUE;
}

BOOL WINAPI SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD method) {
    auto f = Lookup(h);
    if (!f) return Fail(ERROR_INVALID_HANDLE);
    if (vuv::sim::Fault("SetFilePointer")) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(f->pointerMutex);
    int64_t base = 0;
    if (method == FILE_CURRENT) {
        base = int64_t(f->pointer);
    } else if (method == FILE_END) {
        struct stat st;
        if (fstat(f->fd, &st) != 0) return Fail(Win32FromErrno(errno));
        base = st.st_size;
    } else if (method != FILE_BEGIN) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    int64_t target = base + distance.QuadPart;
    // Only positions before the start are refused. A position past the end is kept and leaves the
    // file unchanged until a write or SetEndOfFile.
    if (target < 0) return Fail(ERROR_NEGATIVE_SEEK);
    f->pointer = uint64_t(target);
    if (newPosition) newPosition->QuadPart = target;
    return TRUE;
}

DWORD WINAPI SetFilePointer(HANDLE h, LONG distance, LONG* distanceHigh, DWORD method) {
    LARGE_INTEGER d, out;
    // The uint32_t casts stop the low half's sign from spilling into the high half: high -1 with
    // low -4096 gives -4096. Without distanceHigh, the 32-bit distance keeps its own sign.
    d.QuadPart = distanceHigh ? LONGLONG((uint64_t(uint32_t(*distanceHigh)) << 32) | uint32_t(distance)) : distance;
    if (!SetFilePointerEx(h, d, &out, method)) return INVALID_SET_FILE_POINTER;
    if (distanceHigh) *distanceHigh = out.u.HighPart;
    // The low half can equal INVALID_SET_FILE_POINTER in a valid position, so a cleared last error
    // is what marks success.
    SetLastError(ERROR_SUCCESS);
    return out.u.LowPart;
}

BOOL WINAPI SetEndOfFile(HANDLE h) {
    auto f = Lookup(h);
    if (!f) return Fail(ERROR_INVALID_HANDLE);
    if (vuv::sim::Fault("SetEndOfFile")) return Fail(ERROR_DISK_FULL);
    std::lock_guard<std::mutex> lock(f->pointerMutex);
    const uint64_t size = f->pointer;
    struct stat st;
    if (fstat(f->fd, &st) != 0) return Fail(Win32FromErrno(errno));
    if (size > uint64_t(st.st_size)) {
        if (uint64_t limit = g_sizeLimit.load(); limit && size > limit) return Fail(ERROR_DISK_FULL);
        // Reserves just the added range: growing from 4096 to 12288 asks for 8192 bytes at offset
        // 4096. fallocate also extends the file size, so no truncate is needed after it.
        if (fallocate(f->fd, 0, st.st_size, off_t(size - uint64_t(st.st_size))) != 0) {
            // Only a missing fallocate leads to ftruncate, which sets the size without reserving
            // space. A full disk must not take this route, or the shortage would stay hidden until
            // the writes.
            if (errno != EOPNOTSUPP && errno != ENOSYS) return Fail(Win32FromErrno(errno));
            if (ftruncate(f->fd, off_t(size)) != 0) return Fail(Win32FromErrno(errno));
        }
    } else if (size < uint64_t(st.st_size) && ftruncate(f->fd, off_t(size)) != 0) {
        return Fail(Win32FromErrno(errno));
    }
    return TRUE;
}

BOOL WINAPI FlushFileBuffers(HANDLE h) {
    auto f = Lookup(h);
    if (!f) return Fail(ERROR_INVALID_HANDLE);
    // Does not wait for queued overlapped writes; callers collect those first if they must be
    // covered.
    return fdatasync(f->fd) == 0 ? TRUE : Fail(Win32FromErrno(errno));
}

BOOL WINAPI GetFileSizeEx(HANDLE h, LARGE_INTEGER* size) {
    auto f = Lookup(h);
    if (!f || !size) return Fail(f ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    if (vuv::sim::Fault("GetFileSize")) return Fail(ERROR_INVALID_HANDLE);
    struct stat st;
    if (fstat(f->fd, &st) != 0) return Fail(Win32FromErrno(errno));
    size->QuadPart = st.st_size;
    return TRUE;
}

DWORD WINAPI GetFileSize(HANDLE h, LPDWORD sizeHigh) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h, &size)) return INVALID_FILE_SIZE;
    if (sizeHigh) *sizeHigh = DWORD(uint64_t(size.QuadPart) >> 32);
    // INVALID_FILE_SIZE is also a possible low half, so the cleared error separates that size from
    // a failure.
    SetLastError(ERROR_SUCCESS);
    return size.u.LowPart;
}

BOOL WINAPI DeleteFileW(LPCWSTR path) {
    if (!path) return Fail(ERROR_PATH_NOT_FOUND);
    // An open descriptor keeps the data reachable after unlink until it is closed.
    return unlink(Utf8(path).c_str()) == 0 ? TRUE : Fail(Win32FromErrno(errno));
}

DWORD WINAPI GetFullPathNameW(LPCWSTR path, DWORD chars, LPWSTR buffer, LPWSTR* filePart) {
    if (!path || !path[0]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string full = Utf16(FullPath(Utf8(path)));
    // The two returns count differently: for "/a/b" a short buffer gives 5, terminator included,
    // and a sufficient one gives 4. No error is set for the short buffer.
    if (!CopyOut(full, buffer, chars)) return DWORD(full.size() + 1);
    // Points into the caller's buffer, or is null when the path ends in a slash and so has no last
    // name.
    if (filePart) {
        size_t slash = full.find_last_of(u'/');
        *filePart = slash == std::u16string::npos || slash + 1 == full.size() ? nullptr : buffer + slash + 1;
    }
    return DWORD(full.size());
}

BOOL WINAPI GetVolumePathNameW(LPCWSTR path, LPWSTR volumePath, DWORD chars) {
    if (!path || !path[0]) return Fail(ERROR_INVALID_PARAMETER);
    const std::string full = FullPath(Utf8(path));
    std::string root;
    {
        std::lock_guard<std::mutex> lock(g_volumeMutex);
        // The name is copied while the lock is held. Fake volumes win over the real mount point,
        // which is looked up only if none matched.
        if (auto* v = FakeVolumeLocked(WithoutTrailingSlash(full))) root = v->first;
    }
    if (root.empty()) root = MountPoint(full);
    if (root != "/") root += "/";
    return CopyOut(Utf16(root), volumePath, chars) ? TRUE : Fail(ERROR_FILENAME_EXCED_RANGE);
}

BOOL WINAPI GetVolumeInformationW(LPCWSTR root, LPWSTR volumeName, DWORD volumeNameChars, LPDWORD serialNumber,
                                  LPDWORD maxComponentLength, LPDWORD fileSystemFlags, LPWSTR fileSystemName,
                                  DWORD fileSystemNameChars) {
    if (vuv::sim::Fault("GetVolumeInformation")) return Fail(ERROR_NOT_SUPPORTED);
    const std::string dir = root ? WithoutTrailingSlash(FullPath(Utf8(root))) : "/";
    std::string name;
    {
        std::lock_guard<std::mutex> lock(g_volumeMutex);
        // Needs the exact volume directory, not a path below it. The loop has no break, so the
        // latest mount of a directory wins.
        for (auto& v : g_fakeVolumes)
            if (v.first == dir) name = v.second;
    }
    struct statfs sf;
    // For a fake volume statfs is skipped, and the zeroed fields yield serial number 0 and a
    // component length of 255.
    std::memset(&sf, 0, sizeof sf);
    if (name.empty()) {
        if (statfs(dir.c_str(), &sf) != 0) return Fail(Win32FromErrno(errno));
        name = FileSystemName(long(sf.f_type));
    }
    if (volumeName && volumeNameChars) volumeName[0] = 0;
    if (serialNumber) {
        uint32_t serial;
        // Copies the leading 32 bits because f_fsid is an opaque structure with no portable field
        // names.
        std::memcpy(&serial, &sf.f_fsid, sizeof serial);
        *serialNumber = serial;
    }
    if (maxComponentLength) *maxComponentLength = sf.f_namelen ? DWORD(sf.f_namelen) : 255;
    if (fileSystemFlags) *fileSystemFlags = 0;
    if (fileSystemName && !CopyOut(Utf16(name), fileSystemName, fileSystemNameChars))
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    return TRUE;
}

DWORD WINAPI FormatMessageA(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPSTR buffer, DWORD size, void*) {
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    for (const MessageText& m : kMessages) {
        if (m.code != messageId) continue;
        std::string text = std::string(m.text) + "\r\n";
        // Counts line end and terminator: "Access is denied." has 17 characters, needs size 20 and
        // returns 19.
        if (text.size() + 1 > size) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        return DWORD(text.size());
    }
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
}

LPVOID WINAPI VirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protect) {
    // Supports one case: new read-write memory, committed at once, at an address the system picks.
    if (address || !size || !(type & MEM_COMMIT) || protect != PAGE_READWRITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (vuv::sim::Fault("VirtualAlloc")) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The mapping is zero-filled and page-aligned, so such a buffer also meets the 4096-byte rule
    // for unbuffered writes.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_memoryMutex);
    g_committed[p] = size;
    return p;
}

BOOL WINAPI VirtualFree(LPVOID address, SIZE_T size, DWORD type) {
    if (type != MEM_RELEASE || size != 0) return Fail(ERROR_INVALID_PARAMETER);
    size_t length;
    {
        std::lock_guard<std::mutex> lock(g_memoryMutex);
        auto it = g_committed.find(address);
        if (it == g_committed.end()) return Fail(ERROR_INVALID_PARAMETER);
        length = it->second;
        // The entry goes before munmap. Afterwards another thread could be given the same address,
        // and this erase would remove its new entry.
        g_committed.erase(it);
    }
    munmap(address, length);
    return TRUE;
}

uintptr_t _beginthreadex(void*, unsigned stackSize, unsigned(WINAPI* start)(void*), void* argument, unsigned flags,
                         unsigned* threadId) {
    if (!start) {
        errno = EINVAL;
        return 0;
    }
    auto* s = new ThreadStart{start, argument};
    DWORD id = 0;
    // Ownership of `s` passes to ThreadTrampoline if the thread is created; only a failed creation
    // frees it here. Of the flags, just CREATE_SUSPENDED is passed on.
    HANDLE h = CreateThread(nullptr, stackSize, ThreadTrampoline, s, flags & CREATE_SUSPENDED, &id);
    if (!h) {
        delete s;
        // Failures are reported through errno and a return of 0, as the C runtime function does.
        errno = EAGAIN;
        return 0;
    }
    if (threadId) *threadId = id;
    return reinterpret_cast<uintptr_t>(h);
}

}  // extern "C"
