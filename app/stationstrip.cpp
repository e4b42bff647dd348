#include "stationstrip.h"

#include "app/application.h"
#include "app/widgets.h"
#include "jobs/localsettings.h"
#include "jobs/programmingchoice.h"
#include "jobs/servicesession.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

StationStrip::StationStrip(QWidget *parent, ServiceSession &session, QString folder)
    : QWidget(parent), m_session(session), m_folder(std::move(folder))
{
    setObjectName(QStringLiteral("stationStrip"));
    auto *grid = new QGridLayout(this);
    // Room under the last row: the counts sit at the window's bottom edge otherwise.
    grid->setContentsMargins(4, 4, 4, 8);
    grid->setVerticalSpacing(2);

    // The mode of every run: "Flash CPU", "Flash CPLD", "Flash" and the station.
    auto *modeLabel = new QLabel(QStringLiteral("Programming:"), this);
    grid->addWidget(modeLabel, 0, 0, Qt::AlignRight);
    m_modeChoice = Named(new QComboBox(this), "modeChoice");
    for (const ProgrammingModeChoice &choice : ProgrammingModeChoices()) {
        m_modeChoice->addItem(choice.caption);
        m_modeChoice->setItemData(m_modeChoice->count() - 1, choice.toolTip, Qt::ToolTipRole);
    }
    m_modeChoice->setAccessibleName(QStringLiteral("Programming mode"));
    modeLabel->setBuddy(m_modeChoice);
    grid->addWidget(m_modeChoice, 0, 1, 1, 3, Qt::AlignLeft);

    m_stationBox = Named(new QCheckBox(QStringLiteral("Program each module as it is plugged in"), this), "stationBox");
    grid->addWidget(m_stationBox, 1, 0);
    auto *recordLabel = new QLabel(QStringLiteral("Record:"), this);
    grid->addWidget(recordLabel, 1, 1, Qt::AlignRight);
    m_recordEdit = Named(new QLineEdit(this), "recordEdit");
    m_recordEdit->setPlaceholderText(QStringLiteral("no production record"));
    m_recordEdit->setToolTip(QStringLiteral("A file that gets one line for every module programmed"));
    m_recordEdit->setAccessibleName(QStringLiteral("Record"));
    grid->addWidget(m_recordEdit, 1, 2);
    m_recordButton = Named(new QPushButton(QStringLiteral("..."), this), "recordButton");
    m_recordButton->setFixedWidth(28);
    m_recordButton->setAccessibleName(QStringLiteral("Choose the production record"));
    grid->addWidget(m_recordButton, 1, 3);
    // Appending to an existing record is the point: no overwrite question.
    m_recordDialog = Named(new FileChooser(FileChooser::Save, this, QStringLiteral("Production record"), QString(),
                                           QFileDialog::DontConfirmOverwrite),
                           "recordDialog");
    m_counts = Named(new QLabel(this), "stationCounts");
    grid->addWidget(m_counts, 2, 0);
    m_result = Named(new QLabel(this), "stationResult");
    // Read from across the bench. The window's fonts are sized in pixels, so
    // the inherited font has no point size to enlarge.
    m_result->setFont(ArialFont(18, true));
    m_result->setTextFormat(Qt::PlainText);
    // A long cause is cut at the window's edge (the tooltip holds it all)
    // instead of widening the strip past the fixed window.
    m_result->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    grid->addWidget(m_result, 2, 1, 1, 3);
    // Shown only while lines of the record wait for the shared database.
    m_waiting = Named(new QLabel(this), "recordsWaiting");
    m_waiting->setVisible(false);
    grid->addWidget(m_waiting, 3, 0, 1, 4);
    grid->setColumnStretch(2, 1);
    // The row takes its room once there is a station to show.
    m_counts->hide();
    m_result->hide();

    const LocalSettings settings(m_folder);
    const int mode = ProgrammingModeChoiceIndex(settings.readProgrammingMode());
    m_modeChoice->setCurrentIndex(mode);
    m_modeChoice->setToolTip(ProgrammingModeChoices().at(mode).toolTip);
    const LocalSettings::StationSettings station = settings.readStationSettings();
    m_stationBox->setChecked(station.watch);
    m_recordEdit->setText(station.report);

    connect(m_modeChoice, &QComboBox::activated, this, [this] { RunReported([this] { storeProgrammingMode(); }); });
    connect(m_stationBox, &QCheckBox::toggled, this, [this](bool on) {
        RunReported([&] {
            if (!on) m_session.stopStation();
            storeStationSettings();
        });
    });
    connect(m_recordEdit, &QLineEdit::editingFinished, this, [this] { RunReported([this] { storeStationSettings(); }); });
    connect(m_recordButton, &QPushButton::clicked, this, [this] { RunReported([this] { chooseRecordFile(); }); });
    connect(&m_session, &ServiceSession::stationStarted, this, [this] {
        m_counts->setText(QStringLiteral("Programmed: 0   Failed: 0"));
        m_result->clear();
        m_counts->show();
        m_result->show();
    });
    connect(&m_session, &ServiceSession::stationRunFinished, this, &StationStrip::showRun);
    connect(&m_session, &ServiceSession::recordsWaiting, this, [this](qint64 lines) {
        m_waiting->setText(QStringLiteral("%1 records not yet in the database").arg(lines));
        m_waiting->setVisible(lines > 0);
    });
    connect(&m_session, &ServiceSession::stationFinished, this, [this](bool recordFailed) {
        if (recordFailed) m_stationBox->setChecked(false);
    });
}

