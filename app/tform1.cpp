#include "tform1.h"

#include "app/application.h"
#include "app/tform2.h"
#include "core/buildsettings.h"
#include "core/errors.h"
#include "core/paths.h"
#include "device/devicecommands.h"
#include "device/i2ctable.h"
#include "firmware/cipher.h"
#include "firmware/oemconfig.h"
#include "firmware/personalize.h"
#include "jobs/cpldupdate.h"
#include "jobs/cpuupdate.h"
#include "jobs/localimage.h"
#include "jobs/localsettings.h"
#include "jobs/oemid.h"
#include "jobs/patchtexts.h"
#include "jobs/productionstation.h"
#include "jobs/startup.h"
#include "monitor/flashprogram.h"
#include "monitor/monitorchannel.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QHash>
#include <QDateTime>
#include <QEventLoop>
#include <QThread>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <utility>

TForm1 *Form1 = nullptr;

namespace {

// Carriage returns from the device or from files would otherwise add empty lines.
QString normalizedLines(const QString &text)
{
    QString t = text;
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    t.replace(u'\r', u'\n');
    return t;
}

} // namespace

// ---------------------------------------------------------------------------

// What the start-up sequence does to the window.
class TForm1::StartupAdapter : public StartupWindow {
public:
    explicit StartupAdapter(TForm1 &form) : f(form) {}

    void showOemDialog() override
    {
        if (Form2) Form2->exec();
    }
    // The command queue exists from the window's creation on.
    void createCmdList() override {}
    void applyParams(const DescriptorParams &params) override { f.setDescriptorParams(params); }
    void applyOption(const QString &key, int value) override
    {
        const QHash<QString, TRadioGroup *> groups{{QStringLiteral("Prescaler"), f.Prescaler},
                                                   {QStringLiteral("WordLength"), f.WordLength},
                                                   {QStringLiteral("StreamFormat"), f.StreamFormat},
                                                   {QStringLiteral("Pin1Map"), f.Pin1Map},
                                                   {QStringLiteral("Pin11Map"), f.Pin11Map}};
        const QHash<QString, QCheckBox *> boxes{{QStringLiteral("SlaveMode"), f.SlaveModeChk1},
                                                {QStringLiteral("PCMSwap"), f.PCMSwapChk1},
                                                {QStringLiteral("DSDSwap"), f.DSDSwapChk1},
                                                {QStringLiteral("StartupDelay"), f.StartupDelayChk1},
                                                {QStringLiteral("EnableFunctions"), f.EnableF0F1F2F3Chk1}};
        if (TRadioGroup *g = groups.value(key)) g->setItemIndex(value);
        else if (QCheckBox *b = boxes.value(key)) b->setChecked(value != 0);
    }
    void setOemDisplay(const QString &oemId) override { f.oemid->setText(oemId); }
    void setDeviceIdentity(const QString &identity) override { f.vpi2cEdit->setText(identity); }
    void startupReady() override {}
    void reportProblem(const QString &message) override { f.PrintLog(message); }

private:
    TForm1 &f;
};

// What the CPU and CPLD updates do to the window.
class TForm1::UpdateAdapter : public CpuUpdateHost {
public:
    explicit UpdateAdapter(TForm1 &form) : f(form) {}

