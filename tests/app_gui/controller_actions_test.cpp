// Unpairing, the daily schedule, the report resend, the shell, and the window's timer.

#include "collector/settings.hpp"
#include "controller_fixture.hpp"
#include "operator_state/operator_state.hpp"
#include "platform/platform.hpp"

namespace controller_test {
namespace {

// The next-run row shows this text when an installed build has no scheduled task. A development
// run shows "예약 없음" in the same row instead.
const std::string SCHEDULE_OFF = "자동 수집 꺼짐 — «자동 수집 켜기»를 누르세요";

TEST_F(ControllerTest, UnpairingAsksFirstAndANoChangesNothing)
{
    start({.paired = true});
    settle();
    // No answer is queued yet, so the fixture's question seam records the question and returns no.
    // The click handler asks synchronously, which is why the result can be checked without
    // settling.
    c().btn_unpair->click();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(text(questions[0]), "연결 끊기: 이 PC의 연결을 끊을까요?\n\n서버 목록에서 이 PC가 지워지고 매일 오전 9시 "
                                  "예약도 풀립니다. 다시 쓰려면 사이트에서 연결 코드를 새로 만들어 넣어야 합니다.");
    EXPECT_FALSE(app->work());
    EXPECT_TRUE(app->paired());

    answers.push_back(true);
    // The second attempt goes through the keyboard: Return on the focused button must act as a
    // click does.
    c().btn_unpair->setFocus();
    QTest::keyClick(c().btn_unpair, Qt::Key_Return);
    // Read before settling, because settling handles the worker's result and clears the busy
    // state.
    EXPECT_EQ(app->work(), "unpair");
    EXPECT_EQ(text(c().main_btn->text()), "처리 중…");
    settle();
    EXPECT_FALSE(app->paired());
    EXPECT_TRUE(log_has("연결을 끊었습니다."));
    EXPECT_EQ(text(chip()), "● 연결 필요");
    EXPECT_NE(c().code_entry, nullptr);
    EXPECT_EQ(text(c().main_btn->text()), "연결하기");
    // Two attempts but a single request: the declined one never reached the server.
    EXPECT_EQ(requests_to("/agent/v1/forget").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(collector::settings().device_path));
}

TEST_F(ControllerTest, TheScheduleGoesOnAndOffInTheInstalledBuild)
{
    start({.installed = true, .paired = true});
    settle();
    EXPECT_EQ(text(c().task_next->text()), SCHEDULE_OFF);
    EXPECT_TRUE(c().btn_register->isEnabled());
    EXPECT_TRUE(c().btn_unregister->isEnabled());

    c().btn_register->click();
    EXPECT_EQ(app->work(), "task");
    EXPECT_FALSE(c().btn_register->isEnabled());
    settle();
    EXPECT_TRUE(log_has("자동 수집을 켰습니다 — 다음 수집 ")) << logbox();
    EXPECT_FALSE(log_has("(못 읽음)"));
    EXPECT_NE(text(c().task_next->text()), SCHEDULE_OFF);
    EXPECT_EQ(text(c().task_last->text()), "아직 예약으로 수집한 적이 없습니다");

    c().btn_unregister->click();
    EXPECT_EQ(questions.size(), 1u);
    EXPECT_FALSE(app->work()) << "no: the task stays";
    answers.push_back(true);
    c().btn_unregister->click();
    settle();
    EXPECT_TRUE(log_has("예약을 풀었")) << logbox();
    EXPECT_EQ(text(c().task_next->text()), SCHEDULE_OFF);
}

TEST_F(ControllerTest, TheScheduleButtonsStayOffInADevelopmentRun)
{
    start({.paired = true});
    settle();
    EXPECT_FALSE(c().btn_register->isEnabled());
    EXPECT_FALSE(c().btn_unregister->isEnabled());
    EXPECT_EQ(text(c().task_next->text()), "예약 없음");
}

TEST_F(ControllerTest, TheReportResendSendsAReportAndShowsTheReceipt)
{
    start({.paired = true});
    settle();
    ASSERT_TRUE(c().btn_report->isEnabled());
    c().btn_report->click();
    EXPECT_EQ(app->work(), "report");
    settle();
    // Exactly one report also shows that starting and settling had sent none before the click.
    EXPECT_EQ(server->reports().size(), 1u);
    EXPECT_EQ(text(c().monitor_label->text()), "마더 연결: 마더 수신 확인 · 대기 0건");
}

TEST_F(ControllerTest, TheShellOpensTheHomeFolderAndTheServersSite)
{
    start({.paired = true});
    settle();
    std::filesystem::remove_all(home.path() / "logs");
    c().btn_open_home->click();
    c().btn_open_site->click();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(QString::fromStdString(platform::path_to_utf8(home.path()))));
    EXPECT_TRUE(std::filesystem::is_directory(home.path()));
    EXPECT_EQ(opened[1], QUrl(QString::fromStdString(server->origin())));
    EXPECT_FALSE(app->work());
    EXPECT_FALSE(log_has("열지 못했습니다"));

