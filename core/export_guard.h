// The last line of defence of every exported function: no exception (memory
// running out inside a standard container, ...) crosses the library's
// interface. Such a function is written as a function-try-block ending in
// VUV_EXPORT_CATCH(failure result): the handler says so on the debugger
// output and gives the failure result (nothing for a function without one).
#pragma once

#include <cstdio>

#include "win/windows.h"

inline void ReportExceptionAtInterface(const char* function) noexcept {
    char line[160];
    std::snprintf(line, sizeof line, "%s: failed on an exception (out of memory?); nothing done\n", function);
    OutputDebugStringA(line);
}

#define VUV_EXPORT_CATCH(...)                   \
    catch (...) {                               \
        ReportExceptionAtInterface(__func__);   \
        return __VA_ARGS__;                     \
    }
