#pragma once

#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <QtGlobal>

#include "serial/serial_line.h"
#include "store/record_store.h"
#include "ui/datagrid.h"
#include "ui/elided_label.h"
#include "ui/status_panel.h"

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
inline StatusPanel* statusLine(const QWidget& window) { return windowControl<StatusPanel>(window, "statusLine"); }
// One section of the status line.
inline ElidedLabel* statusSection(const QWidget& window, StatusPanel::Section which)
{
    return statusLine(window)->section(which);
}
// What the operator reads of a section: its text as drawn, ellipsis
// included; empty while the section is hidden, or its window is.
inline QString shownText(const ElidedLabel* section) { return section->isVisible() ? section->text() : QString(); }
// The section's text is shown whole, not cut and not only in the tooltip.
inline bool shownWhole(const ElidedLabel* section)
{
    return section->isVisible() && !section->fullText().isEmpty() && section->text() == section->fullText();
}
// Whether the status line shows a notice in red (no other section ever is).
inline bool statusNoticeInRed(const QWidget& window)
{
    const ElidedLabel* notice = statusSection(window, StatusPanel::Notice);
    return notice->isVisible() && notice->palette().color(QPalette::WindowText).red() >= 0x90
        && notice->palette().color(QPalette::WindowText).green() < 0x40;
}

// A widget as its window shows it now (the window's backing store), which
// differs from what it draws afresh (grab()) while the shown one is out of date.
inline QImage shownOnScreen(const QWidget& widget)
{
    const QWidget* window = widget.window();
    const QPoint at = widget.mapTo(window, QPoint(0, 0));
    return window->windowHandle()
        ->screen()
        ->grabWindow(window->winId(), at.x(), at.y(), widget.width(), widget.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

} // namespace tarnwick::test
