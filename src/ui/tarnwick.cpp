#include "ui/tarnwick.h"

#include <algorithm>

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTextStream>
#include <QTimer>

#include "store/record_store.h"
#include "central_link/central_link.h"
#include "central_link/outbox.h"
#include "common/control_error.h"
#include "ui/datagrid.h"
#include "spreadsheet_export/export_job.h"
#include "ui/export_range_dialog.h"
#include "ui/instruction_label.h"
#include "ui/instructions.h"
#include "ui/ole_color.h"
#include "serial/port_config.h"
#include "ui/port_list.h"
#include "serial/port_watch.h"
#include "serial/frame_receiver.h"
#include "serial/serial_line.h"
#include "record/record_layout.h"
#include "ui/record_table_model.h"
#include "store/rescue_store.h"
#include "store/result_tally.h"
#include "store/row_writer.h"
#include "settings/settings_file.h"
#include "store/store.h"
#include "ui/store_file_guard.h"
#include "record/test_record.h"

namespace tarnwick {

namespace {

constexpr int kClientWidth = 11085;
constexpr int kClientHeight = 7440;

// "宋体" is a Windows font; these carry the same Song style (or at least the
// glyphs) on Linux.
QFont songFont(qreal points)
{
    static const bool substituted = [] {
        QFont::insertSubstitutions(QStringLiteral("宋体"),
                                   {QStringLiteral("SimSun"), QStringLiteral("Noto Serif CJK SC"),
                                    QStringLiteral("Noto Sans CJK SC"), QStringLiteral("WenQuanYi Zen Hei")});
        return true;
    }();
    (void)substituted;
    QFont font(QStringLiteral("宋体"));
    font.setPointSizeF(points);
    return font;
}

constexpr int kResultField = record::FieldResult;
// Dark red reads on the grid's light green (contrast about 6.5 to 1).
const QColor kFailText(0xA0, 0x00, 0x00);

// The status line changes a few times a second at most: it is read, not
// watched, and every change lays out and paints text.
constexpr int kStatusIntervalMs = 250;

QString colorCss(std::uint32_t bgr) { return QColor(fromOleColor(bgr)).name(); }

void place(QWidget* widget, int left, int top, int width, int height)
{
    widget->setGeometry(twips(left), twips(top), twips(width), twips(height));
}

} // namespace

Tarnwick::Tarnwick(const QString& programDirectory, QWidget* parent)
    : QMainWindow(parent), programDirectory_(programDirectory)
{
    buildControls();
    receiver_ = std::make_unique<FrameReceiver>(*serialLine_, this);
    connect(receiver_.get(), &FrameReceiver::frameReceived, this, &Tarnwick::SaveRecord);

    statusTimer_ = new QTimer(this);
    statusTimer_->setSingleShot(true);
    // Coalesced: the receive path only marks the line as stale.
    statusTimer_->setInterval(kStatusIntervalMs);
    connect(statusTimer_, &QTimer::timeout, this, &Tarnwick::updateStatus);
    connect(receiver_.get(), &FrameReceiver::countersChanged, this, &Tarnwick::scheduleStatus);
    // A lost port also reports itself closed; the line says whether it waits for the device.
    connect(serialLine_.get(), &SerialLine::openChanged, this, &Tarnwick::scheduleStatus);
    tally_ = std::make_unique<ResultTally>(*store_, kResultField, this);
    connect(tally_.get(), &ResultTally::changed, this, &Tarnwick::scheduleStatus);
    watchStore();

    // Lines of tarnwick.ini that cannot be read are said once, for as long
    // as the program runs: what they meant to set is not set.
    const SettingsFile settings(SettingsFile::pathIn(programDirectory_));
    settingsProblem_ = settings.readProblem();

    // Numbers the ports before Load opens one, then follows plugs and unplugs.
    portWatch_ = std::make_unique<PortWatch>(settings, SerialRoots::fromEnvironment(), this);
    connect(portWatch_.get(), &PortWatch::changed, this, [this] {
        showPortTooltips();
        scheduleStatus();
    });
    connect(portWatch_.get(), &PortWatch::notice, this, [this](const QString& text) {
        portNotices_ << text;
        scheduleStatus();
    });
    connect(serialLine_.get(), &SerialLine::openFailureChanged, this, &Tarnwick::scheduleStatus);
    portWatch_->start();

    exportJob_ = std::make_unique<spreadsheet::ExportJob>(this);
    updateStatus();
    // The status bar lays itself out on a posted request, which showing the
    // window would only deliver afterwards; until then its height is short.
    ensurePolished();
    QCoreApplication::sendPostedEvents(statusBar(), QEvent::LayoutRequest);
    resize(twips(kClientWidth), twips(kClientHeight) + statusBar()->sizeHint().height());
}

Tarnwick::~Tarnwick() = default;

void Tarnwick::buildControls()
{
    setWindowTitle(tr("Tarnwick - MX5310 test records"));
    client_ = new QWidget(this);
    client_->setObjectName(QStringLiteral("Tarnwick"));
    client_->setMinimumSize(twips(kClientWidth) / 2, twips(kClientHeight) / 2);
    client_->setAutoFillBackground(true);
    QPalette palette = client_->palette();
    palette.setColor(QPalette::Window, QColor(fromOleColor(0x00FF8080)));
    client_->setPalette(palette);
    setCentralWidget(client_);

    Port = new QLabel(QStringLiteral("Port(通讯端口)"), client_);
    Port->setObjectName(QStringLiteral("Port"));
    Port->setStyleSheet(QStringLiteral("background-color: %1;").arg(colorCss(0x00FF8080)));
    place(Port, 120, 120, 1575, 375);

    list232 = new PortList(client_);
    list232->setObjectName(QStringLiteral("list232"));
    list232->setEditable(false);
    // The style sheet's colour hides the style's own focus mark; this one shows
    // the operator where the keyboard is.
    list232->setStyleSheet(QStringLiteral("QComboBox { background-color: %1; }"
                                          "QComboBox:focus { border: 2px solid #0030c0; }")
                               .arg(colorCss(0x0080FFFF)));
    place(list232, 120, 480, 1455, 300);
    // activated, not currentIndexChanged: a pick by the user, even of the
    // entry already shown, and never a selection made from code.
    connect(list232, &QComboBox::activated, this, &Tarnwick::list232_Click);

    const QString buttonCss = QStringLiteral("QPushButton { background-color: %1; border: 1px solid #808080; }"
                                             "QPushButton:pressed { background-color: #a0b8d8; }")
                                  .arg(colorCss(0x00C0E0FF));
    cmdProductDel = new QPushButton(QStringLiteral("删除记录（Delete）"), client_);
    cmdProductDel->setObjectName(QStringLiteral("cmdProductDel"));
    cmdProductDel->setStyleSheet(buttonCss);
    place(cmdProductDel, 2040, 360, 1815, 495);
    connect(cmdProductDel, &QPushButton::clicked, this, &Tarnwick::cmdProductDel_Click);

    cmdExport = new QPushButton(tr("Export to Excel"), client_);
    cmdExport->setObjectName(QStringLiteral("cmdExport"));
    cmdExport->setStyleSheet(buttonCss);
    place(cmdExport, 2040, 960, 1815, 495);
    connect(cmdExport, &QPushButton::clicked, this, &Tarnwick::cmdExport_Click);

    store_ = std::make_unique<RecordStore>(this);
    store_->setObjectName(QStringLiteral("recordStore"));

    Label1 = new InstructionLabel(client_);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setFont(songFont(10.5));
    Label1->setAutoFillBackground(true);
    QPalette labelPalette = Label1->palette();
    labelPalette.setColor(QPalette::Window, QColor(fromOleColor(0x00FFC0C0)));
    Label1->setPalette(labelPalette);
    place(Label1, 5160, 120, 5895, 1335);

    DataGrid1 = std::make_unique<DataGrid>(client_);
    DataGrid1->setObjectName(QStringLiteral("DataGrid1"));
    DataGrid1->setFont(songFont(9));
    DataGrid1->horizontalHeader()->setFont(songFont(9));
    QPalette gridPalette = DataGrid1->palette();
    gridPalette.setColor(QPalette::Base, QColor(fromOleColor(0x0080FF80)));
    DataGrid1->setPalette(gridPalette);
    layoutGrid();
    connect(DataGrid1.get(), &DataGrid::copyTooLarge, this, [this](std::int64_t rows) {
        statusBar()->showMessage(tr("%1 rows are too many to copy; use the export button for them.").arg(rows), 10000);
    });
    connect(DataGrid1.get(), &DataGrid::copied, this, [this](std::int64_t rows) {
        statusBar()->showMessage(tr("%n row(s) copied.", nullptr, pluralCount(rows)), 3000);
    });

    setTabOrder(list232, cmdProductDel);
    setTabOrder(cmdProductDel, cmdExport);
    setTabOrder(cmdExport, DataGrid1.get());

    serialLine_ = std::make_unique<SerialLine>(this);
    serialLine_->setObjectName(QStringLiteral("serialLine"));

    statusLine = new ElidedLabel(this);
    statusLine->setObjectName(QStringLiteral("statusLine"));
    statusBar()->addWidget(statusLine, 1);
    statusBar()->setSizeGripEnabled(true);
}

void Tarnwick::layoutGrid()
{
    // The grid keeps its place and takes whatever room the window gives it.
    const int top = twips(1560);
    DataGrid1->setGeometry(0, top, client_->width(), std::max(client_->height() - top, twips(900)));
}

void Tarnwick::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    layoutGrid();
}