    // A shell that cannot open them: a line in the box and in the activity log, not silence.
    shell_opens = false;
    c().btn_open_home->click();
    c().btn_open_site->click();
    EXPECT_TRUE(log_has("기록 폴더를 열지 못했습니다: " + platform::path_to_utf8(home.path()))) << logbox();
    EXPECT_TRUE(log_has("사이트를 열지 못했습니다: " + server->origin())) << logbox();
    EXPECT_NE(logfile().find("사이트를 열지 못했습니다"), std::string::npos);
}

TEST_F(ControllerTest, TheTenthTickQueriesAndSendsAndTheThirtiethAlsoChecksForUpdates)
{
    start({.installed = true, .paired = true});
    settle();
    EXPECT_EQ(timers.delay(TimerKind::poll), 100);
    EXPECT_EQ(timers.delay(TimerKind::tick), app_gui::TICK_MS);
    EXPECT_EQ(timers.delay(TimerKind::start_check), 1500);

    operator_state::Monitor().enqueue();
    c().task_next->setText(QStringLiteral("?"));
    tick(9);
    EXPECT_EQ(server->reports().size(), 0u);
    EXPECT_EQ(text(c().task_next->text()), "?");
    EXPECT_EQ(text(c().monitor_label->text()), "마더 연결: 전송 대기 · 대기 1건") << "every tick shows the queue";
    tick();
    EXPECT_EQ(server->reports().size(), 1u);
    EXPECT_EQ(text(c().task_next->text()), SCHEDULE_OFF);
    EXPECT_EQ(text(c().monitor_label->text()), "마더 연결: 마더 수신 확인 · 대기 0건");
    EXPECT_TRUE(updater->checks().empty());

    tick(19);
    operator_state::Monitor().enqueue();
    c().task_next->setText(QStringLiteral("?"));
    tick();
    EXPECT_EQ(server->reports().size(), 2u);
    EXPECT_EQ(text(c().task_next->text()), SCHEDULE_OFF);
    EXPECT_EQ(updater->checks(), std::vector<bool>{false}) << "one automatic check";
    EXPECT_EQ(text(c().progress_line->text()), "업데이트 내용이 없습니다.");
}

TEST_F(ControllerTest, TestModeBlocksTheAutomaticChecksAndTheTimersReportSends)
{
    start({.installed = true, .paired = true, .test_mode = true});
    settle();
    EXPECT_EQ(timers.pending(TimerKind::start_check), 0);
    operator_state::Monitor().enqueue();
    c().task_next->setText(QStringLiteral("?"));
    // Thirty ticks cover the tenth and twentieth, where a report could go out, and the thirtieth,
    // where an update check could start.
    tick(30);
    EXPECT_TRUE(updater->checks().empty());
    EXPECT_EQ(server->reports().size(), 0u);
    EXPECT_EQ(text(c().task_next->text()), SCHEDULE_OFF) << "the schedule is still queried";
}

TEST_F(ControllerTest, TheSystemsTimersDriveThePoll)
{
    start({.real_timers = true});
    // The manual timers are not connected here, so the row can change only if the event loop that
    // this wait runs drives the controller's own timers.
    EXPECT_TRUE(QTest::qWaitFor([&] { return text(c().task_next->text()) == "예약 없음"; }, 10000));
    root->close();
    // The destroy seam counts the call and hides the window; the fixture still owns the widget.
    EXPECT_EQ(destroyed, 1);
}

TEST_F(ControllerTest, ASnapshotMakesNoAutomaticCheck)
{
    start({.installed = true, .arguments = {"--shot", "x.png"}});
    settle();
    EXPECT_EQ(timers.pending(TimerKind::start_check), 0);
    // Only the start check is left out; the regular tick is armed as usual.
    EXPECT_EQ(timers.pending(TimerKind::tick), 1);
}

} // namespace
} // namespace controller_test
