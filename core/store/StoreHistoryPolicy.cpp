// The history settings: retention and the revision text devices compare to notice that
// stored history was removed.

#include "core/store/Store.h"

namespace velkin::store {

Result<Store::HistoryPolicy> Store::historyPolicy() {
    auto statement = TRY(
        db.prepare("SELECT retention_days, epoch, revision, legacy_retention_starts_at FROM history_settings WHERE id = 1"));
    auto row = TRY(statement.step());
    if (!row) return APIError{500, "History storage failed: the history settings are missing."};
    HistoryPolicy policy;
    if (auto days = statement.columnOptionalInt64(0)) policy.retentionDays = static_cast<int>(*days);
    policy.revision = statement.columnText(1) + "." + std::to_string(statement.columnInt64(2));
    policy.legacyRetentionStart = statement.columnOptionalText(3);
    return policy;
}

}  // namespace velkin::store