void Tarnwick::Load()
{
    Label1->setProperty("caption", instructionsCaption());
    Label1->setText(labelDisplayText(instructionsCaption()));

    // Each step's failure gets its own step's warning and skips the steps
    // after it. The port comes after the store on purpose: frames received
    // with no store to take them would only pile up in memory.
    try {
        OpenStore(*store_, programDirectory_);
        startCentral();
        // After the forwarder's start, so that the rows put aside at the
        // last exit are forwarded as they go in.
        adoptRescueStores();
        DataGrid1->setDataSource(store_.get());
        // New rows in the grid and the new counts on the line in one paint.
        connect(DataGrid1->model(), &QAbstractItemModel::rowsInserted, this, [this] {
            if (statusTimer_->isActive())
                updateStatus();
        });
        DataGrid1->recordModel()->setForegroundRule([](int column, const QVariant& value) {
            return column == kResultField && isFailVerdict(value) ? QVariant(kFailText) : QVariant();
        });
        DataGrid1->Refresh();
    } catch (const ControlError& e) {
        showMessage(storeWarningTitle(), storeWarningText(storePath(programDirectory_), e.message()), true);
        updateStatus();
        return;
    }

    try {
        {
            // Selecting from code is not a pick: the port is configured once, below.
            const QSignalBlocker blocker(list232);
            list232->clear();
            const QStringList entries = portListEntries();
            for (int i = 0; i < entries.size(); ++i)
                list232->insertItem(i, entries.at(i));
            list232->setCurrentIndex(0);
        }
        showPortTooltips();
        ConfigurePort(*serialLine_, *portWatch_, list232->currentIndex());
        serialLine_->discardReceived();
    } catch (const ControlError&) {
        showPortWarning();
        updateStatus();
        return;
    }

    try {
        HideFirstColumn(*DataGrid1);
    } catch (const ControlError& e) {
        showMessage(storeWarningTitle(), storeWarningText(storePath(programDirectory_), e.message()), true);
    }
    updateStatus();
}

