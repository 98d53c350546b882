// The version check in each outcome, the hand-off to the update helper, and the closing rules.

#include "collector/json_file.hpp"
#include "collector/settings.hpp"
#include "controller_fixture.hpp"

namespace controller_test {
namespace {

// The tests here move one controller forward by hand: the updater's answer is set first, a press
// or a fired timer starts the check, and settle() comes before the outcome is read. Delays are
// asserted and then fired, not waited out. A check leaves its outcome in the progress line and the
// tip, and a ready one may also set the hand_off timer, whose firing launches the helper. Closing
// is followed through app->closing() and the destroyed count, which differ while work is still
// ending.
const std::string FAILED = "업데이트 확인에 실패했습니다. 잠시 뒤 다시 눌러 주세요.";

TEST_F(ControllerTest, AForcedCheckShowsItsProgressAndFlashesItsOutcome)
{
    start({.installed = true});
    settle();
    EXPECT_EQ(text(tip_text()), app_gui::VERSION_HINT);

    struct Case
    {
        const char* status;
        std::string detail;
    };
    // The first check holds at a gate while its download progress shows.
    updater->gate().emplace();
    bool first = true;
    // "error" and "busy" expect the same sentence; "current" and "not_published" each have their
    // own.
    for (const Case& each :
         {Case{"current", "업데이트 내용이 없습니다."}, Case{"not_published", "업데이트 배포가 준비되지 않았습니다."},
          Case{"error", FAILED}, Case{"busy", FAILED}}) {
        SCOPED_TRACE(each.status);
        updater->answer({{"status", each.status}});
        c().chips->update->click();
        // Read before settle(), so the press itself must claim the work and change the button's
        // label, not the check's later result.
        EXPECT_EQ(app->work(), "update");
        EXPECT_EQ(text(c().main_btn->text()), "처리 중…");
        if (first) {
            first = false;
            EXPECT_EQ(text(c().progress_line->text()), "새 버전 확인 중…");
            ASSERT_TRUE(pump([&] { return text(c().progress_line->text()) == "내려받는 중 · 1.0/2.0 MB"; }));
            // 1.0 of 2.0 MB is one half, which the bar gives as 500: it counts in thousandths.
            EXPECT_EQ(c().progress_bar->value(), 500);
            updater->gate()->open();
        }
        settle();
        EXPECT_EQ(text(c().progress_line->text()), each.detail);
        EXPECT_EQ(text(tip_text()), each.detail);
        EXPECT_TRUE(tip_shown());
        EXPECT_EQ(timers.delay(TimerKind::flash), 3000);
        // One timer per round: a flash left over from the round before would make this count 2.
        EXPECT_EQ(timers.fire(TimerKind::flash), 1);
        EXPECT_FALSE(tip_shown());
        // The end of the flash hides the tip but keeps its text, so the last outcome can still be
        // read there.
        EXPECT_EQ(text(tip_text()), each.detail);
    }
    EXPECT_EQ(updater->checks(), (std::vector<bool>{true, true, true, true})) << "a press forces the check";
}

TEST_F(ControllerTest, TheAutomaticCheckFindingTheCurrentVersionIsSilent)
{
    start({.installed = true});
    settle();
    ASSERT_EQ(timers.fire(TimerKind::start_check), 1);
    settle();
    // false marks a check that was not forced, against the true that each press of the chip gives.
    EXPECT_EQ(updater->checks(), std::vector<bool>{false});
    EXPECT_EQ(text(c().progress_line->text()), "업데이트 내용이 없습니다.");
    EXPECT_EQ(text(tip_text()), "업데이트 내용이 없습니다.");
    EXPECT_FALSE(tip_shown());
    // With no flash pending, the tip was not merely hidden early: no flash was set up for this
    // outcome.
    EXPECT_EQ(timers.pending(TimerKind::flash), 0);
}

TEST_F(ControllerTest, AFailingUpdateCheckIsToldInKoreanNotInTheLibrarysWords)
{
    start({.installed = true});
    settle();
    updater->answer(nullptr);
    timers.fire(TimerKind::start_check);
    settle();
    EXPECT_FALSE(app->work());
    EXPECT_EQ(logbox().find("filesystem error"), std::string::npos) << logbox();
    EXPECT_EQ(logfile().find("filesystem error"), std::string::npos) << logfile();
    // Either Korean sentence passes, so the test does not fix which of the two this failure is
    // told with.
    EXPECT_TRUE(log_has("기록 폴더에 쓸 수 없습니다") || log_has("파일을 다루지 못했습니다")) << logbox();
}

TEST_F(ControllerTest, AReadyUpdateIsHandedOverAndTheWindowCloses)
{
    start({.installed = true});
    settle();
    updater->answer({{"status", "ready"}});
    timers.fire(TimerKind::start_check);
    settle();
    EXPECT_EQ(text(c().progress_line->text()), "새 버전을 확인했습니다. 업데이트 창을 여는 중…");
    EXPECT_TRUE(tip_shown()) << "only a silent current answer goes without a flash";
    // The finished check only schedules the hand-off; launches stays 0 until this timer fires.
    EXPECT_EQ(timers.delay(TimerKind::hand_off), 100);
    EXPECT_EQ(updater->launches, 0);

    timers.fire(TimerKind::hand_off);
    // The hand-off runs on a worker: the GUI thread does not wait for the helper.
    EXPECT_EQ(app->work(), "update");
    EXPECT_FALSE(c().main_btn->isEnabled());
    settle();
    EXPECT_EQ(updater->launches, 1);
    EXPECT_NE(updater->owner, 0u);
    EXPECT_TRUE(app->closing());
    EXPECT_EQ(destroyed, 1);
}

TEST_F(ControllerTest, AFailedHandOffIsRecordedAndTheWindowStays)
{
    start({.installed = true});
    settle();
    updater->answer({{"status", "ready"}});
    updater->launch_fails = true;
    c().chips->update->click();
    settle();
    // Ends the flash of the "ready" outcome first, so that the tip seen below can only come from
    // the failed hand-off.
    timers.fire(TimerKind::flash);
    timers.fire(TimerKind::hand_off);
    settle();
    EXPECT_EQ(updater->launches, 1);
    EXPECT_EQ(updater->failures_recorded, 1);
    EXPECT_EQ(destroyed, 0);
    EXPECT_FALSE(app->closing());
    EXPECT_TRUE(tip_shown());
    const std::string failed = "업데이트 창을 열지 못했습니다. 기존 버전으로 계속 사용합니다.";
    EXPECT_EQ(text(tip_text()), failed);
    EXPECT_TRUE(c().main_btn->isEnabled());
    // The line keeps the failure after the flash, and the log says why.
    timers.fire(TimerKind::flash);
    EXPECT_EQ(text(c().progress_line->text()), failed);
    EXPECT_TRUE(log_has("업데이트 창을 열지 못했습니다 — HELPER_START_FAILED")) << logbox();
    EXPECT_NE(logfile().find("업데이트 넘기기 실패 "), std::string::npos);

    // The stored failure, as the next start's check gives it back, is no failed check.
    updater->answer({{"status", "error"}, {"code", "UPDATE_APPLY_FAILED"}});
    // The status is "error" as in the forced-check test, but the code UPDATE_APPLY_FAILED selects
    // the hand-off's sentence instead of FAILED.
    c().chips->update->click();
    settle();
    EXPECT_EQ(text(c().progress_line->text()), failed);
}

TEST_F(ControllerTest, AWorkStartedBeforeTheHandOffKeepsTheWindow)
{
    start({.installed = true, .paired = true});
    settle();
    updater->answer({{"status", "ready"}});
    timers.fire(TimerKind::start_check);
    settle();
    c().main_btn->click();
    ASSERT_EQ(app->work(), "run");
    // The timer set by the ready answer is still pending when the run starts. On firing it must
    // look at the current work and leave the helper unlaunched, or the window would close under
    // the run.
    timers.fire(TimerKind::hand_off);
    EXPECT_EQ(updater->launches, 0);
    settle();
    EXPECT_EQ(destroyed, 0);
}

TEST_F(ControllerTest, AReadyUpdateOfADevelopmentRunIsNotHandedOver)
{
    // Started without .installed, the one difference that keeps the same "ready" answer from
    // setting the hand_off timer.
    start();
    settle();
    updater->answer({{"status", "ready"}});
    c().chips->update->click();
    settle();
    EXPECT_EQ(timers.pending(TimerKind::hand_off), 0);
}

TEST_F(ControllerTest, WithoutAnUpdateServiceTheChipSaysSo)
{
    start({.installed = true, .updater = false});
    settle();
    const std::string missing = "업데이트 연결이 준비되지 않았습니다.";
    EXPECT_EQ(text(tip_text()), missing);
    c().chips->update->click();
    // No work starts, so the tip can be checked at once without settle().
    EXPECT_FALSE(app->work());
    EXPECT_TRUE(tip_shown());
    EXPECT_EQ(text(tip_text()), missing);
    timers.fire(TimerKind::flash);
    EXPECT_EQ(text(tip_text()), missing);
}

TEST_F(ControllerTest, ClosingDuringARunAsksThenStopsItAndClosesWhenItEnds)
{
    start({.paired = true});
    // Holds the run at this page, so that both close attempts below meet a run that is still
    // going.
    Gate& page = gated_page("/b.html");
    settle();
    c().main_btn->click();
    ASSERT_TRUE(pump([&] { return page.reached(); }));

    // No answer is queued yet, and the question then counts as refused: the window stays and the
    // run can still be stopped.
    root->close();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(text(questions[0]), "닫기: 수집 중입니다. 멈추고 닫을까요?\n\n매일 오전 9시 예약 수집은 이 창과 상관없이 "
                                  "그대로 돕니다.");
    EXPECT_FALSE(app->closing());
    EXPECT_TRUE(root->isVisible());
    EXPECT_TRUE(c().stop_btn->isEnabled());

    answers.push_back(true);
    root->close();
    EXPECT_TRUE(app->closing());
    EXPECT_TRUE(root->isVisible()) << "the window waits for the run";
    EXPECT_TRUE(log_has("멈추고 닫는 중입니다…"));
    EXPECT_FALSE(c().main_btn->isEnabled());
    EXPECT_FALSE(c().stop_btn->isEnabled());
    EXPECT_FALSE(c().btn_unpair->isEnabled());
    EXPECT_FALSE(c().btn_report->isEnabled());
    // The upper bound on the wait, 30 seconds; here the run ends before it and the timer is not
    // fired.
    EXPECT_EQ(timers.delay(TimerKind::close_limit), 30000);
    EXPECT_EQ(destroyed, 0);

    page.open();
    settle();
    EXPECT_EQ(destroyed, 1);
    ASSERT_EQ(server->runs().size(), 1u);
    EXPECT_NE(server->runs()[0].outcome, "done") << "the run was stopped";
    EXPECT_EQ(collector::read_json(collector::settings().last_path).value("status", ""), "stopped");
}

TEST_F(ControllerTest, ClosingWhilePairingPreventsTheFirstRun)
{
    sandbox_server::Options server_options;
    server_options.code = "80417263";
    // The 300 ms delay keeps the pairing under way while the window is closed, so the question
    // speaks of connecting, not of collecting.
    server_options.rules.push_back({"/agent/v1/pair", {}, {.delay = std::chrono::milliseconds(300)}});
    start({.server = server_options});
    settle();
    c().code_entry->setText(QStringLiteral("80417263"));
    c().main_btn->click();
    answers.push_back(true);
    root->close();
    ASSERT_EQ(questions.size(), 1u);
    // rfind with position 0 compares only the start of the question; the text after it is left
    // open.
    EXPECT_EQ(text(questions[0]).rfind("닫기: 연결 중입니다. 멈추고 닫을까요?", 0), 0u);
    settle();
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(server->runs().empty());
    EXPECT_EQ(count_in_log("첫 수집을 바로 시작합니다."), 0) << "the first run was never announced";
}

TEST_F(ControllerTest, ClosingDuringAnUpdateCheckAsksNothingAndEndsAtTheLimit)
{
    start({.installed = true});
    settle();
    updater->gate().emplace();
    c().chips->update->click();
    root->close();
    EXPECT_TRUE(questions.empty());
    EXPECT_TRUE(app->closing());
    EXPECT_EQ(destroyed, 0);
    // The check is still held at its gate, so the limit alone destroys the window.
    timers.fire(TimerKind::close_limit);
    EXPECT_EQ(destroyed, 1);
    // Lets the held check end after the window has gone. Its late result must not destroy the
    // window a second time or schedule a hand-off.
    updater->gate()->open();
    settle();
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(timers.pending(TimerKind::hand_off), 0);
}

TEST_F(ControllerTest, ClosingWhenIdleClosesAtOnce)
{
    start();
    settle();
    root->close();
    EXPECT_TRUE(questions.empty());
    EXPECT_EQ(destroyed, 1);
    // A poll that is already pending may still fire after the close; what matters is that it does
    // not set the next one.
    timers.fire(TimerKind::poll);
    EXPECT_EQ(timers.pending(TimerKind::poll), 0) << "polling stops";
}

} // namespace
} // namespace controller_test
