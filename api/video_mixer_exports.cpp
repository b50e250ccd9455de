// The exported video mixer functions: thin wrappers over the mixer module
// behind each handle, and the GDI+ rendering of overlay pictures.
#include <climits>
#include <memory>
#include <new>

#include "VuvMixer.h"
#include "api/handle_families.h"
#include "api/recording_exports.h"
#include "audio/audio_capture_ex.h"
#include "capture/dshow_capture_ex.h"
#include "core/color_format.h"
#include "core/export_guard.h"
#include "gdiplus/bitmap.h"
#include "gdiplus/path.h"
#include "mixer/active_video_mixer_module.h"

namespace {

using Mixer = HandleRef<CActiveVideoMixerModule>;
using VideoCapture = HandleRef<CDShowCaptureEx>;
using Wasapi = HandleRef<CAudioCaptureEx>;

// Frames per second of a frame duration in 100 ns units, kept to an integer.
float FpsOf(int frameDuration) { return float(10000000 / frameDuration); }

// Hands the bitmap's pixels to the mixer as an overlay: its id, or 0.
int AddBitmap(CActiveVideoMixerModule* mixer, Gdiplus::Bitmap* bitmap) {
    Gdiplus::BitmapData data{};
    Gdiplus::Rect all(0, 0, INT(bitmap->GetWidth()), INT(bitmap->GetHeight()));
    // Asking for 32bppARGB makes GDI+ convert a bitmap stored in another format, so the mixer is
    // handed four bytes per pixel whatever the picture file held.
    if (bitmap->LockBits(&all, Gdiplus::ImageLockModeRead, Gdiplus::PixelFormat32bppARGB, &data) != Gdiplus::Ok)
        return 0;
    // Scan0 points at the pixels only until UnlockBits, so the mixer call has to sit between lock
    // and unlock.
    const int id = mixer->AddAlphaImage(data.Width, data.Height, static_cast<const uint8_t*>(data.Scan0), data.Stride);
    bitmap->UnlockBits(&data);
    return id;
}

}  // namespace

void* QVS_CreateVideoMixer(int width, int height, int frameDuration, _QV_COLOR_FORMAT format) try {
    // The limits keep FpsOf valid: a duration of 0 would divide by zero, and one above 10000000
    // would give 0 fps. Its division drops the fraction: 400000 gives 25, and 333667 gives 29
    // rather than 29.97.
    if (width <= 0 || height <= 0 || frameDuration < 1 || frameDuration > 10000000) return nullptr;
    auto* mixer = new (std::nothrow)
        CActiveVideoMixerModule(uint32_t(width), uint32_t(height), ColorFormatToFourcc(format), FpsOf(frameDuration));
    // An object that is unusable, or that the registry did not take, is deleted here, so a
    // non-null result is a registered mixer. A failed allocation skips this block and is returned
    // as null.
    if (mixer && (!mixer->IsUsable() || !CHandleRegistry::Add(mixer))) {
        delete mixer;
        return nullptr;
    }
    return mixer;
} VUV_EXPORT_CATCH(nullptr)

void CloseVideoMixer(void* object) { delete static_cast<CActiveVideoMixerModule*>(object); }

// Its destruction stops the tick thread: never from inside a tick.
bool OnVideoMixerThread(void* object) { return static_cast<CActiveVideoMixerModule*>(object)->OnMixerThread(); }

// A capture being closed leaves every channel it feeds: those stay black.
void ForgetMixerSource(void* mixer, void* dying, const HandleFamily& family) {
    // The family is compared by address, and the cast of dying is valid only once it matches. For
    // other families nothing is detached.
    if (&family == &kHandleFamily<CDShowCaptureEx>)
        static_cast<CActiveVideoMixerModule*>(mixer)->DetachSource(static_cast<CDShowCaptureEx*>(dying));
}

void QVS_DestroyVideoMixer(void* handle) try { CHandleRegistry::Close<CActiveVideoMixerModule>(handle, __func__); } VUV_EXPORT_CATCH()

int QVS_SetVideoMixerCallback(void* handle, VIDEO_MIXER_PREMIX_CALLBACK preMix, void* preMixContext,
                              VIDEO_MIXER_FRAME_CALLBACK frame, void* frameContext) try {
    Mixer mixer(handle);
    if (!mixer) return 0;
    mixer->SetCallbacks(preMix, preMixContext, frame, frameContext);
    return 1;
} VUV_EXPORT_CATCH(0)

int QVS_VideoMixerAddChannel(void* handle, int width, int height, _QV_COLOR_FORMAT format, void* captureHandle) try {
    Mixer mixer(handle);
    VideoCapture capture(captureHandle);
    if (!mixer || !capture || width <= 0 || height <= 0) return 0;
    IVoIPSourceEx* source = capture.get();
    return mixer->AddChannel(uint32_t(width), uint32_t(height), ColorFormatToFourcc(format), source);
} VUV_EXPORT_CATCH(0)

