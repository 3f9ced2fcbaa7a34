#include "ui/tarnwick.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QMoveEvent>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

#include "record/record_layout.h"
#include "record/test_record.h"
#include "serial/port_config.h"
#include "serial/port_watch.h"
#include "spreadsheet_export/export_job.h"
#include "store/record_store.h"
#include "store/store_error.h"
#include "ui/appearance.h"
#include "ui/datagrid.h"
#include "ui/export_file_dialog.h"
#include "ui/export_range_dialog.h"
#include "ui/instruction_label.h"
#include "ui/instructions.h"
#include "ui/port_list.h"
#include "ui/record_table_model.h"
#include "ui/store_file_guard.h"
#include "ui/trend_window.h"

namespace tarnwick {

namespace {

// A gap between controls that holds one of its own at the bottom of its
// middle while the layout leaves the gap room for it, and hides it when not.
class GapSlot : public QWidget {
public:
    explicit GapSlot(QWidget* parent) : QWidget(parent) { setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed); }
    void setGap(QSize gap)
    {
        gap_ = gap;
        setFixedHeight(gap.height());
        updateGeometry();
    }
    QSize sizeHint() const override { return gap_; }
    QSize minimumSizeHint() const override { return QSize(0, gap_.height()); }

protected:
    void resizeEvent(QResizeEvent*) override
    {
        for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            child->move((width() - child->width()) / 2, height() - child->height());
            child->setVisible(child->width() <= width());
        }
    }

private:
    QSize gap_;
};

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

} // namespace

Tarnwick::Tarnwick(const QString& programDirectory, QWidget* parent)
    : QMainWindow(parent), station_(std::make_unique<Station>(programDirectory, this))
{
    buildControls();
    // The station tells a change a few times a second at most: every change
    // lays out and paints text.
    connect(station_.get(), &Station::statusChanged, this, &Tarnwick::showStatus);
    connect(station_.get(), &Station::shutDownFinished, this, &Tarnwick::finishShutDown);
    connect(&station_->portWatch(), &PortWatch::changed, this, &Tarnwick::showPortTooltips);
    const auto hideFirstColumn = [this] {
        try {
            HideFirstColumn(*grid_);
        } catch (const GridError&) {
        }
    };
    connect(&station_->store(), &RecordStore::reopened, this, hideFirstColumn);
    connect(station_.get(), &Station::storeReopened, this, hideFirstColumn);
    showStatus();
    // The status bar lays itself out on a posted request, which showing the
    // window would only deliver afterwards; until then its height is short.
    ensurePolished();
    QCoreApplication::sendPostedEvents(statusBar(), QEvent::LayoutRequest);
    resize(kClientSize + QSize(0, statusBar()->sizeHint().height()));
    fitOnScreen();
}

Tarnwick::~Tarnwick()
{
    // Nothing the station does as it goes reaches a window half gone; the
    // grid lets go of the store's model before the station, and the store
    // with it, goes.
    station_->disconnect(this);
    delete grid_;
    grid_ = nullptr;
}