void Tarnwick::list232_Click()
{
    portNotices_.clear();
    try {
        ConfigurePort(*serialLine_, *portWatch_, list232->currentIndex());
    } catch (const ControlError&) {
        showPortWarning();
    }
    updateStatus();
}

void Tarnwick::SaveRecord(const Frame& frame) { tarnwick::SaveRecord(*store_, frame.readings); }

std::int64_t Tarnwick::recordsToDelete() const
{
    RecordStore* records = store_.get();
    return (records->isOpen() ? records->rowCount() : 0) + records->waitingCount();
}

void Tarnwick::adoptRescueStores()
{
    RecordStore* records = store_.get();
    const QString folder = QDir(programDirectory_).absolutePath();
    const QString ownStore = storePath(programDirectory_);
    for (const QString& path : RescueStore::findIn({programDirectory_, RescueStore::fallbackFolder()})) {
        const bool beside = QFileInfo(path).absolutePath() == folder;
        try {
            RescueStore store = RescueStore::open(path);
            // The fallback folder is the user's, shared by every copy of the
            // program: only the rows of this store are this one's to add.
            if (!beside && store.storePath() != ownStore)
                continue;
            records->addRescueStore(std::move(store));
        } catch (const ControlError& e) {
            storeNotices_ << rescueRefusedNotice(QDir::toNativeSeparators(path), e.message());
        }
    }
}

void Tarnwick::closeEvent(QCloseEvent* event)
{
    if (phase_ == Phase::Done) {
        QMainWindow::closeEvent(event);
        return;
    }
    // The window stays while the last records are saved, saying so.
    event->ignore();
    quit();
}

