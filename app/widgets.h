#pragma once
// The small widget classes of the main window: radio group, caption and
// rounded panels, the file dialog wrapper and the event-list delegate.

#include <QColor>
#include <QFileDialog>
#include <QFont>
#include <QGroupBox>
#include <QPalette>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QValidator>
#include <QWidget>

#include <functional>
#include <utility>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPainter;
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

// A titled group of radio buttons, one item per line; itemIndex -1 selects none.
class TRadioGroup : public QGroupBox {
    Q_OBJECT
public:
    TRadioGroup(const QString &caption, const QStringList &items, QWidget *parent = nullptr);
    const QStringList &items() const { return m_items; }
    int itemIndex() const;
    // Throws CalderError for an index below -1 or not below the number of items.
    void setItemIndex(int index);

signals:
    // The user clicked an item.
    void clicked();

private:
    QStringList m_items;
    QButtonGroup *m_buttons;
};

// The caption panel: a horizontal gradient with a bold caption at its left.
class TGradientPanel : public QWidget {
    Q_OBJECT
public:
    TGradientPanel(const QString &caption, QWidget *parent = nullptr);
    QString caption() const { return m_caption; }
    QColor beginColor{0xC0, 0xC0, 0xC0}; // silver, at the right edge
    QColor endColor{0x80, 0x80, 0x80};   // gray, at the left edge

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QString m_caption;
};

// A filled frame with rounded corners that groups fields.
class TRoundPanel : public QWidget {
    Q_OBJECT
public:
    TRoundPanel(const QColor &color, QWidget *parent = nullptr);
    QColor color() const { return m_color; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_color;
};

// A file dialog as the handlers use it: Execute() asks, FileName holds the choice.
// Tests set a chooser so that no real dialog opens.
class TFileDialog : public QObject {
    Q_OBJECT
public:
    enum Kind { Open, Save };
    // Returns the chosen file, or an empty text for a cancelled dialog.
    using Chooser = std::function<QString(const TFileDialog &)>;

    TFileDialog(Kind kind, QWidget *owner) : QObject(owner), m_kind(kind), m_owner(owner) {}
    Kind kind() const { return m_kind; }
    // True when a file was chosen; it is then in FileName.
    bool Execute();
    void setChooser(Chooser chooser) { m_chooser = std::move(chooser); }

    // Where the dialog opens: the folder of the last file chosen, else
    // InitialDir, else the user's documents folder; with SuggestedName in it,
    // else the last file's name.
    QString startPath() const;

    QString FileName;
    QString Title;
    QString Filter;     // Qt filter text, e.g. "Images (*.bin)"; empty for all files
    QString InitialDir;
    QString SuggestedName;
    QFileDialog::Options Options;

private:
    Kind m_kind;
    QWidget *m_owner;
    Chooser m_chooser;
};

// Draws an event of the event list: background, then the name 2 pixels in from the left, at the top.
class TEventListDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kItemHeight = 20;
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    // Drawing of one event: the main window's ListBox1DrawItem.
    using DrawItem = void (*)(QPainter *, const QStyleOptionViewItem &, const QString &);
    DrawItem drawItem = nullptr;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};
