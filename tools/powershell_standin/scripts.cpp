/*
 * Recognises a fixed set of PowerShell scripts by comparing their text with templates, and takes
 * out the quoted values; nothing is interpreted as PowerShell. recognise checks the encoding and
 * the common first line, then tries the templates through match, which walks template and text
 * side by side and calls quoted_body at each placeholder. code_point serves both the quote rules
 * and the case-blind comparison. split_windows_arguments stands apart from this and cuts a command
 * line into words.
 */
#include <array>
#include <cstdint>

#include <utf8proc.h>

#include "collector/text.hpp"
#include "powershell_standin/standin.hpp"

namespace standin {

namespace {

// The scripts as the schedule code composes them; "<name>" stands for a single-quoted value. No
// script holds a "<" of its own.
constexpr std::string_view PREFIX = "[Console]::OutputEncoding = [Text.Encoding]::UTF8\n";

// Compared character for character, so one changed space here or in the code that composes the
// script makes it unknown. The quotes around a placeholder belong to the fixed text: the opening
// one ends the part before the value, and the closing one begins the part after it. The task name
// occurs twice and must agree.
constexpr std::string_view REGISTER =
    "\n"
    "$ErrorActionPreference = 'Stop'\n"
    "$a = New-ScheduledTaskAction -Execute '<program>' -Argument '<argument>' -WorkingDirectory '<folder>'\n"
    "$t = New-ScheduledTaskTrigger -Daily -At '<at>' -RandomDelay (New-TimeSpan -Minutes 3)\n"
    "$s = New-ScheduledTaskSettingsSet -StartWhenAvailable -RunOnlyIfNetworkAvailable -MultipleInstances IgnoreNew "
    "-ExecutionTimeLimit (New-TimeSpan -Minutes 45) -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries\n"
    "$p = New-ScheduledTaskPrincipal -UserId \"$env:USERDOMAIN\\$env:USERNAME\" -LogonType Interactive -RunLevel "
    "Limited\n"
    "Register-ScheduledTask -TaskName '<name>' -Action $a -Trigger $t -Settings $s -Principal $p -Description "
    "'<description>' -Force | Out-Null\n"
    "$i = Get-ScheduledTaskInfo -TaskName '<name>'\n"
    "'NEXT=' + $i.NextRunTime.ToString('yyyy-MM-dd HH:mm')\n";

// Ends without a newline, so a script with one added does not match. The first line is the same as
// in STATE; the two part at the word printed for a missing task.
constexpr std::string_view OWNER = "$t = Get-ScheduledTask -TaskName '<name>' -ErrorAction SilentlyContinue\n"
                                   "if (-not $t) { 'NONE' } else {\n"
                                   "  $e = ([string]$t.Actions[0].Execute).Trim([char]34)\n"
                                   "  if ($e -eq '<program>') { 'MINE' } else { 'OTHER=' + $e }\n"
                                   "}";

// The labels printed here are the ones state() writes in commands.cpp, in the same order.
constexpr std::string_view STATE =
    "$t = Get-ScheduledTask -TaskName '<name>' -ErrorAction SilentlyContinue\n"
    "if (-not $t) { 'NOTASK' } else {\n"
    "  $i = Get-ScheduledTaskInfo -TaskName '<name>'\n"
    "  'STATE=' + $t.State\n"
    "  'NEXT=' + $(if ($i.NextRunTime) { $i.NextRunTime.ToString('yyyy-MM-dd HH:mm') } else { '' })\n"
    "  'LAST=' + $(if ($i.LastRunTime -and $i.LastRunTime.Year -gt 2000) { $i.LastRunTime.ToString('yyyy-MM-dd "
    "HH:mm') } else { '' })\n"
    "  'RESULT=' + $i.LastTaskResult\n"
    "  'MINE=' + (([string]$t.Actions[0].Execute).Trim([char]34) -eq '<program>')\n"
    "}";

constexpr std::string_view UNREGISTER = "Unregister-ScheduledTask -TaskName '<name>' -Confirm:$false";

// One code point of valid UTF-8 at `at` (the caller checked validity), and its length.
std::pair<char32_t, std::size_t> code_point(std::string_view text, std::size_t at)
{
    utf8proc_int32_t c = 0;
    auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                   static_cast<utf8proc_ssize_t>(text.size() - at), &c);
    // Moves on by one byte when nothing can be decoded, so the loops that add this length to their
    // position still advance and come to an end.
    if (length <= 0)
        return {0xFFFD, 1};
    return {static_cast<char32_t>(c), static_cast<std::size_t>(length)};
}

// PowerShell's tokenizer takes any of these as a single quote.
bool is_single_quote(char32_t c)
{
    return c == U'\'' || c == U'\u2018' || c == U'\u2019' || c == U'\u201A' || c == U'\u201B';
}

// The body of a single-quoted string starting at `at`, a doubled quote read as one (the second);
// `at` is left on the closing quote. nullopt when the text ends first.
std::optional<std::string> quoted_body(std::string_view text, std::size_t& at)
{
    std::string body;
    while (at < text.size()) {
        auto [c, length] = code_point(text, at);
        if (is_single_quote(c)) {
            // A quote that is the last thing in the text can't be doubled, so it closes the
            // string.
            if (at + length >= text.size())
                return body;
            auto [next, next_length] = code_point(text, at + length);
            if (!is_single_quote(next))
                return body;
            // For it''s followed by a closing quote, the first quote is at 2 and its twin at 3:
            // one quote is added, reading goes on at 4, and the quote at 5 ends the body. Of two
            // different quote characters side by side, the second is the one kept.
            body.append(text.substr(at + length, next_length));
            at += length + next_length;
            continue;
        }
        body.append(text.substr(at, length));
        at += length;
    }
    return std::nullopt;
}

// The values of `text` when it is `shape` with its placeholders filled by quoted strings; a
// placeholder that occurs twice must hold the same value both times.
std::optional<std::map<std::string, std::string>> match(std::string_view shape, std::string_view text)
{
    // s is the position in the template and t the one in the text. t can't pass the end of the
    // text: it moves over parts that matched, or to a closing quote inside the text, so the substr
    // calls stay in range.
    std::map<std::string, std::string> values;
    std::size_t s = 0;
    std::size_t t = 0;
    while (true) {
        auto open = shape.find('<', s);
        // The fixed part up to the next placeholder, or the whole remainder when there is none
        // left.
        auto literal = shape.substr(s, open == std::string_view::npos ? std::string_view::npos : open - s);
        if (text.substr(t, literal.size()) != literal)
            return std::nullopt;
        t += literal.size();
        if (open == std::string_view::npos)
            break;
        auto close = shape.find('>', open);
        std::string name(shape.substr(open + 1, close - open - 1));
        s = close + 1;
        // Starts just after the opening quote and leaves t on the closing one, which the next
        // fixed part has to match. For a task named A b in UNREGISTER, t stops on the quote before
        // -Confirm.
        auto value = quoted_body(text, t);
        if (!value)
            return std::nullopt;
        // emplace keeps the first value when the name is already there, so the second can be
        // compared with it.
        auto [it, inserted] = values.emplace(name, *value);
        if (!inserted && it->second != *value)
            return std::nullopt;
    }
    // A known script with more text after it is not a match.
    if (t != text.size())
        return std::nullopt;
    return values;
}

} // namespace

