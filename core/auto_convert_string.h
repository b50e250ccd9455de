// Gives a string in the other character width (UTF-16 and the active code
// page, which is UTF-8 here) for the length of one scope, and frees the copy
// it made. It never owns the string it was given.
#pragma once

#include "win/windows.h"

class CAutoConvertString {
public:
    explicit CAutoConvertString(const WCHAR* wide) : m_wide(wide) {}
    explicit CAutoConvertString(const char* narrow) : m_narrow(narrow) {}
    virtual ~CAutoConvertString();
    CAutoConvertString(const CAutoConvertString&) = delete;
    CAutoConvertString& operator=(const CAutoConvertString&) = delete;

    // The multibyte form: the string given, or a copy converted on the first
    // call; NULL when the string cannot be converted or memory is short.
    const char* ToMultiByte();
    // The UTF-16 form, in the same way.
    const WCHAR* ToWideChar();

private:
    const WCHAR* m_wide = nullptr;
    const char* m_narrow = nullptr;
    void* m_owned = nullptr;
    UINT m_codePage = CP_ACP;
};