void QVS_VideoMixerDelChannel(void* handle, int channelId) try {
    Mixer mixer(handle);
    if (mixer) mixer->DelChannel(channelId);
} VUV_EXPORT_CATCH()

int QVS_VideoMixerSetChannels(void* handle, const _VIDEO_MIXER_CHANNEL_LAYOUT* records, int count) try {
    Mixer mixer(handle);
    // A null array is accepted only with a count of 0, which passes an empty layout on.
    if (!mixer || count < 0 || (!records && count > 0)) return 0;
    mixer->SetChannels(records, count);
    return 1;
} VUV_EXPORT_CATCH(0)

int QVS_VideoMixerAddImage(void* handle, const WCHAR* path, int width, int height) try {
    Mixer mixer(handle);
    if (!mixer || !path || width < 0 || height < 0) return 0;
    std::unique_ptr<Gdiplus::Bitmap> loaded(Gdiplus::Bitmap::FromFile(path));
    // FromFile can return an object for a file it could not read. Its size then reads as 0, so the
    // size test catches that case too.
    if (!loaded || loaded->GetWidth() == 0 || loaded->GetHeight() == 0) return 0;
    // A zero in either dimension keeps the picture's own size: 0 x 200 does not scale to a height
    // of 200.
    if (width == 0 || height == 0) return AddBitmap(mixer.get(), loaded.get());
    Gdiplus::Bitmap scaled(width, height, Gdiplus::PixelFormat32bppARGB);
    if (scaled.GetLastStatus() != Gdiplus::Ok) return 0;
    {
        // The inner block ends the Graphics before AddBitmap locks the pixels, so that the drawing
        // is complete and the bitmap is no longer in use by it.
        std::unique_ptr<Gdiplus::Graphics> graphics(Gdiplus::Graphics::FromImage(&scaled));
        if (!graphics) return 0;
        graphics->SetSmoothingMode(Gdiplus::SmoothingModeHighQuality);
        // The whole picture is stretched over the rectangle, so its proportions change when the
        // two aspect ratios differ.
        if (graphics->DrawImage(loaded.get(), Gdiplus::Rect(0, 0, width, height)) != Gdiplus::Ok) return 0;
    }
    return AddBitmap(mixer.get(), &scaled);
} VUV_EXPORT_CATCH(0)

int QVS_VideoMixerAddCaption(void* handle, const WCHAR* text, const WCHAR* family,
                             const _VIDEO_MIXER_CAPTION_PARAM* param, SIZE* size) try {
    Mixer mixer(handle);
    if (!mixer || !text || !family || !param || !text[0]) return 0;
    Gdiplus::FontFamily font(family);
    if (font.GetLastStatus() != Gdiplus::Ok) return 0;
    const INT style = (param->bold ? Gdiplus::FontStyleBold : 0) | (param->italic ? Gdiplus::FontStyleItalic : 0) |
                      (param->underline ? Gdiplus::FontStyleUnderline : 0);
    Gdiplus::GraphicsPath textPath(Gdiplus::FillModeAlternate);
    // The length of -1 reads up to the terminating null. An empty layout rectangle sets no
    // wrapping width, so only line breaks in the text itself start a new line.
    if (textPath.AddString(text, -1, &font, style, Gdiplus::REAL(param->emSize), Gdiplus::RectF(0, 0, 0, 0),
                           Gdiplus::StringFormat::GenericTypographic()) != Gdiplus::Ok)
        return 0;
    // Widen replaces a path by the area its pen stroke covers. It therefore works on a copy, as
    // the plain letter shapes are still needed for the fill.
    std::unique_ptr<Gdiplus::GraphicsPath> outlinePath(textPath.Clone());
    // Only the pen's width counts for Widen; its black is not drawn. The stroke is centred on the
    // letter's edge, so a width of 4 reaches 2 outwards and 2 inwards.
    Gdiplus::Pen pen(Gdiplus::Color(255, 0, 0, 0), Gdiplus::REAL(param->outlineWidth));
    outlinePath->Widen(&pen, nullptr, 0.25f);
    Gdiplus::Rect bounds;
    // The bounds are those of the widened path, so the picture has room for the outline. Text that
    // leaves nothing to draw has empty bounds and ends here.
    if (outlinePath->GetBounds(&bounds) != Gdiplus::Ok || bounds.Width <= 0 || bounds.Height <= 0) return 0;
    // The caller gets the bounds, not the bitmap's size: at a width of 101 it reads 101 while the
    // overlay is 102 wide. The value is written before the bitmap is made, so it may be set
    // although the call then returns 0.
    if (size) {
        size->cx = bounds.Width;
        size->cy = bounds.Height;
    }
    Gdiplus::Matrix shift;
    // Moves the top left corner of the bounds to 0,0: bounds at X 3, Y -2 shift by -3 and +2. Both
    // paths take the same shift, or the fill would no longer lie inside its outline.
    shift.Translate(Gdiplus::REAL(-bounds.X), Gdiplus::REAL(-bounds.Y));
    textPath.Transform(&shift);
    outlinePath->Transform(&shift);
    // Packed 4:2:2 canvases take overlays in pixel pairs: the width is even.
    Gdiplus::Bitmap bitmap((bounds.Width + 1) / 2 * 2, bounds.Height, Gdiplus::PixelFormat32bppARGB);
    if (bitmap.GetLastStatus() != Gdiplus::Ok) return 0;
    {
        std::unique_ptr<Gdiplus::Graphics> graphics(Gdiplus::Graphics::FromImage(&bitmap));
        if (!graphics) return 0;
        graphics->SetSmoothingMode(Gdiplus::SmoothingModeHighQuality);
        Gdiplus::SolidBrush outline(
            Gdiplus::Color(255, param->outlineRed, param->outlineGreen, param->outlineBlue));
        Gdiplus::SolidBrush fill(Gdiplus::Color(255, param->textRed, param->textGreen, param->textBlue));
        // The outline goes first because its stroke also covers the inner edge of the letters. The
        // fill then paints over that half and leaves only the outer half visible.
        graphics->FillPath(&outline, outlinePath.get());
        graphics->FillPath(&fill, &textPath);
    }
    return AddBitmap(mixer.get(), &bitmap);
} VUV_EXPORT_CATCH(0)

