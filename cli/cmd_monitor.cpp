#include "cli.h"

std::vector<CliCommand> MonitorCommands()
{
    return {};
}