    LogSink &log() override { return f; }
    void runBlocking(const std::function<void()> &step) override { f.runBusy(step); }
    void showProgrammingPage() override { f.PageControl1->setCurrentIndex(0); }
    bool connectMonitor() override
    {
        return f.m_channel->ConnectMonitor([this](const std::function<void()> &search) { f.runBusy(search); });
    }
    void programFlash(const QByteArray &image) override { f.m_channel->ProgramFlash(image); }
    bool monitorOpen() const override { return f.m_channel->isOpen(); }
    QString cpldText() const override { return f.ComboBox2->currentText(); }
    void saveParameters() override { f.SaveParameters(); }
    bool chooseSaveFile(QString &fileName) override
    {
        if (!f.SaveDialog1->Execute()) return false;
        fileName = f.SaveDialog1->FileName;
        return true;
    }
    QString cpuText() const override { return f.ComboBox1->currentText(); }
    void selectFirstCpuWhenNoneSelected() override
    {
        // The description memo is not refreshed by this.
        if (f.ComboBox1->count() > 0 && f.ComboBox1->currentText().isEmpty()) f.ComboBox1->setCurrentIndex(0);
    }
    QString oemDisplay() const override { return f.oemid->text(); }
    QString firmwareName() const override { return f.firmwarename->text(); }
    void setFirmwareName(const QString &name) override { f.firmwarename->setText(name); }
    PatchTexts patchTexts() const override { return PatchTextsOf(f.descriptorParams()); }
    QByteArray fpgaBitmap() const override { return f.BitmapSource; }
    void saveFlash(const QString &fileName, const QByteArray &image) override { SaveFlash(fileName, image); }

private:
    TForm1 &f;
};

// ---------------------------------------------------------------------------

TForm1::TForm1(QWidget *parent) : QMainWindow(parent)
{
    buildWindow();

    m_channel = std::make_unique<MonitorChannel>(this);
    m_channel->setPacingTimer(Timer1);
    m_channel->setProgrammingModeSource([] { return LocalSettings(g_path).readProgrammingMode(); });
    connect(m_channel.get(), &MonitorChannel::progressMaximumChanged, ProgressBar1, &QProgressBar::setMaximum);
    connect(m_channel.get(), &MonitorChannel::progressValueChanged, ProgressBar1, &QProgressBar::setValue);
    // The CPLD instruction follows the end-of-run lines of its own run only.
    connect(m_channel.get(), &MonitorChannel::progressMaximumChanged, this, [this] { m_pendingCpldNote.clear(); });
    connect(m_channel.get(), &MonitorChannel::runFinished, this, [this](bool ok) {
        const QString note = std::exchange(m_pendingCpldNote, QString());
        if (ok && !note.isEmpty()) PrintLog(note);
    });
    m_update = std::make_unique<UpdateAdapter>(*this);
    m_startupWindow = std::make_unique<StartupAdapter>(*this);
    m_startup = std::make_unique<StartupSequence>(g_path, *m_startupWindow, [this](const QString &oemText) {
        OEM_TEXT = oemText;
        return Read_OEMConfig();
    });

    connectHandlers();
    Timer2->start();
    FormCreate();
}

TForm1::~TForm1()
{
    // The runs of a station and the channel (which paces with Timer1, owned
    // by the window) end before the widgets they report to.
    m_station.reset();
    m_channel.reset();
}

void TForm1::bindClick(QAbstractButton *button, void (TForm1::*handler)())
{
    connect(button, &QAbstractButton::clicked, this, [this, handler] { RunReported([&] { (this->*handler)(); }); });
}

