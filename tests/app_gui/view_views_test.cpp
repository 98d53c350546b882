/*
 * Drives the window's view functions and compares the text and colour they leave on the controls.
 * The state comes in by two ways: the log, the last run and the notice are files under a temporary
 * home, while the schedule and the report state are handed over as Json. A test changes the input,
 * calls the function again on the same window and reads the controls back, so a later call must
 * also undo what an earlier one showed. The expected texts are whole strings, so a change of
 * wording in the view fails here.
 */
#include <gtest/gtest.h>

#include "collector/clock.hpp"
#include "collector/json_file.hpp"
#include "collector/notice.hpp"
#include "support/temp_home.hpp"
#include "support/virtual_clock.hpp"
#include "view_support.hpp"

namespace {

using app_gui::Json;
using view_test::colour_of;
using view_test::runs;

// The order of the members matters: the home is set up before the window and torn down after it,
// and c refers into the window, so it must follow it.
class Views : public ::testing::Test
{
protected:
    test_support::TempHome home;
    view_test::Window window;
    app_gui::Controls& c = window.controls;
};

TEST_F(Views, LogBoxStampsEachLineAndKeepsTheLast1500)
{
    // 2025-03-04 00:00 UTC is 09:00 in Korea; a sleep moves the clock.
    test_support::VirtualClock clock;
    // The clock is shared by the whole process, so it is put back to null below, while this local
    // object is still alive. The loop further down then stamps with the real time, which is why it
    // checks just the ends of its lines.
    collector::set_clock_for_tests(&clock);
    // 09:00:00 and 65 seconds give the 09:01:05 expected below.
    clock.advance(std::chrono::seconds(65));
    app_gui::log_to_box(c.logbox, QStringLiteral("첫 줄"), QStringLiteral("ok"));
    collector::set_clock_for_tests(nullptr);

    // A line comes back as two runs, the stamp with its trailing space and then the body, since
    // they differ in colour. The colours from runs are in upper case, so the constants are raised
    // to match.
    auto first = runs(c.logbox);
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0], std::make_pair(QStringLiteral("09:01:05 "), vornak::DATA_DIM.toUpper()));
    EXPECT_EQ(first[1].first, QStringLiteral("첫 줄"));
    EXPECT_EQ(first[1].second, vornak::LIVE.toUpper());
    EXPECT_TRUE(c.logbox->isReadOnly());

    for (int i = 2; i <= app_gui::LOG_KEEP + 1; ++i)
        app_gui::log_to_box(c.logbox, QStringLiteral("줄 %1").arg(i));
    QTextDocument* document = c.logbox->document();
    EXPECT_EQ(document->blockCount(), app_gui::LOG_KEEP);
    EXPECT_TRUE(document->firstBlock().text().endsWith(QStringLiteral(" 줄 2")));
    // No empty line after the last.
    EXPECT_TRUE(document->lastBlock().text().endsWith(QStringLiteral(" 줄 1501")));
}

TEST_F(Views, PreloadShowsStampsShortAndColoursEachBody)
{
    // Two lines share the ok tag, but the first also counts a failed place and must turn red. The
    // third has no stamp, so it is shown whole, in the muted colour, with no stamp run before it.
    test_support::write_file(home.settings().log_path, "2026-03-14 08:05:09 [ok] 수집 끝 · 실패 1곳\n"
                                                       "2026-03-14 08:06:00 [ok] 수집 끝\n"
                                                       "앞에 시각이 없는 줄\n");
    app_gui::preload_log(c.logbox, true);
    auto shown = runs(c.logbox);
    std::vector<std::pair<QString, QString>> expected = {
        {QStringLiteral("지난 기록(마지막 20줄)"), vornak::MUTED},
        {QStringLiteral("03-14 08:05 "), vornak::DATA_DIM},
        {QStringLiteral("[ok] 수집 끝 · 실패 1곳"), vornak::DANGER},
        {QStringLiteral("03-14 08:06 "), vornak::DATA_DIM},
        {QStringLiteral("[ok] 수집 끝"), vornak::LIVE},
        {QStringLiteral("앞에 시각이 없는 줄"), vornak::MUTED},
    };
    // Stops the test on a wrong count, because the loop would otherwise index past the end of
    // shown.
    ASSERT_EQ(shown.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(shown[i].first, expected[i].first) << i;
        EXPECT_EQ(shown[i].second, expected[i].second.toUpper()) << i;
    }
    EXPECT_EQ(c.logbox->document()->blockCount(), 4); // the heading and the lines, nothing after them
    // The lines of this session come after one blank line.
    app_gui::log_to_box(c.logbox, QStringLiteral("새 줄"));
    // Four blocks from the preload, one blank and one new line make six.
    EXPECT_EQ(c.logbox->document()->blockCount(), 6);
    EXPECT_TRUE(c.logbox->document()->lastBlock().previous().text().isEmpty());
    EXPECT_TRUE(c.logbox->isReadOnly());
}

