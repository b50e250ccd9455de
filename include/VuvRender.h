/* Window renderers and the Direct3D compositor. */
#ifndef VUV_RENDER_H
#define VUV_RENDER_H

#include "VuvDefs.h"
#include "VuvCore.h"
#include "VuvCapture.h"
#include "VuvEncode.h"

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

/* ---- Direct3D compositor ------------------------------------------------------
 * One main renderer (a Direct3D 9Ex device and a window) composes positions -
 * textured rectangles with a depth level (0 front, 255 back), an opacity and a
 * visibility - at its frame rate on its own thread; child renderers compose
 * their own positions into further windows on the same device after every main
 * frame, and can be mirrored, stretched, into mapped windows. Textures come
 * from capture devices (copied by the upload thread that QD9_Start runs) or
 * from image files. Sizes and positions are in pixels of the renderer's back
 * buffer (the main renderer's is its size rounded up to multiples of 16). A
 * composed picture is opaque red where no position covers it.
 *
 * Every function but QD9_Init does nothing and returns 0 or NULL before
 * QD9_Init and after QD9_Exit, and for NULL or unknown (destroyed) handles.
 * Destroy the positions of a texture or renderer before it; positions left
 * behind show nothing and are destroyed by QD9_Exit. The callbacks run on the
 * render thread: they must not stop or destroy the renderer. */

/* Called inside each composed scene, after the positions (the device is the
 * one QD9_GetInstance gives). */
typedef void (*D9_RENDER_CALLBACK)(void* context);
/* The shared Direct3D device. */
typedef struct IDirect3DDevice9Ex IDirect3DDevice9Ex;

/* Creates the compositor once; 1, also when it exists. */
VUV_EXPORT BOOL QD9_Init(void);
/* Stops and destroys everything, the main renderer too. */
VUV_EXPORT void QD9_Exit(void);
/* Starts the upload thread (period in 100 ns units, not 0) and every capture. */
VUV_EXPORT BOOL QD9_Start(UINT period);
/* Stops the captures and the upload thread. */
VUV_EXPORT void QD9_Stop(void);
/* The main renderer (one at a time; frameDuration in 100 ns, not 0; window
 * may be NULL); reserved is not read. */
VUV_EXPORT void* QD9_CreateMainRenderer(UINT width, UINT height, UINT reserved, UINT frameDuration, HWND window,
                                        D9_RENDER_CALLBACK callback, void* context);
/* A child renderer of width x height for the window. */
VUV_EXPORT void* QD9_CreateChildRenderer(UINT width, UINT height, HWND window, D9_RENDER_CALLBACK callback,
                                         void* context);
/* Shows a child's picture also in the window (once more per call). */
VUV_EXPORT BOOL QD9_MapChildRenderer(void* child, HWND window);
/* Ends the window's first mapping; 1 for a known child, mapped or not. */
VUV_EXPORT BOOL QD9_UnmapChildRenderer(void* child, HWND window);
/* The shared device; NULL without a main renderer. */
VUV_EXPORT IDirect3DDevice9Ex* QD9_GetInstance(void);
/* The main renderer or a child renderer. */
VUV_EXPORT void QD9_DestroyRenderer(void* renderer);
/* Starts and stops composing (the main renderer's thread). */
VUV_EXPORT BOOL QD9_StartRenderer(void);
VUV_EXPORT void QD9_StopRenderer(void);
/* A capture texture: the device opened at width x height in the format
 * (RGB24, RGB32, YUY2 or UYVY) and frame duration, running at once. */
VUV_EXPORT void* QD9_CreateCapture(const WCHAR* devicePath, UINT width, UINT height, _QV_COLOR_FORMAT format,
                                   UINT frameDuration);
VUV_EXPORT void QD9_DestroyCapture(void* texture);
/* An image texture from a PNG, JPEG or BMP file (24 or 32 bits per pixel). */
VUV_EXPORT void* QD9_CreateImage(const WCHAR* path);
VUV_EXPORT void QD9_DestroyImage(void* texture);
/* A position of the texture on the renderer, not visible until set. */
VUV_EXPORT void* QD9_CreatePosition(void* renderer, void* texture);
/* Each argument of -1 keeps its value; alpha is taken modulo 256 (255 opaque);
 * z outside 0..255 is never drawn. 1 when the quad was made. */
VUV_EXPORT BOOL QD9_SetPosition(void* position, int x, int y, int width, int height, int z, int alpha,
                                int visible);
VUV_EXPORT void QD9_DestroyPosition(void* position);
/* Encodes every composed frame of the main renderer (param's size; the back
 * buffer is scaled to it); units reach the callback on the render thread. 0
 * while an encoder is open. */
VUV_EXPORT BOOL QD9_OpenH264Encoder(void* renderer, const _H264_ENCODER_PARAM* param,
                                    H264_ENCODER_CALLBACK callback, void* context);
VUV_EXPORT void QD9_CloseH264Encoder(void* renderer);
/* An MP4 recording (timescale 0: 1000) with an H.264 track of the main
 * renderer's open encoder and an AAC track of the WASAPI audio capture (either
 * may be NULL). Start, stop and destroy it with the MP4 muxer functions: a
 * start or resume makes the next composed frame a key frame, and the stop
 * puts the units the encoder still holds into the file before it detaches
 * the renderer. */
VUV_EXPORT void* QD9_CreateMP4Muxer(const WCHAR* path, UINT timescale, void* renderer, void* audioCapture);
#ifdef __cplusplus
/* Exported under their C++ decorated names: start and stop composing on the
 * given main renderer (0 for NULL or an unknown renderer). */
VUV_API int QVS_StartD9Renderer(void* renderer);
VUV_API void QVS_StopD9Renderer(void* renderer);
#endif
/* ---- end of Direct3D compositor ---------------------------------------------- */

#endif
