// COM: IUnknown, GUIDs, initialisation, object creation over a class table,
// task memory, BSTRs and VARIANTs, and the ATL-style holders the library uses.
#pragma once

#include <cstring>
#include <type_traits>
#include <utility>

#include "win/windows.h"

// Comparing bytes is exact because the 4 + 2 + 2 + 8 byte fields of a GUID leave no padding.
inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
#define IID_NULL GUID_NULL
#define CLSID_NULL GUID_NULL

struct IUnknown {
    // Declaration order fixes the vtable slots that COM callers rely on, so methods must not be
    // reordered or inserted.
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

protected:
    // Protected, so an object cannot be deleted through an interface pointer and has to go through
    // Release; non-virtual, so the destructor takes no vtable slot.
    ~IUnknown() = default;
};
typedef IUnknown* LPUNKNOWN;

inline constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IClassFactory : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;
};

// The interface id of an interface type, as __uuidof gives it.
template <class T>
struct InterfaceId;
// Use it at global scope, where InterfaceId is declared. An interface without this specialisation
// leaves InterfaceId incomplete, so asking for its id fails to compile.
#define VUV_DECLARE_IID(Type, Iid)              \
    template <>                                 \
    struct InterfaceId<Type> {                  \
        static const GUID& Get() { return Iid; } \
    }
VUV_DECLARE_IID(IUnknown, IID_IUnknown);
VUV_DECLARE_IID(IClassFactory, IID_IClassFactory);
// Expands to two arguments, the id and the void** of a QueryInterface-style call. The id comes
// from the static type of the pointer: for an IMoniker** it strips the reference and the pointer
// and looks up InterfaceId<IMoniker>, so id and pointer type cannot disagree.
#define IID_PPV_ARGS(pp) InterfaceId<std::remove_pointer_t<std::remove_reference_t<decltype(*(pp))>>>::Get(), \
                         reinterpret_cast<void**>(pp)

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_ALL 0x17
#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_MULTITHREADED 0x0

extern "C" {
HRESULT WINAPI CoInitialize(LPVOID reserved);
HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD coInit);
void WINAPI CoUninitialize(void);
HRESULT WINAPI CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, LPVOID* object);
LPVOID WINAPI CoTaskMemAlloc(SIZE_T bytes);
LPVOID WINAPI CoTaskMemRealloc(LPVOID block, SIZE_T bytes);
void WINAPI CoTaskMemFree(LPVOID block);
int WINAPI StringFromGUID2(REFGUID guid, LPOLESTR text, int maxChars);
HRESULT WINAPI CLSIDFromString(LPCOLESTR text, LPCLSID clsid);

BSTR WINAPI SysAllocString(const OLECHAR* text);
BSTR WINAPI SysAllocStringLen(const OLECHAR* text, UINT chars);
void WINAPI SysFreeString(BSTR text);
UINT WINAPI SysStringLen(BSTR text);
}

// VARIANT: the few types the library reads and writes.
typedef unsigned short VARTYPE;
enum VARENUM : VARTYPE { VT_EMPTY = 0, VT_NULL = 1, VT_I2 = 2, VT_I4 = 3, VT_BSTR = 8, VT_BOOL = 11,
                         VT_UI1 = 17, VT_UI2 = 18, VT_UI4 = 19, VT_I8 = 20, VT_UI8 = 21, VT_LPWSTR = 31,
                         VT_CLSID = 72 };
typedef short VARIANT_BOOL;
// True is -1, all bits set, and not 1, so a test against VARIANT_FALSE is more robust than a
// comparison with TRUE.
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)
// vt tells which union member is valid. VariantClear frees the pointer members for VT_BSTR,
// VT_LPWSTR and VT_CLSID, so vt must be set to match whatever is stored.
struct VARIANT {
    VARTYPE vt;
    WORD wReserved1, wReserved2, wReserved3;
    union {
        LONG lVal;
        ULONG ulVal;
        SHORT iVal;
        BYTE bVal;
        LONGLONG llVal;
        ULONGLONG ullVal;
        VARIANT_BOOL boolVal;
        BSTR bstrVal;
        LPWSTR pwszVal;
        CLSID* puuid;
        struct {
            PVOID pvRecord;
            PVOID pRecInfo;
        } brecVal;
    };
};
// 8 bytes of header plus a union as large as two pointers give 24 with 8-byte pointers; a build
// with 4-byte pointers stops here.
static_assert(sizeof(VARIANT) == 24, "VARIANT layout");
// Being the same type lets PropVariantInit and PropVariantClear reuse the VARIANT functions.
typedef VARIANT PROPVARIANT;
extern "C" {
void WINAPI VariantInit(VARIANT* v);
HRESULT WINAPI VariantClear(VARIANT* v);
#define PropVariantInit VariantInit
HRESULT WINAPI PropVariantClear(PROPVARIANT* v);
}

