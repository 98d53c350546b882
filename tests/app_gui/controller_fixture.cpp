#include "controller_fixture.hpp"

#include <QCoreApplication>
#include <QTextBlock>
#include <QTextDocument>

#include "auto_update/auto_update.hpp"
#include "collector/device.hpp"
#include "collector/settings.hpp"
#include "platform/platform.hpp"

namespace controller_test {

using namespace std::chrono_literals;

// ---- Manual timers ----------------------------------------------------------------------------------

decltype(app_gui::AppSeams::after) ManualTimers::seam()
{
    // The returned function keeps a pointer to this object, so the timers must outlive the
    // controller that holds it.
    return [this](TimerKind kind, int ms, std::function<void()> call) {
        entries_.push_back(Entry{kind, ms, std::move(call)});
    };
}

int ManualTimers::fire(TimerKind kind)
{
    // The due calls are moved out of the list before any of them runs. A call may arm its timer
    // again, which appends to the list: doing that during the loop would invalidate the iterator,
    // and the new call could run within the same firing.
    std::vector<std::function<void()>> due;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->kind == kind) {
            due.push_back(std::move(it->call));
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& call : due)
        call();
    return static_cast<int>(due.size());
}

int ManualTimers::pending(TimerKind kind) const
{
    return static_cast<int>(
        std::count_if(entries_.begin(), entries_.end(), [kind](const Entry& entry) { return entry.kind == kind; }));
}

int ManualTimers::delay(TimerKind kind) const
{
    int found = -1;
    for (const auto& entry : entries_)
        if (entry.kind == kind)
            found = entry.ms;
    return found;
}

// ---- Gate -------------------------------------------------------------------------------------------

void Gate::wait()
{
    std::unique_lock lock(mutex_);
    // Set under the lock before waiting, so a test that sees it knows that a thread has arrived at
    // the gate.
    reached_ = true;
    changed_.notify_all();
    // Waiting releases the mutex, which lets the test's thread open the gate. A gate that is
    // already open lets the caller through at once, and it stays open for later callers.
    changed_.wait(lock, [this] { return open_; });
}

void Gate::open()
{
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
}

bool Gate::reached() const
{
    std::lock_guard lock(mutex_);
    return reached_;
}

// ---- Fake update service --------------------------------------------------------------------------

Json FakeUpdater::check(bool force, const std::function<void(const Json&)>& progress)
{
    Json answer;
    {
        std::lock_guard lock(mutex_);
        checks_.push_back(force);
        answer = answer_;
    }
    if (answer.is_null())
        // What the update folder gives when the home folder is a file.
        throw std::filesystem::filesystem_error("cannot create directories", collector::settings().home / "updates",
                                                std::make_error_code(std::errc::not_a_directory));
    progress(Json{{"status", "downloading"}, {"downloaded", 1048576}, {"total", 2097152}});
    if (gate_)
        gate_->wait();
    return answer;
}

Json FakeUpdater::apply_failed()
{
    ++failures_recorded;
    return Json{{"status", "error"}, {"code", "UPDATE_APPLY_FAILED"}};
}

std::string FakeUpdater::launch_install(const std::filesystem::path&, std::uintptr_t owner_window)
{
    // The launch and its owner window are recorded before the possible throw, so a failed launch
    // is counted too.
    ++launches;
    owner = owner_window;
    if (launch_fails)
        throw auto_update::UpdateError(auto_update::code::HELPER_START_FAILED);
    return "9.9.9";
}

void FakeUpdater::answer(Json status)
{
    std::lock_guard lock(mutex_);
    answer_ = std::move(status);
}

std::vector<bool> FakeUpdater::checks() const
{
    std::lock_guard lock(mutex_);
    return checks_;
}

// ---- The fixture ------------------------------------------------------------------------------------

void ControllerTest::SetUp()
{
    // The pages exist before the test body runs, so a test can replace one with a gated page
    // afterwards.
    pages.page("/a.xml", "<rss>행사 A</rss>", "application/rss+xml");
    pages.page("/b.html", "<html>행사 B</html>");
    pages.page("/c.xml", "<rss>행사 C</rss>", "application/rss+xml");
}

