#pragma once
// The device switch and the Bluetooth stack of a COM port. Linux has neither: a serial device
// needs no enabling by the printing program, and rfcomm is the one Bluetooth serial stack.
// This null piece answers as a system without them would, at once.

#include "XString.h"

// Device-state codes of getUsage.
constexpr int DEVICE_USAGE_NOT_FOUND = -1;
constexpr int DEVICE_USAGE_STOPPED = 0;
constexpr int DEVICE_USAGE_RUNNING = 1;

// Bluetooth stack codes of GetBluetoothStack.
constexpr int BLUETOOTH_STACK_OTHER = 0;
constexpr int BLUETOOTH_STACK_MICROSOFT = 1;
constexpr int BLUETOOTH_STACK_TOSHIBA = 2;
constexpr int BLUETOOTH_STACK_IVT = 3;
constexpr int BLUETOOTH_STACK_NOT_ADMIN = -99;

class CDevManHelper {
public:
    // Whether the port's device runs: -1, no device node is known for it.
    static int getUsage(const XStringW& portName);
    // Switches the port's device on or off: 0, no device has that port name (nothing done).
    static int setUsage(const XStringW& portName, bool enable);
};

// The Bluetooth stack behind a COM port: 0, none of the known stacks; message is emptied.
int GetBluetoothStack(const XStringW& portName, XStringW& message);
