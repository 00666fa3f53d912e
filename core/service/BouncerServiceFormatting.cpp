// Code-block rebuilds of conversations whose fences an edit or a deletion changed: one
// slice per turn of the loop, so that a long conversation never holds it.

#include <chrono>

#include "core/service/BouncerService.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

constexpr int rebuildSliceLines = 256;
constexpr platform::Duration rebuildPause = std::chrono::milliseconds(1);

}  // namespace

Status BouncerService::scheduleInteractionFormatting(Continuing continuing) {
    if (historyStorageStopped) return {};
    auto waiting = store.pendingInteractionFormattingScopes();
    if (!waiting) return waiting.error();
    if (waiting->empty()) return {};
    // Until the rebuild has caught up, devices see the marked conversations without code
    // blocks; what they hold may still show the old ones.
    if (continuing == Continuing::no) journal->invalidate();
    if (interactionFormattingTask.active()) return {};
    WeakAnchor service = anchor;
    interactionFormattingTask = loop.schedule(rebuildPause, [service] {
        if (auto owner = service.lock()) (*owner)->rebuildInteractionFormatting();
    });
    return {};
}

void BouncerService::rebuildInteractionFormatting() {
    interactionFormattingTask = {};
    // Failures are reported nowhere: the marks stay in the store for the next scheduling
    // or the next start, and devices reload what they have.
    auto waiting = store.pendingInteractionFormattingScopes();
    if (!waiting || waiting->empty()) return journal->invalidate();
    auto more = store.rebuildInteractionFormatting(waiting->front(), rebuildSliceLines);
    if (!more) return journal->invalidate();
    if (!*more) journal->invalidate();  // this conversation is done: devices reload it
    if (auto scheduled = scheduleInteractionFormatting(Continuing::yes); !scheduled) journal->invalidate();
}

}  // namespace velkin::service
