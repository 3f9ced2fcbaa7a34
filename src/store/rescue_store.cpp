/*
 * Keeps rows that wait for the main store in an SQLite file of their own, and finds, reads and
 * shrinks such files afterwards. create commits the tables and an identity in one transaction,
 * then the rows in a second one through append, and turns to the fallback folder when either
 * fails. findIn lists files for open to take up; read then pages through the rows, and removeUpTo
 * or removeFile drops them. These steps share the _rowid_, which field 0 carries as INTEGER
 * PRIMARY KEY. count_ follows the file: append raises it after a commit, and countRows reads it
 * afresh.
 */
#include "store/rescue_store.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QUuid>

#include "record/record_layout.h"
#include "store/store_error.h"

namespace tarnwick {

namespace {

// RescueStore is no QObject, so this gives its members a tr() whose translations are filed under
// the context "RescueStore".
struct RescueText {
    Q_DECLARE_TR_FUNCTIONS(RescueStore)
};

// Captures the time stamp and, where there is one, the number after it. A name without a number
// leaves the second capture empty, which findIn reads as 1.
const QRegularExpression& namePattern()
{
    static const QRegularExpression pattern(QStringLiteral("^record-unsaved-(\\d{8}-\\d{6})(?:-(\\d+))?\\.db$"));
    return pattern;
}

// A declared type is spliced into the file's CREATE TABLE, so only a plain
// type name (with its size) is copied; anything else is left out, which
// SQLite reads as "any type".
QString plainType(const QString& type)
{
    // "DECIMAL(10, 2)" passes whole; "ENUM('a')" does not, because of the quotes, and its column
    // is then declared by name alone.
    static const QRegularExpression plain(
        QStringLiteral("^[A-Za-z_][A-Za-z0-9_ ]*(\\(\\s*[+-]?\\d+\\s*(,\\s*[+-]?\\d+\\s*)?\\))?$"));
    const QString trimmed = type.trimmed();
    return plain.match(trimmed).hasMatch() ? trimmed : QString();
}

bool exists(const QString& path)
{
    // lstat looks at a link itself, so a link that points nowhere still counts as a name in use.
    struct stat st { };
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 || errno != ENOENT;
}

// Runs the program's own CREATE TABLE in a database in memory and reads the fields back, so the
// list follows that statement and needs no second copy here.
std::vector<RescueStore::Column> programColumns()
{
    sqlite::Db scratch = sqlite::Db::open(QStringLiteral(":memory:"), sqlite::Db::Mode::ReadWriteCreate);
    scratch.exec(record::kCreateTable);
    return RescueStore::columnsOf(scratch, QString::fromLatin1(record::kTable));
}

// Swallows its own failure: SQLite may already have rolled back by itself after a full disk or an
// I/O error, and the caller still has the first error to rethrow.
void rollback(sqlite::Db& db)
{
    try {
        db.exec("ROLLBACK");
    } catch (const sqlite::Error&) {
    }
}

} // namespace

std::vector<RescueStore::Column> RescueStore::columnsOf(sqlite::Db& store, const QString& table)
{
    std::vector<Column> columns;
    try {
        sqlite::Stmt info(store, QStringLiteral("SELECT name, type FROM pragma_table_info(?1)"));
        info.bind(1, QVariant(table));
        while (info.step())
            columns.push_back({info.column(0).toString(), plainType(info.column(1).toString())});
        info.reset();
    } catch (const sqlite::Error&) {
        // Half a list would put fields at wrong positions, so an error part way gives an empty
        // one. create then puts the program's own fields in its place.
        columns.clear();
    }
    return columns;
}

QString RescueStore::fallbackFolder()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative path would change with the current directory, so it is treated like an unset one.
    if (state.isEmpty() || !QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return QDir(state).filePath(QStringLiteral("tarnwick"));
}

RescueStore RescueStore::create(const QString& folder, const QString& fallbackFolder, const QString& storePath,
                                const std::vector<Column>& given, std::size_t count, const RowSource& rowAt)
{
    std::vector<Column> columns = given;
    // Where the store's fields cannot be read, the program's own: every store has them.
    if (!record::hasEnoughFields(int(columns.size())))
        columns = programColumns();
    QStringList definitions;
    QStringList names;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const QString name = sqlite::quoteIdentifier(columns[i].name);
        names << name;
        // Field 0 orders the rows; it is never one of the record's fields.
        definitions << (i == 0 ? name + QStringLiteral(" INTEGER PRIMARY KEY")
                               : (columns[i].type.isEmpty() ? name : name + u' ' + columns[i].type));
    }
    const QString createData
        = QStringLiteral("CREATE TABLE %1 (%2)")
              .arg(sqlite::quoteIdentifier(QString::fromLatin1(record::kTable)), definitions.join(u','));
    // Taken once, before the loop, so both folders are tried with the same stamp. It is local time
    // in fixed width, which findIn relies on when it sorts stamps as text.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));

