// The benchmark of the hot paths: for each, our time beside the limit the machine sets (one
// encode, a plain copy, a plain write + rename, zlib alone) on generated inputs of several sizes,
// and the growth from one size to the next. Run by scripts/bench.sh on a Release build; never
// part of ctest, and nothing here reaches beyond loopback.
//
//     bench              every section
//     bench fit|encode|save|run|pack|memory    one section

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "collector/api.hpp"
#include "collector/base64.hpp"
#include "collector/http.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "collector/json_p.hpp"
#include "collector/packing.hpp"
#include "collector/page_fetch.hpp"
#include "collector/text.hpp"
#include "operator_state/operator_state.hpp"
#include "oracle/oracle.hpp"
#include "platform/platform.hpp"
#include "support/page_server.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"

namespace {

using collector::Json;
using Clock = std::chrono::steady_clock;

// Input sizes are given in MiB, while the columns headed MB divide by 1e6: 63 MiB prints as about
// 66 MB.
constexpr double MiB = 1048576.0;

// The least time of `runs` runs of `work`, in milliseconds; `prepare` runs untimed before each.
double best_ms(int runs, const std::function<void()>& work, const std::function<void()>& prepare = {})
{
    // Larger than any real time, so the first run replaces it; with runs at 0 it would be returned
    // as it is.
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        if (prepare)
            prepare();
        // The clock starts after prepare, so copying an input for the next run does not count
        // towards the result.
        auto start = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

// Takes a copy because it sorts. The list must not be empty. Of an odd count it returns the
// middle, index 3 of 7; of an even count, the upper of the two middle values.
double median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The ratio to the previous row, to be read against the ratio of the sizes: when the input
// doubles, "x 2.00" is linear and "x 4.00" quadratic. The first row has no predecessor, which
// callers mark with 0, and gets a dash.
std::string growth(double now, double before)
{
    if (before <= 0)
        return "     -";
    char text[32];
    std::snprintf(text, sizeof text, "x%5.2f", now / before);
    return text;
}

// Base64 text of random bytes: what a packed page is.
std::string base64_text(std::mt19937_64& random, std::size_t length)
{
    // Three bytes become four characters, so the length is rounded down to a multiple of four:
    // 40001 gives 30000 bytes and 40000 characters.
    std::string bytes(length / 4 * 3, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return collector::base64_encode(bytes);
}

// An upload body of `pages` results: read pages of 40..245 KB of base64 (142 KB on average, as a
// 400-page run of 57 MB has), every tenth a failure.
Json upload_body(int pages)
{
    // Seeded with the page count, so a given size has the same body in each run and timings can be
    // compared.
    std::mt19937_64 random(pages);
    Json results = Json::array();
    for (int i = 0; i < pages; ++i) {
        std::string url = "https://blog.naver.com/someone/" + std::to_string(220000000000 + i);
        // Of 100 pages, those with i = 9, 19, ... 99 fail, which makes 10. Their status is 404,
        // which keeps them apart from the pages that dropped_pages counts.
        if (i % 10 == 9) {
            results.push_back({{"url", url}, {"status", 404}, {"error", "HTTP 404"}});
            continue;
        }
        std::size_t length = std::uniform_int_distribution<std::size_t>(40000, 245000)(random);
        results.push_back({{"url", url}, {"status", 200}, {"gz", base64_text(random, length)}});
    }
    return Json{{"runId", "0123456789abcdef0123456789abcdef"}, {"round", 4}, {"results", results}};
}

// A page given up to fit the cap is recognised by an error together with status 0. The generated
// failures also have an error, but their 404 keeps them out of the count.
std::size_t dropped_pages(const Json& body)
{
    std::size_t dropped = 0;
    for (const auto& result : body["results"])
        dropped += result.contains("error") && result["status"] == 0;
    return dropped;
}

void bench_fit()
{
    std::printf("\n== fit_upload: the body fitted to %zu bytes; limit: one encode of the body\n",
                collector::UPLOAD_CAP);
    std::printf("%6s %9s %8s %10s %10s %9s %8s %12s\n", "pages", "body MB", "dropped", "encode ms", "fit ms", "encodes",
                "growth", "before ms");
    double previous = 0;
    for (int pages : {100, 200, 400, 800}) {
        const Json body = upload_body(pages);
        // The yardstick for the fit: the "encodes" column is fit time divided by this, so 2.00
        // would mean that fitting costs as much as writing the body out twice.
        double encode = best_ms(3, [&] { (void)collector::encode(body); });
        Json copy;
        // fit_upload changes its argument, so each run gets a fresh, untimed copy; a second run on
        // a fitted body would have little left to do. After the last run, copy still holds a
        // fitted body, from which the dropped pages are counted.
        double fit = best_ms(
            3, [&] { (void)collector::fit_upload(copy); }, [&] { copy = body; });
        std::string before = "-";
        // The earlier algorithm is timed once, and for 100 and 200 pages only; larger rows show a
        // dash.
        if (pages <= 200) {
            Json old = body;
            char text[32];
            std::snprintf(text, sizeof text, "%.0f", best_ms(1, [&] { (void)oracle::fit_upload(old); }));
            before = text;
        }
        std::printf("%6d %9.1f %8zu %10.1f %10.1f %9.2f %8s %12s\n", pages,
                    static_cast<double>(collector::json_text_size(body, collector::JsonForm::compact)) / 1e6,
                    dropped_pages(copy), encode, fit, fit / encode, growth(fit, previous).c_str(), before.c_str());
        previous = fit;
    }
}

void bench_encode()
{
    std::printf("\n== JSON writer: the 400-page upload body; limit: a plain copy of the same bytes (a fresh string)\n");
    const Json body = upload_body(400);
    const std::string text = collector::encode(body);
    const double mb = static_cast<double>(text.size()) / 1e6;
    double copy = best_ms(5, [&] {
        std::string copied(text);
        (void)copied;
    });
    auto row = [&](const char* name, double ms) {
        std::printf("%-34s %8.1f ms %8.0f MB/s %6.1fx copy\n", name, ms, mb / ms * 1000, ms / copy);
    };
    std::string warm(text.size(), '\0');
    double warm_copy = best_ms(5, [&] { warm.assign(text); });
    row("plain copy", copy);
    row("encode (compact)", best_ms(5, [&] { (void)collector::encode(body); }));
    std::printf("  into memory already in use, where page faults do not count:\n");
    row("plain copy into a reused buffer", warm_copy);
    row("encode into a reused buffer", best_ms(5, [&] {
            warm.clear();
            collector::append_json_text(warm, body, collector::JsonForm::compact);
        }));
    row("escaped measure (count only)",
        best_ms(5, [&] { (void)collector::json_text_size(body, collector::JsonForm::escaped_flat); }));
    row("file form text", best_ms(5, [&] { (void)collector::json_text(body, collector::JsonForm::file); }));
    row("before: encode (compact)", best_ms(2, [&] { (void)oracle::json_text(body, collector::JsonForm::compact); }));
    row("before: escaped measure",
        best_ms(2, [&] { (void)oracle::json_text(body, collector::JsonForm::escaped_flat).size(); }));
}

// A cache of read pages whose file form is about `size` bytes.
Json cache_of(std::size_t size)
{
    // Adds pages until the estimated total reaches size; the last one is cut to what remains. For
    // 4 MiB, 4194304 bytes, 29 full pages of 142000 + 150 make 4122350, and a 30th of 71956
    // characters ends the loop.
    std::mt19937_64 random(size);
    Json cache = Json::object();
    std::size_t total = 0;
    for (int i = 0; total < size; ++i) {
        std::string url = "https://blog.naver.com/someone/" + std::to_string(220000000000 + i);
        // The loop condition keeps size - total above zero, so the unsigned subtraction cannot
        // wrap. The extra 4 guarantees at least one base64 group, since base64_text rounds down
        // and could otherwise return nothing.
        std::string gz = base64_text(random, std::min<std::size_t>(142000, size - total + 4));
        // The 150 is an estimate for the address, the keys and the punctuation of an entry. The
        // length is read here because the next statement moves the string away.
        total += gz.size() + 150;
        cache[url] = {{"url", url}, {"status", 200}, {"gz", std::move(gz)}};
    }
    return cache;
}

// The same bytes written plainly: without flushes (`durable` false: an ofstream and rename(2)), or
// with the flushes a save makes (the file, then the folder through replace_file).
void raw_write(const std::filesystem::path& path, const std::string& bytes, bool durable)
{
    auto temporary = path;
    temporary += ".raw.tmp";
    if (durable) {
        {
            platform::DurableFile file(temporary);
            file.write(bytes);
            file.commit();
        }
        platform::replace_file(temporary, path);
        return;
    }
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::filesystem::rename(temporary, path);
}

void bench_save()
{
    std::printf("\n== checkpoint save: the whole cache, flushed; beside it the same bytes written plainly without "
                "and with the flushes (medians)\n");
    std::printf("%9s %9s %9s %11s %11s %7s %8s %11s\n", "cache MiB", "file MB", "save ms", "no-flush ms", "flushed ms",
                "ratio", "growth", "before ms");
    test_support::TempHome home;
    const Json device = {{"deviceId", "dev-1"}};
    const Json state = {{"run_id", "r-1"}, {"round", 3}, {"fetched", 120}};
    const std::string body = R"({"startId":"0123456789abcdef0123456789abcdef","summary":true})";
    double previous = 0;
    for (double size : {0.01, 0.1, 4.0, 16.0, 63.0}) {
        const Json cache = cache_of(static_cast<std::size_t>(size * MiB));
        operator_state::Checkpoint checkpoint(device);
        checkpoint.save(body, state, cache);
        const std::string bytes = test_support::read_file(checkpoint.path());
        // Interleaved, so that all meet the same load of the machine; the medians, since a write
        // into the page cache now and then is far quicker than the rest.
        std::vector<double> saves, plain, flushed;
        for (int i = 0; i < std::min(static_cast<int>(160 / size) + 7, 41); ++i) {
            saves.push_back(best_ms(1, [&] { checkpoint.save(body, state, cache); }));
            plain.push_back(best_ms(1, [&] { raw_write(home / "raw.json", bytes, false); }));
            flushed.push_back(best_ms(1, [&] { raw_write(home / "raw.json", bytes, true); }));
        }
        double save = median(saves);
        double before = best_ms(2, [&] { oracle::save_record(home / "old.json", "dev-1", body, state, cache); });
        std::printf("%9.2f %9.3f %9.2f %11.2f %11.2f %7.2f %8s %11.2f\n", size, static_cast<double>(bytes.size()) / 1e6,
                    save, median(plain), median(flushed), save / median(flushed), growth(save, previous).c_str(),
                    before);
        previous = save;
    }
}

// One round of `pages` pages through the checkpoint as a run makes it: a save before the start
// request, a journal line per page read, a save before the upload. The bytes written are counted
// from the files: each record as saved, the journal as it stands before the save that drops it.
void bench_run_bytes()
{
    constexpr std::size_t PAGE = 60000;
    std::printf("\n== checkpoint bytes written by one round of N pages (%zu kB of base64 a page, every tenth a "
                "failure), beside the final record\n",
                PAGE / 1000);
    std::printf("%6s %12s %12s %8s %8s %10s %12s %10s\n", "pages", "written MB", "final MB", "x final", "growth", "ms",
                "before MB", "x final");
    test_support::TempHome home;
    const Json device = {{"deviceId", "dev-1"}};
    const std::string start = R"({"startId":"0123456789abcdef0123456789abcdef","scheduleReady":true})";
    double previous = 0;
    for (int pages : {16, 32, 100, 200, 400, 800}) {
        std::mt19937_64 random(pages);
        operator_state::Checkpoint checkpoint(device);
        Json state = {{"run_id", "r-1"}, {"round", 0}, {"fetched", 0}};
        Json cache = Json::object();
        std::uintmax_t written = 0;
        auto began = Clock::now();
        checkpoint.save(start, state, cache);
        written += std::filesystem::file_size(checkpoint.path());
        // What a save after every page wrote: the record as it grows, computed, not written.
        double before = 0;
        std::size_t record_size = std::filesystem::file_size(checkpoint.path());
        state["round"] = 1;
        for (int i = 0; i < pages; ++i) {
            std::string url = "https://blog.naver.com/someone/" + std::to_string(220000000000 + i);
            Json result = i % 10 == 9 ? Json{{"url", url}, {"status", 404}, {"error", "HTTP 404"}}
                                      : Json{{"url", url}, {"status", 200}, {"gz", base64_text(random, PAGE)}};
            cache[url] = result;
            state["fetched"] = i + 1;
            checkpoint.record(url, result, state);
            record_size += collector::json_text_size(Json{{url, result}}, collector::JsonForm::file);
            before += static_cast<double>(record_size);
        }
        written += std::filesystem::file_size(checkpoint.journal_path());
        checkpoint.save(R"({"runId":"r-1","round":1,"results":[]})", state, cache);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        auto final_size = std::filesystem::file_size(checkpoint.path());
        written += final_size;
        double ratio = static_cast<double>(written) / static_cast<double>(final_size);
        std::printf("%6d %12.1f %12.1f %8.2f %8s %10.0f %12.1f %10.1f\n", pages, static_cast<double>(written) / 1e6,
                    static_cast<double>(final_size) / 1e6, ratio,
                    growth(static_cast<double>(written), previous).c_str(), ms, before / 1e6,
                    before / static_cast<double>(final_size));
        previous = static_cast<double>(written);
        checkpoint.clear();
    }
}

// Hangul text with spaces, line breaks and tags, as a blog page's body has.
std::string hangul_text(std::size_t size)
{
    std::mt19937_64 random(size);
    std::string text;
    // One step adds at most the 19 bytes of the opening tag, so the text passes size by no more
    // than 18 and the 64 spare bytes avoid a reallocation.
    text.reserve(size + 64);
    while (text.size() < size) {
        // Three cases in twelve add markup or a space, the other nine a syllable of three UTF-8
        // bytes. The code points run from 0xAC00 in steps of 27 up to 0xD615, which stays inside
        // the Hangul syllables, ending at 0xD7A3.
        switch (random() % 12) {
        case 0:
            text += "<p class=\"se-text\">";
            break;
        case 1:
            text += "</p>\n";
            break;
        case 2:
            text += ' ';
            break;
        default:
            // One of 400 syllables.
            collector::append_utf8(text, 0xAC00 + static_cast<char32_t>(random() % 400) * 27);
        }
    }
    // The cut may fall inside a three-byte syllable, so the text goes through valid_utf8
    // afterwards. Its length can then be slightly off size, and callers that need an exact length
    // adjust it themselves.
    text.resize(size);
    return collector::valid_utf8(text);
}

std::size_t zlib_alone(std::string_view text)
{
    z_stream stream{};
    // Level 6 as in pack. Window bits of 15 + 16 ask zlib for a gzip wrapper instead of its own,
    // so both sides produce the same kind of stream.
    deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the largest output possible for this input, so a single deflate call with
    // Z_FINISH can complete the stream and no loop is needed.
    std::unique_ptr<char[]> out(new char[deflateBound(&stream, static_cast<uLong>(text.size()))]);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.get());
    stream.avail_out = static_cast<uInt>(deflateBound(&stream, static_cast<uLong>(text.size())));
    deflate(&stream, Z_FINISH);
    // Read before deflateEnd, which ends the use of the stream.
    std::size_t size = stream.total_out;
    deflateEnd(&stream);
    return size;
}

void bench_pack()
{
    std::printf("\n== pack: gzip level 6 and base64; limit: zlib alone on the same text (medians)\n");
    std::printf("%9s %9s %9s %7s %8s\n", "text MiB", "pack ms", "zlib ms", "ratio", "growth");
    double previous = 0;
    for (double size : {1.0, 4.0, 8.0}) {
        const std::string text = hangul_text(static_cast<std::size_t>(size * MiB) - 8);
        // Interleaved medians, as for the saves.
        std::vector<double> packs, zlibs;
        for (int i = 0; i < 5; ++i) {
            packs.push_back(best_ms(1, [&] { (void)collector::pack(text); }));
            zlibs.push_back(best_ms(1, [&] { (void)zlib_alone(text); }));
        }
        // pack also does the base64 step, so the part of the ratio above 1 is what it adds to
        // compression.
        double pack = median(packs);
        double zlib = median(zlibs);
        std::printf("%9.0f %9.1f %9.1f %7.3f %8s\n", size, pack, zlib, pack / zlib, growth(pack, previous).c_str());
        previous = pack;
    }
}

// The two markers are used on both sides: the parent builds them into the page and the child asks
// for the cut between them. They must stay identical, or the cut is not found.
constexpr std::string_view START = "<div class=\"se-main-container\">";
constexpr std::string_view END = "<!-- //se-main-container -->";

// The high-water mark of this process's resident memory, in KiB (VmHWM; ru_maxrss would carry
// a parent's peak over an exec).
long peak_kib()
{
    // Reads Linux's /proc. The 6 skips "VmHWM:", and stol passes over the spaces and stops at the
    // unit, so "VmHWM:   20480 kB" gives 20480. Where the line is missing the result is -1.
    auto status = collector::read_file_capped("/proc/self/status", 1 << 20).value_or("");
    auto at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// The child's side: one fetch of the 16 MiB page through the real page path.
int page_child()
{
    // Taken before the client exists, so the difference from the final peak covers creating the
    // client as well as the fetch.
    long before = peak_kib();
    collector::HttpClient client = collector::naver_opener();
    Json task = {{"url", "https://blog.naver.com/someone/big"}, {"cut", {START, END}}};
    Json result = collector::fetch_task(client, task);
    // The parent parses this line with the same four fields in the same order, so the two formats
    // must change together. The second peak is read after the fetch has finished.
    std::printf("status=%d gz=%zu before_kib=%ld peak_kib=%ld\n", result.value("status", -1),
                result.contains("gz") ? result["gz"].get_ref<const std::string&>().size() : 0, before, peak_kib());
    return 0;
}

// Runs the fetch in a child process because a high-water mark does not fall again: in this process
// it would include the generated page and whatever earlier sections used. The child reaches the
// local page server through the environment passed to it.
void bench_memory(const std::filesystem::path& self)
{
    std::printf("\n== page path memory: one page of exactly %zu bytes (READ_CAP), its cut just under RAW_CAP\n",
                collector::READ_CAP);
    // Leaves the cut, markers included, about 64 bytes below RAW_CAP, so it is nearly the largest
    // that fits and the small length change from valid_utf8 does not push it over.
    std::string cut_text = hangul_text(collector::RAW_CAP - START.size() - END.size() - 64);
    std::string page = "<html><body>";
    page += START;
    page += cut_text;
    page += END;
    // The 14 is the length of the two closing tags added below.
    std::string rest = hangul_text(collector::READ_CAP - page.size() - 14);
    page += rest;
    page += "</body></html>";
    // Pads or trims the last few bytes, since hangul_text may miss its length slightly; the page
    // is then exactly READ_CAP long.
    page.resize(collector::READ_CAP, ' ');
    test_support::PageServer pages;
    pages.page("/someone/big", std::move(page));
    platform::ChildOptions options;
    options.env = pages.environment();
    auto child = platform::Child::start(self, {"memory-child"}, options);
    auto result = child.wait_for(std::chrono::seconds(120));
    // No result means that the time ran out. The child is killed so that it does not outlive the
    // benchmark.
    if (!result) {
        child.kill();
        std::printf("the child did not end within 120 s\n");
        return;
    }
    long before = 0, peak = 0;
    int status = 0;
    std::size_t gz = 0;
    // Fewer than four fields means that the child ended before printing its figures, so its output
    // and error text are shown instead.
    if (std::sscanf(result->out.c_str(), "status=%d gz=%zu before_kib=%ld peak_kib=%ld", &status, &gz, &before,
                    &peak) != 4) {
        std::printf("no figures from the child: %s %s\n", result->out.c_str(), result->err.c_str());
        return;
    }
    // Figures arrive in KiB: 40960 would print as 40.0 MiB, the goal. The goal is for the reader
    // to compare; missing it does not change the exit code.
    std::printf("status %d, gz %.1f MB; peak resident %.1f MiB (%.1f MiB before the fetch; goal <= 40 MiB)\n", status,
                static_cast<double>(gz) / 1e6, static_cast<double>(peak) / 1024, static_cast<double>(before) / 1024);
}

} // namespace

int main(int argc, char** argv)
{
    std::string section = argc > 1 ? argv[1] : "all";
    if (section == "memory-child")
        return page_child();
    auto self = std::filesystem::absolute(argv[0]);
    auto wanted = [&](const char* name) { return section == "all" || section == name; };
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (wanted("fit"))
        bench_fit();
    if (wanted("encode"))
        bench_encode();
    if (wanted("save"))
        bench_save();
    if (wanted("run"))
        bench_run_bytes();
    if (wanted("pack"))
        bench_pack();
    if (wanted("memory"))
        bench_memory(self);
    return 0;
}