void TForm1::connectHandlers()
{
    auto run = [this](void (TForm1::*handler)()) {
        return [this, handler] { RunReported([&] { (this->*handler)(); }); };
    };
    connect(NetGradient1, &TGradientPanel::clicked, this, run(&TForm1::NetGradient1Click));
    bindClick(SpeedButton1, &TForm1::SpeedButton1Click);
    vpi2cEdit->installEventFilter(this);

    CmdLine1->installEventFilter(this);
    connect(CmdLine1, &QLineEdit::textChanged, this, run(&TForm1::CmdLine1Change));
    connect(ComboBox2, &QComboBox::activated, this, run(&TForm1::ComboBox2Select));
    bindClick(Lattice, &TForm1::LatticeClick);
    bindClick(Button5, &TForm1::Button5Click);
    bindClick(Button8, &TForm1::Button8Click);
    connect(ComboBox1, &QComboBox::activated, this, run(&TForm1::ComboBox1Select));
    bindClick(Button9, &TForm1::Button9Click);
    bindClick(Button1, &TForm1::Button1Click);
    bindClick(LoadBtn, &TForm1::LoadBtnClick);

    connect(ListBox1, &QListWidget::itemSelectionChanged, this, run(&TForm1::ListBox1SelectionChange));
    ListView1->installEventFilter(this);
    connect(ListView1->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection &selected, const QItemSelection &deselected) {
                RunReported([&] {
                    // One call per row concerned, as the row's selection changed.
                    for (const QModelIndex &i : deselected.indexes())
                        if (i.column() == 0)
                            if (QTreeWidgetItem *item = ListView1->itemFromIndex(i)) ListView1SelectItem(item, false);
                    for (const QModelIndex &i : selected.indexes())
                        if (i.column() == 0)
                            if (QTreeWidgetItem *item = ListView1->itemFromIndex(i)) ListView1SelectItem(item, true);
                });
            });
    connect(ListView1, &QTreeWidget::itemChanged, this, run(&TForm1::ListView1Change));
    bindClick(AddI2C, &TForm1::AddI2CClick);
    bindClick(DelI2C, &TForm1::DelI2CClick);
    bindClick(TestBtn, &TForm1::TestBtnClick);
    bindClick(Button2, &TForm1::Button2Click);

    TabSheet3->installEventFilter(this);
    bindClick(Apply, &TForm1::ApplyClick);
    bindClick(Button4, &TForm1::Button4Click);
    Label21->installEventFilter(this);
    bindClick(Button6, &TForm1::Button6Click);
    bindClick(Button3, &TForm1::Button1Click);

    connect(Prescaler, &TRadioGroup::clicked, this, run(&TForm1::PrescalerClick));
    connect(PCMSwapChk1, &QCheckBox::toggled, this, run(&TForm1::PCMSwapChkChange));
    bindClick(Button7, &TForm1::Button2Click);

    {
        const LocalSettings::StationSettings station = LocalSettings(g_path).readStationSettings();
        m_stationBox->setChecked(station.watch);
        m_recordEdit->setText(station.report);
    }
    connect(m_stationBox, &QCheckBox::toggled, this, [this](bool on) {
        RunReported([&] {
            if (!on && m_station) m_station->stop();
            storeStationSettings();
        });
    });
    connect(m_recordEdit, &QLineEdit::editingFinished, this, [this] { RunReported([&] { storeStationSettings(); }); });
    connect(m_recordButton, &QPushButton::clicked, this, [this] {
        RunReported([&] {
            // Appending to an existing record is the point: no overwrite question.
            const QString file = QFileDialog::getSaveFileName(this, QStringLiteral("Production record"),
                                                              m_recordEdit->text(), QString(), nullptr,
                                                              QFileDialog::DontConfirmOverwrite);
            if (file.isEmpty()) return;
            m_recordEdit->setText(file);
            storeStationSettings();
        });
    });

    connect(Timer1, &QTimer::timeout, this, run(&TForm1::Timer1Timer));
    connect(Timer2, &QTimer::timeout, this, run(&TForm1::Timer2Timer));
    connect(Timer3, &QTimer::timeout, this, run(&TForm1::Timer3Timer));
}

bool TForm1::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        // Only a press on the free part of the page counts; presses that a child
        // control leaves unhandled reach the page too and are skipped here.
        if (watched == TabSheet3
            && !TabSheet3->childAt(static_cast<QMouseEvent *>(event)->position().toPoint()))
            RunReported([this] { TabSheet3MouseDown(); });
        break;
    case QEvent::MouseButtonRelease:
        if (watched == Label21) RunReported([this] { Label21Click(); });
        break;
    case QEvent::FocusOut: {
        // Leaving the field for another control, not switching to another window.
        const auto reason = static_cast<QFocusEvent *>(event)->reason();
        if (watched == vpi2cEdit && reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
            RunReported([this] { SpeedButton1Click(); });
        break;
    }
    case QEvent::KeyPress:
        if (watched == CmdLine1 || watched == ListView1) {
            auto *ke = static_cast<QKeyEvent *>(event);
            int key = ke->key();
            bool failed = true;
            RunReported([&] {
                if (watched == CmdLine1)
                    CmdLine1KeyDown(key, ke->modifiers());
                else
                    ListView1KeyDown(key, ke->modifiers());
                failed = false;
            });
            // A handler that clears the key has consumed it.
            if (failed || key == 0) return true;
        }
        break;
    default:
        break;
    }
    return QMainWindow::eventFilter(watched, event);
}