void QVS_VideoMixerDelImage(void* handle, int imageId) try {
    Mixer mixer(handle);
    if (mixer) mixer->DelImage(imageId);
} VUV_EXPORT_CATCH()

void QVS_VideoMixerDelCaption(void* handle, int imageId) try { QVS_VideoMixerDelImage(handle, imageId); } VUV_EXPORT_CATCH()

int QVS_VideoMixerSetImage(void* handle, int imageId, int x, int y) try {
    Mixer mixer(handle);
    if (!mixer) return 0;
    // A result of 1 means the handle was accepted; it does not tell whether the image id exists.
    const _IMAGE_PLACEMENT placement{imageId, x, y};
    mixer->SetImagePosition(&placement);
    return 1;
} VUV_EXPORT_CATCH(0)

int QVS_VideoMixerSetCaption(void* handle, int imageId, int x, int y) try {
    // Captions and pictures both get their ids from AddAlphaImage, so one function places either.
    return QVS_VideoMixerSetImage(handle, imageId, x, y);
} VUV_EXPORT_CATCH(0)

int QVS_VideoMixerRun(void* handle) try {
    Mixer mixer(handle);
    if (!mixer) return 0;
    // The tick interval is given in units of a millionth of a second: 25 fps gives 40000, 30 fps
    // gives 33333 with the fraction dropped.
    return mixer->Start(UINT(1000000.0f / mixer->Fps()), 1000000);
} VUV_EXPORT_CATCH(0)

void QVS_VideoMixerStop(void* handle) try {
    Mixer mixer(handle);
    if (mixer) mixer->StopMixer();
} VUV_EXPORT_CATCH()

int QVS_VideoMixerCreateSnapShot(void* handle, const WCHAR* name, int quality) try {
    Mixer mixer(handle);
    if (!mixer || !name) return 0;
    // A negative quality becomes 0; a plain cast would turn it into a huge unsigned value.
    return mixer->CreateSnapShot(name, quality < 0 ? 0u : uint32_t(quality));
} VUV_EXPORT_CATCH(0)

int QVS_OpenVideoMixerH264Encoder(void* handle, const _H264_ENCODER_PARAM* param, H264_ENCODER_CALLBACK callback,
                                  void* context) try {
    Mixer mixer(handle);
    if (!mixer) return 0;
    return mixer->OpenH264Encoder(param, callback, context);
} VUV_EXPORT_CATCH(0)

void QVS_CloseVideoMixerH264Encoder(void* handle) try {
    Mixer mixer(handle);
    if (mixer) mixer->CloseH264Encoder();
} VUV_EXPORT_CATCH()

void* QVS_CreateVideoMixerMP4Muxer(const WCHAR* path, int timescale, void* mixerHandle, void* audioHandle) try {
    Mixer mixer(mixerHandle);
    Wasapi audio(audioHandle);
    // A null handle means that the muxer gets no such source, while a non-null handle that does
    // not resolve fails the call before the output is opened.
    if (timescale < 0 || (mixerHandle && !mixer) || (audioHandle && !audio)) return nullptr;
    CMp4MuxerBeingMade muxer;
    if (!muxer.Open(path, UINT(timescale), TRUE)) return nullptr;
    if (mixer) {
        // The muxer's pointer to its source is set before the source is given the muxer, here and
        // for the audio below. Publish comes last, once both are attached.
        muxer->m_videoMixer = mixer.get();
        mixer->AttachMP4VideoStream(muxer.get());
    }
    if (audio) {
        muxer->m_audioCapture = audio.get();
        audio->AttachMP4(muxer.get(), 0);
    }
    return muxer.Publish();
} VUV_EXPORT_CATCH(nullptr)