std::optional<Script> recognise(std::string_view text)
{
    // Text that valid_utf8 would alter is turned away here, which gives code_point the valid input
    // it expects.
    if (collector::valid_utf8(text) != text || !text.starts_with(PREFIX))
        return std::nullopt;
    text.remove_prefix(PREFIX.size());
    // The order does not matter: the templates differ in their fixed text, so a script fits one of
    // them at most.
    const std::array<std::pair<Shape, std::string_view>, 4> shapes{{
        {Shape::register_task, REGISTER},
        {Shape::owner, OWNER},
        {Shape::state, STATE},
        {Shape::unregister, UNREGISTER},
    }};
    for (const auto& [shape, form] : shapes)
        if (auto values = match(form, text))
            return Script{shape, std::move(*values)};
    return std::nullopt;
}

// Compares code point by code point through their upper-case forms, with no regard to locale. A
// letter whose upper case is two letters, such as ß, does not equal those two.
bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    // Two positions, because equal letters may differ in length: ı takes two bytes and its upper
    // case, I, takes one.
    std::size_t i = 0;
    std::size_t k = 0;
    while (i < a.size() && k < b.size()) {
        auto [x, x_length] = code_point(a, i);
        auto [y, y_length] = code_point(b, k);
        if (x != y &&
            utf8proc_toupper(static_cast<utf8proc_int32_t>(x)) != utf8proc_toupper(static_cast<utf8proc_int32_t>(y)))
            return false;
        i += x_length;
        k += y_length;
    }
    // When one text is the beginning of the other, the longer has bytes left and the two are not
    // equal.
    return i == a.size() && k == b.size();
}

// Splits at spaces and tabs outside quotes, by the C runtime's rules for quotes and backslashes.
// Empty or blank text gives no words, and a quote left open runs to the end of the text.
std::vector<std::string> split_windows_arguments(std::string_view text)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    while (true) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        if (i == text.size())
            break;
        // The word exists before its first character is read, so a pair of quotes with nothing
        // between them yields an empty word.
        std::string word;
        bool quoted = false;
        while (i < text.size() && (quoted || (text[i] != ' ' && text[i] != '\t'))) {
            // Backslashes are counted first because their meaning depends on whether a quote
            // follows.
            std::size_t backslashes = 0;
            while (i < text.size() && text[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < text.size() && text[i] == '"') {
                // Before a quote, two backslashes make one, and an odd one left over makes the
                // quote literal. Three and a quote give one backslash and a quote; two and a quote
                // give one backslash, and the quote opens or closes quoting.
                word.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    word += '"';
                } else if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
                    // "" inside quotes is a literal quote, as the C runtime reads it.
                    word += '"';
                    ++i;
                } else {
                    // A quote that switches quoting on or off is not part of the word.
                    quoted = !quoted;
                }
                ++i;
            } else {
                // With no quote after them, backslashes stand for themselves, as in a Windows
                // path.
                word.append(backslashes, '\\');
                // Tested again because the backslashes may have run up to the end or to a
                // separator, which must not be added to the word.
                if (i < text.size() && (quoted || (text[i] != ' ' && text[i] != '\t')))
                    word += text[i++];
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

} // namespace standin
