// GDI+ start-up and shut-down: counted tokens.
#include <mutex>
#include <set>

#include "gdiplus/gdiplus.h"
#include "sim/control.h"

namespace {
// Guards the token set and both counters, since start-up and shut-down may be called from
// different threads.
std::mutex g_mutex;
std::set<ULONG_PTR> g_tokens;
// Starts at 1 so that the first token differs from 0, the value GdiplusStartup leaves in *token
// when a later check fails.
ULONG_PTR g_nextToken = 1;
int g_total = 0;
}  // namespace

namespace Gdiplus {
extern "C" {

Status WINAPI GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output) {
    if (!token || !input) return InvalidParameter;
    *token = 0;
    if (input->GdiplusVersion != 1) return UnsupportedGdiplusVersion;
    if (input->SuppressBackgroundThread && !output) return InvalidParameter;
    if (vuv::sim::Fault("GdiplusStartup")) return GenericError;
    if (output) {
        output->NotificationHook = nullptr;
        output->NotificationUnhook = nullptr;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    *token = g_nextToken++;
    g_tokens.insert(*token);
    ++g_total;
    return Ok;
}

void WINAPI GdiplusShutdown(ULONG_PTR token) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Erasing an unknown token does nothing, so a repeated shut-down does not lower the active
    // count twice.
    g_tokens.erase(token);
}

}  // extern "C"
}  // namespace Gdiplus

namespace vuv::gdiplus {
int ActiveStartups() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return int(g_tokens.size());
}
int TotalStartups() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_total;
}
// ActiveStartups takes g_mutex itself, so this must not be called while holding it.
bool IsStarted() { return ActiveStartups() > 0; }
}  // namespace vuv::gdiplus
