// File output of the AVI writer: appends are copied into a ring of memory
// blocks that a worker thread writes to disk unbuffered; positioned writes
// and size changes go synchronously through a second, buffered handle.
// Every failure is raised as a MyError (errors met on the worker at the
// caller's next QueueWrite or Flush).
#pragma once

#include <cstdint>

#include "win/windows.h"

class IAsyncFileWriter {
public:
    virtual ~IAsyncFileWriter() = default;
    // Grow the file ahead of the data; set before Open. The worker clears it
    // when growing the file fails.
    virtual void SetPreExtend(bool enable) = 0;
    virtual bool IsPreExtendEnabled() = 0;
    // Opens (or creates, keeping its bytes until Truncate) the file and
    // starts the worker with blockCount blocks of blockSize bytes.
    virtual void Open(const WCHAR* path, uint32_t blockCount, uint32_t blockSize) = 0;
    // Stops the worker without writing what is left and closes the file.
    virtual void Close() = 0;
    // Appends bytes (zeros for null data). Either all of them are taken or,
    // when it raises, none.
    virtual void QueueWrite(const void* data, uint32_t bytes) = 0;
    // Writes everything queued (padded with zeros to a whole sector) and ends the worker.
    virtual void Flush() = 0;
    virtual void WriteAt(uint64_t position, const void* data, uint32_t bytes) = 0;
    virtual bool SetSize(uint64_t size) = 0;
    virtual void Truncate(uint64_t size) = 0;
    // Stops the worker, cuts the file at size and closes it.
    virtual void CloseAtSize(uint64_t size) = 0;
    // Takes back what was appended from position on, so that the next append
    // lands there. Possible once the output writes synchronously (as it does
    // after any error it raised) or when nothing lies beyond position; false otherwise.
    virtual bool Rewind(uint64_t position) = 0;
};

IAsyncFileWriter* CreateAsyncFileWriter();
