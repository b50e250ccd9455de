// The system device enumerator, camera monikers and their property bags.
#include "com/moniker.h"

#include <gtest/gtest.h>

#include "sim/control.h"
#include "sim/devices.h"

namespace sim = vuv::sim;

namespace {

class Monikers : public ::testing::Test {
protected:
    void TearDown() override {
        sim::ResetDevices();
        sim::ResetKernel();
    }
    // Returns null if the enumerator cannot be made or the category is empty, so callers assert
    // it. The check is an EXPECT because ASSERT cannot be used in a function that returns a value.
    static CComPtr<IEnumMoniker> VideoInputs() {
        CComPtr<ICreateDevEnum> devEnum;
        EXPECT_EQ(devEnum.CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER), S_OK);
        CComPtr<IEnumMoniker> e;
        if (devEnum) devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &e, 0);
        return e;
    }
    static std::u16string DisplayName(IMoniker* m) {
        LPOLESTR name = nullptr;
        if (FAILED(m->GetDisplayName(nullptr, nullptr, &name))) return u"<none>";
        std::u16string s(name);
        CoTaskMemFree(name);
        return s;
    }
};

TEST_F(Monikers, EnumeratesDeclaredCamerasWithTheirProperties) {
    // Removes the default camera, so that the three declared below are all that Next can return.
    sim::ClearCameras();
    sim::Camera a;
    a.friendlyName = std::u16string(u"Cam A");
    a.displayName = std::u16string(u"@device:pnp:a");
    sim::Camera b;  // no friendly name, no display name
    sim::Camera c;
    c.friendlyNameNull = true;
    c.displayName = std::u16string(u"@device:pnp:c");
    c.failBindToStorage = true;
    sim::DeclareCamera(a);
    sim::DeclareCamera(b);
    sim::DeclareCamera(c);

    CComPtr<IEnumMoniker> e = VideoInputs();
    ASSERT_TRUE(e);
    IMoniker* m[3] = {};
    ULONG fetched = 0;
    ASSERT_EQ(e->Next(3, m, &fetched), S_OK);
    ASSERT_EQ(fetched, 3u);
    CComPtr<IMoniker> ma, mb, mc;
    // Attach takes over the reference that Next handed out. A plain assignment would add another
    // one and the moniker would leak.
    ma.Attach(m[0]);
    mb.Attach(m[1]);
    mc.Attach(m[2]);
    IMoniker* none = nullptr;
    // At the end Next returns S_FALSE and leaves the pointer null. The count pointer may be null
    // here as just one item is asked for.
    EXPECT_EQ(e->Next(1, &none, nullptr), S_FALSE);
    EXPECT_EQ(none, nullptr);

    EXPECT_EQ(DisplayName(ma), u"@device:pnp:a");
    EXPECT_EQ(DisplayName(mb), u"<none>");

    CComPtr<IPropertyBag> bag;
    ASSERT_EQ(ma->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)), S_OK);
    VARIANT v;
    VariantInit(&v);
    ASSERT_EQ(bag->Read(u"FriendlyName", &v, nullptr), S_OK);
    EXPECT_EQ(v.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(v.bstrVal), u"Cam A");
    // Frees the string and leaves the variant empty, ready for the next Read.
    VariantClear(&v);

    // Released before its address is passed again; writing over a held pointer would lose that
    // reference.
    bag.Release();
    ASSERT_EQ(mb->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)), S_OK);
    // A camera without a friendly name still gives a property bag; only reading the property
    // fails.
    EXPECT_NE(bag->Read(u"FriendlyName", &v, nullptr), S_OK);
    bag.Release();
    EXPECT_EQ(mc->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)), E_FAIL);
}

TEST_F(Monikers, EmptyCategoryAndFaults) {
    sim::ClearCameras();
    CComPtr<ICreateDevEnum> devEnum;
    ASSERT_EQ(devEnum.CoCreateInstance(CLSID_SystemDeviceEnum), S_OK);
    // Starts as a non-null value, so the check below proves that the call itself writes null.
    IEnumMoniker* e = reinterpret_cast<IEnumMoniker*>(1);
    // S_FALSE passes SUCCEEDED, so a caller that tests only for failure would go on with a null
    // enumerator.
    EXPECT_EQ(devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &e, 0), S_FALSE);
    EXPECT_EQ(e, nullptr);

    sim::ArmFault("SystemDeviceEnum.Create");
    CComPtr<ICreateDevEnum> failed;
    EXPECT_TRUE(FAILED(failed.CoCreateInstance(CLSID_SystemDeviceEnum)));
    EXPECT_EQ(failed.CoCreateInstance(CLSID_SystemDeviceEnum), S_OK);  // armed once
}

TEST_F(Monikers, ParsedDisplayNameBindsThroughTheCameraBinder) {
    sim::ResetDevices();
    const std::u16string path = *sim::GetCamera(sim::CameraIds()[0])->displayName;
    CComPtr<IBindCtx> ctx;
    ASSERT_EQ(CreateBindCtx(0, &ctx), S_OK);
    CComPtr<IMoniker> m;
    ULONG eaten = 0;
    ASSERT_EQ(MkParseDisplayName(ctx, path.c_str(), &eaten, &m), S_OK);
    EXPECT_EQ(eaten, path.size());
    EXPECT_EQ(DisplayName(m), path);

    void* object = nullptr;
    // The binder is process-wide. The old one is kept and put back below, and the checks in
    // between are EXPECTs so that a failure cannot skip the restore.
    const vuv::com::CameraBinder before = vuv::com::SetCameraBinder(nullptr);
    EXPECT_EQ(m->BindToObject(ctx, nullptr, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
    int boundId = 0;
    // The lambda refers to the local boundId, so it must not stay installed after this test
    // returns.
    vuv::com::SetCameraBinder([&](int id, REFIID, void** out) {
        boundId = id;
        *out = nullptr;
        return E_NOINTERFACE;
    });
    EXPECT_EQ(m->BindToObject(ctx, nullptr, IID_IUnknown, &object), E_NOINTERFACE);
    EXPECT_EQ(boundId, sim::CameraIds()[0]);
    vuv::com::SetCameraBinder(before);

    CComPtr<IMoniker> missing;
    // Parsing checks only the form of the name; whether such a camera exists comes out when the
    // moniker is bound.
    ASSERT_EQ(MkParseDisplayName(ctx, u"@device:pnp:gone", &eaten, &missing), S_OK);
    EXPECT_TRUE(FAILED(missing->BindToObject(ctx, nullptr, IID_IUnknown, &object)));
    CComPtr<IMoniker> bad;
    EXPECT_EQ(MkParseDisplayName(ctx, u"not a device", &eaten, &bad), MK_E_SYNTAX);
}

}  // namespace
