// Flash orchestration: bootloader entry, write and verify under the discovery
// lock, and the device's return at its socket.
#include "firmware/mod.h"

namespace vexa {

void report_update_verified(ProgressSink& sink) { sink.report(STAGE_UPDATE_VERIFIED, 1.0f); }

}  // namespace vexa
