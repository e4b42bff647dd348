// The main window's look: the caption panel, the four pages and their
// controls with the names and places the handlers use.
#include "mainwindow.h"

#include "app/widgets.h"
#include "core/buildsettings.h"
#include "app/i2cpage.h"
#include "app/logpane.h"
#include "app/stationstrip.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

static void initCalderResources()
{
    Q_INIT_RESOURCE(calder);
}

namespace {

const QColor kWindowTextColor(0x00, 0x40, 0x80);

} // namespace

void MainWindow::buildWindow()
{
    initCalderResources();
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QStringLiteral("Calder 1.18_lat"));
    setWindowIcon(QIcon(QStringLiteral(":/calder.png")));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFont(ArialFont(13));
    QPalette pal = palette();
    SetEnabledColor(pal, QPalette::WindowText, kWindowTextColor);
    SetEnabledColor(pal, QPalette::Text, kWindowTextColor);
    setPalette(pal);
    setFixedSize(571, 602);
    move(305, 184);

    auto *central = new QWidget(this);
    setCentralWidget(central);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildCaptionPanel(central);
    layout->addWidget(m_captionPanel);

    m_pages = Named(new QTabWidget(central), "pages");
    QFont tabFont = ArialFont(13, true);
    m_pages->tabBar()->setFont(tabFont);
    auto *pageFrame = new QVBoxLayout;
    pageFrame->setContentsMargins(4, 4, 4, 4);
    pageFrame->addWidget(m_pages);
    layout->addLayout(pageFrame, 1);

    buildProgrammingPage();
    buildI2cPage();
    buildAdvancedPage();
    buildConfigBitsPage();
    for (int i = 0; i < m_pages->count(); ++i) m_pages->tabBar()->setTabTextColor(i, Qt::blue);
    m_pages->setTabVisible(m_pages->indexOf(m_i2cPage), false);
    m_pages->setTabVisible(m_pages->indexOf(m_configBitsPage), false);
    m_pages->setCurrentWidget(m_programmingPage);

    m_startupTimer = Named(new QTimer(this), "startupTimer");
    m_startupTimer->setInterval(500);
    m_statusTimer = Named(new QTimer(this), "statusTimer");
    m_statusTimer->setInterval(2000);
    m_openDialog = Named(new TFileDialog(TFileDialog::Open, this), "openDialog");
    m_saveDialog = Named(new TFileDialog(TFileDialog::Save, this), "saveDialog");
    m_saveLogDialog = Named(new TFileDialog(TFileDialog::Save, this), "saveLogDialog");
    m_saveLogDialog->Filter = QStringLiteral("Text files (*.txt);;All files (*)");
    m_saveLogDialog->SuggestedName = QStringLiteral("calder-log.txt");
    // The first focus: typing goes nowhere it is stored.
    m_cpuList->setFocus();
}

void MainWindow::buildCaptionPanel(QWidget *central)
{
    m_captionPanel = Named(new TGradientPanel(QStringLiteral("   Audio Device"), central), "captionPanel");
    m_captionPanel->setFixedHeight(34);

    m_oemIdDisplay = Named(new QLineEdit(m_captionPanel), "oemIdDisplay");
    m_oemIdDisplay->setReadOnly(true);
    // A display only: focus moving on from a disabled button must not land
    // here and show the identifier selected.
    m_oemIdDisplay->setFocusPolicy(Qt::NoFocus);
    m_oemIdDisplay->setAlignment(Qt::AlignCenter);
    m_oemIdDisplay->setFont(PixelFont(QStringLiteral("MS Sans Serif"), 15, true));
    QPalette op = m_oemIdDisplay->palette();
    op.setColor(QPalette::Base, QColor(0xC0, 0xC0, 0xC0));
    SetEnabledColor(op, QPalette::Text, Qt::black);
    m_oemIdDisplay->setPalette(op);
    m_oemIdDisplay->setGeometry(196, 5, 150, 24);

    m_deviceIdentityEdit = Named(new QLineEdit(m_captionPanel), "deviceIdentityEdit");
    m_deviceIdentityEdit->setValidator(new LowerCaseValidator(m_deviceIdentityEdit));
    m_deviceIdentityEdit->setMaxLength(17);
    m_deviceIdentityEdit->setAlignment(Qt::AlignCenter);
    m_deviceIdentityEdit->setFont(ArialFont(15));
    SetTextColor(m_deviceIdentityEdit, QPalette::Text, Qt::black);
    m_deviceIdentityEdit->setText(QStringLiteral("vid_16d0&pid_0e3b"));
    m_deviceIdentityEdit->setGeometry(356, 5, 180, 24);

    m_saveOemIdButton = Named(new QToolButton(m_captionPanel), "saveOemIdButton");
    m_saveOemIdButton->setToolTip(QStringLiteral("Save the OEM ID"));
    m_saveOemIdButton->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
    m_saveOemIdButton->setAutoRaise(true);
    m_saveOemIdButton->setGeometry(542, 5, 24, 24);
    m_saveOemIdButton->hide();
}

