#pragma once
// Errors that end an operation carry the message the user sees.

#include <QString>
#include <stdexcept>

class CalderError : public std::runtime_error {
public:
    explicit CalderError(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message) {}
    const QString &message() const noexcept { return m_message; }

private:
    QString m_message;
};

// An operation the user stopped (Ctrl-C, closing the window): the message
// says so and has been logged; no error report is shown for it.
class OperationCancelled : public CalderError {
public:
    using CalderError::CalderError;
};

// A cause ("the server answered 404") as a line of its own: a capital first
// letter and a closing full stop. Inside another sentence the cause stays as it is.
inline QString CauseSentence(const QString &cause)
{
    if (cause.isEmpty()) return cause;
    QString s = cause;
    s[0] = s[0].toUpper();
    if (!s.endsWith(u'.') && !s.endsWith(u'!') && !s.endsWith(u'?')) s += u'.';
    return s;
}
