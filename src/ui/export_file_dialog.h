#pragma once

#include <QFileDialog>

namespace tarnwick {

class NameOnlyIconProvider;

// The file an export writes, asked in Qt's own save dialog over the
// program's folder, which it lists without opening the store's files. A
// name typed without an extension takes the chosen type's; a name with
// another one (report.xls) is refused here, saying why, and the dialog
// stays open to mend it. The icon provider must outlive the dialog.
class ExportFileDialog : public QFileDialog {
    Q_OBJECT
public:
    ExportFileDialog(const QString& programDirectory, const QString& storePath, NameOnlyIconProvider& icons,
                     QWidget* parent = nullptr);

protected:
    void accept() override;

private:
    void refuseName(const QString& fileName);
};

} // namespace tarnwick