void Tarnwick::quit()
{
    if (phase_ != Phase::Running)
        return;
    phase_ = Phase::Saving;
    list232->setEnabled(false);
    cmdProductDel->setEnabled(false);
    cmdExport->setEnabled(false);
    if (deleteQuestion_)
        deleteQuestion_->reject();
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
    connect(shutDownTimer_, &QTimer::timeout, this, &Tarnwick::checkShutDown);
    connect(records, &RecordStore::pendingChanged, this, &Tarnwick::checkShutDown);
    shutDownTimer_->start();
    updateStatus();
}

void Tarnwick::checkShutDown()
{
    if (phase_ != Phase::Saving)
        return;
    if (store_.get()->waitingCount() == 0
        || QDateTime::currentMSecsSinceEpoch() - shutDownStartedMs_ >= kSaveOnExitMs)
        finishShutDown();
    else
        scheduleStatus();
}

void Tarnwick::finishShutDown()
{
    if (shutDownTimer_)
        shutDownTimer_->stop();
    RecordStore* records = store_.get();
    const auto inMemory = std::int64_t(records->pendingCount());
    const std::int64_t rescued = records->waitingCount() - inMemory;
    QTextStream err(stderr);
    int status = ExitOk;
    if (rescued > 0) {
        status = ExitRowsRescued;
        err << tr("%n record(s) could not be saved in %1; they are kept in %2 and are added to it at the next start.",
                  nullptr, pluralCount(rescued))
                   .arg(QDir::toNativeSeparators(storePath(programDirectory_)),
                        QDir::toNativeSeparators(records->rescuePaths().join(QStringLiteral(", "))))
            << '\n';
    }
    if (inMemory > 0) {
        status = ExitRowsLost;
        err << tr("%n record(s) could be saved nowhere and are lost: %1", nullptr, pluralCount(inMemory))
                   .arg(rescueFailure_.isEmpty() ? records->lastWriteError() : rescueFailure_)
            << '\n';
    }
    err.flush();
    records->abandonWaiting();
    phase_ = Phase::Done;
    emit shutDownFinished(status);
    close();
}

QString Tarnwick::deleteQuestionText() const
{
    return tr("Delete all %n record(s)?", nullptr, pluralCount(recordsToDelete()));
}