void ControllerTest::start(Options options)
{
    if (options.server.round_tasks.empty())
        options.server.round_tasks = {
            Json::array({{{"url", "https://rss.blog.naver.com/a.xml"}}, {{"url", "https://blog.naver.com/b.html"}}}),
            Json::array({{{"url", "https://rss.blog.naver.com/c.xml"}}}),
        };
    server = std::make_unique<sandbox_server::SandboxServer>(options.server);

    auto changes = pages.environment();
    auto utf8 = [](const std::filesystem::path& path) { return platform::path_to_utf8(path); };
    changes.emplace_back("XDG_CONFIG_HOME", utf8(dir / "config"));
    changes.emplace_back("ZELVANE_PROMO_SERVER", server->origin());
    changes.emplace_back("PATH", utf8(test_support::standin_folder()));
    changes.emplace_back("ZELVANE_TASK_STORE", utf8(dir / "tasks.json"));
    changes.emplace_back("USERDOMAIN", "ZELVANE");
    changes.emplace_back("USERNAME", "tester");
    changes.emplace_back("ZELVANE_TEST_MODE", options.test_mode ? std::optional<std::string>("1") : std::nullopt);
    env.emplace(changes);

    auto settings = collector::settings();
    settings.installed_build = options.installed;
    settings.here = dir / "program";
    std::filesystem::create_directories(settings.here);
    collector::replace_settings_for_tests(settings);

    if (options.paired) {
        device = server->pair_device("사무실 PC");
        collector::save_device(server->origin(), {{"id", device.id}, {"label", device.label}}, device.token);
    }

    fonts.emplace();
    root = std::make_unique<QWidget>();
    root->resize(1040, 678);
    root->show();

    app_gui::AppSeams seams;
    if (!options.real_timers)
        seams.after = timers.seam();
    seams.ask = [this](const QString& title, const QString& question) {
        questions.push_back(title + QStringLiteral(": ") + question);
        if (answers.empty())
            return false;
        bool answer = answers.front();
        answers.pop_front();
        return answer;
    };
    seams.open_url = [this](const QUrl& address) {
        opened.push_back(address);
        return shell_opens;
    };
    if (options.updater)
        seams.make_updater = [this] { return std::static_pointer_cast<app_gui::Updater>(updater); };
    else
        seams.make_updater = []() -> std::shared_ptr<app_gui::Updater> {
            throw auto_update::UpdateError(auto_update::code::CHANNEL_NOT_READY);
        };
    seams.destroy = [this](QWidget* window) {
        ++destroyed;
        window->hide();
    };
    app = std::make_unique<App>(root.get(), *fonts, options.arguments, std::move(seams));
}

void ControllerTest::TearDown()
{
    // Gates open before the wait below; a worker held at a closed one would use up the whole 30
    // seconds and fail the test.
    for (auto& gate : gates)
        gate.open();
    if (updater->gate())
        updater->gate()->open();
    if (app) {
        EXPECT_TRUE(app->wait_workers(30s)) << "a worker still runs";
    }
    // The controller goes first because it holds a raw pointer to the window and was given the
    // fonts by reference. Left to member order, the fonts would be destroyed before it.
    app.reset();
    root.reset();
}

bool ControllerTest::pump(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    // Unlike settling, this does not wait for workers to end, so it suits states in the middle of
    // a run, such as one held at a gate.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        timers.fire(TimerKind::poll);
        QCoreApplication::processEvents();
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
}

void ControllerTest::settle()
{
    // Handling a message can start another worker, so one pass is not enough. The loop ends after
    // a round that handled nothing and left no worker running; the zero wait only asks. Call this
    // with gates open, or the first wait times out.
    for (int round = 0; round < 500; ++round) {
        ASSERT_TRUE(app->wait_workers(30s)) << "a worker does not end";
        auto before = app->handled();
        timers.fire(TimerKind::poll);
        QCoreApplication::processEvents();
        if (app->handled() == before && app->wait_workers(0ms))
            return;
    }
    FAIL() << "the messages do not run dry";
}

void ControllerTest::tick(int count)
{
    for (int i = 0; i < count; ++i) {
        // Exactly one tick must be pending each time, which proves that the controller arms the
        // next one after every tick.
        ASSERT_EQ(timers.fire(TimerKind::tick), 1);
        settle();
    }
}

std::set<QString> ControllerTest::colours_in_log() const
{
    std::set<QString> colours;
    for (QTextBlock block = app->controls().logbox->document()->begin(); block.isValid(); block = block.next())
        for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment)
            if (fragment.fragment().isValid() && !fragment.fragment().text().trimmed().isEmpty())
                colours.insert(fragment.fragment().charFormat().foreground().color().name());
    return colours;
}

std::string ControllerTest::logbox() const
{
    return app ? text(app->controls().logbox->toPlainText()) : std::string();
}

std::string ControllerTest::logfile() const
{
    return test_support::read_file(collector::settings().log_path);
}

int ControllerTest::count_in_log(const std::string& needle) const
{
    std::string all = logbox();
    int count = 0;
    // The search resumes behind each match, so matches that overlap are not counted twice.
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size()))
        ++count;
    return count;
}

std::vector<std::string> ControllerTest::conn_texts()
{
    std::vector<std::string> texts;
    for (auto* label : c().conn_box->findChildren<QLabel*>())
        if (!label->isHidden())
            texts.push_back(text(label->text()));
    return texts;
}

std::vector<sandbox_server::RecordedRequest> ControllerTest::requests_to(const std::string& path) const
{
    std::vector<sandbox_server::RecordedRequest> found;
    for (auto& request : server->requests())
        if (request.path == path)
            found.push_back(request);
    return found;
}

Gate& ControllerTest::gated_page(const std::string& path)
{
    // The handler keeps a reference to this gate. Appending to a deque leaves references to
    // earlier elements valid, so further gates can be added.
    Gate& gate = gates.emplace_back();
    pages.get(path, [&gate](const httplib::Request&, httplib::Response& response) {
        gate.wait();
        response.set_content("<rss>늦은 글</rss>", "application/rss+xml");
    });
    return gate;
}

} // namespace controller_test
