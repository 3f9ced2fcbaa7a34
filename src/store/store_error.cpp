/*
 * Words the store's failures for the operator, a result code as a short reason and an unusable
 * file as a three-line warning, with the fixed phrases except the title looked up in Qt's
 * translation context Store.
 */
#include "store/store_error.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QDir>

namespace tarnwick {

namespace {

struct StoreText {
    Q_DECLARE_TR_FUNCTIONS(Store)
};

} // namespace

QString writeFailureSummary(int code)
{
    // The low byte of an extended code is its primary code: 778, a failed write, is 3 * 256 + 10
    // and leaves 10, SQLITE_IOERR. A code of 0 falls to the default.
    switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return QCoreApplication::translate("Store", "locked by another program");
    case SQLITE_FULL:
        return QCoreApplication::translate("Store", "disk full");
    case SQLITE_READONLY:
    case SQLITE_PERM:
        return QCoreApplication::translate("Store", "database read-only");
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
        return QCoreApplication::translate("Store", "cannot write the file");
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
        return QCoreApplication::translate("Store", "rows refused by the table");
    default:
        return QCoreApplication::translate("Store", "database takes no writes");
    }
}

// It stands where the port warning reported a store that cannot be opened,
// so it keeps that warning's title.
QString storeWarningTitle() { return QStringLiteral("警告"); }

QString storeWarningText(const QString& path, const QString& reason)
{
    return StoreText::tr("The database cannot be used; check it and start the program again.") + QLatin1Char('\n')
        + QDir::toNativeSeparators(path) + QLatin1Char('\n') + reason;
}

} // namespace tarnwick
