#include "configbitspage.h"

#include "app/widgets.h"
#include "core/useroptions.h"

#include <QCheckBox>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

ConfigBitsPage::ConfigBitsPage(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("configBitsPage"));
    QWidget *p = this;

    m_prescalerGroup =
        Named(new ChoiceGroup(QStringLiteral("Prescaler"),
                              {QStringLiteral("MCLK /1"), QStringLiteral("MCLK /2"), QStringLiteral("MCLK /4")}, p),
              "prescalerGroup");
    m_prescalerGroup->setGeometry(8, 8, 260, 92);
    m_wordLengthGroup = Named(new ChoiceGroup(QStringLiteral("Word length"),
                                              {QStringLiteral("32 bit (64fs)"), QStringLiteral("24 bit (64fs)"),
                                               QStringLiteral("16 bit (32fs)")}, p),
                              "wordLengthGroup");
    m_wordLengthGroup->setGeometry(8, 108, 260, 92);
    m_streamFormatGroup = Named(new ChoiceGroup(QStringLiteral("Stream format"),
                                                {QStringLiteral("I2S"), QStringLiteral("Left justified"),
                                                 QStringLiteral("Right justified")}, p),
                                "streamFormatGroup");
    m_streamFormatGroup->setGeometry(8, 208, 260, 92);
    m_pin1MapGroup = Named(new ChoiceGroup(QStringLiteral("Pin 1 clock selector Map"),
                                           {QStringLiteral("USB Plugged"), QStringLiteral("22.5792Mhz selector")}, p),
                           "pin1MapGroup");
    m_pin1MapGroup->setGeometry(284, 8, 260, 72);
    m_pin11MapGroup = Named(new ChoiceGroup(QStringLiteral("Pin 11 clock selector Map"),
                                            {QStringLiteral("MUTE "), QStringLiteral("24.576 Mhz selector")}, p),
                            "pin11MapGroup");
    m_pin11MapGroup->setGeometry(284, 88, 260, 72);
    for (ChoiceGroup *g : {m_prescalerGroup, m_wordLengthGroup, m_streamFormatGroup, m_pin1MapGroup, m_pin11MapGroup})
        g->setChoice(0);

    auto check = [p](const char *name, const QString &text, int y) {
        auto *c = Named(new QCheckBox(text, p), name);
        c->setGeometry(290, y, 254, 22);
        return c;
    };
    m_pcmSwapBox = check("pcmSwapBox", QStringLiteral("PCM Channels SWAP"), 172);
    m_dsdSwapBox = check("dsdSwapBox", QStringLiteral("DSD Channels SWAP"), 198);
    m_dopOffBox = check("dopOffBox", QStringLiteral("Disable DoP detector"), 224);
    m_dopOffBox->setEnabled(false);
    m_startupDelayBox = check("startupDelayBox", QStringLiteral("Start up Delay 500 ms"), 250);
    m_functionsBox = check("functionsBox", QStringLiteral("Enable F0,F1,F2,F3 functions"), 276);
    m_slaveModeBox = check("slaveModeBox", QStringLiteral("Slave Mode ( MCLK Input )"), 302);

    MakeLabel(p, QStringLiteral("Bit Offset"), 8, 318)->setObjectName(QStringLiteral("BitOffsetLabel"));
    m_bitOffsetEdit = MakeEdit(p, "bitOffsetEdit", {80, 314, 60, 24});
    m_bitOffsetEdit->setAlignment(Qt::AlignCenter);
    m_bitOffsetEdit->setText(QStringLiteral("0"));
    m_writeConfigButton = MakeButton(p, "writeConfigButton", QStringLiteral("Write Flash"), {8, 354, 100, 28});
    m_configStatus = MakeStatus(p, "configStatus", 118, 358);
}

UserOptions ConfigBitsPage::userOptions() const
{
    UserOptions o;
    o.prescaler = m_prescalerGroup->choice();
    o.wordLength = m_wordLengthGroup->choice();
    o.streamFormat = m_streamFormatGroup->choice();
    o.pin1Map = m_pin1MapGroup->choice();
    o.pin11Map = m_pin11MapGroup->choice();
    o.slaveMode = m_slaveModeBox->isChecked();
    o.pcmSwap = m_pcmSwapBox->isChecked();
    o.dsdSwap = m_dsdSwapBox->isChecked();
    o.startupDelay = m_startupDelayBox->isChecked();
    o.enableFunctions = m_functionsBox->isChecked();
    o.bitOffset = m_bitOffsetEdit->text();
    return o;
}

void ConfigBitsPage::applyStoredOption(const QString &key, int value)
{
    const QHash<QString, ChoiceGroup *> groups{{QStringLiteral("Prescaler"), m_prescalerGroup},
                                               {QStringLiteral("WordLength"), m_wordLengthGroup},
                                               {QStringLiteral("StreamFormat"), m_streamFormatGroup},
                                               {QStringLiteral("Pin1Map"), m_pin1MapGroup},
                                               {QStringLiteral("Pin11Map"), m_pin11MapGroup}};
    const QHash<QString, QCheckBox *> boxes{{QStringLiteral("SlaveMode"), m_slaveModeBox},
                                            {QStringLiteral("PCMSwap"), m_pcmSwapBox},
                                            {QStringLiteral("DSDSwap"), m_dsdSwapBox},
                                            {QStringLiteral("StartupDelay"), m_startupDelayBox},
                                            {QStringLiteral("EnableFunctions"), m_functionsBox}};
    if (ChoiceGroup *g = groups.value(key)) g->setChoice(value);
    else if (QCheckBox *b = boxes.value(key)) b->setChecked(value != 0);
}
