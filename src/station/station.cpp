#include "station/station.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTextStream>
#include <QTimer>

#include "central_link/central_link.h"
#include "central_link/central_status.h"
#include "central_link/outbox.h"
#include "record/record_layout.h"
#include "serial/frame_receiver.h"
#include "serial/port_config.h"
#include "serial/port_watch.h"
#include "serial/serial_line.h"
#include "settings/settings_file.h"
#include "spreadsheet_export/export_job.h"
#include "station/station_notices.h"
#include "station/waiting_rows.h"
#include "store/record_store.h"
#include "store/rescue_store.h"
#include "store/result_tally.h"
#include "store/store_error.h"

namespace tarnwick {

Station::Station(const QString& programDirectory, QObject* parent)
    : QObject(parent), programDirectory_(programDirectory)
{
    statusTimer_ = new QTimer(this);
    statusTimer_->setSingleShot(true);
    // Coalesced: the receive path only marks the status as stale.
    statusTimer_->setInterval(kStatusIntervalMs);
    connect(statusTimer_, &QTimer::timeout, this, &Station::statusChanged);

    store_ = std::make_unique<RecordStore>(this);
    store_->setObjectName(QStringLiteral("recordStore"));
    serialLine_ = std::make_unique<SerialLine>(this);
    serialLine_->setObjectName(QStringLiteral("serialLine"));
    receiver_ = std::make_unique<FrameReceiver>(*serialLine_, this);
    connect(receiver_.get(), &FrameReceiver::framesReceived, this, &Station::saveFrames);
    connect(receiver_.get(), &FrameReceiver::countersChanged, this, &Station::scheduleStatus);
    // A lost port also reports itself closed; the status says whether it waits for the device.
    connect(serialLine_.get(), &SerialLine::openChanged, this, &Station::scheduleStatus);
    connect(serialLine_.get(), &SerialLine::openFailureChanged, this, &Station::scheduleStatus);
    tally_ = std::make_unique<ResultTally>(*store_, record::FieldResult, this);
    connect(tally_.get(), &ResultTally::changed, this, &Station::scheduleStatus);
    watchStore();
    waitingRows_ = std::make_unique<WaitingRows>(*store_);
    connect(waitingRows_.get(), &WaitingRows::changed, this, &Station::scheduleStatus);

    // Lines of tarnwick.ini that cannot be read are said once, for as long
    // as the program runs: what they meant to set is not set.
    const SettingsFile settings(SettingsFile::pathIn(programDirectory_));
    if (const QString problem = settings.readProblem(); !problem.isEmpty())
        notices_.tell(NoticeKind::Settings, settings.readProblemSummary(), problem);

    // Numbers the ports before a port is opened, then follows plugs and unplugs.
    portWatch_ = std::make_unique<PortWatch>(settings, SerialRoots::fromEnvironment(), this);
    connect(portWatch_.get(), &PortWatch::changed, this, &Station::scheduleStatus);
    connect(portWatch_.get(), &PortWatch::notice, this, [this](const QString& text, const QString& details) {
        notices_.tell(NoticeKind::Port, text, details);
        scheduleStatus();
    });
    portWatch_->start();

    exportJob_ = std::make_unique<spreadsheet::ExportJob>(this);
}

Station::~Station() = default;

QString Station::storePath() const { return tarnwick::storePath(programDirectory_); }

void Station::openStore()
{
    store_->open(programDirectory_);
    startCentral();
    // After the forwarder's start, so that the rows put aside at the last
    // exit are forwarded as they go in.
    adoptRescueStores();
    storeOpened_ = true;
}

void Station::openPortAtStart(int listIndex)
{
    ConfigurePort(*serialLine_, *portWatch_, listIndex);
    serialLine_->discardReceived();
}

void Station::pickPort(int listIndex)
{
    notices_.drop(NoticeKind::Port);
    ConfigurePort(*serialLine_, *portWatch_, listIndex);
}

void Station::deleteAllRecords() { store_->deleteAll(); }

bool Station::startExport(const QString& path, const spreadsheet::TimeRange& range)
{
    return exportJob_->start(storePath(), path, range);
}

void Station::saveFrames(const std::vector<Frame>& frames)
{
    read_.clear();
    for (const Frame& frame : frames)
        read_.push_back(frame.readings);
    // Committed here, in the read's own handler, unless a commit was made
    // so lately that the next one is near and takes these rows too.
    store_->appendRead(read_);
}

std::int64_t Station::recordsToDelete() const
{
    return (store_->isOpen() ? store_->rowCount() : 0) + store_->waitingCount();
}

void Station::adoptRescueStores()
{
    const QString folder = QDir(programDirectory_).absolutePath();
    const QString ownStore = storePath();
    for (const QString& path : RescueStore::findIn({programDirectory_, RescueStore::fallbackFolder()})) {
        const bool beside = QFileInfo(path).absolutePath() == folder;
        try {
            RescueStore rescue = RescueStore::open(path);
            // The fallback folder is the user's, shared by every copy of the
            // program: only the rows of this store are this one's to add.
            if (!beside && rescue.storePath() != ownStore)
                continue;
            store_->addRescueStore(std::move(rescue));
        } catch (const StoreError& e) {
            notices_.tell(NoticeKind::RescueRefused, rescueRefusedNotice(),
                          rescueRefusedDetails(QDir::toNativeSeparators(path), e.message()));
        }
    }
}

void Station::watchStore()
{
    RecordStore* records = store_.get();
    connect(records, &RecordStore::rowsAppended, this, &Station::scheduleStatus);
    connect(records, &RecordStore::resetDone, this, &Station::scheduleStatus);
    connect(records, &RecordStore::pendingChanged, this, &Station::scheduleStatus);
    connect(records, &RecordStore::writeFailed, this, [this](const QString& reason, std::size_t, int code) {
        writeError_ = reason;
        writeErrorCode_ = code;
        announceStatus(); // at once: the operator must see a store that refuses rows
    });
    connect(records, &RecordStore::writeRecovered, this, [this] {
        writeError_.clear();
        announceStatus();
    });
    // Queued: the store is opened anew outside the store's own commit.
    connect(records, &RecordStore::fileMoved, this, &Station::reopenStore, Qt::QueuedConnection);
    connect(records, &RecordStore::connectionNeeded, this, &Station::reopenStore, Qt::QueuedConnection);
    connect(records, &RecordStore::fieldRefused, this, [this](const QString& field, const QString& reason) {
        notices_.tell(NoticeKind::FieldRefused, fieldRefusedNotice(field), fieldRefusedDetails(field, reason));
        announceStatus();
    });
    connect(records, &RecordStore::rescueAdded, this, [this](std::int64_t rows, const QString&, bool earlierRun) {
        if (earlierRun && rows > 0) {
            // Added to the notice while it waits; once read, a new one.
            notices_.count(NoticeKind::RescuedAtStart, rows, [](std::int64_t n) {
                const QString text = rescuedAtStartNotice(n);
                return std::pair {text, text};
            });
            scheduleStatus();
        }
    });
    connect(records, &RecordStore::rescueRefused, this, [this](const QString& path, const QString& reason) {
        notices_.tell(NoticeKind::RescueRefused, rescueRefusedNotice(),
                      rescueRefusedDetails(QDir::toNativeSeparators(path), reason));
        announceStatus();
    });
    connect(records, &RecordStore::rescueFailed, this, [this](const QString& reason) {
        rescueFailure_ = reason;
        notices_.tellOnce(NoticeKind::RescueFailed, rescueFailedNotice(), rescueFailedDetails(reason));
        announceStatus();
    });
    // A table that refuses every row does so at every commit: counted, and
    // told with the status's next change.
    connect(records, &RecordStore::rowsRefused, this, [this](std::size_t rows, const QString& reason) {
        notices_.count(NoticeKind::RowsRefused, std::int64_t(rows), [&reason](std::int64_t n) {
            return std::pair {rowsRefusedNotice(n), rowsRefusedDetails(n, reason)};
        });
        scheduleStatus();
    });
}

void Station::reopenStore()
{
    // Only a store that was opened once is opened again: one that failed at
    // start-up was reported there.
    if (!storeOpened_)
        return;
    try {
        store_->reopen();
        // The forwarder follows the store to the file now at the path (its
        // outbox, or a new store's); before the rows that waited are committed.
        if (central_) {
            resentBefore_ += central_->status().resent;
            // The new link counts from naught; what the old one found is told first.
            if (central_->status().heldOther > heldOtherTold_)
                notices_.tellOnce(NoticeKind::HeldOther, heldOtherNotice(), heldOtherNotice());
            heldOtherTold_ = 0;
            central_.reset();
            startCentral();
        }
        emit storeReopened();
        notices_.tellOnce(NoticeKind::StoreReplaced, storeReplacedNotice(),
                          tr("record.db was moved or removed; a new one was started at %1")
                              .arg(QDir::toNativeSeparators(storePath())));
    } catch (const StoreError& e) {
        // The rows wait; the store asks again on its retry timer.
        writeError_ = e.message();
        writeErrorCode_ = e.code();
    }
    announceStatus();
}

void Station::startCentral()
{
    // With no server configured nothing starts, and record.db is not touched
    // unless its rows have been forwarded (they still wait in its outbox).
    const central::CentralConfig config = central::configFor(programDirectory_);
    if (!config.configured()) {
        try {
            if (!central::storeWasForwarded(store_->connection()))
                return;
        } catch (const StoreError&) {
            return;
        } catch (const sqlite::Error&) {
            return;
        }
    }
    central_ = std::make_unique<central::CentralLink>(config, store_->connection(), storePath(),
                                                      central::ForwarderOptions {}, this);
    connect(store_.get(), &RecordStore::rowsAppended, central_.get(), &central::CentralLink::wake);
    connect(central_.get(), &central::CentralLink::statusChanged, this, &Station::scheduleStatus);
}

void Station::scheduleStatus()
{
    if (!statusTimer_->isActive())
        statusTimer_->start();
}

bool Station::statusPending() const { return statusTimer_->isActive(); }

void Station::announceStatus()
{
    statusTimer_->stop();
    emit statusChanged();
}

StationStatus Station::status() const
{
    StationStatus info;
    // Lost while the line waits for the device to come back; a pick
    // since, failed or not, has ended the waiting.
    if (serialLine_->isOpen())
        info.port = PortState::Open;
    else if (serialLine_->isReopening())
        info.port = PortState::Lost;
    else if (serialLine_->isAwaitingDevice())
        info.port = PortState::Awaiting;
    else
        info.port = PortState::Closed;
    if (!serialLine_->isOpen()) {
        info.failure = serialLine_->openFailure();
        info.failureReason = serialLine_->openFailureReason();
    }
    info.rows = store_->isOpen() ? store_->rowCount() : -1;
    // Rows that wait for a store refusing writes are told at once; on a
    // healthy line only once they have waited longer than a commit takes.
    info.waiting = writeError_.isEmpty() ? waitingRows_->shown() : store_->waitingCount();
    if (phase_ == Phase::Saving)
        info.saving = store_->waitingCount();
    info.accepted = receiver_->framesAccepted();
    info.rejected = receiver_->framesRejected();
    info.discardedBytes = receiver_->bytesDropped();
    info.writeError = writeError_;
    if (central_) {
        const central::CentralStatus server = central_->status();
        info.central = central::centralStatusPhrase(server);
        info.centralDetails = central::centralStatusText(server);
        const QString lost = central::centralStatusNotice(server);
        if (!lost.isEmpty())
            notices_.hold(NoticeKind::ServerLostRows, server.lost > 0 ? serverLostRowsNotice(server.lost) : lost, lost);
        else
            notices_.drop(NoticeKind::ServerLostRows);
        // Something that happened, told until read; a later finding while
        // it waits adds nothing new to say.
        if (server.heldOther > heldOtherTold_) {
            heldOtherTold_ = server.heldOther;
            notices_.tellOnce(NoticeKind::HeldOther, heldOtherNotice(), heldOtherNotice());
        }
    }
    // Once sent again, told as something that happened, however short the
    // resend was: it may have begun and ended between two looks. Added to
    // the notice while it waits; once read, a new one.
    const std::int64_t resent = resentRows();
    if (resent > resentTold_ && (!central_ || central_->status().lost == 0)) {
        notices_.count(NoticeKind::ServerResent, resent - resentTold_, [](std::int64_t n) {
            const QString text = serverResentNotice(n);
            return std::pair {text, text};
        });
        resentTold_ = resent;
    }
    // SQLite's words get a few of the program's own; the store's own
    // reasons (code 0) are already those.
    if (!writeError_.isEmpty())
        info.writeSummary = writeErrorCode_ != 0 ? writeFailureSummary(writeErrorCode_) : writeError_;
    if (info.saving >= 0 || info.waiting > 0 || !info.writeError.isEmpty())
        notices_.hold(NoticeKind::RowsAtRisk, rowsAtRiskNotice(info.waiting, info.saving, info.writeSummary),
                      rowsAtRiskDetails(info.waiting, info.saving, info.writeError));
    else
        notices_.drop(NoticeKind::RowsAtRisk);
    info.notices = notices_.notices();
    info.shownNotice = notices_.shown();
    if (const std::optional<ResultCounts> counts = tally_->counts()) {
        info.passed = counts->pass;
        info.failed = counts->fail;
    }
    return info;
}

void Station::acknowledgeNotice(std::uint64_t id)
{
    notices_.acknowledge(id);
    announceStatus();
}

std::int64_t Station::resentRows() const { return resentBefore_ + (central_ ? central_->status().resent : 0); }

void Station::shutDown()
{
    if (phase_ != Phase::Running)
        return;
    phase_ = Phase::Saving;
    // What the line delivered before the quit is stored like any frame; the
    // port then closes, so no frame comes after.
    receiver_->finish();
    serialLine_->close();
    RecordStore* records = store_.get();
    if (records->isOpen())
        records->commitPending();
    if (records->waitingCount() == 0) {
        finishShutDown();
        return;
    }
    // Into a rescue store first, which takes milliseconds: a session
    // manager's SIGKILL during the wait that follows then loses nothing.
    records->rescueWaitingRows();
    shutDownStartedMs_ = QDateTime::currentMSecsSinceEpoch();
    shutDownTimer_ = new QTimer(this);
    shutDownTimer_->setInterval(100);
    connect(shutDownTimer_, &QTimer::timeout, this, &Station::checkShutDown);
    connect(records, &RecordStore::pendingChanged, this, &Station::checkShutDown);
    shutDownTimer_->start();
    announceStatus();
}

void Station::checkShutDown()
{
    if (phase_ != Phase::Saving)
        return;
    if (store_->waitingCount() == 0 || QDateTime::currentMSecsSinceEpoch() - shutDownStartedMs_ >= kSaveOnExitMs)
        finishShutDown();
    else
        scheduleStatus();
}

void Station::finishShutDown()
{
    if (shutDownTimer_)
        shutDownTimer_->stop();
    if (!central_) {
        completeShutDown();
        return;
    }
    // The server's row of this station then tells a clean stop from a kill.
    phase_ = Phase::Closing;
    connect(central_.get(), &central::CentralLink::finished, this, &Station::completeShutDown);
    QTimer::singleShot(kCentralStopMs, this, &Station::completeShutDown);
    central_->finish();
}

void Station::completeShutDown()
{
    if (phase_ == Phase::Done)
        return;
    RecordStore* records = store_.get();
    const auto inMemory = std::int64_t(records->pendingCount());
    // Copies of one rescue store hold the same rows: told once.
    const std::int64_t rescued = records->rescuedRowCount();
    QTextStream err(stderr);
    int exitStatus = ExitOk;
    if (rescued > 0) {
        exitStatus = ExitRowsRescued;
        err << tr("%n record(s) could not be saved in %1; they are kept in %2 and are added to it at the next start.",
                  nullptr, pluralCount(rescued))
                   .arg(QDir::toNativeSeparators(storePath()),
                        QDir::toNativeSeparators(records->rescuePaths().join(QStringLiteral(", "))))
            << '\n';
    }
    if (inMemory > 0) {
        exitStatus = ExitRowsLost;
        err << tr("%n record(s) could be saved nowhere and are lost: %1", nullptr, pluralCount(inMemory))
                   .arg(rescueFailure_.isEmpty() ? records->lastWriteError() : rescueFailure_)
            << '\n';
    }
    err.flush();
    records->abandonWaiting();
    phase_ = Phase::Done;
    emit shutDownFinished(exitStatus);
}

} // namespace tarnwick
