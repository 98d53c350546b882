#include "app_gui/start.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <iostream>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QStyleFactory>
#include <QTimer>

#include "app_gui/controller.hpp"
#include "collector/activity_log.hpp"
#include "collector/settings.hpp"
#include "collector/text.hpp"
#include "platform/desktop.hpp"
#include "platform/platform.hpp"
#include "vornak/vornak.hpp"

namespace app_gui {

namespace {

// The main window. It answers WM_PRINTCLIENT with its own rendering, because Wine's PrintWindow
// captures only what a window paints for that message (all black otherwise).
class RootWindow : public QWidget
{
protected:
    bool nativeEvent(const QByteArray& type, void* message, qintptr* result) override
    {
        // The pointer is a Windows MSG only for this event type, so the type is tested before the
        // message is read. False leaves the event to Qt.
        if (type != "windows_generic_MSG")
            return false;
        auto context = platform::print_client_context(message);
        if (!context)
            return false;
        // RGB32 has four bytes to a pixel and so no padding at the end of a row, which lets the
        // pixels be passed on with just a width and a height.
        QImage image = grab().toImage().convertToFormat(QImage::Format_RGB32);
        platform::paint_client_pixels(static_cast<std::uintptr_t>(winId()), *context, image.width(), image.height(),
                                      image.constBits());
        if (result != nullptr)
            *result = 0;
        return true;
    }
};

void use_dark_appearance()
{
    // Fusion draws its controls from the palette, where a native style may keep system colours.
    // The palette is set afterwards because a change of style may reset it.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette palette;
    const QColor bg(vornak::BG), card(vornak::CARD), text(vornak::TEXT), muted(vornak::MUTED);
    palette.setColor(QPalette::Window, bg);
    palette.setColor(QPalette::Base, card);
    palette.setColor(QPalette::AlternateBase, bg);
    palette.setColor(QPalette::Button, card);
    palette.setColor(QPalette::ToolTipBase, card);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::ToolTipText})
        palette.setColor(role, text);
    palette.setColor(QPalette::PlaceholderText, muted);
    palette.setColor(QPalette::Highlight, QColor(vornak::ACCENT));
    palette.setColor(QPalette::HighlightedText, QColor(vornak::ON_ACCENT));
    QApplication::setPalette(palette);
}

std::vector<std::filesystem::path> bundled_font_folders()
{
    const auto& settings = collector::settings();
    vornak::FontPlaces places;
    places.installed_build = settings.installed_build;
    places.bundle = settings.bundle;
    places.here = settings.here;
    places.package_data = "data";
    // A development run has its data files beside the executable.
    places.kit_dir = settings.installed_build ? settings.bundle : settings.here;
    return vornak::font_folders(places);
}

std::optional<std::string> process_env(std::string_view name)
{
    return platform::env(name);
}

// The system's own window calls need the system's own windows, not those of Qt's offscreen platform.
bool native_windows()
{
    return QGuiApplication::platformName() == QStringLiteral("windows");
}

void say_error(const std::string& text)
{
    platform::write_stderr(text + std::string(platform::line_break()));
}

// The window while its event loop runs, for request_close on another thread.
std::mutex running_mutex;
QPointer<QWidget> running_root;

// A start that cannot go on: the console line and the log line, and status 1.
int refuse_start(const std::string& text)
{
    collector::print_line("[X] " + text);
    collector::logline("창 시작 실패 — " + text);
    return 1;
}

// QApplication keeps a reference to its argument count and list for its whole life.
int toolkit_argc = 1;
// Qt is given only the program's name; the real arguments go to shot_settings and App, so Qt does
// not read options from them. The array is writable because argv is not const.
char toolkit_program[] = "ZelvanePromoCollector";
char* toolkit_argv[] = {toolkit_program, nullptr};

} // namespace

bool request_close() noexcept
{
    try {
        std::lock_guard lock(running_mutex);
        if (running_root.isNull())
            return false;
        QWidget* root = running_root.data();
        // Queued to the GUI thread, where the close box's rules run.
        return QMetaObject::invokeMethod(
            root, [root] { root->close(); }, Qt::QueuedConnection);
    } catch (...) {
        return false;
    }
}