void MainWindow::buildProgrammingPage()
{
    m_programmingPage = Named(new QWidget, "programmingPage");
    m_pages->addTab(m_programmingPage, QStringLiteral("Firmware Programming"));
    auto *v = new QVBoxLayout(m_programmingPage);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    m_logView = new LogPane(m_programmingPage, [this] { onSaveLog(); });
    v->addWidget(m_logView, 1);

    m_consoleLine = Named(new QLineEdit(m_programmingPage), "consoleLine");
    m_consoleLine->hide();
    v->addWidget(m_consoleLine);

    m_programmingPanel = Named(new QWidget(m_programmingPage), "programmingPanel");
    m_programmingPanel->setFixedHeight(171);
    v->addWidget(m_programmingPanel);
    const int w = 551; // the page's inner width
    const QString firmwareHint = QStringLiteral("Select the firmware version to download");

    m_cpldHeading = MakeHeading(m_programmingPanel, "cpldHeading", QStringLiteral("  CPLD Firmware Selection  "), 4, 4);
    m_cpldList = Named(new QComboBox(m_programmingPanel), "cpldList");
    m_cpldList->setToolTip(firmwareHint);
    m_cpldList->setGeometry(4, 24, 253, 25);
    m_loadFpgaBitmapButton =
        MakeButton(m_programmingPanel, "loadFpgaBitmapButton", QStringLiteral("Lattice"), {263, 24, 86, 25});
    m_flashCpldButton =
        MakeButton(m_programmingPanel, "flashCpldButton", QStringLiteral("Flash CPLD"), {355, 24, 95, 25});
    m_flashCpldButton->setToolTip(QStringLiteral("Download the CPLD firmware"));
    m_saveAsButton = MakeButton(m_programmingPanel, "saveAsButton", QStringLiteral("Save As"), {456, 24, 95, 25});
    m_cpldDescription = Named(new QPlainTextEdit(m_programmingPanel), "cpldDescription");
    m_cpldDescription->setReadOnly(true);
    m_cpldDescription->setGeometry(4, 52, w - 4, 16);
    m_cpldDescription->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_cpldDescription->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_cpldDescription->document()->setDocumentMargin(0);
    m_cpldDescription->setFont(ArialFont(12));
    for (QWidget *hidden : {static_cast<QWidget *>(m_cpldHeading), static_cast<QWidget *>(m_cpldList),
                            static_cast<QWidget *>(m_loadFpgaBitmapButton), static_cast<QWidget *>(m_flashCpldButton),
                            static_cast<QWidget *>(m_saveAsButton), static_cast<QWidget *>(m_cpldDescription)})
        hidden->hide();

    m_cpuHeading = MakeHeading(m_programmingPanel, "cpuHeading", QStringLiteral("  CPU Firmware Selection  "), 4, 74);
    m_cpuList = Named(new QComboBox(m_programmingPanel), "cpuList");
    m_cpuList->setToolTip(firmwareHint);
    m_cpuList->setGeometry(4, 94, 253, 25);
    m_eraseButton = MakeButton(m_programmingPanel, "eraseButton", QStringLiteral("Erase"), {263, 94, 86, 25});
    m_flashCpuButton = MakeButton(m_programmingPanel, "flashCpuButton", QStringLiteral("Flash CPU"), {355, 94, 95, 25});
    m_flashCpuButton->setToolTip(QStringLiteral("Download the CPU firmware"));
    MakeBoldRed(m_flashCpuButton);
    m_loadImageButton = MakeButton(m_programmingPanel, "loadImageButton", QStringLiteral("Load"), {456, 94, 95, 25});
    m_loadImageButton->hide();
    m_cpuDescription = Named(new QPlainTextEdit(m_programmingPanel), "cpuDescription");
    m_cpuDescription->setReadOnly(true);
    m_cpuDescription->setGeometry(4, 122, w - 4, 28);
    m_cpuDescription->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_cpuDescription->hide();

    m_progressBar = Named(new QProgressBar(m_programmingPanel), "progressBar");
    m_progressBar->setGeometry(0, 153, w + 4, 18);
    m_progressBar->setRange(0, 100);
    m_progressBar->setValue(0);
    m_progressBar->setTextVisible(false);

    m_stationStrip = new StationStrip(m_programmingPage, *m_session, m_folder);
    v->addWidget(m_stationStrip);
}

