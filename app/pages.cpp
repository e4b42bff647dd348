// The main window's look: the caption panel, the four pages and their
// controls with the names and places the handlers use.
#include "tform1.h"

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

template <typename W>
W *named(W *widget, const char *name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// Text colours go to the active and inactive groups only: the disabled group
// keeps the style's grey, so a disabled control still looks disabled.
void setEnabledColor(QPalette &p, QPalette::ColorRole role, const QColor &color)
{
    p.setColor(QPalette::Active, role, color);
    p.setColor(QPalette::Inactive, role, color);
}

void setTextColor(QWidget *w, QPalette::ColorRole role, const QColor &color)
{
    QPalette p = w->palette();
    setEnabledColor(p, role, color);
    w->setPalette(p);
}

QLabel *makeLabel(QWidget *parent, const QString &text, int x, int y)
{
    auto *l = new QLabel(text, parent);
    l->move(x, y);
    l->adjustSize();
    return l;
}

// Bold white text on a gray band, as the firmware selection headings are drawn.
QLabel *makeHeading(QWidget *parent, const char *name, const QString &text, int x, int y)
{
    auto *l = named(new QLabel(text, parent), name);
    l->setFont(ArialFont(13, true));
    l->setAutoFillBackground(true);
    QPalette p = l->palette();
    p.setColor(QPalette::Window, QColor(0x80, 0x80, 0x80));
    setEnabledColor(p, QPalette::WindowText, Qt::white);
    l->setPalette(p);
    l->move(x, y);
    l->adjustSize();
    l->resize(l->width(), 18);
    return l;
}

QLabel *makeStatus(QWidget *parent, const char *name, int x, int y)
{
    auto *l = named(new QLabel(QStringLiteral("-"), parent), name);
    l->setFont(ArialFont(13, true));
    setTextColor(l, QPalette::WindowText, Qt::red);
    l->setGeometry(x, y, 300, 20);
    return l;
}

QPushButton *makeButton(QWidget *parent, const char *name, const QString &text, const QRect &geometry)
{
    auto *b = named(new QPushButton(text, parent), name);
    b->setGeometry(geometry);
    return b;
}

QLineEdit *makeEdit(QWidget *parent, const char *name, const QRect &geometry, int maxLength = 0)
{
    auto *e = named(new QLineEdit(parent), name);
    e->setGeometry(geometry);
    if (maxLength > 0) e->setMaxLength(maxLength);
    return e;
}

void makeBoldRed(QPushButton *b)
{
    b->setFont(ArialFont(13, true));
    setTextColor(b, QPalette::ButtonText, Qt::red);
}

} // namespace

void TForm1::buildWindow()
{
    initCalderResources();
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Calder 1.18_lat"));
    setWindowIcon(QIcon(QStringLiteral(":/calder.png")));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFont(ArialFont(13));
    QPalette pal = palette();
    setEnabledColor(pal, QPalette::WindowText, kWindowTextColor);
    setEnabledColor(pal, QPalette::Text, kWindowTextColor);
    setPalette(pal);
    setFixedSize(571, 602);
    move(305, 184);

    auto *central = new QWidget(this);
    setCentralWidget(central);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildCaptionPanel(central);
    layout->addWidget(NetGradient1);

    PageControl1 = named(new QTabWidget(central), "PageControl1");
    QFont tabFont = ArialFont(13, true);
    PageControl1->tabBar()->setFont(tabFont);
    auto *pageFrame = new QVBoxLayout;
    pageFrame->setContentsMargins(4, 4, 4, 4);
    pageFrame->addWidget(PageControl1);
    layout->addLayout(pageFrame, 1);

    buildPage1();
    buildPage2();
    buildPage3();
    buildPage4();
    for (int i = 0; i < PageControl1->count(); ++i) PageControl1->tabBar()->setTabTextColor(i, Qt::blue);
    PageControl1->setTabVisible(1, false);
    PageControl1->setTabVisible(3, false);
    PageControl1->setCurrentIndex(0);

    Timer1 = named(new QTimer(this), "Timer1");
    Timer1->setInterval(50);
    Timer2 = named(new QTimer(this), "Timer2");
    Timer2->setInterval(500);
    Timer3 = named(new QTimer(this), "Timer3");
    Timer3->setInterval(2000);
    OpenDialog1 = named(new TFileDialog(TFileDialog::Open, this), "OpenDialog1");
    SaveDialog1 = named(new TFileDialog(TFileDialog::Save, this), "SaveDialog1");
    SaveLogDialog = named(new TFileDialog(TFileDialog::Save, this), "SaveLogDialog");
    SaveLogDialog->Filter = QStringLiteral("Text files (*.txt);;All files (*)");
}

