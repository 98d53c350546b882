/*
 * Gives the view's tests a ready main window and ways to read back what it shows. Window builds
 * the layout into a root widget it owns and keeps the resulting Controls, whose widget pointers
 * are good while that root lives.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QTextBlock>
#include <QTextDocument>
#include <QWidget>

#include "app_gui/view.hpp"
#include "vornak/kit_support.hpp"

namespace view_test {

using kit_test::fonts;

// A main window with the whole layout in it.
struct Window
{
    explicit Window(app_gui::LayoutFacts facts = {}, app_gui::Actions actions = {}, QSize size = {1040, 678})
        : root(std::make_unique<QWidget>())
    {
        // Just empty fields are filled, so a test can still give its own name or version.
        if (facts.app_name.isEmpty())
            facts.app_name = QStringLiteral("Zelvane 프로모션 수집기");
        if (facts.version.isEmpty())
            facts.version = QStringLiteral("1.1.0");
        root->resize(size);
        controls = app_gui::build_layout(root.get(), fonts(), facts, actions);
    }
    ~Window()
    {
        // The chips go first, while the widgets under the root still exist.
        controls.chips.reset();
        root.reset();
    }

    std::unique_ptr<QWidget> root;
    app_gui::Controls controls;
};

// The text of a log box as (text, colour) runs, one per format fragment.
inline std::vector<std::pair<QString, QString>> runs(const vornak::LogBox* box)
{
    std::vector<std::pair<QString, QString>> out;
    for (QTextBlock block = box->document()->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            QTextFragment fragment = it.fragment();
            out.emplace_back(fragment.text(),
                             fragment.charFormat().foreground().color().name(QColor::HexRgb).toUpper());
        }
    return out;
}

// Reads the colour from the label's dynamic property, not from its palette; without that property
// the result is an empty string.
inline QString colour_of(const QLabel* label)
{
    return label->property("colour").toString();
}

} // namespace view_test
