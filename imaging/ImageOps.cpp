#include "ImageOps.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "ImageDecoder.h"

namespace imageops {

namespace {
// What the 16-bit size fields of a raster command can carry: bytes per row and rows.
constexpr int kMaxResampledWidth = 65535 * 8;
constexpr int kMaxResampledHeight = 65535;
}  // namespace

bool RotateClockwise(CRgbaImage& image, int quarters) {
    quarters &= 3;
    if (quarters == 0 || !image.IsValid()) return image.IsValid();
    const int w = image.GetWidth(), h = image.GetHeight();
    const int nw = quarters == 2 ? w : h, nh = quarters == 2 ? h : w;
    CRgbaImage out;
    if (!out.Create(nw, nh)) return false;
    out.SetAlpha(image.HasAlpha());
    out.SetBpp(image.GetBpp());
    const uint32_t* src = reinterpret_cast<const uint32_t*>(image.Pixels().data());
    uint32_t* dst = reinterpret_cast<uint32_t*>(out.Pixels().data());
    for (int y = 0; y < nh; ++y) {
        for (int x = 0; x < nw; ++x) {
            // Where the new pixel (x, y) was before the turn.
            int sx, sy;
            if (quarters == 1) {
                sx = y;
                sy = h - 1 - x;
            } else if (quarters == 2) {
                sx = w - 1 - x;
                sy = h - 1 - y;
            } else {
                sx = w - 1 - y;
                sy = x;
            }
            dst[static_cast<size_t>(y) * nw + x] = src[static_cast<size_t>(sy) * w + sx];
        }
    }
    image = std::move(out);
    return true;
}

namespace {

// One axis of a resampling: for each target position the source span it averages (shrink)
// or the two source positions and the weight of the second (grow).
struct Tap {
    int first, last;  // shrink: [first, last); grow: first and last = first + 1 (clamped)
    float weight;
};

std::vector<Tap> Taps(int from, int to) {
    std::vector<Tap> taps(static_cast<size_t>(to));
    for (int i = 0; i < to; ++i) {
        if (to <= from) {
            int a = static_cast<int>(int64_t(i) * from / to);
            int b = static_cast<int>(int64_t(i + 1) * from / to);
            taps[i] = {a, std::max(b, a + 1), 0.0f};
        } else {
            float s = (i + 0.5f) * from / to - 0.5f;
            if (s < 0) s = 0;
            int a = std::min(static_cast<int>(s), from - 1);
            taps[i] = {a, std::min(a + 1, from - 1), s - a};
        }
    }
    return taps;
}

}  // namespace

bool Resample(CRgbaImage& image, int width, int height) {
    if (!image.IsValid() || width <= 0 || height <= 0 || width > kMaxResampledWidth ||
        height > kMaxResampledHeight || int64_t(width) * height > CImageDecoder::kMaxPixels)
        return false;
    const int w = image.GetWidth(), h = image.GetHeight();
    CRgbaImage out;
    if (!out.Create(width, height)) return false;
    out.SetAlpha(image.HasAlpha());
    out.SetBpp(image.HasAlpha() ? 32 : 24);
    const std::vector<Tap> tx = Taps(w, width), ty = Taps(h, height);
    const bool shrinkX = width <= w, shrinkY = height <= h;
    // One pass across into rows of 8.8 fixed-point values, then down. The rows in between are
    // the new width by the old height: held to the same limit as a picture.
    if (int64_t(width) * h > CImageDecoder::kMaxPixels) return false;
    std::vector<uint16_t> rows;
    try {
        rows.assign(static_cast<size_t>(width) * h * 4, 0);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = image.Row(y);
        uint16_t* dst = &rows[static_cast<size_t>(y) * width * 4];
        for (int x = 0; x < width; ++x) {
            const Tap& t = tx[x];
            for (int c = 0; c < 4; ++c) {
                float v;
                if (shrinkX) {
                    int64_t sum = 0;
                    for (int s = t.first; s < t.last; ++s) sum += src[s * 4 + c];
                    v = static_cast<float>(sum) / static_cast<float>(t.last - t.first);
                } else {
                    v = src[t.first * 4 + c] * (1 - t.weight) + src[t.last * 4 + c] * t.weight;
                }
                dst[x * 4 + c] = static_cast<uint16_t>(std::lround(std::clamp(v, 0.0f, 255.0f) * 256));
            }
        }
    }
    const size_t stride = static_cast<size_t>(width) * 4;
    for (int y = 0; y < height; ++y) {
        const Tap& t = ty[y];
        uint8_t* dst = out.Row(y);
        for (size_t i = 0; i < stride; ++i) {
            float v;
            if (shrinkY) {
                int64_t sum = 0;
                for (int s = t.first; s < t.last; ++s) sum += rows[static_cast<size_t>(s) * stride + i];
                v = static_cast<float>(sum) / static_cast<float>(t.last - t.first);
            } else {
                v = rows[static_cast<size_t>(t.first) * stride + i] * (1 - t.weight) +
                    rows[static_cast<size_t>(t.last) * stride + i] * t.weight;
            }
            dst[i] = static_cast<uint8_t>(std::lround(std::clamp(v / 256, 0.0f, 255.0f)));
        }
    }
    image = std::move(out);
    return true;
}

void GrayScale(CRgbaImage& image) {
    std::vector<uint8_t>& px = image.Pixels();
    for (size_t i = 0; i + 3 < px.size(); i += 4)
        px[i] = px[i + 1] = px[i + 2] = static_cast<uint8_t>(Gray(&px[i]));
}

namespace {

void SetBlackWhite(uint8_t* p, bool white) { p[0] = p[1] = p[2] = white ? 255 : 0; }

std::vector<int> GrayPlane(const CRgbaImage& image) {
    std::vector<int> g(static_cast<size_t>(image.GetWidth()) * image.GetHeight());
    const std::vector<uint8_t>& px = image.Pixels();
    for (size_t i = 0; i < g.size(); ++i) g[i] = Gray(&px[i * 4]);
    return g;
}

// An error-diffusion kernel: the share of the error each neighbour after the pixel gets,
// as (dx, dy, weight), over a divisor.
struct Kernel {
    std::vector<int> taps;  // dx, dy, weight, ...
    int divisor;
};

const Kernel& KernelFor(int method) {
    static const Kernel kFloydSteinberg{{1, 0, 7, -1, 1, 3, 0, 1, 5, 1, 1, 1}, 16};
    static const Kernel kBurkes{{1, 0, 8, 2, 0, 4, -2, 1, 2, -1, 1, 4, 0, 1, 8, 1, 1, 4, 2, 1, 2}, 32};
    static const Kernel kStucki{{1, 0, 8, 2,  0, 4, -2, 1, 2, -1, 1, 4, 0, 1, 8, 1, 1, 4,
                                 2, 1, 2, -2, 2, 1, -1, 2, 2, 0,  2, 4, 1, 2, 2, 2, 2, 1},
                                42};
    static const Kernel kJarvis{{1, 0, 7, 2,  0, 5, -2, 1, 3, -1, 1, 5, 0, 1, 7, 1, 1, 5,
                                 2, 1, 3, -2, 2, 1, -1, 2, 3, 0,  2, 5, 1, 2, 3, 2, 2, 1},
                                48};
    static const Kernel kSierra{
        {1, 0, 5, 2, 0, 3, -2, 1, 2, -1, 1, 4, 0, 1, 5, 1, 1, 4, 2, 1, 2, -1, 2, 2, 0, 2, 3, 1, 2, 2}, 32};
    static const Kernel kStevensonArce{{2, 0, 32, -3, 1, 12, -1, 1, 26, 1,  1, 30, 3, 1, 16, -2, 2, 12,
                                        0, 2, 26, 2,  2, 12, -3, 3, 5,  -1, 3, 12, 1, 3, 12, 3,  3, 5},
                                       200};
    switch (method) {
        case 2:
            return kBurkes;
        case 3:
            return kStucki;
        case 4:
            return kJarvis;
        case 5:
            return kSierra;
        case 6:
            return kStevensonArce;
        default:
            return kFloydSteinberg;
    }
}

void Diffuse(CRgbaImage& image, const Kernel& kernel) {
    const int w = image.GetWidth(), h = image.GetHeight();
    std::vector<int> g = GrayPlane(image);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int v = g[static_cast<size_t>(y) * w + x];
            const bool white = v >= 128;
            const int err = v - (white ? 255 : 0);
            SetBlackWhite(image.Pixel(x, y), white);
            if (err == 0) continue;
            for (size_t k = 0; k + 2 < kernel.taps.size(); k += 3) {
                const int nx = x + kernel.taps[k], ny = y + kernel.taps[k + 1];
                if (nx < 0 || nx >= w || ny >= h) continue;
                g[static_cast<size_t>(ny) * w + nx] += err * kernel.taps[k + 2] / kernel.divisor;
            }
        }
    }
}

