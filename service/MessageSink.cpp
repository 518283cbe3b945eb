/*
 * Turns each user message into one error trace line: title, then text.
 */
#include "MessageSink.h"

#include "TraceManager.h"

void CTraceMessageSink::ShowMessage(const XStringA& title, const XStringA& message) {
    TraceError("CQuilletService::ShowMessage", __LINE__, "%s : %s", title.GetString(), message.GetString());
}