void TForm1::buildCaptionPanel(QWidget *central)
{
    NetGradient1 = named(new TGradientPanel(QStringLiteral("   Audio Device"), central), "NetGradient1");
    NetGradient1->setFixedHeight(34);

    oemid = named(new QLineEdit(NetGradient1), "oemid");
    oemid->setReadOnly(true);
    // A display only: focus moving on from a disabled button must not land
    // here and show the identifier selected.
    oemid->setFocusPolicy(Qt::NoFocus);
    oemid->setAlignment(Qt::AlignCenter);
    oemid->setFont(PixelFont(QStringLiteral("MS Sans Serif"), 15, true));
    QPalette op = oemid->palette();
    op.setColor(QPalette::Base, QColor(0xC0, 0xC0, 0xC0));
    setEnabledColor(op, QPalette::Text, Qt::black);
    oemid->setPalette(op);
    oemid->setGeometry(196, 5, 150, 24);

    vpi2cEdit = named(new QLineEdit(NetGradient1), "vpi2cEdit");
    vpi2cEdit->setValidator(new LowerCaseValidator(vpi2cEdit));
    vpi2cEdit->setMaxLength(17);
    vpi2cEdit->setAlignment(Qt::AlignCenter);
    vpi2cEdit->setFont(ArialFont(15));
    setTextColor(vpi2cEdit, QPalette::Text, Qt::black);
    vpi2cEdit->setText(QStringLiteral("vid_16d0&pid_0e3b"));
    vpi2cEdit->setGeometry(356, 5, 180, 24);

    SpeedButton1 = named(new QToolButton(NetGradient1), "SpeedButton1");
    SpeedButton1->setToolTip(QStringLiteral("Save the OEM ID"));
    SpeedButton1->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
    SpeedButton1->setAutoRaise(true);
    SpeedButton1->setGeometry(542, 5, 24, 24);
    SpeedButton1->hide();
}

