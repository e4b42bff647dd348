#pragma once
// The "I2C Actions Setup" page: the sixteen events, the I2C commands of the
// selected one, and the edits that add a command. Each change is stored in
// "lunivo.ini" at once, with the configuration bits and the device identity
// of the other pages. Selecting an event or a command shows it, and Delete
// in the command list removes the selected ones, as the buttons' handlers do.

#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QListWidget;
class QPainter;
class QPushButton;
class QStyleOptionViewItem;
class QTreeWidget;
class QTreeWidgetItem;
struct UserOptions;

class I2cPage : public QWidget {
    Q_OBJECT
public:
    // options and identity are read when the commands are stored. The parent
    // gives the page its font before the labels are sized to their texts.
    I2cPage(QWidget *parent, QString folder, std::function<UserOptions()> options, std::function<QString()> identity);

    // The event's stored commands in the list; the edits ready for a new one.
    void showSelectedEvent();
    // A command's address, register and value in the edits.
    void showCommand(QTreeWidgetItem *row);
    // Adds the edits' command to the selected event, or says why not in the status line.
    void addCommand();
    void deleteSelectedCommands();
    // Rewrites the selected event's commands and the options in "lunivo.ini".
    void store();
    // The index of the selected event, -1 when none is selected.
    int selectedEventIndex() const;
    // Draws one event of the list (its delegate calls it).
    static void drawEventItem(QPainter *painter, const QStyleOptionViewItem &option, const QString &text);

    QListWidget *eventList() const { return m_eventList; }
    QTreeWidget *commandList() const { return m_commandList; }
    QPushButton *addButton() const { return m_addButton; }
    QPushButton *deleteButton() const { return m_deleteButton; }
    QPushButton *testButton() const { return m_testButton; }
    QPushButton *writeFlashButton() const { return m_writeFlashButton; }
    QLabel *status() const { return m_status; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QString m_folder;
    std::function<UserOptions()> m_options;
    std::function<QString()> m_identity;
    QListWidget *m_eventList;
    QLineEdit *m_addressEdit;
    QLineEdit *m_registerEdit;
    QLineEdit *m_valueEdit;
    QLineEdit *m_descriptionEdit;
    QPushButton *m_addButton;
    QPushButton *m_deleteButton;
    QTreeWidget *m_commandList;
    QPushButton *m_testButton;
    QPushButton *m_writeFlashButton;
    QLabel *m_status;
};
