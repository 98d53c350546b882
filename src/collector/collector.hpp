#pragma once

// The collector unit: settings and home folder, JSON state files, activity log, run lock, the
// injectable clock and random source, and the failure kinds every other unit raises.
//
// Unless an operation says otherwise it may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"

namespace collector {

// ---- Identity and fixed settings ------------------------------------------------------------------

inline constexpr std::string_view APP_ID = "ZelvanePromoCollector";
inline constexpr std::string_view APP_NAME = "Zelvane 프로모션 수집기";
inline constexpr std::string_view TASK_NAME = "ZelvanePromoCollector-Daily";
inline constexpr std::string_view RUN_AT = "09:00";
inline constexpr std::string_view APP_MUTEX = "Local\\ZelvanePromoCollector";
inline constexpr std::string_view WINDOW_MUTEX = "Local\\ZelvanePromoCollector.Window";

// Settings of the build (CMake cache variables of a release build).
extern const std::string_view DEFAULT_SERVER;
extern const std::string_view SERVER_DOMAIN;
extern const std::vector<std::string> NAVER_HOSTS;

// Size above which the activity log starts a new file.
inline constexpr std::uintmax_t LOG_CAP = 524288;

// The installed layout names its data folder in this file beside the executable; its presence is
// what tells an installed build from a development run.
inline constexpr std::string_view PACKAGE_FILE = "ZelvanePromoCollector.package.json";

// Folders and files, fixed when the program starts.
struct Settings
{
    std::filesystem::path home;        // all state, logs and downloads
    std::filesystem::path state_dir;   // home/state
    std::filesystem::path log_dir;     // home/logs
    std::filesystem::path log_path;    // home/logs/collector.log
    std::filesystem::path device_path; // home/device.json
    std::filesystem::path last_path;   // home/last-run.json
    std::filesystem::path run_lock;    // home/state/run.lock
    std::filesystem::path here;        // the program folder
    std::filesystem::path bundle;      // read-only data files
    bool installed_build = false;
};

// Where settings are read from; the default sources are the process's environment and executable.
struct SettingsSources
{
    std::function<std::optional<std::string>(std::string_view)> env;
    std::function<std::filesystem::path()> executable;
    std::function<std::filesystem::path()> user_home;
};

SettingsSources process_sources();

// Resolves every setting from the given sources. Creates nothing. Throws platform::OsError when
// neither an override, LOCALAPPDATA nor a user home folder exists, or the executable is unknown.
Settings resolve_settings(const SettingsSources& sources);

// The settings of this process, resolved from the environment on first use and then fixed.
const Settings& settings();

// Test seam: replaces the process's settings (call only while no other thread reads them).
void replace_settings_for_tests(const Settings& replacement);

// The paths derived from a home folder, with `here`, `bundle` and `installed_build` left empty.
Settings settings_for_home(const std::filesystem::path& home);

// ---- Failures ---------------------------------------------------------------------------------------

// Where a failure was raised. std::source_location needs compiler support that clang 14 (the
// fuzzing compiler here) lacks; the builtins behind it work in gcc, clang and MSVC alike.
class SourceLocation
{
public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                                            const char* function = __builtin_FUNCTION()) noexcept
    {
        return SourceLocation(file, line, function);
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr int line() const noexcept { return line_; }
    constexpr const char* function_name() const noexcept { return function_; }

private:
    constexpr SourceLocation(const char* file, int line, const char* function) noexcept
        : file_(file), line_(line), function_(function)
    {
    }
    const char* file_;
    int line_;
    const char* function_;
};

// Base of the program's own failure kinds. Records where it was raised for the diagnostic text.
class Error : public std::runtime_error
{
public:
    explicit Error(const std::string& message, SourceLocation where = SourceLocation::current());
    virtual std::string_view kind() const noexcept { return "Error"; }
    const SourceLocation& where() const noexcept { return where_; }
    // The whole message; what() ends at a NUL byte, which a quoted address may hold.
    const std::string& message() const noexcept { return message_; }

private:
    SourceLocation where_;
    std::string message_;
};

// The message of a failure: the whole of it for the program's own kinds, what() for others.
std::string message_of(const std::exception& failure);

// An unusable value: an address, a token form, an argument.
class BadValue : public Error
{
public:
    using Error::Error;
    std::string_view kind() const noexcept override { return "BadValue"; }
};

// A request, raised below the entry, to end the process: with `code` when given, else with 1
// after printing `text`.
class ExitRequest : public std::exception
{
public:
    explicit ExitRequest(int code) : code_(code) {}
    explicit ExitRequest(std::string text) : text_(std::move(text)) {}
    const std::optional<int>& code() const noexcept { return code_; }
    const std::string& text() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::optional<int> code_;
    std::string text_;
};

// The kind name of a failure: the program's own kinds by name, "FileSystemError", "OsError",
// "MemoryError", "Error" for other standard exceptions, "UnknownFailure" for anything else.
std::string failure_kind(const std::exception_ptr& failure);

// The multi-line diagnostic text of a failure: kind, message and, where known, where it arose.
std::string failure_text(const std::exception_ptr& failure);

// A text that takes exactly one line of the log: every line break (CR LF, CR, LF, VT, FF, U+001C to
// U+001E, U+0085, U+2028, U+2029) becomes " | ", every other control character (C0, DEL, C1) a space.
std::string one_line(std::string_view text);

// one_line(text), cut to its first 2000 characters.
std::string flatten(std::string_view text);

// flatten(failure_text(failure)).
std::string flattened_failure(const std::exception_ptr& failure);

// ---- Home folder checks and console failure texts -------------------------------------------------

// The home folder cannot take the program's files. what() is
// "기록 폴더에 쓸 수 없습니다: <home> (<reason>)", the reason a short Korean text.
class HomeUnwritable : public Error
{
public:
    using Error::Error;
    std::string_view kind() const noexcept override { return "HomeUnwritable"; }
};

// A short Korean text for an operating-system error (the errno or Windows code behind a file or
// process failure), so that no English system text reaches the console.
std::string error_code_text(const std::error_code& code);

// Why the home folder cannot take the program's files, or nullopt when it can: the folder and its
// parents exist or can be made, a trial file can be created and removed in it, and with
// `with_state` its "state" is a folder or can be made. Makes the folders it checks. Never raises.
std::optional<std::string> home_problem(bool with_state) noexcept;

// Raises HomeUnwritable when home_problem(with_state) finds one.
void check_home(bool with_state);

// Test seam: replaces the creation of the trial file (an empty std::function restores the real
// one); the replacement gives the error of creating `file`, or none. Call only while no other
// thread checks the home folder.
using HomeTrial = std::function<std::error_code(const std::filesystem::path& file)>;
void set_home_trial_for_tests(HomeTrial trial);

// The Korean text the console shows (after "[X] ") for a failure that ended a command: the
// program's own kinds by their message, a file-system failure under the home folder as what is
// wrong with that folder, other system failures by a Korean reason. Never raises.
std::string console_failure(const std::exception_ptr& failure) noexcept;

// ---- Text -------------------------------------------------------------------------------------------

// The text with each maximal bad part of its UTF-8 (a byte that starts no sequence, or a sequence
// cut short) replaced by one U+FFFD, as Unicode recommends.
std::string valid_utf8(std::string_view text);

// The first `count` characters (code points) of a UTF-8 text; never splits a character.
std::string first_chars(std::string_view text, std::size_t count);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// The text as UTF-16LE (what PowerShell's -EncodedCommand takes); invalid UTF-8 is replaced first.
std::string utf16le_of(std::string_view utf8);

// UTF-16LE back as UTF-8; nothing for an odd length or an unpaired surrogate.
std::optional<std::string> utf8_of_utf16le(std::string_view bytes);

// Prints a line (text and the platform's line break) to standard output in one write; invalid
// UTF-8 is replaced. Never fails.
void print_line(std::string_view text) noexcept;

// ---- JSON -------------------------------------------------------------------------------------------

using Json = nlohmann::ordered_json;

// How a JSON text is laid out.
enum class JsonForm {
    file,         // one member per line, one space per level, ": ", the platform's line breaks
    compact,      // no spaces at all: "," and ":"
    escaped_flat, // ", " and ": ", every character outside " ".."~" escaped (size measures)
};

// A whole number that no 64-bit integer holds is kept as the text it was read as: a binary value
// of this subtype, which the writer puts back verbatim and which is neither zero nor a number.
inline constexpr std::uint64_t BIG_INTEGER_SUBTYPE = 0x4E;

// The value of a big integer's text (JSON's -?[1-9][0-9]*, taken as it is).
Json big_integer(std::string_view digits);

// The digits of a big integer, or nothing for any other value.
std::optional<std::string_view> big_integer_text(const Json& value) noexcept;

// The JSON text of a value. Non-ASCII characters stand as themselves except in escaped_flat;
// integers of any size as they were read; floats take their shortest exact form ("1.0", "1e-07",
// "1e+16"), and an infinite one is null (JSON has no infinity); invalid UTF-8 is replaced. The
// text is measured first and written once into its exact size.
std::string json_text(const Json& value, JsonForm form);

// The length of json_text(value, form), counted without building the text.
std::size_t json_text_size(const Json& value, JsonForm form);

// One member of an object that is written without being built: the record of a save is made of
// values its caller already holds.
struct JsonMember
{
    std::string_view key;
    const Json& value;
};

// Nesting deeper than this makes an untrusted document unreadable.
inline constexpr int JSON_DEPTH_LIMIT = 512;

// Parses one JSON document without throwing; nullopt for malformed text (anything but white space
// after it, a NUL byte included), invalid UTF-8, a byte-order mark, or nesting deeper than
// `depth_limit`. Duplicate keys: the last value wins. A whole number that no 64-bit integer holds
// is a big integer (its digits as written); a fraction or exponent past a double's range is infinity.
std::optional<Json> parse_json(std::string_view text, int depth_limit = JSON_DEPTH_LIMIT);

// Files larger than this are not read as state files; each kind of file may set a lower cap.
inline constexpr std::uintmax_t STATE_FILE_CAP = 128ull * 1024 * 1024;
// Caps of the small state files: a device record is a few hundred bytes, a last-run record holds
// at most what one server reply (API_SUCCESS_CAP) carried, written with escapes.
inline constexpr std::uintmax_t DEVICE_FILE_CAP = 1048576;
inline constexpr std::uintmax_t LAST_RUN_FILE_CAP = 64ull * 1024 * 1024;

// The whole content of a file, or nothing when it cannot be opened or read or holds more than
// `cap` bytes. The size is that of what the open file gives, never of an earlier look at the path,
// which may be replaced in between; no more than `cap` + one chunk is ever held.
std::optional<std::string> read_file_capped(const std::filesystem::path& path, std::uintmax_t cap);

// The byte-order mark some Windows tools put before UTF-8 text.
inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// The JSON value stored in a file, whatever its type, or `fallback` when the file cannot be read,
// holds more than `cap` bytes or does not parse. Never raises and logs nothing.
Json read_json(const std::filesystem::path& path, const Json& fallback = nullptr,
               std::uintmax_t cap = STATE_FILE_CAP) noexcept;

// Stores the value in JsonForm::file through "<name>.<pid>.tmp" beside the target and one atomic
// rename; creates missing folders. Raises std::filesystem::filesystem_error; the temporary file is
// left behind on failure.
void write_json(const std::filesystem::path& path, const Json& value);

// write_json of the object of these members, streamed into the temporary file in one pass that
// also measures the object's escaped_flat text: when that is longer than `escaped_cap`, the
// temporary file is removed, the target keeps its content and the result is false.
bool write_json_object(const std::filesystem::path& path, std::span<const JsonMember> members,
                       std::size_t escaped_cap = SIZE_MAX);

// ---- Activity log -----------------------------------------------------------------------------------

// Appends "<local time> <one_line(text)>" to the activity log, rotating it first when it has grown
// past LOG_CAP. Never fails: a line that cannot be written is lost.
void logline(std::string_view text) noexcept;

// ---- Run lock ---------------------------------------------------------------------------------------

// The marker of a collection in progress: byte 0 of RUN_LOCK, locked without waiting. One object
// belongs to one thread.
class RunLock
{
public:
    // True when this object now holds the lock; false at once when anyone else holds it.
    // Raises std::filesystem::filesystem_error when the folder or the file cannot be made.
    bool acquire();

