#pragma once

#include "record/readings.h"

namespace tarnwick {

class Adodc;

// Appends one row for the frame just decoded into the reading slots. A step
// that fails is skipped, as the row writer is never the one to stop
// reception; a row that reaches the record set is committed by it and kept
// there until the file takes it. With the record set closed the row waits in
// it all the same, never dropped.
void SaveRecord(Adodc& adodc, const Readings& readings);

} // namespace tarnwick
