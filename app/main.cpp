#include "app/application.h"
#include "core/buildsettings.h"
#include "core/paths.h"
#include "app/tform1.h"
#include "app/tform2.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QTabWidget>
#include <QTimer>

#include <cstdio>
#include <cstring>

namespace {

// The executable's folder, known before the application object exists.
QString executableFolder(const char *argv0)
{
    const QFileInfo self(QStringLiteral("/proc/self/exe"));
    if (self.exists()) return QFileInfo(self.canonicalFilePath()).absolutePath();
    return QFileInfo(QString::fromLocal8Bit(argv0)).absolutePath();
}

// Renders each page of the window in turn into DIR/page1.png .. page4.png.
int savePageImages(TForm1 &form, const QString &dir)
{
    form.Timer2->stop(); // no start-up sequence, no dialog in the images
    QDir().mkpath(dir);
    for (int i = 0; i < form.PageControl1->count(); ++i) form.PageControl1->setTabVisible(i, true);
    int failures = 0;
    for (int i = 0; i < form.PageControl1->count(); ++i) {
        form.PageControl1->setCurrentIndex(i);
        QEventLoop settle;
        QTimer::singleShot(300, &settle, &QEventLoop::quit);
        settle.exec();
        const QString file = QDir(dir).filePath(QStringLiteral("page%1.png").arg(i + 1));
        if (!form.grab().save(file)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            ++failures;
        }
    }
    return failures ? 1 : 0;
}

} // namespace

int main(int argc, char *argv[])
{
    const QString folder = SettingsFolderFor(executableFolder(argv[0]), QString());
    SetProgramFolder(folder.isEmpty() ? UserSettingsFolder() : folder);
    QString settingsError;
    try {
        SetCurrentBuildSettings(BuildSettings::load(g_path));
    } catch (...) {
        settingsError = CurrentErrorMessage();
    }

    Application app(argc, argv);
    // An unreadable "build.ini" could point at the wrong server: say so and stop.
    if (!settingsError.isEmpty()) {
        ShowErrorReport(settingsError);
        return 1;
    }
    QString screenshotDir;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--screenshot-pages") == 0) screenshotDir = QString::fromLocal8Bit(argv[i + 1]);

    TForm1 form1;
    Form1 = &form1;
    TForm2 form2(&form1);
    Form2 = &form2;
    form1.show();
    if (!screenshotDir.isEmpty()) return savePageImages(form1, screenshotDir);
    return app.exec();
}
