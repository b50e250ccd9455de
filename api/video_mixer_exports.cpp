// The exported video mixer functions: thin wrappers over the mixer module
// behind each handle, and the GDI+ rendering of overlay pictures.
#include <climits>
#include <memory>
#include <new>

#include "VuvMixer.h"
#include "audio/audio_capture_ex.h"
#include "capture/dshow_capture_ex.h"
#include "core/color_format.h"
#include "core/own_thread_call.h"
#include "gdiplus/bitmap.h"
#include "gdiplus/path.h"
#include "mixer/active_video_mixer_module.h"

namespace {

CActiveVideoMixerModule* Mixer(void* handle) { return static_cast<CActiveVideoMixerModule*>(handle); }

// Frames per second of a frame duration in 100 ns units, kept to an integer.
float FpsOf(int frameDuration) { return float(10000000 / frameDuration); }

// Hands the bitmap's pixels to the mixer as an overlay: its id, or 0.
int AddBitmap(CActiveVideoMixerModule* mixer, Gdiplus::Bitmap* bitmap) {
    Gdiplus::BitmapData data{};
    Gdiplus::Rect all(0, 0, INT(bitmap->GetWidth()), INT(bitmap->GetHeight()));
    if (bitmap->LockBits(&all, Gdiplus::ImageLockModeRead, Gdiplus::PixelFormat32bppARGB, &data) != Gdiplus::Ok)
        return 0;
    const int id = mixer->AddAlphaImage(data.Width, data.Height, static_cast<const uint8_t*>(data.Scan0), data.Stride);
    bitmap->UnlockBits(&data);
    return id;
}

}  // namespace

void* QVS_CreateVideoMixer(int width, int height, int frameDuration, _QV_COLOR_FORMAT format) {
    if (width <= 0 || height <= 0 || frameDuration < 1 || frameDuration > 10000000) return nullptr;
    auto* mixer = new (std::nothrow)
        CActiveVideoMixerModule(uint32_t(width), uint32_t(height), ColorFormatToFourcc(format), FpsOf(frameDuration));
    if (mixer && !mixer->IsUsable()) {
        delete mixer;
        return nullptr;
    }
    return mixer;
}

void QVS_DestroyVideoMixer(void* mixer) {
    if (!mixer) return;
    // Its destruction stops the tick thread: never from inside a tick.
    if (Mixer(mixer)->OnMixerThread()) {
        ReportRefusedOnOwnThread("QVS_DestroyVideoMixer");
        return;
    }
    delete Mixer(mixer);
}

int QVS_SetVideoMixerCallback(void* mixer, VIDEO_MIXER_PREMIX_CALLBACK preMix, void* preMixContext,
                              VIDEO_MIXER_FRAME_CALLBACK frame, void* frameContext) {
    if (!mixer) return 0;
    Mixer(mixer)->SetCallbacks(preMix, preMixContext, frame, frameContext);
    return 1;
}

int QVS_VideoMixerAddChannel(void* mixer, int width, int height, _QV_COLOR_FORMAT format, void* capture) {
    if (!mixer || !capture || width <= 0 || height <= 0) return 0;
    IVoIPSourceEx* source = static_cast<CDShowCaptureEx*>(capture);
    return Mixer(mixer)->AddChannel(uint32_t(width), uint32_t(height), ColorFormatToFourcc(format), source);
}

void QVS_VideoMixerDelChannel(void* mixer, int channelId) {
    if (mixer) Mixer(mixer)->DelChannel(channelId);
}

int QVS_VideoMixerSetChannels(void* mixer, const _VIDEO_MIXER_CHANNEL_LAYOUT* records, int count) {
    if (!mixer || (!records && count > 0)) return 0;
    Mixer(mixer)->SetChannels(records, count);
    return 1;
}

int QVS_VideoMixerAddImage(void* mixer, const WCHAR* path, int width, int height) {
    if (!mixer || !path || width < 0 || height < 0) return 0;
    std::unique_ptr<Gdiplus::Bitmap> loaded(Gdiplus::Bitmap::FromFile(path));
    if (!loaded || loaded->GetWidth() == 0 || loaded->GetHeight() == 0) return 0;
    if (width == 0 || height == 0) return AddBitmap(Mixer(mixer), loaded.get());
    Gdiplus::Bitmap scaled(width, height, Gdiplus::PixelFormat32bppARGB);
    if (scaled.GetLastStatus() != Gdiplus::Ok) return 0;
    {
        std::unique_ptr<Gdiplus::Graphics> graphics(Gdiplus::Graphics::FromImage(&scaled));
        if (!graphics) return 0;
        graphics->SetSmoothingMode(Gdiplus::SmoothingModeHighQuality);
        if (graphics->DrawImage(loaded.get(), Gdiplus::Rect(0, 0, width, height)) != Gdiplus::Ok) return 0;
    }
    return AddBitmap(Mixer(mixer), &scaled);
}

