#include "i2cpage.h"

#include "app/application.h"
#include "app/widgets.h"
#include "jobs/localsettings.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTreeWidget>

namespace {

constexpr int kEventItemHeight = 20;

// Draws each event of the list as I2cPage::drawEventItem does, in rows of kEventItemHeight.
class EventListDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        I2cPage::drawEventItem(painter, option, index.data(Qt::DisplayRole).toString());
    }
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        return {QStyledItemDelegate::sizeHint(option, index).width(), kEventItemHeight};
    }
};

} // namespace

I2cPage::I2cPage(QWidget *parent, QString folder, std::function<UserOptions()> options,
                 std::function<QString()> identity)
    : QWidget(parent), m_folder(std::move(folder)), m_options(std::move(options)), m_identity(std::move(identity))
{
    setObjectName(QStringLiteral("i2cPage"));
    QWidget *p = this;

    Named(MakeLabel(p, QStringLiteral("Events"), 8, 6), "eventsLabel");
    m_eventList = Named(new QListWidget(p), "eventList");
    m_eventList->setItemDelegate(new EventListDelegate(m_eventList));
    m_eventList->addItems({QStringLiteral("OnReset"), QStringLiteral("On384Set"), QStringLiteral("On352Set"),
                        QStringLiteral("On192Set"), QStringLiteral("On176Set"), QStringLiteral("On96Set"),
                        QStringLiteral("On88Set"), QStringLiteral("On48Set"), QStringLiteral("On44Set"),
                        QStringLiteral("OnDSD64"), QStringLiteral("OnDSD128"), QStringLiteral("OnDSD256"),
                        QStringLiteral("OnDSD512"), QStringLiteral("OnMute"), QStringLiteral("OnUnMute"),
                        QStringLiteral("OnVolume")});
    m_eventList->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_eventList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Whole items only: the list is exactly as high as its items.
    const int frame = 2 * m_eventList->frameWidth();
    m_eventList->setGeometry(8, 24, 120, m_eventList->count() * kEventItemHeight + frame);

    const int x0 = 140;
    MakeLabel(p, QStringLiteral("I2C Address"), x0, 6)->setObjectName(QStringLiteral("AddressEditLabel"));
    MakeLabel(p, QStringLiteral("Register"), x0 + 100, 6)->setObjectName(QStringLiteral("RegisterEditLabel"));
    MakeLabel(p, QStringLiteral("Value"), x0 + 200, 6)->setObjectName(QStringLiteral("ValueEditLabel"));
    m_addressEdit = MakeEdit(p, "i2cAddressEdit", {x0, 24, 90, 24});
    m_registerEdit = MakeEdit(p, "i2cRegisterEdit", {x0 + 100, 24, 90, 24});
    m_valueEdit = MakeEdit(p, "i2cValueEdit", {x0 + 200, 24, 90, 24});
    m_addButton = MakeButton(p, "addI2cButton", QStringLiteral("ADD I2C Cmd"), {x0 + 300, 23, 110, 26});
    MakeLabel(p, QStringLiteral("Description"), x0, 54)->setObjectName(QStringLiteral("DescriptionEditLabel"));
    m_descriptionEdit = MakeEdit(p, "i2cDescriptionEdit", {x0, 72, 290, 24});
    m_deleteButton = MakeButton(p, "deleteI2cButton", QStringLiteral("DEL I2C Cmd"), {x0 + 300, 71, 110, 26});
    for (QWidget *w : {static_cast<QWidget *>(m_addressEdit), static_cast<QWidget *>(m_registerEdit),
                       static_cast<QWidget *>(m_valueEdit), static_cast<QWidget *>(m_descriptionEdit),
                       static_cast<QWidget *>(m_addButton), static_cast<QWidget *>(m_deleteButton)})
        w->setEnabled(false);
    m_deleteButton->hide();

    Named(MakeLabel(p, QStringLiteral("I2C Command List"), x0, 106), "i2cCommandsLabel");
    m_commandList = Named(new QTreeWidget(p), "i2cCommandList");
    m_commandList->setGeometry(x0, 124, 410, 220);
    m_commandList->setColumnCount(4);
    m_commandList->setHeaderLabels({QStringLiteral("Address"), QStringLiteral("Register"), QStringLiteral("Value"),
                                QStringLiteral("Description")});
    m_commandList->setRootIsDecorated(false);
    m_commandList->setUniformRowHeights(true);
    m_commandList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_commandList->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_commandList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    QHeaderView *header = m_commandList->header();
    header->setSectionsClickable(false);
    header->setSectionsMovable(false);
    header->setStretchLastSection(true);
    header->resizeSection(0, 70);
    header->resizeSection(1, 75);
    header->resizeSection(2, 49);
    // The header has no per-column maximum; hold the widths the user drags to the limits.
    connect(header, &QHeaderView::sectionResized, this, [header](int section, int, int size) {
        static constexpr int kMax[] = {80, 100, 70};
        if (section < 3 && size > kMax[section]) header->resizeSection(section, kMax[section]);
    });

    m_testButton = MakeButton(p, "testButton", QStringLiteral("Test"), {x0, 354, 100, 28});
    m_writeFlashButton = MakeButton(p, "writeFlashButton", QStringLiteral("Write Flash"), {x0 + 110, 354, 100, 28});
    m_status = MakeStatus(p, "i2cStatus", x0 + 220, 358);

    connect(m_eventList, &QListWidget::itemSelectionChanged, this,
            [this] { RunReported([this] { showSelectedEvent(); }); });
    connect(m_commandList->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection &selected, const QItemSelection &deselected) {
                RunReported([&] {
                    // Each row concerned, deselected first, as its selection changed.
                    for (const QItemSelection &rows : {deselected, selected})
                        for (const QModelIndex &i : rows.indexes())
                            if (i.column() == 0)
                                if (QTreeWidgetItem *row = m_commandList->itemFromIndex(i)) showCommand(row);
                });
            });
    m_commandList->installEventFilter(this);
}

