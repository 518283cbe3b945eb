#include <gtest/gtest.h>

#include "ControllerFactory.h"
#include "DeviceController.h"
#include "LabelController.h"
#include "PosController.h"

// A label printer gets the label controller; every other listed type drives a receipt printer,
// a type written into quillet.ini by hand too; a name that is not listed gets nothing.
TEST(ControllerFactory, LabelPrintersGetTheLabelControllerAndEveryOtherTypeTheReceiptOne) {
    const struct {
        int printerType;
        bool receipt;
    } cases[] = {{0, false}, {1, false}, {2, true}, {3, true}, {4, true}, {5, true}, {99, true}, {-1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printerType);
        std::shared_ptr<CDeviceController> made = CreateDeviceController(c.printerType);
        if (c.printerType == 1) {
            ASSERT_NE(dynamic_cast<CLabelController*>(made.get()), nullptr);
            EXPECT_EQ(made->GetControllerKind(), CONTROLLER_KIND_LABEL);
            continue;
        }
        if (!c.receipt) {
            EXPECT_EQ(made, nullptr);
            continue;
        }
        ASSERT_NE(dynamic_cast<CPosController*>(made.get()), nullptr);
        EXPECT_EQ(made->GetControllerKind(), CONTROLLER_KIND_RECEIPT);
    }
}
