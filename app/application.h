#pragma once
// The default error report: an error that no handler catches ends only the
// operation that raised it; its message is shown and the window stays usable.

#include <QApplication>
#include <QString>

#include <exception>
#include <utility>

// Shows the message of an uncaught error in a critical message box with an OK button.
void ShowErrorReport(const QString &message);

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
    } catch (...) {
        message = CurrentErrorMessage();
    }
    // Shown outside the catch block: the box runs a nested event loop.
    ShowErrorReport(message);
}

// The application object: also catches what escapes an event handler that was
// not wrapped by RunReported, so that no error ever ends the program.
class Application : public QApplication {
    Q_OBJECT
public:
    Application(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
};