bool I2cPage::eventFilter(QObject *watched, QEvent *event)
{
    // Delete removes the selected commands; the key goes on to the list as well.
    if (watched == m_commandList && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Delete) {
        bool failed = true;
        RunReported([&] {
            deleteSelectedCommands();
            failed = false;
        });
        if (failed) return true;
    }
    return QWidget::eventFilter(watched, event);
}

void I2cPage::drawEventItem(QPainter *painter, const QStyleOptionViewItem &option, const QString &text)
{
    const bool selected = option.state & QStyle::State_Selected;
    painter->save();
    painter->fillRect(option.rect, option.palette.brush(selected ? QPalette::Highlight : QPalette::Base));
    painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    painter->setFont(option.font);
    painter->drawText(option.rect.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignTop, text);
    painter->restore();
}

int I2cPage::selectedEventIndex() const
{
    const QListWidgetItem *event = m_eventList->currentItem();
    return event && event->isSelected() ? m_eventList->row(event) : -1;
}

void I2cPage::showSelectedEvent()
{
    m_status->clear();
    // With the event deselected (Ctrl+click) nothing could be stored: the page
    // goes back to its state before any selection.
    const int event = selectedEventIndex();
    for (QWidget *w : {static_cast<QWidget *>(m_addButton), static_cast<QWidget *>(m_addressEdit),
                       static_cast<QWidget *>(m_registerEdit), static_cast<QWidget *>(m_valueEdit),
                       static_cast<QWidget *>(m_descriptionEdit)})
        w->setEnabled(event >= 0);
    // The address stays: the writes to one chip are often entered for several events.
    m_registerEdit->clear();
    m_valueEdit->clear();
    m_descriptionEdit->clear();
    if (event >= 0) (m_addressEdit->text().isEmpty() ? m_addressEdit : m_registerEdit)->setFocus();

    // Rows going away are no user selection; they must not reach the edits.
    const QSignalBlocker blocker(m_commandList->selectionModel());
    m_commandList->clear();
    if (event < 0) return;
    for (const I2CCommandText &c : LocalSettings(m_folder).readEvent(EventName(event)))
        new QTreeWidgetItem(m_commandList, {c.address, c.reg, c.value, c.description});
}

void I2cPage::showCommand(QTreeWidgetItem *row)
{
    m_addressEdit->setText(row->text(0));
    m_registerEdit->setText(row->text(1));
    m_valueEdit->setText(row->text(2));
    m_deleteButton->setEnabled(true);
}

void I2cPage::addCommand()
{
    const I2CCommandText c =
        MakeI2CCommand(m_addressEdit->text(), m_registerEdit->text(), m_valueEdit->text(), m_descriptionEdit->text());
    const int event = selectedEventIndex();
    // A row without an event would be shown but never stored.
    if (event < 0) return;
    // The device has room for a fixed number of commands per event; more would be lost.
    const QString refusal = AddRefusal(event, m_commandList->topLevelItemCount());
    if (!refusal.isEmpty()) {
        m_status->setText(refusal);
        return;
    }
    new QTreeWidgetItem(m_commandList, {c.address, c.reg, c.value, c.description});
    store();
}

void I2cPage::deleteSelectedCommands()
{
    m_deleteButton->setEnabled(!m_commandList->selectedItems().isEmpty());
    {
        const QSignalBlocker blocker(m_commandList->selectionModel());
        for (int i = 0; i < m_commandList->topLevelItemCount();) {
            if (m_commandList->topLevelItem(i)->isSelected()) delete m_commandList->takeTopLevelItem(i);
            else ++i;
        }
    }
    store();
}

void I2cPage::store()
{
    const int event = selectedEventIndex();
    if (event < 0) return;
    QList<I2CCommandText> rows;
    for (int i = 0; i < m_commandList->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *row = m_commandList->topLevelItem(i);
        rows.append({row->text(0), row->text(1), row->text(2), row->text(3)});
    }
    LocalSettings(m_folder).updateIni(m_eventList->item(event)->text(), rows, m_options(), m_identity());
}
