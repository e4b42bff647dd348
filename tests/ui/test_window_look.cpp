// The log pane's menu, how disabled controls look and that labels show their text.
#include "uitestutil.h"

#include "core/errors.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

const QColor kTextColor(0x00, 0x40, 0x80);

QStringList actionTexts(QMenu &menu)
{
    QStringList texts;
    for (QAction *a : menu.actions())
        if (!a->isSeparator()) texts << a->text().remove(u'&').section(u'\t', 0, 0);
    return texts;
}

TEST(LogPane, MenuOffersCopySelectAllAndSaveLog)
{
    ProbeForm form;
    std::unique_ptr<QMenu> menu(form.createLogMenu(QPoint(5, 5)));
    const QStringList texts = actionTexts(*menu);
    EXPECT_TRUE(texts.contains(QStringLiteral("Copy"))) << texts.join(u'|').toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("Select All"))) << texts.join(u'|').toStdString();
    EXPECT_EQ(texts.last(), QStringLiteral("Save log..."));
}

TEST(LogPane, SaveLogWritesTheWholeLogAndReplacesAnOlderFile)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("calder.log"));
    {
        QFile old(file);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(10000, 'o')); // longer than the log: nothing of it may stay
    }
    ProbeForm form;
    const MainWindowControls ui = Controls(form);
    form.printLog(QStringLiteral("Looking for device..."));
    form.appendRaw(QStringLiteral("v1.1 monitor\nsecond line"));
    form.printLog(QStringLiteral("Done"));
    ui.saveLogDialog->setAnswer([&](const FileChooser &) { return file; });

    std::unique_ptr<QMenu> menu(form.createLogMenu(QPoint(5, 5)));
    menu->findChild<QAction *>(QStringLiteral("SaveLogAction"))->trigger();

    QFile saved(file);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(saved.readAll()), ui.logView->toPlainText());
}

TEST(LogPane, CancelledDialogWritesNothing)
{
    QTemporaryDir dir;
    ProbeForm form;
    Controls(form).saveLogDialog->setAnswer([](const FileChooser &) { return QString(); });
    form.onSaveLog();
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
}

TEST(LogPane, AFailedSaveNamesTheFileAndTheCause)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("missing-folder/calder.log"));
    ProbeForm form;
    form.printLog(QStringLiteral("line"));
    Controls(form).saveLogDialog->setAnswer([&](const FileChooser &) { return file; });
    try {
        form.onSaveLog();
        FAIL() << "no error";
    } catch (const CalderError &e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("Cannot write the log to \"") + file + u'"'))
            << e.message().toStdString();
    }
    EXPECT_FALSE(QFile::exists(file));
}

TEST(WindowLook, DisabledControlsKeepTheStylesDisabledText)
{
    ProbeForm form;
    const MainWindowControls ui = Controls(form);
    ASSERT_FALSE(ui.dopOffBox->isEnabled());
    const QPalette check = ui.dopOffBox->palette();
    EXPECT_EQ(check.color(QPalette::Active, QPalette::WindowText), kTextColor);
    EXPECT_EQ(check.color(QPalette::Inactive, QPalette::WindowText), kTextColor);
    EXPECT_NE(check.color(QPalette::Disabled, QPalette::WindowText), kTextColor);

    // A disabled edit holding text: its text is drawn in the disabled colour.
    ui.i2cAddressEdit->setText(QStringLiteral("0x4A"));
    ASSERT_FALSE(ui.i2cAddressEdit->isEnabled());
    const QPalette edit = ui.i2cAddressEdit->palette();
    EXPECT_EQ(edit.color(QPalette::Active, QPalette::Text), kTextColor);
    EXPECT_NE(edit.color(QPalette::Disabled, QPalette::Text), kTextColor);
}

// The window sets its own font; a label sized before it had that font is cut
// where the system's font is narrower (Windows' is).
TEST(WindowLook, EveryLabelShowsItsWholeTextWhateverTheSystemsFont)
{
    const QFont systemFont = QApplication::font();
    QFont narrow = systemFont;
    narrow.setPixelSize(7);
    QApplication::setFont(narrow);
    auto form = std::make_unique<ProbeForm>();
    QApplication::setFont(systemFont);
    form->show();
    int checked = 0;
    for (const QLabel *label : form->findChildren<QLabel *>()) {
        if (label->text().isEmpty() || label->wordWrap() || label->text().contains(u'<')) continue;
        ++checked;
        EXPECT_GE(label->width(), label->sizeHint().width())
            << label->objectName().toStdString() << " \"" << label->text().toStdString() << "\"";
    }
    EXPECT_GT(checked, 20);
}

} // namespace
