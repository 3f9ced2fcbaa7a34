#pragma once

#include <QMainWindow>
#include <QPointer>

#include "elided_label.h"
#include "readings.h"
#include "status_line.h"
#include "store_file_guard.h"
#include "time_range.h"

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

class Adodc;
class DataGrid;
class MSComm;
class PortWatch;
class ReceiveHandler;
class ResultTally;

// The program's one window. It wires the controls to the record store and the
// instrument link; decoding and SQL live in those libraries.
class Tarnwick : public QMainWindow {
    Q_OBJECT
public:
    explicit Tarnwick(const QString& programDirectory, QWidget* parent = nullptr);
    ~Tarnwick() override;

    // The start-up sequence, run once before the window first shows.
    void Load();

    QLabel* Port = nullptr;
    QComboBox* list232 = nullptr;
    QPushButton* cmdProductDel = nullptr;
    QPushButton* cmdExport = nullptr;
    Adodc* Adodcdata = nullptr;
    QLabel* Label1 = nullptr;
    DataGrid* DataGrid1 = nullptr;
    MSComm* MSComm1 = nullptr;
    ElidedLabel* statusLine = nullptr;

    tarnwick::Readings Readings {};

    const ReceiveHandler& receiver() const { return *receiver_; }
    // Starts writing the records of range (every record unless given) to
    // path (.xlsx or .csv) off the window's thread; the export button asks
    // for the path, then for the range.
    void exportTo(const QString& path, const spreadsheet::TimeRange& range = {});
    spreadsheet::ExportJob* exportJob() const { return exportJob_; }
    // Forwards the records to the server named in tarnwick.ini; null without one.
    central::CentralLink* centralLink() const { return central_; }
    QString programDirectory() const { return programDirectory_; }
    const ResultTally& tally() const { return *tally_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private slots:
    void list232_Click();
    void cmdProductDel_Click();
    void cmdExport_Click();
    void chooseExportRange(const QString& path);

private:
    void SaveRecord();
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
    QString deleteQuestionText() const;

    QString programDirectory_;
    QWidget* client_ = nullptr;
    ReceiveHandler* receiver_ = nullptr;
    QTimer* statusTimer_ = nullptr;
    QString writeError_;
    QStringList storeNotices_;
    int writeErrorCode_ = 0;
    ResultTally* tally_ = nullptr;
    QPointer<QMessageBox> deleteQuestion_;
    spreadsheet::ExportJob* exportJob_ = nullptr;
    PortWatch* portWatch_ = nullptr;
    QStringList portNotices_;
    NameOnlyIconProvider exportDialogIcons_;
    central::CentralLink* central_ = nullptr;
};

} // namespace tarnwick
