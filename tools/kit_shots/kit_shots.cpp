// Renders the kit's pieces offscreen to PNG files, from the kit's own code: the header with its
// chips, each button kind with the other controls, the log box in a card, and the yes/no question.
//
//   kit_shots <output folder> [fonts folder]

#include <filesystem>

#include <iostream>

#include <QApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "vornak/vornak.hpp"

namespace {

namespace fs = std::filesystem;

// Shows the widget, writes its picture and reports whether that worked; the widget stays the
// caller's to delete. Showing it and running the pending events first lets style, layout and size
// settle before the grab.
bool save(QWidget* widget, const fs::path& file)
{
    widget->show();
    QApplication::processEvents();
    QImage image = widget->grab().toImage();
    // The path goes to Qt by way of UTF-16, so folder names in any script survive. The format is
    // named outright and does not hang on the file's ending.
    if (!image.save(QString::fromStdU16String(file.u16string()), "PNG")) {
        std::cerr << "kit_shots: cannot write " << file.string() << "\n";
        return false;
    }
    return true;
}

// Makes the bare window a picture is composed on. It has no parent, so the caller must delete it.
QWidget* surface(int width, int height)
{
    auto* window = new QWidget;
    window->setObjectName("shotSurface");
    // The rule is tied to the object name; a bare background rule would spread to the kit's
    // widgets placed inside and change how they look.
    window->setStyleSheet(QStringLiteral("QWidget#shotSurface { background: %1; }").arg(vornak::BG));
    // Has Qt paint the stylesheet's background on this plain widget.
    window->setAttribute(Qt::WA_StyledBackground);
    window->resize(width, height);
    return window;
}

bool header_shot(const vornak::Fonts& fonts, const fs::path& out)
{
    QWidget* window = surface(1000, 96);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto built = vornak::header(window, QStringLiteral("프로모션 수집기"),
                                QStringLiteral("네이버 블로그의 프로모션 글을 읽어 서버로 보냅니다"), fonts);
    // The stretch takes the height left over, which keeps the header at the top.
    layout->addStretch(1);
    vornak::HeaderChips chips(built.chip_slot, fonts, QStringLiteral("1.1.0"));
    chips.set_status(QStringLiteral("● 수집 중"), vornak::LIVE);
    // Sized again now that the window is filled, so the picture is 1000 by 96 unless the layout's
    // minimum is larger.
    window->resize(1000, 96);
    // The result is kept instead of returned at once, so the window is deleted whether or not the
    // file was written.
    bool ok = save(window, out / "header.png");
    delete window;
    return ok;
}

bool controls_shot(const vornak::Fonts& fonts, const fs::path& out)
{
    QWidget* window = surface(560, 300);
    auto* column = new QVBoxLayout(window);
    column->setContentsMargins(vornak::GUTTER, 16, vornak::GUTTER, 16);
    column->setSpacing(12);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(vornak::GAP_ROW);
    // The stretch factor gives this button the width the two stop buttons leave.
    buttons->addWidget(vornak::primary_button(window, QStringLiteral("지금 수집"), {}, fonts), 1);
    auto* stop = vornak::stop_button(window, QStringLiteral("멈추기"), {}, fonts);
    buttons->addWidget(stop);
    // A stop button starts disabled, so the second one is enabled by hand and the picture shows
    // both states.
    auto* stop_on = vornak::stop_button(window, QStringLiteral("멈추기"), {}, fonts);
    stop_on->setEnabled(true);
    buttons->addWidget(stop_on);
    // The row was made without a parent; adding it hands it to the column, and it goes when the
    // window does.
    column->addLayout(buttons);

    auto* row = new QHBoxLayout;
    row->setSpacing(vornak::GAP_ROW);
    row->addWidget(vornak::ghost_button(window, QStringLiteral("폴더 열기"), {}, fonts));
    row->addWidget(vornak::ghost_button(window, QStringLiteral("보고 보내기"), {}, fonts));
    row->addWidget(vornak::entry(window, fonts));
    row->addStretch(1);
    column->addLayout(row);

    auto* segments = vornak::segmented(window, {QStringLiteral("매일 09:00"), QStringLiteral("직접")}, fonts);
    // A new segmented control has nothing chosen. The value is the label itself, so it must be
    // written exactly as in the list above.
    segments->set_value(QStringLiteral("매일 09:00"));
    column->addWidget(segments);

    auto* choices = new QHBoxLayout;
    // The group belongs to the window and is deleted with it. It makes the two radios exclude each
    // other.
    auto* group = new QButtonGroup(window);
    auto* first = vornak::radio(window, QStringLiteral("크롤링 PC"), QStringLiteral("pc"), group, fonts);
    first->setChecked(true);
    choices->addWidget(first);
    choices->addWidget(vornak::radio(window, QStringLiteral("서버"), QStringLiteral("server"), group, fonts));
    choices->addWidget(vornak::switch_(window, QStringLiteral("자동 수집"), fonts, true));
    choices->addStretch(1);
    column->addLayout(choices);

    auto* bar = vornak::progress(window);
    // A new bar stands at 0 and would show no fill.
    bar->setValue(420);
    column->addWidget(bar);
    column->addWidget(vornak::hint(window, QStringLiteral("수집은 서버가 정한 주소만 읽습니다."), fonts));
    column->addStretch(1);
    bool ok = save(window, out / "controls.png");
    delete window;
    return ok;
}

bool log_shot(const vornak::Fonts& fonts, const fs::path& out)
{
    QWidget* window = surface(560, 290);
    auto* outer = new QVBoxLayout(window);
    outer->setContentsMargins(vornak::GUTTER, 16, vornak::GUTTER, 16);
    auto* frame = vornak::card(window);
    outer->addWidget(frame);
    auto* inside = new QVBoxLayout(frame);
    inside->setContentsMargins(vornak::PAD_X, vornak::PAD_TOP, vornak::PAD_X, vornak::PAD_BOT);
    inside->setSpacing(0);
    inside->addWidget(vornak::section_header(frame, QStringLiteral("3"), QStringLiteral("활동 기록"), fonts));
    inside->addSpacing(vornak::HDR_GAP);
    auto* log = vornak::logbox(frame, fonts);
    // Plain pointers to string literals; the loop reads them as UTF-8, so this source must be
    // compiled with UTF-8 literals.
    struct Line
    {
        const char* stamp;
        const char* text;
        const char* tag;
    } lines[] = {{"09:00:02 ", "수집을 시작합니다", "plain"},
                 {"09:00:03 ", "1회차 — 주소 3곳", "data"},
                 {"09:00:09 ", "blog.naver.com/… 읽음", "dim"},
                 {"09:00:15 ", "한 주소는 응답이 너무 큼(9MB)", "warn"},
                 {"09:00:21 ", "서버 연결 실패 — 다시 시도합니다", "bad"},
                 {"09:00:40 ", "수집 완료 · 3곳 · 38초", "ok"}};
    // One log line is two inserts, because a tag colours a whole insert: the stamp under ts, then
    // the text and its newline under the row's own tag.
    for (const auto& line : lines) {
        log->insert(QString::fromUtf8(line.stamp), QStringLiteral("ts"));
        log->insert(QString::fromUtf8(line.text) + "\n", QString::fromUtf8(line.tag));
    }
    // The stretch factor gives the log the card's height that the section header and gap leave.
    inside->addWidget(log, 1);
    bool ok = save(window, out / "logbox.png");
    delete window;
    return ok;
}

} // namespace

