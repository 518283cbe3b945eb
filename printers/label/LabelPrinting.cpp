#include "LabelPrinting.h"

#include <utility>

#include "LabelController.h"
#include "PortListMngLink.h"

void SetLabelMessageHandler(LabelMessageHandler handler) {
    CLabelController::SetDefaultMessageHandler(std::move(handler));
}

std::unique_ptr<IPortManagerLink> MakePortListMngLink() { return std::make_unique<CPortListMngLink>(); }
