#pragma once
// The main window: the controls of the four pages, the log pane and the timers.
// Handlers are thin: they read controls, call the core and show the results.

#include "app/widgets.h"
#include "core/logsink.h"
#include "device/useroptions.h"
#include "jobs/params.h"

#include <QByteArray>
#include <QGroupBox>
#include <QMainWindow>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QValidator>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

class MonitorChannel;
class ProductionStation;
struct DeviceOutcome;
struct ModuleRun;
struct StationFirmware;
class StartupSequence;
class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QMenu;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTimer;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

class TForm1 : public QMainWindow, public LogSink {
    Q_OBJECT
public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    // Log pane.
    void PrintLog(const QString &Value) { printLog(Value); }
    void printLog(const QString &text) override;
    void appendRaw(const QString &text) override;

    // Caption panel.
    TGradientPanel *NetGradient1;
    QLineEdit *vpi2cEdit;
    QToolButton *SpeedButton1;
    QLineEdit *oemid;

    QTabWidget *PageControl1;
    QWidget *TabSheet1;
    QWidget *TabSheet2;
    QWidget *TabSheet3;
    QWidget *TabSheet4;

    // Page 1, "Firmware Programming".
    QPlainTextEdit *Memo1;
    QLineEdit *CmdLine1;
    QWidget *Panel1;
    QLabel *Label16;
    QComboBox *ComboBox2;
    QPushButton *Lattice;
    QPushButton *Button5;
    QPushButton *Button8;
    QPlainTextEdit *Memo3;
    QLabel *Label15;
    QComboBox *ComboBox1;
    QPushButton *Button9;
    QPushButton *Button1;
    QPushButton *LoadBtn;
    QPlainTextEdit *Memo2;
    QProgressBar *ProgressBar1;

    // Page 2, "I2C Actions Setup".
    QLabel *Label1;
    QListWidget *ListBox1;
    QLineEdit *AddressEdit;
    QLineEdit *RegisterEdit;
    QLineEdit *ValueEdit;
    QLineEdit *DescriptionEdit;
    QPushButton *AddI2C;
    QPushButton *DelI2C;
    QLabel *Label2;
    QTreeWidget *ListView1;
    QPushButton *TestBtn;
    QPushButton *Button2;
    QLabel *Label4;

    // Page 3, "Advanced".
    QLineEdit *KeyInput;
    QPushButton *Apply;
    QPushButton *Button4;
    QLineEdit *firmwarename;
    TRoundPanel *HighSpeedPanel;
    TRoundPanel *FullSpeedPanel;
    QLineEdit *DevNameEdit;
    QLineEdit *ManufacturerEdit;
    QLineEdit *VidEdit;
    QLineEdit *PIDEdit;
    QLineEdit *FeedBackEdit;
    QLineEdit *FeedBackEdit1;
    QLineEdit *FeedBackEdit2;
    QLineEdit *DevNameEdit1;
    QLineEdit *ManufacturerEdit1;
    QLineEdit *VidEdit1;
    QLineEdit *PIDEdit1;
    QLabel *Label21;
    QPushButton *Button6;
    QPushButton *Button3;
    QLabel *Label13;

    // Page 4, "Configuration bits".
    TRadioGroup *Prescaler;
    TRadioGroup *WordLength;
    TRadioGroup *StreamFormat;
    TRadioGroup *Pin1Map;
    TRadioGroup *Pin11Map;
    QCheckBox *PCMSwapChk1;
    QCheckBox *DSDSwapChk1;
    QCheckBox *DopOffChk1;
    QCheckBox *StartupDelayChk1;
    QCheckBox *EnableF0F1F2F3Chk1;
    QCheckBox *SlaveModeChk1;
    QLineEdit *Edit1;
    QPushButton *Button7;
    QLabel *Label14;

    // Non-visual components.
    QTimer *Timer1;
    QTimer *Timer2;
    QTimer *Timer3;
    TFileDialog *OpenDialog1;
    TFileDialog *SaveDialog1;
    TFileDialog *SaveLogDialog; // "Save log..." of the log pane's menu

    // The pending boot-monitor commands; the channel owns the queue, from window creation on.
    const QList<QByteArray> &CmdList() const;
    bool SaveOnly = false;       // true only while "Save As" runs
    QByteArray BitmapSource;     // the local FPGA bitmap

    // The boot-monitor channel (serial port, command queue) behind Timer1 and the progress bar.
    MonitorChannel &monitor() { return *m_channel; }
    // The start-up sequence that Timer2 runs once.
    StartupSequence &startup() { return *m_startup; }

