// Draws the program's icon in the kit's palette and writes it as a Windows icon file with the
// sizes 16, 24, 32, 48, 64 and 256 (32-bit images). Deterministic: the same bytes on every run.
//
//   icon_maker <output.ico>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <iostream>

#include "icon_palette.hpp"
#include "platform/platform.hpp"

namespace {

// A colour with channels in 0..255 and alpha in 0..1, not premultiplied. The default value is
// fully transparent.
struct Rgba
{
    double r = 0, g = 0, b = 0, a = 0;
};

// Splits 0xRRGGBB into channels: 0x123456 gives 18, 52 and 86.
Rgba colour(std::uint32_t rgb, double alpha = 1.0)
{
    return {static_cast<double>((rgb >> 16) & 0xFF), static_cast<double>((rgb >> 8) & 0xFF),
            static_cast<double>(rgb & 0xFF), alpha};
}

// "over" compositing of a straight-alpha colour onto another.
Rgba over(const Rgba& top, const Rgba& below)
{
    double a = top.a + below.a * (1 - top.a);
    // Two fully transparent colours leave nothing to divide by, so the result is the transparent
    // default.
    if (a <= 0)
        return {};
    // Weights each channel by its share of the final alpha. A top of alpha 0.6 over an opaque
    // colour gives a = 1 and 0.6 * t + 0.4 * b.
    auto mix = [&](double t, double b) { return (t * top.a + b * below.a * (1 - top.a)) / a; };
    return {mix(top.r, below.r), mix(top.g, below.g), mix(top.b, below.b), a};
}

bool in_rounded_square(double x, double y, double inset, double radius)
{
    double lo = inset, hi = 1 - inset;
    if (x < lo || x > hi || y < lo || y > hi)
        return false;
    // Finds the nearest point of the inner square that holds the corner centres; the point is
    // inside if it lies within `radius` of it. Along a straight side one distance is 0, so the
    // circle test matters only in the corners. The radius must not exceed half the side, or
    // std::clamp would get crossed bounds.
    double cx = std::clamp(x, lo + radius, hi - radius);
    double cy = std::clamp(y, lo + radius, hi - radius);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

// Inside a convex polygon given counter-clockwise or clockwise (consistently).
bool in_polygon(double x, double y, const std::vector<std::array<double, 2>>& points)
{
    // Holds the side on which the first non-zero cross product fell. A point inside a convex shape
    // is on the same side of every edge; a product of 0 lies on the edge's line and decides
    // nothing, so border points count as inside.
    int sign = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto& p = points[i];
        const auto& q = points[(i + 1) % points.size()];
        double cross = (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0]);
        int s = cross > 0 ? 1 : (cross < 0 ? -1 : 0);
        if (s != 0) {
            if (sign != 0 && s != sign)
                return false;
            sign = s;
        }
    }
    return true;
}

// The picture at a point of the unit square: a stone-black tile with a brass frame, a burgundy disc,
// and a brass "Z" across it.
Rgba sample(double x, double y, double pixel)
{
    Rgba result;
    // The frame is at least one pixel wide: at size 16 a pixel is 0.0625 and wins, while from 24
    // up 0.045 does.
    double frame = std::max(pixel, 0.045);
    if (in_rounded_square(x, y, 0.02, 0.2))
        result = colour(icon_maker::BRASS_EDGE);
    // Painting the smaller square over the first leaves only a ring of brass. Taking `frame` from
    // the radius as it is added to the inset keeps both corners on the same centres, 0.22 from the
    // sides.
    if (in_rounded_square(x, y, 0.02 + frame, 0.2 - frame))
        result = colour(icon_maker::BG);
    double dx = x - 0.5, dy = y - 0.5;
    double d = std::sqrt(dx * dx + dy * dy);
    if (d <= 0.33)
        result = over(colour(icon_maker::ACCENT), result);
    // y grows downwards, so this tints the upper part of the disc with a 60 % layer of the second
    // accent.
    if (d <= 0.33 && dy < -0.12)
        result = over(colour(icon_maker::ACCENT_2, 0.6), result);
    // The pixel term exceeds 0.08 only below size 15, so each size drawn by main gets the same bar
    // thickness.
    double bar = std::max(pixel * 1.2, 0.08);
    const double left = 0.33, right = 0.67, top = 0.33, bottom = 0.67;
    // The letter is three quadrilaterals: top bar, bottom bar and the slanted stroke between them.
    // Each lists its corners in order around the shape, as in_polygon requires.
    bool z = in_polygon(x, y, {{{left, top}, {right, top}, {right, top + bar}, {left, top + bar}}}) ||
             in_polygon(x, y, {{{left, bottom - bar}, {right, bottom - bar}, {right, bottom}, {left, bottom}}}) ||
             in_polygon(x, y,
                        {{{right - bar * 1.3, top + bar},
                          {right, top + bar},
                          {left + bar * 1.3, bottom - bar},
                          {left, bottom - bar}}});
    if (z)
        result = over(colour(icon_maker::BRASS), result);
    return result;
}