    // Gives the lock back; harmless when not held. Never raises.
    void release() noexcept;

    bool held() const noexcept { return lock_.held(); }

private:
    platform::ByteLock lock_;
};

// ---- Addresses ------------------------------------------------------------------------------------

// An address split into its parts; `host` is lower-cased, empty when absent.
struct SplitAddress
{
    std::string scheme; // lower-cased; empty when the address has none
    bool has_authority = false;
    std::string authority;
    std::string path;
    std::string query;
    std::string fragment;
    std::string host;
    std::optional<long> port;
};

// Splits an address by the program's own rules, which are stricter than a URL library's. Gives
// nullopt for anything that is not text or breaks a rule (forbidden characters, unbalanced or
// invalid brackets, authority characters that NFKC turns into delimiters, a bad port).
std::optional<SplitAddress> _split(const Json& url);
std::optional<SplitAddress> _split(std::string_view url);
inline std::optional<SplitAddress> _split(const std::string& url)
{
    return _split(std::string_view(url));
}
inline std::optional<SplitAddress> _split(const char* url)
{
    return _split(std::string_view(url));
}

// True when the address may be read from the blog service: https, one of NAVER_HOSTS exactly,
// port absent or 443, no user information.
bool naver_ok(const Json& url);
bool naver_ok(std::string_view url);
inline bool naver_ok(const std::string& url)
{
    return naver_ok(std::string_view(url));
}
inline bool naver_ok(const char* url)
{
    return naver_ok(std::string_view(url));
}

// The normalised server origin ("scheme://authority", lower-cased); raises BadValue
// "쓸 수 없는 서버 주소입니다: <url>" for anything but https under SERVER_DOMAIN or http to loopback.
std::string check_server(const Json& url);
std::string check_server(std::string_view url);
inline std::string check_server(const std::string& url)
{
    return check_server(std::string_view(url));
}
inline std::string check_server(const char* url)
{
    return check_server(std::string_view(url));
}

// check_server of ZELVANE_PROMO_SERVER when set and not empty, else of DEFAULT_SERVER.
std::string server_url();

// True for the characters of Python's str.isspace(): Unicode White_Space plus U+001C..U+001F.
bool is_white_space(char32_t c) noexcept;

// The text without white space at either end.
std::string strip_white_space(std::string_view text);

// ---- HTTP -------------------------------------------------------------------------------------------

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of that name (ASCII case-insensitive), or nullopt.
std::optional<std::string> header_value(const HttpHeaders& headers, std::string_view name);

struct HttpRequest
{
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;
};

struct HttpResponse
{
    int status = 0;
    std::string status_text;
    HttpHeaders headers;
    std::string body;       // at most the cap that applied
    bool truncated = false; // more bytes came than the cap allowed; they were dropped unread
    std::string url;        // the address that gave this response
};

// A final response with a status other than 2xx. Carries the response (body read to its cap).
class HttpError : public Error
{
public:
    explicit HttpError(HttpResponse response, SourceLocation where = SourceLocation::current());
    std::string_view kind() const noexcept override { return "HTTPError"; }
    int status() const noexcept { return response_.status; }
    const HttpResponse& response() const noexcept { return response_; }

private:
    HttpResponse response_;
};

// A failure below HTTP: no connection, no TLS, no answer in time, a broken transfer.
class ConnectionError : public Error
{
public:
    enum class Cause {
        timeout,
        unresolved,
        certificate,
        tls,
        refused,
        dropped,
        other,
    };
    ConnectionError(Cause cause, const std::string& message, std::string tls_code = {},
                    SourceLocation where = SourceLocation::current());
    std::string_view kind() const noexcept override { return "URLError"; }
    Cause cause() const noexcept { return cause_; }
    const std::string& tls_code() const noexcept { return tls_code_; }

private:
    Cause cause_;
    std::string tls_code_;
};

// A blog redirection to an address that naver_ok refuses. Never retried.
class Refused : public Error
{
public:
    using Error::Error;
    std::string_view kind() const noexcept override { return "Refused"; }
};

// Consulted for every redirection the client meets, with the absolute, percent-encoded target.
class RedirectPolicy
{
public:
    virtual ~RedirectPolicy() = default;
    // The follow-up request, nullopt to stop (the redirect then stands as the final response),
    // or a failure.
    virtual std::optional<HttpRequest> redirect_request(const HttpRequest& request, HttpResponse& response,
                                                        const std::string& target) = 0;
};

// Blog pages: follows only to addresses naver_ok accepts; raises Refused for any other.
class _NaverRedirect final : public RedirectPolicy
{
public:
    std::optional<HttpRequest> redirect_request(const HttpRequest& request, HttpResponse& response,
                                                const std::string& target) override;
};

// The server: never follows.
class _NoRedirect final : public RedirectPolicy
{
public:
    std::optional<HttpRequest> redirect_request(const HttpRequest& request, HttpResponse& response,
                                                const std::string& target) override;
};

// How much of a body is kept, by the kind of final response.
struct BodyCaps
{
    std::size_t success = SIZE_MAX;
    std::size_t failure = SIZE_MAX;
};

// TLS settings of a client: the system's trust store (POSIX: OpenSSL's default locations, which
// honour SSL_CERT_FILE and SSL_CERT_DIR), host names checked, strict X.509 conformance off.
struct TlsContext
{
    bool x509_strict = false;
};
TlsContext tls_context();

// An HTTP(S) client over the platform's exchange that follows no redirection by itself: each 301, 302, 303, 307
// and 308 with a Location (or URI) header goes through the policy, within 5 distinct targets and
// 4 visits of one. Keeps no cookies, reuses no connection, honours the environment's proxies.
// One object belongs to one thread.
class HttpClient
{
public:
    HttpClient(std::unique_ptr<RedirectPolicy> policy, TlsContext tls);