void TForm1::closeEvent(QCloseEvent *event)
{
    RunReported([this] { FormClose(); });
    event->accept();
}

QMenu *TForm1::createLogMenu(const QPoint &pos)
{
    QMenu *menu = Memo1->createStandardContextMenu(pos);
    menu->addSeparator();
    QAction *save = menu->addAction(QStringLiteral("Save log..."));
    save->setObjectName(QStringLiteral("SaveLogAction"));
    connect(save, &QAction::triggered, this, [this] { RunReported([this] { SaveLogClick(); }); });
    return menu;
}

void TForm1::SaveLogClick()
{
    if (!SaveLogDialog->Execute()) return;
    SaveLogText(SaveLogDialog->FileName, Memo1->toPlainText());
}

void TForm1::printLog(const QString &text)
{
    Memo1->appendPlainText(LogTimeStamp(QDateTime::currentDateTime(), QLocale::system()) + normalizedLines(text));
    boundLog();
}

void TForm1::appendRaw(const QString &text)
{
    Memo1->appendPlainText(normalizedLines(text));
    boundLog();
}

void TForm1::boundLog()
{
    QTextDocument *doc = Memo1->document();
    if (doc->blockCount() <= kLogMaxLines) return;
    // Down to a chunk below the bound, so that trimming is not done on every
    // line; an earlier notice, the first line, goes with the oldest lines.
    const int remove = doc->blockCount() - (kLogMaxLines - kLogTrimLines) + 1;
    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::Start);
    cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, remove);
    cursor.removeSelectedText();
    cursor.movePosition(QTextCursor::Start);
    cursor.insertText(LogTrimmedNotice() + u'\n');
}

void TForm1::ListBox1DrawItem(QPainter *painter, const QStyleOptionViewItem &option, const QString &text)
{
    const bool selected = option.state & QStyle::State_Selected;
    painter->save();
    painter->fillRect(option.rect, option.palette.brush(selected ? QPalette::Highlight : QPalette::Base));
    painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    painter->setFont(option.font);
    painter->drawText(option.rect.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignTop, text);
    painter->restore();
}

// ---------------------------------------------------------------------------

void TForm1::FormCreate()
{
    SaveOnly = false;
    BitmapSource = QByteArray();
}

void TForm1::FormClose()
{
    BitmapSource = QByteArray();
}

void TForm1::NetGradient1Click() {}

void TForm1::SpeedButton1Click()
{
    // Before the start-up sequence has shown the stored identifier, the fields
    // hold nothing of the user's: storing them would wipe the stored identity.
    if (!m_startup->identityRestored()) return;
    StoreIdentity(g_path, oemid->text(), vpi2cEdit->text());
}

void TForm1::CmdLine1KeyDown(int &Key, Qt::KeyboardModifiers)
{
    if (Key == Qt::Key_Return || Key == Qt::Key_Enter) m_channel->sendConsoleText(CmdLine1->text());
}

void TForm1::CmdLine1Change() {}

void TForm1::ComboBox2Select()
{
    Memo3->clear();
    Memo3->appendPlainText(OEM_INI.description(ComboBox2->currentText()));
}

void TForm1::LatticeClick()
{
    if (!OpenDialog1->Execute()) return;
    LoadFpgaBitmap(OpenDialog1->FileName, BitmapSource, *this);
}

bool TForm1::stationWanted()
{
    if (!m_stationBox->isChecked()) return false;
    // The firmware is fetched only for a station that can start.
    if (m_station)
        throw CalderError(QStringLiteral("Modules are already being programmed as they are plugged in: untick "
                                         "\"Program each module as it is plugged in\" to stop first."));
    CheckRecordFile(m_recordEdit->text().trimmed());
    return true;
}

