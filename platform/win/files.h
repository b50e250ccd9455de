/* File services of the platform: files opened by path, synchronous and
 * overlapped writes, file pointers and sizes, volumes, system error texts and
 * committed virtual memory. Included from windows.h. */
#ifndef VUV_PLATFORM_FILES_H
#define VUV_PLATFORM_FILES_H

#include "win/windows.h" /* which includes this file at its end */

/* Supplies the constants, the OVERLAPPED block and the C prototypes for file, volume, message and
   memory calls. The flags given to CreateFileW fix how a file is written: with
   FILE_FLAG_OVERLAPPED, WriteFile queues the request and GetOverlappedResult or the event reports
   its end; otherwise WriteFile returns when the write is over and moves the file pointer.
   SetFilePointer and SetEndOfFile work as a pair, the first choosing a position and the second
   making it the file size. */
VUV_EXTERN_C_BEGIN

#define MAX_PATH 260

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER ((DWORD)-1)
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)

#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu
#define LANG_NEUTRAL_DEFAULT 0x400

#define MEM_COMMIT 0x00001000u
#define MEM_RESERVE 0x00002000u
#define MEM_RELEASE 0x00008000u
#define PAGE_READWRITE 0x04u

/* Error codes of the file services, beside those of wintypes.h */
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_HANDLE_DISK_FULL 39L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_FILE_TOO_LARGE 223L
#define ERROR_MR_MID_NOT_FOUND 317L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_DEVICE 1117L

/* Internal holds the request's status while it runs and its Win32 result
 * after; InternalHigh the bytes transferred. */
#define STATUS_PENDING 0x00000103u

typedef struct _OVERLAPPED {
    /* Leaves STATUS_PENDING after InternalHigh has been stored, so check this field first and read
       the count second. */
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            /* Low half of the byte position: 5 GiB is Offset 0x40000000 with OffsetHigh 1. */
            DWORD Offset;
            DWORD OffsetHigh;
        } s;
        PVOID Pointer;
    } u;
    /* May be null; completion is then learned through GetOverlappedResult. */
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

/* Failure is INVALID_HANDLE_VALUE, not null. The share, attributes and templateFile arguments have
   no effect. */
HANDLE WINAPI CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes,
                          DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL WINAPI WriteFile(HANDLE file, LPCVOID data, DWORD bytes, LPDWORD written, LPOVERLAPPED overlapped);
/* Reads at the file pointer, ignoring `overlapped`, and refuses handles opened with
   FILE_FLAG_OVERLAPPED. */
BOOL WINAPI ReadFile(HANDLE file, LPVOID data, DWORD bytes, LPDWORD read, LPOVERLAPPED overlapped);
/* Needs the handle still open. With `wait` FALSE, a running request gives ERROR_IO_INCOMPLETE. */
BOOL WINAPI GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait);
BOOL WINAPI CancelIo(HANDLE file);
DWORD WINAPI SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method);
BOOL WINAPI SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD method);
BOOL WINAPI SetEndOfFile(HANDLE file);
BOOL WINAPI FlushFileBuffers(HANDLE file);
DWORD WINAPI GetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL WINAPI GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
BOOL WINAPI DeleteFileW(LPCWSTR path);

DWORD WINAPI GetFullPathNameW(LPCWSTR path, DWORD chars, LPWSTR buffer, LPWSTR* filePart);
/* The result ends in a slash and can be passed to GetVolumeInformationW as `root`. */
BOOL WINAPI GetVolumePathNameW(LPCWSTR path, LPWSTR volumePath, DWORD chars);
BOOL WINAPI GetVolumeInformationW(LPCWSTR root, LPWSTR volumeName, DWORD volumeNameChars, LPDWORD serialNumber,
                                  LPDWORD maxComponentLength, LPDWORD fileSystemFlags, LPWSTR fileSystemName,
                                  DWORD fileSystemNameChars);

/* Requires FORMAT_MESSAGE_FROM_SYSTEM and a caller's buffer; `source`, `languageId` and
   `arguments` are ignored. */
DWORD WINAPI FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer,
                            DWORD size, void* arguments);

LPVOID WINAPI VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect);
/* Takes the exact address from VirtualAlloc, size 0 and MEM_RELEASE; part of a block cannot be
   freed. */
BOOL WINAPI VirtualFree(LPVOID address, SIZE_T size, DWORD freeType);

VUV_EXTERN_C_END

#endif