namespace vuv::com {
// A class that CoCreateInstance can create: the factory makes an instance and
// queries it for riid.
typedef HRESULT (*ClassFactoryFn)(REFIID riid, void** object);
// Registering a class id again replaces its factory.
void RegisterClass(REFCLSID clsid, ClassFactoryFn factory);
void UnregisterClass(REFCLSID clsid);
// COM initialisations in force on the calling thread, and in the process.
int ThreadInitCount();
int ProcessInitCount();
}  // namespace vuv::com

// ATL-style reference-counting holder.
template <class T>
class CComPtr {
public:
    CComPtr() = default;
    // Takes a reference of its own; a pointer whose reference the caller already owns belongs in
    // Attach, or it would be counted twice.
    CComPtr(T* p) : p(p) {  // NOLINT: implicit as in ATL
        if (p) p->AddRef();
    }
    CComPtr(const CComPtr& o) : CComPtr(o.p) {}
    // The reference moves over, so the count is unchanged and the source must be emptied to keep
    // its destructor from releasing it.
    CComPtr(CComPtr&& o) noexcept : p(o.p) { o.p = nullptr; }
    ~CComPtr() { Release(); }
    CComPtr& operator=(T* q) {
        // AddRef comes before Release so that assigning the pointer already held cannot drop the
        // last reference and destroy the object in between.
        if (q) q->AddRef();
        Release();
        p = q;
        return *this;
    }
    CComPtr& operator=(const CComPtr& o) { return *this = o.p; }
    CComPtr& operator=(CComPtr&& o) noexcept {
        if (this != &o) {
            Release();
            p = o.p;
            o.p = nullptr;
        }
        return *this;
    }
    void Release() {
        if (T* q = p) {
            // The member is cleared before the call, so code that the object's destruction runs
            // finds this holder already empty and cannot release twice.
            p = nullptr;
            q->Release();
        }
    }
    // Gives the reference to the caller, who must now release it; the holder ends empty.
    T* Detach() { return std::exchange(p, nullptr); }
    // Takes over the caller's reference without AddRef, the reverse of Detach.
    void Attach(T* q) {
        Release();
        p = q;
    }
    // Meant for out parameters. The held pointer is not released here, so the holder should be
    // empty first or its reference is lost when the callee writes.
    T** operator&() { return &p; }
    T* operator->() const { return p; }
    // The pointer handed out is borrowed: it carries no reference and is good just as long as
    // something else keeps the object alive.
    operator T*() const { return p; }
    bool operator!() const { return !p; }
    template <class Q>
    HRESULT QueryInterface(Q** out) const {
        // An empty holder answers E_POINTER. On success the reference in *out belongs to the
        // caller.
        return p ? p->QueryInterface(InterfaceId<Q>::Get(), reinterpret_cast<void**>(out)) : E_POINTER;
    }
    HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer = nullptr, DWORD context = CLSCTX_ALL) {
        // The old object has to go first because the call writes straight into p. When the class
        // is not registered the holder is left empty.
        Release();
        return ::CoCreateInstance(clsid, outer, context, InterfaceId<T>::Get(), reinterpret_cast<void**>(&p));
    }

    T* p = nullptr;
};

// ATL-style BSTR holder.
class CComBSTR {
public:
    CComBSTR() = default;
    explicit CComBSTR(LPCOLESTR s) : m_str(s ? SysAllocString(s) : nullptr) {}
    // Copying is barred because two holders of one BSTR would both free it.
    CComBSTR(const CComBSTR&) = delete;
    CComBSTR& operator=(const CComBSTR&) = delete;
    ~CComBSTR() { SysFreeString(m_str); }
    // As with CComPtr, the address is given out without freeing the current string, so use it on
    // an empty holder.
    BSTR* operator&() { return &m_str; }
    operator BSTR() const { return m_str; }
    // Read from the length prefix, so embedded 0 characters count, and a null string gives 0.
    unsigned Length() const { return SysStringLen(m_str); }
    BSTR m_str = nullptr;
};

// Reference counting for the stand-in's own COM objects.
template <class... Interfaces>
class ComObject : public Interfaces... {
public:
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(InterlockedIncrement(&refs_)); }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is kept in a local because refs_ no longer exists after the delete.
        LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return ULONG(n);
    }

protected:
    // Virtual, so that the delete in Release runs the derived destructor; protected, so that
    // outside code cannot bypass the count.
    virtual ~ComObject() = default;
    // A new object starts with one reference, owned by whoever created it. A factory that passes
    // the object on through QueryInterface must therefore release that first one.
    LONG refs_ = 1;
};
