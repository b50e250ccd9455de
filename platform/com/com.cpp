/*
 * Creates COM objects in-process from a table that maps class ids to factory functions, with no
 * registry or server loading. RegisterClass fills the table and CoCreateInstance searches it, both
 * under one mutex. Initialisation is just counted, per thread and per process, and object creation
 * does not check it. The rest is a task memory layer over malloc, GUID text conversion, and BSTR
 * and VARIANT handling, where VariantClear hands owned strings back to the function family that
 * allocated them.
 */
#include "com/com.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

struct ClassEntry {
    CLSID clsid;
    vuv::com::ClassFactoryFn factory;
};
std::mutex g_classMutex;
std::vector<ClassEntry> g_classes;

thread_local int t_initCount = 0;
LONG g_processInits = 0;

}  // namespace

namespace vuv::com {
void RegisterClass(REFCLSID clsid, ClassFactoryFn factory) {
    std::lock_guard<std::mutex> lock(g_classMutex);
    // Replacing an existing entry keeps class ids unique, so UnregisterClass can stop at its first
    // match.
    for (auto& e : g_classes)
        if (e.clsid == clsid) {
            e.factory = factory;
            return;
        }
    g_classes.push_back({clsid, factory});
}
void UnregisterClass(REFCLSID clsid) {
    std::lock_guard<std::mutex> lock(g_classMutex);
    for (size_t i = 0; i < g_classes.size(); ++i)
        if (g_classes[i].clsid == clsid) {
            g_classes.erase(g_classes.begin() + long(i));
            return;
        }
}
int ThreadInitCount() { return t_initCount; }
// Adding 0 is an atomic read of the counter.
int ProcessInitCount() { return int(InterlockedExchangeAdd(&g_processInits, 0)); }
}  // namespace vuv::com

extern "C" {

HRESULT WINAPI CoInitializeEx(LPVOID, DWORD) {
    InterlockedIncrement(&g_processInits);
    // The first call on a thread returns S_OK and nested ones S_FALSE; both are counted, so both
    // need a CoUninitialize.
    return t_initCount++ == 0 ? S_OK : S_FALSE;
}

HRESULT WINAPI CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void WINAPI CoUninitialize(void) {
    // An unmatched call is ignored, which keeps the thread count from going negative and the
    // process count from losing another thread's share.
    if (t_initCount > 0) {
        --t_initCount;
        InterlockedDecrement(&g_processInits);
    }
}

HRESULT WINAPI CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID riid, LPVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    vuv::com::ClassFactoryFn factory = nullptr;
    {
        // The lock covers just the lookup. The factory runs after it is released, because a
        // factory that used the class table itself would deadlock on this non-recursive mutex.
        std::lock_guard<std::mutex> lock(g_classMutex);
        for (auto& e : g_classes)
            if (e.clsid == clsid) factory = e.factory;
    }
    if (!factory) return REGDB_E_CLASSNOTREG;
    return factory(riid, object);
}

// Asking for at least one byte means a null result signals failure, even for a request of 0.
LPVOID WINAPI CoTaskMemAlloc(SIZE_T bytes) { return malloc(bytes ? bytes : 1); }
LPVOID WINAPI CoTaskMemRealloc(LPVOID block, SIZE_T bytes) { return realloc(block, bytes ? bytes : 1); }
void WINAPI CoTaskMemFree(LPVOID block) { free(block); }

int WINAPI StringFromGUID2(REFGUID g, LPOLESTR text, int maxChars) {
    char buf[40];
    snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
             g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    // The text is 38 characters plus the terminator, so 39 is both the smallest buffer and the
    // count returned.
    if (!text || maxChars < 39) return 0;
    for (int i = 0; i < 39; ++i) text[i] = char16_t(buf[i]);
    return 39;
}

HRESULT WINAPI CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
    if (!text || !clsid || lstrlenW(text) != 38) return E_INVALIDARG;
    char buf[39];
    for (int i = 0; i < 38; ++i) {
        if (text[i] > 0x7F) return E_INVALIDARG;
        buf[i] = char(text[i]);
    }
    buf[38] = 0;
    unsigned d[11];
    char tail;
    // The closing brace is read as a twelfth field because sscanf's count would not show whether a
    // trailing literal matched.
    if (sscanf(buf, "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &d[0], &d[1], &d[2], &d[3], &d[4], &d[5], &d[6],
               &d[7], &d[8], &d[9], &d[10], &tail) != 12 || tail != '}')
        return E_INVALIDARG;
    clsid->Data1 = d[0];
    clsid->Data2 = uint16_t(d[1]);
    clsid->Data3 = uint16_t(d[2]);
    for (int i = 0; i < 8; ++i) clsid->Data4[i] = uint8_t(d[3 + i]);
    return S_OK;
}

// A BSTR is preceded by its length in bytes (u32) and ends with a 0 character.
BSTR WINAPI SysAllocStringLen(const OLECHAR* text, UINT chars) {
    // For 3 characters this takes 4 + 4 * 2 = 12 bytes and stores the length 6. The caller gets
    // the address just after the length.
    auto* block = static_cast<uint32_t*>(malloc(sizeof(uint32_t) + (size_t(chars) + 1) * sizeof(OLECHAR)));
    if (!block) return nullptr;
    block[0] = chars * uint32_t(sizeof(OLECHAR));
    auto* s = reinterpret_cast<OLECHAR*>(block + 1);
    if (text) memcpy(s, text, chars * sizeof(OLECHAR));
    else memset(s, 0, chars * sizeof(OLECHAR));
    s[chars] = 0;
    return s;
}

BSTR WINAPI SysAllocString(const OLECHAR* text) {
    return text ? SysAllocStringLen(text, UINT(lstrlenW(text))) : nullptr;
}

void WINAPI SysFreeString(BSTR text) {
    // The malloc block starts at the length prefix, one u32 before the text.
    if (text) free(reinterpret_cast<uint32_t*>(text) - 1);
}

UINT WINAPI SysStringLen(BSTR text) {
    return text ? reinterpret_cast<uint32_t*>(text)[-1] / uint32_t(sizeof(OLECHAR)) : 0;
}

void WINAPI VariantInit(VARIANT* v) { memset(v, 0, sizeof *v); }

HRESULT WINAPI VariantClear(VARIANT* v) {
    if (!v) return E_INVALIDARG;
    if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
    if (v->vt == VT_LPWSTR) CoTaskMemFree(v->pwszVal);
    if (v->vt == VT_CLSID) CoTaskMemFree(v->puuid);
    // Zeroing sets vt to VT_EMPTY, so clearing again cannot free the same pointer twice.
    memset(v, 0, sizeof *v);
    return S_OK;
}

HRESULT WINAPI PropVariantClear(PROPVARIANT* v) { return VariantClear(v); }

}  // extern "C"
