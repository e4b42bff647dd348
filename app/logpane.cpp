#include "logpane.h"

#include "app/application.h"
#include "app/widgets.h"
#include "core/logsink.h"

#include <QDateTime>
#include <QLocale>
#include <QMenu>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <memory>

namespace {

// Carriage returns from the device or from files would otherwise add empty lines.
QString normalizedLines(const QString &text)
{
    QString t = text;
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    t.replace(u'\r', u'\n');
    return t;
}

} // namespace

LogPane::LogPane(QWidget *parent, std::function<void()> saveLog)
    : QPlainTextEdit(parent), m_saveLog(std::move(saveLog))
{
    setObjectName(QStringLiteral("logView"));
    setReadOnly(true);
    setFrameShape(QFrame::NoFrame);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFont(ArialFont(13));
    setPlainText(QStringLiteral("\n"));
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        std::unique_ptr<QMenu> menu(createMenu(pos));
        menu->exec(viewport()->mapToGlobal(pos));
    });
}

QMenu *LogPane::createMenu(const QPoint &pos)
{
    QMenu *menu = createStandardContextMenu(pos);
    menu->addSeparator();
    QAction *save = menu->addAction(QStringLiteral("Save log..."));
    save->setObjectName(QStringLiteral("SaveLogAction"));
    connect(save, &QAction::triggered, this, [this] { RunReported([this] { m_saveLog(); }); });
    return menu;
}

void LogPane::printLog(const QString &text)
{
    appendPlainText(LogTimeStamp(QDateTime::currentDateTime(), QLocale::system()) + normalizedLines(text));
    bound();
}

void LogPane::appendRaw(const QString &text)
{
    appendPlainText(normalizedLines(text));
    bound();
}

void LogPane::followNewLines()
{
    // Appended lines keep the view at the end only while the last line shows.
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void LogPane::bound()
{
    QTextDocument *doc = document();
    if (doc->blockCount() <= kLogMaxLines) return;
    // Down to a chunk below the bound, so that trimming is not done on every
    // line; an earlier notice, the first line, goes with the oldest lines.
    const int remove = doc->blockCount() - (kLogMaxLines - kLogTrimLines) + 1;
    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::Start);
    cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, remove);
    cursor.removeSelectedText();
    cursor.movePosition(QTextCursor::Start);
    cursor.insertText(LogTrimmedNotice() + u'\n');
}
