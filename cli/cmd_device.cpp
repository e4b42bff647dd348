#include "cli.h"

std::vector<CliCommand> DeviceCommands()
{
    return {};
}