// BGRA rows, top first.
std::vector<std::uint8_t> draw(int size)
{
    // Each pixel averages 4 x 4 = 16 samples, which smooths the edges.
    constexpr int SUB = 4;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
    double pixel = 1.0 / size;
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            double r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < SUB; ++sy) {
                for (int sx = 0; sx < SUB; ++sx) {
                    // The added 0.5 puts each sample in the middle of its sub-cell, so the grid is
                    // symmetric within the pixel.
                    double x = (px + (sx + 0.5) / SUB) * pixel;
                    double y = (py + (sy + 0.5) / SUB) * pixel;
                    Rgba c = sample(x, y, pixel);
                    // Channels are summed weighted by alpha, so transparent samples do not darken
                    // the edge. With 8 of 16 samples opaque at red 200, the sum is 1600 and 1600 /
                    // 8 gives 200 again, while alpha becomes 8 / 16 * 255 = 127.5, stored as 128.
                    r += c.r * c.a;
                    g += c.g * c.a;
                    b += c.b * c.a;
                    a += c.a;
                }
            }
            std::size_t at =
                (static_cast<std::size_t>(py) * static_cast<std::size_t>(size) + static_cast<std::size_t>(px)) * 4;
            auto channel = [&](double premultiplied) {
                // A pixel with no coverage has a total alpha of 0 and is stored as black instead
                // of being divided.
                return a > 0 ? static_cast<std::uint8_t>(std::lround(std::clamp(premultiplied / a, 0.0, 255.0))) : 0;
            };
            pixels[at + 0] = channel(b);
            pixels[at + 1] = channel(g);
            pixels[at + 2] = channel(r);
            pixels[at + 3] = static_cast<std::uint8_t>(std::lround(a / (SUB * SUB) * 255.0));
        }
    }
    return pixels;
}

// Writes the low byte first whatever the host's byte order: 0x1234 becomes 34 12. put32 builds on
// it, low half first.
void put16(std::vector<std::uint8_t>& out, unsigned value)
{
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// One icon image: a BITMAPINFOHEADER, the colour rows bottom first, an all-clear AND mask.
std::vector<std::uint8_t> dib(int size)
{
    auto pixels = draw(size);
    std::vector<std::uint8_t> out;
    // The mask has one bit per pixel, with rows padded to whole 32-bit words: 24 pixels need 4
    // bytes, 48 need 8 and 256 need 32.
    const std::uint32_t mask_row = static_cast<std::uint32_t>((size + 31) / 32 * 4);
    const std::uint32_t image_bytes =
        static_cast<std::uint32_t>(size * size * 4) + mask_row * static_cast<std::uint32_t>(size);
    put32(out, 40);
    put32(out, static_cast<std::uint32_t>(size));
    // In an icon the header's height covers the colour rows and the mask together, hence twice the
    // size.
    put32(out, static_cast<std::uint32_t>(size * 2));
    // One plane, 32 bits per pixel and no compression, then the byte count. The four zeros leave
    // resolution and palette counts unspecified.
    put16(out, 1);
    put16(out, 32);
    put32(out, 0);
    put32(out, image_bytes);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    // Bitmap rows with a positive height are stored bottom first, while draw() returns them top
    // first.
    for (int y = size - 1; y >= 0; --y) {
        auto row = pixels.begin() + static_cast<std::ptrdiff_t>(y) * size * 4;
        out.insert(out.end(), row, row + size * 4);
    }
    // Transparency comes from the alpha channel, so the mask hides nothing, but its bytes must be
    // there because the header counts them.
    out.insert(out.end(), static_cast<std::size_t>(mask_row) * static_cast<std::size_t>(size), 0);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: icon_maker <output.ico>\n";
        return 2;
    }
    const std::array<int, 6> sizes = {16, 24, 32, 48, 64, 256};
    // All images are built before the directory, since each entry needs the byte size and offset
    // of its image.
    std::vector<std::vector<std::uint8_t>> images;
    for (int size : sizes)
        images.push_back(dib(size));

    std::vector<std::uint8_t> file;
    // The file header: a reserved 0, type 1 for an icon, and the number of images.
    put16(file, 0);
    put16(file, 1);
    put16(file, static_cast<unsigned>(sizes.size()));
    // Image data starts after the 6-byte header and one 16-byte entry per image: 6 + 16 * 6 = 102.
    // The first image takes 40 + 1024 + 64 = 1128 bytes, so the second starts at 1230.
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Width and height have one byte each, and the format writes 256 as 0.
        file.push_back(static_cast<std::uint8_t>(sizes[i] >= 256 ? 0 : sizes[i]));
        file.push_back(static_cast<std::uint8_t>(sizes[i] >= 256 ? 0 : sizes[i]));
        file.push_back(0);
        file.push_back(0);
        put16(file, 1);
        put16(file, 32);
        put32(file, static_cast<std::uint32_t>(images[i].size()));
        put32(file, offset);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    // The images must follow in the same order as their entries, or the offsets would point at the
    // wrong ones.
    for (const auto& image : images)
        file.insert(file.end(), image.begin(), image.end());

    // The bytes go to a neighbouring file first, so a failed write reported here leaves an
    // existing icon as it was.
    std::string temporary = std::string(argv[1]) + ".tmp";
    {
        // Binary mode keeps Windows from turning newline bytes into pairs. The surrounding block
        // closes the stream before the file is moved into place.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        if (!out) {
            std::cerr << "icon_maker: cannot write " << temporary << "\n";
            return 1;
        }
    }
    // The platform's replace: std::rename does not replace an existing file on Windows.
    try {
        platform::replace_file(platform::path_from_utf8(temporary), platform::path_from_utf8(argv[1]));
    } catch (const std::exception&) {
        std::cerr << "icon_maker: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
