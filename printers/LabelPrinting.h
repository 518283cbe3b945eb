#pragma once
// What the service and the shell set up for label printing: where a label printer's failed
// status check is told to the user.

#include <functional>

#include "XString.h"

// Shows a message to the user (title, text); must not wait for it to be read.
using LabelMessageHandler = std::function<void(const XStringA& title, const XStringA& message)>;

// The process-wide handler of every label controller (an empty one traces the message).
void SetLabelMessageHandler(LabelMessageHandler handler);