// Needs a living QApplication. The caller owns the window returned; main keeps it in a unique_ptr.
QWidget* make_root(bool shot)
{
    vornak::load_bundled_fonts(bundled_font_folders());
    use_dark_appearance();

    auto* root = new RootWindow;
    root->setAutoFillBackground(true);
    QPalette palette = root->palette();
    palette.setColor(QPalette::Window, QColor(vornak::BG));
    root->setPalette(palette);
    // Set before the window is first shown, so a shot run does not flash on the screen.
    if (shot)
        root->setWindowOpacity(0.0);
    root->setWindowTitle(QString::fromStdString(window_title()));

    std::optional<Pair> shot_size;
    std::optional<Pair> shot_pos;
    if (shot) {
        shot_size = parse_shot_size(process_env("SHOT_SIZE").value_or(""));
        try {
            shot_pos = parse_shot_pos(process_env("SHOT_POS").value_or(""));
        } catch (const ShotSettingError&) {
            // main refuses such a value before any window exists; centred as normally otherwise.
        }
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    double scale = screen != nullptr ? screen->devicePixelRatio() : 1.0;
    QRect area = screen != nullptr ? screen->geometry() : QRect(0, 0, 1366, 768);
    // Written this way round so that zero, a negative number and NaN all become 1.0; the position
    // is divided by it below.
    if (!(scale > 0))
        scale = 1.0;
    // The screen goes in as physical pixels: 1280 logical at a scale of 1.5 is 1920. The position
    // comes back physical and is divided again, so 300 becomes 200, while width and height are
    // used as they are.
    RootGeometry g =
        root_geometry(qRound(area.width() * scale), qRound(area.height() * scale), scale, shot_size, shot_pos);
    root->resize(g.width, g.height);
    // The toolkit places in logical pixels from the screen's corner.
    root->move(area.x() + qRound(g.x / scale), area.y() + qRound(g.y / scale));
    root->setMinimumSize(g.min_width, g.min_height);

    vornak::style_window(root, collector::settings().bundle / "icon.ico");
    return root;
}

void ghost_window(QWidget* root)
{
    if (root == nullptr)
        return;
    // The native way is tried first. If the platform is another one or the call reports failure,
    // the Qt flags below do the job.
    if (native_windows() && platform::ghost_frame(static_cast<std::uintptr_t>(root->winId())))
        return;
    // The toolkit's own flags; changing them hides the window, so it is shown again.
    bool visible = root->isVisible();
    root->setWindowOpacity(0.0);
    root->setAttribute(Qt::WA_ShowWithoutActivating);
    root->setWindowFlag(Qt::WindowTransparentForInput);
    root->setWindowFlag(Qt::WindowDoesNotAcceptFocus);
    // A window that was hidden before stays hidden.
    if (visible)
        root->show();
}

// Returns the printed value with the picture's final width and height. The failures it detects are
// thrown as runtime_error, which the shot timer in main prints.
std::pair<int, std::pair<int, int>> save_window_png(QWidget* root, const std::filesystem::path& path)
{
    if (root == nullptr)
        throw std::runtime_error("창이 없어 그림을 만들지 못했습니다.");
    QImage picture;
    int printed = 1;
    std::optional<platform::FrameCapture> frame;
    try {
        // Without a native frame, whether on another platform or because none came back, the
        // window is drawn by Qt instead and printed keeps its 1.
        if (native_windows())
            frame = platform::capture_frame(static_cast<std::uintptr_t>(root->winId()));
    } catch (const platform::OsError& error) {
        throw std::runtime_error(std::string("창 그림을 얻지 못했습니다: ") + error.what());
    }
    if (frame) {
        printed = frame->printed;
        // This image only borrows the frame's buffer, with rows of width * 4 bytes. The conversion
        // to RGB888 makes a copy, so picture does not depend on the frame.
        QImage pixels(frame->bgrx.data(), frame->width, frame->height, frame->width * 4, QImage::Format_RGB32);
        picture = pixels.convertToFormat(QImage::Format_RGB888);
        // The box holds left, top, right and bottom, while copy wants a corner and a size: {8, 0,
        // 808, 600} becomes 800 by 600 taken from (8, 0).
        if (auto box = crop_box(frame->visible_box, frame->width, frame->height))
            picture = picture.copy((*box)[0], (*box)[1], (*box)[2] - (*box)[0], (*box)[3] - (*box)[1]);
    } else {
        picture = root->grab().toImage().convertToFormat(QImage::Format_RGB888);
    }
    if (picture.isNull())
        throw std::runtime_error("창 그림을 얻지 못했습니다.");
    // Goes through UTF-16 so that names outside the local code page survive.
    QString file = QString::fromStdU16String(path.u16string());
    if (!picture.save(file, "PNG"))
        throw std::runtime_error("그림 파일을 쓰지 못했습니다: " + platform::path_to_utf8(path));
    return {printed, {picture.width(), picture.height()}};
}

int main(const std::vector<std::string>& arguments, const MutexTaker& hold_mutex)
{
    std::optional<ShotSettings> shot;
    try {
        shot = shot_settings(arguments, collector::settings().home, process_env);
    } catch (const ShotSettingError& error) {
        say_error(error.what());
        return 1;
    }

    platform::set_app_user_model_id(APP_USER_MODEL_ID);
    // On Linux the desktop file name is the taskbar identity.
    QGuiApplication::setDesktopFileName(
        QString::fromUtf8(APP_USER_MODEL_ID.data(), static_cast<qsizetype>(APP_USER_MODEL_ID.size())));

    if (!shot && hold_mutex && !hold_mutex(collector::WINDOW_MUTEX)) {
        // Another window holds it: raise that one. Nobody holds it, or the holder does not answer:
        // the start cannot go on, and says why instead of ending quietly.
        if (!platform::named_mutex_exists(collector::WINDOW_MUTEX))
            return refuse_start("창을 열지 못했습니다: 창이 하나만 열리게 하는 잠금을 잡지 못했습니다(실행 폴더의 "
                                "권한을 확인해 주세요).");
        if (!bring_existing())
            return refuse_start("이미 열린 창이 답하지 않아 앞으로 가져오지 못했습니다. 그 창을 닫은 뒤 다시 열어 "
                                "주세요.");
        return 0;
    }

    if (shot && shot->path == collector::settings().home / "window.png") {
        std::error_code ignored;
        std::filesystem::create_directories(collector::settings().home, ignored);
    }

    QApplication application(toolkit_argc, toolkit_argv);
    std::unique_ptr<QWidget> root(make_root(shot.has_value()));
    if (!shot) {
        // From here an interrupt closes the window; the close runs once the event loop does.
        std::lock_guard lock(running_mutex);
        running_root = root.get();
    }
    std::unique_ptr<QObject> raise_listener = shot ? nullptr : listen_for_raise(root.get());
    vornak::Fonts fonts;
    auto controller = std::make_unique<App>(root.get(), fonts, arguments);

    bool shot_failed = false;
    if (shot) {
        QWidget* window = root.get();
        QTimer::singleShot(GHOST_DELAY_MS, window, [window] { ghost_window(window); });
        QTimer::singleShot(shot->delay_ms, window, [window, &shot, &shot_failed] {
            try {
                auto [printed, size] = save_window_png(window, shot->path);
                collector::print_line("shot ok=" + std::to_string(printed) + " size=(" + std::to_string(size.first) +
                                      ", " + std::to_string(size.second) + ") -> " + shot->shown_path);
            } catch (const std::exception& error) {
                // Scripts see the failure in the status, not only in the message.
                say_error(error.what());
                shot_failed = true;
            }
            QCoreApplication::quit();
        });
    }
    if (!controller->destroyed())
        root->show();
    application.exec();
    {
        std::lock_guard lock(running_mutex);
        running_root.clear();
    }
    // Works still running (a run past the closing limit, a server query) end with the process, as
    // closing the window promises: nothing may be torn down under them.
    if (!controller->wait_workers(std::chrono::milliseconds(0))) {
        // The socket for a second start goes all the same; the workers never touch it.
        raise_listener.reset();
        std::fflush(nullptr);
        std::_Exit(shot_failed ? 1 : 0);
    }
    controller.reset();
    raise_listener.reset();
    root.reset();
    return shot_failed ? 1 : 0;
}

} // namespace app_gui
