/*
 * Owns the renderers, textures and positions and checks the handles that callers pass in against
 * its lists. Two threads come in besides the callers: the upload thread through UploadAll and the
 * main renderer's through OnPresent, and both take m_lock. So whatever waits for one of these
 * threads, or takes the main renderer's lock, is done after m_lock is let go. The usual pattern is
 * to unlist an object under the lock, finish with the main renderer outside it, and delete the
 * object last.
 */
#include "render/d9_core_module.h"

#include <algorithm>
#include <new>
#include <utility>

#include "render/d9_capture_module.h"
#include "render/d9_child_renderer_module.h"
#include "render/d9_image_module.h"
#include "render/d9_position_module.h"

CD9CoreModule::~CD9CoreModule() { Shutdown(); }

BOOL CD9CoreModule::Start(UINT period) {
    if (period == 0) return FALSE;  // a timer of no period would spin
    // Set before the thread starts, since UploadAll returns this flag as the result of a tick.
    m_running = 1;
    // When the thread cannot start (or runs already) the graphs still start.
    CTimedTask::Start(period, 10000000);
    CVoIPAutoLock lock(&m_lock);
    for (CD9TextureModule* t : m_textures) t->Start();
    return TRUE;
}

void CD9CoreModule::StopAll() {
    {
        CVoIPAutoLock lock(&m_lock);
        for (CD9TextureModule* t : m_textures) t->Stop();
    }
    m_running = 0;
    CTimedTask::Stop();  // outside the lock: a tick takes it
}

void CD9CoreModule::Shutdown() {
    CD9MainRendererModule* main;
    {
        CVoIPAutoLock lock(&m_lock);
        // Taken out under the lock, so that the create calls find no device from here on; stopped
        // outside it, because the renderer's thread may be waiting for this lock in OnPresent.
        main = std::exchange(m_main, nullptr);
        m_device = nullptr;
        m_manager = nullptr;
    }
    if (main) main->StopRenderer();
    StopAll();
    // Goes before the textures are deleted, as CreatePosition has handed it pointers to them.
    delete main;  // uninitialises it
    CVoIPAutoLock lock(&m_lock);
    for (CD9PositionModule* p : m_positions) delete p;
    m_positions.clear();
    for (CD9TextureModule* t : m_textures) {
        t->Close();
        delete t;
    }
    m_textures.clear();
    for (CD9ChildRendererModule* c : m_children) {
        c->Release();
        delete c;
    }
    m_children.clear();
}

// --- Renderers ----------------------------------------------------------------------

CD9MainRendererModule* CD9CoreModule::CreateMainRenderer(UINT width, UINT height, UINT frameDuration, HWND window,
                                                         D9_RENDER_CALLBACK callback, void* context) {
    if (frameDuration == 0) return nullptr;  // the render timer needs a period
    {
        CVoIPAutoLock lock(&m_lock);
        if (m_main) return nullptr;  // one at a time: the first keeps running
    }
    auto* renderer = new (std::nothrow) CD9MainRendererModule;
    if (!renderer) return nullptr;
    if (!renderer->Initialize(width, height, window, frameDuration)) {
        delete renderer;
        return nullptr;
    }
    if (callback) renderer->SetCallback(callback, context);
    renderer->SetPresenter(this);
    CVoIPAutoLock lock(&m_lock);
    // Looked at a second time: the lock was free while Initialize ran, so another caller may have
    // listed a renderer meanwhile. That one stays and this one is deleted.
    if (m_main) {
        delete renderer;
        return nullptr;
    }
    m_main = renderer;
    // Borrowed pointers: whoever takes m_main out has to null them in the same locked step, as
    // Shutdown and DestroyRenderer do.
    m_device = renderer->Device();
    m_manager = renderer->Manager();
    return renderer;
}

CD9ChildRendererModule* CD9CoreModule::CreateChildRenderer(UINT width, UINT height, HWND window,
                                                           D9_RENDER_CALLBACK callback, void* context) {
    CComPtr<IDirect3DDevice9Ex> device;
    // The reference keeps the device alive while the child is made outside the lock, even if the
    // main renderer goes meanwhile. Without a main renderer there is no device and the call fails.
    SharedDevice(device);
    if (!device) return nullptr;
    auto* child = new (std::nothrow) CD9ChildRendererModule(device);
    if (!child) return nullptr;
    if (!child->Initialize(width, height, window, callback, context)) {
        delete child;
        return nullptr;
    }
    CVoIPAutoLock lock(&m_lock);
    m_children.push_back(child);
    return child;
}

