/*
 * Finds and registers font files and builds the QFont set for the widgets. font_folders() lists
 * the candidate folders, load_bundled_fonts() hands the files found there to a registrar, and
 * pick_font() chooses a family from those Qt knows. Register the files before constructing Fonts
 * without a family, or a bundled family cannot be picked.
 */
#include <QFontDatabase>
#include <QGuiApplication>

#include "platform/desktop.hpp"
#include "vornak/vornak.hpp"

namespace vornak {

namespace {

QString qt_path(const std::filesystem::path& path)
{
    return QString::fromStdU16String(path.u16string());
}

// Sizes are pixels, not points; chip_rules() reads them back through pixelSize().
QFont descriptor(const QString& family, int size, bool bold)
{
    QFont font(family);
    font.setPixelSize(size);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    return font;
}

} // namespace

std::vector<std::filesystem::path> font_folders(const FontPlaces& places)
{
    std::vector<std::filesystem::path> folders;
    if (places.installed_build) {
        folders.push_back(places.bundle / "fonts");
        folders.push_back(places.here / "fonts");
        folders.push_back(places.here / places.package_data / "fonts");
    }
    // The order is a priority, because loading stops at the first folder that yields a font.
    folders.push_back(places.kit_dir / "fonts");
    return folders;
}

int register_font_file(const std::filesystem::path& file)
{
    // The file goes to the platform and, if an application object exists, to Qt as well. The
    // platform's count wins when there is one; otherwise a Qt success counts as 1.
    auto counted = platform::add_private_font(file);
    int id = -1;
    if (QGuiApplication::instance() != nullptr)
        id = QFontDatabase::addApplicationFont(qt_path(file));
    if (counted)
        return *counted;
    return id >= 0 ? 1 : 0;
}

int load_bundled_fonts(const std::vector<std::filesystem::path>& folders, const FontRegistrar& registrar) noexcept
{
    try {
        int count = 0;
        for (const auto& folder : folders) {
            std::error_code error;
            if (!std::filesystem::is_directory(folder, error))
                continue;
            for (auto name : FONT_FILES) {
                auto file = folder / std::filesystem::path(std::u8string(name.begin(), name.end()));
                // A negative result counts as zero, so one failed file cannot cancel out the
                // others.
                if (std::filesystem::is_regular_file(file, error))
                    count += std::max(0, registrar(file));
            }
            if (count > 0)
                break;
        }
        return count;
    } catch (...) {
        return 0;
    }
}

// The first preferred name in the list wins. Without a match, or without a list, the fixed name
// below is returned unchecked.
QString pick_font(const std::optional<QStringList>& families)
{
    static const char* const preferred[] = {"Pretendard", "Pretendard Variable", "맑은 고딕", "Malgun Gothic",
                                            "Segoe UI"};
    if (families) {
        for (const char* name : preferred) {
            QString wanted = QString::fromUtf8(name);
            if (families->contains(wanted))
                return wanted;
        }
    }
    return QStringLiteral("Malgun Gothic");
}

QString pick_font()
{
    std::optional<QStringList> families;
    try {
        // The font database needs an application object; without one the list stays unset.
        if (QGuiApplication::instance() != nullptr)
            families = QFontDatabase::families();
    } catch (...) {
        families.reset();
    }
    return pick_font(families);
}

Fonts::Fonts(const std::optional<QString>& chosen) : family(chosen ? *chosen : pick_font())
{
    const QString mono = QStringLiteral("Consolas");
    f_title = descriptor(family, 28, true);
    f_section = descriptor(family, 20, true);
    f_base = descriptor(family, 16, false);
    f_btn = descriptor(family, 18, true);
    f_hint = descriptor(family, 14, false);
    f_badge = descriptor(family, 13, true);
    f_mono = descriptor(mono, 13, false);
    f_mono_b = descriptor(mono, 13, true);
    f_mono_lg = descriptor(mono, 17, true);
    // Where Consolas is missing (Linux, Wine) the fallback stays monospaced.
    for (QFont* font : {&f_mono, &f_mono_b, &f_mono_lg})
        font->setStyleHint(QFont::Monospace);
    f_log = descriptor(family, 14, false);
}

} // namespace vornak
