#pragma once

// The UI kit vornak: a dark, stone-black look with burgundy accents and thin brass frames. Colour
// tokens and palettes, metrics, the font ladder and the private registration of the bundled fonts,
// the widget factories, the window chrome, the header band and its chips. Folders and flags come in
// as arguments: the kit knows nothing of the program's settings.
//
// Everything here runs on the GUI thread. Sizes are logical pixels, which Qt scales by the display's
// factor; where the header computes device pixels itself it says so.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QDialog>
#include <QFont>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QString>
#include <QStringList>
#include <QTextEdit>
#include <QVariantMap>
#include <QWidget>

namespace vornak {

// ---- Colour tokens and palettes ------------------------------------------------------------------

// Process-wide "#RRGGBB" values; factories read them when they build a widget, so a palette switch
// recolours nothing that exists already.
extern QString BG, CARD, CARD_2, CARD_SUB, WELL, HAIRLINE, HAIRLINE_2, BRASS, BRASS_EDGE, ROW, ROW_HOVER, BAND_OK,
    SURF_LIVE, SURF_DATA, SURF_IDLE, LIVE_EDGE, TEXT, TEXT_2, HINT, MUTED, ACCENT, ACCENT_2, ACCENT_DIM, RIM, ROSE,
    ON_ACCENT, DATA, DATA_DIM, LIVE, WARN, DANGER, AMBER_BG, AMBER_EDGE;

// The tint of the glow picture, 8-bit channels.
extern std::array<int, 3> GLOW_RGB;

// The palette in force: "burgundy" at start.
extern QString PALETTE;

// Caption colours in the Windows COLORREF layout (0x00BBGGRR).
inline constexpr std::uint32_t CAPTION_BG = 854795;
extern std::uint32_t CAPTION_FG;
inline constexpr std::uint32_t CAPTION_BD = 6064552;

// The seven values an accent palette replaces.
struct Palette
{
    QString accent, accent_2, accent_dim, rim, rose;
    std::array<int, 3> glow_rgb;
    std::uint32_t caption_fg;
};

// Palette names in table order ("burgundy", "blue") with their values.
const std::vector<std::pair<QString, Palette>>& palettes();

// Switches the accent palette. Throws std::invalid_argument "모르는 팔레트: <name> (있는 것: burgundy,
// blue)" (UTF-8) for an unknown name, changing nothing.
void use(const QString& name);

// The 32 canonical colour tokens, in their fixed order (RIM is a token but not canonical).
extern const std::array<std::string_view, 32> CANON_TOKENS;

// The value of a colour token by name (all 33); throws std::invalid_argument for another name.
QString token(std::string_view name);

// The colour between a and b ("#RRGGBB" or "RRGGBB", either case) at t clamped to [0, 1]; each
// channel a + (b - a)·t rounded half to even; upper-case "#RRGGBB". Throws std::invalid_argument for
// a colour that is not six hex digits.
QString lerp_hex(QStringView a, QStringView b, double t);

// ---- Metrics --------------------------------------------------------------------------------------

inline constexpr int GUTTER = 16;
inline constexpr int COL_GAP = 12;
inline constexpr int PAD_X = 16;
inline constexpr int PAD_TOP = 10;
inline constexpr int HDR_GAP = 8;
inline constexpr int GAP_ROW = 8;
inline constexpr int PAD_BOT = 10;
inline constexpr int GAP_CARD = 19;
inline constexpr int HDR_H = 72;

struct Metric
{
    std::string_view name;
    int value;
};
extern const std::array<Metric, 9> CANON_METRICS;

// ---- Fonts ----------------------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 4> FONT_FILES = {"Pretendard-Regular.otf", "Pretendard-Medium.otf",
                                                               "Pretendard-SemiBold.otf", "Pretendard-Bold.otf"};

// Where the bundled fonts may lie.
struct FontPlaces
{
    bool installed_build = false;
    std::filesystem::path bundle;       // the data-file folder
    std::filesystem::path here;         // the executable's folder
    std::filesystem::path package_data; // the installed package's internal data subfolder, relative to `here`
    std::filesystem::path kit_dir;      // beside the kit's own module (a development run: the build's bin)
};

// The font folders in search order: in the installed build bundle/fonts, here/fonts and
// here/<package_data>/fonts; always kit_dir/fonts.
std::vector<std::filesystem::path> font_folders(const FontPlaces& places);

// Registers one font file; gives the number of fonts added (0 on failure).
using FontRegistrar = std::function<int(const std::filesystem::path&)>;

// The registrar of this platform: on Windows AddFontResourceExW (FR_PRIVATE) counts, and Qt's font
// database gets the file as well so that every font engine sees it; elsewhere Qt's font database
// alone, counting one per file it takes. Needs the QGuiApplication.
int register_font_file(const std::filesystem::path& file);

// Registers the four font files of the first folder that yields any font (the folders in order;
// a folder whose files all fail does not stop the search). Gives the count; 0 when none or on any
// failure. Never raises.
int load_bundled_fonts(const std::vector<std::filesystem::path>& folders,
                       const FontRegistrar& registrar = register_font_file) noexcept;

