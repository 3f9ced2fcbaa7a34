#pragma once

#include <memory>

#include <QMainWindow>
#include <QPointer>

#include "spreadsheet_export/time_range.h"
#include "station/station.h"
#include "ui/elided_label.h"
#include "ui/status_line.h"
#include "ui/status_panel.h"
#include "ui/store_file_guard.h"

class QComboBox;
class QLabel;
class QMessageBox;
class QPushButton;

namespace tarnwick {

class DataGrid;
class TrendWindow;

// The program's one window. It builds the controls, connects them to the
// station that does the work and shows the station's status.
class Tarnwick : public QMainWindow {
    Q_OBJECT
public:
    explicit Tarnwick(const QString& programDirectory, QWidget* parent = nullptr);
    ~Tarnwick() override;

    // The start-up sequence, run once before the window first shows.
    void start();

    Station& station() const { return *station_; }
    const FrameReceiver& receiver() const { return station_->receiver(); }
    // Starts writing the records of range (every record unless given) to
    // path (.xlsx or .csv) off the window's thread; the export button asks
    // for the path, then for the range.
    void exportTo(const QString& path, const spreadsheet::TimeRange& range = {});
    spreadsheet::ExportJob* exportJob() const { return station_->exportJob(); }
    // The trend window while it is open, else null.
    TrendWindow* trendWindow() const;
    // Forwards the records to the server named in tarnwick.ini; null without one.
    central::CentralLink* centralLink() const { return station_->centralLink(); }

    // Ends the program's work as closing the window does: the frames the line
    // has delivered are stored, the port is closed, and records the store
    // does not take yet are put in a rescue store and tried for a while
    // longer. shutDownFinished tells when and how it ended; the window then
    // closes. Called again, it does nothing.
    void quit();
    // How long records are still tried at exit.
    static constexpr int kSaveOnExitMs = Station::kSaveOnExitMs;

signals:
    void shutDownFinished(int exitStatus);

protected:
    void closeEvent(QCloseEvent* event) override;
    // At a large scale the default size may not fit: the grid gives up rows.
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private slots:
    void onPortListActivated();
    void onDeleteClicked();
    void onExportClicked();
    void openTrend();
    void chooseExportRange(const QString& path);

private:
    void buildControls();
    void layOutControls();
    void fitOnScreen();
    void deleteAllRecords();
    void showPortWarning();
    void showMessage(const QString& title, const QString& text, bool modal, const QString& name = QString());
    void showStatus();
    void showPortTooltips();
    void finishShutDown(int exitStatus);
    QString deleteQuestionText() const;

    // The controls, each under its own object name. The widgets belong to
    // the window's widget tree.
    QLabel* portCaption_ = nullptr;
    QComboBox* portList_ = nullptr;
    QPushButton* deleteButton_ = nullptr;
    QPushButton* exportButton_ = nullptr;
    QPushButton* trendButton_ = nullptr;
    QWidget* trendSlot_ = nullptr;
    QLabel* instructions_ = nullptr;
    StatusPanel* statusLine_ = nullptr;
    DataGrid* grid_ = nullptr;

    QWidget* client_ = nullptr;
    QPointer<QMessageBox> deleteQuestion_;
    QPointer<TrendWindow> trend_; // while it is open
    bool framed_ = false;
    NameOnlyIconProvider exportDialogIcons_;

    // The program's work without a widget; a Qt child too, so that what it
    // owns is found by name. Destroyed with the window's members, after the grid has
    // let go of the store's model (see the destructor).
    std::unique_ptr<Station> station_;
};

} // namespace tarnwick
