#include "DevicePorts.h"

#include "PortFactory.h"

// Each device kind adds its one registration line (and its header) here.
void RegisterDevicePorts() {
}