void TForm1::buildPage1()
{
    TabSheet1 = named(new QWidget, "TabSheet1");
    PageControl1->addTab(TabSheet1, QStringLiteral("Firmware Programming"));
    auto *v = new QVBoxLayout(TabSheet1);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    Memo1 = named(new QPlainTextEdit(TabSheet1), "Memo1");
    Memo1->setReadOnly(true);
    Memo1->setFrameShape(QFrame::NoFrame);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    Memo1->setFont(ArialFont(13));
    Memo1->setPlainText(QStringLiteral("\n"));
    Memo1->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(Memo1, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        std::unique_ptr<QMenu> menu(createLogMenu(pos));
        menu->exec(Memo1->viewport()->mapToGlobal(pos));
    });
    v->addWidget(Memo1, 1);

    CmdLine1 = named(new QLineEdit(TabSheet1), "CmdLine1");
    CmdLine1->hide();
    v->addWidget(CmdLine1);

    Panel1 = named(new QWidget(TabSheet1), "Panel1");
    Panel1->setFixedHeight(171);
    v->addWidget(Panel1);
    const int w = 551; // the page's inner width
    const QString firmwareHint = QStringLiteral("Select the firmware version to download");

    Label16 = makeHeading(Panel1, "Label16", QStringLiteral("  CPLD Firmware Selection  "), 4, 4);
    ComboBox2 = named(new QComboBox(Panel1), "ComboBox2");
    ComboBox2->setToolTip(firmwareHint);
    ComboBox2->setGeometry(4, 24, 253, 25);
    Lattice = makeButton(Panel1, "Lattice", QStringLiteral("Lattice"), {263, 24, 86, 25});
    Button5 = makeButton(Panel1, "Button5", QStringLiteral("Flash CPLD"), {355, 24, 95, 25});
    Button5->setToolTip(QStringLiteral("Download the CPLD firmware"));
    Button8 = makeButton(Panel1, "Button8", QStringLiteral("Save As"), {456, 24, 95, 25});
    Memo3 = named(new QPlainTextEdit(Panel1), "Memo3");
    Memo3->setReadOnly(true);
    Memo3->setGeometry(4, 52, w - 4, 16);
    Memo3->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo3->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo3->document()->setDocumentMargin(0);
    Memo3->setFont(ArialFont(12));
    for (QWidget *hidden : {static_cast<QWidget *>(Label16), static_cast<QWidget *>(ComboBox2),
                            static_cast<QWidget *>(Lattice), static_cast<QWidget *>(Button5),
                            static_cast<QWidget *>(Button8), static_cast<QWidget *>(Memo3)})
        hidden->hide();

    Label15 = makeHeading(Panel1, "Label15", QStringLiteral("  CPU Firmware Selection  "), 4, 74);
    ComboBox1 = named(new QComboBox(Panel1), "ComboBox1");
    ComboBox1->setToolTip(firmwareHint);
    ComboBox1->setGeometry(4, 94, 253, 25);
    Button9 = makeButton(Panel1, "Button9", QStringLiteral("Erase"), {263, 94, 86, 25});
    Button1 = makeButton(Panel1, "Button1", QStringLiteral("Flash CPU"), {355, 94, 95, 25});
    Button1->setToolTip(QStringLiteral("Download the CPU firmware"));
    makeBoldRed(Button1);
    LoadBtn = makeButton(Panel1, "LoadBtn", QStringLiteral("Load"), {456, 94, 95, 25});
    LoadBtn->hide();
    Memo2 = named(new QPlainTextEdit(Panel1), "Memo2");
    Memo2->setReadOnly(true);
    Memo2->setGeometry(4, 122, w - 4, 28);
    Memo2->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    Memo2->hide();

    ProgressBar1 = named(new QProgressBar(Panel1), "ProgressBar1");
    ProgressBar1->setGeometry(0, 153, w + 4, 18);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);

    v->addWidget(buildStationStrip(TabSheet1));
}

QWidget *TForm1::buildStationStrip(QWidget *page)
{
    QWidget *strip = named(new QWidget(page), "stationStrip");
    auto *grid = new QGridLayout(strip);
    grid->setContentsMargins(4, 4, 4, 4);
    grid->setVerticalSpacing(2);
    m_stationBox = named(new QCheckBox(QStringLiteral("Program each module as it is plugged in"), strip), "stationBox");
    grid->addWidget(m_stationBox, 0, 0);
    auto *recordLabel = new QLabel(QStringLiteral("Record:"), strip);
    grid->addWidget(recordLabel, 0, 1, Qt::AlignRight);
    m_recordEdit = named(new QLineEdit(strip), "recordEdit");
    m_recordEdit->setPlaceholderText(QStringLiteral("no production record"));
    m_recordEdit->setToolTip(QStringLiteral("A file that gets one line for every module programmed"));
    grid->addWidget(m_recordEdit, 0, 2);
    m_recordButton = named(new QPushButton(QStringLiteral("..."), strip), "recordButton");
    m_recordButton->setFixedWidth(28);
    grid->addWidget(m_recordButton, 0, 3);
    m_stationCounts = named(new QLabel(strip), "stationCounts");
    grid->addWidget(m_stationCounts, 1, 0);
    m_stationResult = named(new QLabel(strip), "stationResult");
    QFont large = m_stationResult->font();
    large.setPointSize(large.pointSize() + 5);
    large.setBold(true);
    m_stationResult->setFont(large);
    m_stationResult->setTextFormat(Qt::PlainText);
    grid->addWidget(m_stationResult, 1, 1, 1, 3);
    grid->setColumnStretch(2, 1);
    return strip;
}

