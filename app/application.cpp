#include "application.h"

#include "core/errors.h"

#include <QMessageBox>

namespace {
ErrorReportPresenter &presenter()
{
    static ErrorReportPresenter current;
    return current;
}
} // namespace

ErrorReportPresenter SetErrorReportPresenter(ErrorReportPresenter next)
{
    return std::exchange(presenter(), std::move(next));
}

void ShowErrorReport(const QString &message)
{
    if (presenter()) {
        presenter()(message);
        return;
    }
    QWidget *owner = QApplication::activeModalWidget();
    if (!owner) owner = QApplication::activeWindow();
    QMessageBox box(QMessageBox::Critical, QGuiApplication::applicationDisplayName(), message,
                    QMessageBox::Ok, owner);
    box.exec();
}

QString CurrentErrorMessage()
{
    try {
        throw;
    } catch (const CalderError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

Application::Application(int &argc, char **argv) : QApplication(argc, argv) {}

bool Application::notify(QObject *receiver, QEvent *event)
{
    QString message;
    try {
        return QApplication::notify(receiver, event);
    } catch (const OperationCancelled &) {
        return true; // stopped by the user, and logged
    } catch (...) {
        message = CurrentErrorMessage();
    }
    ShowErrorReport(message);
    // The event counts as handled: the operation it started has ended.
    return true;
}
