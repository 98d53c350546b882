#include <cstdint>
#include <dbus/dbus.h>
#include <memory>

#include "platform/notification.hpp"
#include "platform/platform.hpp"

namespace platform {

namespace {

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* OBJECT = "/org/freedesktop/Notifications";
constexpr const char* INTERFACE = "org.freedesktop.Notifications";
constexpr int CALL_TIMEOUT_MS = 5000;
// The service ends the notification itself; this is only how long past that we listen.
constexpr std::chrono::milliseconds GRACE{1000};
constexpr int POLL_MS = 100;

struct ConnectionCloser
{
    void operator()(DBusConnection* connection) const noexcept
    {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;

struct MessageUnref
{
    void operator()(DBusMessage* message) const noexcept { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Owns a DBusError and frees it on every path.
struct Error
{
    DBusError error;
    Error() { dbus_error_init(&error); }
    ~Error() { dbus_error_free(&error); }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    bool set() const { return dbus_error_is_set(&error); }
    std::string text() const
    {
        return std::string(error.name ? error.name : "") + ": " + (error.message ? error.message : "");
    }
};

std::string file_uri(const std::filesystem::path& path)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : path_to_utf8(std::filesystem::absolute(path))) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += HEX[c >> 4];
            uri += HEX[c & 15];
        }
    }
    return uri;
}

NotificationOutcome not_shown(std::string reason)
{
    NotificationOutcome outcome;
    outcome.reason = std::move(reason);
    return outcome;
}

// Sends Notify and gives the notification's id.
std::uint32_t notify(DBusConnection* bus, const Notification& notification, Error& error)
{
    Message call(dbus_message_new_method_call(SERVICE, OBJECT, INTERFACE, "Notify"));
    if (!call)
        return 0;
    std::string app = notification.title;
    std::string icon;
    std::error_code missing;
    if (!notification.icon.empty() && std::filesystem::is_regular_file(notification.icon, missing))
        icon = file_uri(notification.icon);
    std::string summary = notification.title;
    std::string body = notification.text;
    const char* app_p = app.c_str();
    const char* icon_p = icon.c_str();
    const char* summary_p = summary.c_str();
    const char* body_p = body.c_str();
    dbus_uint32_t replaces = 0;
    auto expire = static_cast<dbus_int32_t>(notification.shown_for.count());

    DBusMessageIter args;
    dbus_message_iter_init_append(call.get(), &args);
    bool ok = dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &app_p) &&
              dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &replaces) &&
              dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &icon_p) &&
              dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &summary_p) &&
              dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &body_p);
    // A click on the notification itself is the "default" action.
    DBusMessageIter actions;
    ok = ok && dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &actions);
    const char* action_key = "default";
    const char* action_label = "창 열기";
    ok = ok && dbus_message_iter_append_basic(&actions, DBUS_TYPE_STRING, &action_key) &&
         dbus_message_iter_append_basic(&actions, DBUS_TYPE_STRING, &action_label) &&
         dbus_message_iter_close_container(&args, &actions);
    DBusMessageIter hints;
    ok = ok && dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &hints) &&
         dbus_message_iter_close_container(&args, &hints);
    ok = ok && dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &expire);
    if (!ok)
        return 0;

    Message reply(dbus_connection_send_with_reply_and_block(bus, call.get(), CALL_TIMEOUT_MS, &error.error));
    if (!reply)
        return 0;
    dbus_uint32_t id = 0;
    if (!dbus_message_get_args(reply.get(), &error.error, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID))
        return 0;
    return id;
}

enum class Ending { none, clicked, closed };

Ending ending_of(DBusMessage* message, std::uint32_t id)
{
    dbus_uint32_t got = 0;
    if (dbus_message_is_signal(message, INTERFACE, "ActionInvoked")) {
        const char* key = nullptr;
        if (dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT32, &got, DBUS_TYPE_STRING, &key,
                                  DBUS_TYPE_INVALID) &&
            got == id)
            return Ending::clicked;
    } else if (dbus_message_is_signal(message, INTERFACE, "NotificationClosed")) {
        dbus_uint32_t reason = 0;
        if (dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT32, &got, DBUS_TYPE_UINT32, &reason,
                                  DBUS_TYPE_INVALID) &&
            got == id)
            return Ending::closed;
    }
    return Ending::none;
}

void close_notification(DBusConnection* bus, std::uint32_t id)
{
    Message call(dbus_message_new_method_call(SERVICE, OBJECT, INTERFACE, "CloseNotification"));
    dbus_uint32_t value = id;
    if (call && dbus_message_append_args(call.get(), DBUS_TYPE_UINT32, &value, DBUS_TYPE_INVALID)) {
        dbus_connection_send(bus, call.get(), nullptr);
        dbus_connection_flush(bus);
    }
}

} // namespace

NotificationOutcome show_notification(const Notification& notification, const std::function<void()>& on_click) noexcept
{
    try {
        auto address = env("DBUS_SESSION_BUS_ADDRESS");
        if (!address || address->empty())
            return not_shown("세션 버스가 없습니다(DBUS_SESSION_BUS_ADDRESS 없음)");
        Error error;
        Connection bus(dbus_connection_open_private(address->c_str(), &error.error));
        if (!bus)
            return not_shown("세션 버스에 연결하지 못했습니다(" + error.text() + ")");
        dbus_connection_set_exit_on_disconnect(bus.get(), false);
        if (!dbus_bus_register(bus.get(), &error.error))
            return not_shown("세션 버스에 연결하지 못했습니다(" + error.text() + ")");
        // Listening before the call, so that a signal sent at once is not missed.
        dbus_bus_add_match(
            bus.get(), "type='signal',interface='org.freedesktop.Notifications',path='/org/freedesktop/Notifications'",
            &error.error);
        if (error.set())
            return not_shown("세션 버스에 연결하지 못했습니다(" + error.text() + ")");

        std::uint32_t id = notify(bus.get(), notification, error);
        if (id == 0)
            return not_shown(error.set() ? "알림 서비스가 알림을 받지 않았습니다(" + error.text() + ")"
                                         : std::string("알림 서비스가 알림을 받지 않았습니다"));

        NotificationOutcome outcome;
        outcome.shown = true;
        auto deadline = std::chrono::steady_clock::now() + notification.shown_for + GRACE;
        Ending ending = Ending::none;
        while (ending == Ending::none && std::chrono::steady_clock::now() < deadline) {
            if (!dbus_connection_read_write(bus.get(), POLL_MS))
                break;
            while (ending == Ending::none) {
                Message message(dbus_connection_pop_message(bus.get()));
                if (!message)
                    break;
                ending = ending_of(message.get(), id);
            }
        }
        if (ending != Ending::closed)
            close_notification(bus.get(), id);
        if (ending == Ending::clicked) {
            outcome.clicked = true;
            try {
                if (on_click)
                    on_click();
            } catch (...) {
            }
        }
        return outcome;
    } catch (...) {
        return not_shown("알림을 보내지 못했습니다");
    }
}

} // namespace platform
