#include "advancedpage.h"

#include "app/widgets.h"

#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>

AdvancedPage::AdvancedPage(QWidget *parent, const QString &passphrase) : QWidget(parent)
{
    setObjectName(QStringLiteral("advancedPage"));
    QWidget *p = this;

    m_keyEdit = MakeEdit(p, "keyEdit", {8, 7, 230, 24});
    m_keyEdit->setEchoMode(QLineEdit::Password); // it holds the firmware passphrase
    m_keyEdit->setText(passphrase);
    m_encryptButton = MakeButton(p, "encryptButton", QStringLiteral("Apply"), {244, 6, 80, 26});
    m_flashImageButton = MakeButton(p, "flashImageButton", QStringLiteral("Flash"), {330, 6, 80, 26});
    m_firmwareNameEdit = MakeEdit(p, "firmwareNameEdit", {416, 7, 135, 24});
    m_firmwareNameEdit->setText(QStringLiteral("index.html"));
    for (QWidget *w : {static_cast<QWidget *>(m_keyEdit), static_cast<QWidget *>(m_encryptButton),
                       static_cast<QWidget *>(m_flashImageButton), static_cast<QWidget *>(m_firmwareNameEdit)})
        w->hide();

    const int fw = 543; // frame width
    const int ew = fw - 32;
    const int half = (ew - 12) / 2;
    m_highSpeedPanel = Named(new RoundedPanel(QColor(0xA6, 0xCA, 0xF0), p), "highSpeedPanel");
    m_highSpeedPanel->setGeometry(8, 38, fw, 202);
    QWidget *hs = m_highSpeedPanel;
    MakeLabel(hs, QStringLiteral("Device Name  HIGH SPEED 2.0"), 16, 8);
    m_hsDeviceNameEdit = MakeEdit(hs, "hsDeviceNameEdit", {16, 26, ew, 24}, 64);
    MakeLabel(hs, QStringLiteral("Manufacturer"), 16, 56);
    m_hsManufacturerEdit = MakeEdit(hs, "hsManufacturerEdit", {16, 74, ew, 24}, 32);
    MakeLabel(hs, QStringLiteral("VID ( 0x16d0 )"), 16, 104);
    m_hsVidEdit = MakeEdit(hs, "hsVidEdit", {16, 122, half, 24});
    MakeLabel(hs, QStringLiteral("PID (0x0e3b)"), 28 + half, 104);
    m_hsPidEdit = MakeEdit(hs, "hsPidEdit", {28 + half, 122, half, 24});
    const int third = (ew - 24) / 3;
    MakeLabel(hs, QStringLiteral("Power"), 16, 152);
    m_powerEdit = MakeEdit(hs, "powerEdit", {16, 170, third - 26, 24});
    MakeLabel(hs, QStringLiteral("mA"), 16 + third - 22, 174);
    MakeLabel(hs, QStringLiteral("Feedback"), 28 + third, 152);
    m_feedbackEdit = MakeEdit(hs, "feedbackEdit", {28 + third, 170, third - 26, 24});
    MakeLabel(hs, QStringLiteral("ms"), 28 + 2 * third - 22, 174);
    MakeLabel(hs, QStringLiteral("bmAttribute"), 40 + 2 * third, 152);
    m_attributesEdit = MakeEdit(hs, "attributesEdit", {40 + 2 * third, 170, third, 24});

    m_fullSpeedPanel = Named(new RoundedPanel(QColor(0xCA, 0xEE, 0xFF), p), "fullSpeedPanel");
    m_fullSpeedPanel->setGeometry(8, 248, fw, 156);
    QWidget *fs = m_fullSpeedPanel;
    MakeLabel(fs, QStringLiteral("Device Name  FULL SPEED 1.0"), 16, 8);
    m_fsDeviceNameEdit = MakeEdit(fs, "fsDeviceNameEdit", {16, 26, ew, 24}, 64);
    MakeLabel(fs, QStringLiteral("Manufacturer"), 16, 56);
    m_fsManufacturerEdit = MakeEdit(fs, "fsManufacturerEdit", {16, 74, ew, 24}, 32);
    MakeLabel(fs, QStringLiteral("VID ( 0x16d0 )"), 16, 104);
    m_fsVidEdit = MakeEdit(fs, "fsVidEdit", {16, 122, half, 24});
    Named(MakeLabel(fs, QStringLiteral("PID (0x0e3c)"), 28 + half, 104), "fsPidLabel");
    m_fsPidEdit = MakeEdit(fs, "fsPidEdit", {28 + half, 122, half, 24});

    m_clearParamsButton = MakeButton(p, "clearParamsButton", QStringLiteral("Clear"), {8, 414, 100, 28});
    m_downloadFirmwareButton =
        MakeButton(p, "downloadFirmwareButton", QStringLiteral("Download Firmware"), {8 + fw - 160, 414, 160, 28});
    MakeBoldRed(m_downloadFirmwareButton);
    Named(MakeLabel(p, QStringLiteral("This page works only with not \"sandbox\" OEMID"), 8, 456), "sandboxNote");
}

