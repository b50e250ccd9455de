// Control interface of the file services: volumes that read as another file
// system, a file-size limit that stands for a full disk, and overlapped
// writes held back. Fault points asked by the file services:
//   "CreateFile"               any open fails (ERROR_ACCESS_DENIED)
//   "CreateFile.NoBuffering"   an unbuffered open is refused (ERROR_INVALID_PARAMETER)
//   "CreateFile.WriteThrough"  a write-through open is refused (ERROR_INVALID_PARAMETER)
//   "WriteFile"                a synchronous write fails (ERROR_DISK_FULL), nothing written
//   "WriteFile.Overlapped"     an overlapped write completes with ERROR_DISK_FULL, nothing written
//   "WriteFile.Short"          an overlapped write completes having written only its first half
//   "SetEndOfFile"             a size change fails (ERROR_DISK_FULL)
//   "SetFilePointer"           a pointer move fails (ERROR_INVALID_PARAMETER)
//   "GetFileSize"              a size query fails (ERROR_INVALID_HANDLE)
//   "GetVolumeInformation"     a volume query fails (ERROR_NOT_SUPPORTED)
//   "VirtualAlloc"             a commit fails (ERROR_NOT_ENOUGH_MEMORY)
#pragma once

#include <cstdint>
#include <string>

namespace vuv::sim {

// Paths at or below `directory` lie on a volume of that root whose file
// system reads as `fileSystem` (for example "FAT32").
void MountFakeVolume(const std::string& directory, const std::string& fileSystem);
void ClearFakeVolumes();

// No file grows beyond `bytes` (0: no limit): writes past it stop there and
// fail with ERROR_DISK_FULL, and so does a size change past it.
void LimitFileSize(uint64_t bytes);

// While held, overlapped writes stay pending; releasing lets them run.
void HoldOverlappedWrites(bool hold);

// Overlapped writes started so far (completed or not), for tests.
uint64_t OverlappedWriteCount();

}  // namespace vuv::sim