TEST_F(Views, PreloadWithoutRecordsSaysSoByPairedState)
{
    // The flag tells whether the PC is paired. Unpaired adds the promise that connecting starts a
    // first collection; paired leaves the short sentence.
    app_gui::preload_log(c.logbox, false);
    EXPECT_EQ(c.logbox->toPlainText(), QStringLiteral("아직 기록이 없습니다. 연결하면 첫 수집을 바로 시작합니다."));
    c.logbox->clear();
    app_gui::preload_log(c.logbox, true);
    EXPECT_EQ(c.logbox->toPlainText(), QStringLiteral("아직 기록이 없습니다."));
    EXPECT_EQ(runs(c.logbox).front().second, vornak::MUTED.toUpper());

    // The first real line replaces the no-records line; later ones add to it.
    app_gui::log_to_box(c.logbox, QStringLiteral("첫 줄"), QStringLiteral("ok"));
    app_gui::log_to_box(c.logbox, QStringLiteral("둘째 줄"), QStringLiteral("ok"));
    QString shown = c.logbox->toPlainText();
    EXPECT_FALSE(shown.contains(QStringLiteral("아직 기록이 없습니다"))) << shown.toStdString();
    // Two lines with one break between them: the placeholder went without leaving an empty line
    // behind.
    EXPECT_EQ(shown.count(QLatin1Char('\n')), 1) << shown.toStdString();
}

TEST_F(Views, LastRunLine)
{
    const auto& path = home.settings().last_path;
    app_gui::show_last_run(c);
    EXPECT_EQ(c.last_main->text(), QStringLiteral("아직 이 PC에서 수집한 적이 없습니다."));
    EXPECT_EQ(colour_of(c.last_main), vornak::HINT);
    EXPECT_TRUE(c.last_sub->isHidden());

    // Zero seconds is a real duration and is still printed, unlike the null below. The message of
    // 500 characters is cut to 400 for the second label.
    collector::write_json(
        path,
        Json{{"status", "ok"}, {"when", "2026-03-14 08:05:09"}, {"seconds", 0}, {"message", std::string(500, 'm')}});
    app_gui::show_last_run(c);
    EXPECT_EQ(c.last_main->text(), QStringLiteral("마지막 수집  3/14(토) 08:05 · 정상 · 0초"));
    EXPECT_EQ(colour_of(c.last_main), vornak::LIVE);
    EXPECT_FALSE(c.last_sub->isHidden());
    EXPECT_EQ(c.last_sub->text(), QString(400, u'm'));

    // Missing parts drop out together with their separators: no time, and null seconds leave no
    // trailing dot. A message of blanks counts as none, so the second label, visible until now,
    // must be hidden again.
    collector::write_json(path, Json{{"status", "timeout"}, {"seconds", nullptr}, {"message", "   "}});
    app_gui::show_last_run(c);
    EXPECT_EQ(c.last_main->text(), QStringLiteral("마지막 수집  시간 초과"));
    EXPECT_EQ(colour_of(c.last_main), vornak::DANGER);
    EXPECT_TRUE(c.last_sub->isHidden());

    // A status the view has no words for is shown as written, in a neutral colour, and a fraction
    // of a second is kept.
    collector::write_json(path, Json{{"status", "weird"}, {"seconds", 12.5}});
    app_gui::show_last_run(c);
    EXPECT_EQ(c.last_main->text(), QStringLiteral("마지막 수집  weird · 12.5초"));
    EXPECT_EQ(colour_of(c.last_main), vornak::TEXT_2);

    // JSON cut off in the middle reads as if there were no record, so a half-written file brings
    // back the first message instead of an error.
    test_support::write_file(path, "{\"status\": ");
    app_gui::show_last_run(c);
    EXPECT_EQ(c.last_main->text(), QStringLiteral("아직 이 PC에서 수집한 적이 없습니다."));
}

TEST_F(Views, AnUnseenFailedDailyRunSaysSoUntilSeen)
{
    Json failed{{"status", "unpaired"}, {"when", "2026-03-14 09:01"}, {"seconds", 1}, {"message", "연결 안 됨"}};
    collector::write_json(home.settings().last_path, failed);
    // The notice carries the same status and time as the last run. That match is what lets the
    // view call this record the failed daily run and colour it red.
    collector::write_json(collector::notice_path(),
                          Json{{"status", "unpaired"}, {"when", "2026-03-14 09:01"}, {"seen", false}});
    app_gui::show_last_run(c);
    EXPECT_EQ(c.last_main->text(), QStringLiteral("마지막 수집  3/14(토) 09:01 · 매일 수집 실패 · 연결 안 됨 · 1초"));
    EXPECT_EQ(colour_of(c.last_main), vornak::DANGER);

    // A later run of another kind is shown as it is; so is the same one once seen.
    failed["when"] = "2026-03-14 10:00";
    collector::write_json(home.settings().last_path, failed);
    app_gui::show_last_run(c);
    EXPECT_EQ(c.last_main->text(), QStringLiteral("마지막 수집  3/14(토) 10:00 · 연결 안 됨 · 1초"));
    failed["when"] = "2026-03-14 09:01";
    collector::write_json(home.settings().last_path, failed);
    // The record matches the notice again here, so the seen mark is the one thing that turns the
    // line back to the plain wording and the milder colour.
    collector::mark_notice_seen();
    app_gui::show_last_run(c);
    EXPECT_EQ(c.last_main->text(), QStringLiteral("마지막 수집  3/14(토) 09:01 · 연결 안 됨 · 1초"));
    EXPECT_EQ(colour_of(c.last_main), vornak::WARN);
}

