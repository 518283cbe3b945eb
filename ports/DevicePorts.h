#pragma once

// Registers every device port class with the factory (PortFactory.h). The port layer's
// start-up calls it (StartPortLayer, Ports.h), before the first port is created.
void RegisterDevicePorts();