void MainWindow::buildI2cPage()
{
    m_i2cPage = new I2cPage(m_pages, m_folder, [this] { return userOptions(); },
                            [this] { return m_deviceIdentityEdit->text(); });
    m_pages->addTab(m_i2cPage, QStringLiteral("I2C Actions Setup"));
}

void MainWindow::buildAdvancedPage()
{
    m_advancedPage = Named(new QWidget, "advancedPage");
    m_pages->addTab(m_advancedPage, QStringLiteral("Advanced"));
    QWidget *p = m_advancedPage;

    m_keyEdit = MakeEdit(p, "keyEdit", {8, 7, 230, 24});
    m_keyEdit->setEchoMode(QLineEdit::Password); // it holds the firmware passphrase
    m_keyEdit->setText(m_build.firmwarePassphrase);
    m_encryptButton = MakeButton(p, "encryptButton", QStringLiteral("Apply"), {244, 6, 80, 26});
    m_flashImageButton = MakeButton(p, "flashImageButton", QStringLiteral("Flash"), {330, 6, 80, 26});
    m_firmwareNameEdit = MakeEdit(p, "firmwareNameEdit", {416, 7, 135, 24});
    m_firmwareNameEdit->setText(QStringLiteral("index.html"));
    for (QWidget *w : {static_cast<QWidget *>(m_keyEdit), static_cast<QWidget *>(m_encryptButton),
                       static_cast<QWidget *>(m_flashImageButton), static_cast<QWidget *>(m_firmwareNameEdit)})
        w->hide();

    const int fw = 543; // frame width
    const int ew = fw - 32;
    const int half = (ew - 12) / 2;
    m_highSpeedPanel = Named(new TRoundPanel(QColor(0xA6, 0xCA, 0xF0), p), "highSpeedPanel");
    m_highSpeedPanel->setGeometry(8, 38, fw, 202);
    QWidget *hs = m_highSpeedPanel;
    MakeLabel(hs, QStringLiteral("Device Name  HIGH SPEED 2.0"), 16, 8);
    m_hsDeviceNameEdit = MakeEdit(hs, "hsDeviceNameEdit", {16, 26, ew, 24}, 64);
    MakeLabel(hs, QStringLiteral("Manufacturer"), 16, 56);
    m_hsManufacturerEdit = MakeEdit(hs, "hsManufacturerEdit", {16, 74, ew, 24}, 32);
    MakeLabel(hs, QStringLiteral("VID ( 0x16d0 )"), 16, 104);
    m_hsVidEdit = MakeEdit(hs, "hsVidEdit", {16, 122, half, 24});
    MakeLabel(hs, QStringLiteral("PID (0x0e3b)"), 28 + half, 104);
    m_hsPidEdit = MakeEdit(hs, "hsPidEdit", {28 + half, 122, half, 24});
    const int third = (ew - 24) / 3;
    MakeLabel(hs, QStringLiteral("Power"), 16, 152);
    m_powerEdit = MakeEdit(hs, "powerEdit", {16, 170, third - 26, 24});
    MakeLabel(hs, QStringLiteral("mA"), 16 + third - 22, 174);
    MakeLabel(hs, QStringLiteral("Feedback"), 28 + third, 152);
    m_feedbackEdit = MakeEdit(hs, "feedbackEdit", {28 + third, 170, third - 26, 24});
    MakeLabel(hs, QStringLiteral("ms"), 28 + 2 * third - 22, 174);
    MakeLabel(hs, QStringLiteral("bmAttribute"), 40 + 2 * third, 152);
    m_attributesEdit = MakeEdit(hs, "attributesEdit", {40 + 2 * third, 170, third, 24});

    m_fullSpeedPanel = Named(new TRoundPanel(QColor(0xCA, 0xEE, 0xFF), p), "fullSpeedPanel");
    m_fullSpeedPanel->setGeometry(8, 248, fw, 156);
    QWidget *fs = m_fullSpeedPanel;
    MakeLabel(fs, QStringLiteral("Device Name  FULL SPEED 1.0"), 16, 8);
    m_fsDeviceNameEdit = MakeEdit(fs, "fsDeviceNameEdit", {16, 26, ew, 24}, 64);
    MakeLabel(fs, QStringLiteral("Manufacturer"), 16, 56);
    m_fsManufacturerEdit = MakeEdit(fs, "fsManufacturerEdit", {16, 74, ew, 24}, 32);
    MakeLabel(fs, QStringLiteral("VID ( 0x16d0 )"), 16, 104);
    m_fsVidEdit = MakeEdit(fs, "fsVidEdit", {16, 122, half, 24});
    m_fsPidLabel = Named(MakeLabel(fs, QStringLiteral("PID (0x0e3c)"), 28 + half, 104), "fsPidLabel");
    m_fsPidEdit = MakeEdit(fs, "fsPidEdit", {28 + half, 122, half, 24});

    m_clearParamsButton = MakeButton(p, "clearParamsButton", QStringLiteral("Clear"), {8, 414, 100, 28});
    m_downloadFirmwareButton =
        MakeButton(p, "downloadFirmwareButton", QStringLiteral("Download Firmware"), {8 + fw - 160, 414, 160, 28});
    MakeBoldRed(m_downloadFirmwareButton);
    m_sandboxNote =
        Named(MakeLabel(p, QStringLiteral("This page works only with not \"sandbox\" OEMID"), 8, 456), "sandboxNote");
}

