// The applet mode of a flash run: the programming and checksum applets
// uploaded, started and heard back from over the wire.
#include "appletrun.h"

#include "core/hex.h"
#include "monitor/applets/applets.h"
#include "monitor/chipid.h"
#include "monitor/eefc.h"
#include "monitor/flashcontroller.h"
#include "monitor/flashprogram.h"
#include "monitor/flashverify.h"

namespace {

// How long an applet may take: a fixed allowance plus its work.
int programmingBoundMs(int pages)
{
    return 1000 + 20 * pages;
}

int checksumBoundMs(uint32_t bytes)
{
    return 1000 + int(bytes / 1024) * 5;
}

QString pageFailure(uint32_t status, uint32_t page)
{
    const QString what = QStringLiteral("Programming page %1").arg(page);
    const QString fsr = QString::number(status, 16).toUpper();
    if (status == APPLET_NOT_READY) return QStringLiteral("%1 failed: the flash controller did not become ready").arg(what);
    const QString cause = FlashStatusProblem(status);
    // The applet stops only at a status with an error bit; one without is not the controller's.
    if (cause.isEmpty())
        return QStringLiteral("%1 failed: the programming applet stopped at a status that reports no error (FSR 0x%2)")
            .arg(what, fsr);
    return QStringLiteral("%1 failed: %2 (FSR 0x%3)").arg(what, cause, fsr);
}

} // namespace

AppletRun::AppletRun(MonitorProtocol &protocol, Events events)
    : m_protocol(protocol), m_events(std::move(events))
{
}

// Each chunk is uploaded to SRAM, then written by the programming applet,
// which stops at the first page the controller refuses.
void AppletRun::program(const QByteArray &pages, std::function<void()> done)
{
    m_pages = pages;
    m_nextPage = 0;
    m_programmed = std::move(done);
    if (m_layout.bufferBytes < PAGE_BYTES) {
        m_events.failed(QStringLiteral("The programming applet has no page buffer on this chip"), ExchangeFault::Refused);
        return;
    }
    m_protocol.upload(APPLET_ADDRESS, ProgrammingApplet(), [this] { programChunk(); });
}

void AppletRun::programChunk()
{
    const int pages = int(m_pages.size() / PAGE_BYTES);
    const int first = m_nextPage;
    const int count = std::min<int>(pages - first, int(m_layout.bufferBytes / PAGE_BYTES));
    if (count <= 0) {
        m_programmed();
        return;
    }
    const QByteArray data = m_pages.mid(qsizetype(first) * PAGE_BYTES, qsizetype(count) * PAGE_BYTES);
    const int bound = programmingBoundMs(count);
    m_protocol.upload(m_layout.buffer, data, [this, first, count, bound] {
        runApplet(
            {m_layout.buffer, uint32_t(first), uint32_t(count)}, bound,
            [this, first, count](uint32_t status, uint32_t page) {
                if (status != 0) {
                    // A controller that never became ready hangs like a silent monitor.
                    m_events.failed(pageFailure(status, page),
                                    status == APPLET_NOT_READY ? ExchangeFault::Silent : ExchangeFault::Refused);
                    return;
                }
                if (page != uint32_t(first + count)) {
                    m_events.failed(QStringLiteral("The programming applet answered for page %1 after pages %2 to %3: "
                                                   "its answer is not to be trusted")
                                        .arg(page)
                                        .arg(first)
                                        .arg(first + count - 1),
                                    ExchangeFault::Refused);
                    return;
                }
                m_nextPage = first + count;
                m_events.pagesWritten(count);
                programChunk();
            },
            [this, first, count, bound] {
                m_events.failed(QStringLiteral("The programming applet did not answer within %1 ms (pages %2 to %3): "
                                               "the module may hang; unplug it and plug it in again")
                                    .arg(bound)
                                    .arg(first)
                                    .arg(first + count - 1),
                                ExchangeFault::Silent);
            });
    });
}

// The whole range's CRC-32 computed on the chip against the image's; a
// mismatch is narrowed to its page by halving.
void AppletRun::check(const QByteArray &expected, uint32_t cidr, CheckOutcome outcome)
{
    m_expected = expected;
    m_cidr = cidr;
    m_outcome = std::move(outcome);
    m_protocol.upload(APPLET_ADDRESS, ChecksumApplet(), [this] {
        checksum(START_ADDRESS, uint32_t(m_expected.size()), [this](uint32_t crc) {
            if (crc == Crc32(m_expected)) m_outcome.matches();
            else narrow(0, int(m_expected.size() / PAGE_BYTES));
        });
    });
}

