/*
 * Lets a second start of the program hand over to the window already open. bring_existing, in the
 * second process, first asks the platform to raise a window by title and, if that gives no answer,
 * connects to a local socket whose path comes from the same title. listen_for_raise, in the first
 * process, owns the other end: a notifier on the GUI thread's event loop accepts the callers and
 * raises the window.
 */
#include <chrono>
#include <thread>

#include <QSocketNotifier>

#include "app_gui/start.hpp"
#include "platform/desktop.hpp"
#include "platform/sockets.hpp"

namespace app_gui {

namespace {

namespace sockets = platform::sockets;

constexpr std::string_view REPLY = "raised\n";

// The first window's side of the local socket: each connection of this user is a request to come
// forward. The listener is non-blocking, so the GUI thread never waits on a caller.
class RaiseListener : public QObject
{
public:
    RaiseListener(QWidget* root, sockets::Socket listener, std::filesystem::path path)
        : root_(root), listener_(std::move(listener)), path_(std::move(path)),
          notifier_(static_cast<qintptr>(listener_.get()), QSocketNotifier::Read)
    {
        sockets::set_non_blocking(listener_.get());
        // One activation may stand for several waiting callers, so take_requests accepts until
        // none is left; with a blocking listener its last accept would hang the GUI thread.
        QObject::connect(&notifier_, &QSocketNotifier::activated, this, [this] { take_requests(); });
    }

    ~RaiseListener() override
    {
        // The notifier stops first, so it never watches a closed descriptor. A failed removal is
        // ignored because a destructor must not throw.
        notifier_.setEnabled(false);
        listener_.close();
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }

    RaiseListener(const RaiseListener&) = delete;
    RaiseListener& operator=(const RaiseListener&) = delete;

private:
    void take_requests()
    {
        for (;;) {
            sockets::Socket caller = sockets::accept_from(listener_.get());
            if (!caller)
                return;
            if (!sockets::peer_is_same_user(caller.get()))
                continue;
            sockets::set_io_timeouts(caller.get(), std::chrono::milliseconds(500));
            sockets::send(caller.get(), REPLY.data(), REPLY.size());
            root_->showNormal();
            root_->raise();
            root_->activateWindow();
        }
    }

    QWidget* root_;
    sockets::Socket listener_;
    std::filesystem::path path_;
    // Must stay below listener_: members are initialised in declaration order, and the notifier
    // takes its descriptor from listener_.
    QSocketNotifier notifier_;
};

} // namespace

std::unique_ptr<QObject> listen_for_raise(QWidget* root)
{
    if (root == nullptr)
        return nullptr;
    auto path = platform::raise_channel(window_title());
    if (!path)
        return nullptr;
    sockets::ListenFailure failure;
    sockets::Socket listener = sockets::listen_local(*path, failure);
    if (!listener)
        return nullptr;
    return std::make_unique<RaiseListener>(root, std::move(listener), *path);
}

bool bring_existing()
{
    const std::string title = window_title();
    // A value is the final answer, even false; only an empty result leads on to the socket.
    if (auto found = platform::raise_window_titled(title))
        return *found;
    auto path = platform::raise_channel(title);
    if (!path)
        return false;
    // The first window may be a moment away from listening when both start together.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Twenty tries with 50 ms pauses give the first window about a second to start listening.
        if (sockets::Socket first = sockets::connect_local(*path)) {
            sockets::set_io_timeouts(first.get(), std::chrono::seconds(2));
            char reply[16] = {};
            // The reply's content and the receive result are not examined: being connected already
            // counts as found.
            sockets::receive(first.get(), reply, sizeof reply);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace app_gui
