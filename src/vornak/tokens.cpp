/*
 * Holds the current colour values as global strings and offers three ways to work with them: look
 * one up by name, swap the accent group, or blend two colours. The lookup goes through a table of
 * pointers to the globals, so it sees a palette switch at once. A switch copies one entry of the
 * palette table over the accent globals, which have no locking. Blending parses both colours into
 * channels, interpolates and formats the result again. Unknown names and malformed colours end in
 * std::invalid_argument, and the size helper at the end shares the blend's half-to-even rounding.
 */
#include <cfenv>
#include <cmath>

#include "vornak/vornak.hpp"

namespace vornak {

QString BG = QStringLiteral("#0B0B0D");
QString CARD = QStringLiteral("#16151A");
QString CARD_2 = QStringLiteral("#211F27");
QString CARD_SUB = QStringLiteral("#101014");
QString WELL = QStringLiteral("#0E0D11");
QString HAIRLINE = QStringLiteral("#2A2830");
QString HAIRLINE_2 = QStringLiteral("#3A3742");
QString BRASS = QStringLiteral("#B59468");
QString BRASS_EDGE = QStringLiteral("#6B5A39");
QString ROW = QStringLiteral("#121116");
QString ROW_HOVER = QStringLiteral("#1A181F");
QString BAND_OK = QStringLiteral("#101C17");
QString SURF_LIVE = QStringLiteral("#13221C");
QString SURF_DATA = QStringLiteral("#181C20");
QString SURF_IDLE = QStringLiteral("#19191A");
QString LIVE_EDGE = QStringLiteral("#24503B");
QString TEXT = QStringLiteral("#F0ECE4");
QString TEXT_2 = QStringLiteral("#C2BCB1");
QString HINT = QStringLiteral("#A59F95");
QString MUTED = QStringLiteral("#8C8780");
// ACCENT, ACCENT_2, ACCENT_DIM, RIM and ROSE, with GLOW_RGB and CAPTION_FG below, repeat the
// "burgundy" entry of palettes(). Keep the two in step, or switching to blue and back would not
// restore the starting look.
QString ACCENT = QStringLiteral("#6E1423");
QString ACCENT_2 = QStringLiteral("#8A2030");
QString ACCENT_DIM = QStringLiteral("#4E2128");
QString RIM = QStringLiteral("#B24654");
QString ROSE = QStringLiteral("#E8B4BA");
QString ON_ACCENT = QStringLiteral("#FFFFFF");
QString DATA = QStringLiteral("#9CC0D1");
QString DATA_DIM = QStringLiteral("#6B889C");
QString LIVE = QStringLiteral("#4EC98A");
QString WARN = QStringLiteral("#E0A13C");
QString DANGER = QStringLiteral("#E5544B");
QString AMBER_BG = QStringLiteral("#241B0F");
QString AMBER_EDGE = QStringLiteral("#6E5320");

std::array<int, 3> GLOW_RGB = {122, 22, 40};
QString PALETTE = QStringLiteral("burgundy");
// In COLORREF order the bytes run blue, green, red: 15658228 is 0x00EEECF4, which is #F4ECEE as a
// usual colour string.
std::uint32_t CAPTION_FG = 15658228;

// Names without values; token() resolves them through named_tokens(), so a name added here needs
// an entry there too. The array size must grow with the list: a size too large still compiles and
// leaves empty names at the end.
const std::array<std::string_view, 32> CANON_TOKENS = {
    "BG",         "CARD",   "CARD_2",    "CARD_SUB", "WELL",      "HAIRLINE",  "HAIRLINE_2", "BRASS",
    "BRASS_EDGE", "ROW",    "ROW_HOVER", "BAND_OK",  "SURF_LIVE", "SURF_DATA", "SURF_IDLE",  "LIVE_EDGE",
    "TEXT",       "TEXT_2", "HINT",      "MUTED",    "ACCENT",    "ACCENT_2",  "ACCENT_DIM", "ROSE",
    "ON_ACCENT",  "DATA",   "DATA_DIM",  "LIVE",     "WARN",      "DANGER",    "AMBER_BG",   "AMBER_EDGE"};

// Values come from the header's constants, so changing a metric there changes it here as well.
const std::array<Metric, 9> CANON_METRICS = {{{"GUTTER", GUTTER},
                                              {"COL_GAP", COL_GAP},
                                              {"PAD_X", PAD_X},
                                              {"PAD_TOP", PAD_TOP},
                                              {"HDR_GAP", HDR_GAP},
                                              {"GAP_ROW", GAP_ROW},
                                              {"PAD_BOT", PAD_BOT},
                                              {"GAP_CARD", GAP_CARD},
                                              {"HDR_H", HDR_H}}};

namespace {

// Ties a token's name to the global that holds it. The pointer, not a copy of the string, is what
// keeps lookups current after use().
struct Named
{
    std::string_view name;
    QString* value;
};

const std::array<Named, 33>& named_tokens()
{
    // Built on the first call and constant afterwards; the strings pointed to may still change. It
    // follows the order of CANON_TOKENS with RIM put in before ROSE. The size must equal the
    // number of entries, since a missing one would leave an empty name with a null pointer.
    static const std::array<Named, 33> tokens = {{{"BG", &BG},
                                                  {"CARD", &CARD},
                                                  {"CARD_2", &CARD_2},
                                                  {"CARD_SUB", &CARD_SUB},
                                                  {"WELL", &WELL},
                                                  {"HAIRLINE", &HAIRLINE},
                                                  {"HAIRLINE_2", &HAIRLINE_2},
                                                  {"BRASS", &BRASS},
                                                  {"BRASS_EDGE", &BRASS_EDGE},
                                                  {"ROW", &ROW},
                                                  {"ROW_HOVER", &ROW_HOVER},
                                                  {"BAND_OK", &BAND_OK},
                                                  {"SURF_LIVE", &SURF_LIVE},
                                                  {"SURF_DATA", &SURF_DATA},
                                                  {"SURF_IDLE", &SURF_IDLE},
                                                  {"LIVE_EDGE", &LIVE_EDGE},
                                                  {"TEXT", &TEXT},
                                                  {"TEXT_2", &TEXT_2},
                                                  {"HINT", &HINT},
                                                  {"MUTED", &MUTED},
                                                  {"ACCENT", &ACCENT},
                                                  {"ACCENT_2", &ACCENT_2},
                                                  {"ACCENT_DIM", &ACCENT_DIM},
                                                  {"RIM", &RIM},
                                                  {"ROSE", &ROSE},
                                                  {"ON_ACCENT", &ON_ACCENT},
                                                  {"DATA", &DATA},
                                                  {"DATA_DIM", &DATA_DIM},
                                                  {"LIVE", &LIVE},
                                                  {"WARN", &WARN},
                                                  {"DANGER", &DANGER},
                                                  {"AMBER_BG", &AMBER_BG},
                                                  {"AMBER_EDGE", &AMBER_EDGE}}};
    return tokens;
}

// Splits a colour into red, green and blue, with or without one leading '#': "#8A2030" gives {138,
// 32, 48}. Anything else throws, so callers can rely on channels from 0 to 255.
std::array<int, 3> channels_of(QStringView colour)
{
    if (colour.startsWith(u'#'))
        colour = colour.mid(1);
    // A wrong length clears the flag before the loop, so mid() is not asked for digits that are
    // not there. The loop also stops at the first pair that fails to parse, which keeps a later
    // good pair from setting the flag again.
    bool ok = colour.size() == 6;
    std::array<int, 3> channels{};
    for (int i = 0; ok && i < 3; ++i)
        channels[static_cast<std::size_t>(i)] = colour.mid(2 * i, 2).toInt(&ok, 16);
    // toInt accepts a sign; a colour has hex digits only.
    for (QChar c : colour)
        ok = ok && ((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'));
    // One exit for all failures: wrong length, a pair that does not parse, or a stray character
    // such as the sign in "+10203", whose pairs would all parse.
    if (!ok)
        throw std::invalid_argument("not a #RRGGBB colour: " + colour.toString().toStdString());
    return channels;
}

} // namespace

const std::vector<std::pair<QString, Palette>>& palettes()
{
    // The values fill Palette by position: accent, accent_2, accent_dim, rim, rose, glow, caption
    // text. Five of them are strings, so two in the wrong order would still compile. The entry
    // order is also the order of names in the error message of use().
    static const std::vector<std::pair<QString, Palette>> palettes = {{QStringLiteral("burgundy"),
                                                                       {QStringLiteral("#6E1423"),
                                                                        QStringLiteral("#8A2030"),
                                                                        QStringLiteral("#4E2128"),
                                                                        QStringLiteral("#B24654"),
                                                                        QStringLiteral("#E8B4BA"),
                                                                        {122, 22, 40},
                                                                        15658228}},
                                                                      {QStringLiteral("blue"),
                                                                       {QStringLiteral("#1E5599"),
                                                                        QStringLiteral("#2664B0"),
                                                                        QStringLiteral("#1B3E6E"),
                                                                        QStringLiteral("#5B93E0"),
                                                                        QStringLiteral("#AECEF5"),
                                                                        {27, 74, 143},
                                                                        16314862}}};
    return palettes;
}

// Looks for an exact, case-sensitive match and assigns nothing until it is found, which is why a
// failed call leaves the old palette whole.
void use(const QString& name)
{
    for (const auto& [known, palette] : palettes()) {
        if (known != name)
            continue;
        // An entry carries a value for all seven globals, so nothing of the previous palette
        // remains. A field added to Palette needs its assignment here.
        ACCENT = palette.accent;
        ACCENT_2 = palette.accent_2;
        ACCENT_DIM = palette.accent_dim;
        RIM = palette.rim;
        ROSE = palette.rose;
        GLOW_RGB = palette.glow_rgb;
        CAPTION_FG = palette.caption_fg;
        PALETTE = name;
        return;
    }
    QStringList names;
    for (const auto& entry : palettes())
        names << entry.first;
    // Both arguments go in with one arg() call, so a name that itself contains "%2" is shown as it
    // is and not filled in.
    throw std::invalid_argument(
        QStringLiteral("모르는 팔레트: %1 (있는 것: %2)").arg(name, names.join(QStringLiteral(", "))).toStdString());
}

// Searches by exact name and returns a copy of the value at this moment: "ACCENT" gives "#6E1423"
// at start and "#1E5599" after use("blue"). A copy kept by the caller does not follow later
// switches.
QString token(std::string_view name)
{
    for (const auto& entry : named_tokens())
        if (entry.name == name)
            return *entry.value;
    throw std::invalid_argument("unknown colour token: " + std::string(name));
}

QString lerp_hex(QStringView a, QStringView b, double t)
{
    // Both colours are parsed before t is looked at, so a malformed one throws even when t would
    // leave it without influence.
    auto from = channels_of(a);
    auto to = channels_of(b);
    // NaN compares false both ways; it is treated as 0.
    if (!(t > 0.0))
        t = 0.0;
    else if (t > 1.0)
        t = 1.0;
    QString result = QStringLiteral("#");
    for (std::size_t i = 0; i < 3; ++i) {
        // A separate product and sum (no fused multiply-add: the build turns contraction off) and
        // the default rounding mode, which takes halves to the even neighbour.
        double product = (to[i] - from[i]) * t;
        double value = from[i] + product;
        // With t held to 0..1 the value lies between the two channels, so the result stays within
        // 0..255 and fits two hex digits. Halves go to even: from "#000000" to "#010305" at 0.5
        // the values 0.5, 1.5 and 2.5 become 0, 2 and 2, giving "#000202".
        int rounded = static_cast<int>(std::nearbyint(value));
        // Padding to two digits keeps the string at seven characters; without it a channel of 2
        // would add a single digit.
        result += QStringLiteral("%1").arg(rounded, 2, 16, QLatin1Char('0')).toUpper();
    }
    return result;
}

// Scales without clamping, so the caller must pass values whose product is finite and fits an int.
// Halves go to the even neighbour: at 1.5, 11 gives 16.5 and so 16, while 13 gives 19.5 and so 20.
int px(double v, double s)
{
    double product = v * s;
    return static_cast<int>(std::nearbyint(product));
}

} // namespace vornak