    // Sends the request; `limit` bounds the connection and every single wait for data, `overall`
    // (when given) the whole exchange, redirections included; both on the program's clock. Gives
    // the 2xx response; raises HttpError for any other final status, ConnectionError below HTTP
    // (a limit passed: timeout), Refused from the policy.
    HttpResponse open(HttpRequest request, std::chrono::milliseconds limit, BodyCaps caps = {},
                      std::optional<std::chrono::milliseconds> overall = std::nullopt);

private:
    std::unique_ptr<RedirectPolicy> policy_;
    TlsContext tls_;
};

HttpClient naver_opener();
HttpClient api_opener();

// A URI reference resolved against an absolute base by the generic syntax's rules (dot segments
// removed, the scheme lower-cased, an empty path of a network address made "/"); nullopt when
// the base has no scheme or an http, https or ftp result has no usable host and port.
std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference);

// Redirection statuses that the client hands to its policy.
bool is_redirect_status(int status) noexcept;

// ---- Server API ---------------------------------------------------------------------------------

// A failed exchange with the server; `what()` is the Korean message shown to users.
class ApiError : public Error
{
public:
    ApiError(const std::string& message, int status, bool transient, SourceLocation where = SourceLocation::current());
    std::string_view kind() const noexcept override { return "ApiError"; }
    int status() const noexcept { return status_; }
    bool transient() const noexcept { return transient_; }

private:
    int status_;
    bool transient_;
};

