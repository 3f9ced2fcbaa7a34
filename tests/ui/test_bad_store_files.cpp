// The program starts on a record.db it cannot use as it is: the operator
// must get the store warning and find the file untouched, or the file must
// be used correctly by field position. Never a crash, never a lost file.

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include "fault_fixture.h"
#include "record_table.h"
#include "serial/serial_line.h"
#include "ui/datagrid.h"
#include "window_controls.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

enum class Make {
    Truncated, // a database cut off half way
    DamagedPages, // pages of the table overwritten
    DamagedSchema, // the schema page overwritten
    TooFewFields,
    SixFields, // one field short, with rows
    View, // "data" is a view
    ViewWithLog, // a view, and rows still in another program's log
    OtherCaseTooFew, // "DATA", too few fields
    Index, // "data" names an index
    ReadOnlyFile,
    Unreadable, // a file the program may not read (mode 000)
    ReadOnlyFolder, // no file, and none can be made
    FolderInItsPlace,
    ExtraFields,
    OtherNames, // seven fields under names of its own, no rowid alias
    EmptyFile,
    DanglingLink, // a symbolic link to a file that is not there, outside the folder
    LinkToStore, // a symbolic link to a store outside the folder
};

// A statement does its work only when stepped, so this steps to the end and drops any rows.
void exec(sqlite::Db& db, const QString& sql)
{
    sqlite::Stmt s(db, sql);
    while (s.step()) {
    }
}

// A file as another program would leave it: its own journal mode, its own layout.
void makeDatabase(const QString& path, const QStringList& statements)
{
    sqlite::Db db = sqlite::Db::open(path, sqlite::Db::Mode::ReadWriteCreate);
    for (const QString& sql : statements)
        exec(db, sql);
}

const QString kProgramTable = tarnwick::test::recordTableStatement();
// Enough rows to spread the table over many pages, so that cutting the file in half or overwriting
// its middle hits stored records. The id is left out of the field list for SQLite to assign.
const QString kManyRows
    = QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                     "INSERT INTO data (time, reading0, reading1, reading2, result, reading4) "
                     "SELECT '20260101120000', i, 0.5, 2, 'PASS', 4 FROM n");

// Writes over bytes in place; ReadWrite does not truncate, so the rest of the file stays. A
// failing check here returns from this helper only, which is why the test asks currentTestFailed()
// after prepare().
void overwrite(const QString& path, qint64 offset, qint64 length)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.seek(offset));
    QCOMPARE(f.write(QByteArray(length, char(0x5A))), length);
}

// Read-only as far as the program is concerned. Root ignores permission
// bits, so for root the file (or folder) is made immutable instead.
QString makeReadOnly(const QString& path)
{
    // The execute bit stays set so that a folder can still be entered and its files reached; only
    // writing is taken away.
    if (::geteuid() != 0)
        return QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner) ? QString()
                                                                               : QStringLiteral("chmod failed");
    // errno is read right after the failed call, before anything else can change it. The text
    // returned becomes the reason for skipping the case.
    if (!setImmutableFlag(path, true))
        return QStringLiteral("root ignores permissions, and the immutable flag cannot be set here: %1")
            .arg(qt_error_string(errno));
    return {};
}

// Gives the owner write access again, or for root clears the immutable flag; without this the
// temporary folder could not be removed.
void undoReadOnly(const QString& path)
{
    if (::geteuid() == 0)
        setImmutableFlag(path, false);
    else
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Empty also when the path cannot be opened as a file, as with a folder or a link to nothing. For
// those cases the comparison of folder listings carries the check.
QByteArray contentOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// SELECT * gives the fields in the order they were declared, so the result can be checked by
// position whatever their names are. The highest rowid is taken as the newest row; an empty table
// gives an empty list.
QVariantList fieldsOfLastRow(const QString& path)
{
    sqlite::Db db = sqlite::Db::open(path, sqlite::Db::Mode::ReadOnly);
    sqlite::Stmt read(db, QStringLiteral("SELECT * FROM data ORDER BY rowid DESC LIMIT 1"));
    QVariantList fields;
    if (read.step())
        for (int c = 0; c < read.columnCount(); ++c)
            fields << read.column(c);
    return fields;
}

} // namespace

