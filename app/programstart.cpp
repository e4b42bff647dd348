#include "app/programstart.h"

#include "app/application.h"
#include "app/mainwindow.h"
#include "app/oemiddialog.h"
#include "core/buildsettings.h"
#include "core/paths.h"

#include <QDir>
#include <QEventLoop>
#include <QTabWidget>
#include <QTimer>

#include <cstdio>
#include <utility>

namespace {

// Renders each page of the window in turn into DIR/page1.png .. page4.png.
int savePageImages(MainWindow &form, const QString &dir)
{
    form.findChild<QTimer *>(QStringLiteral("startupTimer"))->stop(); // no start-up sequence, no dialog in the images
    auto *pages = form.findChild<QTabWidget *>(QStringLiteral("pages"));
    QDir().mkpath(dir);
    for (int i = 0; i < pages->count(); ++i) pages->setTabVisible(i, true);
    int failures = 0;
    for (int i = 0; i < pages->count(); ++i) {
        pages->setCurrentIndex(i);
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

// Calls back once, on the window's first paint.
class FirstPaintFilter : public QObject {
public:
    FirstPaintFilter(MainWindow &form, std::function<void(MainWindow &)> callback)
        : QObject(&form), m_form(form), m_callback(std::move(callback)) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == &m_form && event->type() == QEvent::Paint && m_callback) {
            auto callback = std::exchange(m_callback, nullptr);
            // After this paint has been delivered.
            QTimer::singleShot(0, &m_form, [this, callback] { callback(m_form); });
        }
        return false;
    }

private:
    MainWindow &m_form;
    std::function<void(MainWindow &)> m_callback;
};

} // namespace

int CalderMain(int argc, char *argv[], const std::function<void(MainWindow &)> &whenShown)
{
    Application app(argc, argv);
    // The settings sit beside the executable, whose path Qt asks the system for.
    const QString folder = ProgramFolderFromExecutable();
    QString settingsError;
    BuildSettings build;
    try {
        build = BuildSettings::load(folder);
    } catch (...) {
        settingsError = CurrentErrorMessage();
    }
    // An unreadable "build.ini" could point at the wrong server: say so and stop.
    if (!settingsError.isEmpty()) {
        ShowErrorReport(settingsError);
        return 1;
    }
    QString screenshotDir;
    const QStringList args = QCoreApplication::arguments(); // Unicode on Windows too, unlike argv
    for (qsizetype i = 1; i + 1 < args.size(); ++i)
        if (args[i] == QStringLiteral("--screenshot-pages")) screenshotDir = args[i + 1];

    MainWindow window(folder, build);
    OemIdDialog oemDialog(folder, &window);
    window.setOemDialog(&oemDialog);
    if (whenShown) {
        auto *filter = new FirstPaintFilter(window, whenShown);
        window.installEventFilter(filter);
    }
    window.show();
    if (!screenshotDir.isEmpty()) return savePageImages(window, screenshotDir);
    return app.exec();
}