// The server does not know this PC or its credential is unusable: pair again.
class Unpaired : public ApiError
{
public:
    using ApiError::ApiError;
    std::string_view kind() const noexcept override { return "Unpaired"; }
};

// Statuses after which the same request may succeed later.
bool is_transient_status(int status) noexcept;

inline constexpr std::size_t API_SUCCESS_CAP = 8388608;
inline constexpr std::size_t API_ERROR_CAP = 65536;

// Compact UTF-8 JSON bytes of a value.
std::string encode(const Json& value);

// The JSON object the bytes hold (invalid UTF-8 replaced first), or nullopt.
std::optional<Json> _as_dict(std::string_view bytes);

// A short Korean text for a failure, for messages, log lines and task results.
std::string reason(const std::exception_ptr& failure);

// "ZelvanePromoCollector/<VERSION>"
std::string UA_API();

// One client bound to one server. Belongs to the thread that built it.
class Api
{
public:
    // Raises the BadValue of check_server when the origin is not allowed.
    Api(std::string_view server, std::optional<std::string> token = std::nullopt);

    const std::string& server() const noexcept { return server_; }

    // POSTs a JSON object (or bytes already made by encode) and gives the reply's object. Raises
    // ApiError or Unpaired and nothing else. Blocks for up to `limit`, per wait and as a whole.
    Json post(std::string_view path, const Json& body, std::chrono::milliseconds limit = std::chrono::seconds(60));
    Json post_bytes(std::string_view path, std::string body,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));

