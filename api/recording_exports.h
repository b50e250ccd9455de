// What the other creators of MP4 muxer handles share with the recording
// functions.
#pragma once

#include "win/wintypes.h"

class CMP4MuxerModule;

// Records an opened muxer, with the producer links it was given, as a handle
// of the MP4 family and returns it; NULL (the muxer stopped and deleted) when
// it cannot be recorded. NULL gives NULL.
void* PublishMp4Muxer(CMP4MuxerModule* muxer);

// A paused MP4 recording that a creator is making. The creator records each
// producer's link in the muxer before it attaches the producer; unless the
// muxer is published, whatever was attached is detached and the muxer closed
// when this goes, also when memory ran out on the way.
class CMp4MuxerBeingMade {
public:
    CMp4MuxerBeingMade() = default;
    ~CMp4MuxerBeingMade();
    CMp4MuxerBeingMade(const CMp4MuxerBeingMade&) = delete;
    CMp4MuxerBeingMade& operator=(const CMp4MuxerBeingMade&) = delete;

    // Prepares the file (timescale 0: 1000, a 64-bit mdat); false when it
    // cannot be.
    bool Open(const WCHAR* path, UINT timescale, BOOL journal);
    CMP4MuxerModule* operator->() const { return m_muxer; }
    CMP4MuxerModule* get() const { return m_muxer; }
    // The handle (PublishMp4Muxer), or NULL.
    void* Publish();

private:
    CMP4MuxerModule* m_muxer = nullptr;
};