// Bayer's matrix of side n (a power of two), values 0 to n*n - 1.
std::vector<int> BayerMatrix(int n) {
    std::vector<int> m{0};
    for (int size = 1; size < n; size *= 2) {
        std::vector<int> next(static_cast<size_t>(size) * 2 * size * 2);
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const int v = 4 * m[static_cast<size_t>(y) * size + x];
                auto at = [&](int yy, int xx) -> int& {
                    return next[static_cast<size_t>(yy) * size * 2 + xx];
                };
                at(y, x) = v;
                at(y, x + size) = v + 2;
                at(y + size, x) = v + 3;
                at(y + size, x + size) = v + 1;
            }
        m.swap(next);
    }
    return m;
}

void Ordered(CRgbaImage& image, int n) {
    const std::vector<int> m = BayerMatrix(n);
    const int w = image.GetWidth(), h = image.GetHeight();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = image.Pixel(x, y);
            // The cell's threshold sits in the middle of its share of the grey range.
            const int level = (2 * m[static_cast<size_t>(y % n) * n + (x % n)] + 1) * 256 / (2 * n * n);
            SetBlackWhite(p, Gray(p) >= level);
        }
}

}  // namespace

void DecreaseBpp(CRgbaImage& image) {
    std::vector<uint8_t>& px = image.Pixels();
    for (size_t i = 0; i + 3 < px.size(); i += 4) SetBlackWhite(&px[i], Gray(&px[i]) >= 128);
    image.SetBpp(1);
}

