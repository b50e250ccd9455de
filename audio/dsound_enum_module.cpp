/*
 * Has DirectSound fill a new module's device list while the module is being created, and hands the
 * module out only when at least one device was found.
 */
#include "audio/dsound_enum_module.h"

#include <new>

#include "core/export_guard.h"

namespace {

template <class Module, class Interface>
BOOL CreateListModule(HRESULT(WINAPI* enumerate)(LPDSENUMCALLBACKW, LPVOID), Interface*& out) {
    auto* module = new (std::nothrow) Module;
    if (!module) return 0;
    // The enumeration runs its callbacks before it returns, so the count tested next is final.
    enumerate(DirectSoundEnumCallback, &module->m_list);
    if (module->m_list.GetCount() == 0) {
        module->Destroy();
        return 0;
    }
    out = module;
    return 1;
}

}  // namespace

BOOL IDSoundCaptureEnumModule::Create(IDSoundCaptureEnumModule*& out) try {
    return CreateListModule<CDSoundCaptureEnumModule>(DirectSoundCaptureEnumerateW, out);
} VUV_EXPORT_CATCH(FALSE)

BOOL IDSoundRendererEnumModule::Create(IDSoundRendererEnumModule*& out) try {
    return CreateListModule<CDSoundRendererEnumModule>(DirectSoundEnumerateW, out);
} VUV_EXPORT_CATCH(FALSE)