// Lets Make be a column of test data, which Qt Test keeps by meta type. The macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(Make)

class TestBadStoreFiles : public QObject {
    Q_OBJECT

private slots:
    void unusableFileGivesTheStoreWarningAndStaysAsItWas_data();
    void unusableFileGivesTheStoreWarningAndStaysAsItWas();
    void usableFileIsWrittenByPosition_data();
    void usableFileIsWrittenByPosition();

private:
    QString prepare(Make make, const QString& dir);

    // Where the case's link points, outside the program's folder.
    std::unique_ptr<QTemporaryDir> elsewhere_;
    // Empty unless the case makes a link; the tests go by this to decide whether the link checks
    // apply.
    QString linkTarget_;
};

// Leaves the case's file in dir; returns why the case cannot be made here, if so.
QString TestBadStoreFiles::prepare(Make make, const QString& dir)
{
    const QString path = storePath(dir);
    elsewhere_.reset();
    linkTarget_.clear();
    switch (make) {
    case Make::Truncated: {
        makeDatabase(path, {kProgramTable, kManyRows});
        QFile f(path);
        f.resize(f.size() / 2);
        break;
    }
    case Make::DamagedPages:
        makeDatabase(path, {kProgramTable, kManyRows});
        overwrite(path, QFileInfo(path).size() / 2 / 4096 * 4096, 3 * 4096);
        break;
    case Make::DamagedSchema:
        makeDatabase(path, {kProgramTable, kManyRows});
        overwrite(path, 100, 4096 - 100);
        break;
    case Make::TooFewFields:
        makeDatabase(path,
                     {QStringLiteral("CREATE TABLE data (id INTEGER PRIMARY KEY, time TEXT, reading0 INTEGER)"),
                      QStringLiteral("INSERT INTO data (time, reading0) VALUES ('20260101120000', 7)")});
        break;
    case Make::SixFields:
        makeDatabase(path,
                     {QStringLiteral("CREATE TABLE data (id INTEGER PRIMARY KEY, time TEXT, reading0 INTEGER, "
                                     "reading1 REAL, reading2 INTEGER, result TEXT)"),
                      QStringLiteral("INSERT INTO data (time, reading0, reading1, reading2, result) "
                                     "VALUES ('20260101120000', 7, 0.5, 2, 'PASS')")});
        break;
    case Make::View:
        makeDatabase(path,
                     {QStringLiteral("CREATE TABLE records (a, b, c)"),
                      QStringLiteral("INSERT INTO records VALUES (1, 2, 3)"),
                      QStringLiteral("CREATE VIEW data AS SELECT rowid AS id, a, b, c FROM records")});
        break;
    case Make::ViewWithLog: {
        // As a program killed while its rows were in the log leaves it.
        sqlite::Db db = sqlite::Db::open(path, sqlite::Db::Mode::ReadWriteCreate);
        exec(db, QStringLiteral("PRAGMA journal_mode=WAL"));
        exec(db, QStringLiteral("CREATE TABLE records (a, b, c)"));
        exec(db, QStringLiteral("CREATE VIEW data AS SELECT rowid AS id, a, b, c FROM records"));
        exec(db, QStringLiteral("INSERT INTO records VALUES (1, 2, 3)"));
        sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        break;
    }
    case Make::OtherCaseTooFew:
        makeDatabase(path, {QStringLiteral("CREATE TABLE DATA (id INTEGER PRIMARY KEY, time TEXT)")});
        break;
    case Make::Index:
        makeDatabase(
            path, {QStringLiteral("CREATE TABLE records (a, b)"), QStringLiteral("CREATE INDEX data ON records (a)")});
        break;
    case Make::ReadOnlyFile:
        makeDatabase(path, {kProgramTable, kManyRows});
        return makeReadOnly(path);
    case Make::Unreadable:
        // Its mode is taken away once its bytes are read for the comparison.
        makeDatabase(path, {kProgramTable, kManyRows});
        break;
    case Make::ReadOnlyFolder:
        return makeReadOnly(dir);
    case Make::FolderInItsPlace:
        QDir(dir).mkdir(QStringLiteral("record.db"));
        break;
    case Make::ExtraFields:
        makeDatabase(
            path,
            {QStringLiteral(
                 "CREATE TABLE data (id INTEGER PRIMARY KEY, time TEXT, reading0 INTEGER, reading1 REAL, "
                 "reading2 INTEGER, result TEXT, reading4 INTEGER, operator TEXT DEFAULT 'shift A', note TEXT)"),
             QStringLiteral("INSERT INTO data VALUES (1, '20260101120000', 1, 0.1, 1, 'PASS', 1, 'shift B', 'kept')")});
        break;
    case Make::OtherNames:
        makeDatabase(
            path,
            {QStringLiteral(
                 "CREATE TABLE data (\"when\" TEXT, \"select\" TEXT, a INTEGER, b REAL, c INTEGER, d TEXT, e INTEGER)"),
             QStringLiteral("INSERT INTO data VALUES ('old', '20260101120000', 1, 0.1, 1, 'PASS', 1)")});
        break;
    case Make::EmptyFile: {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        break;
    }
    case Make::DanglingLink:
        elsewhere_ = std::make_unique<QTemporaryDir>();
        linkTarget_ = elsewhere_->filePath(QStringLiteral("record.db"));
        if (!QFile::link(linkTarget_, path))
            return QStringLiteral("no symbolic link can be made here");
        break;
    case Make::LinkToStore:
        elsewhere_ = std::make_unique<QTemporaryDir>();
        linkTarget_ = elsewhere_->filePath(QStringLiteral("store.db"));
        makeDatabase(
            linkTarget_,
            {kProgramTable, QStringLiteral("INSERT INTO data VALUES (1, '20260101120000', 1, 0.1, 1, 'PASS', 1)")});
        if (!QFile::link(linkTarget_, path))
            return QStringLiteral("no symbolic link can be made here");
        break;
    }
    return {};
}

