#include "interrupt.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_wakeFds[2] = {-1, -1};
volatile sig_atomic_t g_interrupts = 0;

// Only async-signal-safe calls here: the event loop learns of it through the pipe.
void onSignal(int)
{
    const sig_atomic_t before = g_interrupts;
    g_interrupts = before + 1;
    if (before > 0) _exit(130);
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(g_wakeFds[1], &byte, 1);
}

} // namespace

void Platform::CallOnInterrupt(QObject *context, std::function<void()> onInterrupt)
{
    if (g_wakeFds[0] < 0 && pipe2(g_wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto *notifier = new QSocketNotifier(g_wakeFds[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [notifier, onInterrupt = std::move(onInterrupt)] {
        char buffer[16];
        while (read(g_wakeFds[0], buffer, sizeof buffer) > 0) {}
        notifier->setEnabled(false);
        onInterrupt();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}
