/*
 * Converts on demand by asking the system for the size, then filling a malloc buffer that lives
 * until the object is destroyed.
 */
#include "core/auto_convert_string.h"

#include <cstdlib>

CAutoConvertString::~CAutoConvertString() { std::free(m_owned); }

const char* CAutoConvertString::ToMultiByte() {
    if (m_narrow || !m_wide) return m_narrow;
    // Length -1 takes in the terminating zero, so n counts it: "abc" gives 4.
    const int n = WideCharToMultiByte(m_codePage, 0, m_wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return nullptr;
    auto* buffer = static_cast<char*>(std::malloc(size_t(n)));
    if (!buffer) return nullptr;
    if (WideCharToMultiByte(m_codePage, 0, m_wide, -1, buffer, n, nullptr, nullptr) != n) {
        std::free(buffer);
        return nullptr;
    }
    m_narrow = buffer;
    m_owned = buffer;
    return m_narrow;
}

const WCHAR* CAutoConvertString::ToWideChar() {
    if (m_wide || !m_narrow) return m_wide;
    const int n = MultiByteToWideChar(m_codePage, 0, m_narrow, -1, nullptr, 0);
    if (n <= 0) return nullptr;
    auto* buffer = static_cast<WCHAR*>(std::malloc(sizeof(WCHAR) * size_t(n)));
    if (!buffer) return nullptr;
    if (MultiByteToWideChar(m_codePage, 0, m_narrow, -1, buffer, n) != n) {
        std::free(buffer);
        return nullptr;
    }
    m_wide = buffer;
    // Both pointers are set from here on, so no second conversion can overwrite m_owned; a failed
    // one leaves them unchanged and is retried.
    m_owned = buffer;
    return m_wide;
}
