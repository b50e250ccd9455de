// An image texture: a picture file loaded once through GDI+ (any format it
// reads), converted to 32-bit pixels through its BMP form, shown as it is.
#pragma once

#include "render/d9_texture_module.h"

class CD9ImageModule : public CD9TextureModule {
public:
    using CD9TextureModule::CD9TextureModule;

    // Loads the file into new textures of its size; 0 when GDI+ cannot read it
    // or its BMP form is neither 24 nor 32 bits per pixel.
    BOOL Load(const WCHAR* path);
    // Writes the back texture and shows it at once.
    BOOL UpdateImage(const BYTE* data, int stride, BOOL topDown) override;
};

struct IStream;
// Reads a 24- or 32-bit BMP of width x height from the stream's start into
// 32-bit pixels (a 24-bit pixel gets alpha 255) in the file's row order;
// *topDown tells that order. The header is checked, not trusted: the pixels
// are read from bfOffBits, a larger header and top-down rows are understood,
// bit fields must be the standard masks.
bool ReadBmp(IStream* stream, UINT width, UINT height, std::vector<BYTE>* pixels, BOOL* topDown);
