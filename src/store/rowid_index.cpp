/*
 * Notes one rowid per page as rows are counted, so a page's size is worked out from the total.
 */
#include "store/rowid_index.h"

#include <algorithm>

namespace tarnwick {

void RowidIndex::clear()
{
    count_ = 0;
    starts_.clear();
}

void RowidIndex::append(std::int64_t rowid)
{
    if (count_ % pageRows_ == 0)
        starts_.push_back(rowid);
    ++count_;
}

void RowidIndex::assignDense(std::int64_t first, std::int64_t count)
{
    clear();
    // Rounds up: 10 rows in pages of 4 need 3 starts.
    starts_.reserve(std::size_t((count + pageRows_ - 1) / pageRows_));
    for (std::int64_t row = 0; row < count; row += pageRows_)
        starts_.push_back(first + row);
    count_ = count;
}

int RowidIndex::rowsInPage(std::int64_t page) const
{
    if (page < 0 || page >= pageCount())
        return 0;
    // Continuing that example, page 2 holds min(4, 10 - 8) = 2 rows.
    return int(std::min<std::int64_t>(pageRows_, count_ - page * pageRows_));
}

} // namespace tarnwick
