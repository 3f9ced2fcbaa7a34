/*
 * Turns the readings and the reception time taken at the call into fields the store appends.
 */
#include "store/row_writer.h"

#include "record/test_record.h"
#include "store/record_store.h"

namespace tarnwick {

void SaveRecord(RecordStore& store, const Readings& readings)
{
    store.append(testRecordFields(readings, currentReceptionTimeText()));
}

} // namespace tarnwick
