// Media-type helpers, the enumerators of the base classes, and the recorded
// property frame.
#include <cstdlib>
#include <mutex>

#include "dshow/baseclasses.h"
#include "dshow/capture_control.h"
#include "sim/control.h"

extern "C" {

// Makes a deep copy: the format block is duplicated, while pUnk is shared through an extra
// reference. Whatever target held before is overwritten without being freed, so pass an empty or
// already freed structure.
HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source) {
    if (!target || !source) return E_POINTER;
    *target = *source;
    // The structure assignment has just copied the source's pointer. Clearing it keeps a failed
    // allocation from leaving both structures owning one block.
    target->pbFormat = nullptr;
    if (source->cbFormat && source->pbFormat) {
        target->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(source->cbFormat));
        if (!target->pbFormat) {
            target->cbFormat = 0;
            // No reference has been taken yet at this point, so the pointer is dropped to keep a
            // later FreeMediaType from releasing one the copy never owned.
            target->pUnk = nullptr;
            return E_OUTOFMEMORY;
        }
        memcpy(target->pbFormat, source->pbFormat, source->cbFormat);
    } else {
        // A length without a block, or a block without a length, is copied as no format at all.
        target->cbFormat = 0;
    }
    if (target->pUnk) target->pUnk->AddRef();
    return S_OK;
}

// Releases what the structure owns but not the structure itself. The fields are reset, so a second
// call finds nothing left to release.
void WINAPI FreeMediaType(AM_MEDIA_TYPE* mt) {
    if (!mt) return;
    if (mt->pbFormat) CoTaskMemFree(mt->pbFormat);
    mt->pbFormat = nullptr;
    mt->cbFormat = 0;
    if (mt->pUnk) mt->pUnk->Release();
    mt->pUnk = nullptr;
}

// Only for structures that were themselves allocated with CoTaskMemAlloc, as CreateMediaType does;
// one on the stack or in a vector needs FreeMediaType.
void WINAPI DeleteMediaType(AM_MEDIA_TYPE* mt) {
    if (!mt) return;
    FreeMediaType(mt);
    CoTaskMemFree(mt);
}

AM_MEDIA_TYPE* WINAPI CreateMediaType(const AM_MEDIA_TYPE* source) {
    if (!source) return nullptr;
    auto* mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!mt) return nullptr;
    // A failed copy leaves no block or reference behind in mt, so freeing the bare structure is
    // enough.
    if (FAILED(CopyMediaType(mt, source))) {
        CoTaskMemFree(mt);
        return nullptr;
    }
    return mt;
}

// Shows no window: it stores the arguments and the result for later inspection. Of the objects
// only the first pointer is kept, without a reference, next to the full count.
HRESULT WINAPI OleCreatePropertyFrame(HWND owner, UINT x, UINT y, LPCOLESTR caption, ULONG objects,
                                      LPUNKNOWN* objectList, ULONG pages, LPCLSID pageList, LCID, DWORD, LPVOID) {
    vuv::sim::PropertyFrameCall call;
    call.owner = owner;
    call.x = x;
    call.y = y;
    if (caption) call.caption = caption;
    call.objects = objects;
    call.object = objects && objectList ? objectList[0] : nullptr;
    if (pageList)
        for (ULONG i = 0; i < pages; ++i) call.pages.push_back(pageList[i]);
    // An injected fault changes the result only; the call is recorded either way.
    HRESULT hr = vuv::sim::Fault("OleCreatePropertyFrame") ? E_FAIL : S_OK;
    call.result = hr;
    vuv::sim::RecordPropertyFrame(call);
    return hr;
}

}  // extern "C"