void Tarnwick::buildControls()
{
    setWindowTitle(tr("Tarnwick - MX5310 test records"));
    client_ = new QWidget(this);
    client_->setObjectName(QStringLiteral("Tarnwick"));
    // The window may be made narrower than the controls above the grid: the
    // gaps between them go first, then they are cut off, never pressed together.
    client_->setMinimumSize(kClientSize / 2);
    client_->setAutoFillBackground(true);
    QPalette palette = client_->palette();
    palette.setColor(QPalette::Window, kWindowColor);
    client_->setPalette(palette);
    setCentralWidget(client_);

    portCaption_ = new QLabel(QStringLiteral("Port(通讯端口)"), client_);
    portCaption_->setObjectName(QStringLiteral("Port"));
    portCaption_->setStyleSheet(QStringLiteral("background-color: %1;").arg(kWindowColor.name()));
    portCaption_->setFixedSize(kPortCaptionSize);

    portList_ = new PortList(client_);
    portList_->setObjectName(QStringLiteral("list232"));
    portList_->setEditable(false);
    // The style sheet's colour hides the style's own focus mark; this one shows
    // the operator where the keyboard is. The open list highlights its entry
    // in the list's colour, which the style would cover with white text.
    portList_->setStyleSheet(QStringLiteral("QComboBox { background-color: %1; }"
                                            "QComboBox:focus { border: %3px solid %2; }"
                                            "QComboBox QAbstractItemView { selection-background-color: %1;"
                                            " selection-color: black; }")
                                 .arg(kPortListColor.name(), kFocusFrame.name(), QString::number(kFocusFrameWidth)));
    portList_->setFixedSize(kPortListSize);
    // activated, not currentIndexChanged: a pick by the user, even of the
    // entry already shown, and never a selection made from code.
    connect(portList_, &QComboBox::activated, this, &Tarnwick::onPortListActivated);

    // The focus mark as the port list's: the style's own is hidden by the colour.
    const QString buttonCss = QStringLiteral("QPushButton { background-color: %1; border: 1px solid %2; }"
                                             "QPushButton:focus { border: %4px solid %3; }"
                                             "QPushButton:pressed { background-color: %5; }")
                                  .arg(kButtonColor.name(), kButtonBorder.name(), kFocusFrame.name(),
                                       QString::number(kFocusFrameWidth), kButtonPressed.name());
    deleteButton_ = new QPushButton(QStringLiteral("删除记录（Delete）"), client_);
    deleteButton_->setObjectName(QStringLiteral("cmdProductDel"));
    deleteButton_->setStyleSheet(buttonCss);
    // Return presses the button with the focus, as Space does; outside a
    // dialog only an auto-default button takes it.
    deleteButton_->setAutoDefault(true);
    deleteButton_->setFixedSize(kButtonSize);
    connect(deleteButton_, &QPushButton::clicked, this, &Tarnwick::onDeleteClicked);

    exportButton_ = new QPushButton(tr("Export to Excel"), client_);
    exportButton_->setObjectName(QStringLiteral("cmdExport"));
    exportButton_->setStyleSheet(buttonCss);
    exportButton_->setAutoDefault(true);
    exportButton_->setFixedSize(kButtonSize);
    connect(exportButton_, &QPushButton::clicked, this, &Tarnwick::onExportClicked);

    // In the gap beside the export button, so that no other control moves;
    // on a screen too narrow for the gap it gives way (Ctrl+T still opens it).
    trendSlot_ = new GapSlot(client_);
    trendSlot_->setObjectName(QStringLiteral("trendSlot"));
    trendButton_ = new QPushButton(tr("Trend"), trendSlot_);
    trendButton_->setObjectName(QStringLiteral("cmdTrend"));
    trendButton_->setToolTip(tr("Show the readings as a trend (Ctrl+T)"));
    trendButton_->setStyleSheet(buttonCss);
    trendButton_->setAutoDefault(true);
    trendButton_->setFixedSize(kTrendButtonSize);
    connect(trendButton_, &QPushButton::clicked, this, &Tarnwick::openTrend);
    auto* trendShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_T), this);
    connect(trendShortcut, &QShortcut::activated, this, &Tarnwick::openTrend);

    instructions_ = new InstructionLabel(client_);
    instructions_->setObjectName(QStringLiteral("Label1"));
    instructions_->setFont(songFont(10.5));
    instructions_->setAutoFillBackground(true);
    QPalette labelPalette = instructions_->palette();
    labelPalette.setColor(QPalette::Window, kInstructionsColor);
    instructions_->setPalette(labelPalette);
    instructions_->setFixedSize(kInstructionsSize);

    grid_ = new DataGrid(client_);
    grid_->setObjectName(QStringLiteral("DataGrid1"));
    grid_->setFont(songFont(9));
    grid_->horizontalHeader()->setFont(songFont(9));
    QPalette gridPalette = grid_->palette();
    gridPalette.setColor(QPalette::Base, kGridColor);
    grid_->setPalette(gridPalette);
    connect(grid_, &DataGrid::copyTooLarge, this, [this](std::int64_t rows) {
        statusLine_->showMessage(tr("%1 rows are too many to copy; use the export button for them.").arg(rows), 10000);
    });
    connect(grid_, &DataGrid::copied, this, [this](std::int64_t rows) {
        statusLine_->showMessage(tr("%n row(s) copied.", nullptr, pluralCount(rows)), 3000);
    });

    layOutControls();

    setTabOrder(portList_, deleteButton_);
    setTabOrder(deleteButton_, exportButton_);
    setTabOrder(exportButton_, trendButton_);
    setTabOrder(trendButton_, grid_);

    statusLine_ = new StatusPanel(this);
    statusLine_->setObjectName(QStringLiteral("statusLine"));
    statusBar()->addWidget(statusLine_, 1);
    connect(statusLine_, &StatusPanel::acknowledged, station_.get(), &Station::acknowledgeNotice);
    statusBar()->setSizeGripEnabled(true);
}