private:
    std::string server_;
    std::optional<std::string> token_;
    HttpClient client_;
};

// ---- Device credential --------------------------------------------------------------------------

// True for a value that is present and not null, false, zero, empty text, an empty array or an
// empty object.
bool is_set(const Json& value) noexcept;

// 40 to 64 of [A-Za-z0-9_-], whole.
bool TOKEN_RE(std::string_view token) noexcept;

// Seals or unseals bytes under the user's account with the program's entropy. Raises
// platform::OsError "윈도우 DPAPI 실패".
std::string _crypt(std::string_view bytes, bool seal);

// The device record of device.json (an object with a text `token` and a set `deviceId`), or
// nullopt. Never raises; never unseals.
std::optional<Json> load_device() noexcept;

// What device.json holds, read through DEVICE_FILE_CAP: no file; a damaged one (unreadable, a
// folder, too large, not JSON, or JSON that is no record), with a short Korean `problem`; or a
// valid record. Reading never changes the file. Never raises; never unseals.
struct DeviceFile
{
    enum class State {
        absent,
        damaged,
        valid,
    };
    State state = State::absent;
    std::optional<Json> record; // the record, when valid
    std::string problem;        // what is wrong, when damaged
};
DeviceFile read_device() noexcept;

// Moves a damaged device.json aside, beside it, as "device-damaged-<yyyyMMdd-HHmmss>.json" (with
// "-2", "-3"... when that name is taken) and gives the new path. Raises
// std::filesystem::filesystem_error.
std::filesystem::path set_damaged_device_aside();

