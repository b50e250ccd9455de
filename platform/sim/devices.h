// The process-wide registry of virtual devices: cameras, WASAPI capture
// endpoints and DirectSound capture and playback devices. The stand-in's
// enumerators, property stores and filters read it; tests and the example
// declare devices through it. With nothing declared it holds the default set
// (DefaultDevices). Every record is plain data; the registry hands out copies.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "win/windows.h"

namespace vuv::sim {

// --- Cameras -----------------------------------------------------------------

// Format block of a capability's media type.
enum class VideoFormatType { VideoInfo, VideoInfo2, Other };

// Media subtypes. Subtypes of FOURCC formats are {fourcc-0000-0010-8000-00AA00389B71};
// the RGB subtypes have identifiers of their own.
inline GUID VideoSubtypeFromFourcc(DWORD fourcc) {
    return GUID{fourcc, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}
inline constexpr GUID kVideoSubtypeRGB24 = {0xE436EB7D, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID kVideoSubtypeRGB32 = {0xE436EB7E, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};

// The range a capability admits (VIDEO_STREAM_CONFIG_CAPS), when it has one.
struct VideoCapsRange {
    SIZE minOutputSize{0, 0};
    SIZE maxOutputSize{0, 0};
    int32_t granularityX = 0;
    int32_t granularityY = 0;
    int64_t minFrameInterval = 0;  // 100 ns
    int64_t maxFrameInterval = 0;  // 100 ns
};

// One entry of a pin's capability list: the media type that IAMStreamConfig
// GetStreamCaps (or the pin's EnumMediaTypes) reports, and its range.
struct VideoCapability {
    VideoFormatType formatType = VideoFormatType::VideoInfo;
    GUID subtype{};               // media subtype
    DWORD compression = 0;        // biCompression: a FOURCC, BI_RGB or BI_BITFIELDS
    WORD bitCount = 0;            // biBitCount
    DWORD masks[3] = {0, 0, 0};   // red, green, blue masks after the header (BI_BITFIELDS)
    LONG width = 0;               // biWidth
    LONG height = 0;              // biHeight
    int64_t frameDuration = 0;    // AvgTimePerFrame, 100 ns
    std::optional<VideoCapsRange> range;  // none: the entry has no capability record
};

// Pin category a capture pin reports.
enum class PinCategory { Capture, Preview, None };

struct CameraPin {
    std::u16string name = u"Capture";
    PinCategory category = PinCategory::Capture;
    bool hasStreamConfig = true;  // the pin offers IAMStreamConfig
    std::vector<VideoCapability> capabilities;
};

// VideoProcAmp properties (IAMVideoProcAmp).
enum : long {
    kProcAmpBrightness = 0,
    kProcAmpContrast = 1,
    kProcAmpHue = 2,
    kProcAmpSaturation = 3,
    kProcAmpSharpness = 4,
    kProcAmpGamma = 5,
    kProcAmpColorEnable = 6,
    kProcAmpWhiteBalance = 7,
    kProcAmpBacklightCompensation = 8,
    kProcAmpGain = 9,
};
enum : long { kProcAmpFlagsAuto = 0x1, kProcAmpFlagsManual = 0x2 };

// One row of a camera's ProcAmp table: its range and its value.
struct ProcAmpEntry {
    long property = 0;
    LONG min = 0, max = 0, step = 1, defaultValue = 0;
    LONG capsFlags = kProcAmpFlagsManual;
    LONG value = 0;
    LONG flags = kProcAmpFlagsManual;
};

// What the default frames show.
enum class FramePattern {
    MovingBars,  // a moving pattern that carries the frame number
    Solid,       // one colour
};

struct Camera {
    // FriendlyName of the property bag: nullopt leaves the property out;
    // friendlyNameNull reports it as a string variant holding NULL.
    std::optional<std::u16string> friendlyName;
    bool friendlyNameNull = false;
    // Display name of the moniker (the device path); nullopt: GetDisplayName fails.
    std::optional<std::u16string> displayName;
    bool failBindToStorage = false;
    bool failBindToObject = false;

    std::vector<CameraPin> pins;          // output pins in pin order
    bool hasProcAmp = true;               // the filter offers IAMVideoProcAmp
    std::vector<ProcAmpEntry> procAmp;    // supported properties

    // The device's own frame interval in 100 ns; 0 delivers at the set format's
    // AvgTimePerFrame.
    int64_t frameInterval = 0;
    FramePattern pattern = FramePattern::MovingBars;
    uint32_t solidColor = 0xFF808080;     // ARGB, for FramePattern::Solid

    // Device type the companion library reports; 0: it cannot serve the device.
    uint32_t deviceType = 0;
};

// The default camera's capability list: YUY2, UYVY, NV12, I420, RGB24 and
// RGB32, each at 640x480, 1280x720 and 1920x1080, each at 30 and 60 frames per
// second, in that order.
std::vector<VideoCapability> DefaultCameraCapabilities();
// A single fixed-size capability (range min = max = the size and duration).
VideoCapability MakeVideoCapability(DWORD fourccOrBitCount, LONG width, LONG height, int64_t frameDuration);
std::vector<ProcAmpEntry> DefaultProcAmpTable();
Camera DefaultCamera();

// --- WASAPI endpoints ----------------------------------------------------------

// What a virtual audio device captures.
enum class AudioSignal {
    Tone,     // a sine of the device's toneHz
    Counter,  // every channel of frame n holds n modulo 65536, as a signed 16-bit sample
};

enum : DWORD { kEndpointActive = 0x1, kEndpointDisabled = 0x2, kEndpointNotPresent = 0x4, kEndpointUnplugged = 0x8 };

struct AudioFormat {
    uint32_t sampleRate = 48000;
    uint16_t channels = 2;
    uint16_t bitsPerSample = 16;
    bool isFloat = false;
};

struct AudioEndpoint {
    // PKEY_Device_FriendlyName: nullopt leaves the key out; friendlyNameWrongType
    // reports it with a type other than VT_LPWSTR.
    std::optional<std::u16string> friendlyName;
    bool friendlyNameWrongType = false;
    // The endpoint path property ({233164C8-...}, 1); nullopt leaves it out.
    std::optional<std::u16string> path;
    std::u16string id;                 // IMMDevice::GetId
    DWORD state = kEndpointActive;
    bool capture = true;               // data flow: capture (eCapture) or render
    AudioFormat mixFormat{48000, 2, 32, true};
    std::vector<AudioFormat> exclusiveFormats;  // formats exclusive mode accepts
    uint32_t packetFrames = 0;         // 0: the buffer duration at the sample rate
    double toneHz = 440.0;             // default audio: a tone
    AudioSignal signal = AudioSignal::Tone;
};

AudioEndpoint DefaultEndpoint();

// --- DirectSound devices ---------------------------------------------------------

enum : uint32_t { kDataFlowRender = 0, kDataFlowCapture = 1 };

struct DSoundDevice {
    bool primary = false;              // enumerated without GUID
    GUID guid{};
    std::optional<std::u16string> description;
    std::u16string module;
    std::optional<std::u16string> interfacePath;
    uint32_t dataFlow = kDataFlowCapture;
    uint32_t waveDeviceId = 0;
    bool knownToPropertySet = true;    // the private property set can describe it
    std::vector<AudioFormat> formats;  // formats the device accepts (empty: any 16-bit PCM)
    double toneHz = 440.0;             // default capture audio: a tone
    AudioSignal signal = AudioSignal::Tone;
};

DSoundDevice DefaultDSoundCapture();
DSoundDevice DefaultDSoundPlayback();

// --- The registry ------------------------------------------------------------------

struct DeviceSet {
    std::vector<Camera> cameras;
    std::vector<AudioEndpoint> endpoints;
    std::vector<DSoundDevice> dsound;  // capture and playback, in enumeration order
};
DeviceSet DefaultDevices();

// Declares a device after the ones already present. Cameras get an id that
// stays valid until the camera is removed.
int DeclareCamera(const Camera& camera);
void DeclareEndpoint(const AudioEndpoint& endpoint);
void DeclareDSoundDevice(const DSoundDevice& device);

// Removes devices: all of them, or one kind.
void ClearDevices();
void ClearCameras();
void ClearEndpoints();
void ClearDSoundDevices();
// Restores the default set.
void ResetDevices();

// Copies of what is declared, in declaration order.
std::vector<int> CameraIds();
std::optional<Camera> GetCamera(int id);
// The first camera whose display name equals the path; nullopt when none.
std::optional<int> FindCameraByDisplayName(const std::u16string& displayName);
// Changes a declared camera in place; false when the id is unknown.
bool UpdateCamera(int id, const std::function<void(Camera&)>& change);
std::vector<AudioEndpoint> Endpoints();
std::vector<DSoundDevice> DSoundDevices();

}  // namespace vuv::sim
