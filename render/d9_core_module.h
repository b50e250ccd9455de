// The compositor's registry: the one main renderer with the device it shares,
// the child renderers, the capture and image textures and the positions. Its
// own thread, the upload thread, copies the newest captured frames into the
// textures; after every main present it renders the children and exchanges
// the textures' buffers.
//
// Locks, in the order a thread may take them: main renderer, core, child
// renderer, texture (the device's own lock comes last).
#pragma once

#include <atomic>
#include <vector>

#include "VuvRender.h"
#include "core/timed_task.h"
#include "core/voip_crit_sec.h"
#include "render/d9_main_renderer_module.h"

class CD9ChildRendererModule;
class CD9PositionModule;
class CD9TextureModule;

class CD9CoreModule : public CTimedTask, public ID9RendererPresent {
public:
    CD9CoreModule() = default;
    // Shutdown, then nothing is left.
    ~CD9CoreModule() override;

    // The upload thread at `period` (100 ns units), then every capture graph
    // runs; 0 for a period of 0.
    BOOL Start(UINT period);
    // Stops the capture graphs and the upload thread.
    void StopAll();
    // Stops and deletes everything: the main renderer first, since its
    // thread calls OnPresent, then the textures, children and positions.
    void Shutdown();

    // At most one main renderer; its device becomes the shared device.
    CD9MainRendererModule* CreateMainRenderer(UINT width, UINT height, UINT frameDuration, HWND window,
                                              D9_RENDER_CALLBACK callback, void* context);
    CD9ChildRendererModule* CreateChildRenderer(UINT width, UINT height, HWND window, D9_RENDER_CALLBACK callback,
                                                void* context);
    // The main renderer or a listed child; other handles are ignored.
    void DestroyRenderer(void* renderer);
    BOOL MapChildRenderer(void* child, HWND window);
    BOOL UnmapChildRenderer(void* child, HWND window);
    // The main renderer when `renderer` is it (null: the main renderer), else null.
    CD9MainRendererModule* MainRenderer(void* renderer = nullptr);
    IDirect3DDevice9Ex* Device();

    CD9TextureModule* CreateCapture(const WCHAR* path, UINT width, UINT height, _QV_COLOR_FORMAT format,
                                    UINT frameDuration);
    CD9TextureModule* CreateImage(const WCHAR* path);
    // Capture or image texture; a handle that is not listed is ignored.
    void DestroyTexture(void* texture);

    // Positions of listed textures on the main renderer or a listed child.
    CD9PositionModule* CreatePosition(void* renderer, void* texture);
    BOOL SetPosition(void* position, int x, int y, int width, int height, int z, int alpha, int visible);
    void DestroyPosition(void* position);

    // Upload thread: every texture takes its newest picture.
    int UploadAll();
    // Render thread, after every main present: the children, then the exchanges.
    void OnPresent() override;

protected:
    int OnTimedTask() override { return UploadAll(); }

private:
    // Under the core lock.
    bool Listed(const CD9TextureModule* texture) const;
    CD9ChildRendererModule* Child(const void* handle) const;
    bool Registered(const CD9PositionModule* position) const;
    // The shared device, referenced for the caller, and its device manager.
    IDirect3DDeviceManager9* SharedDevice(CComPtr<IDirect3DDevice9Ex>& device);
    // Adds a new texture (built, filled) to the list.
    CD9TextureModule* Register(CD9TextureModule* texture);
    // Positions whose texture or renderer goes forget it (under the core lock).
    void ForgetTexture(CD9TextureModule* texture);
    void ForgetRenderer(const void* renderer);

    IDirect3DDevice9Ex* m_device = nullptr;  // the main renderer's, not counted
    IDirect3DDeviceManager9* m_manager = nullptr;
    std::vector<CD9TextureModule*> m_textures;  // owned
    CD9MainRendererModule* m_main = nullptr;    // owned
    std::vector<CD9ChildRendererModule*> m_children;  // owned
    std::vector<CD9PositionModule*> m_positions;      // owned once created, so that stale handles are known
    CVoIPCritSec m_lock;
    std::atomic<UINT> m_running{0};
};
