/* Windows base types with their Windows widths on LP64, usable from C99 and C++. */
#ifndef VUV_PLATFORM_WINTYPES_H
#define VUV_PLATFORM_WINTYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
/* Lets C and C++ sources link against the same unmangled functions; in C all three macros expand
   to nothing. */
#define VUV_EXTERN_C extern "C"
#define VUV_EXTERN_C_BEGIN extern "C" {
#define VUV_EXTERN_C_END }
#else
#define VUV_EXTERN_C
#define VUV_EXTERN_C_BEGIN
#define VUV_EXTERN_C_END
#endif

#define WINAPI
#define CALLBACK
#define STDMETHODCALLTYPE
#define WINAPIV

typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint8_t UCHAR;
typedef int16_t SHORT;
typedef uint16_t WORD;
typedef uint16_t USHORT;
typedef uint32_t DWORD;
typedef int32_t INT;
typedef uint32_t UINT;
/* On LP64 a plain long has 64 bits, so LONG, ULONG and DWORD sit on fixed 32-bit types; a plain
   long would widen the structures below and break their file layouts. */
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORD64;
typedef int32_t HRESULT;
typedef float FLOAT;
typedef char CHAR;
/* The _PTR types follow the pointer width, so a pointer survives a round trip through them but not
   through LONG or DWORD. */
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;
typedef LONG* LPLONG;
typedef BOOL* LPBOOL;

#ifdef __cplusplus
/* Both branches give 16-bit units, so structures and strings agree between C and C++. In C++ a u""
   literal is a WCHAR string; an L"" literal has another type. */
typedef char16_t WCHAR;
#else
typedef uint16_t WCHAR;
#endif
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef WCHAR OLECHAR;
typedef OLECHAR* BSTR;
typedef const OLECHAR* LPCOLESTR;
typedef LPWSTR LPOLESTR;

typedef void* HANDLE;
typedef HANDLE* LPHANDLE;
/* The tag structures stay incomplete: each handle is a distinct pointer type, and the compiler
   rejects an HDC passed as an HWND. HANDLE is void* and takes them all without a cast. */
typedef struct HWND__* HWND;
typedef struct HMONITOR__* HMONITOR;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HDC__* HDC;
typedef LONG_PTR LRESULT;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
/* Cast the pointer to the function's real signature before calling it. */
typedef int(WINAPI* FARPROC)(void);

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* The first character lands in the lowest byte, so a little-endian store writes the four in
   reading order: 'Y','U','Y','2' gives 0x32595559. The BYTE casts stop a negative char from
   spreading its sign into the higher bytes. */
#define MAKEFOURCC(a, b, c, d) \
    ((DWORD)(BYTE)(a) | ((DWORD)(BYTE)(b) << 8) | ((DWORD)(BYTE)(c) << 16) | ((DWORD)(BYTE)(d) << 24))

typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;
typedef GUID* LPGUID;
typedef const GUID* LPCGUID;
typedef CLSID* LPCLSID;
#ifdef __cplusplus
/* C++ callers pass the GUID itself and C callers pass its address. */
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
#else
typedef const GUID* REFGUID;
typedef const IID* REFIID;
typedef const CLSID* REFCLSID;
#endif

typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT, *LPRECT;
typedef const RECT* LPCRECT;

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *LPPOINT;

typedef struct tagSIZE {
    LONG cx;
    LONG cy;
} SIZE, *LPSIZE;

/* The halves overlay QuadPart in little-endian order: 0x100000002 reads as HighPart 1 and LowPart
   2. The sign lives in HighPart alone. */
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER;

/* Two DWORDs need only 4-byte alignment, so combine them by shifting instead of reading the
   structure through a 64-bit pointer. */
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;

#pragma pack(push, 2)
/* Packing to 2 puts bfSize at offset 2 and makes the header 14 bytes; natural alignment would move
   it to offset 4 and give 16. */
typedef struct tagBITMAPFILEHEADER {
    WORD bfType;
    DWORD bfSize;
    WORD bfReserved1;
    WORD bfReserved2;
    DWORD bfOffBits;
} BITMAPFILEHEADER;
#pragma pack(pop)

typedef struct tagBITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
} BITMAPINFOHEADER;

typedef struct tagRGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
} RGBQUAD;

typedef struct tagBITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    /* Stands for a table of variable length: n colours need 40 + 4 * n bytes, 1064 for 256, so
       sizeof(BITMAPINFO) covers just one. */
    RGBQUAD bmiColors[1];
} BITMAPINFO;

/* 18 bytes, as stored in files and followed directly by cbSize extra bytes. */
#pragma pack(push, 2)
typedef struct tWAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
} WAVEFORMATEX;
#pragma pack(pop)
/* A wrong size makes the array length negative and stops the build, which also works in C99.
   Without the packing the structure would be 20 bytes. */
typedef char vuv_waveformatex_size_check[sizeof(WAVEFORMATEX) == 18 ? 1 : -1];

#define BI_RGB 0
#define BI_BITFIELDS 3
#define WAVE_FORMAT_PCM 1

/* HRESULT values */
#define S_OK ((HRESULT)0)
/* Positive, so SUCCEEDED accepts it; code that must tell it from S_OK has to compare the value. */
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_POINTER ((HRESULT)0x80004003)
#define E_ABORT ((HRESULT)0x80004004)
#define E_FAIL ((HRESULT)0x80004005)
#define E_UNEXPECTED ((HRESULT)0x8000FFFF)
#define E_ACCESSDENIED ((HRESULT)0x80070005)
#define E_HANDLE ((HRESULT)0x80070006)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106)
/* Success is the clear sign bit, which works because HRESULT is a signed 32-bit type. */
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
/* Zero and values already negative pass through unchanged; 5 becomes 0x80070005, which is
   E_ACCESSDENIED. The argument is evaluated more than once, so it must have no side effects. */
#define HRESULT_FROM_WIN32(x) \
    ((HRESULT)(x) <= 0 ? ((HRESULT)(x)) : ((HRESULT)(((x)&0x0000FFFF) | (7 << 16) | 0x80000000)))

/* Win32 error codes */
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_WRITE_FAULT 29L
#define ERROR_HANDLE_EOF 38L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_DISK_FULL 112L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_IO_PENDING 997L
#define ERROR_TIMEOUT 1460L

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
/* Keeps the indexes added to WAIT_OBJECT_0 within 0 to 63, clear of WAIT_ABANDONED at 128. */
#define MAXIMUM_WAIT_OBJECTS 64
/* All bits set, not null, so a null test does not catch it. */
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
/* A thread that itself returns 259 looks as if it were still running. */
#define STILL_ACTIVE 259u

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
/* Lies outside the range of real priorities, -15 to 15, so it cannot be mistaken for one. */
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

#define CREATE_SUSPENDED 0x00000004u

#define CREATE_EVENT_MANUAL_RESET 0x00000001u
#define CREATE_EVENT_INITIAL_SET 0x00000002u
#define EVENT_MODIFY_STATE 0x00000002u
#define SYNCHRONIZE 0x00100000u

#define CP_ACP 0
#define CP_UTF8 65001
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_ERR_INVALID_CHARS 0x00000080u

#endif
