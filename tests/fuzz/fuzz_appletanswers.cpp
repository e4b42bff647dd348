// Fuzz target for the applets' results as the boot monitor answers them: a
// fast-mode run (pages written by the programming applet, the range checked
// by the checksum applet) over a port whose every read is answered from the
// input, in pieces. Whatever the answers, the run ends once, in bounded
// time: the pages programmed, or a failure with its cause, or the module
// gone once the input runs out. A chunk of pages counts as written only when
// the applet answered success for exactly that chunk, a mismatch lies on a
// page of the image, and the writes keep the packet rule.
//
// Input: one byte of shape (bits 0-3 the piece size less one, bits 4-5 the
// image's pages less one, bits 6-7 the page buffer's pages less one), then
// the answers in the order the reads ask for them.
#include "monitor/applets/applets.h"
#include "monitor/appletrun.h"
#include "monitor/flashprogram.h"
#include "monitor/flashverify.h"
#include "monitor/monitorprotocol.h"
#include "tests/support/wirecheck.h"
// Last: its check() macro would take AppletRun::check for itself.
#include "fuzzcheck.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRegularExpression>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <memory>

namespace {

constexpr size_t kMaxInput = 1024;
// Far above what a run of four pages takes with prompt answers (a few
// packet gaps per applet run): a run still going then has lost its way.
constexpr int kRunBoundMs = 5000;

// Answers each read command ("w<address>,4#") with the next four bytes of
// the input, handed over in pieces as the event loop comes back; when the
// input has run out, the module goes away.
class AnsweringPort : public MonitorPort {
public:
    AnsweringPort(QByteArray answers, qsizetype piece, std::shared_ptr<QList<WireWrite>> writes)
        : m_answers(std::move(answers)), m_piece(piece), m_writes(std::move(writes))
    {
    }

    bool open(const QString &, QString *) override { return m_open = true; }
    void close() override { m_open = false; }
    bool isOpen() const override { return m_open; }
    qint64 write(const QByteArray &data) override
    {
        if (!m_open) return -1;
        WireWrite w;
        w.data = data;
        w.atUs = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count();
        m_writes->append(w);
        // An upload's data follows its "S" command and asks for nothing.
        const bool uploadData = m_afterSend;
        m_afterSend = data.startsWith('S');
        if (!uploadData) {
            static const QRegularExpression read(QStringLiteral("w[0-9A-F]{8},4#"));
            qsizetype reads = 0;
            for (auto it = read.globalMatch(QString::fromLatin1(data)); it.hasNext(); it.next()) ++reads;
            if (reads > 0) answer(data, 4 * reads);
        }
        return data.size();
    }
    // Each command that asked for words, with the bytes it was answered.
    struct Exchange {
        QByteArray command;
        QByteArray answer;
    };
    const QList<Exchange> &exchanges() const { return m_exchanges; }

    QByteArray readAll() override { return std::exchange(m_ready, QByteArray()); }
    qint64 bytesToWrite() const override { return 0; }
    bool waitForReadyRead(int) override { return false; }
    bool waitForBytesWritten(int) override { return true; }
    bool drain(int) override { return true; }
    qint64 driverQueue() override { return 0; }
    QString errorString() const override { return QStringLiteral("the module is gone"); }

private:
    void answer(const QByteArray &command, qsizetype bytes)
    {
        const QByteArray now = m_answers.left(bytes);
        m_answers.remove(0, now.size());
        m_exchanges.append({command, now});
        for (qsizetype at = 0; at < now.size(); at += m_piece) {
            QTimer::singleShot(0, this, [this, piece = now.mid(at, m_piece)] {
                m_ready += piece;
                Q_EMIT readyRead();
            });
        }
        // An answer the input cannot finish is the module's last.
        if (now.size() < bytes) {
            QTimer::singleShot(0, this, [this] {
                m_open = false;
                Q_EMIT gone();
            });
        }
    }

