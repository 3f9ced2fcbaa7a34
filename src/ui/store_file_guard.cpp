/*
 * Makes a widget-based file dialog list a folder from stat data and file names alone. One class
 * answers the dialog's icon and type queries, the other drops rows by path, and guardStoreFiles
 * installs both on a dialog.
 */
#include "ui/store_file_guard.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QMimeDatabase>

namespace tarnwick {

QIcon NameOnlyIconProvider::icon(const QFileInfo& info) const
{
    // The file information was gathered by stat, which opens nothing.
    return QFileIconProvider::icon(info.isDir() ? QFileIconProvider::Folder : QFileIconProvider::File);
}

QString NameOnlyIconProvider::type(const QFileInfo& info) const
{
    if (info.isDir())
        return QCoreApplication::translate("tarnwick::NameOnlyIconProvider", "Folder");
    // Matches the name against glob patterns, without reading content; an unknown name gives an
    // empty list and falls through to the plain label.
    const QList<QMimeType> types = QMimeDatabase().mimeTypesForFileName(info.fileName());
    if (!types.isEmpty() && !types.first().comment().isEmpty())
        return types.first().comment();
    return QCoreApplication::translate("tarnwick::NameOnlyIconProvider", "File");
}

StoreFilesHidden::StoreFilesHidden(const QString& storePath, QObject* parent) : QSortFilterProxyModel(parent)
{
    const QString path = QDir::cleanPath(QFileInfo(storePath).absoluteFilePath());
    // For /data/record.db this adds /data/record.db-wal, /data/record.db-shm and
    // /data/record.db-journal.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        hidden_ << path + QLatin1String(suffix);
}

bool StoreFilesHidden::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const
{
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    // Paths come from a file system model; over another source every row stays.
    if (!files)
        return true;
    // Cleaned as in the constructor, since the match compares whole strings.
    const QString path = QDir::cleanPath(files->filePath(files->index(sourceRow, 0, sourceParent)));
    return !hidden_.contains(path);
}

void guardStoreFiles(QFileDialog& dialog, const QString& storePath, NameOnlyIconProvider& icons)
{
    // A native dialog would use neither the provider nor the proxy.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // Set before the dialog lists a folder: the model's gatherer asks the
    // provider for every file it lists.
    dialog.setIconProvider(&icons);
    // The dialog, as parent, deletes the proxy.
    dialog.setProxyModel(new StoreFilesHidden(storePath, &dialog));
}

} // namespace tarnwick
