#pragma once
// Helpers for the window tests.

#include "app/application.h"
#include "app/tform1.h"
#include "app/tform2.h"
#include "core/buildsettings.h"
#include "core/paths.h"
#include "firmware/oemconfig.h"
#include "monitor/monitorchannel.h"
#include "support/testutil.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

#include <gtest/gtest.h>

// What an error report showed.
struct ReportSeen {
    bool shown = false;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
};

// Waits for the next error report, records it and presses its OK button.
// Keep the returned object alive until the report is expected to be over.
inline std::unique_ptr<QTimer> AnswerNextReport(ReportSeen &seen)
{
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(5);
    QTimer *t = timer.get();
    QObject::connect(t, &QTimer::timeout, [t, &seen] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box) return;
        t->stop();
        seen.shown = true;
        seen.text = box->text();
        seen.icon = box->icon();
        seen.buttons = box->standardButtons();
        box->button(QMessageBox::Ok)->click();
    });
    t->start();
    return timer;
}

// The texts of the log pane's time-stamped lines.
inline QStringList StampedTexts(const TForm1 &form)
{
    return StampedTexts(form.Memo1->toPlainText());
}

// Clicks the button and waits for the programming run it queued to end: true
// when one was queued and ended well.
inline bool ClickAndWaitForRun(TForm1 &form, QAbstractButton *button, int timeoutMs = 30000)
{
    bool finished = false, ok = false;
    const auto c = QObject::connect(&form.monitor(), &MonitorChannel::runFinished, [&](bool result) {
        finished = true;
        ok = result;
    });
    button->click();
    const bool ended = !form.CmdList().isEmpty() && QTest::qWaitFor([&] { return finished; }, timeoutMs);
    QObject::disconnect(c);
    return ended && ok;
}

// The real window with each handler recording its name before doing its own work.
class ProbeForm : public TForm1 {
public:
    ProbeForm()
    {
        Timer2->stop();
        // File dialogs answer "cancelled" instead of opening.
        for (TFileDialog *d : {OpenDialog1, SaveDialog1}) d->setChooser([](const TFileDialog &) { return QString(); });
    }
    QStringList calls;
#define PROBE(name)                                                                                                    \
    void name() override                                                                                               \
    {                                                                                                                  \
        calls << QStringLiteral(#name);                                                                                \
        TForm1::name();                                                                                                \
    }
    PROBE(SpeedButton1Click)
    PROBE(LatticeClick)
    PROBE(Button5Click)
    PROBE(Button8Click)
    PROBE(Button9Click)
    PROBE(Button1Click)
    PROBE(LoadBtnClick)
    PROBE(AddI2CClick)
    PROBE(DelI2CClick)
    PROBE(TestBtnClick)
    PROBE(Button2Click)
    PROBE(TabSheet3MouseDown)
    PROBE(ApplyClick)
    PROBE(Button4Click)
    PROBE(Button6Click)
    PROBE(Timer1Timer)
    PROBE(Timer3Timer)
#undef PROBE
};

// A window test with a program folder of its own, the error reports collected
// in reports, and the program-wide state put back afterwards.
class WindowFolderTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString savedFolder = g_path;
    BuildSettings savedBuild = CurrentBuildSettings();
    QStringList reports;
    ErrorReportPresenter savedPresenter;

    void SetUp() override
    {
        SetProgramFolder(dir.path());
        savedPresenter = SetErrorReportPresenter([this](const QString &m) { reports << m; });
    }
    void TearDown() override
    {
        SetErrorReportPresenter(savedPresenter);
        SetCurrentBuildSettings(savedBuild);
        g_path = savedFolder;
        Form2 = nullptr;
        OEM_INI = OemConfig();
    }
    QString file(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }
    // Points the build settings at a firmware server trusted through caFile.
    void useServer(const QString &hostPort, const QString &caFile)
    {
        BuildSettings b = savedBuild;
        b.firmwareHost = hostPort;
        b.caFile = caFile;
        SetCurrentBuildSettings(b);
    }
};