bool StationStrip::stationWanted() const
{
    if (!m_stationBox->isChecked()) return false;
    m_session.checkStationCanStart(recordFile());
    return true;
}

QString StationStrip::recordFile() const
{
    return m_recordEdit->text().trimmed();
}

QList<QWidget *> StationStrip::controls() const
{
    // What a station being prepared will use once its firmware is made.
    return {m_modeChoice, m_stationBox, m_recordEdit, m_recordButton};
}

void StationStrip::storeStationSettings()
{
    LocalSettings(m_folder).writeStationSettings({m_stationBox->isChecked(), recordFile()});
}

void StationStrip::storeProgrammingMode()
{
    const int index = m_modeChoice->currentIndex();
    if (index < 0) return;
    LocalSettings settings(m_folder);
    try {
        settings.writeProgrammingMode(ProgrammingModeChoices().at(index).mode);
    } catch (const CalderError &) {
        // Each run takes its mode from the file: the box shows the one that
        // stays in force, not the one that could not be stored.
        m_modeChoice->setCurrentIndex(ProgrammingModeChoiceIndex(settings.readProgrammingMode()));
        m_modeChoice->setToolTip(ProgrammingModeChoices().at(m_modeChoice->currentIndex()).toolTip);
        throw;
    }
    m_modeChoice->setToolTip(ProgrammingModeChoices().at(index).toolTip);
}

void StationStrip::chooseRecordFile()
{
    // The record in use, or a new one beside the last chosen.
    const QString current = recordFile();
    if (!current.isEmpty()) m_recordDialog->setLastChoice(current);
    m_recordDialog->suggestName(current.isEmpty() ? QStringLiteral("calder-record.jsonl")
                                                  : QFileInfo(current).fileName());
    const QString file = m_recordDialog->choose();
    if (file.isEmpty()) return;
    m_recordEdit->setText(file);
    storeStationSettings();
}

void StationStrip::showRun(const StationRunView &run)
{
    m_counts->setText(QStringLiteral("Programmed: %1   Failed: %2").arg(run.programmed).arg(run.failed));
    QString text = run.ok ? QStringLiteral("%1: programmed").arg(run.port)
                          : QStringLiteral("%1: FAILED: %2").arg(run.port, run.cause);
    if (!run.recorded) text += QStringLiteral(" (not recorded)");
    const bool good = run.ok && run.recorded;
    m_result->setStyleSheet(good ? QStringLiteral("color: #1a7f37;") : QStringLiteral("color: #c62828;"));
    m_result->setText(text);
    m_result->setToolTip(text);
}
