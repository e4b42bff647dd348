#pragma once
// What the start-up sequence and the CPU and CPLD updates do to the window:
// the hosts they are given, reading and filling its controls.

#include "app/mainwindow.h"
#include "jobs/cpuupdate.h"
#include "jobs/startup.h"

// What the start-up sequence does to the window.
class MainWindow::StartupAdapter : public StartupWindow {
public:
    explicit StartupAdapter(MainWindow &form) : f(form) {}

    void showOemDialog() override;
    // The command queue exists from the window's creation on.
    void createCmdList() override {}
    void applyParams(const DescriptorParams &params) override;
    void applyOption(const QString &key, int value) override;
    void setOemDisplay(const QString &oemId) override;
    void setDeviceIdentity(const QString &identity) override;
    void startupReady() override {}
    void reportProblem(const QString &message) override;
    void setRemoteConfigName(const QString &name) override;
    void applyRemoteConfig(const RemoteConfig &remote) override;
    void remoteConfigUnavailable(const RemoteConfig &remote) override;

private:
    MainWindow &f;
};

// What the CPU and CPLD updates do to the window.
class MainWindow::UpdateAdapter : public CpuUpdateHost {
public:
    explicit UpdateAdapter(MainWindow &form) : f(form) {}

    LogSink &log() override;
    const BuildSettings &buildSettings() const override;
    UpdateRequest request() const override;
    void showProgrammingPage() override;
    bool connectMonitor() override;
    void programFlash(const QByteArray &image) override;
    bool monitorOpen() const override;
    void saveParameters() override;
    bool chooseSaveFile(QString &fileName) override;
    void selectFirstCpuWhenNoneSelected() override;
    void setFirmwareName(const QString &name) override;
    void saveFlash(const QString &fileName, const QByteArray &image) override;

private:
    MainWindow &f;
};
