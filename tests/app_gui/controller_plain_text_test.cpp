// Markup from the server or a state file reaches every label and the log box as its literal
// characters: no heading, no colour of its own, no picture read from the disk.

#include <fstream>

#include <QImage>
#include <QPainter>

#include "collector/json_file.hpp"
#include "collector/settings.hpp"
#include "controller_fixture.hpp"

namespace controller_test {
namespace {

// A green heading and a picture of the local disk, if it were read as markup.
std::string markup(const std::filesystem::path& picture)
{
    return "<h1 style=\"color:#0f0\">크게</h1><img src=\"file://" + platform::path_to_utf8(picture) + "\">";
}

std::filesystem::path magenta_picture(const std::filesystem::path& folder)
{
    QImage image(40, 40, QImage::Format_RGB32);
    image.fill(QColor(255, 0, 255));
    auto path = folder / "picture.png";
    EXPECT_TRUE(image.save(QString::fromStdString(platform::path_to_utf8(path)), "PNG"));
    return path;
}

// Whether the widget, as drawn, holds the heading's green or the picture's magenta; no colour of
// the kit comes near either.
bool drawn_as_markup(QWidget* widget)
{
    // Drawn straight into a picture of the final format: no conversion, which Qt may spread over
    // its own threads (and the thread sanitizer cannot see through Qt's atomics).
    const qreal ratio = widget->devicePixelRatioF();
    QImage image((QSizeF(widget->size()) * ratio).toSize(), QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::black);
    widget->render(&image);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            QColor pixel = image.pixelColor(x, y);
            bool green = pixel.green() > 120 && pixel.red() < 40 && pixel.blue() < 40;
            bool magenta = pixel.red() > 120 && pixel.blue() > 120 && pixel.green() < 40;
            if (green || magenta)
                return true;
        }
    return false;
}

void expect_literal(QLabel* label, const std::string& text, const char* where)
{
    SCOPED_TRACE(where);
    ASSERT_NE(label, nullptr);
    EXPECT_NE(label->text().toStdString().find("<h1 style="), std::string::npos) << label->text().toStdString();
    EXPECT_NE(label->text().toStdString().find(text.substr(0, 20)), std::string::npos);
    EXPECT_FALSE(drawn_as_markup(label));
}

class PlainText : public ControllerTest
{
protected:
    std::string shown;

    void SetUp() override
    {
        ControllerTest::SetUp();
        shown = markup(magenta_picture(dir.path()));
    }

    void expect_log_literal()
    {
        EXPECT_TRUE(log_has("<h1 style=\"color:#0f0\">크게</h1><img src=")) << logbox();
        EXPECT_FALSE(drawn_as_markup(c().logbox));
    }
};

TEST_F(PlainText, APairingErrorIsShownAsItsCharacters)
{
    sandbox_server::Options server_options;
    server_options.rules.push_back(
        {"/agent/v1/pair", {}, {.kind = sandbox_server::ReplyKind::status, .status = 400, .error = shown}});
    start({.server = server_options});
    settle();
    c().code_entry->setText("12345678");
    QTest::keyClick(c().code_entry, Qt::Key_Return);
    settle();
    expect_literal(c().conn_err, shown, "pairing error");
    expect_log_literal();
}

TEST_F(PlainText, AnUnpairedNoteFromTheServerIsShownAsItsCharacters)
{
    sandbox_server::Options server_options;
    server_options.rules.push_back(
        {"/agent/v1/hello",
         {},
         {.kind = sandbox_server::ReplyKind::status, .status = 401, .error = shown, .unpaired = true}});
    start({.paired = true, .server = server_options});
    settle();
    ASSERT_FALSE(app->paired());
    QLabel* note = nullptr;
    for (QLabel* label : c().conn_box->findChildren<QLabel*>())
        if (label->text().contains(QStringLiteral("<h1")))
            note = label;
    expect_literal(note, shown, "unpaired note");
}

TEST_F(PlainText, HelloRunScheduleAndLastRunTextsAreShownAsTheirCharacters)
{
    sandbox_server::Options server_options;
    server_options.rules.push_back(
        {"/agent/v1/hello", {}, {.kind = sandbox_server::ReplyKind::status, .status = 400, .error = shown}});
    server_options.rules.push_back(
        {"/agent/v1/next", {}, {.kind = sandbox_server::ReplyKind::status, .status = 400, .error = shown}});
    start({.paired = true, .server = server_options});
    settle();
    expect_literal(c().conn_mode, shown, "hello failure");

    c().main_btn->click();
    settle();
    expect_literal(c().last_sub, shown, "run message");
    expect_log_literal();

    app_gui::show_task(c(), Json{{"error", shown}}, true);
    expect_literal(c().task_last, shown, "schedule error");

    // A last-run.json of any content, as the next start and every tick read it.
    collector::write_json(collector::settings().last_path,
                          Json{{"status", shown}, {"ok", false}, {"message", shown}, {"when", shown}});
    tick();
    expect_literal(c().last_main, shown, "last-run status");
    expect_literal(c().last_sub, shown, "last-run message");
}

} // namespace
} // namespace controller_test
