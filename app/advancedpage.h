#pragma once
// The "Advanced" page: the USB descriptor fields at high and at full speed
// that "params.ini" keeps and personalization writes into the image, and the
// maintenance controls, hidden until the access word is typed into the
// high-speed VID field: the firmware passphrase, "Apply" (encipher a file)
// and "Flash" (program a local image).

#include "jobs/params.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <array>

class QLabel;
class QLineEdit;
class QPushButton;

class AdvancedPage : public QWidget {
    Q_OBJECT
public:
    // passphrase: the build's, in the key field. The parent gives the page
    // its font before the labels are sized to their texts.
    AdvancedPage(QWidget *parent, const QString &passphrase);

    DescriptorParams descriptorParams() const;
    // A stored value longer than its field's input limit is shown whole, so
    // that the next store does not write it back cut.
    void setDescriptorParams(const DescriptorParams &params);
    void clearDescriptorParams();
    // Where the maintenance access word is typed: the high-speed VID field.
    QString vidText() const;
    void showMaintenanceControls();
    QString passphrase() const;
    QString firmwareName() const;
    void setFirmwareName(const QString &name);

    QPushButton *encryptButton() const { return m_encryptButton; }
    QPushButton *flashImageButton() const { return m_flashImageButton; }
    QPushButton *clearButton() const { return m_clearParamsButton; }
    QPushButton *downloadFirmwareButton() const { return m_downloadFirmwareButton; }
    // What is disabled while an operation runs.
    QList<QWidget *> controls() const;

signals:
    // A press of any mouse button on the free part of the page, not on one
    // of its controls, labels or frames.
    void freePartPressed();

protected:
    void mousePressEvent(QMouseEvent *event) override;

private:
    struct DescriptorEdit {
        QLineEdit *edit;
        QString &(*field)(DescriptorParams &);
    };
    // Each descriptor field with the edit that shows it.
    std::array<DescriptorEdit, 11> descriptorEdits() const;

    QLineEdit *m_keyEdit;
    QPushButton *m_encryptButton;
    QPushButton *m_flashImageButton;
    QLineEdit *m_firmwareNameEdit;
    QWidget *m_highSpeedPanel;
    QWidget *m_fullSpeedPanel;
    QLineEdit *m_hsDeviceNameEdit;
    QLineEdit *m_hsManufacturerEdit;
    QLineEdit *m_hsVidEdit;
    QLineEdit *m_hsPidEdit;
    QLineEdit *m_powerEdit;
    QLineEdit *m_feedbackEdit;
    QLineEdit *m_attributesEdit;
    QLineEdit *m_fsDeviceNameEdit;
    QLineEdit *m_fsManufacturerEdit;
    QLineEdit *m_fsVidEdit;
    QLineEdit *m_fsPidEdit;
    QPushButton *m_clearParamsButton;
    QPushButton *m_downloadFirmwareButton;
};