void Tarnwick::layOutControls()
{
    // The port's caption over its list, which covers the caption's last row:
    // three rows of 24, 1 and 19 pixels, the middle one shared.
    auto* portColumn = new QGridLayout;
    portColumn->setSpacing(0);
    portColumn->addWidget(portCaption_, 0, 0, 2, 1, Qt::AlignLeft | Qt::AlignTop);
    portColumn->addWidget(portList_, 1, 0, 2, 1, Qt::AlignLeft | Qt::AlignTop);
    portColumn->setRowMinimumHeight(0, 24);
    portColumn->setRowMinimumHeight(1, 1);
    portColumn->setRowMinimumHeight(2, 19);
    portColumn->setRowStretch(3, 1);

    auto* buttonColumn = new QVBoxLayout;
    buttonColumn->setSpacing(0);
    buttonColumn->addSpacing(16);
    buttonColumn->addWidget(deleteButton_);
    buttonColumn->addSpacing(7);
    buttonColumn->addWidget(exportButton_);

    // The controls keep their places as the window grows; on a window too
    // narrow for them, the gaps between them go first.
    auto* controls = new QHBoxLayout;
    controls->setContentsMargins(8, 8, 0, 7);
    controls->setSpacing(0);
    controls->addLayout(portColumn);
    controls->addItem(new QSpacerItem(23, 0, QSizePolicy::Maximum, QSizePolicy::Minimum));
    controls->addLayout(buttonColumn);
    static_cast<GapSlot*>(trendSlot_)
        ->setGap(QSize(kTrendSlotWidth, 16 + kButtonSize.height() + 7 + kButtonSize.height()));
    controls->addWidget(trendSlot_, 0, Qt::AlignTop);
    controls->addWidget(instructions_, 0, Qt::AlignTop);
    controls->addStretch();

    // The grid takes whatever room the window gives it.
    auto* column = new QVBoxLayout(client_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addLayout(controls);
    column->addWidget(grid_, 1);
}

void Tarnwick::fitOnScreen()
{
    const QScreen* shownOn = screen();
    if (!shownOn)
        return;
    // The frame is known once the window system has drawn one; until then
    // the window itself is kept within the room.
    const QSize frame = frameGeometry().size() - size();
    const QSize room = shownOn->availableGeometry().size() - frame;
    if (width() > room.width() || height() > room.height())
        resize(size().boundedTo(room));
}

void Tarnwick::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (!event->spontaneous())
        fitOnScreen();
}

void Tarnwick::moveEvent(QMoveEvent* event)
{
    QMainWindow::moveEvent(event);
    // A window manager frames the window after it is shown and moves it
    // into the frame: only then is the frame's size known.
    if (!framed_ && isVisible() && frameGeometry().size() != size()) {
        framed_ = true;
        fitOnScreen();
    }
}