int QVS_VideoMixerAddCaption(void* mixer, const WCHAR* text, const WCHAR* family,
                             const _VIDEO_MIXER_CAPTION_PARAM* param, SIZE* size) {
    if (!mixer || !text || !family || !param || !text[0]) return 0;
    Gdiplus::FontFamily font(family);
    if (font.GetLastStatus() != Gdiplus::Ok) return 0;
    const INT style = (param->bold ? Gdiplus::FontStyleBold : 0) | (param->italic ? Gdiplus::FontStyleItalic : 0) |
                      (param->underline ? Gdiplus::FontStyleUnderline : 0);
    Gdiplus::GraphicsPath textPath(Gdiplus::FillModeAlternate);
    if (textPath.AddString(text, -1, &font, style, Gdiplus::REAL(param->emSize), Gdiplus::RectF(0, 0, 0, 0),
                           Gdiplus::StringFormat::GenericTypographic()) != Gdiplus::Ok)
        return 0;
    std::unique_ptr<Gdiplus::GraphicsPath> outlinePath(textPath.Clone());
    Gdiplus::Pen pen(Gdiplus::Color(255, 0, 0, 0), Gdiplus::REAL(param->outlineWidth));
    outlinePath->Widen(&pen, nullptr, 0.25f);
    Gdiplus::Rect bounds;
    if (outlinePath->GetBounds(&bounds) != Gdiplus::Ok || bounds.Width <= 0 || bounds.Height <= 0) return 0;
    if (size) {
        size->cx = bounds.Width;
        size->cy = bounds.Height;
    }
    Gdiplus::Matrix shift;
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
        graphics->FillPath(&outline, outlinePath.get());
        graphics->FillPath(&fill, &textPath);
    }
    return AddBitmap(Mixer(mixer), &bitmap);
}

void QVS_VideoMixerDelImage(void* mixer, int imageId) {
    if (mixer) Mixer(mixer)->DelImage(imageId);
}

void QVS_VideoMixerDelCaption(void* mixer, int imageId) { QVS_VideoMixerDelImage(mixer, imageId); }

int QVS_VideoMixerSetImage(void* mixer, int imageId, int x, int y) {
    if (!mixer) return 0;
    const _IMAGE_PLACEMENT placement{imageId, x, y};
    Mixer(mixer)->SetImagePosition(&placement);
    return 1;
}

int QVS_VideoMixerSetCaption(void* mixer, int imageId, int x, int y) {
    return QVS_VideoMixerSetImage(mixer, imageId, x, y);
}

int QVS_VideoMixerRun(void* mixer) {
    if (!mixer) return 0;
    return Mixer(mixer)->Start(UINT(1000000.0f / Mixer(mixer)->Fps()), 1000000);
}

void QVS_VideoMixerStop(void* mixer) {
    if (mixer) Mixer(mixer)->StopMixer();
}

int QVS_VideoMixerCreateSnapShot(void* mixer, const WCHAR* name, int quality) {
    if (!mixer || !name) return 0;
    return Mixer(mixer)->CreateSnapShot(name, quality < 0 ? 0u : uint32_t(quality));
}

int QVS_OpenVideoMixerH264Encoder(void* mixer, const _H264_ENCODER_PARAM* param, H264_ENCODER_CALLBACK callback,
                                  void* context) {
    if (!mixer) return 0;
    return Mixer(mixer)->OpenH264Encoder(param, callback, context);
}

void QVS_CloseVideoMixerH264Encoder(void* mixer) {
    if (mixer) Mixer(mixer)->CloseH264Encoder();
}

void* QVS_CreateVideoMixerMP4Muxer(const WCHAR* path, int timescale, void* mixer, void* audio) {
    if (!path || timescale < 0) return nullptr;
    auto* muxer = new (std::nothrow) CMP4MuxerModule;
    if (!muxer) return nullptr;
    if (!muxer->Open(path, timescale ? UINT(timescale) : 1000, 1, TRUE)) {
        muxer->Close();
        delete muxer;
        return nullptr;
    }
    if (mixer) {
        Mixer(mixer)->AttachMP4VideoStream(muxer);
        muxer->m_videoMixer = Mixer(mixer);
    }
    if (audio) {
        static_cast<CAudioCaptureEx*>(audio)->AttachMP4(muxer, 0);
        muxer->m_audioCapture = static_cast<CAudioCaptureEx*>(audio);
    }
    muxer->m_slot = 0;
    return muxer;
}
