#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "record/record_time.h"

namespace tarnwick::spreadsheet::detail {

// PASS and FAIL counted by the hour of each record's time of reception as
// the time field holds it (the station's local time), while the rows stream
// through an export. Memory grows with the number of hours, not of rows.
class HourlyYield {
public:
    enum class Verdict {
        Other,
        Pass,
        Fail
    };

    struct Counts {
        std::uint64_t pass = 0;
        std::uint64_t fail = 0;
    };

    // Hours as yyyymmddhh, in order.
    using Hours = std::map<std::int64_t, Counts>;

    void add(const std::optional<ReceptionTime>& time, Verdict verdict);

    const Hours& hours() const { return hours_; }
    // Records counted in no hour: no valid time of reception, or a result
    // that is neither PASS nor FAIL (with a valid time).
    std::uint64_t withoutTime() const { return withoutTime_; }
    std::uint64_t withoutVerdict() const { return withoutVerdict_; }

    static std::int64_t key(const ReceptionTime& time)
    {
        return ((std::int64_t(time.year) * 100 + time.month) * 100 + time.day) * 100 + time.hour;
    }

private:
    Hours hours_;
    // Rows mostly come in time order: the hour of the row before is looked
    // up once, not once a row.
    std::int64_t lastKey_ = -1;
    Counts* last_ = nullptr;
    std::uint64_t withoutTime_ = 0;
    std::uint64_t withoutVerdict_ = 0;
};

} // namespace tarnwick::spreadsheet::detail