void AppletRun::checksum(uint32_t address, uint32_t length, std::function<void(uint32_t)> then)
{
    const int bound = checksumBoundMs(length);
    runApplet({address, length}, bound, [then](uint32_t crc, uint32_t) { then(crc); }, [this, bound] {
        m_events.log(QStringLiteral("The checksum applet did not answer within %1 ms: reading the flash back word by "
                                    "word instead")
                         .arg(bound));
        // Its late answers come before the run goes on.
        m_protocol.resynchronize(REG_CHIPID_CIDR, m_cidr, [this] { m_outcome.silent(); });
    });
}

void AppletRun::narrow(int firstPage, int endPage)
{
    if (endPage - firstPage <= 1) {
        m_outcome.differs(START_ADDRESS + uint32_t(firstPage) * PAGE_BYTES);
        return;
    }
    const int middle = (firstPage + endPage) / 2;
    const QByteArray lower = m_expected.mid(qsizetype(firstPage) * PAGE_BYTES, qsizetype(middle - firstPage) * PAGE_BYTES);
    checksum(START_ADDRESS + uint32_t(firstPage) * PAGE_BYTES, uint32_t(lower.size()),
             [this, firstPage, middle, endPage, lower](uint32_t crc) {
                 if (crc != Crc32(lower)) narrow(firstPage, middle);
                 else narrow(middle, endPage);
             });
}

// The arguments are read back before "G": the answer shows that everything
// before it (the upload too) has been taken, so "G" travels on an idle line.
// "G" closes its transfer, so the results are asked for in a later one; the
// monitor answers once the applet has returned.
void AppletRun::runApplet(const QList<uint32_t> &args, int boundMs, std::function<void(uint32_t, uint32_t)> onResult,
                          std::function<void()> onSilent, bool retried)
{
    QByteArray command;
    for (qsizetype i = 0; i < args.size(); ++i) command += WordCommand(APPLET_ARG0 + uint32_t(4 * i), args[i]);
    const uint32_t last = APPLET_ARG0 + uint32_t(4 * (args.size() - 1));
    // A line that joined these writes to the upload's end after all (a
    // simulated one over a pseudo-terminal keeps no write's bounds) lost
    // them: they are written once more before the exchange fails.
    std::function<void()> again;
    if (!retried)
        again = [this, args, boundMs, onResult, onSilent] { runApplet(args, boundMs, onResult, onSilent, true); };
    auto taken = [this, expected = args.last(), last, boundMs, onResult = std::move(onResult),
                  onSilent = std::move(onSilent)](const QByteArray &reply) mutable {
        if (LittleEndianWord(reply) != expected) {
            m_protocol.fail(QStringLiteral("The boot monitor on %1 did not take the applet's arguments: 0x%2 reads "
                                           "0x%3, not 0x%4")
                                .arg(m_protocol.portName(), PaddedHex(last), PaddedHex(LittleEndianWord(reply)),
                                     PaddedHex(expected)),
                            ExchangeFault::Refused);
            return;
        }
        if (!m_protocol.send(GoCommand(APPLET_ADDRESS))) return;
        pollApplet(boundMs, false, std::move(onResult), std::move(onSilent));
    };
    m_protocol.request(command + WordReadCommand(last), 4, std::move(taken),
                       {.timeoutMs = retried ? -1 : kArgumentsRetryMs, .onTimeout = std::move(again)});
}

// A request for the results that was lost all the same (a monitor still
// busy with "G" when it came) is asked once more before the applet counts
// as silent.
void AppletRun::pollApplet(int waitMs, bool lastTry, std::function<void(uint32_t, uint32_t)> onResult,
                           std::function<void()> onSilent)
{
    auto answered = [onResult](const QByteArray &reply) {
        onResult(LittleEndianWord(reply.left(4)), LittleEndianWord(reply.mid(4, 4)));
    };
    auto unanswered = [this, lastTry, onResult, onSilent] {
        if (lastTry) onSilent();
        else pollApplet(300, true, onResult, onSilent);
    };
    m_protocol.request(WordReadCommand(APPLET_RESULT0) + WordReadCommand(APPLET_RESULT1), 8, answered,
                       {.timeoutMs = waitMs, .onTimeout = unanswered});
}
