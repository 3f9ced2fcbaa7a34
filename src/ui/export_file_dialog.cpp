#include "ui/export_file_dialog.h"

#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>

#include "spreadsheet_export/record_export.h"
#include "ui/store_file_guard.h"

namespace tarnwick {

ExportFileDialog::ExportFileDialog(const QString& programDirectory, const QString& storePath,
                                   NameOnlyIconProvider& icons, QWidget* parent)
    // Made on a folder without the store, which the dialog starts listing
    // at once, and pointed at the program's folder only once it cannot open
    // the store's files.
    : QFileDialog(parent, tr("Export"), QDir::rootPath(), spreadsheet::exportNameFilters())
{
    setObjectName(QStringLiteral("exportDialog"));
    setAcceptMode(QFileDialog::AcceptSave);
    setFileMode(QFileDialog::AnyFile);
    setDefaultSuffix(QStringLiteral("xlsx"));
    guardStoreFiles(*this, storePath, icons);
    setDirectory(programDirectory);
    selectFile(QDir(programDirectory).filePath(QStringLiteral("record.xlsx")));
    // A name typed without an extension takes the one of the chosen filter.
    connect(this, &QFileDialog::filterSelected, this, [this](const QString& filter) {
        setDefaultSuffix(filter.contains(QStringLiteral("*.csv")) ? QStringLiteral("csv") : QStringLiteral("xlsx"));
    });
}

void ExportFileDialog::accept()
{
    // A folder is opened by the dialog itself; only a file's name is checked.
    const QStringList files = selectedFiles();
    if (files.size() == 1) {
        const QFileInfo chosen(files.first());
        if (!chosen.isDir() && !spreadsheet::formatForPath(chosen.filePath())) {
            refuseName(chosen.fileName());
            return;
        }
    }
    QFileDialog::accept();
}

void ExportFileDialog::refuseName(const QString& fileName)
{
    auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(),
                                tr("Cannot export to %1: the file name must end in .xlsx or .csv. A name typed "
                                   "without an extension takes the one of the chosen file type.")
                                    .arg(fileName),
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("exportNameRefused"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // Back in the name, selected, to be typed over.
    connect(box, &QMessageBox::finished, this, [this] {
        activateWindow();
        if (auto* name = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
            name->setFocus(Qt::OtherFocusReason);
            name->selectAll();
        }
    });
    box->open();
}

} // namespace tarnwick
