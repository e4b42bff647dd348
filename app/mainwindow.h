#pragma once
// The main window: the controls of the four pages, the log pane and the timers.
// Handlers are thin: they read controls, call the core and show the results.

#include "app/widgets.h"
#include "core/buildsettings.h"
#include "core/logsink.h"
#include "jobs/deviceactions.h"
#include "jobs/operation.h"
#include "jobs/params.h"
#include "jobs/servicesession.h"
#include "jobs/startup.h"

#include <QByteArray>
#include <QGroupBox>
#include <QMainWindow>
#include <QPointer>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QValidator>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

class I2cPage;
class LogPane;
class OemIdDialog;
class StationStrip;
class SettingsFilesCheck;
class StationFirmwareJob;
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

class MainWindow : public QMainWindow, public LogSink {
    Q_OBJECT
public:
    // folder is the program folder that holds the settings files, with its
    // trailing separator; build the settings its "build.ini" gave.
    MainWindow(QString folder, BuildSettings build, QWidget *parent = nullptr);
    ~MainWindow() override;

    // Log pane.
    void printLog(const QString &text) override;
    void appendRaw(const QString &text) override;

    // The service session behind every button, the progress bar and the log.
    ServiceSession &session() { return *m_session; }
    // The start-up sequence that m_startupTimer runs once.
    StartupSequence &startup() { return *m_startup; }

    // Keeps the remote configuration and shows it in the lists, buttons and tabs.
    void applyRemoteConfig(const RemoteConfig &remote);
    // The descriptor fields of the "Advanced" page to and from "params.ini".
    // Storing waits until start-up has restored them, so empty fields never
    // overwrite the stored ones.
    void storeDescriptorParams();
    DescriptorParams descriptorParams() const;
    void setDescriptorParams(const DescriptorParams &params);
    // The "Configuration bits" page as plain values.
    UserOptions userOptions() const;
    // Rewrites the selected event's commands and the options in "lunivo.ini".
    void storeI2cCommands();
    // The options alone, as "Write Flash" and "Test" store them.
    void storeUserOptions();
    // The index of the selected event, -1 when none is selected.
    int selectedEventIndex() const;

    // Starts an operation through the session: its start stage now, its work
    // on a worker thread while the window keeps going (busy cursor, progress
    // bar in busy mode, the controls that start operations disabled), then its
    // finish stage and then. Returns once the work is under way. Errors of
    // start pass to the caller; those of the work, finish and then are
    // reported when they end. Closing the window stops the work: "Stopped:
    // the window was closed." is logged, nothing is reported.
    void startOperation(std::shared_ptr<Operation> operation, std::function<void()> then = {});
    // The window waits for the session (busy cursor, controls disabled): an
    // operation's stages or a run's chip identification. During the run
    // itself the controls stay usable, and a press asks before it replaces
    // the run.
    bool busy() const { return m_session->working(); }
    // The local FPGA bitmap ("Lattice"), empty unless one was loaded.
    const QByteArray &fpgaBitmap() const { return m_fpgaBitmap; }

    // The dialog the start-up sequence shows to ask for the OEM identifier; none: not asked.
    void setOemDialog(OemIdDialog *dialog) { m_oemDialog = dialog; }

public slots:
    // Handlers are virtual so that one can be observed or replaced on its own.
    virtual void onCreated();
    virtual void onClosing();

    virtual void onCaptionClicked();
    virtual void onSaveOemId();

    virtual void onConsoleKey(int &Key, Qt::KeyboardModifiers Shift);
    virtual void onConsoleEdited();
    virtual void onCpldSelected();
    virtual void onLoadFpgaBitmap();
    virtual void onFlashCpld();
    virtual void onSaveAs();
    virtual void onCpuSelected();
    virtual void onErase();
    virtual void onFlashCpu();
    virtual void onLoadImage();

    virtual void onEventSelected();
    virtual void onI2cCommandKey(int &Key, Qt::KeyboardModifiers Shift);
    virtual void onI2cCommandSelected(QTreeWidgetItem *Item, bool Selected);
    virtual void onI2cCommandEdited();
    virtual void onAddI2cCommand();
    virtual void onDeleteI2cCommand();
    virtual void onTest();
    virtual void onWriteFlash();

    virtual void onAdvancedPagePressed();
    virtual void onEncrypt();
    virtual void onFlashImage();
    virtual void onFsPidLabelClicked();
    virtual void onClearParams();

    virtual void onPrescalerClicked();
    virtual void onPcmSwapChanged();

    // The log pane's "Save log...": the whole log to a text file.
    virtual void onSaveLog();

    virtual void onPacingTick();
    virtual void onStartupTimer();
    virtual void onStatusTimer();

public:
    // The log pane's context menu: the standard copy and select-all, and "Save log...".
    QMenu *createLogMenu(const QPoint &pos);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // Window, caption panel and pages (pages.cpp).
    void buildWindow();
    void buildCaptionPanel(QWidget *central);
    void buildProgrammingPage();
    void buildI2cPage();
    void buildAdvancedPage();
    void buildConfigBitsPage();
    void connectHandlers();
    // Binds a click to a handler that runs under the default error report.
    void bindClick(QAbstractButton *button, void (MainWindow::*handler)());
    struct DescriptorEdit {
        QLineEdit *edit;
        QString &(*field)(DescriptorParams &);
    };
    std::array<DescriptorEdit, 11> descriptorEdits() const;
    // Both status lines show the outcome of a device command; m_statusTimer clears them.
    // A failure other than "not found" is logged too, and with alwaysLog every status.
    void showDeviceStatus(const DeviceResult &result, bool alwaysLog = false);
    void showDeviceResult(DeviceCommand command, const DeviceResult &result);
    void startStatusTimer();

