#pragma once
// The program's window on the demo depot, served over TLS, with an emulated
// USB bus for the modules a test plugs in.

#include "ui/uitestutil.h"

#include "sim/usbtestbed.h"
#include "support/https_server.h"
#include "support/servicebench.h"

#include <QTest>

#include <memory>

class DemoWindowTest : public WindowFolderTest {
protected:
    HttpsTestServer server;
    UsbTestbed bed;
    std::unique_ptr<MainWindow> form;

    MainWindowControls ui() const { return Controls(*form); }

    void SetUp() override
    {
        WindowFolderTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(ServeDemoDepot(server));
        useServer(server.hostPort(), TestPki::instance().caFile);
        WriteBenchSettings(dir.path());
    }
    void TearDown() override
    {
        form.reset();
        WindowFolderTest::TearDown();
    }

    // The program starts: the window shows and its start-up sequence runs on its own timer.
    void startProgram(const BuildSettings &build = TestBuildSettings())
    {
        form = std::make_unique<MainWindow>(TestProgramFolder(), build);
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return form->startup().configLoaded() || !reports.isEmpty(); }, 20000));
        ASSERT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
    }
};
