#pragma once
// An operation the user starts (an update, the start-up's configuration), in
// three stages, so that the window runs its slow part in the background
// instead of waiting for it:
//   start  - on the front end's thread: asks the user, opens the port, takes
//            the fields it needs as values; false ends the operation there;
//   work   - the downloads and what is made of them; in the window on a worker
//            thread, in the command-line tool on its own thread. It touches
//            nothing of the front end but through its WorkContext;
//   finish - on the front end's thread again, after work succeeded: saves,
//            programs, shows the result.

#include "core/logsink.h"

#include <functional>

// What the work stage may use of its front end.
class WorkContext {
public:
    virtual ~WorkContext() = default;
    // Where the work's lines go.
    virtual LogSink &log() = 0;
    // Runs one blocking step (a download). The command-line tool runs it on a
    // worker so that Ctrl-C can stop it; in the window the work is on a worker
    // already. Throws OperationCancelled once the operation was stopped.
    virtual void runBlocking(const std::function<void()> &step) { step(); }
    // Has the front end do something of its own (show a page, fill a field)
    // on its thread, in order with the log lines; in place by default.
    virtual void onFrontEnd(std::function<void()> action) { action(); }
};

class Operation {
public:
    virtual ~Operation() = default;
    virtual bool start() = 0;
    virtual void work(WorkContext &context) = 0;
    virtual void finish() = 0;
};

// The stages one after the other on the caller's thread.
inline void RunOperation(Operation &operation, WorkContext &context)
{
    if (!operation.start()) return;
    operation.work(context);
    operation.finish();
}
