#pragma once
// Programming modules through their boot monitors, as both front ends hold
// it: the channel to one monitor (find, connect, identify the chip, queue a
// run and pace it), the programming modes, and the search for every attached
// monitor.

#include "device/usbtalk.h"         // DetectAllDevices
#include "monitor/chipid.h"         // ChipIdentity, DescribeChip
#include "monitor/monitorchannel.h" // MonitorChannel
#include "monitor/programmingmode.h"
