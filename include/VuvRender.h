/* Window renderers and the Direct3D compositor. */
#ifndef VUV_RENDER_H
#define VUV_RENDER_H

#include "VuvDefs.h"
#include "VuvCore.h"

/* ---- DirectDraw window renderer ---------------------------------------------
 * Shows frames of one format and size in a window: each frame is converted to
 * a DirectDraw surface shown as a colour-keyed overlay or copied to the
 * window. Nothing is shown until a position is set. */

#ifdef __cplusplus
class IDDrawRendererModule {
public:
    /* Releases the DirectDraw objects and deletes the module. */
    virtual void Destroy() = 0;
    /* source in frame pixels (NULL: the whole frame), destination in client
     * coordinates of the window (NULL: empty). 0 for an empty source. */
    virtual BOOL SetPosition(const RECT* source, const RECT* destination) = 0;
    /* Shows the picture again over part (relative to the destination; NULL:
     * all of it), for example when the window is painted. */
    virtual BOOL RepaintRect(const RECT* part) = 0;
    /* Opens a batch: pictures drawn into the frame until EndBatchDraw. 0 when
     * a batch is already open or the surfaces are not usable. */
    virtual BOOL BeginBatchDraw() = 0;
    /* Converts a width x height picture to (x, y) of the open batch; 0 without
     * a batch or when the picture does not lie inside the frame. */
    virtual BOOL BatchDrawRect(const BYTE* data, int stride, int width, int height, int x, int y,
                               BOOL topDown) = 0;
    /* Closes the batch, showing the frame when present is non-zero. */
    virtual BOOL EndBatchDraw(BOOL present) = 0;
    /* The module's input: frames of the renderer's format and size, each with
     * a _VIDEO_FRAME_INFO record. */
    virtual IVoIPSink* GetSink() = 0;
    /* Opens the renderer again with new arguments (those of Create). On
     * failure the module shows nothing until a Reset succeeds. */
    virtual BOOL Reset(const GUID* device, HWND window, _QV_COLOR_FORMAT format, int width, int height,
                       int allowOverlay, int waitForScanLine) = 0;

    /* out := an open renderer for window; device is a DirectDraw device GUID
     * (NULL: the primary display driver). 1, or 0 (out unchanged). */
    static VUV_API BOOL Create(const GUID* device, HWND window, _QV_COLOR_FORMAT format, int width, int height,
                               int allowOverlay, int waitForScanLine, IDDrawRendererModule*& out);
    /* *out := the GUID of the DirectDraw device driving the window's monitor;
     * 1 when it is not GUID_NULL. */
    static VUV_API BOOL GetMonitorGUIDFromWindow(HWND window, GUID* out);

protected:
    virtual ~IDDrawRendererModule() = default;
};
#endif

/* The renderer handle is the module (IDDrawRendererModule*) that
 * QVS_CreateVideoRenderer made; a handle that is not a live renderer gives 0
 * (see Handles in VuvCore.h). */
VUV_EXPORT void* QVS_CreateVideoRenderer(const GUID* device, HWND window, _QV_COLOR_FORMAT format, int width,
                                         int height, BOOL allowOverlay, BOOL waitForScanLine);
VUV_EXPORT void QVS_DestroyVideoRenderer(void* renderer);
VUV_EXPORT BOOL QVS_ResetVideoRenderer(void* renderer, const GUID* device, HWND window, _QV_COLOR_FORMAT format,
                                       int width, int height, BOOL allowOverlay, BOOL waitForScanLine);
VUV_EXPORT BOOL QVS_SetVideoRendererPosition(void* renderer, const RECT* source, const RECT* destination);
/* One frame of the renderer's width, height and format. */
VUV_EXPORT BOOL QVS_VideoRendererDrawImage(void* renderer, const BYTE* data, int stride, BOOL topDown);
VUV_EXPORT BOOL QVS_VideoRendererClearImage(void* renderer);
VUV_EXPORT BOOL QVS_VideoRendererBeginBatchDraw(void* renderer);
VUV_EXPORT BOOL QVS_VideoRendererBatchDrawRect(void* renderer, const BYTE* data, int width, int height, int stride,
                                               BOOL topDown, int x, int y);
VUV_EXPORT BOOL QVS_VideoRendererEndBatchDraw(void* renderer, BOOL present);
VUV_EXPORT BOOL QVS_VideoRendererRepaintRect(void* renderer, const RECT* part);
VUV_EXPORT BOOL QVS_GetMonitorGUIDFromWindow(HWND window, GUID* out);
/* ---- end of DirectDraw window renderer -------------------------------------- */

/* ---- Direct3D window renderers ------------------------------------------------
 * Each owns a Direct3D 9Ex device for one window, with a back buffer of the
 * frame's size, and presents on the caller's thread. Formats: RGB24, RGB32,
 * YUY2 and UYVY (others give NULL). While the device is lost, draws show
 * nothing and return 1. A handle that is not a live renderer of the
 * function's kind gives 0 (see Handles in VuvCore.h): a frame renderer's
 * handle is not one for the functions ending in Ex, nor the other way round. */

/* A Direct3D surface, as the renderers and QVS_OpenVideoCaptureEx hand it on. */
typedef struct IDirect3DSurface9 IDirect3DSurface9;

/* Shows frames held in memory; `reserved` is not used. */
VUV_EXPORT void* QVS_CreateD3DRenderer(UINT width, UINT height, HWND window, UINT reserved,
                                       _QV_COLOR_FORMAT format);
VUV_EXPORT BOOL QVS_DestroyD3DRenderer(void* renderer);
/* source in frame pixels, destination in back-buffer pixels (the frame's
 * size, stretched onto the window); NULL leaves a rectangle as it was, and
 * one without a positive width and height means the whole picture. */
VUV_EXPORT BOOL QVS_D3DRendererSetPos(void* renderer, const RECT* source, const RECT* destination);
/* One frame: height rows of `stride` bytes, the top row first when topDown. */
VUV_EXPORT BOOL QVS_D3DRendererDrawImage(void* renderer, const BYTE* data, int stride, BOOL topDown);

/* Shows frames that are Direct3D surfaces on the renderer's device: the
 * frames of a capture opened with QVS_OpenVideoCaptureEx on this renderer. */
VUV_EXPORT void* QVS_CreateD3DRendererEx(UINT width, UINT height, HWND window, UINT reserved,
                                         _QV_COLOR_FORMAT format);
VUV_EXPORT BOOL QVS_DestroyD3DRendererEx(void* renderer);
/* Stretches the whole surface over the whole window. */
VUV_EXPORT BOOL QVS_D3DRendererDrawImageEx(void* renderer, IDirect3DSurface9* surface);

/* A video capture (a handle of the QVS_ video capture functions) whose frames
 * are Direct3D surfaces of the renderer's size and format on its device: each
 * frame the callbacks get is an IDirect3DSurface9* (with the stride of the
 * capture's format), unlocked, to be shown with QVS_D3DRendererDrawImageEx
 * during the callback. Set the capture's format to the renderer's size and
 * format; frames that do not fit the surfaces are not delivered. RGB24 and
 * RGB32 frames lie in the surface bottom row first, as the device writes
 * them (so they show upside down); YUY2 and UYVY top row first. */
VUV_EXPORT void* QVS_OpenVideoCaptureEx(const WCHAR* devicePath, void* rendererEx);
/* ---- end of Direct3D window renderers --------------------------------------- */

#endif
