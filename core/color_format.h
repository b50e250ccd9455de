// The exported picture formats (_QV_COLOR_FORMAT) in the library's own terms:
// their FOURCC codes, line strides and line order, and the recognition of a
// capture device's bitmap header as one of them.
#pragma once

#include "VuvCore.h"

// FOURCC of a format (first character in the low byte); "UNKN" for none.
DWORD ColorFormatToFourcc(_QV_COLOR_FORMAT format);

// Bytes per line for a picture `width` pixels wide, each line padded to a
// multiple of 4 bytes (the luma plane's for I420 and NV12); 0 for none.
DWORD ColorFormatStride(_QV_COLOR_FORMAT format, DWORD width);

// 1 when frames of the format arrive with their top line first (the YUV
// formats), 0 for the bottom-up RGB formats and for none.
DWORD ColorFormatTopDown(_QV_COLOR_FORMAT format);

// The format a bitmap header describes, 0 when it is none of the eight.
// `blockBytes` is the size of the block that starts with the header: the
// three colour masks of a bit-field header follow the 40-byte header, and a
// block too short for what has to be read gives 0.
_QV_COLOR_FORMAT BitmapHeaderToColorFormat(const BITMAPINFOHEADER* header, DWORD blockBytes);