void Tarnwick::start()
{
    instructions_->setProperty("caption", instructionsCaption());
    instructions_->setText(labelDisplayText(instructionsCaption()));

    // Each step's failure gets its own step's warning and skips the steps
    // after it. The port comes after the store on purpose: frames received
    // with no store to take them would only pile up in memory.
    try {
        station_->openStore();
        grid_->setDataSource(&station_->store());
        // New rows in the grid and the new counts on the line in one paint,
        // whichever of the two comes due first (showStatus announces the rows).
        connect(grid_->model(), &QAbstractItemModel::rowsInserted, this, [this] {
            if (station_->statusPending())
                station_->announceStatus();
        });
    } catch (const StoreError& e) {
        showMessage(storeWarningTitle(), storeWarningText(station_->storePath(), e.message()), true);
        station_->announceStatus();
        return;
    }

    try {
        {
            // Selecting from code is not a pick: the port is configured once, below.
            const QSignalBlocker blocker(portList_);
            portList_->clear();
            const QStringList entries = portListEntries();
            for (int i = 0; i < entries.size(); ++i)
                portList_->insertItem(i, entries.at(i));
            portList_->setCurrentIndex(0);
        }
        showPortTooltips();
        station_->openPortAtStart(portList_->currentIndex());
    } catch (const PortError&) {
        showPortWarning();
        station_->announceStatus();
        return;
    }

    try {
        HideFirstColumn(*grid_);
    } catch (const GridError& e) {
        showMessage(storeWarningTitle(), storeWarningText(station_->storePath(), e.message()), true);
    }
    station_->announceStatus();
}

void Tarnwick::onPortListActivated()
{
    try {
        station_->pickPort(portList_->currentIndex());
    } catch (const PortError&) {
        showPortWarning();
    }
    station_->announceStatus();
}

void Tarnwick::closeEvent(QCloseEvent* event)
{
    if (station_->isShutDown()) {
        QMainWindow::closeEvent(event);
        return;
    }
    // The window stays while the last records are saved, saying so.
    event->ignore();
    quit();
}

void Tarnwick::quit()
{
    if (!station_->isRunning())
        return;
    portList_->setEnabled(false);
    deleteButton_->setEnabled(false);
    exportButton_->setEnabled(false);
    if (deleteQuestion_)
        deleteQuestion_->reject();
    station_->shutDown();
}

void Tarnwick::finishShutDown(int exitStatus)
{
    emit shutDownFinished(exitStatus);
    close();
}

QString Tarnwick::deleteQuestionText() const
{
    return tr("Delete all %n record(s)?", nullptr, pluralCount(station_->recordsToDelete()));
}

void Tarnwick::onDeleteClicked()
{
    if (deleteQuestion_)
        return;
    // With no store open there is nothing to ask about: the button says why
    // (it stays enabled, so that the keyboard reaches it to learn that).
    if (const std::optional<StoreError>& refusal = station_->store().refusal()) {
        showMessage(tr("Warning"),
                    tr("No database is open, so no record can be deleted.\n%1\n%2")
                        .arg(QDir::toNativeSeparators(station_->storePath()), refusal->message()),
                    false);
        return;
    }
    // Asked, not executed: frames go on arriving and being stored while the
    // operator decides.
    // A title of its own, shorter than the button's two-language caption,
    // which a window manager's title bar cuts.
    auto* box = new QMessageBox(QMessageBox::Warning, tr("Delete records"), deleteQuestionText(), QMessageBox::NoButton,
                                this);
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
        station_->deleteAllRecords();
    } catch (const StoreError& e) {
        // Not modal: frames keep arriving while the operator reads it.
        showMessage(tr("Warning"), tr("Deleting the records failed; no record was deleted.\n%1").arg(e.message()),
                    false);
    }
    // The table read anew shows its columns again; a grid over no open
    // store has none to hide, and that is no failure of the delete.
    if (station_->store().isOpen()) {
        try {
            HideFirstColumn(*grid_);
        } catch (const GridError&) {
        }
    }
    station_->announceStatus();
}

TrendWindow* Tarnwick::trendWindow() const { return trend_; }

void Tarnwick::openTrend()
{
    // Made when asked for and gone when closed, so that a closed trend
    // costs nothing.
    if (!trend_) {
        trend_ = new TrendWindow(station_->storePath(),
                                 SettingsFile(SettingsFile::pathIn(station_->programDirectory())).readings(), this);
        RecordStore& store = station_->store();
        connect(&store, &RecordStore::rowsAppended, trend_, &TrendWindow::recordsAdded);
        connect(&store, &RecordStore::resetDone, trend_, &TrendWindow::storeReset);
    }
    trend_->show();
    trend_->raise();
    trend_->activateWindow();
}

