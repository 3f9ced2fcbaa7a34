#pragma once

#include <memory>

#include <QMainWindow>
#include <QPointer>

#include "ui/elided_label.h"
#include "ui/status_line.h"
#include "ui/store_file_guard.h"
#include "spreadsheet_export/time_range.h"

class QComboBox;
class QLabel;
class QMessageBox;
class QPushButton;
class QTimer;

namespace tarnwick {

namespace central {
class CentralLink;
}
namespace spreadsheet {
class ExportJob;
}

class RecordStore;
class DataGrid;
class FrameReceiver;
class PortWatch;
class SerialLine;
struct Frame;
class ResultTally;

// How the program ends, beyond the export command's 0, 1 and 2.
enum ExitStatus : int {
    ExitOk = 0,
    ExitRowsRescued = 3, // records record.db would not take are kept in a rescue store
    ExitRowsLost = 4, // records could be kept nowhere
};

// The program's one window. It wires the controls to the record store and the
// instrument link; decoding and SQL live in those libraries.
class Tarnwick : public QMainWindow {
    Q_OBJECT
public:
    explicit Tarnwick(const QString& programDirectory, QWidget* parent = nullptr);
    ~Tarnwick() override;

    // The start-up sequence, run once before the window first shows.
    void Load();

    const FrameReceiver& receiver() const { return *receiver_; }
    // Starts writing the records of range (every record unless given) to
    // path (.xlsx or .csv) off the window's thread; the export button asks
    // for the path, then for the range.
    void exportTo(const QString& path, const spreadsheet::TimeRange& range = {});
    spreadsheet::ExportJob* exportJob() const { return exportJob_.get(); }
    // Forwards the records to the server named in tarnwick.ini; null without one.
    central::CentralLink* centralLink() const { return central_.get(); }

    // Ends the program's work as closing the window does: the frames the line
    // has delivered are stored, the port is closed, and records the store
    // does not take yet are put in a rescue store and tried for a while
    // longer. shutDownFinished tells when and how it ended; the window then
    // closes. Called again, it does nothing.
    void quit();
    // How long records are still tried at exit.
    static constexpr int kSaveOnExitMs = 10000;

signals:
    void shutDownFinished(int exitStatus);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private slots:
    void list232_Click();
    void cmdProductDel_Click();
    void cmdExport_Click();
    void chooseExportRange(const QString& path);

private:
    void SaveRecord(const Frame& frame);
    void buildControls();
    void layoutGrid();
    void deleteAllRecords();
    void showPortWarning();
    void showMessage(const QString& title, const QString& text, bool modal);
    void scheduleStatus();
    void updateStatus();
    void watchStore();
    void showPortTooltips();
    void startCentral();
    void reopenStore();
    std::int64_t recordsToDelete() const;
    void adoptRescueStores();
    void checkShutDown();
    void finishShutDown();
    QString deleteQuestionText() const;

    // The controls, each under its own object name. The widgets belong to
    // the window's widget tree.
    QLabel* Port = nullptr;
    QComboBox* list232 = nullptr;
    QPushButton* cmdProductDel = nullptr;
    QPushButton* cmdExport = nullptr;
    QLabel* Label1 = nullptr;
    ElidedLabel* statusLine = nullptr;

    QString programDirectory_;
    QWidget* client_ = nullptr;
    QTimer* statusTimer_ = nullptr;
    QString writeError_;
    QStringList storeNotices_;
    std::int64_t refusedRows_ = 0;
    QString refusalReason_;
    int writeErrorCode_ = 0;
    QPointer<QMessageBox> deleteQuestion_;
    QStringList portNotices_;
    std::int64_t rescuedAtStart_ = 0;

    enum class Phase {
        Running,
        Saving,
        Done
    };
    Phase phase_ = Phase::Running;
    QTimer* shutDownTimer_ = nullptr;
    std::int64_t shutDownStartedMs_ = 0;
    QString rescueFailure_;
    QString settingsProblem_;
    NameOnlyIconProvider exportDialogIcons_;

    // The parts that depend on one another, owned here in the order they
    // are built: C++ destroys them first and in the reverse order, while the
    // rest of the window is still whole. A running export is cancelled and
    // waited for, the port watch goes before the port it watches, the port
    // closes (no frame arrives after), the grid lets go of the store's
    // model, and last the store writes its last rows. The link
    // to the central server, made once the store is open, goes first; the
    // store's last rows still reach its outbox. Each is also a Qt child,
    // found by its name.
    std::unique_ptr<RecordStore> store_;
    std::unique_ptr<DataGrid> DataGrid1;
    std::unique_ptr<SerialLine> serialLine_;
    std::unique_ptr<FrameReceiver> receiver_;
    std::unique_ptr<ResultTally> tally_; // a running count is stopped
    std::unique_ptr<PortWatch> portWatch_;
    std::unique_ptr<spreadsheet::ExportJob> exportJob_;
    std::unique_ptr<central::CentralLink> central_;
};

} // namespace tarnwick
