#include "widgets.h"

#include "core/errors.h"

#include <QButtonGroup>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMouseEvent>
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

TRadioGroup::TRadioGroup(const QString &caption, const QStringList &items, QWidget *parent)
    : QGroupBox(caption, parent), m_items(items), m_buttons(new QButtonGroup(this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 4, 8, 4);
    layout->setSpacing(0);
    for (int i = 0; i < items.size(); ++i) {
        auto *b = new QRadioButton(items.at(i), this);
        m_buttons->addButton(b, i);
        layout->addWidget(b);
    }
    connect(m_buttons, &QButtonGroup::buttonClicked, this, &TRadioGroup::clicked);
}

int TRadioGroup::itemIndex() const
{
    return m_buttons->checkedId();
}

void TRadioGroup::setItemIndex(int index)
{
    if (index < -1 || index >= m_items.size())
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

TGradientPanel::TGradientPanel(const QString &caption, QWidget *parent) : QWidget(parent), m_caption(caption) {}

void TGradientPanel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    QLinearGradient g(width(), 0, 0, 0);
    g.setColorAt(0, beginColor);
    g.setColorAt(1, endColor);
    p.fillRect(rect(), g);
    p.setPen(palette().color(QPalette::Window));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    p.setPen(Qt::white);
    p.setFont(ArialFont(15, true));
    p.drawText(rect().adjusted(4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, m_caption);
}

void TGradientPanel::mouseReleaseEvent(QMouseEvent *event)
{
    QWidget::mouseReleaseEvent(event);
    if (rect().contains(event->position().toPoint())) emit clicked();
}

TRoundPanel::TRoundPanel(const QColor &color, QWidget *parent) : QWidget(parent), m_color(color) {}

void TRoundPanel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(m_color.darker(125));
    p.setBrush(m_color);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

QString TFileDialog::startPath() const
{
    // Not the process's working folder, which is wherever the program was started from.
    QString folder = !FileName.isEmpty() ? QFileInfo(FileName).absolutePath() : InitialDir;
    if (folder.isEmpty()) folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty()) folder = QDir::homePath();
    const QString name = !SuggestedName.isEmpty() ? SuggestedName : QFileInfo(FileName).fileName();
    return name.isEmpty() ? folder : QDir(folder).filePath(name);
}

bool TFileDialog::Execute()
{
    QString chosen;
    if (m_chooser) {
        chosen = m_chooser(*this);
    } else {
        const QString start = startPath();
        chosen = m_kind == Open ? QFileDialog::getOpenFileName(m_owner, Title, start, Filter, nullptr, Options)
                                : QFileDialog::getSaveFileName(m_owner, Title, start, Filter, nullptr, Options);
    }
    if (chosen.isEmpty()) return false;
    FileName = chosen;
    return true;
}

void TEventListDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    if (drawItem) drawItem(painter, option, index.data(Qt::DisplayRole).toString());
    else QStyledItemDelegate::paint(painter, option, index);
}

QSize TEventListDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    return {QStyledItemDelegate::sizeHint(option, index).width(), kItemHeight};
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
