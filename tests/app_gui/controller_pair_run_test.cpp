// Pairing by code, a collection run with its progress and stop, runs that fail or lose the
// connection, and what the server's presence reply shows.

#include <QScrollBar>

#include "collector/json_file.hpp"
#include "collector/notice.hpp"
#include "collector/run_lock.hpp"
#include "collector/settings.hpp"
#include "controller_fixture.hpp"
#include "support/secret_scan.hpp"

namespace controller_test {
namespace {

// Shown by the form's own check, before any request is made.
const std::string CODE_ERROR = "연결 코드는 숫자 8자리입니다. 사이트에서 만든 코드를 그대로 넣어 주세요.";
// Shown after the server has turned down a code that was well formed.
const std::string REFUSED = "연결 코드가 맞지 않거나 이미 쓰였습니다. 사이트에서 새 코드를 만들어 주세요.";

TEST_F(ControllerTest, AWrongCodeThenTheRightOnePairsAndTheFirstRunStartsByItself)
{
    sandbox_server::Options server_options;
    server_options.code = "80417263";
    start({.server = server_options});
    settle();
    EXPECT_EQ(text(c().main_btn->text()), "연결하기");
    EXPECT_EQ(text(chip()), "● 연결 필요");
    ASSERT_NE(c().code_entry, nullptr);

    c().code_entry->setText("1111-2222");
    QTest::keyClick(c().code_entry, Qt::Key_Return);
    EXPECT_EQ(app->work(), "pair");
    EXPECT_EQ(text(c().main_btn->text()), "연결 중…");
    EXPECT_FALSE(c().main_btn->isEnabled());
    EXPECT_EQ(text(chip()), "● 연결 중");
    settle();
    EXPECT_EQ(text(c().conn_err->text()), REFUSED);
    EXPECT_FALSE(c().conn_err->isHidden());
    EXPECT_TRUE(log_has("연결 실패 — " + REFUSED));
    EXPECT_EQ(text(chip()), "● 연결 필요");
    EXPECT_TRUE(c().main_btn->isEnabled());

    c().code_entry->setText("8041 7263");
    c().main_btn->click();
    ASSERT_TRUE(pump([&] { return app->work() == "run"; }));
    EXPECT_TRUE(app->paired());
    EXPECT_EQ(c().code_entry, nullptr);
    ASSERT_NE(c().btn_unpair, nullptr);
    EXPECT_TRUE(log_has("연결됐습니다 — "));
    EXPECT_TRUE(log_has(" · 수집 주체 크롤링 PC"));
    EXPECT_TRUE(log_has("첫 수집을 바로 시작합니다."));
    settle();

    EXPECT_EQ(text(chip()), "● 정상");
    EXPECT_EQ(text(c().main_btn->text()), "지금 수집");
    EXPECT_EQ(text(c().progress_line->text()).rfind("끝 · 라운드 2 · 주소 3곳 · ", 0), 0u)
        << text(c().progress_line->text());
    EXPECT_EQ(c().progress_bar->value(), c().progress_bar->maximum());
    EXPECT_EQ(text(c().conn_mode->text()), "크롤링 PC가 매일 수집합니다.");
    ASSERT_EQ(server->runs().size(), 1u);
    EXPECT_EQ(server->runs()[0].outcome, "done");

    // Neither code nor token is shown or written anywhere.
    ASSERT_EQ(server->devices().size(), 1u);
    for (const auto& [token, code] : {std::pair{server->devices()[0].token, std::string("80417263")},
                                      std::pair{std::string(), std::string("11112222")}}) {
        test_support::SecretScan scan(token, code);
        scan.text("the log box", logbox());
        scan.text("the tooltip", text(tip_text()));
        scan.home(home.path());
        EXPECT_EQ(scan.findings(), std::vector<std::string>{});
    }
}

TEST_F(ControllerTest, ACodeOfEightDigitsInTwoGroupsIsTakenAndSevenAreRefused)
{
    start();
    settle();
    struct Case
    {
        const char* typed;
        bool taken;
    };
    for (const Case& each :
         {Case{"1234 5678", true}, Case{"1234-5678", true}, Case{" 12 34 56 78 ", true},
          Case{"０３６９ １５１７", true}, Case{"1234567", false}, Case{"1234-567a", false}, Case{"", false}}) {
        SCOPED_TRACE(each.typed);
        c().code_entry->setText(QString::fromUtf8(each.typed));
        c().main_btn->setFocus();
        QTest::keyClick(c().main_btn, Qt::Key_Return);
        EXPECT_EQ(app->work().has_value(), each.taken);
        if (each.taken) {
            EXPECT_TRUE(c().conn_err->isHidden());
            settle();
            EXPECT_EQ(text(c().conn_err->text()), REFUSED);
        } else {
            EXPECT_EQ(text(c().conn_err->text()), CODE_ERROR);
            EXPECT_FALSE(c().conn_err->isHidden());
        }
    }
    auto pairs = requests_to("/agent/v1/pair");
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_NE(pairs[3].body.find(R"("code":"03691517")"), std::string::npos) << "full-width digits go out as ASCII";
}

TEST_F(ControllerTest, AfterAFailedPairingTheEntryHasTheFocusWithItsCodeSelected)
{
    sandbox_server::Options server_options;
    server_options.code = "80417263";
    start({.server = server_options});
    settle();
    for (const char* wrong : {"1111-2222", "12345"}) {
        SCOPED_TRACE(wrong);
        c().code_entry->setFocus();
        QTest::keyClicks(c().code_entry, QString::fromUtf8(wrong));
        QTest::keyClick(c().code_entry, Qt::Key_Return);
        if (app->work()) {
            EXPECT_EQ(root->focusWidget(), c().code_entry) << "the entry keeps the focus while its code is tried";
        }
        settle();
        EXPECT_FALSE(c().conn_err->isHidden());
        EXPECT_EQ(root->focusWidget(), c().code_entry);
        EXPECT_EQ(c().code_entry->selectedText(), QString::fromUtf8(wrong));
        EXPECT_FALSE(c().code_entry->isReadOnly());
    }

    // The right code typed at once replaces the selected one; Enter pairs, and the column shows
    // card 1 from its top even when it was scrolled.
    // A short column (a resized window would also rebuild the header's picture).
    c().left->setFixedHeight(200);
    QCoreApplication::processEvents();
    c().left_bar->flush();
    c().left->verticalScrollBar()->setValue(c().left->verticalScrollBar()->maximum());
    ASSERT_GT(c().left->verticalScrollBar()->value(), 0) << "the column is scrolled";
    QTest::keyClicks(root->focusWidget(), QStringLiteral("80417263"));
    QTest::keyClick(root->focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(pump([&] { return app->work() == "run"; }));
    EXPECT_TRUE(app->paired());
    EXPECT_EQ(c().left->verticalScrollBar()->value(), 0);
    settle();
}

TEST_F(ControllerTest, APairingThatCannotStoreItsRecordEndsAsAFailureWithTheConsoleSentence)
{
    sandbox_server::Options server_options;
    server_options.code = "80417263";
    start({.server = server_options});
    settle();
    // The home folder is a file: the record has no place to go.
    std::filesystem::remove_all(home.path());
    test_support::write_file(home.path(), "not a folder");

    c().code_entry->setText("80417263");
    c().main_btn->click();
    settle();
    EXPECT_FALSE(app->paired());
    std::string shown = text(c().conn_err->text());
    EXPECT_EQ(shown.rfind("기록 폴더에 쓸 수 없습니다: ", 0), 0u) << shown;
    EXPECT_EQ(shown.find("filesystem"), std::string::npos) << shown;
    EXPECT_EQ(text(chip()), "● 연결 필요");
    EXPECT_EQ(text(c().main_btn->text()), "연결하기");
    EXPECT_TRUE(log_has("연결 실패 — 기록 폴더에 쓸 수 없습니다"));
    EXPECT_FALSE(log_has("프로그램 오류"));
    EXPECT_EQ(root->focusWidget(), c().code_entry);
}

TEST_F(ControllerTest, ARunShowsItsProgressAndAStopPressedTwiceIsLoggedOnce)
{
    start({.paired = true});
    Gate& page = gated_page("/b.html");
    settle();
    EXPECT_EQ(text(c().main_btn->text()), "지금 수집");
    EXPECT_FALSE(c().stop_btn->isEnabled());

    c().main_btn->click();
    c().main_btn->click();
    EXPECT_EQ(app->work(), "run");
    EXPECT_EQ(text(c().main_btn->text()), "수집 중…");
    EXPECT_FALSE(c().main_btn->isEnabled());
    EXPECT_TRUE(c().stop_btn->isEnabled());
    EXPECT_TRUE(c().stop_btn->styleSheet().endsWith(QStringLiteral("{ color: %1; }").arg(vornak::TEXT)));
    EXPECT_EQ(text(chip()), "● 수집 중");
    EXPECT_EQ(text(c().progress_line->text()), "시작하는 중…");
    EXPECT_FALSE(c().btn_unpair->isEnabled());

    ASSERT_TRUE(
        pump([&] { return page.reached() && text(c().progress_line->text()).find("곳 읽음") != std::string::npos; }));
    EXPECT_EQ(text(c().progress_line->text()).rfind("1회차 · ", 0), 0u);
    EXPECT_TRUE(log_has("1회차 — 주소 2곳"));

    c().stop_btn->click();
    QTest::keyClick(c().stop_btn, Qt::Key_Return);
    c().stop_btn->click();
    EXPECT_EQ(count_in_log("멈추는 중입니다 — 읽던 주소를 마치고 서버에 알린 뒤 멈춥니다."), 1);
    EXPECT_EQ(text(c().stop_btn->text()), "멈추는 중…");
    EXPECT_FALSE(c().stop_btn->isEnabled());
    EXPECT_TRUE(c().stop_btn->styleSheet().endsWith(QStringLiteral("{ color: %1; }").arg(vornak::MUTED)));

    page.open();
    settle();
    EXPECT_FALSE(app->work());
    EXPECT_EQ(text(chip()), "● 준비됨");
    // A stop asked for reads as a stop: no "끝", no full bar, no line in the failure colour.
    EXPECT_EQ(text(c().progress_line->text()).rfind("멈춤", 0), 0u) << text(c().progress_line->text());
    EXPECT_EQ(c().progress_bar->value(), 0);
    EXPECT_EQ(colours_in_log().count(QColor(vornak::DANGER).name()), 0u);
    EXPECT_EQ(colours_in_log().count(QColor(vornak::WARN).name()), 1u);
    EXPECT_NE(text(c().last_main->text()).find("멈춤"), std::string::npos) << text(c().last_main->text());
    EXPECT_EQ(text(c().main_btn->text()), "지금 수집");
    EXPECT_TRUE(c().main_btn->isEnabled());
    EXPECT_EQ(text(c().stop_btn->text()), "멈추기");
    EXPECT_FALSE(c().stop_btn->isEnabled());
    EXPECT_EQ(server->runs().size(), 1u) << "the second press started nothing";
}

TEST_F(ControllerTest, AFailedDailyRunIsShownAtStartUntilARunIsStarted)
{
    collector::write_json(home.settings().last_path, Json{{"status", "error"},
                                                          {"ok", false},
                                                          {"message", "서버에 연결하지 못했습니다"},
                                                          {"when", "2026-03-14 09:01"},
                                                          {"seconds", 2}});
    collector::write_json(collector::notice_path(),
                          Json{{"status", "error"}, {"when", "2026-03-14 09:01"}, {"seen", false}});
    start({.paired = true});
    settle();
    EXPECT_EQ(text(c().last_main->text()), "마지막 수집  3/14(토) 09:01 · 매일 수집 실패 · 오류 · 2초");

    c().main_btn->click();
    EXPECT_EQ(collector::read_notice()["seen"], true);
    EXPECT_EQ(text(c().last_main->text()), "마지막 수집  3/14(토) 09:01 · 오류 · 2초");
    settle();
    EXPECT_EQ(collector::read_notice(), nullptr) << "the run succeeded";
}

TEST_F(ControllerTest, ARunThatFailsShowsItsStatusAndAsksTheServerAgain)
{
    sandbox_server::Options server_options;
    server_options.rules.push_back(
        {"/agent/v1/next",
         {},
         {.kind = sandbox_server::ReplyKind::status, .status = 400, .error = "요청 형식이 맞지 않습니다"}});
    start({.paired = true, .server = server_options});
    settle();
    auto hellos = requests_to("/agent/v1/hello").size();

    c().main_btn->click();
    settle();
    EXPECT_EQ(text(chip()), "● 확인 필요");
    EXPECT_TRUE(c().chips->status->styleSheet().contains(vornak::DANGER));
    EXPECT_NE(text(c().last_main->text()).find("오류"), std::string::npos) << text(c().last_main->text());
    EXPECT_FALSE(c().last_sub->isHidden());
    EXPECT_EQ(text(c().progress_line->text()).rfind("끝", 0), 0u);
    EXPECT_LT(c().progress_bar->value(), c().progress_bar->maximum());
    EXPECT_TRUE(app->paired());
    EXPECT_EQ(requests_to("/agent/v1/hello").size(), hellos + 1);
}

TEST_F(ControllerTest, ARunThatStepsAsideForAnotherReadsAsSkipped)
{
    start({.paired = true});
    settle();
    collector::RunLock other;
    ASSERT_TRUE(other.acquire());
    c().main_btn->click();
    settle();
    EXPECT_EQ(text(c().progress_line->text()), "건너뜀");
    EXPECT_EQ(c().progress_bar->value(), 0);
    EXPECT_EQ(text(chip()), "● 준비됨");
    // Its line is no success in green.
    EXPECT_EQ(colours_in_log().count(QColor(vornak::LIVE).name()), 0u) << logbox();
    EXPECT_TRUE(log_has("이번 실행은 건너뜁니다")) << logbox();
}

TEST_F(ControllerTest, ARunEndingUnpairedTurnsToTheUnpairedFormWithItsMessage)
{
    sandbox_server::Options server_options;
    // The same request now fails with 401 and the unpaired mark, which ends the pairing as well as
    // the run.
    server_options.rules.push_back(
        {"/agent/v1/next", {}, {.kind = sandbox_server::ReplyKind::status, .status = 401, .unpaired = true}});
    start({.paired = true, .server = server_options});
    settle();

    c().main_btn->click();
    settle();
    // The expected message comes from the stored result of the run, so the test does not depend on
    // its wording. It must not be empty, since every text starts with an empty one and the
    // comparison below would prove nothing.
    std::string message = collector::read_json(collector::settings().last_path).value("message", "");
    ASSERT_FALSE(message.empty());
    EXPECT_FALSE(app->paired());
    ASSERT_NE(c().code_entry, nullptr);
    EXPECT_EQ(c().btn_unpair, nullptr);
    auto texts = conn_texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0].rfind(message, 0), 0u) << texts[0];
    EXPECT_NE(texts[0].find("연결 코드"), std::string::npos) << "the note says how to pair again";
    EXPECT_EQ(text(chip()), "● 연결 필요");
    EXPECT_EQ(text(c().main_btn->text()), "연결하기");
    EXPECT_FALSE(c().btn_report->isEnabled());
}

TEST_F(ControllerTest, AServerThatDemandsANewerVersionSetsTheChip)
{
    sandbox_server::Options server_options;
    // A required version above the running one changes the chip itself, unlike a version that is
    // merely available.
    server_options.min_version = "99.0.0";
    start({.paired = true, .server = server_options});
    settle();
    EXPECT_EQ(text(chip()), "● 업데이트 필요");
    EXPECT_EQ(text(tip_text()), "새 버전(99.0.0 이상)이 필요합니다. 버전 카드를 눌러 주세요.");
}

TEST_F(ControllerTest, ANewerLatestVersionChangesOnlyTheTooltip)
{
    sandbox_server::Options server_options;
    server_options.latest_version = "99.1.0";
    start({.paired = true, .server = server_options});
    settle();
    EXPECT_EQ(text(chip()), "● 준비됨");
    EXPECT_EQ(text(tip_text()), "새 버전 99.1.0이 있습니다. 버전 카드를 눌러 주세요.");
    EXPECT_EQ(text(c().conn_mode->text()), "크롤링 PC가 매일 수집합니다.");
}

TEST_F(ControllerTest, AServerThatNoLongerKnowsThePcTurnsToTheUnpairedForm)
{
    sandbox_server::Options server_options;
    // Here the presence query at the start reports the lost pairing, with no run involved.
    server_options.rules.push_back({"/agent/v1/hello",
                                    {},
                                    {.kind = sandbox_server::ReplyKind::status,
                                     .status = 401,
                                     .error = "이 PC의 연결 코드가 만료됐습니다",
                                     .unpaired = true}});
    start({.paired = true, .server = server_options});
    settle();
    EXPECT_FALSE(app->paired());
    auto texts = conn_texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(texts[0].find("연결 코드"), std::string::npos);
    // The server's message already mentions the code, so the usual sentence about making a new one
    // is not appended.
    EXPECT_EQ(texts[0].find("사이트에서 연결 코드를 새로 만들어 넣어 주세요."), std::string::npos)
        << "a note that speaks of the code already is kept as it is";
    EXPECT_EQ(text(chip()), "● 연결 필요");
    // Unpairing by hand deletes this file. Here the controller counts as unpaired although the
    // file exists, so its presence alone does not mean paired.
    EXPECT_TRUE(std::filesystem::exists(collector::settings().device_path)) << "the record stays until a new pairing";
}

TEST_F(ControllerTest, AFailedServerQueryShowsInTheCollectRow)
{
    sandbox_server::Options server_options;
    // Status 500 carries no unpaired mark, so the pairing is kept and only the row's text and
    // colour report the failure.
    server_options.rules.push_back({"/agent/v1/hello", {}, {.kind = sandbox_server::ReplyKind::status, .status = 500}});
    start({.paired = true, .server = server_options});
    settle();
    EXPECT_TRUE(app->paired());
    EXPECT_EQ(text(c().conn_mode->text()).rfind("서버 확인 실패 — ", 0), 0u) << text(c().conn_mode->text());
    EXPECT_EQ(c().conn_mode->property("colour").toString(), vornak::DANGER);
}

} // namespace
} // namespace controller_test
