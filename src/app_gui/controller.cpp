/*
 * Drives the desktop window, turning clicks, timers and the close box into work and showing the
 * resulting state in the controls. App is a thin front over App::Impl, whose constructor fills in
 * the seams, loads the device record, builds the layout and only then starts the timers. Actions
 * and timer calls pass through guarded(), which drops them once the window is destroyed and logs
 * what they throw. _sync derives the texts and enabled states from work, device and installed, so
 * it has to follow a change to any of these. A close request goes to _on_close until _destroy sets
 * allow_close.
 */
#include "app_gui/controller.hpp"

#include <algorithm>
#include <system_error>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QScrollBar>
#include <QTimer>

#include "app_gui/controller_p.hpp"
#include "auto_update/auto_update.hpp"
#include "collector/activity_log.hpp"
#include "collector/address_policy.hpp"
#include "collector/device.hpp"
#include "collector/failure.hpp"
#include "collector/home_check.hpp"
#include "collector/json.hpp"
#include "collector/settings.hpp"
#include "platform/platform.hpp"
#include "release_info/release_info.hpp"

namespace app_gui {

namespace {

constexpr auto NO_UPDATER = "업데이트 연결이 준비되지 않았습니다.";

// The window's own update service.
class ServiceUpdater final : public Updater
{
public:
    ServiceUpdater()
        : service_(collector::settings().home, collector::settings().bundle, std::string(release_info::VERSION))
    {
    }
    Json check(bool force, const std::function<void(const Json&)>& progress) override
    {
        return service_.check(force, progress);
    }
    Json apply_failed() override { return service_.apply_failed(); }
    std::string launch_install(const std::filesystem::path& executable, std::uintptr_t owner_window) override
    {
        auto_update::LaunchOptions options;
        options.show_progress = true;
        options.owner_window = static_cast<std::uint64_t>(owner_window);
        return service_.launch_install(executable, options);
    }

private:
    auto_update::UpdateService service_;
};

// The window's close box asks the controller first.
class CloseFilter final : public QObject
{
public:
    // The parent owns the filter, but app_ is a raw pointer, so the filter must not outlive the
    // Impl.
    CloseFilter(App::Impl* app, QObject* parent) : QObject(parent), app_(app) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // False lets Qt carry on with the event. Once allow_close is set, that includes the Close
        // event itself.
        if (event->type() != QEvent::Close || watched != app_->root || app_->allow_close)
            return false;
        // Ignored before the controller is asked, so the window stays open even when _on_close
        // throws. The exception is caught here because it must not run through Qt's event loop.
        event->ignore();
        try {
            app_->_on_close();
        } catch (...) {
            collector::logline("창 닫기 오류 " + collector::flattened_failure(std::current_exception()));
        }
        return true;
    }

private:
    App::Impl* app_;
};

} // namespace

// ---- Small helpers --------------------------------------------------------------------------------

std::string text_of(const Json& record, std::string_view key)
{
    // A record that is no object, a missing key and a null all read as empty text, so callers
    // can't tell them apart.
    if (!record.is_object())
        return {};
    auto found = record.find(std::string(key));
    if (found == record.end() || found->is_null())
        return {};
    if (found->is_string())
        return found->get<std::string>();
    // Other values come as their JSON text: the number 7 gives "7", true gives "true".
    return collector::json_text(*found, collector::JsonForm::compact);
}

// Zero stands for a missing key and for a value that is no JSON number, such as the text "5".
// Fractions are cut toward zero: 2.9 gives 2.
long long number_of(const Json& record, std::string_view key)
{
    if (!record.is_object())
        return 0;
    auto found = record.find(std::string(key));
    if (found == record.end())
        return 0;
    if (found->is_number_integer())
        return found->get<long long>();
    if (found->is_number_float())
        return static_cast<long long>(found->get<double>());
    return 0;
}

std::string message_of_failure(const std::exception_ptr& failure)
{
    // An exception_ptr can be read only by throwing it again, so failure must not be null.
    // Something thrown that is no std::exception gives empty text.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return collector::message_of(error);
    } catch (...) {
        return {};
    }
}

