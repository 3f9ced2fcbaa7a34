#include "ui/tarnwick.h"

#include <algorithm>

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTimer>

#include "common/control_error.h"
#include "record/record_layout.h"
#include "record/test_record.h"
#include "serial/port_config.h"
#include "serial/port_watch.h"
#include "spreadsheet_export/export_job.h"
#include "store/record_store.h"
#include "store/store.h"
#include "ui/datagrid.h"
#include "ui/export_range_dialog.h"
#include "ui/instruction_label.h"
#include "ui/instructions.h"
#include "ui/ole_color.h"
#include "ui/port_list.h"
#include "ui/record_table_model.h"
#include "ui/store_file_guard.h"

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

QString colorCss(std::uint32_t bgr) { return QColor(fromOleColor(bgr)).name(); }

void place(QWidget* widget, int left, int top, int width, int height)
{
    widget->setGeometry(twips(left), twips(top), twips(width), twips(height));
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
            HideFirstColumn(*DataGrid1);
        } catch (const ControlError&) {
        }
    };
    connect(&station_->store(), &RecordStore::reopened, this, hideFirstColumn);
    connect(station_.get(), &Station::storeReopened, this, hideFirstColumn);
    showStatus();
    // The status bar lays itself out on a posted request, which showing the
    // window would only deliver afterwards; until then its height is short.
    ensurePolished();
    QCoreApplication::sendPostedEvents(statusBar(), QEvent::LayoutRequest);
    resize(twips(kClientWidth), twips(kClientHeight) + statusBar()->sizeHint().height());
}

Tarnwick::~Tarnwick()
{
    // Nothing the station does as it goes reaches a window half gone; the
    // grid lets go of the store's model before the station, and the store
    // with it, goes.
    station_->disconnect(this);
    delete DataGrid1;
    DataGrid1 = nullptr;
}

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

    Label1 = new InstructionLabel(client_);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setFont(songFont(10.5));
    Label1->setAutoFillBackground(true);
    QPalette labelPalette = Label1->palette();
    labelPalette.setColor(QPalette::Window, QColor(fromOleColor(0x00FFC0C0)));
    Label1->setPalette(labelPalette);
    place(Label1, 5160, 120, 5895, 1335);

    DataGrid1 = new DataGrid(client_);
    DataGrid1->setObjectName(QStringLiteral("DataGrid1"));
    DataGrid1->setFont(songFont(9));
    DataGrid1->horizontalHeader()->setFont(songFont(9));
    QPalette gridPalette = DataGrid1->palette();
    gridPalette.setColor(QPalette::Base, QColor(fromOleColor(0x0080FF80)));
    DataGrid1->setPalette(gridPalette);
    layoutGrid();
    connect(DataGrid1, &DataGrid::copyTooLarge, this, [this](std::int64_t rows) {
        statusBar()->showMessage(tr("%1 rows are too many to copy; use the export button for them.").arg(rows), 10000);
    });
    connect(DataGrid1, &DataGrid::copied, this, [this](std::int64_t rows) {
        statusBar()->showMessage(tr("%n row(s) copied.", nullptr, pluralCount(rows)), 3000);
    });

    setTabOrder(list232, cmdProductDel);
    setTabOrder(cmdProductDel, cmdExport);
    setTabOrder(cmdExport, DataGrid1);

    statusLine = new StatusPanel(this);
    statusLine->setObjectName(QStringLiteral("statusLine"));
    statusBar()->addWidget(statusLine, 1);
    connect(statusLine, &StatusPanel::acknowledged, station_.get(), &Station::acknowledgeNotices);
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
        station_->openStore();
        DataGrid1->setDataSource(&station_->store());
        // New rows in the grid and the new counts on the line in one paint.
        connect(DataGrid1->model(), &QAbstractItemModel::rowsInserted, this, [this] {
            if (station_->statusPending())
                station_->announceStatus();
        });
        DataGrid1->recordModel()->setForegroundRule([](int column, const QVariant& value) {
            return column == kResultField && isFailVerdict(value) ? QVariant(kFailText) : QVariant();
        });
        DataGrid1->Refresh();
    } catch (const ControlError& e) {
        showMessage(storeWarningTitle(), storeWarningText(station_->storePath(), e.message()), true);
        station_->announceStatus();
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
        station_->openPortAtStart(list232->currentIndex());
    } catch (const ControlError&) {
        showPortWarning();
        station_->announceStatus();
        return;
    }

    try {
        HideFirstColumn(*DataGrid1);
    } catch (const ControlError& e) {
        showMessage(storeWarningTitle(), storeWarningText(station_->storePath(), e.message()), true);
    }
    station_->announceStatus();
}

void Tarnwick::list232_Click()
{
    try {
        station_->pickPort(list232->currentIndex());
    } catch (const ControlError&) {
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
    list232->setEnabled(false);
    cmdProductDel->setEnabled(false);
    cmdExport->setEnabled(false);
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
        station_->deleteAllRecords();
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
    station_->announceStatus();
}

void Tarnwick::cmdExport_Click()
{
    if (exportJob()->isRunning())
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
    const QString programDirectory = station_->programDirectory();
    guardStoreFiles(*dialog, station_->storePath(), exportDialogIcons_);
    dialog->setDirectory(programDirectory);
    dialog->selectFile(QDir(programDirectory).filePath(QStringLiteral("record.xlsx")));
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
    if (!station_->startExport(path, range))
        return;
    spreadsheet::ExportJob* job = exportJob();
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
    connect(progress, &QProgressDialog::canceled, job, &spreadsheet::ExportJob::cancel);
    connect(job, &spreadsheet::ExportJob::progress, progress,
            [progress](quint64 done, quint64 total) { progress->setValue(total > 0 ? int(done * 100 / total) : 0); });
    connect(
        job, &spreadsheet::ExportJob::finished, this,
        [this, job, progress](bool ok, const QString& message, quint64) {
            progress->disconnect();
            progress->close();
            progress->deleteLater();
            cmdExport->setEnabled(true);
            if (job->result().status == spreadsheet::ExportResult::Status::Cancelled)
                return;
            // Said with what was written, where the operator looks for what the file holds.
            const std::uint64_t leftOut = job->result().leftOut;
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

void Tarnwick::showPortTooltips()
{
    for (int i = 0; i < list232->count(); ++i)
        list232->setItemData(i, station_->portWatch().tooltip(portNumberForListIndex(i)), Qt::ToolTipRole);
}

void Tarnwick::showStatus()
{
    StatusInfo info;
    static_cast<StationStatus&>(info) = station_->status();
    const int index = list232->currentIndex();
    if (index >= 0) {
        info.portName = list232->itemText(index);
        const int port = portNumberForListIndex(index);
        info.device = station_->portWatch().device(port);
        info.portDescription = station_->portWatch().description(port);
    }
    statusLine->setSections(statusSections(info));
    if (deleteQuestion_) {
        const QString question = deleteQuestionText();
        if (deleteQuestion_->text() != question)
            deleteQuestion_->setText(question);
    }
}

} // namespace tarnwick