    // Makes the station's firmware in the background, then programs it into
    // each module as it is plugged in, until the box is unticked.
    void prepareStation(std::shared_ptr<StationFirmwareJob> job);
    // "Flash CPU", or with saveOnly "Save As": the CPU update ending in the module or in a file.
    void startCpuUpdate(bool saveOnly);
    // The progress bar: how far the run has come and, for a flash run, the time left.
    void showRunProgress(int value, const QString &text);
    // A press that would stop the programming run under way asks first
    // (the "replaceRunQuestion" box); false leaves everything as it was.
    bool mayReplaceRun();

    // The controls, found by object name (the name without "m_") from outside.
    // Caption panel.
    TGradientPanel *m_captionPanel;
    QLineEdit *m_deviceIdentityEdit;
    QToolButton *m_saveOemIdButton;
    QLineEdit *m_oemIdDisplay;

    QTabWidget *m_pages;
    QWidget *m_programmingPage;
    QWidget *m_advancedPage;
    QWidget *m_configBitsPage;

    // Page 1, "Firmware Programming".
    LogPane *m_logView;
    QLineEdit *m_consoleLine;
    QWidget *m_programmingPanel;
    QLabel *m_cpldHeading;
    QComboBox *m_cpldList;
    QPushButton *m_loadFpgaBitmapButton;
    QPushButton *m_flashCpldButton;
    QPushButton *m_saveAsButton;
    QPlainTextEdit *m_cpldDescription;
    QLabel *m_cpuHeading;
    QComboBox *m_cpuList;
    QPushButton *m_eraseButton;
    QPushButton *m_flashCpuButton;
    QPushButton *m_loadImageButton;
    QPlainTextEdit *m_cpuDescription;
    QProgressBar *m_progressBar;

    // Page 2, "I2C Actions Setup".
    I2cPage *m_i2cPage;

    // Page 3, "Advanced".
    QLineEdit *m_keyEdit;
    QPushButton *m_encryptButton;
    QPushButton *m_flashImageButton;
    QLineEdit *m_firmwareNameEdit;
    TRoundPanel *m_highSpeedPanel;
    TRoundPanel *m_fullSpeedPanel;
    QLineEdit *m_hsDeviceNameEdit;
    QLineEdit *m_hsManufacturerEdit;
    QLineEdit *m_hsVidEdit;
    QLineEdit *m_hsPidEdit;
    QLineEdit *m_powerEdit;
    QLineEdit *m_feedbackEdit;
    QLineEdit *m_attributesEdit;
    QLineEdit *m_fsDeviceNameEdit;
    QLineEdit *m_fsManufacturerEdit;
    QLineEdit *m_fsVidEdit;
    QLineEdit *m_fsPidEdit;
    QLabel *m_fsPidLabel;
    QPushButton *m_clearParamsButton;
    QPushButton *m_downloadFirmwareButton;
    QLabel *m_sandboxNote;

    // Page 4, "Configuration bits".
    TRadioGroup *m_prescalerGroup;
    TRadioGroup *m_wordLengthGroup;
    TRadioGroup *m_streamFormatGroup;
    TRadioGroup *m_pin1MapGroup;
    TRadioGroup *m_pin11MapGroup;
    QCheckBox *m_pcmSwapBox;
    QCheckBox *m_dsdSwapBox;
    QCheckBox *m_dopOffBox;
    QCheckBox *m_startupDelayBox;
    QCheckBox *m_functionsBox;
    QCheckBox *m_slaveModeBox;
    QLineEdit *m_bitOffsetEdit;
    QPushButton *m_writeConfigButton;
    QLabel *m_configStatus;

    // Non-visual components.
    QTimer *m_startupTimer;
    QTimer *m_statusTimer;
    TFileDialog *m_openDialog;
    TFileDialog *m_saveDialog;
    TFileDialog *m_saveLogDialog; // "Save log..." of the log pane's menu

    QByteArray m_fpgaBitmap;  // the local FPGA bitmap

    StationStrip *m_stationStrip = nullptr;  // the programming mode and the production station

    class StartupAdapter;
    class UpdateAdapter;
    void setBusy(bool busy);
    // Controls that start an operation, and the station settings: disabled while an operation runs.
    QList<QWidget *> operationControls() const;
    std::unique_ptr<UpdateAdapter> m_update;
    QList<QWidget *> m_disabledWhileBusy;
    // Where the keyboard focus was when an operation disabled it: it goes back there.
    QPointer<QWidget> m_focusBeforeBusy;
    ServiceSession *m_session = nullptr;  // a child of the window: its timers and runs end with it
    std::unique_ptr<StartupAdapter> m_startupWindow;
    std::shared_ptr<StartupSequence> m_startup;
    QString m_folder;
    BuildSettings m_build;
    // Settings files that could not be read when the window was made: set aside until it closes.
    std::unique_ptr<SettingsFilesCheck> m_settingsFiles;
    OemIdDialog *m_oemDialog = nullptr;
    RemoteConfig m_remote; // the OEM's configuration in force since start-up
};
