#include "uitestutil.h"

#include "app/oemiddialog.h"
#include "core/errors.h"

#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace {

class ProbeDialog : public OemIdDialog {
public:
    using OemIdDialog::OemIdDialog;
    QStringList calls;
    QString failure;
    void onOk() override
    {
        calls << QStringLiteral("onOk");
        if (!failure.isEmpty()) throw CalderError(failure);
    }
};

TEST(OemIdDialogLayout, DialogAsDesigned)
{
    OemIdDialog dialog(TestProgramFolder());
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_TRUE(dialog.windowTitle().isEmpty());
    EXPECT_EQ(dialog.minimumSize(), QSize(393, 198));
    EXPECT_EQ(dialog.maximumSize(), QSize(393, 198));
    const Qt::WindowFlags flags = dialog.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowContextHelpButtonHint);

    EXPECT_EQ(DialogControls(dialog).requestLabel->text(), QStringLiteral("Insert  your  OEM ID Account and press OK"));
    EXPECT_EQ(DialogControls(dialog).requestLabel->pos(), QPoint(80, 40));
    EXPECT_EQ(DialogControls(dialog).oemIdLabel->text(), QStringLiteral("OEMID"));
    EXPECT_EQ(DialogControls(dialog).oemIdLabel->pos(), QPoint(40, 88));
    EXPECT_TRUE(DialogControls(dialog).oemIdLabel->font().bold());
    EXPECT_EQ(DialogControls(dialog).oemIdEdit->geometry(), QRect(95, 82, 169, 24));
    EXPECT_TRUE(DialogControls(dialog).oemIdEdit->font().bold());
    EXPECT_EQ(DialogControls(dialog).oemIdEdit->font().pixelSize(), 13);
    EXPECT_EQ(DialogControls(dialog).okButton->text(), QStringLiteral("OK"));
    EXPECT_EQ(DialogControls(dialog).okButton->geometry(), QRect(276, 80, 75, 25));
    EXPECT_TRUE(DialogControls(dialog).okButton->isDefault());
}

TEST(OemIdDialogLayout, CentredOverTheMainWindowFieldFocused)
{
    MainWindow form(TestProgramFolder(), TestBuildSettings());
    Controls(form).startupTimer->stop();
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    OemIdDialog dialog(TestProgramFolder(), &form);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    const QPoint offset = dialog.geometry().center() - form.geometry().center();
    EXPECT_LE(offset.manhattanLength(), 2) << offset.x() << "," << offset.y();
    EXPECT_EQ(QApplication::focusWidget(), DialogControls(dialog).oemIdEdit);
}

TEST(OemIdDialogField, TypedAndPastedTextIsLowerCase)
{
    OemIdDialog dialog(TestProgramFolder());
    QTest::keyClicks(DialogControls(dialog).oemIdEdit, QStringLiteral("AcMe"));
    EXPECT_EQ(DialogControls(dialog).oemIdEdit->text(), QStringLiteral("acme"));
    DialogControls(dialog).oemIdEdit->clear();
    QGuiApplication::clipboard()->setText(QStringLiteral("SandBox"));
    DialogControls(dialog).oemIdEdit->paste();
    EXPECT_EQ(DialogControls(dialog).oemIdEdit->text(), QStringLiteral("sandbox"));
}

// OK runs the handler and closes the dialog with OK, by the button or by Enter.
TEST(OemIdDialogField, OkRunsHandlerThenCloses)
{
    for (bool byEnter : {false, true}) {
        SCOPED_TRACE(byEnter ? "Enter" : "click");
        ProbeDialog dialog(TestProgramFolder());
        QTimer::singleShot(0, &dialog, [&] {
            if (byEnter)
                QTest::keyClick(DialogControls(dialog).oemIdEdit, Qt::Key_Return);
            else
                DialogControls(dialog).okButton->click();
        });
        EXPECT_EQ(dialog.exec(), QDialog::Accepted);
        EXPECT_EQ(dialog.calls, QStringList{QStringLiteral("onOk")});
    }
}

TEST(OemIdDialogField, ClosingByTitleBarRunsNoHandler)
{
    ProbeDialog dialog(TestProgramFolder());
    QTimer::singleShot(0, &dialog, [&] { dialog.close(); });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_TRUE(dialog.calls.isEmpty());
}

// A failure to store is reported, and the dialog still closes as OK pressed it.
TEST(OemIdDialogField, FailingHandlerIsReportedDialogCloses)
{
    ProbeDialog dialog(TestProgramFolder());
    dialog.failure = QStringLiteral("Cannot write lunivo.ini");
    ReportSeen seen;
    auto answer = AnswerNextReport(seen);
    QTimer::singleShot(0, &dialog, [&] { DialogControls(dialog).okButton->click(); });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_TRUE(seen.shown);
    EXPECT_EQ(seen.text, dialog.failure);
}

} // namespace
