#include "ImageDecoder.h"

#include <Magick++.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// GraphicsMagick's own pixel cache holds 16-bit channels: 8 bytes a pixel at the largest
// picture we take, with room for the decoder's buffers; never a cache file on disk.
constexpr int64_t kMagickMemoryBytes = 1024LL * 1024 * 1024;

void InitMagick() {
    static std::once_flag once;
    std::call_once(once, [] {
        Magick::InitializeMagick(nullptr);
        MagickLib::SetMagickResourceLimit(MagickLib::WidthResource, CImageDecoder::kMaxSide);
        MagickLib::SetMagickResourceLimit(MagickLib::HeightResource, CImageDecoder::kMaxSide);
        MagickLib::SetMagickResourceLimit(MagickLib::PixelsResource, CImageDecoder::kMaxPixels);
        MagickLib::SetMagickResourceLimit(MagickLib::MemoryResource, kMagickMemoryBytes);
        MagickLib::SetMagickResourceLimit(MagickLib::MapResource, kMagickMemoryBytes);
        MagickLib::SetMagickResourceLimit(MagickLib::DiskResource, 0);
        MagickLib::SetMagickResourceLimit(MagickLib::ReadResource, CImageDecoder::kMaxFileBytes);
    });
}

bool SizeAllowed(int64_t width, int64_t height) {
    return width > 0 && height > 0 && width <= CImageDecoder::kMaxSide && height <= CImageDecoder::kMaxSide &&
           width * height <= CImageDecoder::kMaxPixels;
}

const char* MagickName(ImageFormat format) {
    switch (format) {
        case ImageFormat::Png:
            return "PNG";
        case ImageFormat::Jpeg:
            return "JPEG";
        case ImageFormat::Gif:
            return "GIF";
        case ImageFormat::Bmp:
            return "BMP";
        case ImageFormat::Tiff:
            return "TIFF";
        default:
            return nullptr;
    }
}

uint32_t Be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// What the PNG header says: bits a pixel, and whether the picture carries alpha (an alpha
// channel, or a tRNS chunk before the image data).
void PngFacts(const uint8_t* data, size_t length, int* bpp, bool* alpha) {
    *bpp = 24;
    *alpha = false;
    if (length < 33) return;
    const int depth = data[24], colourType = data[25];
    static const int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
    const int channels = colourType <= 6 ? kChannels[colourType] : 0;
    if (channels == 0) return;
    *bpp = depth * channels;
    *alpha = colourType == 4 || colourType == 6;
    for (size_t at = 8; at + 8 <= length;) {
        const uint32_t size = Be32(data + at);
        if (std::memcmp(data + at + 4, "tRNS", 4) == 0) *alpha = true;
        if (std::memcmp(data + at + 4, "IDAT", 4) == 0 || size > length) break;
        at += 12 + static_cast<size_t>(size);
    }
}

uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// What the BMP header says: bits a pixel, and whether it declares an alpha mask. Only a header
// with colour masks (bit fields) can: the fourth byte of a plain 32-bit BMP is unused.
void BmpFacts(const uint8_t* data, size_t length, int* bpp, bool* alphaMask) {
    *bpp = 24;
    *alphaMask = false;
    if (length < 30) return;
    const uint32_t headerSize = Le32(data + 14);
    const size_t at = headerSize == 12 ? 24 : 28;
    *bpp = data[at] | (data[at + 1] << 8);
    if (headerSize < 40 || length < 70) return;
    constexpr uint32_t kBitFields = 3, kAlphaBitFields = 6;
    const uint32_t compression = Le32(data + 30);
    // The masks follow a 40-byte header (four of them for alpha bit fields) or sit inside the
    // longer ones; the alpha mask is at the same place in both.
    const bool hasAlphaField = headerSize >= 56 || compression == kAlphaBitFields;
    *alphaMask = (compression == kBitFields || compression == kAlphaBitFields) && hasAlphaField &&
                 Le32(data + 66) != 0;
}

int GifBpp(const uint8_t* data, size_t length) {
    if (length < 11 || !(data[10] & 0x80)) return 8;
    return (data[10] & 7) + 1;
}

}  // namespace

