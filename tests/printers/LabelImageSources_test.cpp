// Pictures into the label converter: each format the decoder takes, from memory and from a
// file; a 32-bit BMP without alpha printed as its 24-bit twin; data the decoder refuses and
// files that are not read.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "ImageDecoder.h"
#include "ImagingTestSupport.h"
#include "LabelImageFacade.h"
#include "TempFolder.h"

namespace {

using namespace imaging_test;

// Writes bytes to name in dir, replacing any earlier file of that name, and returns the full path.
// The sample loop reuses one name this way.
std::string WriteFile(const testfs::TempFolder& dir, const std::string& name, const Bytes& bytes) {
    const std::string path = dir.File(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Each sample is 8 x 4, and LoadFile and LoadMemory must decode it to that size with identical
// pixels.
TEST(LabelImageSources, EachFormatFromMemoryAndFromAFile) {
    testfs::TempFolder dir;
    for (const auto& c : FormatSamples()) {
        SCOPED_TRACE(SampleName(c));
        const Bytes bytes = EncodeSample(c);
        CLabelImageFacade fromMemory, fromFile;
        EXPECT_TRUE(fromMemory.LoadMemory(bytes.data(), static_cast<int>(bytes.size())));
        EXPECT_TRUE(fromFile.LoadFile(WriteFile(dir, "picture", bytes).c_str()));
        EXPECT_EQ(fromFile.GetWidth(), 8);
        EXPECT_EQ(fromFile.GetHeight(), 4);
        EXPECT_EQ(fromFile.GetImage()->Pixels(), fromMemory.GetImage()->Pixels());
    }
}

TEST(LabelImageSources, APlain32BitBmpPrintsAsIts24BitTwin) {
    // The raster bytes of each way of printing a picture.
    auto rasters = [](const Bytes& bmp) {
        std::vector<std::string> out;
        for (int method : {-1, 0, 1}) {
            CLabelImageFacade plain, compressed, automatic;
            EXPECT_TRUE(plain.LoadMemory(bmp.data(), static_cast<int>(bmp.size())));
            EXPECT_TRUE(compressed.LoadMemory(bmp.data(), static_cast<int>(bmp.size())));
            EXPECT_TRUE(automatic.LoadMemory(bmp.data(), static_cast<int>(bmp.size())));
            EXPECT_TRUE(plain.ImageToRaster(-11, method, 0, 0));
            EXPECT_TRUE(compressed.ImageToCompressedRaster(-11, method, 0, 0, 255));
            EXPECT_TRUE(automatic.ImageToCompressedRaster(-11, method, 0, 0, -1));
            for (const CLabelImageFacade* i : {&plain, &compressed, &automatic})
                out.push_back(Hex(i->GetData(), i->GetLength()));
        }
        return out;
    };
    const std::vector<std::string> expected = rasters(Bmp(BmpKind::Rgb24, 12, 3, FourGreys));
    // Ink, not a blank label: the rows after the 10-byte header are not all 00.
    ASSERT_NE(expected[0].substr(30), "00 00 00 00 00 00");
    for (const auto& c : PlainBmp32s()) {
        SCOPED_TRACE(c.name);
        // Every 32-bit variant, whatever its fourth channel holds, must give all nine strings
        // unchanged.
        EXPECT_EQ(rasters(Bmp(c.kind, 12, 3, FourGreys, c.fourth)), expected);
    }
}

TEST(LabelImageSources, TruncatedAndHostileDataIsRefused) {
    for (const auto& c : RefusedSamples()) {
        SCOPED_TRACE(c.name);
        CLabelImageFacade label;
        // A refused load leaves nothing to convert, so the conversion fails too and the length
        // stays 0.
        EXPECT_FALSE(label.LoadMemory(c.bytes.data(), static_cast<int>(c.bytes.size())));
        EXPECT_FALSE(label.ImageToCompressedRaster(-11, 0, 0, 0, -1));
        EXPECT_EQ(label.GetLength(), 0);
    }
}

TEST(LabelImageSources, OnlyRegularFilesAreRead) {
    testfs::TempFolder dir;
    const Bytes good = Encode("PNG24", 4, 4, Solid(0, 0, 0));
    const std::string goodPath = WriteFile(dir, "good.png", good);
    const std::string fifo = dir.File("fifo.png");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = dir.File("link.png");
    ASSERT_EQ(::symlink(goodPath.c_str(), link.c_str()), 0);
    const std::string large = WriteFile(dir, "large.png", good);
    // truncate sets the size: large.png is one byte past kMaxFileBytes and limit.png exactly at
    // it, and only limit.png is read.
    ASSERT_EQ(::truncate(large.c_str(), CImageDecoder::kMaxFileBytes + 1), 0);
    const std::string limit = WriteFile(dir, "limit.png", good);
    ASSERT_EQ(::truncate(limit.c_str(), CImageDecoder::kMaxFileBytes), 0);
    const std::string empty = WriteFile(dir, "empty.png", {});
    struct Case {
        std::string path;
        bool ok;
    };
    // A symlink to a regular file is read. A directory, a fifo, /dev/zero, an empty file, a
    // missing one and an empty path are not, and IsLoaded follows LoadFile's result each time.
    const std::vector<Case> cases = {
        {goodPath, true},    {link, true},  {limit, true},        {dir.File("missing.png"), false},
        {dir.Path(), false}, {fifo, false}, {"/dev/zero", false}, {large, false},
        {empty, false},      {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        CLabelImageFacade image;
        EXPECT_EQ(image.LoadFile(c.path.c_str()), c.ok);
        EXPECT_EQ(image.IsLoaded(), c.ok);
    }
}

}  // namespace