void TForm1::storeStationSettings()
{
    LocalSettings(g_path).writeStationSettings({m_stationBox->isChecked(), m_recordEdit->text().trimmed()});
}

void TForm1::startStation(StationFirmware firmware)
{
    firmware.oemId = oemid->text();
    firmware.mode = LocalSettings(g_path).readProgrammingMode();
    ProductionStation::Options options;
    options.reportFile = m_recordEdit->text().trimmed();
    m_station = std::make_unique<ProductionStation>(this, std::move(firmware), options);
    m_stationCounts->setText(QStringLiteral("Programmed: 0   Failed: 0"));
    m_stationResult->clear();
    connect(m_station.get(), &ProductionStation::moduleFinished, this, &TForm1::showStationRun);
    connect(m_station.get(), &ProductionStation::finished, this, [this] {
        for (const QString &line : m_station->tally().summaryLines()) PrintLog(line);
        if (!m_station->recordError().isEmpty()) m_stationBox->setChecked(false);
        m_station.release()->deleteLater();
    });
    m_station->start();
}

void TForm1::showStationRun(const ModuleRun &run)
{
    const StationTally &tally = m_station->tally();
    m_stationCounts->setText(QStringLiteral("Programmed: %1   Failed: %2").arg(tally.programmed).arg(tally.failed));
    QString text = run.ok ? QStringLiteral("%1: programmed").arg(run.port)
                          : QStringLiteral("%1: FAILED: %2").arg(run.port, run.cause);
    if (!m_station->recordError().isEmpty()) text += QStringLiteral(" (not recorded)");
    const bool good = run.ok && m_station->recordError().isEmpty();
    m_stationResult->setStyleSheet(good ? QStringLiteral("color: #1a7f37;") : QStringLiteral("color: #c62828;"));
    m_stationResult->setText(text);
    m_stationResult->setToolTip(text);
}

void TForm1::Button5Click()
{
    if (stationWanted()) {
        StationFirmware firmware;
        CpldOutcome outcome;
        if (PrepareCpldFirmware(*m_update, firmware, outcome)) startStation(std::move(firmware));
        return;
    }
    const CpldOutcome outcome = RunCpldUpdate(*m_update);
    if (outcome.result == UpdateResult::Queued) m_pendingCpldNote = outcome.description;
}

void TForm1::Button8Click()
{
    SaveOnly = true;
    // Back to ordinary programming however the run ends.
    struct Reset {
        bool &flag;
        ~Reset() { flag = false; }
    } reset{SaveOnly};
    Button1Click();
}

void TForm1::ComboBox1Select()
{
    Memo2->clear();
    Memo2->appendPlainText(OEM_INI.description(ComboBox1->currentText()));
}

void TForm1::Button9Click()
{
    Label4->clear();
    Label14->clear();
    const DeviceOutcome outcome = EraseDevice(vpi2cEdit->text());
    // The field keeps the identity that answered; leaving the field stores it.
    if (outcome.kind != DeviceOutcome::NotFound) vpi2cEdit->setText(outcome.identity);
    if (!outcome.note.isEmpty()) PrintLog(outcome.note);
    // The log is what the user sees on this page.
    showDeviceStatus(outcome, true);
}

void TForm1::Button1Click()
{
    if (!SaveOnly && stationWanted()) {
        StationFirmware firmware;
        UpdateOutcome outcome;
        if (PrepareCpuFirmware(*m_update, firmware, outcome)) startStation(std::move(firmware));
        return;
    }
    RunCpuUpdate(*m_update, SaveOnly);
}

void TForm1::LoadBtnClick()
{
    if (!OpenDialog1->Execute()) return;
    LoadLocalImage(*m_channel, OpenDialog1->FileName);
}

