// The daily run's desktop notification against a real, private session bus (dbus-daemon) and a
// notification service of the test's own that records what it is sent.

#include <atomic>
#include <dbus/dbus.h>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collector/collector.hpp"
#include "collector/notice.hpp"
#include "support/child_roles.hpp"
#include "support/page_server.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
using collector::Json;

// The window as a click starts it: notes that it ran.
ZELVANE_CHILD_ROLE("notice-window", [](const std::vector<std::string>& args) {
    // Notice::notice passes the path as the argument after the role name, and
    // AClickStartsTheWindow waits for the file to appear.
    test_support::write_file(platform::path_from_utf8(args.at(0)), "started");
    return 0;
});

// One Notify call as it arrived, except for replaces_id and hints, which notify() skips. The
// strings are copies, so they outlive the D-Bus message.
struct Sent
{
    std::string app, icon, summary, body;
    // Keys and labels in turn, so a single action makes two entries: "default" and its label.
    std::vector<std::string> actions;
    // In milliseconds: 30000 is half a minute.
    int expire = 0;
};

// org.freedesktop.Notifications on its own connection and thread. Each Notify is answered with an
// id and then, as the test says, a click (ActionInvoked "default") or a close by the service.
class NotificationService
{
public:
    // Reports trouble through failure() instead of throwing, and starts the thread only once the
    // connection is registered and owns the name. From then on the thread alone uses bus_, until
    // the destructor has joined it.
    explicit NotificationService(const std::string& address)
    {
        DBusError error;
        dbus_error_init(&error);
        // A private connection is not shared with other D-Bus users in this process, and its owner
        // has to close it before the last unref.
        bus_ = dbus_connection_open_private(address.c_str(), &error);
        // The order counts: a connection must register before it can ask for a name, and each step
        // runs only if the one before worked. With DO_NOT_QUEUE a name already taken gives another
        // reply code without setting error, hence the fallback text "no bus".
        if (bus_ == nullptr || !dbus_bus_register(bus_, &error) ||
            dbus_bus_request_name(bus_, "org.freedesktop.Notifications", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
                DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
            failure_ = error.message ? error.message : "no bus";
        // failure_ already holds its own copy of the message, which is released here.
        dbus_error_free(&error);
        if (failure_.empty())
            thread_ = std::thread([this] { serve(); });
    }
    ~NotificationService()
    {
        // The thread must have stopped before the connection is closed under it. With no traffic
        // serve() sees the flag within about 50 ms, so the join is short.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        // The connection can be open even though no thread ran, when registering or taking the
        // name failed.
        if (bus_ != nullptr) {
            dbus_connection_close(bus_);
            dbus_connection_unref(bus_);
        }
    }

    const std::string& failure() const { return failure_; }
    // The choice stays in force for every later Notify until it is changed, not just for the next
    // one.
    void click_next(bool click) { click_ = click; }
    // Returns a copy made under the lock, since the service thread may be adding to the list
    // meanwhile.
    std::vector<Sent> sent() const
    {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    void serve()
    {
        // Waits at most 50 ms, so stop_ is checked regularly, and returns false once the
        // connection is lost, which ends the loop too. One read can bring several messages, so the
        // inner loop empties the queue before waiting again.
        while (!stop_ && dbus_connection_read_write(bus_, 50))
            while (DBusMessage* message = dbus_connection_pop_message(bus_)) {
                // Other method calls get an empty answer, so that their sender does not sit
                // waiting for a timeout; signals and replies are just dropped.
                if (dbus_message_is_method_call(message, "org.freedesktop.Notifications", "Notify"))
                    notify(message);
                else if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL)
                    answer_empty(message);
                // A popped message belongs to the caller, whichever branch handled it.
                dbus_message_unref(message);
            }
    }

    // Reads the arguments strictly in the order Notify defines them: each step must move the
    // iterator on by exactly one, or every later field would be read from the wrong place. Then it
    // records the call, answers with an id and sends the signal that ends the notification.
    void notify(DBusMessage* message)
    {
        Sent sent;
        DBusMessageIter args;
        dbus_message_iter_init(message, &args);
        // Moves on even when the argument is not a string, giving an empty text then, so the later
        // fields keep their places. The pointer refers into the message, hence the copy.
        auto text = [&args] {
            const char* value = "";
            if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_STRING)
                dbus_message_iter_get_basic(&args, &value);
            dbus_message_iter_next(&args);
            return std::string(value);
        };
        sent.app = text();
        dbus_message_iter_next(&args); // replaces_id
        sent.icon = text();
        sent.summary = text();
        sent.body = text();
        DBusMessageIter actions;
        dbus_message_iter_recurse(&args, &actions);
        // At the end of the array the type is DBUS_TYPE_INVALID, so an empty list ends the loop at
        // once.
        while (dbus_message_iter_get_arg_type(&actions) == DBUS_TYPE_STRING) {
            const char* value = nullptr;
            dbus_message_iter_get_basic(&actions, &value);
            sent.actions.emplace_back(value);
            dbus_message_iter_next(&actions);
        }
        // Recursing did not move args itself, which still stands on the actions array.
        dbus_message_iter_next(&args);
        dbus_message_iter_next(&args); // hints
        dbus_int32_t expire = 0;
        dbus_message_iter_get_basic(&args, &expire);
        sent.expire = expire;
        dbus_uint32_t id = 0;
        {
            // Recorded before the answer goes out, so a test finds the entry once the sender has
            // its reply. The id is the size after adding: the first notification gets 1, the
            // second 2.
            std::lock_guard lock(mutex_);
            sent_.push_back(sent);
            id = static_cast<dbus_uint32_t>(sent_.size());
        }
        // The reply has to go before the signal: the sender learns the id from it and can only
        // then tell which notification was clicked or closed.
        DBusMessage* reply = dbus_message_new_method_return(message);
        dbus_message_append_args(reply, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
        // Sending only queues the message and takes a reference of its own, so ours can be dropped
        // at once.
        dbus_connection_send(bus_, reply, nullptr);
        dbus_message_unref(reply);

        DBusMessage* signal = nullptr;
        if (click_) {
            signal = dbus_message_new_signal("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                             "ActionInvoked");
            // append_args takes the address of each value, which for a string is the address of
            // the pointer.
            const char* key = "default";
            dbus_message_append_args(signal, DBUS_TYPE_UINT32, &id, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID);
        } else {
            signal = dbus_message_new_signal("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                             "NotificationClosed");
            dbus_uint32_t reason = 1; // expired
            dbus_message_append_args(signal, DBUS_TYPE_UINT32, &id, DBUS_TYPE_UINT32, &reason, DBUS_TYPE_INVALID);
        }
        dbus_connection_send(bus_, signal, nullptr);
        dbus_message_unref(signal);
        // Pushes out the reply and the signal now instead of leaving them to the next round of
        // serve().
        dbus_connection_flush(bus_);
    }

    void answer_empty(DBusMessage* message)
    {
        DBusMessage* reply = dbus_message_new_method_return(message);
        dbus_connection_send(bus_, reply, nullptr);
        dbus_message_unref(reply);
    }

    DBusConnection* bus_ = nullptr;
    // Written in the constructor before the thread starts, so it can be read without the lock.
    std::string failure_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> click_{false};
    // Guards sent_ alone, as the two flags are atomic; mutable because sent() is const and still
    // has to lock.
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
};

// Gives each test its own home, bus daemon, notification service and environment. Members are
// built in the order written, so dir exists before window_ran is derived from it.
class Notice : public ::testing::Test
{
protected:
    test_support::TempHome home;
    test_support::TempDir dir;
    // Read before SetUp changes the bundle folder, for TearDown to put back.
    collector::Settings previous = collector::settings();
    platform::Child bus;
    std::string address;
    std::unique_ptr<test_support::ScopedEnvironment> env;
    std::unique_ptr<NotificationService> service;
    std::filesystem::path window_ran = dir / "window-ran";

    void SetUp() override
    {
        auto settings = collector::settings();
        settings.bundle = dir / "data";
        collector::replace_settings_for_tests(settings);
        test_support::write_file(settings.bundle / "icon.ico", "icon");

        auto daemon = platform::find_on_path("dbus-daemon");
        // A fatal failure in SetUp keeps the test body from running.
        ASSERT_TRUE(daemon) << "dbus-daemon is needed (Debian package dbus-daemon)";
        platform::ChildOptions options;
        options.stderr_mode = platform::StreamMode::null_device;
        // A session bus of the test's own: its socket in the test's folder, no services to activate.
        auto config = dir / "bus.conf";
        // The policy lets every connection send messages and own names, which the service needs to
        // take org.freedesktop.Notifications.
        test_support::write_file(config,
                                 "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                                 "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:path=" +
                                     platform::path_to_utf8(dir / "bus") +
                                     "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                     "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                     "<allow own=\"*\"/></policy></busconfig>\n");
        // --nofork keeps the daemon as the direct child, so that kill() reaches it, and
        // --print-address=1 makes it write its address to standard output, where the next lines
        // read it.
        bus = platform::Child::start(
            *daemon, {"--config-file=" + platform::path_to_utf8(config), "--nofork", "--print-address=1"}, options);
        // The line break shows that the whole address has arrived; it also guarantees that find()
        // below succeeds, as erase() would throw on npos.
        ASSERT_TRUE(test_support::wait_for_output(bus, "\n", 10s)) << "the private bus did not start";
        address = bus.output_so_far();
        address.erase(address.find('\n'));
        // The variable is for the code under test; the service gets the address directly.
        env = std::make_unique<test_support::ScopedEnvironment>(
            test_support::Environment{{"DBUS_SESSION_BUS_ADDRESS", address}});
        service = std::make_unique<NotificationService>(address);
        ASSERT_EQ(service->failure(), "");
    }

    void TearDown() override
    {
        // The service goes first, so that its connection closes while the daemon still runs.
        service.reset();
        bus.kill();
        bus.wait();
        collector::replace_settings_for_tests(previous);
    }

    // "ok" is false whatever the status, even for "ok", so the tests show that the status decides
    // what is notified. The fixed time lets them spell out the whole notification text.
    static Json result(const std::string& status, const std::string& message = "")
    {
        return Json{{"status", status}, {"ok", false}, {"message", message}, {"when", "2027-01-04 09:01"}};
    }

    void notice(const Json& outcome)
    {
        // The window is this test program itself, started in the notice-window role, so a click
        // leaves a file instead of opening a real window.
        collector::NoticeSeams seams;
        seams.window = platform::Command{platform::executable_path(),
                                         {"--zelvane-child", "notice-window", platform::path_to_utf8(window_ran)}};
        collector::notice_scheduled_outcome(outcome, seams);
    }

    // A successful run, as the collection run's ending step sees it.
    static void succeed() { collector::clear_notice_after(Json{{"status", "ok"}, {"ok", true}}); }

    // A log that does not exist yet counts as empty, so "nothing logged" is a plain comparison
    // with "".
    std::string log() const
    {
        auto path = home.settings().log_path;
        return std::filesystem::exists(path) ? test_support::read_file(path) : "";
    }
};

TEST_F(Notice, AFailedDailyRunIsNotifiedOnceUntilItChangesOrARunSucceeds)
{
    const std::string unpaired = "아직 연결되지 않았습니다. 사이트에서 연결 코드를 만들어 연결해 주세요.";
    notice(result("unpaired", unpaired));
    // A copy of the list as it is now; later notices do not appear in it.
    auto sent = service->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].app, "Zelvane 프로모션 수집기");
    EXPECT_EQ(sent[0].summary, "Zelvane 프로모션 수집기");
    EXPECT_EQ(sent[0].body, "매일 수집 실패(2027-01-04 09:01) · 연결 안 됨 — " + unpaired);
    EXPECT_EQ(sent[0].icon, "file://" + platform::path_to_utf8(home.settings().bundle / "icon.ico"));
    EXPECT_EQ(sent[0].expire, 30000);
    EXPECT_THAT(sent[0].actions, ::testing::ElementsAre("default", "창 열기"));
    EXPECT_EQ(collector::read_notice()["status"], "unpaired");
    EXPECT_EQ(collector::read_notice()["seen"], false);

    // The same trouble the next day: recorded, not notified.
    notice(result("unpaired", unpaired));
    EXPECT_EQ(service->sent().size(), 1u);
    // Another trouble is.
    notice(result("error", "서버에 연결하지 못했습니다(연결 거부)"));
    ASSERT_EQ(service->sent().size(), 2u);
    EXPECT_EQ(service->sent()[1].body,
              "매일 수집 실패(2027-01-04 09:01) · 오류 — 서버에 연결하지 못했습니다(연결 거부)");
    // A success in between makes the same trouble news again.
    succeed();
    EXPECT_EQ(collector::read_notice(), nullptr);
    notice(result("error", "서버에 연결하지 못했습니다(연결 거부)"));
    EXPECT_EQ(service->sent().size(), 3u);

    auto text = log();
    // Four notices were given and three shown, and the log has three lines: the repeated failure
    // is not logged either.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
    EXPECT_THAT(text, ::testing::HasSubstr("알림 — 매일 수집 실패를 알렸습니다\n"));
    // The service closed each notification instead of clicking it, so no window may start.
    EXPECT_FALSE(std::filesystem::exists(window_ran));
}

TEST_F(Notice, OutcomesThatNeedNothingShowNothing)
{
    for (const char* status : {"ok", "skipped", "locked", "busy", "update", "stopped"}) {
        SCOPED_TRACE(status);
        notice(result(status));
    }
    EXPECT_TRUE(service->sent().empty());
    EXPECT_EQ(collector::read_notice(), nullptr);
    EXPECT_EQ(log(), "");
    // Every status that does, the problem run's empty message with what to do instead.
    for (const char* status : {"gone", "timeout", "problem"}) {
        // Clears the record first, so each status is judged with no earlier failure to compare
        // with.
        succeed();
        notice(result(status));
    }
    ASSERT_EQ(service->sent().size(), 3u);
    EXPECT_EQ(service->sent()[2].body,
              "매일 수집 실패(2027-01-04 09:01) · 문제 있음 — 창을 열어 활동 기록을 확인해 주세요.");
}

TEST_F(Notice, AClickStartsTheWindow)
{
    // Set before the notice, because the service picks the signal while it handles that very call.
    service->click_next(true);
    notice(result("timeout", "40분 안에 끝나지 않아 멈췄습니다."));
    EXPECT_EQ(service->sent().size(), 1u);
    // The window is a separate process and may write its file after notice() has returned, so this
    // waits up to 200 times 25 ms, five seconds.
    for (int i = 0; i < 200 && !std::filesystem::exists(window_ran); ++i)
        std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(std::filesystem::exists(window_ran));
    EXPECT_THAT(log(), ::testing::HasSubstr("알림 — 매일 수집 실패를 알렸습니다 — 눌러서 창을 열었습니다\n"));
}

TEST_F(Notice, WithoutAServiceOrABusTheRunIsOnlyLogged)
{
    // The bus itself keeps running, but nobody owns the notification name any more and the bus has
    // no service to activate for it.
    service.reset();
    notice(result("error", "x"));
    EXPECT_THAT(log(), ::testing::HasSubstr("알림을 보이지 못했습니다: 알림 서비스가 알림을 받지 않았습니다("));
    // Recorded all the same, so the next identical failure is not tried again.
    EXPECT_EQ(collector::read_notice()["status"], "error");

    // Without this the same failure would count as a repeat and never reach the missing bus.
    succeed();
    // The old guard must go before the new one is made. Plain assignment would build the new guard
    // first and destroy the old one afterwards, whose restoring would undo the removal of the
    // variable.
    env.reset();
    env = std::make_unique<test_support::ScopedEnvironment>(
        test_support::Environment{{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
    notice(result("error", "x"));
    EXPECT_THAT(log(),
                ::testing::HasSubstr("알림을 보이지 못했습니다: 세션 버스가 없습니다(DBUS_SESSION_BUS_ADDRESS 없음)"));
    auto text = log();
    // One line for each of the two failed attempts.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

} // namespace