// The unsealed token of a record; raises on bad base64, a failed unseal or a token of the wrong
// form (BadValue "연결 정보 형식이 이상합니다").
std::string device_token(const Json& record);

// Seals the token and writes device.json (server, deviceId, label, token, pairedAt). Raises
// BadValue for a token of the wrong form, platform::OsError when sealing fails, and
// std::filesystem::filesystem_error when writing fails; the old file survives either.
void save_device(const std::string& server, const Json& device, const std::string& token);

// The Api for a record's server (DEFAULT_SERVER when empty) and token; raises Unpaired
// "이 PC의 연결 정보를 읽지 못했습니다. 다시 연결해 주세요." for any problem.
Api _api_for(const Json& record);

// Standard base64 with padding; decode is strict (alphabet, padding, no white space).
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// ---- Pairing, presence and unpairing ----------------------------------------------------------

// COMPUTERNAME trimmed and cut to 40 characters, else "크롤링 PC".
std::string default_label();

// Storing the record failed after the server had paired the device; the server was told to
// forget it again. what() is the Korean sentence for the user.
class DeviceNotStored : public Error
{
public:
    using Error::Error;
    std::string_view kind() const noexcept override { return "DeviceNotStored"; }
};

// Pairs this PC with the code as typed (white space and "-" removed, eight Unicode digits) and an
// optional label. Gives {device, server, collector, pending} and `kept`, the new path of a damaged
// device.json that was set aside. Checks the home folder (check_home with state) before any
// request. Raises ApiError (the code or the reply is unusable, or the exchange failed), the
// BadValue of server_url, HomeUnwritable, and DeviceNotStored when the record could not be
// stored after a successful pairing. Never logs the code or the token.
Json pair(const Json& code, const std::optional<std::string>& label = std::nullopt);

// Tells the record's server to forget it: {ok: true} or {ok: false, error}. Never raises.
Json _forget(const Json& record) noexcept;

// Forgets the device on its server, deletes device.json and, in the installed build, removes the
// daily task: {ok, error?, task?, taskFailed?, kept?}. Checks the home folder (check_home without
// state) before any request; a damaged device.json is set aside (`kept`, its new path) since it
// names no device to forget; PowerShell that cannot be started gives `taskFailed` true and its
// message as `task`. Raises HomeUnwritable, and file-system errors when device.json cannot be
// deleted or set aside.
Json unpair();

// The presence reply of the server; raises Unpaired "아직 연결되지 않았습니다." without a record.
Json hello(std::chrono::milliseconds limit = std::chrono::seconds(20));

// ---- Page fetch and upload packing -------------------------------------------------------------

inline constexpr std::string_view UA_NAVER =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/129.0 Safari/537.36";
inline constexpr std::chrono::seconds FETCH_TIMEOUT{25};
inline constexpr std::size_t READ_CAP = 16777216;
inline constexpr std::size_t RAW_CAP = 8388608;
inline constexpr std::size_t UPLOAD_CAP = 20971520;

// A size limit of a page, a cut text or an upload; what() is the reason for the task result.
class TooBig : public Error
{
public:
    using Error::Error;
    std::string_view kind() const noexcept override { return "TooBig"; }
};

// How fetch_task pauses between its two attempts (the clock's sleep unless a test gives another).
using PauseFunction = std::function<void(std::chrono::steady_clock::duration)>;

// Reads one task's page (at most two attempts, 0.8 s apart) and gives its task result: {url,
// status 200, gz} or {url, status, error}. Never raises for anything about the page.
Json fetch_task(HttpClient& client, const Json& task, const PauseFunction& pause = {});