std::array<AdvancedPage::DescriptorEdit, 11> AdvancedPage::descriptorEdits() const
{
    using P = DescriptorParams;
    return {{
        {m_hsDeviceNameEdit, [](P &p) -> QString & { return p.highSpeed.deviceName; }},
        {m_hsManufacturerEdit, [](P &p) -> QString & { return p.highSpeed.manufacturer; }},
        {m_hsVidEdit, [](P &p) -> QString & { return p.highSpeed.vid; }},
        {m_hsPidEdit, [](P &p) -> QString & { return p.highSpeed.pid; }},
        {m_powerEdit, [](P &p) -> QString & { return p.power; }},
        {m_feedbackEdit, [](P &p) -> QString & { return p.feedback; }},
        {m_attributesEdit, [](P &p) -> QString & { return p.attributes; }},
        {m_fsDeviceNameEdit, [](P &p) -> QString & { return p.fullSpeed.deviceName; }},
        {m_fsManufacturerEdit, [](P &p) -> QString & { return p.fullSpeed.manufacturer; }},
        {m_fsVidEdit, [](P &p) -> QString & { return p.fullSpeed.vid; }},
        {m_fsPidEdit, [](P &p) -> QString & { return p.fullSpeed.pid; }},
    }};
}

DescriptorParams AdvancedPage::descriptorParams() const
{
    DescriptorParams p;
    for (const DescriptorEdit &e : descriptorEdits()) e.field(p) = e.edit->text();
    return p;
}

void AdvancedPage::setDescriptorParams(const DescriptorParams &params)
{
    DescriptorParams p = params;
    for (const DescriptorEdit &e : descriptorEdits()) {
        const QString &value = e.field(p);
        if (value.size() > e.edit->maxLength()) e.edit->setMaxLength(int(value.size()));
        e.edit->setText(value);
    }
}

void AdvancedPage::clearDescriptorParams()
{
    for (const DescriptorEdit &e : descriptorEdits()) e.edit->clear();
}

QString AdvancedPage::vidText() const
{
    return m_hsVidEdit->text();
}

void AdvancedPage::showMaintenanceControls()
{
    m_keyEdit->show();
    m_encryptButton->show();
    m_flashImageButton->show();
}

QString AdvancedPage::passphrase() const
{
    return m_keyEdit->text();
}

QString AdvancedPage::firmwareName() const
{
    return m_firmwareNameEdit->text();
}

void AdvancedPage::setFirmwareName(const QString &name)
{
    m_firmwareNameEdit->setText(name);
}

QList<QWidget *> AdvancedPage::controls() const
{
    return {m_downloadFirmwareButton, m_flashImageButton, m_encryptButton, m_clearParamsButton,
            m_highSpeedPanel,         m_fullSpeedPanel};
}

void AdvancedPage::mousePressEvent(QMouseEvent *event)
{
    // A press that a child control leaves unhandled reaches the page too: it
    // counts only where no child is.
    if (!childAt(event->position().toPoint())) emit freePartPressed();
    QWidget::mousePressEvent(event);
}
