/* Uses the public interface from C: the header must be valid strict C99. */
#include "VuvIVIderar2.h"

int vuv_header_c99_check(void);
int vuv_header_c99_check(void) {
    _VIDEO_FRAME_INFO info = {0, 1, {0, 0, 640, 480}};
    _QV_COLOR_FORMAT format = QV_COLOR_FORMAT_NV12;
    return (int)info.topDown + (int)format;
}
