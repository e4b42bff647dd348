#include "uitestutil.h"

#include "app/application.h"
#include "core/errors.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

// A window whose "Erase" and timer handlers fail as told.
class FailingForm : public ProbeForm {
public:
    std::function<void()> failure;
    // Fails before the erase starts: a started one would keep the window
    // busy in the background.
    void onErase() override
    {
        if (failure) failure();
        ProbeForm::onErase();
    }
    void onStatusTimer() override
    {
        ProbeForm::onStatusTimer();
        Controls(*this).statusTimer->stop();
        if (failure) failure();
    }
};

struct ErrorCase {
    const char *what;
    std::function<void()> raise;
    QString message;
};

std::vector<ErrorCase> errorCases()
{
    return {
        {"CalderError", [] { throw CalderError(QStringLiteral("Remote config not available, try later!")); },
         QStringLiteral("Remote config not available, try later!")},
        {"std::exception", [] { throw std::runtime_error("Please insert a valid Hex Value"); },
         QStringLiteral("Please insert a valid Hex Value")},
        {"non-ASCII message", [] { throw CalderError(QStringLiteral("Fehler: Gerät nicht gefunden")); },
         QStringLiteral("Fehler: Gerät nicht gefunden")},
        {"other thrown value", [] { throw 42; }, QStringLiteral("Unknown error")},
    };
}

void expectCriticalReport(const ReportSeen &seen, const QString &message)
{
    EXPECT_TRUE(seen.shown);
    EXPECT_EQ(seen.text, message);
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
}

TEST(ErrorReport, FailingClickIsReportedWindowStaysUsable)
{
    for (const ErrorCase &c : errorCases()) {
        SCOPED_TRACE(c.what);
        FailingForm form;
        form.failure = c.raise;
        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
        ReportSeen seen;
        auto answer = AnswerNextReport(seen);
        QTest::mouseClick(Controls(form).eraseButton, Qt::LeftButton);
        expectCriticalReport(seen, c.message);

        // The failed operation has ended; the next click is handled as usual.
        form.calls.clear();
        QTest::mouseClick(Controls(form).flashCpuButton, Qt::LeftButton);
        EXPECT_EQ(form.calls, QStringList{QStringLiteral("onFlashCpu")});
        EXPECT_TRUE(form.isVisible());
    }
}

TEST(ErrorReport, FailingTimerHandlerIsReported)
{
    FailingForm form;
    const MainWindowControls ui = Controls(form);
    form.failure = [] { throw CalderError(QStringLiteral("The firmware cannot be downloaded!")); };
    ReportSeen seen;
    auto answer = AnswerNextReport(seen);
    ui.statusTimer->setInterval(1);
    ui.statusTimer->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.shown; }));
    expectCriticalReport(seen, QStringLiteral("The firmware cannot be downloaded!"));

    // Timers keep running after the report.
    const QSignalSpy ticks(&RunPacingTimer(form), &QTimer::timeout);
    RunPacingTimer(form).setInterval(1);
    RunPacingTimer(form).start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return ticks.count() > 0; }));
}

// What escapes an event handler that no one wrapped is caught by the application object.
TEST(ErrorReport, ApplicationCatchesUnwrappedHandlers)
{
    ASSERT_NE(qobject_cast<Application *>(qApp), nullptr);
    for (const ErrorCase &c : errorCases()) {
        SCOPED_TRACE(c.what);
        ReportSeen seen;
        auto answer = AnswerNextReport(seen);
        QObject context;
        QTimer::singleShot(0, &context, c.raise);
        ASSERT_TRUE(QTest::qWaitFor([&] { return seen.shown; }));
        expectCriticalReport(seen, c.message);
    }
    // The event loop goes on delivering events.
    bool delivered = false;
    QTimer::singleShot(0, qApp, [&] { delivered = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return delivered; }));
}

TEST(ErrorReport, PresenterCollectsReportsInsteadOfTheBox)
{
    QStringList reports;
    const ErrorReportPresenter previous = SetErrorReportPresenter([&](const QString &m) { reports << m; });
    FailingForm form;
    const MainWindowControls ui = Controls(form);
    form.failure = [] { throw CalderError(QStringLiteral("Remote config not available, try later!")); };
    ui.eraseButton->click();
    ui.eraseButton->click();
    SetErrorReportPresenter(previous);
    EXPECT_EQ(reports, QStringList(2, QStringLiteral("Remote config not available, try later!")));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // Restored: the box shows again.
    ReportSeen seen;
    auto answer = AnswerNextReport(seen);
    ui.eraseButton->click();
    expectCriticalReport(seen, QStringLiteral("Remote config not available, try later!"));
}

TEST(ErrorReport, RunReportedPassesResultsThroughAndStopsErrors)
{
    int ran = 0;
    RunReported([&] { ++ran; });
    EXPECT_EQ(ran, 1);

    ReportSeen seen;
    auto answer = AnswerNextReport(seen);
    bool after = false;
    RunReported([&] {
        throw CalderError(QStringLiteral("Please insert a valid Hex Value"));
        after = true;
    });
    EXPECT_FALSE(after);
    expectCriticalReport(seen, QStringLiteral("Please insert a valid Hex Value"));
}

} // namespace