    QStringList failures;
    for (const QString& dir : {folder, fallbackFolder}) {
        // A fallback that is the folder itself would only fail again.
        if (dir.isEmpty() || (dir == fallbackFolder && !folder.isEmpty() && QDir(dir) == QDir(folder)))
            continue;
        QString path;
        // path stays empty until a free name has been chosen, so a folder that could not be made
        // has nothing to remove. Once set, it names a file that was not there before this attempt.
        // The try block's store is already destroyed when a handler calls this.
        const auto failedIn = [&](const QString& reason) {
            if (!path.isEmpty() && exists(path)) {
                QFile::remove(path);
                QFile::remove(path + QStringLiteral("-journal"));
            }
            failures << QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(dir), reason);
        };
        // Only the fallback is made when missing; mkpath also succeeds when the folder is there
        // already.
        if (dir == fallbackFolder && !QDir().mkpath(dir)) {
            failedIn(RescueText::tr("the folder cannot be made"));
            continue;
        }
        try {
            const QString base = QDir(dir).filePath(QStringLiteral("record-unsaved-%1").arg(stamp));
            path = base + QStringLiteral(".db");
            // The first clash gets "-2", the next "-3": the plain name counts as number one, as it
            // does in findIn.
            for (int n = 2; exists(path); ++n)
                path = base + QStringLiteral("-%1.db").arg(n);
            RescueStore store;
            store.db_ = sqlite::Db::open(path, sqlite::Db::Mode::ReadWriteCreate);
            store.path_ = path;
            store.uuid_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
            store.storePath_ = storePath;
            store.fieldCount_ = int(columns.size());
            // Its own sync: what it holds is in no other file.
            store.db_.exec("PRAGMA synchronous=FULL");
            // The synchronous setting has to come before this, since SQLite does not change it
            // inside a transaction. Tables and identity are committed together, so no file is left
            // with a data table but without the UUID that open asks for.
            store.db_.exec("BEGIN IMMEDIATE");
            try {
                sqlite::Stmt(store.db_, createData).step();
                sqlite::Stmt(store.db_, QStringLiteral("CREATE TABLE rescue (uuid TEXT NOT NULL, store TEXT)")).step();
                sqlite::Stmt identity(store.db_, QStringLiteral("INSERT INTO rescue (uuid, store) VALUES (?1, ?2)"));
                identity.bind(1, QVariant(store.uuid_));
                identity.bind(2, QVariant(storePath));
                identity.step();
                identity.reset();
                store.db_.exec("COMMIT");
            } catch (const sqlite::Error&) {
                rollback(store.db_);
                // Goes on to the outer handler, which removes the file and lets the loop try the
                // next folder.
                throw;
            }
            // In the same folder's file or not at all: a disk that takes the
            // new file but not its rows leaves them to the fallback.
            store.append(count, rowAt);
            return store;
        } catch (const sqlite::Error& e) {
            failedIn(e.message());
        } catch (const StoreError& e) {
            // append has already turned SQLite's error into a StoreError, so failures of the rows
            // arrive here and those of the set-up in the handler above.
            failedIn(e.message());
        }
    }
    throw StoreError(failures.join(QStringLiteral("; ")));
}

RescueStore RescueStore::open(const QString& path)
try {
    RescueStore store;
    store.db_ = sqlite::Db::open(path, sqlite::Db::Mode::ReadWrite);
    store.path_ = path;
    // SQLite can open a write-protected file read-only without an error even when asked for both,
    // so this is tested here and not left to the first write.
    if (store.db_.isReadOnly())
        throw StoreError(RescueText::tr("the file is read-only"));
    store.db_.exec("PRAGMA synchronous=FULL");
    sqlite::Stmt identity(store.db_, QStringLiteral("SELECT uuid, store FROM rescue LIMIT 1"));
    // A file without the rescue table fails earlier, when the statement is prepared, and leaves
    // through the handler below.
    if (!identity.step() || identity.column(0).toString().isEmpty())
        throw StoreError(RescueText::tr("the file carries no identity"));
    store.uuid_ = identity.column(0).toString();
    store.storePath_ = identity.column(1).toString();
    identity.reset();
    // Prepared but not stepped: the number of result columns is known without reading a row.
    sqlite::Stmt probe(
        store.db_,
        QStringLiteral("SELECT * FROM %1 LIMIT 0").arg(sqlite::quoteIdentifier(QString::fromLatin1(record::kTable))));
    store.fieldCount_ = probe.columnCount();
    if (!record::hasEnoughFields(store.fieldCount_))
        throw StoreError(RescueText::tr("its table has too few fields"));
    store.countRows();
    return store;
} catch (const sqlite::Error& e) {
    throw StoreError(e);
}

