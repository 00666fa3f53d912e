// Removed history leaves the file: the erasure of removed conversations' lines, then the
// purge of their last traces.

#include "core/service/BouncerService.h"
#include "core/service/RemovedConversationEraser.h"
#include "core/service/RemovedTextScrubber.h"

namespace velkin::service {

void BouncerService::scheduleConversationErasure() { eraser->request(); }

void BouncerService::requestHistoryPurge() {
    checkLoop();
    scrubber->request();
}

}  // namespace velkin::service
