#pragma once
// Which deliverable runs the port layer. Quillet and qn4port differ in a few rules (the
// network port's write, the discovery's kind mask, the port list); each sets its kind once
// at start (StartPortLayer, Ports.h), before any port is created. The default is Quillet.

enum class EPortHost { Quillet, Qn4port };

void SetPortHost(EPortHost host);
EPortHost GetPortHost();
inline bool IsQn4portHost() { return GetPortHost() == EPortHost::Qn4port; }