void TForm1::ListBox1SelectionChange()
{
    Label4->clear();
    // With the event deselected (Ctrl+click) nothing could be stored: the page
    // goes back to its state before any selection.
    const int event = selectedEventIndex();
    for (QWidget *w : {static_cast<QWidget *>(AddI2C), static_cast<QWidget *>(AddressEdit),
                       static_cast<QWidget *>(RegisterEdit), static_cast<QWidget *>(ValueEdit),
                       static_cast<QWidget *>(DescriptionEdit)})
        w->setEnabled(event >= 0);
    // The address stays: the writes to one chip are often entered for several events.
    RegisterEdit->clear();
    ValueEdit->clear();
    DescriptionEdit->clear();
    if (event >= 0) (AddressEdit->text().isEmpty() ? AddressEdit : RegisterEdit)->setFocus();

    // Rows going away are no user selection; they must not reach the edits.
    const QSignalBlocker blocker(ListView1->selectionModel());
    ListView1->clear();
    if (event < 0) return;
    for (const I2CCommandText &c : LocalSettings(g_path).readEvent(EventName(event)))
        new QTreeWidgetItem(ListView1, {c.address, c.reg, c.value, c.description});
}

void TForm1::ListView1KeyDown(int &Key, Qt::KeyboardModifiers)
{
    if (Key == Qt::Key_Delete) DelI2CClick();
}

void TForm1::ListView1SelectItem(QTreeWidgetItem *Item, bool)
{
    AddressEdit->setText(Item->text(0));
    RegisterEdit->setText(Item->text(1));
    ValueEdit->setText(Item->text(2));
    DelI2C->setEnabled(true);
}

void TForm1::ListView1Change() {}

void TForm1::AddI2CClick()
{
    const I2CCommandText c =
        MakeI2CCommand(AddressEdit->text(), RegisterEdit->text(), ValueEdit->text(), DescriptionEdit->text());
    // The device has room for a fixed number of commands per event; more would be lost.
    const int event = selectedEventIndex();
    // A row without an event would be shown but never stored.
    if (event < 0) return;
    const QString refusal = AddRefusal(event, ListView1->topLevelItemCount());
    if (!refusal.isEmpty()) {
        Label4->setText(refusal);
        return;
    }
    new QTreeWidgetItem(ListView1, {c.address, c.reg, c.value, c.description});
    UpdateIni();
}

void TForm1::DelI2CClick()
{
    DelI2C->setEnabled(!ListView1->selectedItems().isEmpty());
    {
        const QSignalBlocker blocker(ListView1->selectionModel());
        for (int i = 0; i < ListView1->topLevelItemCount();) {
            if (ListView1->topLevelItem(i)->isSelected()) delete ListView1->takeTopLevelItem(i);
            else ++i;
        }
    }
    UpdateIni();
}

void TForm1::TestBtnClick()
{
    Button2Click();
    const DeviceOutcome outcome = SendTestCommand(vpi2cEdit->text(), selectedEventIndex());
    if (outcome.kind == DeviceOutcome::NotFound) {
        // Only the page's own line; the write's timer clears it.
        Label4->setText(outcome.status);
        return;
    }
    if (!outcome.ok()) showDeviceStatus(outcome);
}

void TForm1::Button2Click()
{
    Label4->clear();
    Label14->clear();
    const DeviceOutcome outcome =
        WriteFlash(vpi2cEdit->text(), [this](std::span<uint8_t, USER_OPTIONS_IMAGE_SIZE> image) {
            CollectI2CActions(image);
            CollectUserOptions(image);
        });
    showDeviceStatus(outcome);
}

void TForm1::TabSheet3MouseDown()
{
    if (!AccessWordMatches(VidEdit->text(), CurrentBuildSettings().accessWord)) return;
    KeyInput->show();
    Apply->show();
    Button4->show();
}

void TForm1::ApplyClick()
{
    if (!OpenDialog1->Execute()) return;
    // A failure raises "File IO error", which the error report shows.
    EncryptFile(OpenDialog1->FileName, KeyInput->text());
}