void TestBadStoreFiles::unusableFileGivesTheStoreWarningAndStaysAsItWas_data()
{
    QTest::addColumn<Make>("make");
    QTest::addColumn<QString>("reason");
    QTest::newRow("truncated database") << Make::Truncated << "malformed";
    QTest::newRow("damaged table pages") << Make::DamagedPages << "malformed";
    QTest::newRow("damaged schema page") << Make::DamagedSchema << "malformed";
    QTest::newRow("too few fields") << Make::TooFewFields << "has 3 fields; at least 7 are needed";
    QTest::newRow("six fields") << Make::SixFields << "has 6 fields; at least 7 are needed";
    QTest::newRow("data is a view") << Make::View << "view";
    QTest::newRow("data is a view, rows in the log") << Make::ViewWithLog << "view";
    QTest::newRow("DATA with too few fields") << Make::OtherCaseTooFew << "has 2 fields";
    QTest::newRow("data is an index") << Make::Index << "index";
    QTest::newRow("read-only file") << Make::ReadOnlyFile << "readonly";
    QTest::newRow("file it may not read") << Make::Unreadable << "unable to open database file";
    QTest::newRow("read-only folder") << Make::ReadOnlyFolder << "unable to open database file";
    QTest::newRow("folder in its place") << Make::FolderInItsPlace << "unable to open database file";
    QTest::newRow("link to a missing file") << Make::DanglingLink << "is a symbolic link to";
}

