// The connection box in its two forms: paired (the device, its server, who collects, "연결 끊기")
// and unpaired (the code entry, "사이트 열기" and the error line under them).

#include <QRegularExpression>

#include "app_gui/view.hpp"
#include "app_gui/view_p.hpp"
#include "collector/pairing.hpp"

namespace app_gui {

namespace {

// Gives the field for the pairing code, owned by parent through Qt; Return runs the given primary
// action.
QLineEdit* code_entry(QWidget* parent, const vornak::Fonts& fonts, const std::function<void()>& primary)
{
    using namespace vornak;
    QLineEdit* field = entry(parent, fonts, 230, 52);
    field->setObjectName(QStringLiteral("zelvaneCodeEntry"));
    field->setFont(fonts.f_mono_lg);
    // The selector names this one object, so no other entry takes the rule. Each arg() call fills
    // the lowest numbers still open: five texts take %1 to %5, the two numbers %6 and %7, the last
    // pair %8 and %9. Moving a call shifts every later value.
    field->setStyleSheet(
        QStringLiteral("QLineEdit#zelvaneCodeEntry { background: %1; color: %2; border: 1px solid %3;"
                       " border-radius: 8px; padding: 0 10px; selection-background-color: %4;"
                       " font-family: \"%5\"; font-size: %6px; font-weight: %7; }"
                       "QLineEdit#zelvaneCodeEntry:disabled { background: %8; color: %9; border-color: %8; }")
            .arg(CARD_2, TEXT, HAIRLINE, ACCENT, fonts.f_mono_lg.family())
            .arg(fonts.f_mono_lg.pixelSize())
            .arg(fonts.f_mono_lg.weight() >= QFont::Bold ? 700 : 400)
            .arg(CARD, MUTED));
    // The sheet above sets no placeholder colour, so it goes through the palette.
    QPalette palette = field->palette();
    palette.setColor(QPalette::PlaceholderText, QColor(MUTED));
    field->setPalette(palette);
    field->setPlaceholderText(QStringLiteral("숫자 8자리"));
    // The lambda holds its own copy of primary, which may be empty, and the connection ends with
    // the field.
    QObject::connect(field, &QLineEdit::returnPressed, field, [primary] {
        if (primary)
            primary();
    });
    return field;
}

// "https://host/" gives "host/": the leading scheme and "://" go.
QString without_scheme(const QString& server)
{
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    QString text = server;
    return text.remove(scheme);
}

} // namespace

// Replaces the whole content of the box. The optional alone picks the form: a device record that
// is not a JSON object still counts as paired.
void fill_conn_box(Controls& controls, const vornak::Fonts& fonts, const std::optional<Json>& device,
                   const QString& unpaired_note, const Actions& actions)
{
    using namespace vornak;
    if (controls.conn_box == nullptr)
        return;
    // Cleared before the old widgets go, so no pointer to a deleted one remains. Each form then
    // sets only its own controls, and null tells the other functions that a control is absent.
    controls.code_entry = nullptr;
    controls.conn_err = nullptr;
    controls.btn_unpair = nullptr;
    controls.conn_mode = nullptr;
    controls.btn_conn_site = nullptr;

    // The old form leaves the tree at once and is deleted later: a handler of one of its own
    // controls may be what asked for the new form.
    auto* box = qobject_cast<QVBoxLayout*>(controls.conn_box->layout());
    // takeAt hands over the layout item but not its widget, so each is disposed of separately.
    while (QLayoutItem* item = box->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }

    // All rows live in this one widget, so the next rebuild has a single form to take out.
    auto* form = new QWidget(controls.conn_box);
    form->setObjectName(device ? QStringLiteral("zelvanePairedForm") : QStringLiteral("zelvaneUnpairedForm"));
    form->setAttribute(Qt::WA_TranslucentBackground);
    auto* rows = new QVBoxLayout(form);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    box->addWidget(form);

    if (device) {
        // Json's value() throws on anything but an object, so a malformed record becomes an empty
        // one and its rows show fallbacks.
        const Json record = device->is_object() ? *device : Json::object();
        auto member = [&record](const char* key) {
            return record.contains(key) ? json_text(record[key]).trimmed() : QString();
        };
        QGridLayout* grid = kv_grid(rows);
        QString label = member("label");
        // A label that is missing or only white space gives way to the default one.
        if (label.isEmpty())
            label = qs(collector::default_label());
        set_label(kv_row(grid, form, QStringLiteral("이 PC"), fonts), label, TEXT);
        QString server = without_scheme(member("server")) + QStringLiteral(" · ") +
                         when_text(record.value("pairedAt", Json())) + QStringLiteral(" 연결");
        set_label(kv_row(grid, form, QStringLiteral("서버"), fonts), server, TEXT_2);
        // Only a waiting text; nothing in this function asks the server.
        controls.conn_mode = kv_row(grid, form, QStringLiteral("수집"), fonts);
        set_label(controls.conn_mode, QStringLiteral("서버에 확인하는 중…"), MUTED);
        rows->addSpacing(GAP_ROW);
        controls.btn_unpair = secondary(form, QStringLiteral("연결 끊기"), actions.unpair, fonts, 110);
        rows->addWidget(controls.btn_unpair, 0, Qt::AlignLeft);
    } else {
        // The gap is added with the note, so no empty space stands without one.
        if (!unpaired_note.isEmpty()) {
            rows->addWidget(make_label(form, unpaired_note, fonts.f_hint, WARN, LEFT_W - 40));
            rows->addSpacing(GAP_ROW);
        }
        rows->addWidget(hint(form,
                             QStringLiteral("사이트 «규칙·설정 → 크롤링 PC»에서 «연결 코드 만들기»를 누르고, 나온 숫자 "
                                            "8자리를 넣은 뒤 «연결하기»를 누르세요."),
                             fonts, LEFT_W - 40));
        rows->addSpacing(GAP_ROW);
        auto* entry_row = new QHBoxLayout;
        entry_row->setContentsMargins(0, 0, 0, 0);
        entry_row->setSpacing(0);
        rows->addLayout(entry_row);
        controls.code_entry = code_entry(form, fonts, actions.primary);
        controls.btn_conn_site = secondary(form, QStringLiteral("사이트 열기"), actions.open_site, fonts, 110, 52);
        entry_row->addWidget(controls.code_entry);
        entry_row->addSpacing(8);
        entry_row->addWidget(controls.btn_conn_site);
        // Takes up the spare width, which keeps the field and the button together on the left.
        entry_row->addStretch(1);
        // The gap above the error line is its own top margin, so it goes when the line is hidden.
        controls.conn_err = make_label(form, QString(), fonts.f_hint, DANGER, LEFT_W - 40);
        controls.conn_err->setContentsMargins(0, GAP_ROW, 0, 0);
        // Stays hidden until set_conn_error gives it text.
        controls.conn_err->hide();
        rows->addWidget(controls.conn_err);
    }
    form->show();
    // The earlier order named controls that have just been removed.
    apply_tab_order(controls);
}

void set_conn_error(Controls& controls, const QString& text)
{
    // The paired form has no error line, so the call does nothing there. Empty text hides the line
    // again.
    if (controls.conn_err == nullptr)
        return;
    controls.conn_err->setText(text);
    controls.conn_err->setVisible(!text.isEmpty());
}

} // namespace app_gui
