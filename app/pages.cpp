// The main window's look: the caption panel, the programming page and its
// controls with the names and places the handlers use, and the other three
// pages, which build themselves.
#include "mainwindow.h"

#include "app/advancedpage.h"
#include "app/configbitspage.h"
#include "app/i2cpage.h"
#include "app/logpane.h"
#include "app/stationstrip.h"
#include "app/widgets.h"
#include "core/buildsettings.h"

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
    buildPages();
    for (int i = 0; i < m_pages->count(); ++i) m_pages->tabBar()->setTabTextColor(i, Qt::blue);
    m_pages->setTabVisible(m_pages->indexOf(m_i2cPage), false);
    m_pages->setTabVisible(m_pages->indexOf(m_configBitsPage), false);
    m_pages->setCurrentWidget(m_programmingPage);

    m_startupTimer = Named(new QTimer(this), "startupTimer");
    m_startupTimer->setInterval(500);
    m_statusTimer = Named(new QTimer(this), "statusTimer");
    m_statusTimer->setInterval(2000);
    m_openDialog = Named(new FileChooser(FileChooser::Open, this), "openDialog");
    m_saveDialog = Named(new FileChooser(FileChooser::Save, this), "saveDialog");
    const QString textFiles = QStringLiteral("Text files (*.txt);;All files (*)");
    m_saveLogDialog = Named(new FileChooser(FileChooser::Save, this, QString(), textFiles), "saveLogDialog");
    m_saveLogDialog->suggestName(QStringLiteral("calder-log.txt"));
    // The first focus: typing goes nowhere it is stored.
    m_cpuList->setFocus();
}

void MainWindow::buildCaptionPanel(QWidget *central)
{
    m_captionPanel = Named(new CaptionPanel(QStringLiteral("   Audio Device"), central), "captionPanel");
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

void MainWindow::buildPages()
{
    m_i2cPage = new I2cPage(m_pages, m_folder, [this] { return userOptions(); },
                            [this] { return m_deviceIdentityEdit->text(); });
    m_pages->addTab(m_i2cPage, QStringLiteral("I2C Actions Setup"));
    m_advancedPage = new AdvancedPage(m_pages, m_build.firmwarePassphrase);
    m_pages->addTab(m_advancedPage, QStringLiteral("Advanced"));
    m_configBitsPage = new ConfigBitsPage(m_pages);
    m_pages->addTab(m_configBitsPage, QStringLiteral("Configuration bits"));
}