// Delete is pressed (and a question, were one asked, confirmed) on every
// kind of refused store: it says that no store is open and why, and the
// file keeps every byte.
void TestBadStoreFiles::unusableFileGivesTheStoreWarningAndStaysAsItWas()
{
    QFETCH(Make, make);
    QFETCH(QString, reason);
    RunningWindow app;
    const QString unsupported = prepare(make, app.dir);
    // Root reads any file whatever its mode: the window runs as nobody, who
    // may look into the folder but not read the file.
    const bool asNobody = make == Make::Unreadable && ::geteuid() == 0;
    auto restore = qScopeGuard([&] {
        if (asNobody)
            (void)::seteuid(0);
        if (make == Make::Unreadable)
            QFile::setPermissions(app.store(), QFile::ReadOwner | QFile::WriteOwner);
        undoReadOnly(app.store());
        undoReadOnly(app.dir);
    });
    if (!unsupported.isEmpty())
        QSKIP(qPrintable(unsupported));
    if (QTest::currentTestFailed())
        return;
    if (asNobody && !::getpwnam("nobody"))
        QSKIP("running as root and there is no user nobody to run the window as");
    const QByteArray before = contentOf(app.store());
    const QStringList filesBefore = QDir(app.dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    if (make == Make::ViewWithLog)
        QVERIFY(QFileInfo(app.store() + QStringLiteral("-wal")).size() > 0);
    if (make == Make::Unreadable) {
        QVERIFY(QFile::setPermissions(app.store(), QFile::Permissions()));
        if (asNobody) {
            QCOMPARE(::chmod(QFile::encodeName(app.dir).constData(), 0755), 0);
            QCOMPARE(::seteuid(65534), 0);
        }
    }

    app.start();
    QCOMPARE(app.boxes.count(), 1);
    const QStringList lines = app.boxes.seen().at(0).text.split(u'\n');
    QCOMPARE(app.boxes.seen().at(0).title, QStringLiteral("警告"));
    QCOMPARE(lines.value(0), QStringLiteral("The database cannot be used; check it and start the program again."));
    QCOMPARE(lines.value(1), app.store());
    QVERIFY2(lines.value(2).contains(reason), qPrintable(lines.value(2)));
    if (!linkTarget_.isEmpty())
        QVERIFY2(lines.value(2).contains(linkTarget_), qPrintable(lines.value(2)));
    QCOMPARE(test::list232(*app.window)->count(), 0);
    QVERIFY(!test::serialLine(*app.window)->isOpen());
    QVERIFY(app.status().contains(QStringLiteral("database not open")));
    // Frames that come anyway change nothing.
    QVERIFY(app.instrument.write(sequenceFrames(0, 3)));
    QTest::qWait(50);

    // The button is there to be pressed; a question, were one asked, is confirmed.
    QVERIFY(test::cmdProductDel(*app.window)->isEnabled());
    test::cmdProductDel(*app.window)->click();
    auto* question = app.window->findChild<QMessageBox*>(QStringLiteral("deleteQuestion"));
    const bool asked = question != nullptr;
    if (auto* confirm = question ? question->findChild<QPushButton*>(QStringLiteral("confirmDelete")) : nullptr)
        confirm->click();
    QTRY_COMPARE(app.boxes.count(), 2);
    QTest::qWait(50);
    app.window.reset();
    if (asNobody)
        QCOMPARE(::seteuid(0), 0);
    if (make == Make::Unreadable)
        QVERIFY(QFile::setPermissions(app.store(), QFile::ReadOwner | QFile::WriteOwner));

    QCOMPARE(QCryptographicHash::hash(contentOf(app.store()), QCryptographicHash::Sha256).toHex(),
             QCryptographicHash::hash(before, QCryptographicHash::Sha256).toHex());
    QCOMPARE(QDir(app.dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), filesBefore);
    // Delete said why, and asked nothing.
    QCOMPARE(app.boxes.count(), 2);
    const QStringList said = app.boxes.seen().at(1).text.split(u'\n');
    QCOMPARE(said.value(0), QStringLiteral("No database is open, so no record can be deleted."));
    QCOMPARE(said.value(1), app.store());
    QVERIFY2(said.value(2).contains(reason), qPrintable(said.value(2)));
    QVERIFY(!asked);
    // Nothing is made where a link points.
    if (!linkTarget_.isEmpty())
        QCOMPARE(QDir(QFileInfo(linkTarget_).path())
                     .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
                 QStringList());
}

void TestBadStoreFiles::usableFileIsWrittenByPosition_data()
{
    QTest::addColumn<Make>("make");
    QTest::addColumn<int>("rowsBefore");
    // The first row as it must still read after the program has added its own; left empty when the
    // file starts without rows, which skips that check.
    QTest::addColumn<QVariantList>("oldRow");
    QTest::addColumn<QVariantList>("beyondSix"); // fields after the program's six, in the new row
    QTest::newRow("extra fields") << Make::ExtraFields << 1
                                  << QVariantList {1,
                                                   QStringLiteral("20260101120000"),
                                                   1,
                                                   0.1,
                                                   1,
                                                   QStringLiteral("PASS"),
                                                   1,
                                                   QStringLiteral("shift B"),
                                                   QStringLiteral("kept")}
                                  << QVariantList {QStringLiteral("shift A"), QVariant()};
    // No field follows the program's six here, so the new row must have exactly seven values.
    QTest::newRow("names of its own")
        << Make::OtherNames << 1
        << QVariantList {QStringLiteral("old"), QStringLiteral("20260101120000"), 1, 0.1, 1, QStringLiteral("PASS"), 1}
        << QVariantList {};
    QTest::newRow("empty file") << Make::EmptyFile << 0 << QVariantList {} << QVariantList {};
    QTest::newRow("link to a store elsewhere")
        << Make::LinkToStore << 1
        << QVariantList {1, QStringLiteral("20260101120000"), 1, 0.1, 1, QStringLiteral("PASS"), 1} << QVariantList {};
}

void TestBadStoreFiles::usableFileIsWrittenByPosition()
{
    QFETCH(Make, make);
    QFETCH(int, rowsBefore);
    QFETCH(QVariantList, oldRow);
    QFETCH(QVariantList, beyondSix);
    RunningWindow app;
    // A case that cannot be made here fails the test; unlike in the test above it is not skipped.
    QVERIFY(prepare(make, app.dir).isEmpty());
    app.start();
    QCOMPARE(app.boxes.count(), 0);
    QVERIFY(test::serialLine(*app.window)->isOpen());
    // The rows already in the file must show in the grid before any frame arrives.
    QCOMPARE(test::DataGrid1(*app.window)->model()->rowCount(), rowsBefore);

    QVERIFY(app.instrument.write(frame(257, 123, 2, 0, 16)));
    // The record reaches the file and the grid some time after the frame is sent, so both counts
    // are polled.
    QTRY_COMPARE(storedRows(app.store()), std::int64_t(rowsBefore + 1));
    QTRY_COMPARE(test::DataGrid1(*app.window)->model()->rowCount(), rowsBefore + 1);
    const QVariantList row = fieldsOfLastRow(app.store());
    // One leading field, the program's six, then the extra ones: 7 + 2 = 9 for the table with
    // extra fields.
    QCOMPARE(row.size(), 7 + beyondSix.size());
    // The time is stored as 14 digits, in the form of 20260101120000.
    QCOMPARE(row.at(1).toString().size(), 14);
    // The values of the frame sent above, at positions 2 to 6: 123 is stored as 12.3 and the 0 as
    // PASS.
    QCOMPARE(row.mid(2, 5), (QVariantList {257, 12.3, 2, QStringLiteral("PASS"), 16}));
    // The added fields hold what the table itself supplies: the declared default for operator, and
    // null for note, which has none.
    QCOMPARE(row.mid(7), beyondSix);
    {
        sqlite::Db db = sqlite::Db::open(app.store(), sqlite::Db::Mode::ReadOnly);
        // Write-ahead logging is recorded in the database file, so this separate connection sees
        // the mode the program has set.
        sqlite::Stmt mode(db, QStringLiteral("PRAGMA journal_mode"));
        QVERIFY(mode.step());
        QCOMPARE(mode.column(0).toString(), QStringLiteral("wal"));
    }
    if (!oldRow.isEmpty()) {
        sqlite::Db db = sqlite::Db::open(app.store(), sqlite::Db::Mode::ReadOnly);
        // The lowest rowid is the row prepare() inserted; it must be unchanged in every field, the
        // extra ones included.
        sqlite::Stmt first(db, QStringLiteral("SELECT * FROM data ORDER BY rowid LIMIT 1"));
        QVERIFY(first.step());
        QVariantList kept;
        for (int c = 0; c < first.columnCount(); ++c)
            kept << first.column(c);
        QCOMPARE(kept, oldRow);
    }
    // Through a link the rows go into the file it points to; the link stays.
    if (!linkTarget_.isEmpty()) {
        // Had the program replaced the file instead of writing through the link, an ordinary file
        // would stand here. Counting in the target directly shows that the new row went there.
        QVERIFY(QFileInfo(app.store()).isSymLink());
        QCOMPARE(storedRows(linkTarget_), std::int64_t(rowsBefore + 1));
    }
}

QTEST_MAIN(TestBadStoreFiles)
#include "test_bad_store_files.moc"