TEST_F(Views, ScheduleRows)
{
    struct Case
    {
        Json info;
        bool installed;
        const char* next;
        QString next_colour;
        const char* last;
        QString last_colour;
    };
    const Json mine = {{"exists", true}, {"state", "Ready"}, {"next", "2026-03-15 09:00:00"}, {"mine", true}};
    // Takes the Json by value, so a case edits its own copy. Calls can be nested to change several
    // keys, and mine stays as the healthy base.
    auto with = [](Json info, const char* key, Json value) {
        info[key] = std::move(value);
        return info;
    };
    // The rows also fix which fact wins. A missing task asks to be switched on in an installed
    // build but is merely absent otherwise, and a disabled task is reported as disabled even when
    // another installation owns it. Result codes are text: some have words of their own, 42 is
    // shown as it stands, and a missing code leaves its place empty.
    const Case cases[] = {
        {Json{{"error", std::string(130, 'e')}}, true, "예약을 읽지 못했습니다", vornak::DANGER, "", vornak::HINT},
        {Json{{"exists", false}}, true, "자동 수집 꺼짐 — «자동 수집 켜기»를 누르세요", vornak::WARN, "—",
         vornak::HINT},
        {Json::object(), false, "예약 없음", vornak::MUTED, "—", vornak::HINT},
        {mine, true, "3/15(일) 09:00", vornak::TEXT, "아직 예약으로 수집한 적이 없습니다", vornak::HINT},
        {with(with(mine, "mine", false), "state", "Disabled"), true,
         "예약이 꺼져 있습니다(작업 스케줄러에서 사용 안 함)", vornak::WARN, "아직 예약으로 수집한 적이 없습니다",
         vornak::HINT},
        {with(with(mine, "mine", false), "next", ""), true, "— · 다른 설치가 건 예약입니다", vornak::WARN,
         "아직 예약으로 수집한 적이 없습니다", vornak::HINT},
        {with(with(mine, "last", "2026-03-14 09:01:00"), "result", "267011"), true, "3/15(일) 09:00", vornak::TEXT,
         "3/14(토) 09:01 · 아직 실행 전", vornak::WARN},
        {with(with(mine, "last", "2026-03-14 09:01:00"), "result", "267009"), true, "3/15(일) 09:00", vornak::TEXT,
         "3/14(토) 09:01 · 실행 중", vornak::TEXT_2},
        {with(with(mine, "last", "2026-03-14 09:01:00"), "result", "0"), true, "3/15(일) 09:00", vornak::TEXT,
         "3/14(토) 09:01 · 정상", vornak::TEXT_2},
        {with(with(mine, "last", "2026-03-14 09:01:00"), "result", "42"), true, "3/15(일) 09:00", vornak::TEXT,
         "3/14(토) 09:01 · 결과 코드 42", vornak::WARN},
        {with(mine, "last", "2026-03-14 09:01:00"), true, "3/15(일) 09:00", vornak::TEXT, "3/14(토) 09:01 · 결과 코드 ",
         vornak::WARN},
    };
    // One window serves the whole table, so both labels and both colours must be set anew by each
    // call. The dumped Json names the failing row, as the loop goes on after a mismatch.
    for (const Case& k : cases) {
        app_gui::show_task(c, k.info, k.installed);
        EXPECT_EQ(c.task_next->text(), QString::fromUtf8(k.next)) << k.info.dump();
        EXPECT_EQ(colour_of(c.task_next), k.next_colour) << k.info.dump();
        // The error row is fed 130 characters and must show the first 120.
        QString last = *k.last != '\0' ? QString::fromUtf8(k.last) : QString(120, u'e'); // the error, cut
        EXPECT_EQ(c.task_last->text(), last) << k.info.dump();
        EXPECT_EQ(colour_of(c.task_last), k.last_colour) << k.info.dump();
    }
}

TEST_F(Views, ReportStateLine)
{
    EXPECT_EQ(c.monitor_label->text(), QStringLiteral("마더 연결: 확인 중"));
    app_gui::show_monitor(c, Json{{"state", "received"}, {"pending", 3}});
    EXPECT_EQ(c.monitor_label->text(), QStringLiteral("마더 연결: 마더 수신 확인 · 대기 3건"));
    // With no pending count the line says 0, and a null Json falls back to the state that asks for
    // a check.
    app_gui::show_monitor(c, Json{{"state", "pending"}});
    EXPECT_EQ(c.monitor_label->text(), QStringLiteral("마더 연결: 전송 대기 · 대기 0건"));
    app_gui::show_monitor(c, Json());
    EXPECT_EQ(c.monitor_label->text(), QStringLiteral("마더 연결: 확인 필요 · 대기 0건"));
}

} // namespace
