#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>

#include "record/readings.h"
#include "spreadsheet_export/time_range.h"
#include "station/station_notices.h"
#include "station/station_status.h"

class QTimer;

namespace tarnwick {

namespace central {
class CentralLink;
}
namespace spreadsheet {
class ExportJob;
}

class FrameReceiver;
class PortWatch;
class RecordStore;
class ResultTally;
class SerialLine;
class WaitingRows;
struct Frame;

// How the program ends, beyond the export command's 0, 1 and 2.
enum ExitStatus : int {
    ExitOk = 0,
    ExitRowsRescued = 3, // records record.db would not take are kept in a rescue store
    ExitRowsLost = 4, // records could be kept nowhere
};

// The program without its window: the serial line and its frame receiver,
// the record store every frame goes into, the verdict tally, the port
// watch, the link to the central server and the export job. It opens the
// store and the port when asked, opens the store again when its file goes,
// and at exit saves what it can and says how that ended.
class Station : public QObject {
    Q_OBJECT
public:
    explicit Station(const QString& programDirectory, QObject* parent = nullptr);
    ~Station() override;

    // The start-up steps: the store's throw StoreError with SQLite's or the
    // store's reason, the port's PortError. The store comes first: frames received with no store
    // to take them would only pile up in memory.
    // Opens record.db, starts the central link on it and adds the rescue
    // stores of earlier runs.
    void openStore();
    // Opens the port of the port list's entry listIndex, dropping what the
    // line held before; a failure leaves no port open.
    void openPortAtStart(int listIndex);
    // The operator's pick of a port, failed or not, ends the notices said
    // until the next pick.
    void pickPort(int listIndex);
    // Empties the store (throws StoreError, and deletes nothing then).
    void deleteAllRecords();
    // Starts writing the records of range to path (.xlsx or .csv) off this
    // thread; false while an export runs.
    bool startExport(const QString& path, const spreadsheet::TimeRange& range);

    // Ends the station's work: the frames the line has delivered are
    // stored, the port is closed, and records the store does not take yet
    // are put in a rescue store and tried for a while longer.
    // shutDownFinished tells when and how it ended. Called again, it does
    // nothing.
    void shutDown();
    bool isRunning() const { return phase_ == Phase::Running; }
    bool isShutDown() const { return phase_ == Phase::Done; }
    // How long records are still tried at exit.
    static constexpr int kSaveOnExitMs = 10000;

    StationStatus status() const;
    // The operator has read the notice id (StationStatus::notices): one that
    // tells of something that happened (a store replaced, rows refused, rows
    // added, a port without a number) goes, and the next is shown; one that
    // tells of something still true (rows waiting on a locked store, rows
    // the server lost) stays until it ends, set aside while the others are
    // read. A later event of the same kind is told anew.
    void acknowledgeNotice(std::uint64_t id);
    // Emits statusChanged now if a change waits to be told.
    void announceStatus();
    bool statusPending() const;
    // Records a delete would remove: those in the table and those waiting.
    std::int64_t recordsToDelete() const;
    QString storePath() const;
    QString programDirectory() const { return programDirectory_; }

    RecordStore& store() const { return *store_; }
    SerialLine& serialLine() const { return *serialLine_; }
    const FrameReceiver& receiver() const { return *receiver_; }
    PortWatch& portWatch() const { return *portWatch_; }
    spreadsheet::ExportJob* exportJob() const { return exportJob_.get(); }
    // Forwards the records to the server named in tarnwick.ini; null without one.
    central::CentralLink* centralLink() const { return central_.get(); }

    // The status changes a few times a second at most: it is read, not
    // watched. Problems with the store are told at once.
    static constexpr int kStatusIntervalMs = 250;

signals:
    void statusChanged();
    // The store was opened anew on the file now at its path, and its
    // forwarder with it.
    void storeReopened();
    void shutDownFinished(int exitStatus);

private:
    // The rows of the frames of one read, committed at once or with the
    // reads that follow within the store's gathering time.
    void saveFrames(const std::vector<Frame>& frames);
    void watchStore();
    void startCentral();
    void adoptRescueStores();
    void reopenStore();
    void scheduleStatus();
    void checkShutDown();
    void finishShutDown();
    void completeShutDown();

    QString programDirectory_;
    QTimer* statusTimer_ = nullptr;
    bool storeOpened_ = false;
    // Conditions (rows at risk, rows the server lost) are told from what
    // status() finds: it is the one place that knows when one begins or ends.
    mutable NoticeBoard notices_;
    QString writeError_;
    int writeErrorCode_ = 0;
    // The link's count of times the server held other records under this
    // station's numbers, as far as told.
    mutable std::uint64_t heldOtherTold_ = 0;
    QString rescueFailure_;
    std::vector<Readings> read_; // kept, so that a read costs no allocation

    enum class Phase {
        Running,
        Saving,
        // The rows are saved; the forwarder marks the station stopped on the
        // server (a moment at most).
        Closing,
        Done
    };
    Phase phase_ = Phase::Running;
    QTimer* shutDownTimer_ = nullptr;
    std::int64_t shutDownStartedMs_ = 0;
    // How long the forwarder may take to mark the stop on the server.
    static constexpr int kCentralStopMs = 3000;
    // Rows the server had lost and got again, by forwarders since replaced
    // (a store opened anew), and as many as have been told.
    std::int64_t resentBefore_ = 0;
    mutable std::int64_t resentTold_ = 0;
    std::int64_t resentRows() const;

    // Built in this order, each on those before it; C++ destroys them in
    // the reverse order. The link to the central server goes first (the
    // store's last rows still reach its outbox), a running export is
    // cancelled and waited for, the port watch goes before the port it
    // watches, the port closes (no frame arrives after), and last the store
    // writes its last rows. Each is also a Qt child, found by its name.
    std::unique_ptr<RecordStore> store_;
    std::unique_ptr<WaitingRows> waitingRows_; // follows the store, and goes before it; no Qt child
    std::unique_ptr<SerialLine> serialLine_;
    std::unique_ptr<FrameReceiver> receiver_;
    std::unique_ptr<ResultTally> tally_; // a running count is stopped
    std::unique_ptr<PortWatch> portWatch_;
    std::unique_ptr<spreadsheet::ExportJob> exportJob_;
    std::unique_ptr<central::CentralLink> central_;
};

} // namespace tarnwick
