// What the other creators of MP4 muxer handles share with the recording
// functions.
#pragma once

class CMP4MuxerModule;

// Records an opened muxer, with the producer links it was given, as a handle
// of the MP4 family and returns it; NULL (the muxer stopped and deleted) when
// it cannot be recorded. NULL gives NULL.
void* PublishMp4Muxer(CMP4MuxerModule* muxer);