void TForm1::Button4Click()
{
    if (!OpenDialog1->Execute()) return;
    if (stationWanted()) {
        startStation({ReadImageFile(OpenDialog1->FileName), QString(), QFileInfo(OpenDialog1->FileName).fileName(), {}});
        return;
    }
    FlashLocalImage(*m_channel, OpenDialog1->FileName);
}

void TForm1::Label21Click() {}

void TForm1::Button6Click()
{
    for (QLineEdit *e : {DevNameEdit, ManufacturerEdit, VidEdit, PIDEdit, FeedBackEdit, FeedBackEdit2, FeedBackEdit1,
                         DevNameEdit1, ManufacturerEdit1, VidEdit1, PIDEdit1})
        e->clear();
    SaveParameters();
}

void TForm1::PrescalerClick() {}
void TForm1::PCMSwapChkChange() {}

void TForm1::Timer1Timer()
{
    m_channel->Timer1Timer();
}

void TForm1::Timer2Timer()
{
    // The start-up sequence runs once.
    Timer2->stop();
    m_startup->run();
}

void TForm1::Timer3Timer()
{
    Timer3->stop();
    Label4->clear();
    Label14->clear();
}

void TForm1::startTimer3()
{
    // A running timer keeps its first deadline.
    if (!Timer3->isActive()) Timer3->start();
}

void TForm1::showDeviceStatus(const DeviceOutcome &outcome, bool alwaysLog)
{
    Label4->setText(outcome.status);
    Label14->setText(outcome.status);
    startTimer3();
    // A failure the short line cannot hold in full goes to the log as well.
    if (alwaysLog || (!outcome.ok() && outcome.status != QLatin1String(kStatusNotFound))) PrintLog(outcome.status);
}

// ---------------------------------------------------------------------------

const QList<QByteArray> &TForm1::CmdList() const
{
    return m_channel->cmdList();
}

bool TForm1::Read_OEMConfig()
{
    OemConfig config;
    bool fetched = false;
    const QString fileName = OEM_TEXT;
    runBusy([&] { fetched = FetchOemConfig(fileName, config); });
    if (!fetched) return false;
    OEM_INI = std::move(config);
    const OemView v = OemViewOf(OEM_INI);
    ComboBox1->clear();
    ComboBox1->addItems(v.cpuList);
    ComboBox2->clear();
    ComboBox2->addItems(v.cpldList);
    Button8->setVisible(v.flatCpu);
    ComboBox1->setCurrentIndex(v.cpuList.isEmpty() ? -1 : 0);
    ComboBox1Select();
    ComboBox2->setCurrentIndex(v.cpldList.isEmpty() ? -1 : 0);
    ComboBox2Select();
    Button5->setVisible(v.cpldOn);
    Label16->setVisible(v.cpldOn);
    ComboBox2->setVisible(v.cpldOn);
    PageControl1->setTabVisible(3, v.bitsOn);
    PageControl1->setTabVisible(2, v.i2cOn);
    PageControl1->setTabVisible(1, v.parmsOn);
    PageControl1->update();
    return true;
}

void TForm1::SaveParameters()
{
    if (!m_startup->ready()) return;
    ::SaveParameters(g_path, descriptorParams());
}

// Each descriptor field and the edit that holds it.
std::array<std::pair<QString DescriptorParams::*, QLineEdit *>, 11> TForm1::descriptorFields() const
{
    return {{{&DescriptorParams::DevNameEdit, DevNameEdit},
             {&DescriptorParams::ManufacturerEdit, ManufacturerEdit},
             {&DescriptorParams::VidEdit, VidEdit},
             {&DescriptorParams::PIDEdit, PIDEdit},
             {&DescriptorParams::FeedBackEdit, FeedBackEdit},
             {&DescriptorParams::FeedBackEdit1, FeedBackEdit1},
             {&DescriptorParams::FeedBackEdit2, FeedBackEdit2},
             {&DescriptorParams::DevNameEdit1, DevNameEdit1},
             {&DescriptorParams::ManufacturerEdit1, ManufacturerEdit1},
             {&DescriptorParams::VidEdit1, VidEdit1},
             {&DescriptorParams::PIDEdit1, PIDEdit1}}};
}

