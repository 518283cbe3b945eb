#include "KassixImage.h"

#include "kassix.h"

#if __has_include(<Magick++.h>)
#include <Magick++.h>
#define KASSIX_HAVE_MAGICK 1
#endif

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#pragma GCC visibility push(hidden)

namespace kassix {

#ifdef KASSIX_HAVE_MAGICK
namespace {

bool SizeAllowed(int64_t width, int64_t height) {
    return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
           width * height <= kMaxImagePixels;
}

}  // namespace
#endif

int32_t DecodeImage(const uint8_t* data, size_t length, _GRAY_IMAGE_& out) {
    out = _GRAY_IMAGE_{};
    if (!data || length == 0) return KASSIX_ERR_IMAGE;
#ifdef KASSIX_HAVE_MAGICK
    static std::once_flag once;
    std::call_once(once, [] { Magick::InitializeMagick(nullptr); });
    try {
        Magick::Blob blob(data, length);
        // The size first, without decoding, so a small file that claims a huge picture is
        // refused before any pixel memory is taken. A pinged image keeps no pixels, so the
        // decoding takes an image object of its own.
        Magick::Image probe;
        probe.quiet(true);
        probe.ping(blob);
        if (!SizeAllowed(probe.columns(), probe.rows())) return KASSIX_ERR_IMAGE;
        Magick::Image image;
        image.quiet(true);
        image.read(blob);
        const int64_t w = image.columns(), h = image.rows();
        if (!SizeAllowed(w, h)) return KASSIX_ERR_IMAGE;
        // The opacity of a picture without a matte channel is undefined: only pictures that
        // have one give their alpha.
        const bool matte = image.matte();
        const size_t channels = matte ? 4 : 3;
        std::vector<uint8_t> pixels(static_cast<size_t>(w * h) * channels);
        image.write(0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), matte ? "RGBA" : "RGB",
                    Magick::CharPixel, pixels.data());
        out.width = static_cast<int>(w);
        out.height = static_cast<int>(h);
        out.pixels.resize(static_cast<size_t>(w * h));
        for (size_t i = 0; i < out.pixels.size(); ++i) {
            const uint8_t* p = &pixels[i * channels];
            unsigned luma = (299u * p[0] + 587u * p[1] + 114u * p[2]) / 1000u;
            unsigned alpha = matte ? p[3] : 255u;
            out.pixels[i] = static_cast<uint8_t>((luma * alpha + 255u * (255u - alpha)) / 255u);
        }
        return KASSIX_SUCCESS;
    } catch (const std::exception&) {
        out = _GRAY_IMAGE_{};
        return KASSIX_ERR_IMAGE;
    }
#else
    return KASSIX_ERR_UNSUPPORTED;
#endif
}

int32_t ReadImageFile(const std::string& path, std::vector<uint8_t>& out) {
    out.clear();
    if (path.empty()) return KASSIX_ERR_FILE;
    // Non-blocking so that naming a FIFO cannot stall the open; fstat then rejects it.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return KASSIX_ERR_FILE;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        st.st_size > KASSIX_MAX_IMAGE_FILE_BYTES) {
        ::close(fd);
        return KASSIX_ERR_FILE;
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
    return done > 0 ? KASSIX_SUCCESS : KASSIX_ERR_FILE;
}

namespace {

// Area average when shrinking, nearest pixel when growing.
_GRAY_IMAGE_ Resample(const _GRAY_IMAGE_& in, int width, int height) {
    if (width == in.width && height == in.height) return in;
    _GRAY_IMAGE_ out;
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        int y0 = static_cast<int>(int64_t(y) * in.height / height);
        int y1 = static_cast<int>(int64_t(y + 1) * in.height / height);
        if (y1 <= y0) y1 = y0 + 1;
        for (int x = 0; x < width; ++x) {
            int x0 = static_cast<int>(int64_t(x) * in.width / width);
            int x1 = static_cast<int>(int64_t(x + 1) * in.width / width);
            if (x1 <= x0) x1 = x0 + 1;
            uint64_t sum = 0;
            for (int sy = y0; sy < y1; ++sy)
                for (int sx = x0; sx < x1; ++sx) sum += in.pixels[size_t(sy) * in.width + sx];
            out.pixels[size_t(y) * width + x] =
                static_cast<uint8_t>(sum / (uint64_t(y1 - y0) * uint64_t(x1 - x0)));
        }
    }
    return out;
}

void PutBand(std::string& out, const std::vector<uint8_t>& bits, int bytesPerRow, int firstRow, int rows) {
    out += '\x1D';
    out += 'v';
    out += '0';
    out += '\0';
    out += static_cast<char>(bytesPerRow & 0xFF);
    out += static_cast<char>(bytesPerRow >> 8);
    out += static_cast<char>(rows & 0xFF);
    out += static_cast<char>(rows >> 8);
    out.append(reinterpret_cast<const char*>(bits.data()) + size_t(firstRow) * bytesPerRow,
               size_t(rows) * bytesPerRow);
}

}  // namespace

int32_t MakeRaster(const _GRAY_IMAGE_& image, int width, int level, bool dither, std::string& out) {
    out.clear();
    if (image.width <= 0 || image.height <= 0) return KASSIX_ERR_IMAGE;
    if (level < 0 || level > 100 || width < -2) return KASSIX_ERR_ARG;
    int target = width == -1 ? KASSIX_PRINTER_WIDTH_DOTS : width > 0 ? width : image.width;
    if (target > KASSIX_PRINTER_WIDTH_DOTS) target = KASSIX_PRINTER_WIDTH_DOTS;
    int64_t rows = (int64_t(image.height) * target + image.width / 2) / image.width;
    if (rows < 1) rows = 1;
    if (rows > kMaxRasterRows) return KASSIX_ERR_IMAGE;
    _GRAY_IMAGE_ scaled = Resample(image, target, static_cast<int>(rows));

    int threshold = 128 * (level == 0 ? 100 : level) / 100;
    int bytesPerRow = (scaled.width + 7) / 8;
    std::vector<uint8_t> bits(size_t(bytesPerRow) * scaled.height, 0);
    if (dither) {
        // Floyd-Steinberg: the rounding error of each pixel is spread over its neighbours.
        std::vector<int> row(scaled.width + 2, 0), next(scaled.width + 2, 0);
        for (int y = 0; y < scaled.height; ++y) {
            std::fill(next.begin(), next.end(), 0);
            for (int x = 0; x < scaled.width; ++x) {
                int v = scaled.pixels[size_t(y) * scaled.width + x] + row[x + 1];
                bool black = v < threshold;
                int err = v - (black ? 0 : 255);
                if (black) bits[size_t(y) * bytesPerRow + x / 8] |= uint8_t(0x80 >> (x % 8));
                row[x + 2] += err * 7 / 16;
                next[x] += err * 3 / 16;
                next[x + 1] += err * 5 / 16;
                next[x + 2] += err / 16;
            }
            row.swap(next);
        }
    } else {
        for (int y = 0; y < scaled.height; ++y)
            for (int x = 0; x < scaled.width; ++x)
                if (scaled.pixels[size_t(y) * scaled.width + x] < threshold)
                    bits[size_t(y) * bytesPerRow + x / 8] |= uint8_t(0x80 >> (x % 8));
    }
    for (int y = 0; y < scaled.height; y += kRasterBandRows) {
        int band = scaled.height - y < kRasterBandRows ? scaled.height - y : kRasterBandRows;
        PutBand(out, bits, bytesPerRow, y, band);
    }
    return KASSIX_SUCCESS;
}

}  // namespace kassix

#pragma GCC visibility pop