void Tarnwick::onExportClicked()
{
    if (exportJob()->isRunning())
        return;
    // Opened, not executed: the dialog must not hold the event loop.
    auto* dialog = new ExportFileDialog(station_->programDirectory(), station_->storePath(), exportDialogIcons_, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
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
    if (!station_->startExport(path, range))
        return;
    spreadsheet::ExportJob* job = exportJob();
    // The disabled button hands the keyboard on; it comes back when the
    // export ends, unless the operator has moved it since.
    const QPointer<QWidget> startedBy = focusWidget();
    exportButton_->setEnabled(false);
    const QPointer<QWidget> handedTo = focusWidget();
    auto* progress = new QProgressDialog(tr("Exporting records..."), tr("Cancel"), 0, 100, this);
    progress->setObjectName(QStringLiteral("exportProgress"));
    progress->setWindowTitle(tr("Export"));
    progress->setWindowModality(Qt::NonModal);
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    // Small exports finish before it would show.
    progress->setMinimumDuration(700);
    progress->setValue(0);
    connect(progress, &QProgressDialog::canceled, job, &spreadsheet::ExportJob::cancel);
    connect(job, &spreadsheet::ExportJob::progress, progress,
            [progress](quint64 done, quint64 total) { progress->setValue(total > 0 ? int(done * 100 / total) : 0); });
    connect(
        job, &spreadsheet::ExportJob::finished, this,
        [this, job, progress, startedBy, handedTo](bool ok, const QString& message, quint64) {
            progress->disconnect();
            progress->close();
            progress->deleteLater();
            exportButton_->setEnabled(true);
            if (startedBy && startedBy->isEnabled() && focusWidget() == handedTo)
                startedBy->setFocus(Qt::OtherFocusReason);
            if (job->result().status == spreadsheet::ExportResult::Status::Cancelled)
                return;
            // Said with what was written, where the operator looks for what the file holds.
            const std::uint64_t leftOut = job->result().leftOut;
            const QString done
                = leftOut > 0 ? message + QLatin1Char('\n') + spreadsheet::leftOutNotice(leftOut) : message;
            showMessage(ok ? tr("Export") : tr("Warning"), ok ? done : tr("Export failed.\n%1").arg(message), false,
                        QStringLiteral("exportNote"));
        },
        Qt::SingleShotConnection);
}

void Tarnwick::showPortWarning() { showMessage(portWarningTitle(), portWarningText(), true); }

void Tarnwick::showMessage(const QString& title, const QString& text, bool modal, const QString& name)
{
    auto* box = new QMessageBox(QMessageBox::NoIcon, title, text, QMessageBox::Ok, this);
    box->setObjectName(name);
    box->setAttribute(Qt::WA_DeleteOnClose);
    if (modal) {
        box->exec();
    } else {
        box->setWindowModality(Qt::NonModal);
        // Shown when work ends, not on a key: left to the window system, the
        // keyboard can stay on the button that started the work, where the
        // Return or Space meant for the note would start it again.
        box->show();
        box->activateWindow();
        // Closed, it gives the keyboard back to the window, where it was.
        connect(box, &QMessageBox::finished, this, [this] { activateWindow(); });
    }
}

void Tarnwick::showPortTooltips()
{
    for (int i = 0; i < portList_->count(); ++i)
        portList_->setItemData(i, station_->portWatch().tooltip(portNumberForListIndex(i)), Qt::ToolTipRole);
}

void Tarnwick::showStatus()
{
    // The grid's new rows with the counts that include them: the line and the
    // grid paint on one tick, not on two timers of their own out of step.
    if (grid_ && grid_->recordModel())
        grid_->recordModel()->announce();
    StatusInfo info;
    static_cast<StationStatus&>(info) = station_->status();
    const int index = portList_->currentIndex();
    if (index >= 0) {
        info.portName = portList_->itemText(index);
        const int port = portNumberForListIndex(index);
        info.device = station_->portWatch().device(port);
        info.portDescription = station_->portWatch().description(port);
    }
    statusLine_->setSections(statusSections(info));
    if (deleteQuestion_) {
        const QString question = deleteQuestionText();
        if (deleteQuestion_->text() != question)
            deleteQuestion_->setText(question);
    }
}

} // namespace tarnwick