void TForm1::buildPage2()
{
    TabSheet2 = named(new QWidget, "TabSheet2");
    PageControl1->addTab(TabSheet2, QStringLiteral("I2C Actions Setup"));
    QWidget *p = TabSheet2;

    Label1 = named(makeLabel(p, QStringLiteral("Events"), 8, 6), "Label1");
    ListBox1 = named(new QListWidget(p), "ListBox1");
    auto *eventDelegate = new TEventListDelegate(ListBox1);
    eventDelegate->drawItem = &TForm1::ListBox1DrawItem;
    ListBox1->setItemDelegate(eventDelegate);
    ListBox1->addItems({QStringLiteral("OnReset"), QStringLiteral("On384Set"), QStringLiteral("On352Set"),
                        QStringLiteral("On192Set"), QStringLiteral("On176Set"), QStringLiteral("On96Set"),
                        QStringLiteral("On88Set"), QStringLiteral("On48Set"), QStringLiteral("On44Set"),
                        QStringLiteral("OnDSD64"), QStringLiteral("OnDSD128"), QStringLiteral("OnDSD256"),
                        QStringLiteral("OnDSD512"), QStringLiteral("OnMute"), QStringLiteral("OnUnMute"),
                        QStringLiteral("OnVolume")});
    ListBox1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ListBox1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Whole items only: the list is exactly as high as its items.
    const int frame = 2 * ListBox1->frameWidth();
    ListBox1->setGeometry(8, 24, 120, ListBox1->count() * TEventListDelegate::kItemHeight + frame);

    const int x0 = 140;
    makeLabel(p, QStringLiteral("I2C Address"), x0, 6)->setObjectName(QStringLiteral("AddressEditLabel"));
    makeLabel(p, QStringLiteral("Register"), x0 + 100, 6)->setObjectName(QStringLiteral("RegisterEditLabel"));
    makeLabel(p, QStringLiteral("Value"), x0 + 200, 6)->setObjectName(QStringLiteral("ValueEditLabel"));
    AddressEdit = makeEdit(p, "AddressEdit", {x0, 24, 90, 24});
    RegisterEdit = makeEdit(p, "RegisterEdit", {x0 + 100, 24, 90, 24});
    ValueEdit = makeEdit(p, "ValueEdit", {x0 + 200, 24, 90, 24});
    AddI2C = makeButton(p, "AddI2C", QStringLiteral("ADD I2C Cmd"), {x0 + 300, 23, 110, 26});
    makeLabel(p, QStringLiteral("Description"), x0, 54)->setObjectName(QStringLiteral("DescriptionEditLabel"));
    DescriptionEdit = makeEdit(p, "DescriptionEdit", {x0, 72, 290, 24});
    DelI2C = makeButton(p, "DelI2C", QStringLiteral("DEL I2C Cmd"), {x0 + 300, 71, 110, 26});
    for (QWidget *w : {static_cast<QWidget *>(AddressEdit), static_cast<QWidget *>(RegisterEdit),
                       static_cast<QWidget *>(ValueEdit), static_cast<QWidget *>(DescriptionEdit),
                       static_cast<QWidget *>(AddI2C), static_cast<QWidget *>(DelI2C)})
        w->setEnabled(false);
    DelI2C->hide();

    Label2 = named(makeLabel(p, QStringLiteral("I2C Command List"), x0, 106), "Label2");
    ListView1 = named(new QTreeWidget(p), "ListView1");
    ListView1->setGeometry(x0, 124, 410, 220);
    ListView1->setColumnCount(4);
    ListView1->setHeaderLabels({QStringLiteral("Address"), QStringLiteral("Register"), QStringLiteral("Value"),
                                QStringLiteral("Description")});
    ListView1->setRootIsDecorated(false);
    ListView1->setUniformRowHeights(true);
    ListView1->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    QHeaderView *header = ListView1->header();
    header->setSectionsClickable(false);
    header->setSectionsMovable(false);
    header->setStretchLastSection(true);
    header->resizeSection(0, 70);
    header->resizeSection(1, 75);
    header->resizeSection(2, 49);
    // The header has no per-column maximum; hold the widths the user drags to the limits.
    connect(header, &QHeaderView::sectionResized, this, [header](int section, int, int size) {
        static constexpr int kMax[] = {80, 100, 70};
        if (section < 3 && size > kMax[section]) header->resizeSection(section, kMax[section]);
    });

    TestBtn = makeButton(p, "TestBtn", QStringLiteral("Test"), {x0, 354, 100, 28});
    Button2 = makeButton(p, "Button2", QStringLiteral("Write Flash"), {x0 + 110, 354, 100, 28});
    Label4 = makeStatus(p, "Label4", x0 + 220, 358);
}

