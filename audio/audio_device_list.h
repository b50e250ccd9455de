// The process-wide list of active WASAPI capture endpoints.
#pragma once

#include <vector>

#include "coreaudio/mmdevice.h"

struct _AUDIO_ENDPOINT_ENTRY {
    WCHAR friendlyName[128];  // PKEY_Device_FriendlyName, terminated
    WCHAR path[256];          // the endpoint path, the key by which a capture is opened; terminated
    IMMDevice* device;        // the list holds this reference
};

// Rebuilds the list; 0 (and an empty list) when a Core Audio call fails.
int BuildEndpointList();
// Releases every device and entry and the list's endpoint enumerator.
void FreeEndpointList();

// The entries, in the system's order.
const std::vector<_AUDIO_ENDPOINT_ENTRY*>& EndpointList();
// The list's endpoint enumerator; NULL while the list is not built.
IMMDeviceEnumerator* EndpointEnumerator();
