// What tests read of the companion library's state.
#pragma once

namespace vuv::companion {
/* Handles open now, and opened since the process started. */
__attribute__((visibility("default"))) int OpenHandles();
__attribute__((visibility("default"))) int HandlesOpened();
}  // namespace vuv::companion
