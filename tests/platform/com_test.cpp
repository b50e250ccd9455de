/*
 * Exercises the COM layer with a class that counts its live objects. Registering its creator under
 * a CLSID lets CComPtr create it, and the count shows when the last reference goes. Other tests
 * cover per-thread initialisation and GUID text.
 */
#include <gtest/gtest.h>

#include "com/com.h"

namespace {

constexpr GUID CLSID_Thing = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

struct Thing : ComObject<IUnknown> {
    static inline int alive = 0;
    Thing() { ++alive; }
    ~Thing() override { --alive; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (riid != IID_IUnknown) return E_NOINTERFACE;
        AddRef();
        *out = static_cast<IUnknown*>(this);
        return S_OK;
    }
    static HRESULT Create(REFIID riid, void** out) {
        auto* t = new Thing;
        HRESULT hr = t->QueryInterface(riid, out);
        // Drops the reference the object was born with. After a successful QueryInterface the
        // caller's is left; after a refusal this destroys the object.
        t->Release();
        return hr;
    }
};

TEST(Com, CreateInstanceUsesTheClassTableAndSmartPointersCount) {
    CComPtr<IUnknown> p;
    EXPECT_EQ(p.CoCreateInstance(CLSID_Thing), REGDB_E_CLASSNOTREG);
    vuv::com::RegisterClass(CLSID_Thing, Thing::Create);
    ASSERT_EQ(p.CoCreateInstance(CLSID_Thing), S_OK);
    {
        CComPtr<IUnknown> q = p;
        EXPECT_EQ(Thing::alive, 1);
    }
    p.Release();
    EXPECT_EQ(Thing::alive, 0);
    vuv::com::UnregisterClass(CLSID_Thing);
}

TEST(Com, InitialisationIsCountedPerThread) {
    int before = vuv::com::ThreadInitCount();
    // Expectations are relative to before, since the thread may already be initialised.
    EXPECT_EQ(CoInitialize(nullptr), before == 0 ? S_OK : S_FALSE);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(vuv::com::ThreadInitCount(), before + 2);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(vuv::com::ThreadInitCount(), before);
}

TEST(Com, BstrGuidStringsAndVariants) {
    BSTR s = SysAllocString(u"abc");
    EXPECT_EQ(SysStringLen(s), 3u);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = s;
    VariantClear(&v);
    EXPECT_EQ(v.vt, VT_EMPTY);
    OLECHAR text[39];
    // 32 digits, 4 hyphens and 2 braces make 38 characters; the terminator makes 39.
    ASSERT_EQ(StringFromGUID2(CLSID_Thing, text, 39), 39);
    EXPECT_EQ(std::u16string(text), u"{12345678-1234-5678-0102-030405060708}");
    GUID back;
    ASSERT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_EQ(back, CLSID_Thing);
}

}  // namespace
