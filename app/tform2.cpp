#include "tform2.h"

#include "app/application.h"
#include "app/tform1.h"
#include "core/paths.h"
#include "jobs/oemid.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

TForm2 *Form2 = nullptr;

namespace {

QFont boldArial13()
{
    QFont f(QStringLiteral("Arial"));
    f.setPixelSize(13);
    f.setBold(true);
    return f;
}

} // namespace

TForm2::TForm2(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
                          | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QString());
    setFixedSize(393, 198);
    setModal(true);

    Label1 = new QLabel(QStringLiteral("Insert  your  OEM ID Account and press OK"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->move(80, 40);
    Label1->adjustSize();

    Label2 = new QLabel(QStringLiteral("OEMID"), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setFont(boldArial13());
    QPalette lp = Label2->palette();
    lp.setColor(QPalette::WindowText, Qt::black);
    Label2->setPalette(lp);
    Label2->move(40, 88);
    Label2->adjustSize();

    oemid = new QLineEdit(this);
    oemid->setObjectName(QStringLiteral("oemid"));
    oemid->setFont(boldArial13());
    oemid->setValidator(new LowerCaseValidator(oemid));
    oemid->setGeometry(95, 82, 169, 24);

    Button1 = new QPushButton(QStringLiteral("OK"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(276, 80, 75, 25);
    Button1->setDefault(true);
    Button1->setAutoDefault(true);
    // The dialog closes with OK once the handler has run, whatever it raised.
    connect(Button1, &QPushButton::clicked, this, [this] {
        RunReported([this] { Button1Click(); });
        accept();
    });

    setTabOrder(oemid, Button1);
    oemid->setFocus();
    FormCreate();
}

void TForm2::FormCreate()
{
    oemid->setText(ReadStoredOemId(g_path));
}

void TForm2::Button1Click()
{
    oemid->setText(StoreOemIdFromDialog(g_path, oemid->text()));
}
