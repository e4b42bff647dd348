#pragma once
// The strip under the programming panel: the programming mode of every run,
// and the production station (its box, its record file, the counts and the
// last module's result, large). What it shows comes from the session; what
// the user sets is stored in "lunivo.ini" at once.

#include <QWidget>

class FileChooser;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class ServiceSession;
struct StationRunView;

class StationStrip : public QWidget {
    Q_OBJECT
public:
    // folder holds "lunivo.ini"; the stored mode and station settings are shown.
    StationStrip(QWidget *parent, ServiceSession &session, QString folder);

    // True when the box asks for a station; throws CalderError while one
    // still runs or when the record cannot be appended to.
    bool stationWanted() const;
    QString recordFile() const;
    // What is disabled while an operation runs.
    QList<QWidget *> controls() const;

private:
    void storeStationSettings();
    void storeProgrammingMode();
    void showRun(const StationRunView &run);
    void chooseRecordFile();

    ServiceSession &m_session;
    QString m_folder;
    QComboBox *m_modeChoice;
    QCheckBox *m_stationBox;
    QLineEdit *m_recordEdit;
    QPushButton *m_recordButton;
    FileChooser *m_recordDialog;
    QLabel *m_counts;
    QLabel *m_result;
    QLabel *m_waiting;
};
