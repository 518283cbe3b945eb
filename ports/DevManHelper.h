#pragma once
// The device switch of a COM port. Linux has none: a serial device needs no enabling by the
// printing program. This null piece answers as a system without one would, at once. Nor is
// there a Bluetooth stack to tell apart: rfcomm is the one Bluetooth serial stack, and every
// Bluetooth link is read the same way.

#include "XString.h"

// Device-state codes of getUsage.
constexpr int DEVICE_USAGE_NOT_FOUND = -1;
constexpr int DEVICE_USAGE_STOPPED = 0;
constexpr int DEVICE_USAGE_RUNNING = 1;

class CDevManHelper {
public:
    // Whether the port's device runs: -1, no device node is known for it.
    static int getUsage(const XStringW& portName);
    // Switches the port's device on or off: 0, no device has that port name (nothing done).
    static int setUsage(const XStringW& portName, bool enable);
};
