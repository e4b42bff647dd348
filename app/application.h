#pragma once
// The default error report: an error that no handler catches ends only the
// operation that raised it; its message is shown and the window stays usable.

#include "core/errors.h"

#include <QApplication>
#include <QString>

#include <exception>
#include <functional>
#include <utility>

// Shows the message of an uncaught error in a critical message box with an OK button.
void ShowErrorReport(const QString &message);

// Replaces how reports are shown, e.g. to collect them where no one can press OK;
// an empty presenter restores the message box. Returns the previous presenter.
using ErrorReportPresenter = std::function<void(const QString &message)>;
ErrorReportPresenter SetErrorReportPresenter(ErrorReportPresenter presenter);

// The message of the error currently being handled (call from a catch block).
QString CurrentErrorMessage();

// Runs one operation; an error escaping it is reported instead of propagated.
// Every handler bound to a control or timer runs through this, because Qt does
// not support exceptions leaving a slot or event handler.
template <typename F>
void RunReported(F &&operation) noexcept
{
    QString message;
    try {
        std::forward<F>(operation)();
        return;
    } catch (const OperationCancelled &) {
        // The user stopped it, and the log says so.
        return;
    } catch (...) {
        message = CurrentErrorMessage();
    }
    // Shown outside the catch block: the box runs a nested event loop.
    ShowErrorReport(message);
}

// The application object: also catches what escapes an event handler that was
// not wrapped by RunReported, so that no error ever ends the program. It is a
// last resort: Qt's own frames between the handler and here are skipped without
// their clean-up, so handlers bound to controls are wrapped all the same.
class Application : public QApplication {
    Q_OBJECT
public:
    Application(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
};
