// The converter's output queue and its refusal of a picture it has not got.

#include <gtest/gtest.h>

#include "LabelImageFacade.h"

namespace {

TEST(LabelImage, NothingLoadedGivesNoOutput) {
    CLabelImageFacade image;
    EXPECT_FALSE(image.ImageToRaster(10, -1, 0, 0));
    EXPECT_FALSE(image.ImageToCompressedRaster(10, 0, 0, 0, -1));
    EXPECT_FALSE(image.TextToRaster(0, 0, 0, true));
    EXPECT_EQ(image.GetLength(), 0);
}

}  // namespace