void Dither(CRgbaImage& image, int method) {
    // 0 Floyd-Steinberg, 1 ordered (Bayer 4 x 4), 2 Burkes, 3 Stucki, 4 Jarvis-Judice-Ninke,
    // 5 Sierra, 6 Stevenson-Arce, 7 ordered (Bayer 16 x 16).
    method = std::clamp(method, 0, 7);
    if (method == 1)
        Ordered(image, 4);
    else if (method == 7)
        Ordered(image, 16);
    else
        Diffuse(image, KernelFor(method));
    image.SetBpp(1);
}

int OtsuLevel(const uint32_t histogram[256]) {
    double total = 0, sumAll = 0;
    for (int i = 0; i < 256; ++i) {
        total += histogram[i];
        sumAll += double(i) * histogram[i];
    }
    double below = 0, sumBelow = 0, best = 0;
    // Levels between two greys with nothing in between split the picture alike; the lowest of
    // them would put the dark class's edge right on its grey, so the middle one is taken.
    int tied[256];
    int ties = 0;
    for (int t = 1; t < 256; ++t) {
        below += histogram[t - 1];
        sumBelow += double(t - 1) * histogram[t - 1];
        const double above = total - below;
        if (below == 0 || above == 0) continue;
        const double diff = sumBelow / below - (sumAll - sumBelow) / above;
        const double between = below * above * diff * diff;
        if (between > best) {
            best = between;
            ties = 0;
        }
        if (between == best && best > 0) tied[ties++] = t;
    }
    return ties > 0 ? tied[(ties - 1) / 2] : 128;
}

int OptimalThreshold(const CRgbaImage& image) {
    uint32_t histogram[256] = {};
    const std::vector<uint8_t>& px = image.Pixels();
    // A transparent pixel is paper whatever colour it stores: counted as white, it cannot
    // drag the level down to the stored black of a transparent background.
    const bool alpha = image.HasAlpha();
    for (size_t i = 0; i + 3 < px.size(); i += 4) ++histogram[alpha && px[i + 3] == 0 ? 255 : Gray(&px[i])];
    return OtsuLevel(histogram);
}

