#pragma once
// The log pane of the programming page: every log line with its time stamp,
// the monitor's raw output as it came, held to kLogMaxLines, and a context
// menu with "Save log...".

#include <QPlainTextEdit>

#include <functional>

class QMenu;

class LogPane : public QPlainTextEdit {
    Q_OBJECT
public:
    // saveLog is what the menu's "Save log..." does.
    LogPane(QWidget *parent, std::function<void()> saveLog);

    // A line with the time stamp in front.
    void printLog(const QString &text);
    // Text as it came, without a stamp.
    void appendRaw(const QString &text);
    // Shows the last line, so that new lines are followed again after the
    // user scrolled up to read (an operation starts: its lines must be seen).
    void followNewLines();
    // The standard copy and select-all, and "Save log...".
    QMenu *createMenu(const QPoint &pos);

private:
    void bound();
    std::function<void()> m_saveLog;
};
