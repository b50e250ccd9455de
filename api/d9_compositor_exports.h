// What the recording functions need of the compositor.
#pragma once

class CMP4MuxerModule;

// The compositor's main renderer stops feeding the muxer, when it does
// (after the units its encoder still holds).
void DetachMP4FromCompositor(CMP4MuxerModule* muxer);
// The compositor's main renderer makes its next frame a key frame, when it
// feeds the muxer.
void ForceKeyFrameForCompositor(CMP4MuxerModule* muxer);