bool AdaptiveThreshold(CRgbaImage& image, int boxSize, double balance) {
    if (!image.IsValid() || boxSize <= 0) return false;
    const int w = image.GetWidth(), h = image.GetHeight();
    const int tilesX = (w + boxSize - 1) / boxSize, tilesY = (h + boxSize - 1) / boxSize;
    std::vector<int> gray;
    std::vector<double> levels;
    try {
        gray = GrayPlane(image);
        levels.resize(static_cast<size_t>(tilesX) * tilesY);
    } catch (const std::bad_alloc&) {
        return false;
    }
    uint32_t global[256] = {};
    for (int v : gray) ++global[v];
    const double globalLevel = OtsuLevel(global);
    for (int ty = 0; ty < tilesY; ++ty)
        for (int tx = 0; tx < tilesX; ++tx) {
            uint32_t histogram[256] = {};
            for (int y = ty * boxSize; y < std::min(h, (ty + 1) * boxSize); ++y)
                for (int x = tx * boxSize; x < std::min(w, (tx + 1) * boxSize); ++x)
                    ++histogram[gray[static_cast<size_t>(y) * w + x]];
            levels[static_cast<size_t>(ty) * tilesX + tx] =
                balance * globalLevel + (1 - balance) * OtsuLevel(histogram);
        }
    // Each pixel's level from the four nearest tile centres, so that no seam shows where two
    // tiles with different levels meet.
    auto axis = [boxSize](int p, int tiles, int* a, int* b, double* f) {
        double s = (p + 0.5) / boxSize - 0.5;
        if (s < 0) s = 0;
        *a = std::min(static_cast<int>(s), tiles - 1);
        *b = std::min(*a + 1, tiles - 1);
        *f = s - *a;
        if (*f > 1) *f = 1;
    };
    for (int y = 0; y < h; ++y) {
        int y0, y1;
        double fy;
        axis(y, tilesY, &y0, &y1, &fy);
        for (int x = 0; x < w; ++x) {
            int x0, x1;
            double fx;
            axis(x, tilesX, &x0, &x1, &fx);
            auto at = [&](int yy, int xx) { return levels[static_cast<size_t>(yy) * tilesX + xx]; };
            const double top = at(y0, x0) * (1 - fx) + at(y0, x1) * fx;
            const double bottom = at(y1, x0) * (1 - fx) + at(y1, x1) * fx;
            const double level = top * (1 - fy) + bottom * fy;
            SetBlackWhite(image.Pixel(x, y), gray[static_cast<size_t>(y) * w + x] >= level);
        }
    }
    image.SetBpp(1);
    return true;
}

std::vector<uint8_t> Pack(const CRgbaImage& image, int level) {
    const int w = image.GetWidth(), h = image.GetHeight();
    const size_t bytesPerRow = (static_cast<size_t>(w) + 7) / 8;
    std::vector<uint8_t> bits(bytesPerRow * h, 0);
    const bool alpha = image.HasAlpha();
    for (int y = 0; y < h; ++y) {
        const uint8_t* p = image.Row(y);
        uint8_t* row = &bits[bytesPerRow * y];
        for (int x = 0; x < w; ++x, p += 4) {
            bool white;
            if (alpha)
                white = p[3] == 0 || (p[0] != 0 && p[1] != 0 && p[2] != 0 && p[0] >= level && p[1] >= level &&
                                      p[2] >= level);
            else
                white = p[0] >= level && p[1] >= level && p[2] >= level;
            if (!white) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        }
    }
    return bits;
}

void RunLengthEncode(const uint8_t* data, size_t length, std::vector<uint8_t>& out) {
    out.reserve(out.size() + length);
    for (size_t i = 0; i < length;) {
        const uint8_t b = data[i];
        if (b != 0x00 && b != 0xFF) {
            out.push_back(b);
            ++i;
            continue;
        }
        size_t n = 1;
        while (i + n < length && n < 255 && data[i + n] == b) ++n;
        out.push_back(b);
        out.push_back(static_cast<uint8_t>(n));
        i += n;
    }
}

}  // namespace imageops
