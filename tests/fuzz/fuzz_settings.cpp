// Fuzz target for the two settings files of the program folder, "params.ini"
// and "lunivo.ini", through their readers and writers: any contents read
// without other errors than CalderError, the values keep to their ranges,
// and writing back what was read gives what the INI layer makes of it
// (control characters as blanks, blanks around a value gone), which then
// stays the same through a second round.
//
// The input holds both files: "params.ini", a line "%%", then "lunivo.ini".
#include "core/errors.h"
#include "core/inifile.h"
#include "fuzzcheck.h"
#include "jobs/localsettings.h"
#include "jobs/params.h"

#include <cstdint>

namespace {

constexpr size_t kMaxInput = 16 * 1024;

// What the INI layer stores for a value.
QString stored(const QString &value)
{
    QString s = value;
    for (QChar &c : s)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) c = u' ';
    return s.trimmed();
}

DescriptorParams stored(DescriptorParams p)
{
    for (QString *field : DescriptorFieldsOf(p)) *field = stored(*field);
    return p;
}

// The commands of an event after a rewrite: each text stored, and the list
// ends at the first command whose address is left empty.
QList<I2CCommandText> stored(const QList<I2CCommandText> &rows)
{
    QList<I2CCommandText> out;
    for (const I2CCommandText &r : rows) {
        const I2CCommandText s{stored(r.address), stored(r.reg), stored(r.value), stored(r.description)};
        if (s.address.isEmpty()) break;
        out << s;
    }
    return out;
}

struct Snapshot {
    std::array<QList<I2CCommandText>, EVENT_COUNT> events;
    StoredOptionValues values{};
    UserOptions options;
    ProgrammingMode mode;
    LocalSettings::StationSettings station;
    QString oemId;
    QString identity;
    QString bitOffset;
};

Snapshot readAll(const LocalSettings &settings, int event)
{
    Snapshot s;
    s.events = settings.readAllEvents();
    for (const QList<I2CCommandText> &commands : s.events)
        for (const I2CCommandText &c : commands) check(!c.address.isEmpty());
    // One event on its own reads as in all of them (each read loads the file anew).
    check(settings.readEvent(EventName(event)) == s.events[size_t(event)]);
    s.values = settings.readUserOptionValues();
    QStringList problems;
    s.options = UserOptionsFromStored(s.values, &problems);
    // Radio groups hold one of their items or none; each value that is not
    // usable is named once.
    const StoredOptionValues usable = StoredValuesOf(s.options);
    int unusable = 0;
    for (size_t i = 0; i < kUserOptionKeys.size(); ++i) {
        const UserOptionKey &key = kUserOptionKeys[i];
        if (key.itemCount > 0) {
            check(usable[i] >= -1 && usable[i] < key.itemCount);
            if (usable[i] != s.values[i]) ++unusable;
            check(StoredOptionProblem(key, s.values[i]).isEmpty() == (usable[i] == s.values[i]));
        } else {
            check(usable[i] == (s.values[i] != 0 ? 1 : 0));
        }
    }
    check(problems.size() == unusable);
    s.mode = settings.readProgrammingMode();
    s.station = settings.readStationSettings();
    s.oemId = settings.readOemId();
    s.identity = settings.readDeviceIdentity();
    check(s.identity == s.identity.toLower());
    s.bitOffset = settings.readBitOffset();
    check(!s.bitOffset.isNull());
    return s;
}

void writeBack(LocalSettings &settings, const Snapshot &s, int event)
{
    settings.writeProgrammingMode(s.mode);
    settings.writeStationSettings(s.station);
    settings.writeIdentity(s.oemId, s.identity);
    settings.updateIni(EventName(event), s.events[size_t(event)], s.options, s.identity);
}

void checkParams(const QString &folder)
{
    // A regular file within the size limit always reads: LoadParameters throws nothing here.
    const DescriptorParams first = LoadParameters(folder);
    for (const QString *field : DescriptorFieldsOf(first)) check(!field->contains(u'\n'));
    check(SaveParameters(folder, first, QString()));
    const DescriptorParams second = LoadParameters(folder);
    check(second == stored(first));
    // bmAttribute is stored a second time for the other place in the image.
    check(IniFile::load(folder + QLatin1String(kParamsFileName))
              .readString(QLatin1String(kParamsSection), QStringLiteral("FeedBack3"), QStringLiteral("?"))
          == second.attributes);
    check(SaveParameters(folder, second, QString()));
    check(LoadParameters(folder) == second);
    check(ClearParameters(folder));
    check(LoadParameters(folder) == DescriptorParams{});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > kMaxInput) return 0;
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    qsizetype split = input.indexOf("\n%%\n");
    const QByteArray params = split < 0 ? input : input.left(split + 1);
    const QByteArray lunivo = split < 0 ? QByteArray() : input.mid(split + 4);
    const QString folder = FuzzFolder();
    FuzzWriteFile(folder + QLatin1String(kParamsFileName), params);
    FuzzWriteFile(folder + QLatin1String(kLocalSettingsFileName), lunivo);
    try {
        checkParams(folder);

        LocalSettings settings(folder);
        // The first event with commands is rebuilt, or one picked by the input.
        int event = int(size % EVENT_COUNT);
        const Snapshot first = readAll(settings, event);
        for (int e = EVENT_COUNT - 1; e >= 0; --e)
            if (!first.events[size_t(e)].isEmpty()) event = e;

        writeBack(settings, first, event);
        const Snapshot second = readAll(settings, event);
        check(second.mode.verify == first.mode.verifies() && second.mode.fast == first.mode.fast);
        check(second.station.watch == first.station.watch);
        check(second.station.report == stored(first.station.report));
        check(second.oemId == stored(first.oemId));
        check(second.identity == stored(first.identity).toLower());
        check(second.values == StoredValuesOf(first.options));
        check(second.bitOffset == first.bitOffset);
        for (int e = 0; e < EVENT_COUNT; ++e)
            check(second.events[size_t(e)] == (e == event ? stored(first.events[size_t(e)]) : first.events[size_t(e)]));

        // A second round changes nothing more.
        writeBack(settings, second, event);
        const Snapshot third = readAll(settings, event);
        check(third.events == second.events && third.values == second.values);
        check(third.mode == second.mode && third.station.watch == second.station.watch);
        check(third.station.report == second.station.report && third.oemId == second.oemId);
        check(third.identity == second.identity && third.bitOffset == second.bitOffset);
    } catch (const CalderError &e) {
        check(!e.message().isEmpty());
    }
    return 0;
}