// The dialog lives on the stack and is shown by save() without exec(), so no event loop waits for
// an answer and the program runs on.
bool question_shot(const vornak::Fonts& fonts, const fs::path& out)
{
    vornak::QuestionDialog dialog(
        nullptr, QStringLiteral("연결 끊기"),
        QStringLiteral("이 PC의 연결을 끊을까요?\n\n서버 목록에서 이 PC가 지워지고 매일 오전 9시 "
                       "예약도 풀립니다. 다시 쓰려면 사이트에서 연결 코드를 새로 만들어 "
                       "넣어야 합니다."),
        fonts);
    return save(&dialog, out / "question.png");
}

// Exit codes are 0 when the pictures are written, 1 when one could not be, and 2 when the output
// folder is not given.
int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: kit_shots <output folder> [fonts folder]\n";
        return 2;
    }
    // Must come before QApplication, which picks its platform plugin as it is built. A value
    // already set in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    fs::path out = fs::path(argv[1]);
    // The default folder is the one named fonts beside the program. applicationDirPath() needs the
    // application object, so this can't move above it.
    fs::path fonts_dir =
        argc > 2 ? fs::path(argv[2]) : fs::path(QCoreApplication::applicationDirPath().toStdU16String()) / "fonts";
    fs::create_directories(out);
    vornak::load_bundled_fonts({fonts_dir});
    vornak::Fonts fonts;
    // The first picture that fails ends the chain: those before it stay on disk and those after it
    // are not tried.
    bool ok = header_shot(fonts, out) && controls_shot(fonts, out) && log_shot(fonts, out) && question_shot(fonts, out);
    return ok ? 0 : 1;
}
