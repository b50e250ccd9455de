// Stop, close and the like wait for an object's own threads, so they cannot
// be made on one of those threads (from inside the object's callbacks): the
// object refuses them there at once and says so on the debugger output.
#pragma once

#include <cstdio>

#include "win/windows.h"

inline void ReportRefusedOnOwnThread(const char* call) {
    char line[192];
    std::snprintf(line, sizeof line,
                  "%s: called on the object's own callback thread, which it would wait for; refused\n", call);
    OutputDebugStringA(line);
}
