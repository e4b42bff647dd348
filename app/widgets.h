#pragma once
// The small widget classes of the main window: the choice group, the caption
// and rounded panels and the file chooser, and the page builders' helpers.

#include <QColor>
#include <QFileDialog>
#include <QFont>
#include <QGroupBox>
#include <QPalette>
#include <QStringList>
#include <QValidator>
#include <QWidget>

#include <functional>
#include <utility>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;

// The widget with its object name set: tests and the window find controls by it.
template <typename W>
W *Named(W *widget, const char *name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// The page builders' controls, placed at the layout's pixel coordinates.
// Text colours go to the active and inactive groups only: the disabled group
// keeps the style's grey, so a disabled control still looks disabled.
void SetEnabledColor(QPalette &p, QPalette::ColorRole role, const QColor &color);
void SetTextColor(QWidget *w, QPalette::ColorRole role, const QColor &color);
QLabel *MakeLabel(QWidget *parent, const QString &text, int x, int y);
// Bold white text on a gray band, as the firmware selection headings are drawn.
QLabel *MakeHeading(QWidget *parent, const char *name, const QString &text, int x, int y);
// A status line: bold red, "-" until something is shown.
QLabel *MakeStatus(QWidget *parent, const char *name, int x, int y);
QPushButton *MakeButton(QWidget *parent, const char *name, const QString &text, const QRect &geometry);
QLineEdit *MakeEdit(QWidget *parent, const char *name, const QRect &geometry, int maxLength = 0);
void MakeBoldRed(QPushButton *b);

// The window's fonts are sized in pixels, as the layout's coordinates are.
QFont PixelFont(const QString &family, int px, bool bold = false);
QFont ArialFont(int px, bool bold = false);

// Turns every letter into lower case, whether typed, pasted or set by code.
class LowerCaseValidator : public QValidator {
    Q_OBJECT
public:
    using QValidator::QValidator;
    State validate(QString &input, int &pos) const override;
};

// A titled group of radio buttons, one choice per line; -1 chooses none.
class ChoiceGroup : public QGroupBox {
    Q_OBJECT
public:
    ChoiceGroup(const QString &caption, const QStringList &choices, QWidget *parent = nullptr);
    const QStringList &choices() const { return m_choices; }
    int choice() const;
    // Throws CalderError for a choice below -1 or not below the number of choices.
    void setChoice(int index);

private:
    QStringList m_choices;
    QButtonGroup *m_buttons;
};

// The caption panel: a horizontal gradient with a bold caption at its left.
class CaptionPanel : public QWidget {
    Q_OBJECT
public:
    CaptionPanel(const QString &caption, QWidget *parent = nullptr);
    QString caption() const { return m_caption; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_caption;
};

// A filled frame with rounded corners that groups fields.
class RoundedPanel : public QWidget {
    Q_OBJECT
public:
    RoundedPanel(const QColor &color, QWidget *parent = nullptr);
    QColor color() const { return m_color; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_color;
};

// Asks the user for a file to open or to save, starting in the folder of the
// last choice. Tests set an answer so that no real dialog opens.
class FileChooser : public QObject {
    Q_OBJECT
public:
    enum Kind { Open, Save };
    // Returns the chosen file, or an empty text for a cancelled dialog.
    using Answer = std::function<QString(const FileChooser &)>;

    // filter: Qt's filter text, e.g. "Images (*.bin)"; empty for all files.
    FileChooser(Kind kind, QWidget *owner, QString title = QString(), QString filter = QString(),
                QFileDialog::Options options = {})
        : QObject(owner), m_kind(kind), m_owner(owner), m_title(std::move(title)), m_filter(std::move(filter)),
          m_options(options)
    {
    }
    Kind kind() const { return m_kind; }
    QFileDialog::Options options() const { return m_options; }
    // The name the dialog offers; empty: the last choice's.
    void suggestName(const QString &name) { m_suggestedName = name; }
    // Taken as the last choice, as if the user had chosen it.
    void setLastChoice(const QString &file) { m_lastChoice = file; }
    QString lastChoice() const { return m_lastChoice; }
    // Where the dialog opens: the folder of the last choice, else the user's
    // documents folder (not wherever the program was started from); with the
    // suggested name in it, else the last choice's name.
    QString startPath() const;
    // The file chosen; empty when the user cancelled, and the last choice stays.
    QString choose();
    void setAnswer(Answer answer) { m_answer = std::move(answer); }

private:
    Kind m_kind;
    QWidget *m_owner;
    QString m_title;
    QString m_filter;
    QFileDialog::Options m_options;
    QString m_suggestedName;
    QString m_lastChoice;
    Answer m_answer;
};
