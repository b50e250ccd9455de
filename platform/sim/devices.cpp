// The virtual device registry and its default set.
#include "sim/devices.h"

#include <mutex>
#include <utility>

namespace vuv::sim {

namespace {

// The default hardware: one PCI capture card whose video and audio functions
// share a device instance, so the related-device search finds its sound devices.
constexpr char16_t kCardInstance[] = u"\\\\?\\pci#ven_1f4e&dev_7109&subsys_71091f4e&rev_01#4&2d3c1e0f&0&00e4#";

// Keeps one process-wide set of virtual devices behind a mutex and builds the default records that
// fill it. The registry is created on first use already holding the default set, so callers need
// no setup step. Declare functions append to it, Clear functions empty it, and the query functions
// return copies taken under the lock. Cameras are also addressed by id: the id list and the camera
// list must change together under one lock, because an index found in one is used in the other.
struct Registry {
    std::mutex mutex;
    DeviceSet set;
    std::vector<int> cameraIds;  // parallel to set.cameras
    // Not rewound by a clear or a reset, so an id held for a removed camera is not handed to a
    // later one. The first default camera gets 1; after a reset the default camera gets the next
    // unused number instead.
    int nextCameraId = 1;

    // No lock is taken here because the object is still under construction; the static in
    // TheRegistry() lets one thread build it while others wait.
    Registry() { ResetLocked(); }
    // The caller must hold the mutex. DefaultDevices() does not touch the registry, so calling it
    // with the lock held cannot deadlock.
    void ResetLocked() {
        set = DefaultDevices();
        cameraIds.clear();
        for (size_t i = 0; i < set.cameras.size(); ++i) cameraIds.push_back(nextCameraId++);
    }
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;  // lives for the whole process
    return *registry;
}

}  // namespace

// The first argument serves two purposes: exactly 24 or 32 selects uncompressed RGB of that depth,
// and other values are taken as a FOURCC.
VideoCapability MakeVideoCapability(DWORD fourccOrBitCount, LONG width, LONG height, int64_t frameDuration) {
    VideoCapability c;
    c.formatType = VideoFormatType::VideoInfo;
    if (fourccOrBitCount == 24 || fourccOrBitCount == 32) {
        c.subtype = fourccOrBitCount == 24 ? kVideoSubtypeRGB24 : kVideoSubtypeRGB32;
        c.compression = BI_RGB;
        c.bitCount = WORD(fourccOrBitCount);
    } else {
        c.subtype = VideoSubtypeFromFourcc(fourccOrBitCount);
        c.compression = fourccOrBitCount;
        // These are 4:2:0 formats: 8 bits of luma per pixel plus two chroma samples shared by four
        // pixels, 8 + 16 / 4 = 12. Other FOURCCs get 16, which fits the packed 4:2:2 formats YUY2
        // and UYVY; a format of another depth needs its own case.
        const bool planar = fourccOrBitCount == MAKEFOURCC('N', 'V', '1', '2') ||
                            fourccOrBitCount == MAKEFOURCC('I', '4', '2', '0') ||
                            fourccOrBitCount == MAKEFOURCC('Y', 'V', '1', '2') ||
                            fourccOrBitCount == MAKEFOURCC('I', 'Y', 'U', 'V');
        c.bitCount = planar ? 12 : 16;
    }
    c.width = width;
    c.height = height;
    c.frameDuration = frameDuration;
    VideoCapsRange r;
    r.minOutputSize = SIZE{width, height};
    r.maxOutputSize = SIZE{width, height};
    r.minFrameInterval = frameDuration;
    r.maxFrameInterval = frameDuration;
    c.range = r;
    return c;
}

// The nesting fixes the order: duration varies fastest, then size, then format, for 6 x 3 x 2 = 36
// entries. NV12 at 1280x720 and 60 frames per second is index 2 * 6 + 1 * 2 + 1 = 15.
std::vector<VideoCapability> DefaultCameraCapabilities() {
    const DWORD formats[] = {MAKEFOURCC('Y', 'U', 'Y', '2'), MAKEFOURCC('U', 'Y', 'V', 'Y'),
                             MAKEFOURCC('N', 'V', '1', '2'), MAKEFOURCC('I', '4', '2', '0'), 24, 32};
    const SIZE sizes[] = {{640, 480}, {1280, 720}, {1920, 1080}};
    const int64_t durations[] = {333333, 166666};
    std::vector<VideoCapability> caps;
    for (DWORD f : formats)
        for (SIZE s : sizes)
            for (int64_t d : durations) caps.push_back(MakeVideoCapability(f, s.cx, s.cy, d));
    return caps;
}

std::vector<ProcAmpEntry> DefaultProcAmpTable() {
    auto row = [](long property, LONG min, LONG max, LONG step, LONG def) {
        ProcAmpEntry e;
        e.property = property;
        e.min = min;
        e.max = max;
        e.step = step;
        e.defaultValue = def;
        // The current value starts at the default; the caps and value flags keep the manual
        // setting from the struct's initialisers.
        e.value = def;
        return e;
    };
    return {row(kProcAmpBrightness, 0, 255, 1, 128), row(kProcAmpContrast, 0, 255, 1, 128),
            row(kProcAmpHue, -180, 180, 1, 0), row(kProcAmpSaturation, 0, 255, 1, 128),
            row(kProcAmpSharpness, 0, 15, 1, 8)};
}

Camera DefaultCamera() {
    Camera c;
    c.friendlyName = u"Vuv Virtual Camera";
    // Starts with the same card instance as the interface paths of the DirectSound defaults.
    // Changing it for one device alone breaks the match between camera and sound devices.
    c.displayName = u"@device:pnp:" + std::u16string(kCardInstance) +
                    u"{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\{9b365890-165f-11d0-a195-0020afd156e4}";
    CameraPin pin;
    pin.capabilities = DefaultCameraCapabilities();
    c.pins.push_back(std::move(pin));
    c.procAmp = DefaultProcAmpTable();
    c.deviceType = 1;
    return c;
}

AudioEndpoint DefaultEndpoint() {
    AudioEndpoint e;
    e.friendlyName = u"Line In (Vuv Virtual Audio)";
    e.id = u"{0.0.1.00000000}.{3f1c6a52-8d0e-4b7a-9c2e-5a4d7e9b1c01}";
    // The path embeds the id, so the id has to be assigned first.
    e.path = u"\\\\?\\SWD#MMDEVAPI#" + e.id + u"#{2eef81be-33fa-4800-9670-1cd474972c3f}";
    e.exclusiveFormats = {AudioFormat{48000, 2, 16, false}, AudioFormat{44100, 2, 16, false},
                          AudioFormat{48000, 1, 16, false}};
    return e;
}

DSoundDevice DefaultDSoundCapture() {
    DSoundDevice d;
    d.guid = GUID{0x5c1b7e20, 0x3a41, 0x4c8e, {0x9d, 0x02, 0x6e, 0x1f, 0x7a, 0x44, 0xb0, 0x11}};
    d.description = u"Line In (Vuv Virtual Audio)";
    // Equal to the id in DefaultEndpoint(), which marks both records as the same audio input; keep
    // the two strings in step.
    d.module = u"{0.0.1.00000000}.{3f1c6a52-8d0e-4b7a-9c2e-5a4d7e9b1c01}";
    d.interfacePath = std::u16string(kCardInstance) + u"{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wavecapture";
    d.dataFlow = kDataFlowCapture;
    d.waveDeviceId = 0;
    return d;
}

DSoundDevice DefaultDSoundPlayback() {
    DSoundDevice d;
    d.guid = GUID{0x5c1b7e21, 0x3a41, 0x4c8e, {0x9d, 0x02, 0x6e, 0x1f, 0x7a, 0x44, 0xb0, 0x12}};
    d.description = u"Speakers (Vuv Virtual Audio)";
    d.module = u"{0.0.0.00000000}.{7a2e4c19-1b5d-4f60-8e3a-2c9d6f0b4e02}";
    d.interfacePath = std::u16string(kCardInstance) + u"{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\waverender";
    d.dataFlow = kDataFlowRender;
    d.waveDeviceId = 0;
    return d;
}

DeviceSet DefaultDevices() {
    DeviceSet s;
    s.cameras.push_back(DefaultCamera());
    s.endpoints.push_back(DefaultEndpoint());
    s.dsound.push_back(DefaultDSoundCapture());
    s.dsound.push_back(DefaultDSoundPlayback());
    return s;
}

// Record and id are appended under one lock to keep the lists parallel. The camera is copied, so
// later changes to the caller's object have no effect; use UpdateCamera() for those.
int DeclareCamera(const Camera& camera) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.set.cameras.push_back(camera);
    r.cameraIds.push_back(r.nextCameraId);
    return r.nextCameraId++;
}

