#pragma once

#include <filesystem>

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QWidget>

#include "vornak/vornak.hpp"

namespace kit_test {

// The fonts beside the test executable (the build copies the data files there), registered once.
inline const vornak::Fonts& fonts()
{
    static const vornak::Fonts ladder = [] {
        auto here = std::filesystem::path(QCoreApplication::applicationDirPath().toStdU16String());
        vornak::load_bundled_fonts({here / "fonts"});
        return vornak::Fonts();
    }();
    return ladder;
}

inline double scale()
{
    return qGuiApp->devicePixelRatio();
}

// The widget as drawn, in device pixels.
inline QImage render(QWidget* widget)
{
    widget->ensurePolished();
    return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

inline QColor rgb(const QString& hex)
{
    return QColor(hex);
}

} // namespace kit_test
