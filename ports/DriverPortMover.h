#pragma once
// The operating system's printers that print to a serial or parallel port we hold are moved off
// it while we hold it, so the print system does not compete for the device. On Linux the print
// system is CUPS: the queues whose device URI names the port's device are paused, and resumed
// when the port is given up.

#include "XString.h"

#include <memory>

class CDriverPortMover {
public:
    virtual ~CDriverPortMover() = default;
    // First open of a port whose name starts with "COM" or "LPT" (portName is the port's
    // device name, such as "COM3" or "LPT1"). True when every queue found was moved (also when
    // none was found).
    virtual bool MoveDriverPort(const XStringA& portName) = 0;
    // Last close of that port: give back what MoveDriverPort took for it, and only that.
    virtual bool RestoreDriverPort(const XStringA& portName) = 0;
    // The port manager's first port open in this process: give back what a process that no
    // longer runs took and could not give back.
    virtual void RecoverAbandoned() = 0;
};

// The process-wide mover: the CUPS one (user's CUPS server, user's pause records) unless
// another is installed.
CDriverPortMover& GetDriverPortMover();
// Installs mover for the process (nullptr goes back to the CUPS one, made afresh at its next
// use). Tests install fakes, or the null mover, which never moves anything.
void SetDriverPortMover(std::unique_ptr<CDriverPortMover> mover);
std::unique_ptr<CDriverPortMover> MakeDefaultDriverPortMover();
std::unique_ptr<CDriverPortMover> MakeNullDriverPortMover();