DescriptorParams TForm1::descriptorParams() const
{
    DescriptorParams p;
    for (const auto &[field, edit] : descriptorFields()) p.*field = edit->text();
    return p;
}

void TForm1::setDescriptorParams(const DescriptorParams &p)
{
    for (const auto &[field, edit] : descriptorFields()) {
        // A stored value longer than the field's input limit is shown whole, so
        // that the next store does not write it back cut.
        if ((p.*field).size() > edit->maxLength()) edit->setMaxLength(int((p.*field).size()));
        edit->setText(p.*field);
    }
}

UserOptions TForm1::userOptions() const
{
    UserOptions o;
    o.prescaler = Prescaler->itemIndex();
    o.wordLength = WordLength->itemIndex();
    o.streamFormat = StreamFormat->itemIndex();
    o.pin1Map = Pin1Map->itemIndex();
    o.pin11Map = Pin11Map->itemIndex();
    o.slaveMode = SlaveModeChk1->isChecked();
    o.pcmSwap = PCMSwapChk1->isChecked();
    o.dsdSwap = DSDSwapChk1->isChecked();
    o.startupDelay = StartupDelayChk1->isChecked();
    o.enableFunctions = EnableF0F1F2F3Chk1->isChecked();
    o.bitOffset = Edit1->text();
    return o;
}

void TForm1::CollectUserOptions(std::span<uint8_t, USER_OPTIONS_IMAGE_SIZE> image) const
{
    ::CollectUserOptions(userOptions(), image);
}

int TForm1::selectedEventIndex() const
{
    const QListWidgetItem *event = ListBox1->currentItem();
    return event && event->isSelected() ? ListBox1->row(event) : -1;
}

void TForm1::CollectI2CActions(std::span<uint8_t, USER_OPTIONS_IMAGE_SIZE> buffer) const
{
    ::CollectI2CActions(LocalSettings(g_path), buffer);
}

void TForm1::UpdateIni()
{
    const int event = selectedEventIndex();
    if (event < 0) return;
    QList<I2CCommandText> rows;
    for (int i = 0; i < ListView1->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *row = ListView1->topLevelItem(i);
        rows.append({row->text(0), row->text(1), row->text(2), row->text(3)});
    }
    LocalSettings(g_path).updateIni(ListBox1->item(event)->text(), rows, userOptions(), vpi2cEdit->text());
}

QList<QWidget *> TForm1::operationControls() const
{
    return {Button1, Button3, Button8, Button5, Lattice, Button9, LoadBtn, Button4, Apply, TestBtn, Button2,
            Button7, Button6, AddI2C, DelI2C, SpeedButton1, CmdLine1, ComboBox1, ComboBox2, HighSpeedPanel,
            FullSpeedPanel};
}

void TForm1::runBusy(const std::function<void()> &step)
{
    // The outermost step owns the window's busy state.
    QList<QWidget *> disabled;
    const bool outermost = m_busyDepth++ == 0;
    if (outermost) {
        for (QWidget *w : operationControls())
            if (w->isEnabled()) {
                w->setEnabled(false);
                disabled << w;
            }
        QApplication::setOverrideCursor(Qt::BusyCursor);
        ProgressBar1->setRange(0, 0);
    }

    std::exception_ptr error;
    std::unique_ptr<QThread> worker(QThread::create([&step, &error] {
        try {
            step();
        } catch (...) {
            error = std::current_exception();
        }
    }));
    QEventLoop loop;
    connect(worker.get(), &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    worker->start();
    loop.exec();
    // The loop also ends when the application quits; the step still owns its data.
    worker->wait();

    if (outermost) {
        ProgressBar1->setRange(0, m_channel->progressMaximum());
        ProgressBar1->setValue(m_channel->progressValue());
        QApplication::restoreOverrideCursor();
        for (QWidget *w : disabled) w->setEnabled(true);
    }
    --m_busyDepth;
    if (error) std::rethrow_exception(error);
}