// True when version a is older than b. Only the first three dotted fields count; a field that is
// not all digits counts as 0, and a value that is no string as 0.0.0. Equal versions give false.
bool ver_lt(const Json& a, const Json& b)
{
    auto triple = [](const Json& value) {
        std::array<std::string, 3> fields{"0", "0", "0"};
        std::string text = value.is_string() ? value.get<std::string>() : std::string();
        std::size_t start = 0;
        for (int index = 0; index < 3 && start <= text.size(); ++index) {
            std::size_t end = text.find('.', start);
            std::string field = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            bool digits =
                !field.empty() && std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (digits) {
                // Leading zeros go because less() compares lengths first. For "007" the first
                // other digit is at 2, so two characters go and "7" stays. For "000" nothing is
                // found, and the limit of size - 1 keeps one "0".
                field.erase(0, std::min(field.find_first_not_of('0'), field.size() - 1));
                fields[static_cast<std::size_t>(index)] = field;
            }
            // Fields not given keep their "0", so "1.2" equals "1.2.0".
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        return fields;
    };
    // Digits of any length: the longer number is the larger, else the texts compare.
    auto less = [](const std::string& x, const std::string& y) {
        return x.size() != y.size() ? x.size() < y.size() : x < y;
    };
    auto left = triple(a), right = triple(b);
    // The first field that differs decides. With "1.9.0" and "1.10.0" the first fields are equal,
    // then "9" is shorter than "10", so the result is true.
    for (std::size_t index = 0; index < 3; ++index) {
        if (less(left[index], right[index]))
            return true;
        if (less(right[index], left[index]))
            return false;
    }
    return false;
}

std::string site_url(const std::optional<Json>& device)
{
    try {
        std::string server = device ? text_of(*device, "server") : std::string();
        // A stored server address has to pass check_server first. If that or server_url() throws,
        // the default server is used, so opening the site still has an address.
        return server.empty() ? collector::server_url() : collector::check_server(server);
    } catch (...) {
        return std::string(collector::DEFAULT_SERVER);
    }
}

// ---- App --------------------------------------------------------------------------------------------

App::App(QWidget* root, const vornak::Fonts& fonts, std::vector<std::string> arguments, AppSeams seams)
    : impl_(std::make_unique<Impl>(root, fonts, std::move(arguments), std::move(seams)))
{
}

// Defined here because unique_ptr needs the complete Impl to delete it.
App::~App() = default;

// This is the live record: _rebuild_conn replaces the connection box's pointers in it, so don't
// keep one of those across a rebuild.
Controls& App::controls() noexcept
{
    return impl_->controls;
}

std::optional<std::string> App::work() const
{
    // Empty while nothing runs.
    if (!impl_->work)
        return std::nullopt;
    return work_name(*impl_->work);
}

bool App::closing() const noexcept
{
    return impl_->closing;
}

bool App::paired() const noexcept
{
    return impl_->device.has_value();
}

bool App::destroyed() const noexcept
{
    return impl_->destroyed;
}

std::size_t App::handled() const noexcept
{
    return impl_->handled;
}

bool App::wait_workers(std::chrono::milliseconds limit) const
{
    return impl_->hub->wait_idle(limit);
}

// ---- Start ------------------------------------------------------------------------------------------

App::Impl::Impl(QWidget* root_window, const vornak::Fonts& font_ladder, std::vector<std::string> args, AppSeams given)
    : root(root_window), fonts(font_ladder), arguments(std::move(args)), seams(std::move(given))
{
    // Seams the caller left empty get the real Qt or system behaviour; given ones stay. The
    // QPointer turns null when the window is deleted, so no timer is started for it, and
    // singleShot drops a pending call when its context dies.
    if (!seams.after)
        seams.after = [context = QPointer<QWidget>(root)](TimerKind, int ms, std::function<void()> call) {
            if (context)
                QTimer::singleShot(ms, context.data(), std::move(call));
        };
    if (!seams.ask)
        seams.ask = [context = QPointer<QWidget>(root), ladder = fonts](const QString& title, const QString& text) {
            return vornak::ask(context.data(), title, text, ladder);
        };
    if (!seams.open_url)
        seams.open_url = [](const QUrl& address) { return QDesktopServices::openUrl(address); };
    if (!seams.make_updater)
        seams.make_updater = [] { return std::make_shared<ServiceUpdater>(); };
    if (!seams.destroy)
        seams.destroy = [](QWidget* window) {
            // This Close event meets CloseFilter too and gets through only because _destroy has
            // set allow_close beforehand.
            window->close();
            QCoreApplication::quit();
        };

    // 1. Start values, the device record, the report queue and the update service.
    installed = collector::settings().installed_build;
    // Loaded before the layout, because the layout facts, the connection box and the log preload
    // depend on whether a device is there.
    device = collector::load_device();
    monitor = std::make_shared<operator_state::Monitor>();
    // A failing update service must not keep the window from opening: updater stays null and the
    // version detail says that updates are not ready.
    try {
        updater = seams.make_updater();
    } catch (...) {
        updater = nullptr;
    }
    version_detail = updater ? qtext(VERSION_HINT) : QString::fromUtf8(NO_UPDATER);

    // Set before build_layout and _rebuild_conn, which hand these functions to the controls.
    actions.primary = guarded([this] { _primary(); });
    actions.stop = guarded([this] { _stop(); });
    actions.unpair = guarded([this] { _unpair(); });
    actions.task_register = guarded([this] { _task_register(); });
    actions.task_unregister = guarded([this] { _task_unregister(); });
    actions.open_home = guarded([this] { _open_home(); });
    actions.open_site = guarded([this] { _open_site(); });
    actions.retry_monitor = guarded([this] { _retry_monitor(); });
    actions.check_version = guarded([this] { _check_version(false); });

    // 2. The layout and the connection box.
    LayoutFacts facts{installed, device.has_value(), qtext(collector::APP_NAME), qtext(release_info::VERSION)};
    controls = build_layout(root, fonts, facts, actions);
    _rebuild_conn();
    if (controls.chips)
        controls.chips->update_detail = version_detail;

    // 3. The log box, the last run, the report state.
    preload_log(controls.logbox, device.has_value());
    show_last_run(controls);
    show_monitor(controls, monitor->status());

    // 4. The schedule and the server.
    _refresh_task();
    // An unpaired PC has no device record to check, so the server is not asked.
    if (device)
        _check_server();

    // 5. Every control in step.
    _sync();

    // 6. The close box, the poll and the timer.
    auto* filter = new CloseFilter(this, root);
    root->installEventFilter(filter);
    close_filter = filter;
    // With the default seam each call fires once; a repeat has to be scheduled again.
    after(TimerKind::poll, 100, [this] { _poll(); });
    after(TimerKind::tick, TICK_MS, [this] { _tick(); });

    // 7. The automatic update check of the installed build.
    bool shot = std::find(arguments.begin(), arguments.end(), "--shot") != arguments.end();
    // Left out for a build that is not installed, in test mode and with "--shot". The delay lets
    // the window come up first.
    if (installed && !test_mode() && !shot)
        after(TimerKind::start_check, 1500, [this] { _check_version(true); });
}

App::Impl::~Impl()
{
    // Expires first, so a guarded call still held by a button or timer finds its weak pointer dead
    // and returns. The filter goes next, since it points back to this object.
    alive.reset();
    // The chips delete a tooltip still shown themselves.
    delete close_filter.data();
}

std::function<void()> App::Impl::guarded(std::function<void()> action)
{
    // The order of the test matters: expired() is asked first, so destroyed is never read from an
    // Impl that is gone. Callers get no sign that a call was dropped.
    return [weak = std::weak_ptr<bool>(alive), this, action = std::move(action)] {
        if (weak.expired() || destroyed)
            return;
        try {
            action();
        } catch (...) {
            collector::logline("창 동작 오류 " + collector::flattened_failure(std::current_exception()));
        }
    };
}

void App::Impl::after(TimerKind kind, int ms, std::function<void()> call)
{
    seams.after(kind, ms, guarded(std::move(call)));
}

bool App::Impl::test_mode() const
{
    // Any non-empty value turns test mode on, even "0".
    auto value = platform::env("ZELVANE_TEST_MODE");
    return value && !value->empty();
}

// ---- Control states ---------------------------------------------------------------------------------

void App::Impl::_sync()
{
    // Can be called at any time and repeatedly. Controls may be null, since each form of the
    // connection box has only some of them.
    if (destroyed)
        return;
    bool is_busy = busy();
    bool paired = device.has_value();
    auto& c = controls;
    if (c.main_btn != nullptr) {
        QString text;
        if (work == Work::run)
            text = QStringLiteral("수집 중…");
        else if (work == Work::pair)
            text = QStringLiteral("연결 중…");
        else if (is_busy)
            text = QStringLiteral("처리 중…");
        else
            text = paired ? QStringLiteral("지금 수집") : QStringLiteral("연결하기");
        c.main_btn->setText(text);
        c.main_btn->setEnabled(!is_busy);
    }
    if (c.stop_btn != nullptr) {
        // Once a stop is requested the run still counts as work, so the button shows the stopping
        // text and can't be pressed again.
        bool stopping = work == Work::run && stop_request->requested();
        bool enabled = work == Work::run && !stopping;
        c.stop_btn->setText(stopping ? QStringLiteral("멈추는 중…") : QStringLiteral("멈추기"));
        c.stop_btn->setEnabled(enabled);
        // The kit's stop button is MUTED; a later rule of the same selector wins.
        static const char* const MARK = "/*text*/";
        // Cuts off what an earlier call added after the mark; otherwise the sheet would grow with
        // each _sync.
        QString sheet = c.stop_btn->styleSheet();
        if (auto at = sheet.indexOf(QLatin1String(MARK)); at >= 0)
            sheet.truncate(at);
        sheet += QLatin1String(MARK) + QStringLiteral("QPushButton#%1 { color: %2; }")
                                           .arg(c.stop_btn->objectName(), enabled ? vornak::TEXT : vornak::MUTED);
        c.stop_btn->setStyleSheet(sheet);
    }
    if (c.btn_unpair != nullptr)
        c.btn_unpair->setEnabled(!is_busy);
    if (c.code_entry != nullptr) {
        // While its code is tried the entry keeps the focus (read-only), so that the next code can
        // be typed as soon as the answer is there.
        bool pairing = work == Work::pair;
        c.code_entry->setEnabled(!is_busy || pairing);
        c.code_entry->setReadOnly(pairing);
    }
    // Registering needs a paired device, unregistering does not, so a schedule can still be
    // removed after the device is unpaired.
    if (c.btn_register != nullptr)
        c.btn_register->setEnabled(installed && paired && !is_busy);
    if (c.btn_unregister != nullptr)
        c.btn_unregister->setEnabled(installed && !is_busy);
    if (c.btn_report != nullptr)
        c.btn_report->setEnabled(paired && !is_busy);
}

void App::Impl::_rebuild_conn()
{
    // The new controls know nothing of running work, so _sync has to follow, as it does in the
    // constructor.
    fill_conn_box(controls, fonts, device, unpaired_note, actions);
    // The new form starts at the top, with card 1 whole.
    if (controls.left != nullptr)
        controls.left->verticalScrollBar()->setValue(0);
}

void App::Impl::_focus_code()
{
    // The paired form has no entry, and a disabled one can't take the focus.
    if (controls.code_entry == nullptr || !controls.code_entry->isEnabled())
        return;
    controls.code_entry->setFocus(Qt::OtherFocusReason);
    // Selected, so that typing replaces the code that is there.
    controls.code_entry->selectAll();
}

void App::Impl::_set_chip(const QString& text, const QString& colour)
{
    if (controls.chips)
        controls.chips->set_status(text, colour);
}

void App::Impl::_destroy()
{
    // A second call must not close the window again.
    if (destroyed)
        return;
    closing = true;
    if (controls.chips)
        controls.chips->hide_detail();
    // Both flags come before the seam: destroyed stops guarded calls that arrive during the
    // closing, and allow_close lets the Close event past the filter.
    destroyed = true;
    allow_close = true;
    seams.destroy(root);
}

// ---- The shell --------------------------------------------------------------------------------------

void App::Impl::_open_home()
{
    std::string shown;
    bool opened = false;
    try {
        const auto& home = collector::settings().home;
        // A folder that can't be created is no error yet; opening it is still tried, and that
        // result decides.
        std::error_code ignored;
        std::filesystem::create_directories(home, ignored);
        // Filled before the opening, so the failure line can name the folder. It stays empty if
        // something throws earlier.
        shown = platform::path_to_utf8(home);
        opened = seams.open_url(QUrl::fromLocalFile(qtext(shown)));
    } catch (...) {
    }
    if (!opened)
        _say_not_opened("기록 폴더를 열지 못했습니다", shown);
}

void App::Impl::_open_site()
{
    std::string shown;
    bool opened = false;
    try {
        shown = site_url(device);
        opened = seams.open_url(QUrl(qtext(shown)));
    } catch (...) {
    }
    // A thrown exception and a plain false end in the same message.
    if (!opened)
        _say_not_opened("사이트를 열지 못했습니다", shown);
}

void App::Impl::_say_not_opened(const std::string& what, const std::string& where)
{
    // Gives "what: where", or only "what" when no address or path was reached. The line goes to
    // the activity log and, as a warning, to the window's log box.
    std::string line = where.empty() ? what : what + ": " + where;
    collector::logline(line);
    log_to_box(controls.logbox, qtext(line), QStringLiteral("warn"));
}

} // namespace app_gui