void TForm1::buildPage3()
{
    TabSheet3 = named(new QWidget, "TabSheet3");
    PageControl1->addTab(TabSheet3, QStringLiteral("Advanced"));
    QWidget *p = TabSheet3;

    KeyInput = makeEdit(p, "KeyInput", {8, 7, 230, 24});
    KeyInput->setEchoMode(QLineEdit::Password); // it holds the firmware passphrase
    KeyInput->setText(CurrentBuildSettings().firmwarePassphrase);
    Apply = makeButton(p, "Apply", QStringLiteral("Apply"), {244, 6, 80, 26});
    Button4 = makeButton(p, "Button4", QStringLiteral("Flash"), {330, 6, 80, 26});
    firmwarename = makeEdit(p, "firmwarename", {416, 7, 135, 24});
    firmwarename->setText(QStringLiteral("index.html"));
    for (QWidget *w : {static_cast<QWidget *>(KeyInput), static_cast<QWidget *>(Apply),
                       static_cast<QWidget *>(Button4), static_cast<QWidget *>(firmwarename)})
        w->hide();

    const int fw = 543; // frame width
    const int ew = fw - 32;
    const int half = (ew - 12) / 2;
    HighSpeedPanel = named(new TRoundPanel(QColor(0xA6, 0xCA, 0xF0), p), "HighSpeedPanel");
    HighSpeedPanel->setGeometry(8, 38, fw, 202);
    QWidget *hs = HighSpeedPanel;
    makeLabel(hs, QStringLiteral("Device Name  HIGH SPEED 2.0"), 16, 8);
    DevNameEdit = makeEdit(hs, "DevNameEdit", {16, 26, ew, 24}, 64);
    makeLabel(hs, QStringLiteral("Manufacturer"), 16, 56);
    ManufacturerEdit = makeEdit(hs, "ManufacturerEdit", {16, 74, ew, 24}, 32);
    makeLabel(hs, QStringLiteral("VID ( 0x16d0 )"), 16, 104);
    VidEdit = makeEdit(hs, "VidEdit", {16, 122, half, 24});
    makeLabel(hs, QStringLiteral("PID (0x0e3b)"), 28 + half, 104);
    PIDEdit = makeEdit(hs, "PIDEdit", {28 + half, 122, half, 24});
    const int third = (ew - 24) / 3;
    makeLabel(hs, QStringLiteral("Power"), 16, 152);
    FeedBackEdit = makeEdit(hs, "FeedBackEdit", {16, 170, third - 26, 24});
    makeLabel(hs, QStringLiteral("mA"), 16 + third - 22, 174);
    makeLabel(hs, QStringLiteral("Feedback"), 28 + third, 152);
    FeedBackEdit1 = makeEdit(hs, "FeedBackEdit1", {28 + third, 170, third - 26, 24});
    makeLabel(hs, QStringLiteral("ms"), 28 + 2 * third - 22, 174);
    makeLabel(hs, QStringLiteral("bmAttribute"), 40 + 2 * third, 152);
    FeedBackEdit2 = makeEdit(hs, "FeedBackEdit2", {40 + 2 * third, 170, third, 24});

    FullSpeedPanel = named(new TRoundPanel(QColor(0xCA, 0xEE, 0xFF), p), "FullSpeedPanel");
    FullSpeedPanel->setGeometry(8, 248, fw, 156);
    QWidget *fs = FullSpeedPanel;
    makeLabel(fs, QStringLiteral("Device Name  FULL SPEED 1.0"), 16, 8);
    DevNameEdit1 = makeEdit(fs, "DevNameEdit1", {16, 26, ew, 24}, 64);
    makeLabel(fs, QStringLiteral("Manufacturer"), 16, 56);
    ManufacturerEdit1 = makeEdit(fs, "ManufacturerEdit1", {16, 74, ew, 24}, 32);
    makeLabel(fs, QStringLiteral("VID ( 0x16d0 )"), 16, 104);
    VidEdit1 = makeEdit(fs, "VidEdit1", {16, 122, half, 24});
    Label21 = named(makeLabel(fs, QStringLiteral("PID (0x0e3c)"), 28 + half, 104), "Label21");
    PIDEdit1 = makeEdit(fs, "PIDEdit1", {28 + half, 122, half, 24});

    Button6 = makeButton(p, "Button6", QStringLiteral("Clear"), {8, 414, 100, 28});
    Button3 = makeButton(p, "Button3", QStringLiteral("Download Firmware"), {8 + fw - 160, 414, 160, 28});
    makeBoldRed(Button3);
    Label13 = named(makeLabel(p, QStringLiteral("This page works only with not \"sandbox\" OEMID"), 8, 456), "Label13");
}