void Tarnwick::cmdProductDel_Click()
{
    if (deleteQuestion_)
        return;
    // Asked, not executed: frames go on arriving and being stored while the
    // operator decides.
    auto* box = new QMessageBox(QMessageBox::Warning, cmdProductDel->text(), deleteQuestionText(),
                                QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("deleteQuestion"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* confirm = box->addButton(tr("Delete"), QMessageBox::DestructiveRole);
    confirm->setObjectName(QStringLiteral("confirmDelete"));
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    connect(box, &QMessageBox::finished, this, [this, box, confirm] {
        if (box->clickedButton() == confirm)
            deleteAllRecords();
    });
    deleteQuestion_ = box;
    box->open();
}

void Tarnwick::deleteAllRecords()
{
    try {
        DeleteAllRecords(*store_);
        HideFirstColumn(*DataGrid1);
    } catch (const ControlError& e) {
        try {
            HideFirstColumn(*DataGrid1);
        } catch (const ControlError&) {
        }
        // Not modal: frames keep arriving while the operator reads it.
        showMessage(tr("Warning"), tr("Deleting the records failed; no record was deleted.\n%1").arg(e.message()),
                    false);
    }
    updateStatus();
}

void Tarnwick::cmdExport_Click()
{
    if (exportJob_->isRunning())
        return;
    // Opened, not executed: the dialog must not hold the event loop.
    // Made on a folder without the store, which the dialog starts listing
    // at once, and pointed at the program's folder only once it cannot open
    // the store's files.
    auto* dialog = new QFileDialog(this, tr("Export"), QDir::rootPath(), spreadsheet::exportNameFilters());
    dialog->setObjectName(QStringLiteral("exportDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setDefaultSuffix(QStringLiteral("xlsx"));
    guardStoreFiles(*dialog, storePath(programDirectory_), exportDialogIcons_);
    dialog->setDirectory(programDirectory_);
    dialog->selectFile(QDir(programDirectory_).filePath(QStringLiteral("record.xlsx")));
    // A name typed without an extension takes the one of the chosen filter.
    connect(dialog, &QFileDialog::filterSelected, dialog, [dialog](const QString& filter) {
        dialog->setDefaultSuffix(filter.contains(QStringLiteral("*.csv")) ? QStringLiteral("csv")
                                                                          : QStringLiteral("xlsx"));
    });
    connect(dialog, &QFileDialog::fileSelected, this, &Tarnwick::chooseExportRange);
    dialog->open();
}

void Tarnwick::chooseExportRange(const QString& path)
{
    auto* dialog = new ExportRangeDialog(QDate::currentDate(), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, [this, dialog, path] { exportTo(path, dialog->range()); });
    dialog->open();
}

void Tarnwick::exportTo(const QString& path, const spreadsheet::TimeRange& range)
{
    if (!exportJob_->start(storePath(programDirectory_), path, range))
        return;
    cmdExport->setEnabled(false);
    auto* progress = new QProgressDialog(tr("Exporting records..."), tr("Cancel"), 0, 100, this);
    progress->setObjectName(QStringLiteral("exportProgress"));
    progress->setWindowTitle(tr("Export"));
    progress->setWindowModality(Qt::NonModal);
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    // Small exports finish before it would show.
    progress->setMinimumDuration(700);
    progress->setValue(0);
    connect(progress, &QProgressDialog::canceled, exportJob_.get(), &spreadsheet::ExportJob::cancel);
    connect(exportJob_.get(), &spreadsheet::ExportJob::progress, progress,
            [progress](quint64 done, quint64 total) { progress->setValue(total > 0 ? int(done * 100 / total) : 0); });
    connect(
        exportJob_.get(), &spreadsheet::ExportJob::finished, this,
        [this, progress](bool ok, const QString& message, quint64) {
            progress->disconnect();
            progress->close();
            progress->deleteLater();
            cmdExport->setEnabled(true);
            if (exportJob_->result().status == spreadsheet::ExportResult::Status::Cancelled)
                return;
            // Said with what was written, where the operator looks for what the file holds.
            const std::uint64_t leftOut = exportJob_->result().leftOut;
            const QString done
                = leftOut > 0 ? message + QLatin1Char('\n') + spreadsheet::leftOutNotice(leftOut) : message;
            showMessage(ok ? tr("Export") : tr("Warning"), ok ? done : tr("Export failed.\n%1").arg(message), false);
        },
        Qt::SingleShotConnection);
}

void Tarnwick::showPortWarning() { showMessage(portWarningTitle(), portWarningText(), true); }

void Tarnwick::showMessage(const QString& title, const QString& text, bool modal)
{
    auto* box = new QMessageBox(QMessageBox::NoIcon, title, text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    if (modal) {
        box->exec();
    } else {
        box->setWindowModality(Qt::NonModal);
        box->show();
    }
}

void Tarnwick::watchStore()
{
    RecordStore* records = store_.get();
    connect(records, &RecordStore::rowsAppended, this, &Tarnwick::scheduleStatus);
    connect(records, &RecordStore::resetDone, this, &Tarnwick::scheduleStatus);
    connect(records, &RecordStore::pendingChanged, this, &Tarnwick::scheduleStatus);
    connect(records, &RecordStore::writeFailed, this, [this](const QString& reason, std::size_t, int code) {
        writeError_ = reason;
        writeErrorCode_ = code;
        updateStatus(); // at once: the operator must see a store that refuses rows
    });
    connect(records, &RecordStore::writeRecovered, this, [this] {
        writeError_.clear();
        updateStatus();
    });
    // Queued: the store is opened anew outside the store's own commit.
    connect(records, &RecordStore::fileMoved, this, &Tarnwick::reopenStore, Qt::QueuedConnection);
    connect(records, &RecordStore::connectionNeeded, this, &Tarnwick::reopenStore, Qt::QueuedConnection);
    connect(records, &RecordStore::reopened, this, [this] {
        try {
            HideFirstColumn(*DataGrid1);
        } catch (const ControlError&) {
        }
    });
    connect(records, &RecordStore::fieldRefused, this, [this](const QString& field, const QString& reason) {
        storeNotices_ << fieldRefusedNotice(field, reason);
        updateStatus();
    });
    connect(records, &RecordStore::rescueAdded, this, [this](std::int64_t rows, const QString&, bool earlierRun) {
        if (earlierRun && rows > 0) {
            rescuedAtStart_ += rows;
            scheduleStatus();
        }
    });
    connect(records, &RecordStore::rescueRefused, this, [this](const QString& path, const QString& reason) {
        storeNotices_ << rescueRefusedNotice(QDir::toNativeSeparators(path), reason);
        updateStatus();
    });
    connect(records, &RecordStore::rescueFailed, this, [this](const QString& reason) {
        rescueFailure_ = reason;
        const QString notice = rescueFailedNotice(reason);
        if (!storeNotices_.contains(notice))
            storeNotices_ << notice;
        updateStatus();
    });
    // A table that refuses every row does so at every commit: counted, and
    // shown with the line's next change.
    connect(records, &RecordStore::rowsRefused, this, [this](std::size_t rows, const QString& reason) {
        refusedRows_ += std::int64_t(rows);
        refusalReason_ = reason;
        scheduleStatus();
    });
}

void Tarnwick::reopenStore()
{
    // Only a store that was open once is opened again: one that failed at
    // start-up was reported there.
    if (store_->path().isEmpty() || DataGrid1->model() == nullptr)
        return;
    try {
        ReopenStore(*store_);
        // The forwarder follows the store to the file now at the path (its
        // outbox, or a new store's); before the rows that waited are committed.
        if (central_) {
            central_.reset();
            startCentral();
        }
        HideFirstColumn(*DataGrid1);
        const QString notice = storeReplacedNotice();
        if (!storeNotices_.contains(notice))
            storeNotices_ << notice;
    } catch (const ControlError& e) {
        // The rows wait; the store asks again on its retry timer.
        writeError_ = e.message();
        writeErrorCode_ = e.code();
    }
    updateStatus();
}

void Tarnwick::showPortTooltips()
{
    for (int i = 0; i < list232->count(); ++i)
        list232->setItemData(i, portWatch_->tooltip(portNumberForListIndex(i)), Qt::ToolTipRole);
}

void Tarnwick::startCentral()
{
    // With no server configured nothing starts, and record.db is not touched
    // unless its rows have been forwarded (they still wait in its outbox).
    const central::CentralConfig config = central::configFor(programDirectory_);
    if (!config.configured())
        return;
#include "central_link/outbox.h"
    central_ = std::make_unique<central::CentralLink>(config, store_->connection(), storePath(programDirectory_),
                                                      central::ForwarderOptions {}, this);
    connect(store_.get(), &RecordStore::rowsAppended, central_.get(), &central::CentralLink::wake);
    connect(central_.get(), &central::CentralLink::statusChanged, this, &Tarnwick::scheduleStatus);
}

void Tarnwick::scheduleStatus()
{
    if (!statusTimer_->isActive())
        statusTimer_->start();
}

void Tarnwick::updateStatus()
{
    statusTimer_->stop();
    StatusInfo info;
    const int index = list232->currentIndex();
    if (index >= 0) {
        info.portName = list232->itemText(index);
        const int port = portNumberForListIndex(index);
        info.device = portWatch_->device(port);
        info.portDescription = portWatch_->description(port);
    }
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
    info.notices = portNotices_;
    if (!settingsProblem_.isEmpty())
        info.notices << settingsProblem_;
    RecordStore* records = store_.get();
    info.rows = records->isOpen() ? records->rowCount() : -1;
    info.waiting = records->waitingCount();
    if (phase_ == Phase::Saving)
        info.saving = info.waiting;
    if (rescuedAtStart_ > 0)
        info.infoNotices << rescuedAtStartNotice(rescuedAtStart_);
    info.accepted = receiver_->framesAccepted();
    info.rejected = receiver_->framesRejected();
    info.writeError = writeError_;
    if (central_) {
        info.central = central::centralStatusText(central_->status());
        info.centralAlarm = central::centralStatusIsAlarm(central_->status());
    }
    info.storeNotices = storeNotices_;
    if (refusedRows_ > 0)
        info.storeNotices << rowsRefusedNotice(refusedRows_, refusalReason_);
    // SQLite's words get a few of the program's own; the store's own
    // reasons (code 0) are already those.
    if (!writeError_.isEmpty())
        info.writeSummary = writeErrorCode_ != 0 ? writeFailureSummary(writeErrorCode_) : writeError_;
    if (const std::optional<ResultCounts> counts = tally_->counts()) {
        info.passed = counts->pass;
        info.failed = counts->fail;
    }
    // Only what changed: a style sheet set again re-polishes the label, a
    // text set again lays it out.
    statusLine->setFullText(statusText(info));
    const QString details = statusDetails(info);
    if (statusLine->toolTip() != details)
        statusLine->setToolTip(details);
    const QString css = statusIsAlarm(info) ? QStringLiteral("color: #b00000; font-weight: bold;") : QString();
    if (statusLine->styleSheet() != css)
        statusLine->setStyleSheet(css);
    if (deleteQuestion_) {
        const QString question = deleteQuestionText();
        if (deleteQuestion_->text() != question)
            deleteQuestion_->setText(question);
    }
}

} // namespace tarnwick
