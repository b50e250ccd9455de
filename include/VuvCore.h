/* Core types, module interfaces, connectors and library control. */
#ifndef VUV_CORE_H
#define VUV_CORE_H

#include "VuvDefs.h"

/* Picture formats of the exported interface. 0 and every value above
 * QV_COLOR_FORMAT_NV12 mean "no format". */
typedef enum _QV_COLOR_FORMAT {
    QV_COLOR_FORMAT_NONE = 0,
    QV_COLOR_FORMAT_RGB24 = 1, /* B, G, R; bottom line first */
    QV_COLOR_FORMAT_RGB32 = 2, /* B, G, R, X; bottom line first */
    QV_COLOR_FORMAT_YUY2 = 3,
    QV_COLOR_FORMAT_YVYU = 4,
    QV_COLOR_FORMAT_UYVY = 5,
    QV_COLOR_FORMAT_VYUY = 6,
    QV_COLOR_FORMAT_I420 = 7,
    QV_COLOR_FORMAT_NV12 = 8,
    QV_COLOR_FORMAT_FORCE_DWORD = 0x7FFFFFFF /* keeps the enumeration 32-bit wide */
} _QV_COLOR_FORMAT;
VUV_STATIC_ASSERT(sizeof(_QV_COLOR_FORMAT) == 4, qv_color_format_size);

/* Info record travelling with every raw video frame. */
typedef struct _VIDEO_FRAME_INFO {
    DWORD stride;  /* bytes from one line to the next */
    DWORD topDown; /* 1: the first line in memory is the top line; 0: the bottom line */
    RECT picture;  /* 0, 0, width, height of the frame (informational) */
} _VIDEO_FRAME_INFO;
VUV_STATIC_ASSERT(sizeof(_VIDEO_FRAME_INFO) == 24, video_frame_info_size);

#ifdef __cplusplus

/* A block of data is pushed into a sink. The buffers are lent for the call. */
class IVoIPSink {
public:
    virtual void OnData(const void* data, UINT bytes, const void* info, UINT infoBytes) = 0;

protected:
    ~IVoIPSink() = default;
};

/* A block of data is pulled out of a source: one block of the agreed format
 * into buffer, its length into *bytesOut, and its info record (if it has one)
 * into info and *infoBytesOut; info and infoBytesOut may be NULL. */
class IVoIPSource {
public:
    virtual void Read(void* buffer, UINT* bytesOut, void* info, UINT* infoBytesOut) = 0;

protected:
    ~IVoIPSource() = default;
};

/* Zero-copy access to captured frames. LockFrame returns a frame handle, or
 * NULL when no frame is available; info and infoBytes (24) are written in
 * either case. The frame stays valid and unchanged until UnlockFrame. */
class IVoIPSourceEx {
public:
    virtual void* LockFrame(const BYTE** data, UINT* bytes, const _VIDEO_FRAME_INFO** info, UINT* infoBytes) = 0;
    virtual void UnlockFrame(void* frame) = 0;

protected:
    ~IVoIPSourceEx() = default;
};

/* Fans one pushed stream out to any number of sinks, in the order they were
 * added; a sink may be listed more than once. The sinks are not owned. */
class ISinkConnectorModule {
public:
    virtual void Destroy() = 0;
    virtual IVoIPSink* GetSink() = 0;
    virtual void AddSink(IVoIPSink* sink) = 0;
    virtual int RemoveSink(IVoIPSink* sink) = 0; /* 1: first copy removed; 0: not listed */

    /* out := a new empty connector, or NULL; returns 1 or 0 accordingly. */
    static VUV_API int Create(ISinkConnectorModule*& out);

protected:
    ~ISinkConnectorModule() = default;
};

/* Pulls from one source on request and shows every pulled block to its sinks
 * before handing it to the reader. Neither source nor sinks are owned. */
class ISourceConnectorModule {
public:
    virtual void Destroy() = 0;
    virtual void SetSource(IVoIPSource* source) = 0;
    virtual IVoIPSource* GetSource() = 0;
    virtual void AddSink(IVoIPSink* sink) = 0;
    virtual int RemoveSink(IVoIPSink* sink) = 0;

    /* out := a new connector without source or sinks, or NULL; returns 1 or 0. */
    static VUV_API int Create(ISourceConnectorModule*& out);

protected:
    ~ISourceConnectorModule() = default;
};

#endif /* __cplusplus */

/* ---- Handles ---------------------------------------------------------------
 * Every handle a QVS_ creator gives out is checked when it comes back. A
 * function given NULL, a value that is not a handle, a handle already closed
 * or destroyed, or a handle of another family (a DirectSound capture where a
 * WASAPI capture is asked for) does nothing and returns 0 or NULL. The
 * families: video captures, WASAPI captures, DirectSound captures, video
 * renderers, Direct3D renderers, Direct3D surface renderers, AVI recorders,
 * MP4 muxers, video mixers. The objects of the module factories
 * (I...Module::Create) are not handles.
 * A close or destroy function makes the handle dead at once: calls on it
 * that start later return 0. It waits for the calls on the handle still
 * running on other threads, and returns once the object is gone. Called on
 * a thread that is itself inside a call on the same handle (from a callback
 * that call makes), it returns at once, and the object goes when that call
 * returns. On one of the object's own callback threads (see each family) it
 * is refused: the handle stays live. A second close does nothing.
 * Closing a capture first detaches it from every recorder, muxer and mixer
 * that holds it (a mixer channel of it stays, and stays black); destroying a
 * recorder or a muxer that was not stopped stops it first.
 * The value of a closed handle may come back from a later open or create. */

/* ---- Library control ------------------------------------------------------
 * QVS_Initialize (or QVS_InitializeCore) first, QVS_Uninitialize last; all of
 * them from one thread while no other thread reads a device list. */
VUV_EXPORT int QVS_Initialize(void);
VUV_EXPORT int QVS_RefreshDevices(void);
VUV_EXPORT void QVS_Uninitialize(void);
#ifdef __cplusplus
/* Exported under its C++ decorated name. Builds the video device list and the
 * audio capture endpoint list only. */
VUV_API int QVS_InitializeCore();
#endif
/* ---- end of library control ---------------------------------------------- */

#endif