// The part of a page between the task's two markers, both included; the whole page without a
// valid cut; empty without the start marker.
std::string shape(std::string_view text, const Json& cut);

// UTF-8 of the text, gzip level 6 as one member, base64. Raises TooBig "응답이 너무 큼(<size>MB)"
// above RAW_CAP.
std::string pack(std::string_view text);

// Inflates a gzip- or zlib-wrapped deflate stream (told apart by its header) to at most `cap` + 1
// bytes. A stream that ends early or has trailing data gives what was decoded; nullopt when the
// bytes are not such a stream.
std::optional<std::string> bounded_inflate(std::string_view data, std::size_t cap);

// Encodes the upload body, dropping the longest read pages (the last of equals first) until it fits
// UPLOAD_CAP; changes only elements of body["results"].
std::string fit_upload(Json& body);

// ---- Collection run -------------------------------------------------------------------------------

inline constexpr std::chrono::seconds RUN_LIMIT{2400};
inline constexpr std::chrono::seconds NEXT_TIMEOUT{150};
inline constexpr std::chrono::seconds BACKOFF[] = {std::chrono::seconds(5), std::chrono::seconds(10),
                                                   std::chrono::seconds(20), std::chrono::seconds(40),
                                                   std::chrono::seconds(60)};

// The checkpoint of a run, attached in the installed build (operator_state implements it). Used
// only by the thread that runs the collection.
class RunCheckpoint
{
public:
    struct Resumed
    {
        std::string body; // the exact bytes to send
        Json state;       // as stored; the run validates it
    };

    virtual ~RunCheckpoint() = default;
    // Local run id (32 lower-case hex digits) and start time (UTC ISO 8601 with milliseconds).
    virtual const std::string& run_id() const = 0;
    virtual const std::string& started() const = 0;
    // The cache of results restored at creation: address -> task result.
    virtual Json cache() const = 0;
    virtual std::optional<Resumed> resume() = 0;
    // Raises std::filesystem::filesystem_error ("CHECKPOINT_TOO_LARGE" among others).
    virtual void save(const std::string& body, const Json& state, const Json& cache) = 0;
    virtual void clear() = 0;
};

// The report queue of a run, attached in the installed build. Never raises.
class RunReports
{
public:
    virtual ~RunReports() = default;
    virtual void phase(const std::string& run_id, const std::string& started, std::string_view kind) noexcept = 0;
    virtual void finished(const std::string& run_id, const std::string& started, const Json& result) noexcept = 0;
    virtual void flush(int limit) noexcept = 0;
};

// What a run of the installed build gets for a device record.
struct RunContext
{
    std::unique_ptr<RunCheckpoint> checkpoint;
    std::unique_ptr<RunReports> reports;
};

// Attached at start by the program entry: how a run of the installed build makes its context.
// Without it a run has no checkpoint and no reports.
using RunContextFactory = std::function<RunContext(const Json& device_record)>;
void attach_run_context(RunContextFactory factory);

// A thread-safe stop request that another thread may set at any time.
class StopRequest
{
public:
    // The window's stop: the run tells the server that it ends here.
    void request() noexcept { requested_.store(true); }
    // The process is being ended (Ctrl+C, SIGTERM): the run ends as stopped all the same, but a run
    // with a checkpoint leaves the server's run open and keeps the checkpoint, so that the next run
    // goes on with it.
    void request_resumable() noexcept
    {
        resumable_.store(true);
        requested_.store(true);
    }
    bool requested() const noexcept { return requested_.load(); }
    bool resumable() const noexcept { return resumable_.load(); }

private:
    std::atomic<bool> requested_{false};
    std::atomic<bool> resumable_{false};
};

// Kinds: "start", "round", "fetch", "info", "warn", "done", "fail".
using ProgressCallback = std::function<void(std::string_view kind, const std::string& text)>;

// One collection run over /agent/v1/next on the calling thread; gives the RunResult and writes it to
// last-run.json. Raises only for failures before the first request that are not the network's
// (the run lock file cannot be made, say).
Json run_collect(const ProgressCallback& progress = {}, const StopRequest* stop = nullptr,
                 std::chrono::seconds limit = RUN_LIMIT);

// The short form of an address for "fetch" texts and log lines.
std::string short_address(const Json& url);

// ---- Daily schedule --------------------------------------------------------------------------------

// A schedule failure with one Korean sentence for the user.
class TaskError : public Error
{
public:
    using Error::Error;
    std::string_view kind() const noexcept override { return "TaskError"; }
};

