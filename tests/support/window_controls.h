#pragma once

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <QtGlobal>

#include "serial/serial_line.h"
#include "store/record_store.h"
#include "ui/datagrid.h"
#include "ui/elided_label.h"

namespace tarnwick::test {

// The window's controls, found as a user's tools find them: by the object
// names they carry. A control missing ends the test program with its name.
template <class T> T* windowControl(const QWidget& window, const char* name)
{
    T* found = window.findChild<T*>(QLatin1String(name));
    if (!found)
        qFatal("the window has no %s", name);
    return found;
}

inline QLabel* Port(const QWidget& window) { return windowControl<QLabel>(window, "Port"); }
inline QComboBox* list232(const QWidget& window) { return windowControl<QComboBox>(window, "list232"); }
inline QPushButton* cmdProductDel(const QWidget& window) { return windowControl<QPushButton>(window, "cmdProductDel"); }
inline QPushButton* cmdExport(const QWidget& window) { return windowControl<QPushButton>(window, "cmdExport"); }
inline RecordStore* recordStore(const QWidget& window) { return windowControl<RecordStore>(window, "recordStore"); }
inline QLabel* Label1(const QWidget& window) { return windowControl<QLabel>(window, "Label1"); }
inline DataGrid* DataGrid1(const QWidget& window) { return windowControl<DataGrid>(window, "DataGrid1"); }
inline SerialLine* serialLine(const QWidget& window) { return windowControl<SerialLine>(window, "serialLine"); }
inline ElidedLabel* statusLine(const QWidget& window) { return windowControl<ElidedLabel>(window, "statusLine"); }

} // namespace tarnwick::test
