#include "oemiddialog.h"

#include "app/application.h"
#include "app/widgets.h"
#include "jobs/oemid.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <utility>

namespace {

QFont boldArial13()
{
    QFont f(QStringLiteral("Arial"));
    f.setPixelSize(13);
    f.setBold(true);
    return f;
}

} // namespace

OemIdDialog::OemIdDialog(QString folder, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
                          | Qt::WindowStaysOnTopHint),
      m_folder(std::move(folder))
{
    setObjectName(QStringLiteral("oemIdDialog"));
    setWindowTitle(QString());
    setFixedSize(393, 198);
    setModal(true);

    m_requestLabel = new QLabel(QStringLiteral("Insert  your  OEM ID Account and press OK"), this);
    m_requestLabel->setObjectName(QStringLiteral("requestLabel"));
    m_requestLabel->move(80, 40);
    m_requestLabel->adjustSize();

    m_oemIdLabel = new QLabel(QStringLiteral("OEMID"), this);
    m_oemIdLabel->setObjectName(QStringLiteral("oemIdLabel"));
    m_oemIdLabel->setFont(boldArial13());
    QPalette lp = m_oemIdLabel->palette();
    lp.setColor(QPalette::WindowText, Qt::black);
    m_oemIdLabel->setPalette(lp);
    m_oemIdLabel->move(40, 88);
    m_oemIdLabel->adjustSize();

    m_oemIdEdit = new QLineEdit(this);
    m_oemIdEdit->setObjectName(QStringLiteral("oemIdEdit"));
    m_oemIdEdit->setFont(boldArial13());
    m_oemIdEdit->setValidator(new LowerCaseValidator(m_oemIdEdit));
    m_oemIdEdit->setGeometry(95, 82, 169, 24);

    m_okButton = new QPushButton(QStringLiteral("OK"), this);
    m_okButton->setObjectName(QStringLiteral("okButton"));
    m_okButton->setGeometry(276, 80, 75, 25);
    m_okButton->setDefault(true);
    m_okButton->setAutoDefault(true);
    // The dialog closes with OK once the handler has run, whatever it raised.
    connect(m_okButton, &QPushButton::clicked, this, [this] {
        RunReported([this] { onOk(); });
        accept();
    });

    setTabOrder(m_oemIdEdit, m_okButton);
    m_oemIdEdit->setFocus();
    onCreated();
}

void OemIdDialog::onCreated()
{
    m_oemIdEdit->setText(ReadStoredOemId(m_folder));
}

void OemIdDialog::onOk()
{
    m_oemIdEdit->setText(StoreOemIdFromDialog(m_folder, m_oemIdEdit->text()));
}
