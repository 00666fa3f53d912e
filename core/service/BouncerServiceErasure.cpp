// Removed history leaves the file: the erasure of removed conversations' lines, then the
// purge of their last traces.

#include "core/service/BouncerService.h"
#include "core/service/HistoryErasure.h"
#include "core/service/HistoryPurge.h"

namespace velkin::service {

void BouncerService::scheduleHistoryErasure() { erasure->request(); }

void BouncerService::requestHistoryPurge() {
    checkLoop();
    purge->request();
}

}  // namespace velkin::service
