#include "store/row_writer.h"

#include "store/adodc.h"
#include "common/control_error.h"
#include "record/record_layout.h"
#include "record/test_record.h"

namespace tarnwick {

void SaveRecord(Adodc& adodc, const Readings& readings)
{
    const TestRecordFields fields = testRecordFields(readings, currentReceptionTimeText());
    try {
        adodc.Recordset()->AddNew();
    } catch (const ControlError&) {
        // No row was begun, so the field values must not land in another
        // row; with the record set closed the row waits until it opens again.
        Recordset* records = adodc.recordsetObject();
        if (!records->isOpen())
            records->keepRow(record::kFirstRecordField, std::vector<QVariant>(fields.begin(), fields.end()));
        return;
    }
    for (std::size_t k = 0; k < fields.size(); ++k) {
        try {
            adodc.Recordset()->Fields(record::kFirstRecordField + int(k)).setValue(fields[k]);
        } catch (const ControlError&) {
        }
    }
    try {
        adodc.Recordset()->Update();
    } catch (const ControlError&) {
    }
}

} // namespace tarnwick