// The first of "Pretendard", "Pretendard Variable", "맑은 고딕", "Malgun Gothic", "Segoe UI" among
// `families`; "Malgun Gothic" when none is, or when the list could not be read (nullopt).
QString pick_font(const std::optional<QStringList>& families);
// The same over the running toolkit's families.
QString pick_font();

// The font ladder: one family and ten descriptors (pixel sizes in logical pixels).
struct Fonts
{
    explicit Fonts(const std::optional<QString>& family = std::nullopt);

    QString family;
    QFont f_title, f_section, f_base, f_btn, f_hint, f_badge, f_mono, f_mono_b, f_mono_lg, f_log;
};

// ---- Widget factories -----------------------------------------------------------------------------

// A plain line whose thickness is exact in device pixels at every scaling.
class Line : public QWidget
{
public:
    Line(QWidget* parent, const QString& colour, int thickness);
    int thickness() const noexcept { return thickness_; }
    QString colour() const { return colour_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void fit_height();
    QString colour_;
    int thickness_;
};

// The tagged, read-only text box of the activity log.
class LogBox : public QTextEdit
{
public:
    LogBox(QWidget* parent, const Fonts& fonts);
    // Sets (or adds) a tag's text colour.
    void set_tag(const QString& tag, const QString& colour);
    // The colour of a tag; TEXT_2 for one not set.
    QString tag_colour(const QString& tag) const;
    // Appends text (no line break added) in the tag's colour.
    void insert(const QString& text, const QString& tag = QStringLiteral("plain"));
    // The height of one line of text, in logical pixels.
    double line_height() const noexcept { return line_height_; }

    // The inner spacing between the border and the text.
    static constexpr int LOG_PAD = 10;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Keeps the text area a whole number of lines high; the rest goes below it.
    void fit_lines();
    std::vector<std::pair<QString, QString>> tags_;
    double line_height_ = 1;
    bool follow_ = true;
};

// Log tags and their colours: ts, ok, warn, bad, dim, data, plain.
std::vector<std::pair<QString, QString>> log_tags();

// A row of exclusive segments.
class Segmented : public QWidget
{
public:
    Segmented(QWidget* parent, const QStringList& values, const Fonts& fonts, int height,
              std::function<void(const QString&)> action);
    // The selected value, empty before one is chosen.
    QString value() const;
    void set_value(const QString& value);
    QAbstractButton* segment(int index) const;

private:
    QButtonGroup* group_;
    std::function<void(const QString&)> action_;
};

// An on/off switch with a text.
class Switch : public QAbstractButton
{
public:
    Switch(QWidget* parent, const QString& text, const Fonts& fonts);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool hover_ = false;
};

// A scrollable column: content() takes the rows in its vertical layout.
class ScrollColumn : public QScrollArea
{
public:
    explicit ScrollColumn(QWidget* parent);
    QWidget* content() const noexcept { return content_; }

private:
    QWidget* content_;
};

Line* hline(QWidget* parent, const QString& colour = BRASS_EDGE, std::optional<int> width = std::nullopt,
            int thickness = 1);
QFrame* card(QWidget* parent, bool sub = false);
QWidget* section_header(QWidget* parent, const QString& number, const QString& title, const Fonts& fonts,
                        bool sub = false);
QLabel* hint(QWidget* parent, const QString& text, const Fonts& fonts, int wrap = 490);
QPushButton* primary_button(QWidget* parent, const QString& text, std::function<void()> action, const Fonts& fonts,
                            int height = 52);
QPushButton* stop_button(QWidget* parent, const QString& text, std::function<void()> action, const Fonts& fonts,
                         int height = 52, int width = 126);
QPushButton* ghost_button(QWidget* parent, const QString& text, std::function<void()> action, const Fonts& fonts,
                          int width = 110, int height = 40);
Segmented* segmented(QWidget* parent, const QStringList& values, const Fonts& fonts, int height = 42,
                     std::function<void(const QString&)> action = {});
// `variable` starts the switch on or off; `action` gets the new state.
Switch* switch_(QWidget* parent, const QString& text, const Fonts& fonts, bool variable = false,
                std::function<void(bool)> action = {});
// Radios sharing `variable` exclude each other; radio_value gives the value of the checked one.
QRadioButton* radio(QWidget* parent, const QString& text, const QString& value, QButtonGroup* variable,
                    const Fonts& fonts, std::function<void()> action = {});
QString radio_value(const QButtonGroup* variable);
QLineEdit* entry(QWidget* parent, const Fonts& fonts, int width = 140, int height = 36);
QProgressBar* progress(QWidget* parent, int height = 10);
LogBox* logbox(QWidget* parent, const Fonts& fonts);
ScrollColumn* scroll_column(QWidget* parent, std::optional<int> width = std::nullopt);

// The text of a section badge: "%02d" for digits only, else as given.
QString badge_text(const QString& number);

// ---- Window chrome, header and chips --------------------------------------------------------------

// Round half to even of v·s: a logical size in device pixels.
int px(double v, double s);

// The dark caption and brass border (Windows DWM attributes 20, 35, 36, 34); nothing elsewhere.
void theme_titlebar(QWidget* window);

// Sets the icon when the file exists, themes the caption now and again 120 ms later.
void style_window(QWidget* window, const std::optional<std::filesystem::path>& icon = std::nullopt);

// The glow picture (RGB, w × h): two ellipses on a mask blurred with a Gaussian of sigma 34 px, tint
// GLOW_RGB over (11, 11, 13). A null image when it cannot be made.
QImage make_glow_image(int width, int height);

// A Gaussian blur of an 8-bit mask with the given standard deviation; edges extend the border.
QImage gaussian_blur(const QImage& mask, double sigma);

// The header band: backdrop gradient, title, brass separator, subtitle, and a slot for the chips.
class HeaderCanvas : public QWidget
{
public:
    HeaderCanvas(QWidget* parent, const QString& title, const QString& subtitle, const Fonts& fonts);