    QByteArray m_answers;
    qsizetype m_piece;
    std::shared_ptr<QList<WireWrite>> m_writes;
    QByteArray m_ready;
    QList<Exchange> m_exchanges;
    bool m_open = false;
    bool m_afterSend = false;
};

// The value a word write of the command gives to address, or -1.
qint64 writtenWord(const QByteArray &command, uint32_t address)
{
    const QByteArray prefix = "W" + QByteArray::number(address, 16).toUpper().rightJustified(8, '0') + ',';
    const qsizetype at = command.indexOf(prefix);
    if (at < 0) return -1;
    bool ok = false;
    const uint32_t value = command.mid(at + prefix.size(), 8).toUInt(&ok, 16);
    return ok ? qint64(value) : -1;
}

// True when the applet was last given `pages` pages and answered that it wrote them.
bool appletAnsweredFor(const QList<AnsweringPort::Exchange> &exchanges, int pages)
{
    const QByteArray resultsRead = WordReadCommand(APPLET_RESULT0) + WordReadCommand(APPLET_RESULT1);
    qint64 first = -1, count = -1;
    QByteArray results;
    for (const AnsweringPort::Exchange &e : exchanges) {
        if (e.command == resultsRead) results = e.answer;
        if (writtenWord(e.command, APPLET_ARG0) >= 0) {
            first = writtenWord(e.command, APPLET_ARG1);
            count = writtenWord(e.command, APPLET_ARG2);
            results.clear();
        }
    }
    return results.size() == 8 && first >= 0 && count == pages && LittleEndianWord(results.left(4)) == 0
        && LittleEndianWord(results.mid(4)) == uint32_t(first + count);
}

QByteArray imageOf(int pages)
{
    QByteArray image(pages * int(PAGE_BYTES), '\0');
    for (qsizetype i = 0; i < image.size(); ++i) image[i] = char((i * 31 + i / PAGE_BYTES) & 0xFF);
    return image;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > kMaxInput) return 0;
    static int argc = 1;
    static char name[] = "fuzz_appletanswers";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);

    const qsizetype piece = 1 + (data[0] & 0x0F);
    const int pages = 1 + ((data[0] >> 4) & 0x03);
    const int bufferPages = 1 + ((data[0] >> 6) & 0x03);
    const QByteArray answers(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    const QByteArray image = imageOf(pages);

    auto writes = std::make_shared<QList<WireWrite>>();
    MonitorProtocol protocol;
    auto answering = std::make_unique<AnsweringPort>(answers, piece, writes);
    const AnsweringPort &port = *answering;
    protocol.setPort(std::move(answering));
    protocol.portOpened(QStringLiteral("COM9"));
    QString error;
    check(protocol.port().open(QStringLiteral("COM9"), &error));

    QEventLoop loop;
    int ends = 0;
    bool programmed = false;
    int pagesWritten = 0;
    auto end = [&] {
        ++ends;
        loop.quit();
    };
    protocol.setFailureHandler([&](const QString &cause, ExchangeFault) {
        check(!cause.isEmpty());
        end();
    });
    QObject::connect(&protocol, &MonitorProtocol::portGone, &loop, [&] { end(); });

    AppletRun run(protocol, {[&](int count) {
                                 check(!programmed && count > 0 && count <= bufferPages);
                                 check(appletAnsweredFor(port.exchanges(), count));
                                 pagesWritten += count;
                                 check(pagesWritten <= pages);
                             },
                             [&](const QString &cause, ExchangeFault) {
                                 check(!cause.isEmpty());
                                 end();
                             },
                             [](const QString &line) { check(!line.isEmpty()); }});
    run.setLayout({0x20001200, uint32_t(bufferPages) * PAGE_BYTES});
    run.program(image, [&] {
        check(pagesWritten == pages);
        programmed = true;
        (run.check)(image, 0x28100960,
                  {[&] { end(); },
                   [&](uint32_t address) {
                       check(address >= START_ADDRESS && address < START_ADDRESS + uint32_t(image.size()));
                       check((address - START_ADDRESS) % PAGE_BYTES == 0);
                       end();
                   },
                   [&] { end(); }});
    });

    QElapsedTimer took;
    took.start();
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, [] { check(false); });
    bound.start(kRunBoundMs);
    if (ends == 0) loop.exec();
    check(ends == 1);
    check(took.elapsed() < kRunBoundMs);
    // Nothing more goes out once the run has ended.
    const qsizetype sent = writes->size();
    protocol.reset();
    QCoreApplication::processEvents();
    check(writes->size() == sent);
    check(CheckPacketRule(*writes, MonitorProtocol::kPacketGapMs).isEmpty());
    return 0;
}
