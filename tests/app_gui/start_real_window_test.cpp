#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPalette>
#include <QPixmap>
#include <QScreen>

#include "app_gui/app_gui.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "collector/settings.hpp"
#include "platform/desktop.hpp"
#include "platform/platform.hpp"
#include "release_info/release_info.hpp"
#include "sandbox_server/sandbox_server.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "vornak/vornak.hpp"

// The real window on an X display (a private Xvfb, see with_xvfb.sh), driven by xdotool as a
// person would: type the code, pair, run, stop, unpair, and a second start that raises the first.
// Each step is checked by what it did (the home folder, the server) and by a screenshot.

namespace {

using namespace std::chrono_literals;

bool on_x_display()
{
    return QGuiApplication::platformName() == QStringLiteral("xcb");
}

#ifndef ZELVANE_XDOTOOL
#define ZELVANE_XDOTOOL "xdotool"
#endif

std::string xdotool(const std::vector<std::string>& args)
{
    platform::ChildOptions options;
    auto child = platform::Child::start(ZELVANE_XDOTOOL, args, options);
    auto result = child.wait();
    return result.out;
}

// Waits, pumping this process's events, until `done` or the (real-time) bound passes.
template <typename Done> bool wait_until(Done done, int limit_ms = 20000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limit_ms)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string first_line(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// The window whose title is exactly `title`, as the X server names it; "" when none.
std::string window_named(const std::string& title)
{
    std::string found = xdotool({"search", "--name", "^" + title + "$"});
    return first_line(found);
}

QImage screenshot(const std::string& window)
{
    return QGuiApplication::primaryScreen()
        ->grabWindow(std::stoul(window))
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// The screenshots of the steps go to ZELVANE_WINDOW_TEST_SHOTS when set, to look at.
QImage keep(QImage picture, const std::string& name)
{
    if (auto folder = platform::env("ZELVANE_WINDOW_TEST_SHOTS"); folder && !folder->empty())
        picture.save(QString::fromStdString(*folder + "/" + name + ".png"));
    return picture;
}

// The mean per-channel difference of two pictures inside `area`, 0 to 255.
double difference(const QImage& a, const QImage& b, QRect area)
{
    area = area.intersected(a.rect()).intersected(b.rect());
    double sum = 0;
    long count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x, ++count) {
            QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
        }
    return count == 0 ? 0 : sum / (3.0 * count);
}

// Where the controls lie in a window of the program's size: the same layout built here, unshown.
struct Places
{
    QRect conn_box, conn_err, chip;
    QPoint code_entry, main_btn, stop_btn, btn_unpair;
    QSize window;
};

Places layout_places()
{
    std::unique_ptr<QWidget> root(app_gui::make_root(false));
    root->setAttribute(Qt::WA_DontShowOnScreen);
    vornak::Fonts fonts;
    app_gui::LayoutFacts facts{false, false, QString::fromUtf8(collector::APP_NAME.data()),
                               QString::fromUtf8(release_info::VERSION.data())};
    auto controls = app_gui::build_layout(root.get(), fonts, facts, {});
    auto centre = [&](QWidget* widget) { return widget->mapTo(root.get(), widget->rect().center()); };
    Places places;
    app_gui::fill_conn_box(controls, fonts, std::nullopt, {}, {});
    root->show();
    QApplication::processEvents();
    places.window = root->size();
    places.code_entry = centre(controls.code_entry);
    places.main_btn = centre(controls.main_btn);
    places.stop_btn = centre(controls.stop_btn);
    places.conn_box = QRect(controls.conn_box->mapTo(root.get(), QPoint(0, 0)), controls.conn_box->size());
    places.chip = QRect(controls.chips->status->mapTo(root.get(), QPoint(0, 0)), controls.chips->status->size());
    app_gui::set_conn_error(controls, QStringLiteral("연결 코드가 맞지 않습니다."));
    QApplication::processEvents();
    places.conn_err = QRect(controls.conn_err->mapTo(root.get(), QPoint(0, 0)), controls.conn_err->size());
    collector::Json device = {{"server", "http://127.0.0.1:1"},
                              {"deviceId", "d"},
                              {"label", "PC"},
                              {"token", "t"},
                              {"pairedAt", "2026-01-01 09:00:00"}};
    app_gui::fill_conn_box(controls, fonts, device, {}, {});
    QApplication::processEvents();
    places.btn_unpair = centre(controls.btn_unpair);
    return places;
}

// Waits until the window's picture stays the same for a moment (the work's last message handled);
// gives that picture.
QImage settle(const std::string& window)
{
    QImage last;
    wait_until([&] {
        QImage now = screenshot(window);
        bool same = !last.isNull() && difference(now, last, now.rect()) < 0.01;
        last = now;
        if (!same)
            std::this_thread::sleep_for(150ms);
        return same;
    });
    return last;
}

void click(const std::string& window, QPoint at)
{
    xdotool({"mousemove", "--window", window, std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
}

collector::Json last_run(const test_support::TempHome& home)
{
    return collector::read_json(home / "last-run.json", collector::Json::object());
}

int pair_requests(const sandbox_server::SandboxServer& server)
{
    int count = 0;
    for (const auto& request : server.requests())
        count += request.path == "/agent/v1/pair";
    return count;
}

// The share of pixels near the failure colour inside `area`.
double danger_share(const QImage& picture, QRect area)
{
    area = area.intersected(picture.rect());
    QColor danger(vornak::DANGER);
    long hits = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            QColor pixel = picture.pixelColor(x, y);
            hits += std::abs(pixel.red() - danger.red()) + std::abs(pixel.green() - danger.green()) +
                        std::abs(pixel.blue() - danger.blue()) <
                    60;
        }
    return area.isEmpty() ? 0 : double(hits) / (double(area.width()) * area.height());
}

int next_requests(const sandbox_server::SandboxServer& server)
{
    int count = 0;
    for (const auto& request : server.requests())
        count += request.path == "/agent/v1/next";
    return count;
}

TEST(RealWindow, MainPathByKeyboardAndMouseThenASecondStartRaisesIt)
{
    if (!on_x_display())
        GTEST_SKIP() << "needs an X display (QT_QPA_PLATFORM=xcb under with_xvfb.sh)";
    test_support::TempHome home;
    sandbox_server::Options options;
    options.code = "52718364";
    // Every collection waits on the server, so that it runs until the stop button ends it.
    options.rules.push_back({"/agent/v1/next", {}, {sandbox_server::ReplyKind::wait}});
    options.rules.back().reply.seconds = 60;
    sandbox_server::SandboxServer server(options);

    const Places at = layout_places();
    test_support::ProgramOptions program(home.path());
    program.env = {{"ZELVANE_PROMO_SERVER", server.origin()}, {"ZELVANE_TEST_MODE", "1"}, {"QT_SCALE_FACTOR", "1"}};
    auto first = test_support::start_program(test_support::built_program(), {}, program);
    // However the test ends, the window goes, with what a killed window leaves: its socket and the
    // lock files of its mutexes.
    struct Ending
    {
        platform::Child& child;
        ~Ending()
        {
            child.kill();
            child.wait();
            if (auto channel = platform::raise_channel(app_gui::window_title()))
                std::filesystem::remove(*channel);
            platform::named_mutex_exists(collector::WINDOW_MUTEX);
            platform::named_mutex_exists(collector::APP_MUTEX);
        }
    } ending{first};
    const std::string title = app_gui::window_title();
    std::string window;
    ASSERT_TRUE(wait_until([&] { return !(window = window_named(title)).empty(); })) << "the window opens";
    ASSERT_TRUE(wait_until([&] { return screenshot(window).size() == at.window; }));
    // The first paint and the start-up's reads settle.
    QImage opened = settle(window);
    keep(opened, "0-opened");

    // 1. By keyboard alone after one click into the entry. First the home cannot take the record:
    // the reason shows under the entry in the failure colour and the chip is back at "● 연결 필요".
    test_support::write_file(home / "state", "not a folder");
    click(window, at.code_entry);
    xdotool({"type", "--delay", "20", options.code});
    xdotool({"key", "Return"});
    ASSERT_TRUE(wait_until([&] { return danger_share(screenshot(window), at.conn_err) > 0.01; }))
        << "the reason under the entry";
    QImage unwritable = keep(settle(window), "1a-home-unwritable");
    EXPECT_TRUE(server.devices().empty());
    EXPECT_LT(difference(unwritable, opened, at.chip), 1.0) << "the chip reads 연결 필요 again";

    // Then a wrong code typed at once over the selected one, Enter; then the right one, Enter.
    std::filesystem::remove(home / "state");
    int pairs = pair_requests(server);
    xdotool({"type", "--delay", "20", "11112222"});
    xdotool({"key", "Return"});
    ASSERT_TRUE(wait_until([&] { return pair_requests(server) > pairs; })) << "the wrong code was sent";
    keep(settle(window), "1b-wrong-code");
    EXPECT_TRUE(server.devices().empty());
    xdotool({"type", "--delay", "20", options.code});
    xdotool({"key", "Return"});
    ASSERT_TRUE(wait_until([&] { return server.devices().size() == 1 && next_requests(server) >= 1; }))
        << "paired, first run asked the server";
    EXPECT_TRUE(std::filesystem::exists(home / "device.json"));
    QImage paired = keep(screenshot(window), "1-paired");
    EXPECT_GT(difference(paired, opened, at.conn_box), 2.0) << "the connection box shows the paired form";

    // 2. Stop: the run ends as stopped.
    click(window, at.stop_btn);
    ASSERT_TRUE(wait_until([&] { return last_run(home).value("status", "") == "stopped"; })) << last_run(home);
    settle(window);
    QImage stopped = keep(screenshot(window), "2-stopped");
    EXPECT_GT(difference(stopped, paired, QRect(0, at.main_btn.y() - 30, at.window.width(), 60)), 0.5)
        << "the buttons show that nothing runs";

    // 3. Run again with the main button, then stop again.
    int asked = next_requests(server);
    std::filesystem::remove(home / "last-run.json");
    click(window, at.main_btn);
    ASSERT_TRUE(wait_until([&] { return next_requests(server) > asked; })) << "a second run started";
    QImage running = keep(screenshot(window), "3-running");
    EXPECT_GT(difference(running, stopped, QRect(0, at.main_btn.y() - 30, at.window.width(), 60)), 0.5);
    // A logout's SIGTERM during the run asks as the close box does; Esc keeps the window and the run.
    ASSERT_TRUE(first.terminate());
    std::string closing;
    ASSERT_TRUE(wait_until([&] { return !(closing = window_named("닫기")).empty(); })) << "the closing question";
    xdotool({"windowfocus", "--sync", closing});
    xdotool({"key", "Escape"});
    ASSERT_TRUE(wait_until([&] { return window_named("닫기").empty(); }));
    EXPECT_FALSE(first.wait_for(std::chrono::milliseconds(300))) << "the window stays";
    EXPECT_FALSE(window_named(title).empty());
    click(window, at.stop_btn);
    ASSERT_TRUE(wait_until([&] { return last_run(home).value("status", "") == "stopped"; }));
    settle(window);

    // 4. Unpair, answering yes to the question.
    keep(screenshot(window), "3-stopped");
    click(window, at.btn_unpair);
    std::string question;
    ASSERT_TRUE(wait_until([&] { return !(question = window_named("연결 끊기")).empty(); })) << "the question";
    // Esc answers "아니요": nothing happens.
    xdotool({"windowfocus", "--sync", question});
    xdotool({"key", "Escape"});
    ASSERT_TRUE(wait_until([&] { return window_named("연결 끊기").empty(); })) << "the question went";
    EXPECT_TRUE(std::filesystem::exists(home / "device.json"));
    click(window, at.btn_unpair);
    ASSERT_TRUE(wait_until([&] { return !(question = window_named("연결 끊기")).empty(); })) << "the question";
    keep(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), "3-question");
    // "아니요" has the focus: Tab moves to "예", Enter presses it.
    xdotool({"windowfocus", "--sync", question});
    xdotool({"key", "Tab", "Return"});
    ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(home / "device.json"); })) << "unpaired";
    ASSERT_TRUE(wait_until([&] { return difference(screenshot(window), opened, at.conn_box) < 1.0; }))
        << "the connection box asks for a code again";

    // 5. A second start raises the first and ends without a window of its own.
    // Another window covers part of the first; once raised, the first shows there again.
    auto geometry = xdotool({"getwindowgeometry", "--shell", window});
    auto number = [&geometry](const std::string& key) {
        auto found = geometry.find(key + "=");
        return found == std::string::npos ? 0 : std::stoi(geometry.substr(found + key.size() + 1));
    };
    const QRect covered(number("X") + 200, number("Y") + 200, 400, 300);
    QWidget elsewhere;
    elsewhere.setWindowTitle(QStringLiteral("elsewhere"));
    QPalette blue = elsewhere.palette();
    blue.setColor(QPalette::Window, QColor(0x30, 0x60, 0xc0));
    elsewhere.setPalette(blue);
    elsewhere.setAutoFillBackground(true);
    elsewhere.setGeometry(covered);
    elsewhere.show();
    elsewhere.raise();
    auto screen_part = [&] {
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, covered.x(), covered.y(), covered.width(), covered.height())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    };
    // The share of the other window's blue in that part of the screen (X gives a covered window's
    // picture as the screen shows it).
    auto blue_share = [&] {
        QImage part = screen_part();
        long hits = 0;
        for (int y = 0; y < part.height(); ++y)
            for (int x = 0; x < part.width(); ++x)
                hits += part.pixel(x, y) == qRgb(0x30, 0x60, 0xc0);
        return double(hits) / (double(part.width()) * part.height());
    };
    ASSERT_TRUE(wait_until([&] { return blue_share() > 0.9; })) << "another window lies over the first";
    keep(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), "4-covered");
    auto second = test_support::run_program(test_support::built_program(), {}, program);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.out, "");
    EXPECT_TRUE(wait_until([&] { return blue_share() < 0.01; })) << "the first window is on top again";
    keep(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), "5-raised-screen");
}

} // namespace
