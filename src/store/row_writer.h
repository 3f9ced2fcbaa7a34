#pragma once

#include "record/readings.h"

namespace tarnwick {

class RecordStore;

// Appends the row of a frame's readings, received now. The store commits it
// and keeps it until the file takes it; it never stops reception, and with
// the table unreadable the row waits all the same.
void SaveRecord(RecordStore& store, const Readings& readings);

} // namespace tarnwick
