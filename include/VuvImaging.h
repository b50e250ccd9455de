/* Colour-space conversion and snapshots. */
#ifndef VUV_IMAGING_H
#define VUV_IMAGING_H

#include "VuvDefs.h"
#include "VuvCore.h"

#ifdef __cplusplus

/* ---- Colour-space convertor module ----------------------------------------
 * A sink that converts every frame pushed into it from one picture format to
 * another at a fixed size, into a buffer of its own, and pushes the result on
 * to the next sink within the same call. Frames shorter than the source
 * format needs at their line stride are dropped. */
class IColorSpaceConvertorModule {
public:
    virtual void Destroy() = 0;
    /* The module's input. */
    virtual IVoIPSink* GetSink() = 0;
    /* The sink converted frames go to; NULL disconnects. Not owned. */
    virtual void SetSink(IVoIPSink* output) = 0;

    /* out := a module converting width x height frames from source to
     * destination, with output lines top line first when outputTopDown is
     * non-zero; returns 1, or 0 (out unchanged) when the pair is not supported,
     * the size is not positive or too large, or memory runs out. */
    static VUV_API BOOL Create(int width, int height, _QV_COLOR_FORMAT source, _QV_COLOR_FORMAT destination,
                               int outputTopDown, IColorSpaceConvertorModule*& out);

protected:
    virtual ~IColorSpaceConvertorModule() = default;
};
/* ---- end of colour-space convertor module -------------------------------- */

/* ---- Video snapshot module ------------------------------------------------
 * Writes the next frames pushed into it as picture files on a worker thread
 * of its own: JPEG when the file name ends in ".jpg" (any case, a name longer
 * than 4 characters), otherwise 24-bit BMP. */
class IVideoSnapshotModule {
public:
    virtual void Destroy() = 0;
    /* The module's input. */
    virtual IVoIPSink* GetSink() = 0;
    /* The format and size of the frames that will be pushed; stops a running
     * request. 0 for a format without a layout or a size that is not
     * positive or too large. */
    virtual BOOL SetFormat(_QV_COLOR_FORMAT format, UINT width, UINT height) = 0;
    /* Starts a request for count pictures (count 1: the file `name`; more: the
     * pattern `name` with one integer conversion, such as "pic%03d.bmp",
     * expanded with the picture number 0, 1, 2, ...), stopping any earlier
     * one. quality (1 to 100) is the JPEG quality. 1 when the worker runs; 0
     * when no format is set, count is 0 or negative as an int, a JPEG quality
     * lies outside 1..100, a name is longer than 259 characters, a pattern
     * has other than one integer conversion, or the worker cannot start. */
    virtual BOOL CreateSnapShot(const WCHAR* name, UINT count, UINT quality) = 0;

    /* out := a new module without a format, or NULL; returns 1 or 0. */
    static VUV_API BOOL Create(IVideoSnapshotModule*& out);

protected:
    virtual ~IVideoSnapshotModule() = default;
    /* Body of the module's worker thread. */
    virtual DWORD SnapshotWorker() = 0;
};
/* ---- end of video snapshot module ---------------------------------------- */

#endif /* __cplusplus */

#endif
