#include "uitestutil.h"

#include "app/tform2.h"
#include "core/errors.h"

#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace {

class ProbeDialog : public TForm2 {
public:
    using TForm2::TForm2;
    QStringList calls;
    QString failure;
    void Button1Click() override
    {
        calls << QStringLiteral("Button1Click");
        if (!failure.isEmpty()) throw CalderError(failure);
    }
};

TEST(TForm2Layout, DialogAsDesigned)
{
    TForm2 dialog;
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

    EXPECT_EQ(dialog.Label1->text(), QStringLiteral("Insert  your  OEM ID Account and press OK"));
    EXPECT_EQ(dialog.Label1->pos(), QPoint(80, 40));
    EXPECT_EQ(dialog.Label2->text(), QStringLiteral("OEMID"));
    EXPECT_EQ(dialog.Label2->pos(), QPoint(40, 88));
    EXPECT_TRUE(dialog.Label2->font().bold());
    EXPECT_EQ(dialog.oemid->geometry(), QRect(95, 82, 169, 24));
    EXPECT_TRUE(dialog.oemid->font().bold());
    EXPECT_EQ(dialog.oemid->font().pixelSize(), 13);
    EXPECT_EQ(dialog.Button1->text(), QStringLiteral("OK"));
    EXPECT_EQ(dialog.Button1->geometry(), QRect(276, 80, 75, 25));
    EXPECT_TRUE(dialog.Button1->isDefault());
}

TEST(TForm2Layout, CentredOverTheMainWindowFieldFocused)
{
    TForm1 form;
    form.Timer2->stop();
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    TForm2 dialog(&form);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    const QPoint offset = dialog.geometry().center() - form.geometry().center();
    EXPECT_LE(offset.manhattanLength(), 2) << offset.x() << "," << offset.y();
    EXPECT_EQ(QApplication::focusWidget(), dialog.oemid);
}

TEST(TForm2Field, TypedAndPastedTextIsLowerCase)
{
    TForm2 dialog;
    QTest::keyClicks(dialog.oemid, QStringLiteral("AcMe"));
    EXPECT_EQ(dialog.oemid->text(), QStringLiteral("acme"));
    dialog.oemid->clear();
    QGuiApplication::clipboard()->setText(QStringLiteral("SandBox"));
    dialog.oemid->paste();
    EXPECT_EQ(dialog.oemid->text(), QStringLiteral("sandbox"));
}

// OK runs the handler and closes the dialog with OK, by the button or by Enter.
TEST(TForm2Field, OkRunsHandlerThenCloses)
{
    for (bool byEnter : {false, true}) {
        SCOPED_TRACE(byEnter ? "Enter" : "click");
        ProbeDialog dialog;
        QTimer::singleShot(0, &dialog, [&] {
            if (byEnter)
                QTest::keyClick(dialog.oemid, Qt::Key_Return);
            else
                dialog.Button1->click();
        });
        EXPECT_EQ(dialog.exec(), QDialog::Accepted);
        EXPECT_EQ(dialog.calls, QStringList{QStringLiteral("Button1Click")});
    }
}

TEST(TForm2Field, ClosingByTitleBarRunsNoHandler)
{
    ProbeDialog dialog;
    QTimer::singleShot(0, &dialog, [&] { dialog.close(); });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_TRUE(dialog.calls.isEmpty());
}

// A failure to store is reported, and the dialog still closes as OK pressed it.
TEST(TForm2Field, FailingHandlerIsReportedDialogCloses)
{
    ProbeDialog dialog;
    dialog.failure = QStringLiteral("Cannot write lunivo.ini");
    ReportSeen seen;
    auto answer = AnswerNextReport(seen);
    QTimer::singleShot(0, &dialog, [&] { dialog.Button1->click(); });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_TRUE(seen.shown);
    EXPECT_EQ(seen.text, dialog.failure);
}

} // namespace
