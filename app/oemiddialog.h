#pragma once
// The OEM identifier dialog, shown once by the start-up sequence.

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

class OemIdDialog : public QDialog {
    Q_OBJECT
public:
    // folder is the program folder that holds "lunivo.ini", with its trailing separator.
    explicit OemIdDialog(QString folder, QWidget *parent = nullptr);

public slots:
    // Handlers are virtual so that one can be observed or replaced on its own.
    virtual void onCreated();
    virtual void onOk();

private:
    QString m_folder;
    // Found by object name (the name without "m_") from outside.
    QLabel *m_requestLabel;  // the request text
    QLabel *m_oemIdLabel;    // "OEMID"
    QLineEdit *m_oemIdEdit;  // the identifier, lower case
    QPushButton *m_okButton;
};
