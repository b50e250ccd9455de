// What the recording functions need of the compositor.
#pragma once

class CMP4MuxerModule;

// The compositor's main renderer stops feeding the muxer, when it does.
void DetachMP4FromCompositor(CMP4MuxerModule* muxer);
