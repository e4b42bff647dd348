#pragma once
// The applet mode of a flash run: the pages written on the chip by the
// programming applet, 64 at a time from an SRAM buffer, and the programmed
// range checked by the checksum applet, a mismatch narrowed down to its
// page. Each applet is uploaded over the wire, given its arguments, started
// with "G" and asked for its results. It keeps no state of the run around
// it: the run says what to do and hears what happened.

#include "monitor/chiptable.h"
#include "monitor/monitorprotocol.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>

class AppletRun {
public:
    struct Events {
        // A chunk of pages is in the flash.
        std::function<void(int pages)> pagesWritten;
        // The run cannot go on: the cause, naming the page where there is one.
        std::function<void(const QString &cause, ExchangeFault fault)> failed;
        std::function<void(const QString &line)> log;
    };

    AppletRun(MonitorProtocol &protocol, Events events);

    // Where the page buffer lies on the chip of the runs that follow.
    void setLayout(const AppletLayout &layout) { m_layout = layout; }

    // Writes whole pages, page 0 first, then done().
    void program(const QByteArray &pages, std::function<void()> done);

    struct CheckOutcome {
        std::function<void()> matches;
        // The start address of the first page whose checksum differs.
        std::function<void(uint32_t)> differs;
        // The checksum applet did not answer; its late answers are skipped
        // already (by a read of CHIPID_CIDR, whose value is cidr).
        std::function<void()> silent;
    };
    // Checks that the flash holds `expected` from its start.
    void check(const QByteArray &expected, uint32_t cidr, CheckOutcome outcome);

    // How long the applet's arguments are waited for before they are written again.
    static constexpr int kArgumentsRetryMs = 300;

private:
    // Writes the applet's arguments, starts it with "G" and hands its two
    // result words to onResult; onSilent when it does not answer within boundMs.
    void runApplet(const QList<uint32_t> &args, int boundMs, std::function<void(uint32_t, uint32_t)> onResult,
                   std::function<void()> onSilent, bool retried = false);
    void pollApplet(int waitMs, bool lastTry, std::function<void(uint32_t, uint32_t)> onResult,
                    std::function<void()> onSilent);
    void programChunk();
    void checksum(uint32_t address, uint32_t length, std::function<void(uint32_t)> then);
    void narrow(int firstPage, int endPage);

    MonitorProtocol &m_protocol;
    Events m_events;
    AppletLayout m_layout;
    QByteArray m_pages;
    int m_nextPage = 0;
    std::function<void()> m_programmed;
    QByteArray m_expected;
    uint32_t m_cidr = 0;
    CheckOutcome m_outcome;
};