void CD9CoreModule::DestroyRenderer(void* renderer) {
    if (!renderer) return;
    CD9MainRendererModule* main = nullptr;
    {
        CVoIPAutoLock lock(&m_lock);
        if (renderer == m_main) {
            main = std::exchange(m_main, nullptr);
            m_device = nullptr;
            m_manager = nullptr;
            // Positions outlive their renderer until their caller destroys them. If they kept the
            // old address, a later renderer made at the same address would be taken for theirs,
            // and DestroyPosition would remove an entry from it that it never got.
            ForgetRenderer(main);
        } else if (CD9ChildRendererModule* child = Child(renderer)) {
            // Unlisted first: no OnPresent reaches it while it goes.
            m_children.erase(std::find(m_children.begin(), m_children.end(), child));
            ForgetRenderer(child);
            // A child has no thread to wait for and is rendered only under the core lock, so it
            // can go while the lock is held.
            child->Release();
            delete child;
            return;
        } else {
            return;
        }
    }
    // Its thread is stopped before anything it uses goes; the tick takes the
    // core lock, so the join waits outside it.
    main->StopRenderer();
    delete main;
}

BOOL CD9CoreModule::MapChildRenderer(void* child, HWND window) {
    CVoIPAutoLock lock(&m_lock);
    // Looked up and used under one lock, so that DestroyRenderer cannot delete the child in
    // between.
    CD9ChildRendererModule* c = Child(child);
    return c ? c->Map(window) : FALSE;
}

BOOL CD9CoreModule::UnmapChildRenderer(void* child, HWND window) {
    CVoIPAutoLock lock(&m_lock);
    CD9ChildRendererModule* c = Child(child);
    return c ? c->Unmap(window) : FALSE;
}

CD9MainRendererModule* CD9CoreModule::MainRenderer(void* renderer) {
    CVoIPAutoLock lock(&m_lock);
    return !renderer || renderer == m_main ? m_main : nullptr;
}

IDirect3DDevice9Ex* CD9CoreModule::Device() {
    CVoIPAutoLock lock(&m_lock);
    return m_device;
}

// --- Textures -------------------------------------------------------------------------

CD9TextureModule* CD9CoreModule::CreateCapture(const WCHAR* path, UINT width, UINT height, _QV_COLOR_FORMAT format,
                                               UINT frameDuration) {
    CComPtr<IDirect3DDevice9Ex> device;
    IDirect3DDeviceManager9* manager = SharedDevice(device);
    if (!path || !device) return nullptr;
    auto* texture = new (std::nothrow) CD9CaptureModule(device, manager);
    if (!texture) return nullptr;
    // The textures come first: OpenDevice asks the device for the size kept in the texture, not
    // for this call's arguments.
    if (!texture->CreateTextures(width, height, format) || !texture->OpenDevice(path, format, frameDuration)) {
        delete texture;
        return nullptr;
    }
    // Filled before it is listed, so that no upload locks its back meanwhile.
    texture->FillBoth();
    Register(texture);
    // The result is not looked at: a graph that does not start still gives a listed texture, which
    // goes on holding its fill.
    texture->Start();
    return texture;
}

CD9TextureModule* CD9CoreModule::CreateImage(const WCHAR* path) {
    CComPtr<IDirect3DDevice9Ex> device;
    IDirect3DDeviceManager9* manager = SharedDevice(device);
    if (!path || !device) return nullptr;
    auto* texture = new (std::nothrow) CD9ImageModule(device, manager);
    if (!texture) return nullptr;
    // Loaded before it is listed, so a failed image can be deleted here without any thread having
    // seen it.
    if (!texture->Load(path)) {
        delete texture;
        return nullptr;
    }
    return Register(texture);
}

IDirect3DDeviceManager9* CD9CoreModule::SharedDevice(CComPtr<IDirect3DDevice9Ex>& device) {
    CVoIPAutoLock lock(&m_lock);
    device = m_device;  // held while something is made on it
    return m_manager;
}

CD9TextureModule* CD9CoreModule::Register(CD9TextureModule* texture) {
    CVoIPAutoLock lock(&m_lock);
    m_textures.push_back(texture);
    return texture;
}

void CD9CoreModule::DestroyTexture(void* handle) {
    auto* texture = static_cast<CD9TextureModule*>(handle);
    CD9MainRendererModule* main;
    {
        CVoIPAutoLock lock(&m_lock);
        // The handle is only compared by address until it is found, so a stale one is not
        // dereferenced.
        auto it = std::find(m_textures.begin(), m_textures.end(), texture);
        if (it == m_textures.end()) return;
        m_textures.erase(it);
        // Positions still showing it (their caller's to destroy) show nothing
        // any more, and no renderer draws it again.
        ForgetTexture(texture);
        for (CD9ChildRendererModule* c : m_children) c->RemoveTexture(texture, true);
        // Only noted here: removing the texture takes the main renderer's lock, which comes before
        // the core's in the lock order.
        main = m_main;
    }
    if (main) main->RemoveTexture(texture, true);  // waits for a tick that draws it
    // Off the core's list, the texture is no longer reached by UploadAll or OnPresent, so its
    // buffers can go.
    texture->Close();
    delete texture;
}

// --- Positions ------------------------------------------------------------------------

