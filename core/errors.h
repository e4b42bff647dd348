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
