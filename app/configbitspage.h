#pragma once
// The "Configuration bits" page: the options word that "Write Flash" writes
// into the device image, the page's "Write Flash" button and its status line
// of the device commands.

#include <QString>
#include <QWidget>

class ChoiceGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
struct UserOptions;

class ConfigBitsPage : public QWidget {
    Q_OBJECT
public:
    // The parent gives the page its font before the labels are sized to their texts.
    explicit ConfigBitsPage(QWidget *parent);

    // The page as plain values.
    UserOptions userOptions() const;
    // One option as the start-up restores it from "lunivo.ini", by its key
    // there ("Prescaler", "PCMSwap", ...); other keys are no option of the
    // page. Throws CalderError for a choice the group does not have.
    void applyStoredOption(const QString &key, int value);

    QPushButton *writeButton() const { return m_writeConfigButton; }
    QLabel *status() const { return m_configStatus; }

private:
    ChoiceGroup *m_prescalerGroup;
    ChoiceGroup *m_wordLengthGroup;
    ChoiceGroup *m_streamFormatGroup;
    ChoiceGroup *m_pin1MapGroup;
    ChoiceGroup *m_pin11MapGroup;
    QCheckBox *m_pcmSwapBox;
    QCheckBox *m_dsdSwapBox;
    QCheckBox *m_dopOffBox;
    QCheckBox *m_startupDelayBox;
    QCheckBox *m_functionsBox;
    QCheckBox *m_slaveModeBox;
    QLineEdit *m_bitOffsetEdit;
    QPushButton *m_writeConfigButton;
    QLabel *m_configStatus;
};
