#pragma once
// The main window: the caption panel, the programming page with the log pane,
// the other three pages (each a class with its own behaviour) and the timers.
// Handlers are thin: they read controls, call the session and show the results.

#include "app/widgets.h"
#include "core/buildsettings.h"
#include "core/logsink.h"
#include "jobs/deviceactions.h"
#include "jobs/operation.h"
#include "jobs/servicesession.h"
#include "jobs/startup.h"

#include <QByteArray>
#include <QMainWindow>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>

class AdvancedPage;
class ConfigBitsPage;
class DeviceStatusLines;
class I2cPage;
class LogPane;
class OemIdDialog;
class StationStrip;
class SettingsFilesCheck;
class StationFirmwareJob;
class StartupSequence;
class QAbstractButton;
class QComboBox;
class QLabel;
class QMenu;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTimer;
class QToolButton;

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
    // The descriptor fields of the "Advanced" page to "params.ini". Storing
    // waits until start-up has restored them, so empty fields never
    // overwrite the stored ones.
    void storeDescriptorParams();
    // The "Configuration bits" page as plain values.
    UserOptions userOptions() const;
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

    virtual void onSaveOemId();

    // A key pressed in the console line, whatever the modifiers.
    virtual void onConsoleKey(int key);
    virtual void onCpldSelected();
    virtual void onLoadFpgaBitmap();
    virtual void onFlashCpld();
    virtual void onSaveAs();
    virtual void onCpuSelected();
    virtual void onErase();
    virtual void onFlashCpu();
    virtual void onLoadImage();

    virtual void onAddI2cCommand();
    virtual void onDeleteI2cCommand();
    virtual void onTest();
    virtual void onWriteFlash();

    virtual void onAdvancedPagePressed();
    virtual void onEncrypt();
    virtual void onFlashImage();
    virtual void onClearParams();

    // The log pane's "Save log...": the whole log to a text file.
    virtual void onSaveLog();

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
    void buildPages();
    void connectHandlers();
    // Binds a click to a handler that runs under the default error report.
    void bindClick(QAbstractButton *button, void (MainWindow::*handler)());
    // A device command on the module with the device identity field's
    // identity and the "Configuration bits" page's options, the status lines cleared.
    void runDeviceCommand(DeviceCommand command, int eventIndex = -1);
    // The options alone, as "Write Flash" and "Test" store them.
    void storeUserOptions();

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
    CaptionPanel *m_captionPanel;
    QLineEdit *m_deviceIdentityEdit;
    QToolButton *m_saveOemIdButton;
    QLineEdit *m_oemIdDisplay;

    QTabWidget *m_pages;
    QWidget *m_programmingPage;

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

    // The other pages, each with its own behaviour.
    I2cPage *m_i2cPage;
    AdvancedPage *m_advancedPage;
    ConfigBitsPage *m_configBitsPage;

    // Non-visual components.
    QTimer *m_startupTimer;
    QTimer *m_statusTimer;
    FileChooser *m_openDialog;
    FileChooser *m_saveDialog;
    FileChooser *m_saveLogDialog; // "Save log..." of the log pane's menu

    QByteArray m_fpgaBitmap;  // the local FPGA bitmap

    StationStrip *m_stationStrip = nullptr;  // the programming mode and the production station
    std::unique_ptr<DeviceStatusLines> m_deviceStatus;  // the device commands' status lines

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