void DeclareEndpoint(const AudioEndpoint& endpoint) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.set.endpoints.push_back(endpoint);
}

void DeclareDSoundDevice(const DSoundDevice& device) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.set.dsound.push_back(device);
}

void ClearCameras() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.set.cameras.clear();
    r.cameraIds.clear();
}

void ClearEndpoints() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.set.endpoints.clear();
}

void ClearDSoundDevices() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.set.dsound.clear();
}

// Each call takes the non-recursive mutex itself, so this function must not hold it. Another
// thread can therefore see the set between two of the steps, with the cameras gone but the
// endpoints still present.
void ClearDevices() {
    ClearCameras();
    ClearEndpoints();
    ClearDSoundDevices();
}

void ResetDevices() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.ResetLocked();
}

std::vector<int> CameraIds() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.cameraIds;
}

std::optional<Camera> GetCamera(int id) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (size_t i = 0; i < r.cameraIds.size(); ++i)
        if (r.cameraIds[i] == id) return r.set.cameras[i];
    return std::nullopt;
}

// The comparison is exact, including case. Cameras without a display name are skipped, even when
// an empty string is searched for.
std::optional<int> FindCameraByDisplayName(const std::u16string& displayName) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (size_t i = 0; i < r.cameraIds.size(); ++i)
        if (r.set.cameras[i].displayName && *r.set.cameras[i].displayName == displayName) return r.cameraIds[i];
    return std::nullopt;
}

bool UpdateCamera(int id, const std::function<void(Camera&)>& change) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (size_t i = 0; i < r.cameraIds.size(); ++i)
        if (r.cameraIds[i] == id) {
            // Runs with the mutex held, so the callback must not call back into the registry: the
            // mutex is not recursive and the thread would block on itself.
            change(r.set.cameras[i]);
            return true;
        }
    return false;
}

std::vector<AudioEndpoint> Endpoints() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.set.endpoints;
}

std::vector<DSoundDevice> DSoundDevices() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.set.dsound;
}

}  // namespace vuv::sim