void MainWindow::buildConfigBitsPage()
{
    m_configBitsPage = Named(new QWidget, "configBitsPage");
    m_pages->addTab(m_configBitsPage, QStringLiteral("Configuration bits"));
    QWidget *p = m_configBitsPage;

    m_prescalerGroup =
        Named(new TRadioGroup(QStringLiteral("Prescaler"),
                              {QStringLiteral("MCLK /1"), QStringLiteral("MCLK /2"), QStringLiteral("MCLK /4")}, p),
              "prescalerGroup");
    m_prescalerGroup->setGeometry(8, 8, 260, 92);
    m_wordLengthGroup = Named(new TRadioGroup(QStringLiteral("Word length"),
                                       {QStringLiteral("32 bit (64fs)"), QStringLiteral("24 bit (64fs)"),
                                        QStringLiteral("16 bit (32fs)")}, p),
                       "wordLengthGroup");
    m_wordLengthGroup->setGeometry(8, 108, 260, 92);
    m_streamFormatGroup = Named(new TRadioGroup(QStringLiteral("Stream format"),
                                         {QStringLiteral("I2S"), QStringLiteral("Left justified"),
                                          QStringLiteral("Right justified")}, p),
                         "streamFormatGroup");
    m_streamFormatGroup->setGeometry(8, 208, 260, 92);
    m_pin1MapGroup = Named(new TRadioGroup(QStringLiteral("Pin 1 clock selector Map"),
                                    {QStringLiteral("USB Plugged"), QStringLiteral("22.5792Mhz selector")}, p),
                    "pin1MapGroup");
    m_pin1MapGroup->setGeometry(284, 8, 260, 72);
    m_pin11MapGroup = Named(new TRadioGroup(QStringLiteral("Pin 11 clock selector Map"),
                                     {QStringLiteral("MUTE "), QStringLiteral("24.576 Mhz selector")}, p),
                     "pin11MapGroup");
    m_pin11MapGroup->setGeometry(284, 88, 260, 72);
    for (TRadioGroup *g : {m_prescalerGroup, m_wordLengthGroup, m_streamFormatGroup, m_pin1MapGroup, m_pin11MapGroup})
        g->setItemIndex(0);

    auto check = [p](const char *name, const QString &text, int y) {
        auto *c = Named(new QCheckBox(text, p), name);
        c->setGeometry(290, y, 254, 22);
        return c;
    };
    m_pcmSwapBox = check("pcmSwapBox", QStringLiteral("PCM Channels SWAP"), 172);
    m_dsdSwapBox = check("dsdSwapBox", QStringLiteral("DSD Channels SWAP"), 198);
    m_dopOffBox = check("dopOffBox", QStringLiteral("Disable DoP detector"), 224);
    m_dopOffBox->setEnabled(false);
    m_startupDelayBox = check("startupDelayBox", QStringLiteral("Start up Delay 500 ms"), 250);
    m_functionsBox = check("functionsBox", QStringLiteral("Enable F0,F1,F2,F3 functions"), 276);
    m_slaveModeBox = check("slaveModeBox", QStringLiteral("Slave Mode ( MCLK Input )"), 302);

    MakeLabel(p, QStringLiteral("Bit Offset"), 8, 318)->setObjectName(QStringLiteral("BitOffsetLabel"));
    m_bitOffsetEdit = MakeEdit(p, "bitOffsetEdit", {80, 314, 60, 24});
    m_bitOffsetEdit->setAlignment(Qt::AlignCenter);
    m_bitOffsetEdit->setText(QStringLiteral("0"));
    m_writeConfigButton = MakeButton(p, "writeConfigButton", QStringLiteral("Write Flash"), {8, 354, 100, 28});
    m_configStatus = MakeStatus(p, "configStatus", 118, 358);
}
