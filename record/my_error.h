// Errors of the AVI writing library, the growable buffers and strings that
// raise them, and the small services the writer and its file output share.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "win/windows.h"

// One formatted message; thrown by value, caught by reference.
class MyError {
public:
    MyError() = default;
    explicit MyError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    MyError(const MyError& other);
    MyError& operator=(const MyError& other);
    virtual ~MyError();

    // The message, or null when there is none.
    const char* Message() const { return message; }

    // Frees this error's message and takes other's, leaving other empty.
    void TransferFrom(MyError* other);

    // A heap copy of the same kind, and a throw of a copy of the same kind:
    // how an error crosses from the worker thread to the caller's thread.
    virtual MyError* Clone() const { return new MyError(*this); }
    [[noreturn]] virtual void Raise() const { throw MyError(*this); }

protected:
    void FormatV(const char* format, va_list args);
    void SetMessage(const std::string& text);

    char* message = nullptr;
};

class MyMemoryError : public MyError {
public:
    MyMemoryError();
    MyError* Clone() const override { return new MyMemoryError(*this); }
    [[noreturn]] void Raise() const override { throw MyMemoryError(*this); }
};

// The last "%s" left after formatting stands for the system's text of
// errorCode: "Write error occurred on file \"%s\": %%s".
class MyWin32Error : public MyError {
public:
    MyWin32Error(const char* format, uint32_t errorCode, ...) __attribute__((format(printf, 2, 4)));
    MyError* Clone() const override { return new MyWin32Error(*this); }
    [[noreturn]] void Raise() const override { throw MyWin32Error(*this); }
};

// Heap allocation that raises MyMemoryError when it fails.
template <class T>
struct MyAllocator {
    using value_type = T;
    MyAllocator() = default;
    template <class U>
    MyAllocator(const MyAllocator<U>&) {}
    T* allocate(size_t n) {
        void* p = n <= SIZE_MAX / sizeof(T) ? std::malloc(n * sizeof(T)) : nullptr;
        if (!p) throw MyMemoryError();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) { std::free(p); }
    template <class U>
    bool operator==(const MyAllocator<U>&) const { return true; }
    template <class U>
    bool operator!=(const MyAllocator<U>&) const { return false; }
};

template <class T>
using MyVector = std::vector<T, MyAllocator<T>>;
using MyByteBuffer = MyVector<uint8_t>;
using MyString = std::basic_string<char, std::char_traits<char>, MyAllocator<char>>;
using MyWString = std::basic_string<WCHAR, std::char_traits<WCHAR>, MyAllocator<WCHAR>>;

// Conversion between UTF-16 and the ANSI code page.
MyString WideToAnsi(const WCHAR* text);
MyWString AnsiToWide(const char* text);

// True when path lies on a volume whose file system is FAT or FAT32.
bool IsFATVolume(const WCHAR* path);
