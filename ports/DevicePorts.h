#pragma once

// Registers every device port class with the factory (PortFactory.h). Each deliverable
// calls it once at start, before the first port is created.
void RegisterDevicePorts();
