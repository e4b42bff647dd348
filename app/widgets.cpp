#include "widgets.h"

#include "core/errors.h"

#include <QButtonGroup>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardPaths>
#include <QVBoxLayout>

QFont PixelFont(const QString &family, int px, bool bold)
{
    QFont f(family);
    f.setPixelSize(px);
    f.setBold(bold);
    return f;
}

QFont ArialFont(int px, bool bold)
{
    return PixelFont(QStringLiteral("Arial"), px, bold);
}

QValidator::State LowerCaseValidator::validate(QString &input, int &) const
{
    input = input.toLower();
    return Acceptable;
}

ChoiceGroup::ChoiceGroup(const QString &caption, const QStringList &choices, QWidget *parent)
    : QGroupBox(caption, parent), m_choices(choices), m_buttons(new QButtonGroup(this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 4, 8, 4);
    layout->setSpacing(0);
    for (int i = 0; i < choices.size(); ++i) {
        auto *b = new QRadioButton(choices.at(i), this);
        m_buttons->addButton(b, i);
        layout->addWidget(b);
    }
}

int ChoiceGroup::choice() const
{
    return m_buttons->checkedId();
}

void ChoiceGroup::setChoice(int index)
{
    if (index < -1 || index >= m_choices.size())
        throw CalderError(QStringLiteral("Item index %1 out of bounds").arg(index));
    if (index == -1) {
        // An exclusive group never lets its last checked button go.
        m_buttons->setExclusive(false);
        for (QAbstractButton *b : m_buttons->buttons()) b->setChecked(false);
        m_buttons->setExclusive(true);
        return;
    }
    m_buttons->button(index)->setChecked(true);
}

CaptionPanel::CaptionPanel(const QString &caption, QWidget *parent) : QWidget(parent), m_caption(caption) {}

void CaptionPanel::paintEvent(QPaintEvent *)
{
    // Silver at the right edge to gray at the left.
    QPainter p(this);
    QLinearGradient g(width(), 0, 0, 0);
    g.setColorAt(0, QColor(0xC0, 0xC0, 0xC0));
    g.setColorAt(1, QColor(0x80, 0x80, 0x80));
    p.fillRect(rect(), g);
    p.setPen(palette().color(QPalette::Window));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    p.setPen(Qt::white);
    p.setFont(ArialFont(15, true));
    p.drawText(rect().adjusted(4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, m_caption);
}

RoundedPanel::RoundedPanel(const QColor &color, QWidget *parent) : QWidget(parent), m_color(color) {}

void RoundedPanel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(m_color.darker(125));
    p.setBrush(m_color);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

QString FileChooser::startPath() const
{
    // Not the process's working folder, which is wherever the program was started from.
    QString folder = !m_lastChoice.isEmpty() ? QFileInfo(m_lastChoice).absolutePath() : QString();
    if (folder.isEmpty()) folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty()) folder = QDir::homePath();
    const QString name = !m_suggestedName.isEmpty() ? m_suggestedName : QFileInfo(m_lastChoice).fileName();
    return name.isEmpty() ? folder : QDir(folder).filePath(name);
}

QString FileChooser::choose()
{
    const QString chosen =
        m_answer         ? m_answer(*this)
        : m_kind == Open ? QFileDialog::getOpenFileName(m_owner, m_title, startPath(), m_filter, nullptr, m_options)
                         : QFileDialog::getSaveFileName(m_owner, m_title, startPath(), m_filter, nullptr, m_options);
    if (!chosen.isEmpty()) m_lastChoice = chosen;
    return chosen;
}

void SetEnabledColor(QPalette &p, QPalette::ColorRole role, const QColor &color)
{
    p.setColor(QPalette::Active, role, color);
    p.setColor(QPalette::Inactive, role, color);
}

void SetTextColor(QWidget *w, QPalette::ColorRole role, const QColor &color)
{
    QPalette p = w->palette();
    SetEnabledColor(p, role, color);
    w->setPalette(p);
}

QLabel *MakeLabel(QWidget *parent, const QString &text, int x, int y)
{
    auto *l = new QLabel(text, parent);
    l->move(x, y);
    l->adjustSize();
    return l;
}

QLabel *MakeHeading(QWidget *parent, const char *name, const QString &text, int x, int y)
{
    auto *l = Named(new QLabel(text, parent), name);
    l->setFont(ArialFont(13, true));
    l->setAutoFillBackground(true);
    QPalette p = l->palette();
    p.setColor(QPalette::Window, QColor(0x80, 0x80, 0x80));
    SetEnabledColor(p, QPalette::WindowText, Qt::white);
    l->setPalette(p);
    l->move(x, y);
    l->adjustSize();
    l->resize(l->width(), 18);
    return l;
}

QLabel *MakeStatus(QWidget *parent, const char *name, int x, int y)
{
    auto *l = Named(new QLabel(QStringLiteral("-"), parent), name);
    l->setFont(ArialFont(13, true));
    SetTextColor(l, QPalette::WindowText, Qt::red);
    l->setGeometry(x, y, 300, 20);
    return l;
}

QPushButton *MakeButton(QWidget *parent, const char *name, const QString &text, const QRect &geometry)
{
    auto *b = Named(new QPushButton(text, parent), name);
    b->setGeometry(geometry);
    return b;
}

QLineEdit *MakeEdit(QWidget *parent, const char *name, const QRect &geometry, int maxLength)
{
    auto *e = Named(new QLineEdit(parent), name);
    e->setGeometry(geometry);
    if (maxLength > 0) e->setMaxLength(maxLength);
    return e;
}

void MakeBoldRed(QPushButton *b)
{
    b->setFont(ArialFont(13, true));
    SetTextColor(b, QPalette::ButtonText, Qt::red);
}
