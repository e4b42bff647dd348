#include "interrupt.h"

#include <QMetaObject>
#include <QPointer>

#include <windows.h>

#include <atomic>

namespace {

QPointer<QObject> g_context;
std::function<void()> g_onInterrupt;
std::atomic<int> g_interrupts{0};

// Runs on a thread of its own that the console starts: the work goes to the
// event loop. FALSE hands a second Ctrl-C to the default handler, which ends
// the program.
BOOL WINAPI onConsoleControl(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
    if (g_interrupts.fetch_add(1) > 0) return FALSE;
    if (QObject *context = g_context.data())
        QMetaObject::invokeMethod(context, [] { g_onInterrupt(); }, Qt::QueuedConnection);
    return TRUE;
}

} // namespace

void Platform::CallOnInterrupt(QObject *context, std::function<void()> onInterrupt)
{
    g_context = context;
    g_onInterrupt = std::move(onInterrupt);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}
