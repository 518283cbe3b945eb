/*
 * Hands a message handler on as every label controller's process-wide default.
 */
#include "LabelPrinting.h"

#include <utility>

#include "LabelController.h"

void SetLabelMessageHandler(LabelMessageHandler handler) {
    CLabelController::SetDefaultMessageHandler(std::move(handler));
}
