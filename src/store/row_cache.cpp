/*
 * Pairs a hash map of pages with a list of their numbers in order of use, so lookup, reordering
 * and eviction avoid any search through the list.
 */
#include "store/row_cache.h"

namespace tarnwick {

const RowPage* RowCache::find(std::int64_t page)
{
    auto it = pages_.find(page);
    if (it == pages_.end())
        return nullptr;
    // Splicing moves the node itself, so the stored iterator stays valid.
    uses_.splice(uses_.begin(), uses_, it->second.use);
    return &it->second.rows;
}

const RowPage& RowCache::insert(std::int64_t page, RowPage rows)
{
    // Replacing a held page must not evict another one.
    erase(page);
    while (pages_.size() >= maxPages_) {
        pages_.erase(uses_.back());
        uses_.pop_back();
    }
    uses_.push_front(page);
    auto [it, inserted] = pages_.emplace(page, Entry {std::move(rows), uses_.begin()});
    (void)inserted;
    return it->second.rows;
}

void RowCache::erase(std::int64_t page)
{
    auto it = pages_.find(page);
    if (it == pages_.end())
        return;
    uses_.erase(it->second.use);
    pages_.erase(it);
}

void RowCache::clear()
{
    pages_.clear();
    uses_.clear();
}

} // namespace tarnwick
