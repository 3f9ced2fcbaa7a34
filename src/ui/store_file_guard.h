#pragma once

#include <QFileIconProvider>
#include <QSortFilterProxyModel>
#include <QStringList>

class QFileDialog;

namespace tarnwick {

// SQLite's locks on record.db and its -wal and -shm are POSIX locks, and
// closing any descriptor of a file drops every such lock the process holds on
// it: a file dialog that opens those files to sniff their content for an icon
// or a type leaves the store unlocked for the next program that opens it.
// These pieces let a file dialog show a folder without opening a file in it.

// Icons and types by name alone, never by content.
class NameOnlyIconProvider : public QFileIconProvider {
public:
    QIcon icon(IconType type) const override { return QFileIconProvider::icon(type); }
    QIcon icon(const QFileInfo& info) const override;
    QString type(const QFileInfo& info) const override;
};

// Keeps the store's own files out of a file dialog's views.
class StoreFilesHidden : public QSortFilterProxyModel {
public:
    StoreFilesHidden(const QString& storePath, QObject* parent = nullptr);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    QStringList hidden_;
};

// Makes a non-native file dialog show the store's folder without touching the
// store's files. The icon provider must outlive the dialog.
void guardStoreFiles(QFileDialog& dialog, const QString& storePath, NameOnlyIconProvider& icons);

} // namespace tarnwick
