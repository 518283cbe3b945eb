#include "ImageOps.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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

// lround of a value that is not negative, without the library call: the fraction is exact.
inline int RoundHalfUp(float v) {
    const int n = static_cast<int>(v);
    return n + (v - static_cast<float>(n) >= 0.5f ? 1 : 0);
}

// A channel from a weighted mean of channels (never below 0, and above 255 by float rounding
// at most, which rounds to 255 all the same), rounded. No clamping, so that the loops over a
// row run as vector code.
inline uint8_t ToChannel(float v) { return static_cast<uint8_t>(RoundHalfUp(v)); }

template <class T>
bool Allocate(std::vector<T>& v, size_t n) {
    try {
        v.assign(n, T());
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

void SetBlackWhite(uint8_t* p, bool white) { p[0] = p[1] = p[2] = white ? 255 : 0; }

}  // namespace

bool ResampleSizeAllowed(int width, int height) {
    return width > 0 && height > 0 && width <= kMaxResampledWidth && height <= kMaxResampledHeight &&
           int64_t(width) * height <= CImageDecoder::kMaxPixels;
}

bool ResampleAllowed(const CRgbaImage& image, int width, int height) {
    // Every source row is taken across to the new width once: as much work as a picture of the
    // new width by the old height, held to the same bound.
    return image.IsValid() && ResampleSizeAllowed(width, height) &&
           int64_t(width) * image.GetHeight() <= CImageDecoder::kMaxPixels;
}

std::vector<RowSource::Tap> RowSource::Taps(int from, int to) {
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

bool RowSource::Init(const CRgbaImage& image, int width, int height, bool resample, bool alpha) {
    m_pImage = &image;
    m_nWidth = width;
    m_nHeight = height;
    m_nChannels = alpha ? 4 : 3;
    m_nRow = 0;
    m_bResample = resample;
    m_acrossRow[0] = m_acrossRow[1] = -1;
    if (!image.IsValid() || width <= 0 || height <= 0) return false;
    if (!resample && (width != image.GetWidth() || height != image.GetHeight())) return false;
    const size_t planes = static_cast<size_t>(width) * m_nChannels;
    if (!Allocate(m_out, planes)) return false;
    if (!resample) return true;
    m_bShrinkX = width <= image.GetWidth();
    m_bShrinkY = height <= image.GetHeight();
    try {
        m_tx = Taps(image.GetWidth(), width);
        m_ty = Taps(image.GetHeight(), height);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!Allocate(m_across, planes)) return false;
    if (m_bShrinkY) return Allocate(m_sums, planes);
    return Allocate(m_between[0], planes) && Allocate(m_between[1], planes);
}

void RowSource::Across(int sy, uint16_t* planes[4]) {
    const uint8_t* src = m_pImage->Row(sy);
    for (int c = 0; c < m_nChannels; ++c) {
        uint16_t* out = planes[c];
        for (int x = 0; x < m_nWidth; ++x) {
            const Tap& t = m_tx[x];
            float v;
            if (m_bShrinkX) {
                int sum = 0;
                for (int s = t.first; s < t.last; ++s) sum += src[s * 4 + c];
                v = static_cast<float>(sum) / static_cast<float>(t.last - t.first);
            } else {
                v = src[t.first * 4 + c] * (1 - t.weight) + src[t.last * 4 + c] * t.weight;
            }
            out[x] = static_cast<uint16_t>(RoundHalfUp(v * 256));
        }
    }
}

const float* RowSource::AcrossRow(int sy, int otherNeeded) {
    for (int i = 0; i < 2; ++i)
        if (m_acrossRow[i] == sy) return m_between[i].data();
    const int slot = m_acrossRow[0] == otherNeeded ? 1 : 0;
    uint16_t* base = m_across.data();
    uint16_t* planes[4];
    for (int c = 0; c < 4; ++c) planes[c] = base + static_cast<size_t>(c) * m_nWidth;
    Across(sy, planes);
    // Kept as floats, which hold each fixed-point value exactly, for the many rows made
    // between two source rows when the picture grows.
    std::copy(m_across.begin(), m_across.end(), m_between[slot].begin());
    m_acrossRow[slot] = sy;
    return m_between[slot].data();
}

// The row's channels come from `channel(i)` for each value i of the planes (channel c of pixel
// x at c * width + x): either kept as planes, or only their grey.
template <class Channel>
void RowSource::Emit(uint8_t* grey, Channel&& channel) {
    // Counts read before the loops: a byte stored may be any object, these members included.
    const size_t width = static_cast<size_t>(m_nWidth), values = width * m_nChannels;
    if (!grey) {
        uint8_t* out = m_out.data();
        for (size_t i = 0; i < values; ++i) out[i] = channel(i);
        return;
    }
    for (size_t x = 0; x < width; ++x)
        grey[x] = static_cast<uint8_t>(Gray(channel(x), channel(width + x), channel(2 * width + x)));
}

void RowSource::Make(uint8_t* grey) {
    const int y = m_nRow++;
    const size_t width = static_cast<size_t>(m_nWidth);
    if (!m_bResample) {
        const uint8_t* src = m_pImage->Row(y);
        if (grey) {
            for (size_t x = 0; x < width; ++x)
                grey[x] = static_cast<uint8_t>(Gray(src[x * 4], src[x * 4 + 1], src[x * 4 + 2]));
            return;
        }
        uint8_t* out = m_out.data();
        const int channels = m_nChannels;
        for (int c = 0; c < channels; ++c)
            for (size_t x = 0; x < width; ++x) out[c * width + x] = src[x * 4 + c];
        return;
    }
    const Tap& t = m_ty[y];
    if (m_bShrinkY) {
        std::fill(m_sums.begin(), m_sums.end(), 0u);
        uint16_t* base = m_across.data();
        uint16_t* planes[4];
        for (int c = 0; c < 4; ++c) planes[c] = base + static_cast<size_t>(c) * width;
        uint32_t* sums = m_sums.data();
        const size_t values = width * m_nChannels;
        for (int s = t.first; s < t.last; ++s) {
            Across(s, planes);
            for (size_t i = 0; i < values; ++i) sums[i] += base[i];
        }
        const float count = static_cast<float>(t.last - t.first);
        Emit(grey, [sums, count](size_t i) { return ToChannel(static_cast<float>(sums[i]) / count / 256); });
        return;
    }
    const float* a = AcrossRow(t.first, t.last);
    const float* b = AcrossRow(t.last, t.first);
    const float weight = t.weight, rest = 1 - t.weight;
    Emit(grey, [a, b, weight, rest](size_t i) { return ToChannel((a[i] * rest + b[i] * weight) / 256); });
}

void RowSource::Next() { Make(nullptr); }

void RowSource::NextGrey(uint8_t* grey) { Make(grey); }

bool Resample(CRgbaImage& image, int width, int height) {
    if (!ResampleAllowed(image, width, height)) return false;
    RowSource rows;
    CRgbaImage out;
    if (!rows.Init(image, width, height, true, true) || !out.Create(width, height)) return false;
    out.SetAlpha(image.HasAlpha());
    out.SetBpp(image.HasAlpha() ? 32 : 24);
    for (int y = 0; y < height; ++y) {
        rows.Next();
        uint8_t* dst = out.Row(y);
        for (int c = 0; c < 4; ++c) {
            const uint8_t* plane = rows.Plane(c);
            for (int x = 0; x < width; ++x) dst[x * 4 + c] = plane[x];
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

// An error-diffusion kernel: the share of the error each neighbour after the pixel gets, over
// a divisor.
struct Share {
    int dx, dy, weight;
};
template <size_t N>
struct Kernel {
    Share shares[N];
    int divisor;
};

constexpr Kernel<7> kBurkes{{{1, 0, 8}, {2, 0, 4}, {-2, 1, 2}, {-1, 1, 4}, {0, 1, 8}, {1, 1, 4}, {2, 1, 2}},
                            32};
constexpr Kernel<12> kStucki{{{1, 0, 8},
                              {2, 0, 4},
                              {-2, 1, 2},
                              {-1, 1, 4},
                              {0, 1, 8},
                              {1, 1, 4},
                              {2, 1, 2},
                              {-2, 2, 1},
                              {-1, 2, 2},
                              {0, 2, 4},
                              {1, 2, 2},
                              {2, 2, 1}},
                             42};
constexpr Kernel<12> kJarvis{{{1, 0, 7},
                              {2, 0, 5},
                              {-2, 1, 3},
                              {-1, 1, 5},
                              {0, 1, 7},
                              {1, 1, 5},
                              {2, 1, 3},
                              {-2, 2, 1},
                              {-1, 2, 3},
                              {0, 2, 5},
                              {1, 2, 3},
                              {2, 2, 1}},
                             48};
constexpr Kernel<10> kSierra{{{1, 0, 5},
                              {2, 0, 3},
                              {-2, 1, 2},
                              {-1, 1, 4},
                              {0, 1, 5},
                              {1, 1, 4},
                              {2, 1, 2},
                              {-1, 2, 2},
                              {0, 2, 3},
                              {1, 2, 2}},
                             32};
constexpr Kernel<12> kStevensonArce{{{2, 0, 32},
                                     {-3, 1, 12},
                                     {-1, 1, 26},
                                     {1, 1, 30},
                                     {3, 1, 16},
                                     {-2, 2, 12},
                                     {0, 2, 26},
                                     {2, 2, 12},
                                     {-3, 3, 5},
                                     {-1, 3, 12},
                                     {1, 3, 12},
                                     {3, 3, 5}},
                                    200};

// Columns of error rows past each edge, where the kernels' shares past the picture land.
constexpr int kErrorPad = 3;

// One row: each pixel's grey plus the error owed to it, black below mid grey, the error spread
// to the pixels after it in this row and the next ones (rows[dy], at the same columns).
template <const auto& K>
void DiffuseRow(const uint8_t* grey, uint8_t* black, int width, int32_t* const rows[4]) {
    int32_t* here = rows[0];
    for (int x = 0; x < width; ++x) {
        const int v = grey[x] + here[x];
        const bool white = v >= 128;
        black[x] = !white;
        const int err = v - (white ? 255 : 0);
        if (err == 0) continue;
        for (const Share& s : K.shares) rows[s.dy][x + s.dx] += err * s.weight / K.divisor;
    }
}

// Floyd-Steinberg's kernel, 7/16 to the right and 3/16, 5/16 and 1/16 below left, below and
// below right, spread as DiffuseRow would, with the shares still owed to the next row and to
// the right kept in registers: each value of the next row is written once, when its last share
// is known.
void DiffuseFloydSteinberg(const uint8_t* grey, uint8_t* black, int width, int32_t* here, int32_t* below) {
    int right = 0;     // to this pixel from the one before it
    int previous = 0;  // to below[x - 1] so far
    int next = 0;      // to below[x] so far
    for (int x = 0; x < width; ++x) {
        const int v = grey[x] + here[x] + right;
        const bool white = v >= 128;
        black[x] = !white;
        const int err = v - (white ? 255 : 0);
        right = err * 7 / 16;
        below[x - 1] += previous + err * 3 / 16;
        previous = next + err * 5 / 16;
        next = err * 1 / 16;
    }
    below[width - 1] += previous;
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

int OrderedSide(int method) { return method == 1 ? 4 : 16; }

}  // namespace

bool Reducer::Init(int width, int method) {
    // 0 Floyd-Steinberg, 1 ordered (Bayer 4 x 4), 2 Burkes, 3 Stucki, 4 Jarvis-Judice-Ninke,
    // 5 Sierra, 6 Stevenson-Arce, 7 ordered (Bayer 16 x 16).
    m_nWidth = width;
    m_nMethod = method < 0 ? -1 : std::min(method, 7);
    m_nRow = 0;
    if (m_nMethod == 1 || m_nMethod == 7) {
        const int n = OrderedSide(m_nMethod);
        const std::vector<int> m = BayerMatrix(n);
        m_levels.resize(m.size());
        // The cell's threshold sits in the middle of its share of the range 0..255, rounded up:
        // a grey is black when it lies below that middle, so black stays black in every cell
        // and white stays white.
        const int shares = 2 * n * n;
        for (size_t i = 0; i < m.size(); ++i) m_levels[i] = ((2 * m[i] + 1) * 255 + shares - 1) / shares;
        return true;
    }
    if (m_nMethod < 0) return true;
    for (auto& row : m_error)
        if (!Allocate(row, static_cast<size_t>(width) + 2 * kErrorPad)) return false;
    return true;
}

void Reducer::Row(const uint8_t* grey, uint8_t* black) {
    const int y = m_nRow++;
    const int width = m_nWidth;
    if (m_nMethod < 0) {
        for (int x = 0; x < width; ++x) black[x] = grey[x] < 128;
        return;
    }
    if (m_nMethod == 1 || m_nMethod == 7) {
        const int n = OrderedSide(m_nMethod);
        const int* levels = &m_levels[static_cast<size_t>(y % n) * n];
        for (int x = 0; x < width; ++x) black[x] = grey[x] < levels[x & (n - 1)];
        return;
    }
    int32_t* rows[4];
    for (int i = 0; i < 4; ++i) rows[i] = m_error[(y + i) & 3].data() + kErrorPad;
    switch (m_nMethod) {
        case 2:
            DiffuseRow<kBurkes>(grey, black, width, rows);
            break;
        case 3:
            DiffuseRow<kStucki>(grey, black, width, rows);
            break;
        case 4:
            DiffuseRow<kJarvis>(grey, black, width, rows);
            break;
        case 5:
            DiffuseRow<kSierra>(grey, black, width, rows);
            break;
        case 6:
            DiffuseRow<kStevensonArce>(grey, black, width, rows);
            break;
        default:
            DiffuseFloydSteinberg(grey, black, width, rows[0], rows[1]);
            break;
    }
    // This row's slot carries the row four below next.
    std::fill(m_error[y & 3].begin(), m_error[y & 3].end(), 0);
}

void DecreaseBpp(CRgbaImage& image) {
    std::vector<uint8_t>& px = image.Pixels();
    for (size_t i = 0; i + 3 < px.size(); i += 4) SetBlackWhite(&px[i], Gray(&px[i]) >= 128);
    image.SetBpp(1);
}

void Dither(CRgbaImage& image, int method) {
    const int w = image.GetWidth(), h = image.GetHeight();
    Reducer reducer;
    std::vector<uint8_t> grey(static_cast<size_t>(std::max(w, 0))), black(grey.size());
    if (!image.IsValid() || !reducer.Init(w, std::clamp(method, 0, 7))) return;
    for (int y = 0; y < h; ++y) {
        uint8_t* row = image.Row(y);
        for (int x = 0; x < w; ++x) grey[x] = static_cast<uint8_t>(Gray(row + x * 4));
        reducer.Row(grey.data(), black.data());
        for (int x = 0; x < w; ++x) SetBlackWhite(row + x * 4, !black[x]);
    }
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

bool AdaptiveThreshold(uint8_t* gray, int w, int h, int boxSize, double balance) {
    if (!gray || w <= 0 || h <= 0 || boxSize <= 0) return false;
    const int tilesX = (w + boxSize - 1) / boxSize, tilesY = (h + boxSize - 1) / boxSize;
    std::vector<double> levels;
    try {
        levels.resize(static_cast<size_t>(tilesX) * tilesY);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const size_t count = static_cast<size_t>(w) * h;
    uint32_t global[256] = {};
    for (size_t i = 0; i < count; ++i) ++global[gray[i]];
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
            uint8_t& v = gray[static_cast<size_t>(y) * w + x];
            v = v >= level ? 255 : 0;
        }
    }
    return true;
}

bool AdaptiveThreshold(CRgbaImage& image, int boxSize, double balance) {
    if (!image.IsValid() || boxSize <= 0) return false;
    std::vector<uint8_t> gray;
    if (!Allocate(gray, static_cast<size_t>(image.GetWidth()) * image.GetHeight())) return false;
    const std::vector<uint8_t>& px = image.Pixels();
    for (size_t i = 0; i < gray.size(); ++i) gray[i] = static_cast<uint8_t>(Gray(&px[i * 4]));
    if (!AdaptiveThreshold(gray.data(), image.GetWidth(), image.GetHeight(), boxSize, balance)) return false;
    for (size_t i = 0; i < gray.size(); ++i) SetBlackWhite(&image.Pixels()[i * 4], gray[i] != 0);
    image.SetBpp(1);
    return true;
}

void PackRow(const uint8_t* black, int width, uint8_t* bytes) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the eight marks are read as one word");
    int x = 0;
    // Eight marks of 0 or 1 read as one word: the multiplication gathers their low bits into
    // the top byte, the first mark in the top bit.
    for (; x + 8 <= width; x += 8) {
        uint64_t marks;
        std::memcpy(&marks, black + x, 8);
        *bytes++ = static_cast<uint8_t>((marks * 0x8040201008040201ULL) >> 56);
    }
    if (x < width) {
        uint8_t b = 0;
        for (int k = 0; x + k < width; ++k) b |= static_cast<uint8_t>(black[x + k] << (7 - k));
        *bytes = b;
    }
}

std::vector<uint8_t> Pack(const CRgbaImage& image, int level) {
    const int w = image.GetWidth(), h = image.GetHeight();
    const size_t bytesPerRow = (static_cast<size_t>(w) + 7) / 8;
    std::vector<uint8_t> bits(bytesPerRow * h, 0);
    const bool alpha = image.HasAlpha();
    const int keyLevel = KeyLevel(level, alpha);
    std::vector<uint8_t> black(static_cast<size_t>(std::max(w, 0)));
    for (int y = 0; y < h; ++y) {
        const uint8_t* p = image.Row(y);
        for (int x = 0; x < w; ++x, p += 4) black[x] = PackKey(p[0], p[1], p[2], p[3], alpha) < keyLevel;
        PackRow(black.data(), w, &bits[bytesPerRow * y]);
    }
    return bits;
}

void RunLengthSink::Put(const uint8_t* data, size_t length) {
    size_t i = 0;
    while (i < length) {
        if (m_runLength > 0) {
            while (i < length && data[i] == m_runByte && m_runLength < 255) {
                ++m_runLength;
                ++i;
            }
            if (i < length) Finish();
            continue;
        }
        // Bytes that start no run go out as they are, all together.
        size_t end = i;
        while (end < length && data[end] != 0x00 && data[end] != 0xFF) ++end;
        if (end > i) {
            m_out.insert(m_out.end(), data + i, data + end);
            i = end;
            continue;
        }
        m_runByte = data[i++];
        m_runLength = 1;
    }
}

void RunLengthSink::Finish() {
    if (m_runLength == 0) return;
    m_out.push_back(static_cast<uint8_t>(m_runByte));
    m_out.push_back(static_cast<uint8_t>(m_runLength));
    m_runLength = 0;
}

void RunLengthEncode(const uint8_t* data, size_t length, std::vector<uint8_t>& out) {
    out.reserve(out.size() + length);
    RunLengthSink sink(out);
    sink.Put(data, length);
    sink.Finish();
}

}  // namespace imageops