CD9PositionModule* CD9CoreModule::CreatePosition(void* renderer, void* texture) {
    if (!renderer || !texture) return nullptr;
    auto* t = static_cast<CD9TextureModule*>(texture);
    CD9MainRendererModule* main = nullptr;
    CD9PositionModule* position;
    {
        CVoIPAutoLock lock(&m_lock);
        CD9ChildRendererModule* child = renderer == m_main ? nullptr : Child(renderer);
        // Both handles are checked under the same lock that lists the position, so neither object
        // can be unlisted in between. A renderer that is neither the main one nor a listed child
        // gives null.
        if (!Listed(t) || (renderer != m_main && !child)) return nullptr;
        position = new (std::nothrow) CD9PositionModule(t->Device(), t, renderer);
        if (!position) return nullptr;
        m_positions.push_back(position);
        // One entry for each position: two positions of a texture on one child list it twice, and
        // destroying one of them leaves one entry, so the child keeps drawing the texture.
        if (child) child->AddTexture(t);
        main = child ? nullptr : m_main;
    }
    // The main renderer's lock comes before the core's.
    if (main) main->AddTexture(t);
    t->AddPosition(position);
    return position;
}

BOOL CD9CoreModule::SetPosition(void* position, int x, int y, int width, int height, int z, int alpha,
                                int visible) {
    auto* p = static_cast<CD9PositionModule*>(position);
    CVoIPAutoLock lock(&m_lock);
    // A position that was destroyed is no longer in the list, so its old handle gives FALSE
    // without being touched.
    return Registered(p) ? p->Set(x, y, width, height, z, alpha, visible) : FALSE;
}

void CD9CoreModule::DestroyPosition(void* position) {
    auto* p = static_cast<CD9PositionModule*>(position);
    CD9MainRendererModule* main = nullptr;
    CD9TextureModule* texture;
    {
        CVoIPAutoLock lock(&m_lock);
        auto it = std::find(m_positions.begin(), m_positions.end(), p);
        if (it == m_positions.end()) return;
        m_positions.erase(it);
        texture = p->Texture();  // null when the texture went first
        if (texture) {
            // The texture must not keep a pointer to the position, which is deleted below.
            texture->RemovePosition(p);
            if (m_main && p->Renderer() == m_main)
                main = m_main;
            else if (CD9ChildRendererModule* child = Child(p->Renderer()))
                child->RemoveTexture(texture);
        }
    }
    // Takes out the single entry that CreatePosition added, outside the core lock because of the
    // lock order. Other positions of the texture keep theirs.
    if (main) main->RemoveTexture(texture);
    delete p;
}

// --- Threads --------------------------------------------------------------------------

int CD9CoreModule::UploadAll() {
    // Held over all the copies, so DestroyTexture cannot delete a texture while its frame is being
    // written; the price is that OnPresent waits as long.
    CVoIPAutoLock lock(&m_lock);
    for (CD9TextureModule* t : m_textures) t->Upload();
    return int(m_running.load());
}

void CD9CoreModule::OnPresent() {
    CVoIPAutoLock lock(&m_lock);
    // The children are drawn before the exchange below, so a picture still waiting in a back
    // texture reaches them with a later frame. One lock over both loops keeps the upload thread
    // out until the exchanges are done.
    for (CD9ChildRendererModule* c : m_children) c->RenderChild();
    for (CD9TextureModule* t : m_textures) t->SwapBuffers();
}

// --- Lookups --------------------------------------------------------------------------

bool CD9CoreModule::Listed(const CD9TextureModule* texture) const {
    return std::find(m_textures.begin(), m_textures.end(), texture) != m_textures.end();
}

CD9ChildRendererModule* CD9CoreModule::Child(const void* handle) const {
    auto it = std::find_if(m_children.begin(), m_children.end(),
                           [&](const CD9ChildRendererModule* c) { return c == handle; });
    return it == m_children.end() ? nullptr : *it;
}

bool CD9CoreModule::Registered(const CD9PositionModule* position) const {
    return std::find(m_positions.begin(), m_positions.end(), position) != m_positions.end();
}

void CD9CoreModule::ForgetTexture(CD9TextureModule* texture) {
    for (CD9PositionModule* p : m_positions)
        if (p->Texture() == texture) {
            // The texture's lock is taken inside the core's, as the lock order asks, and anew for
            // each position found; a texture shown by three positions has all three forget it.
            CVoIPAutoLock lock(&texture->TextureLock());
            p->ForgetTexture();
        }
}

void CD9CoreModule::ForgetRenderer(const void* renderer) {
    for (CD9PositionModule* p : m_positions)
        if (p->Renderer() == renderer) {
            // A position whose texture went first has no texture lock to take; the core lock, held
            // by the caller, is then enough to reach it through the list.
            if (CD9TextureModule* t = p->Texture()) {
                CVoIPAutoLock lock(&t->TextureLock());
                p->ForgetRenderer();
            } else {
                p->ForgetRenderer();
            }
        }
}
