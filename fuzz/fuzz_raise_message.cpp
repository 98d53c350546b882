// The window's local raise socket with callers that behave in any way: whatever a caller sends
// (any bytes, nothing, a half-closed or abandoned connection), every caller that waits for it gets
// exactly the answer and the window comes forward; the listener keeps answering. The other side
// too: a second start asking a first window whose answer is any bytes ends, and takes the exact
// answer as raised.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <thread>

#include <QApplication>
#include <QWidget>

#include "app_gui/start.hpp"
#include "platform/desktop.hpp"
#include "platform/platform.hpp"
#include "platform/sockets.hpp"

namespace {

namespace sockets = platform::sockets;

constexpr std::string_view ANSWER = "raised\n";

std::filesystem::path private_folder(const char* name)
{
    auto folder =
        std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(platform::process_id()));
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    return folder;
}

struct Window
{
    std::filesystem::path first_runtime = private_folder("zelvane-fuzz-raise-first");
    std::filesystem::path second_runtime = private_folder("zelvane-fuzz-raise-second");
    QApplication* application = nullptr;
    QWidget* root = nullptr;
    std::unique_ptr<QObject> listener;
    std::filesystem::path path;
};

Window& window()
{
    static Window* made = [] {
        auto* w = new Window;
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("XDG_RUNTIME_DIR", w->first_runtime.c_str(), 1);
        static int argc = 1;
        static char name[] = "fuzz_raise_message";
        static char* argv[] = {name, nullptr};
        w->application = new QApplication(argc, argv);
        // The offscreen platform says for every raise that it cannot raise; a campaign's log
        // would hold little else.
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        w->root = new QWidget;
        w->listener = app_gui::listen_for_raise(w->root);
        auto path = platform::raise_channel(app_gui::window_title());
        if (!w->listener || !path)
            __builtin_trap();
        w->path = *path;
        return w;
    }();
    return *made;
}

// Reads what the listener answers within a bound of real time, pumping the window's events.
std::string answer_of(sockets::Handle caller)
{
    std::string got;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < ANSWER.size() + 1 && std::chrono::steady_clock::now() < until) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        sockets::PollEntry entry{caller, true};
        if (sockets::poll(&entry, 1, std::chrono::milliseconds(1)) <= 0)
            continue;
        char buffer[64];
        auto count = sockets::receive(caller, buffer, sizeof buffer);
        if (count <= 0)
            break;
        got.append(buffer, static_cast<std::size_t>(count));
    }
    return got;
}

void listener_side(FuzzedDataProvider& input)
{
    Window& w = window();
    w.root->showMinimized();
    struct Caller
    {
        sockets::Socket socket;
        bool waits = false;
    };
    std::vector<Caller> callers;
    std::size_t count = input.ConsumeIntegralInRange<std::size_t>(1, 4);
    for (std::size_t i = 0; i < count; ++i) {
        Caller caller{sockets::connect_local(w.path)};
        if (!caller.socket)
            __builtin_trap();
        sockets::set_io_timeouts(caller.socket.get(), std::chrono::seconds(1));
        std::string bytes = input.ConsumeRandomLengthString(4096);
        if (!bytes.empty())
            sockets::send(caller.socket.get(), bytes.data(), bytes.size());
        switch (input.ConsumeIntegralInRange(0, 3)) {
        case 0: // waits for the answer
            caller.waits = true;
            break;
        case 1: // says it is done sending, then waits
            sockets::shut_down(caller.socket.get(), sockets::Direction::sending);
            caller.waits = true;
            break;
        case 2: // goes away at once
            caller.socket.close();
            break;
        default: // goes away with a reset
            sockets::reset_on_close(caller.socket.get());
            caller.socket.close();
            break;
        }
        callers.push_back(std::move(caller));
    }
    for (auto& caller : callers)
        if (caller.waits && answer_of(caller.socket.get()) != ANSWER)
            __builtin_trap();
    // Whatever came before, the next caller is answered.
    sockets::Socket last = sockets::connect_local(w.path);
    if (!last || answer_of(last.get()) != ANSWER || w.root->isMinimized())
        __builtin_trap();
}

// A first window of another runtime folder that answers with the input's bytes and hangs up.
void caller_side(FuzzedDataProvider& input)
{
    Window& w = window();
    std::string reply = input.ConsumeRemainingBytesAsString();
    ::setenv("XDG_RUNTIME_DIR", w.second_runtime.c_str(), 1);
    auto path = platform::raise_channel(app_gui::window_title());
    sockets::ListenFailure failure;
    sockets::Socket first = path ? sockets::listen_local(*path, failure) : sockets::Socket();
    if (!first)
        __builtin_trap();
    std::thread serve([&first, &reply] {
        sockets::Socket caller = sockets::accept_from(first.get());
        if (caller && !reply.empty())
            sockets::send(caller.get(), reply.data(), reply.size());
    });
    bool raised = app_gui::bring_existing();
    serve.join();
    first.close();
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
    ::setenv("XDG_RUNTIME_DIR", w.first_runtime.c_str(), 1);
    if (reply == ANSWER && !raised)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static bool quiet = [] {
        sockets::quiet_broken_pipe();
        return true;
    }();
    (void)quiet;
    FuzzedDataProvider input(data, size);
    if (input.ConsumeIntegralInRange(0, 3) == 0)
        caller_side(input);
    else
        listener_side(input);
    return 0;
}
