#include "audio/dsound_enum_module.h"

#include <new>

namespace {

template <class Module, class Interface>
BOOL CreateListModule(HRESULT(WINAPI* enumerate)(LPDSENUMCALLBACKW, LPVOID), Interface*& out) {
    auto* module = new (std::nothrow) Module;
    if (!module) return 0;
    enumerate(DirectSoundEnumCallback, &module->m_list);
    if (module->m_list.GetCount() == 0) {
        module->Destroy();
        return 0;
    }
    out = module;
    return 1;
}

}  // namespace

BOOL IDSoundCaptureEnumModule::Create(IDSoundCaptureEnumModule*& out) {
    return CreateListModule<CDSoundCaptureEnumModule>(DirectSoundCaptureEnumerateW, out);
}

BOOL IDSoundRendererEnumModule::Create(IDSoundRendererEnumModule*& out) {
    return CreateListModule<CDSoundRendererEnumModule>(DirectSoundEnumerateW, out);
}