    // Lays the header out for a width in device pixels at scaling `s` (the widget's when absent).
    void layout_header(int width, std::optional<double> s = std::nullopt);
    void set_subtitle(const QString& text);

    QWidget* chip_slot() const noexcept { return chip_slot_; }
    const QImage& backdrop() const noexcept { return backdrop_; }
    int backdrop_builds() const noexcept { return backdrop_builds_; }
    std::optional<std::pair<int, int>> last_backdrop_size() const noexcept { return last_size_; }

    // The layout's device-pixel results, for the window and its tests.
    struct Geometry
    {
        bool narrow = false;
        int height = 0;
        QPoint title;      // left-middle
        int separator = 0; // x of the separator line
        int separator_top = 0, separator_bottom = 0;
        QPoint subtitle; // left-middle
        int subtitle_wrap = 0;
        int subtitle_right = 0;
        double chip_center_y = 0; // logical
        double chip_right = 0;    // logical
    };
    const Geometry& geometry() const noexcept { return geometry_; }
    QFont title_font() const { return title_font_; }
    QFont subtitle_font() const { return subtitle_font_; }
    QString subtitle() const { return subtitle_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QString title_;
    QString subtitle_;
    QFont title_font_;
    QFont subtitle_font_;
    QWidget* chip_slot_;
    QImage backdrop_;
    std::optional<std::pair<int, int>> last_size_;
    int backdrop_builds_ = 0;
    double scale_ = 1.0;
    Geometry geometry_;
};

struct Header
{
    HeaderCanvas* canvas;
    QWidget* chip_slot;
};

// Builds the header at the top of `parent` (into its vertical box layout, or a new one) with the
// brass line under it, and lays it out for `width` device pixels.
Header header(QWidget* parent, const QString& title, const QString& subtitle, const Fonts& fonts, int width = 1600);

// Replaces the subtitle (null text: empty); does nothing for a null canvas.
void set_subtitle(HeaderCanvas* canvas, const QString& text);

// The two chips at the right of the header and the version chip's tooltip.
class HeaderChips
{
public:
    HeaderChips(QWidget* slot, const Fonts& fonts, const QString& version = {},
                std::function<void()> on_update_click = {}, int status_width = 124);
    ~HeaderChips();
    HeaderChips(const HeaderChips&) = delete;
    HeaderChips& operator=(const HeaderChips&) = delete;

    void set_status(const QString& text, const QString& colour = MUTED);
    // Shows the update state; nullopt counts as an empty map.
    void set_update(const std::optional<QVariantMap>& info);
    void show_detail();
    void hide_detail();

    Fonts fonts;
    QString version;
    QVariantMap info;
    QPushButton* status;
    QPushButton* update;
    QString update_detail;
    QWidget* tip = nullptr;

private:
    class Filter;
    // Guarded: the filter goes with the chip when the window is destroyed first.
    QPointer<QObject> filter_;
};

// ---- Questions --------------------------------------------------------------------------------------

// A yes/no question in the kit's look: the text (plain) above "예" and "아니요", no icons; "아니요" is
// the default, and Esc, Enter and the close box give it. Modal to `owner`.
class QuestionDialog : public QDialog
{
public:
    QuestionDialog(QWidget* owner, const QString& title, const QString& text, const Fonts& fonts);
    QPushButton* yes() const noexcept { return yes_; }
    QPushButton* no() const noexcept { return no_; }
    QLabel* message() const noexcept { return message_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QLabel* message_;
    QPushButton* yes_;
    QPushButton* no_;
};

// Asks the question and waits for the answer (a nested event loop); true for "예".
bool ask(QWidget* owner, const QString& title, const QString& text, const Fonts& fonts);

// ---- Self-check -----------------------------------------------------------------------------------

// "Qt <runtime version> · vornak <CANON_TOKENS count>색", after exercising the toolkit's image path
// and the kit without creating a window. Throws std::runtime_error when either fails.
std::string toolkit_check();

} // namespace vornak