namespace vuv::dshow {

// Truncates to fit and always terminates: with chars = 4, the name "Camera" gives n = 3 and is
// stored as "Cam" plus the zero.
void CopyName(WCHAR* target, size_t chars, const std::u16string& name) {
    if (!target || chars == 0) return;
    size_t n = std::min(name.size(), chars - 1);
    memcpy(target, name.data(), n * sizeof(WCHAR));
    target[n] = 0;
}

namespace {

// Walks a private copy of the pin list, so later changes to the caller's vector don't show. It
// holds one reference on each pin until it is destroyed.
class PinEnumerator : public ComObject<IEnumPins> {
public:
    PinEnumerator(const std::vector<IPin*>& pins, size_t pos) : pins_(pins), pos_(pos) {
        for (IPin* p : pins_) p->AddRef();
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IEnumPins) {
            *out = static_cast<IEnumPins*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Each returned pin carries a reference that the caller must release. With three pins and pos_
    // at 2, Next(2) delivers one pin, sets fetched to 1 and returns S_FALSE.
    HRESULT STDMETHODCALLTYPE Next(ULONG count, IPin** pins, ULONG* fetched) override {
        if (!pins) return E_POINTER;
        ULONG n = 0;
        while (n < count && pos_ < pins_.size()) {
            pins[n] = pins_[pos_++];
            pins[n]->AddRef();
            ++n;
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
        pos_ = std::min(pins_.size(), pos_ + count);
        return pos_ < pins_.size() ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        pos_ = 0;
        return S_OK;
    }
    // The clone continues from the current position, takes its own pin references and then moves
    // independently.
    HRESULT STDMETHODCALLTYPE Clone(IEnumPins** out) override {
        if (!out) return E_POINTER;
        *out = new PinEnumerator(pins_, pos_);
        return S_OK;
    }

private:
    ~PinEnumerator() override {
        for (IPin* p : pins_) p->Release();
    }
    std::vector<IPin*> pins_;
    size_t pos_;
};

class MediaTypeEnumerator : public ComObject<IEnumMediaTypes> {
public:
    MediaTypeEnumerator(const std::vector<AM_MEDIA_TYPE>& types, size_t pos) : pos_(pos) {
        for (const auto& t : types) {
            AM_MEDIA_TYPE copy{};
            // The vector takes over the copy's format block and reference, so the local variable
            // must not be freed here. A type that can't be copied is left out.
            if (SUCCEEDED(CopyMediaType(&copy, &t))) types_.push_back(copy);
        }
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IEnumMediaTypes) {
            *out = static_cast<IEnumMediaTypes*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override {
        if (!types) return E_POINTER;
        ULONG n = 0;
        while (n < count && pos_ < types_.size()) {
            AM_MEDIA_TYPE* mt = CreateMediaType(&types_[pos_]);
            // When memory runs out the batch ends early with S_FALSE. pos_ hasn't moved past the
            // failed type, so the next call tries it again.
            if (!mt) break;
            types[n++] = mt;
            ++pos_;
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
        pos_ = std::min(types_.size(), pos_ + count);
        return pos_ < types_.size() ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        pos_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumMediaTypes** out) override {
        if (!out) return E_POINTER;
        *out = new MediaTypeEnumerator(types_, pos_);
        return S_OK;
    }

private:
    ~MediaTypeEnumerator() override {
        // The structures live inside the vector, so only their contents are freed; DeleteMediaType
        // would be wrong here.
        for (auto& t : types_) FreeMediaType(&t);
    }
    std::vector<AM_MEDIA_TYPE> types_;
    size_t pos_;
};

}  // namespace

HRESULT CreatePinEnumerator(const std::vector<IPin*>& pins, IEnumPins** out) {
    if (!out) return E_POINTER;
    *out = new PinEnumerator(pins, 0);
    return S_OK;
}

HRESULT CreateMediaTypeEnumerator(const std::vector<AM_MEDIA_TYPE>& types, IEnumMediaTypes** out) {
    if (!out) return E_POINTER;
    *out = new MediaTypeEnumerator(types, 0);
    return S_OK;
}

}  // namespace vuv::dshow