ImageFormat CImageDecoder::Sniff(const uint8_t* data, size_t length) {
    if (!data) return ImageFormat::Unknown;
    auto starts = [&](const char* magic, size_t n) {
        return length >= n && std::memcmp(data, magic, n) == 0;
    };
    if (starts("\x89PNG\r\n\x1a\n", 8)) return ImageFormat::Png;
    if (starts("\xFF\xD8\xFF", 3)) return ImageFormat::Jpeg;
    if (starts("GIF87a", 6) || starts("GIF89a", 6)) return ImageFormat::Gif;
    if (starts("BM", 2) && length >= 26) return ImageFormat::Bmp;
    if (starts("II*\0", 4) || starts("MM\0*", 4)) return ImageFormat::Tiff;
    return ImageFormat::Unknown;
}

bool CImageDecoder::Decode(const uint8_t* data, size_t length, CRgbaImage& out) {
    out.Destroy();
    const ImageFormat format = Sniff(data, length);
    if (format == ImageFormat::Unknown || static_cast<int64_t>(length) > kMaxFileBytes) return false;
    // A header of 0 x 0 is no picture, whatever a PNG decoder makes of it.
    if (format == ImageFormat::Png && (length < 24 || Be32(data + 16) == 0 || Be32(data + 20) == 0))
        return false;
    InitMagick();
    try {
        Magick::Blob blob(data, length);
        // The size first, without pixels, so that a small file claiming a huge picture is
        // refused before any pixel memory is taken. A pinged image keeps no pixels.
        {
            Magick::Image probe;
            probe.quiet(true);
            probe.magick(MagickName(format));
            probe.ping(blob);
            if (!SizeAllowed(probe.columns(), probe.rows())) return false;
        }
        Magick::Image image;
        image.magick(MagickName(format));
        try {
            image.read(blob);
        } catch (const Magick::WarningCorruptImage&) {
            return false;  // cut off or damaged: part of a picture is no picture
        } catch (const Magick::Warning&) {
            // Harmless remarks (an odd profile, an unknown chunk) keep the decoded picture.
        }
        const int64_t w = image.columns(), h = image.rows();
        if (!SizeAllowed(w, h) || !out.Create(static_cast<int>(w), static_cast<int>(h))) return false;
        // A picture without a matte channel has no defined opacity: it is opaque.
        const bool matte = image.matte();
        image.write(0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), matte ? "RGBA" : "RGB",
                    Magick::CharPixel, out.Pixels().data());
        if (!matte) {
            // Spread the packed RGB triples to RGBA from the end backwards, in place.
            uint8_t* p = out.Pixels().data();
            for (int64_t i = w * h - 1; i >= 0; --i) {
                p[i * 4 + 3] = 0xFF;
                p[i * 4 + 2] = p[i * 3 + 2];
                p[i * 4 + 1] = p[i * 3 + 1];
                p[i * 4 + 0] = p[i * 3 + 0];
            }
        }
        int bpp = 24;
        bool alpha = false;
        switch (format) {
            case ImageFormat::Png:
                PngFacts(data, length, &bpp, &alpha);
                break;
            case ImageFormat::Bmp: {
                bool alphaMask = false;
                BmpFacts(data, length, &bpp, &alphaMask);
                alpha = matte && bpp == 32 && alphaMask;
                if (alpha) {
                    // Alpha 0 everywhere is a writer that filled the mask's byte with nothing:
                    // the picture is opaque.
                    alpha = false;
                    const std::vector<uint8_t>& px = out.Pixels();
                    for (size_t i = 3; i < px.size() && !alpha; i += 4) alpha = px[i] != 0;
                }
                if (!alpha) {
                    std::vector<uint8_t>& px = out.Pixels();
                    for (size_t i = 3; i < px.size(); i += 4) px[i] = 0xFF;
                }
                break;
            }
            case ImageFormat::Gif:
                // Its transparent colour stays in the pixels' alpha for those who paint on
                // paper, but a GIF has no alpha channel.
                bpp = GifBpp(data, length);
                break;
            case ImageFormat::Tiff:
                alpha = matte;
                bpp = image.depth() == 1 && !matte ? 1 : matte ? 32 : 24;
                break;
            default:
                bpp = image.depth() == 8 && image.type() == Magick::GrayscaleType ? 8 : 24;
                break;
        }
        out.SetAlpha(alpha);
        out.SetBpp(bpp);
        return true;
    } catch (const std::exception&) {
        out.Destroy();
        return false;
    }
}

bool CImageDecoder::ReadFile(const std::string& path, std::vector<uint8_t>& out, int64_t maxBytes) {
    out.clear();
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    // Non-blocking so that naming a FIFO cannot stall the open; fstat then refuses it.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > maxBytes) {
        ::close(fd);
        return false;
    }
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the file shrank while we read it: take what is there
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(done);
    return done > 0;
}