QStringList RescueStore::findIn(const QStringList& folders)
{
    struct Found {
        QString stamp;
        int number;
        QString path;
    };
    std::vector<Found> found;
    QStringList seen;
    for (const QString& folder : folders) {
        const QString canonical = QDir(folder).canonicalPath();
        // An empty name would make QDir mean the current directory, and a folder that does not
        // exist has no canonical path. Comparing canonical paths lists a folder once even when it
        // is also reached through a link.
        if (folder.isEmpty() || canonical.isEmpty() || seen.contains(canonical))
            continue;
        seen << canonical;
        const QDir dir(folder);
        // Names only: listing a folder opens none of its files.
        for (const QString& name : dir.entryList({QStringLiteral("record-unsaved-*.db")}, QDir::Files | QDir::Hidden)) {
            // The wildcard also lets through names such as "record-unsaved-copy.db"; the pattern
            // insists on the stamp.
            const QRegularExpressionMatch m = namePattern().match(name);
            if (m.hasMatch())
                found.push_back(
                    {m.captured(1), m.captured(2).isEmpty() ? 1 : m.captured(2).toInt(), dir.filePath(name)});
        }
    }
    // Numbers are compared as integers, so "-10" comes after "-9". Files with equal stamp and
    // number in two folders keep the order of the folders.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return std::tie(a.stamp, a.number) < std::tie(b.stamp, b.number);
    });
    QStringList paths;
    for (const Found& f : found)
        paths << f.path;
    return paths;
}

void RescueStore::countRows()
{
    sqlite::Stmt count(
        db_,
        QStringLiteral("SELECT count(*) FROM %1").arg(sqlite::quoteIdentifier(QString::fromLatin1(record::kTable))));
    // An aggregate without GROUP BY gives one row even for an empty table, so the result of step
    // needs no test.
    count.step();
    count_ = count.columnInt64(0);
    count.reset();
}

void RescueStore::append(std::size_t count, const RowSource& rowAt)
try {
    // create passes an empty rowAt by default, which must not be called; without rows the function
    // ends before that.
    if (count == 0)
        return;
    sqlite::Stmt probe(
        db_,
        QStringLiteral("SELECT * FROM %1 LIMIT 0").arg(sqlite::quoteIdentifier(QString::fromLatin1(record::kTable))));
    QStringList columns;
    QStringList placeholders;
    // Starts at 1 to leave field 0 out of the INSERT, so SQLite assigns the id, one above the
    // largest in the table. Seven fields give six names and ?1 to ?6, each parameter number being
    // the field's position.
    for (int i = 1; i < probe.columnCount(); ++i) {
        columns << sqlite::quoteIdentifier(probe.columnName(i));
        placeholders << QStringLiteral("?%1").arg(i);
    }
    probe = sqlite::Stmt();
    db_.exec("BEGIN IMMEDIATE");
    try {
        // One arg call fills in all three parts, so a column whose name contains "%3" stays
        // intact; chained calls would replace it.
        sqlite::Stmt insert(db_,
                            QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                                .arg(sqlite::quoteIdentifier(QString::fromLatin1(record::kTable)), columns.join(u','),
                                     placeholders.join(u',')));
        std::vector<QVariant> row;
        for (std::size_t r = 0; r < count; ++r) {
            // The vector is reused from row to row, so a source that sets fewer values must not
            // find the last row's still there.
            row.clear();
            rowAt(r, row);
            // Binds every parameter for each row, as SQLite keeps bindings over a reset. A short
            // row is filled up with empty values, and values beyond the table's fields are
            // ignored.
            for (int i = 1; i <= int(columns.size()); ++i)
                insert.bind(i, std::size_t(i) < row.size() ? row[std::size_t(i)] : QVariant());
            insert.step();
            insert.reset();
        }
        insert = sqlite::Stmt();
        db_.exec("COMMIT");
    } catch (const sqlite::Error&) {
        rollback(db_);
        throw;
    }
    // Raised only after the commit, so a failed append leaves the count as it was.
    count_ += std::int64_t(count);
} catch (const sqlite::Error& e) {
    throw StoreError(e);
}

