#include "cli.h"

std::vector<CliCommand> FirmwareCommands()
{
    return {};
}