    // Fetches the remote configuration named by OEM_TEXT and applies it to the
    // lists, buttons and tabs; false (nothing changed) when the download failed.
    bool Read_OEMConfig();
    // The descriptor fields of the "Advanced" page to and from "params.ini".
    // Storing waits until start-up has restored them, so empty fields never
    // overwrite the stored ones.
    void SaveParameters();
    DescriptorParams descriptorParams() const;
    void setDescriptorParams(const DescriptorParams &params);
    // The "Configuration bits" page as plain values, and its word in the device image.
    UserOptions userOptions() const;
    void CollectUserOptions(std::span<uint8_t, USER_OPTIONS_IMAGE_SIZE> image) const;
    // Rewrites the selected event's commands and the options in "lunivo.ini".
    void UpdateIni();
    // The I2C command lists of "lunivo.ini" into the device image (all 1024 bytes).
    void CollectI2CActions(std::span<uint8_t, USER_OPTIONS_IMAGE_SIZE> buffer) const;
    // The index of the selected event, -1 when none is selected.
    int selectedEventIndex() const;

    // Runs a blocking step (download, device search) on a worker thread while
    // the window keeps repainting: busy cursor, progress bar in busy mode and
    // the controls that start operations disabled until it ends. The step must
    // not touch widgets. Its exception is rethrown here.
    void runBusy(const std::function<void()> &step);
    bool busy() const { return m_busyDepth > 0; }

public slots:
    // Handlers are virtual so that one can be observed or replaced on its own.
    virtual void FormCreate();
    virtual void FormClose();

    virtual void NetGradient1Click();
    virtual void SpeedButton1Click();

    virtual void CmdLine1KeyDown(int &Key, Qt::KeyboardModifiers Shift);
    virtual void CmdLine1Change();
    virtual void ComboBox2Select();
    virtual void LatticeClick();
    virtual void Button5Click();
    virtual void Button8Click();
    virtual void ComboBox1Select();
    virtual void Button9Click();
    virtual void Button1Click();
    virtual void LoadBtnClick();

    virtual void ListBox1SelectionChange();
    virtual void ListView1KeyDown(int &Key, Qt::KeyboardModifiers Shift);
    virtual void ListView1SelectItem(QTreeWidgetItem *Item, bool Selected);
    virtual void ListView1Change();
    virtual void AddI2CClick();
    virtual void DelI2CClick();
    virtual void TestBtnClick();
    virtual void Button2Click();

    virtual void TabSheet3MouseDown();
    virtual void ApplyClick();
    virtual void Button4Click();
    virtual void Label21Click();
    virtual void Button6Click();

    virtual void PrescalerClick();
    virtual void PCMSwapChkChange();

    // The log pane's "Save log...": the whole log to a text file.
    virtual void SaveLogClick();

    virtual void Timer1Timer();
    virtual void Timer2Timer();
    virtual void Timer3Timer();

public:
    // The log pane's context menu: the standard copy and select-all, and "Save log...".
    QMenu *createLogMenu(const QPoint &pos);
    // Draws one event of ListBox1 (the delegate calls it).
    static void ListBox1DrawItem(QPainter *painter, const QStyleOptionViewItem &option, const QString &text);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // Window, caption panel and pages (pages.cpp).
    void buildWindow();
    void buildCaptionPanel(QWidget *central);
    void buildPage1();
    void buildPage2();
    void buildPage3();
    void buildPage4();
    void connectHandlers();
    // Binds a click to a handler that runs under the default error report.
    void bindClick(QAbstractButton *button, void (TForm1::*handler)());
    std::array<std::pair<QString DescriptorParams::*, QLineEdit *>, 11> descriptorFields() const;
    // Both status lines show the outcome of a device command; Timer3 clears them.
    // A failure other than "not found" is logged too, and with alwaysLog every status.
    void showDeviceStatus(const DeviceOutcome &outcome, bool alwaysLog = false);
    void startTimer3();
    // Keeps the log pane within kLogMaxLines.
    void boundLog();

    // The production station strip under the programming panel (pages.cpp).
    QWidget *buildStationStrip(QWidget *page);
    // Programs firmware into each module as it is plugged in, until the box is unticked.
    void startStation(StationFirmware firmware);
    void showStationRun(const ModuleRun &run);
    void storeStationSettings();
    // True when the box asks for a station; throws while one still runs.
    bool stationWanted();

    QCheckBox *m_stationBox = nullptr;   // "Program each module as it is plugged in"
    QLineEdit *m_recordEdit = nullptr;   // the production record file
    QPushButton *m_recordButton = nullptr;
    QLabel *m_stationCounts = nullptr;
    QLabel *m_stationResult = nullptr;   // the last module's result, large
    std::unique_ptr<ProductionStation> m_station;

    class StartupAdapter;
    class UpdateAdapter;
    // Controls that start an operation: disabled while a blocking step runs.
    QList<QWidget *> operationControls() const;
    std::unique_ptr<UpdateAdapter> m_update;
    int m_busyDepth = 0;
    QString m_pendingCpldNote; // shown once the CPLD run has been sent
    std::unique_ptr<MonitorChannel> m_channel;
    std::unique_ptr<StartupAdapter> m_startupWindow;
    std::unique_ptr<StartupSequence> m_startup;
};

// The main window of the running program.
extern TForm1 *Form1;