std::vector<std::pair<std::int64_t, std::int64_t>> RescueStore::idRuns()
try {
    const QString table = sqlite::quoteIdentifier(QString::fromLatin1(record::kTable));
    std::vector<std::pair<std::int64_t, std::int64_t>> found;
    // A file the program wrote and trimmed holds one run: told by its ends
    // and its count, without the sort the runs take (half a second a
    // million rows).
    sqlite::Stmt ends(db_, QStringLiteral("SELECT min(_rowid_), max(_rowid_), count(*) FROM %1").arg(table));
    ends.step();
    const std::int64_t first = ends.columnInt64(0);
    const std::int64_t last = ends.columnInt64(1);
    const std::int64_t rows = ends.columnInt64(2);
    ends.reset();
    if (rows == 0)
        return found;
    // Ids are unique, so a span as long as the count has no gaps: 5 to 8 with four rows is one
    // run, while 5, 6, 9 span five with three rows.
    if (last - first + 1 == rows) {
        found.emplace_back(first, last);
        return found;
    }
    // Ids less their place in order are the same along a run.
    sqlite::Stmt runs(db_,
                      QStringLiteral("SELECT min(id), max(id) FROM (SELECT _rowid_ AS id, _rowid_ - row_number() "
                                     "OVER (ORDER BY _rowid_) AS run FROM %1) GROUP BY run ORDER BY 1")
                          .arg(table));
    // For ids 5, 6, 9 the places 1, 2, 3 leave 4, 4, 6, which gives the runs (5, 6) and (9, 9).
    while (runs.step())
        found.emplace_back(runs.columnInt64(0), runs.columnInt64(1));
    runs.reset();
    return found;
} catch (const sqlite::Error& e) {
    throw StoreError(e);
}

// The caller passes the last id it received to get the next page, and 0 to begin; an empty result
// for a limit above zero means no rows are left. Gaps between ids do no harm.
std::vector<RescueStore::Row> RescueStore::read(std::int64_t afterId, std::size_t limit)
try {
    std::vector<Row> rows;
    sqlite::Stmt select(db_,
                        QStringLiteral("SELECT _rowid_, * FROM %1 WHERE _rowid_ > ?1 ORDER BY _rowid_ LIMIT ?2")
                            .arg(sqlite::quoteIdentifier(QString::fromLatin1(record::kTable))));
    select.bind(1, afterId);
    select.bind(2, std::int64_t(limit));
    const int columns = select.columnCount();
    while (select.step()) {
        Row row;
        row.id = select.columnInt64(0);
        row.values.reserve(std::size_t(columns - 1));
        // Stands in for field 0, so that an index into values is the field's position.
        row.values.push_back(QVariant());
        // Result column 0 is the _rowid_ and column 1 is field 0 again, so field 1 is column 2.
        // With seven fields there are eight columns and seven values.
        for (int c = 2; c < columns; ++c)
            row.values.push_back(select.column(c));
        rows.push_back(std::move(row));
    }
    select.reset();
    return rows;
} catch (const sqlite::Error& e) {
    throw StoreError(e);
}

void RescueStore::removeUpTo(std::int64_t id)
try {
    sqlite::Stmt remove(db_,
                        QStringLiteral("DELETE FROM %1 WHERE _rowid_ <= ?1")
                            .arg(sqlite::quoteIdentifier(QString::fromLatin1(record::kTable))));
    remove.bind(1, id);
    remove.step();
    remove.reset();
    remove = sqlite::Stmt();
    // Counted anew, because with gaps the id does not tell how many rows went. The file stays even
    // when it is now empty; removeFile is what deletes it.
    countRows();
} catch (const sqlite::Error& e) {
    throw StoreError(e);
}

void RescueStore::removeFile()
{
    db_.close();
    // A store that was never opened has no path, and "-journal" alone would name a file in the
    // current directory.
    if (!path_.isEmpty()) {
        QFile::remove(path_);
        QFile::remove(path_ + QStringLiteral("-journal"));
    }
    count_ = 0;
}

// path_, uuid_ and count_ keep their values, so the file can still be named after it is closed.
void RescueStore::close() { db_.close(); }

} // namespace tarnwick