// The value's text with every "'" doubled, for a single-quoted PowerShell string.
std::string ps_q(const Json& value);

struct TaskAction
{
    std::filesystem::path program;
    std::string argument;
    std::filesystem::path folder;
};
TaskAction task_action();

// PowerShell's output bytes as text: a leading UTF-8 BOM dropped, UTF-8, else code page 949.
std::string _dec(std::string_view bytes);

struct PsResult
{
    int exit_code = 0;
    std::string out; // decoded and stripped
    std::string err; // decoded and stripped
};

// PowerShell is not on the search path or cannot be started. what() is a Korean sentence that says
// what to do; code() is the system's error number.
class PowerShellUnavailable : public platform::OsError
{
public:
    PowerShellUnavailable(std::string message, int code);
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Runs a script through "powershell" from the search path (-NoProfile -NonInteractive
// -EncodedCommand, no window). Raises PowerShellUnavailable when PowerShell cannot be started.
PsResult run_ps(const std::string& script);

std::string task_ps();
// "none", "mine", "other:<path>" or "unknown".
std::string task_owner();
// The next start "yyyy-MM-dd HH:mm" or empty; raises TaskError.
std::string register_task();
// A Korean message; never raises TaskError.
std::string unregister_task();
// {error} | {exists: false} | {exists: true, state, next, last, result, mine, ...}
Json task_info();

// What task_owner and task_info make of PowerShell's result, apart from running it. Never raise.
std::string _owner_verdict(const PsResult& result);
Json _task_record(const PsResult& result);

// ---- Self-check -----------------------------------------------------------------------------------

// One step of the self-check: a Korean display name and a check that gives its detail or raises.
struct ProbeStep
{
    std::string name;
    std::function<std::string()> check;
};

// The eight steps, in order. They touch no state, need no network, and create no window: the
// widget step runs what attach_widget_check was given (the entry wires the kit in there).
std::vector<ProbeStep> probe_steps();

// Runs each step inside its own guard, then prints one row per step ("OK   <name> <detail>" or
// "FAIL <name> — <kind>: <message>") and "PROBE OK" or "PROBE FAIL <n> — <names>" to standard
// output; 0 when every step passed, else 1. Writes nothing else.
int run_probe(const std::vector<ProbeStep>& steps);

// run_probe(probe_steps()): "--probe" and "--update-health <VERSION>".
int probe();

// The toolkit part of the widget step: its detail, or a failure. Without it the step fails.
void attach_widget_check(std::function<std::string()> check);

// The checks of steps 4, 5 and 6 over the rules given, so that a broken rule can be shown failing.
std::string _probe_addresses(const std::function<bool(const Json&)>& blog_rule,
                             const std::function<std::string(const Json&)>& server_rule);
std::string _probe_redirects(RedirectPolicy& naver, RedirectPolicy& server);
std::string _probe_cut(const std::function<std::string(std::string_view, const Json&)>& cut_rule);

// ---- Clock and random source ------------------------------------------------------------------------

// Every wait and every "now" of the program goes through the clock, so tests can run time virtually.
class Clock
{
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point monotonic_now() = 0;
    virtual void sleep(std::chrono::steady_clock::duration span) = 0;
    virtual std::chrono::system_clock::time_point utc_now() = 0;
    virtual platform::CivilTime local_now() = 0;
};

class Random
{
public:
    virtual ~Random() = default;
    // A uniform number in [low, high].
    virtual double uniform(double low, double high) = 0;
    // Bytes from a cryptographically secure source. Raises Error when none is available.
    virtual void secure_bytes(std::span<std::uint8_t> out) = 0;
};

// The process's clock and random source: the system's, unless a test installed others.
Clock& clock();
Random& random();

// Test seam: installs a clock / random source for the rest of the process (nullptr restores the
// system's). Call only while no other thread uses them.
void set_clock_for_tests(Clock* replacement);
void set_random_for_tests(Random* replacement);

// "%Y-%m-%d %H:%M:%S" of a calendar time.
std::string local_stamp(const platform::CivilTime& time);

// UTC as ISO 8601 with milliseconds and "+00:00" (2025-03-04T00:00:05.123+00:00).
std::string utc_iso(std::chrono::system_clock::time_point when);

// A random version-4 UUID from the secure source, as 32 lower-case hexadecimal digits.
std::string random_uuid_hex();

} // namespace collector
