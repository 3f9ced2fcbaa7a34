/*
 * Tallies passes and fails per hour; a record without a time counts only as that, whatever its
 * verdict.
 */
#include "spreadsheet_export/hourly_yield.h"

namespace tarnwick::spreadsheet::detail {

void HourlyYield::add(const std::optional<ReceptionTime>& time, Verdict verdict)
{
    if (!time) {
        ++withoutTime_;
        return;
    }
    if (verdict == Verdict::Other) {
        ++withoutVerdict_;
        return;
    }
    const std::int64_t hour = key(*time);
    if (hour != lastKey_ || !last_) {
        // Map nodes stay put on insertion, so last_ remains valid.
        last_ = &hours_[hour];
        lastKey_ = hour;
    }
    if (verdict == Verdict::Pass)
        ++last_->pass;
    else
        ++last_->fail;
}

} // namespace tarnwick::spreadsheet::detail
