#pragma once
// The print service as the shell may use it: the service root with its settings and printer
// list, the request controller, the HTTP server and the message sink the service shows its
// messages through. The HTTP request handler is the server's own.

#include "DevicesList.h"
#include "HttpLimits.h"
#include "MessageSink.h"
#include "QevDeviceController.h"
#include "QuilletService.h"
#include "ServiceSettings.h"
#include "WebServer.h"
