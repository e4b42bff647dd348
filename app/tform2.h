#pragma once
// The OEM identifier dialog, shown once by the start-up sequence.

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

class TForm2 : public QDialog {
    Q_OBJECT
public:
    explicit TForm2(QWidget *parent = nullptr);

    QLabel *Label1;     // the request text
    QLabel *Label2;     // "OEMID"
    QLineEdit *oemid;   // the identifier, lower case
    QPushButton *Button1;

public slots:
    // Handlers are virtual so that one can be observed or replaced on its own.
    virtual void FormCreate();
    virtual void Button1Click();
};

// The dialog, created hidden after the main window.
extern TForm2 *Form2;