void TForm1::buildPage4()
{
    TabSheet4 = named(new QWidget, "TabSheet4");
    PageControl1->addTab(TabSheet4, QStringLiteral("Configuration bits"));
    QWidget *p = TabSheet4;

    Prescaler = named(new TRadioGroup(QStringLiteral("Prescaler"),
                                      {QStringLiteral("MCLK /1"), QStringLiteral("MCLK /2"), QStringLiteral("MCLK /4")}, p),
                      "Prescaler");
    Prescaler->setGeometry(8, 8, 260, 92);
    WordLength = named(new TRadioGroup(QStringLiteral("Word length"),
                                       {QStringLiteral("32 bit (64fs)"), QStringLiteral("24 bit (64fs)"),
                                        QStringLiteral("16 bit (32fs)")}, p),
                       "WordLength");
    WordLength->setGeometry(8, 108, 260, 92);
    StreamFormat = named(new TRadioGroup(QStringLiteral("Stream format"),
                                         {QStringLiteral("I2S"), QStringLiteral("Left justified"),
                                          QStringLiteral("Right justified")}, p),
                         "StreamFormat");
    StreamFormat->setGeometry(8, 208, 260, 92);
    Pin1Map = named(new TRadioGroup(QStringLiteral("Pin 1 clock selector Map"),
                                    {QStringLiteral("USB Plugged"), QStringLiteral("22.5792Mhz selector")}, p),
                    "Pin1Map");
    Pin1Map->setGeometry(284, 8, 260, 72);
    Pin11Map = named(new TRadioGroup(QStringLiteral("Pin 11 clock selector Map"),
                                     {QStringLiteral("MUTE "), QStringLiteral("24.576 Mhz selector")}, p),
                     "Pin11Map");
    Pin11Map->setGeometry(284, 88, 260, 72);
    for (TRadioGroup *g : {Prescaler, WordLength, StreamFormat, Pin1Map, Pin11Map}) g->setItemIndex(0);

    auto check = [p](const char *name, const QString &text, int y) {
        auto *c = named(new QCheckBox(text, p), name);
        c->setGeometry(290, y, 254, 22);
        return c;
    };
    PCMSwapChk1 = check("PCMSwapChk1", QStringLiteral("PCM Channels SWAP"), 172);
    DSDSwapChk1 = check("DSDSwapChk1", QStringLiteral("DSD Channels SWAP"), 198);
    DopOffChk1 = check("DopOffChk1", QStringLiteral("Disable DoP detector"), 224);
    DopOffChk1->setEnabled(false);
    StartupDelayChk1 = check("StartupDelayChk1", QStringLiteral("Start up Delay 500 ms"), 250);
    EnableF0F1F2F3Chk1 = check("EnableF0F1F2F3Chk1", QStringLiteral("Enable F0,F1,F2,F3 functions"), 276);
    SlaveModeChk1 = check("SlaveModeChk1", QStringLiteral("Slave Mode ( MCLK Input )"), 302);

    makeLabel(p, QStringLiteral("Bit Offset"), 8, 318)->setObjectName(QStringLiteral("BitOffsetLabel"));
    Edit1 = makeEdit(p, "Edit1", {80, 314, 60, 24});
    Edit1->setAlignment(Qt::AlignCenter);
    Edit1->setText(QStringLiteral("0"));
    Button7 = makeButton(p, "Button7", QStringLiteral("Write Flash"), {8, 354, 100, 28});
    Label14 = makeStatus(p, "Label14", 118, 358);
}
