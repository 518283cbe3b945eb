#pragma once
// The one place where the port manager gets a port object for a port type and name. Each
// device kind registers its class at start (RegisterDevicePorts, DevicePorts.h); tests
// register fakes.

#include <functional>
#include <memory>

#include "XString.h"

class CPortInterface;

// Makes a new, closed port object for a port type (one flag) and the name given to Create.
using PortCreator = std::function<std::shared_ptr<CPortInterface>(int portType, const XStringW& portName)>;

// creator serves every port type flag set in portTypeMask; a later registration for a flag
// replaces the earlier one. An empty creator removes the flags' registration.
void RegisterPortClass(int portTypeMask, PortCreator creator);
// The port object for portType; null when no class is registered for it or its creator
// gives none.
std::shared_ptr<CPortInterface> CreatePortObject(int portType, const XStringW& portName);
// Forgets every registration (tests).
void ClearPortClasses();
