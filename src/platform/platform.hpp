#pragma once

// The one door to the operating system. Every Windows facility the program uses sits behind this
// header; the Windows backend (*_win.cpp) makes the real Win32 calls, the POSIX backend (*_posix.cpp)
// is a working stand-in. No OS type appears here: handles are kept as std::intptr_t.
//
// Text is UTF-8 everywhere; the backends convert at the OS boundary.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// ---- Errors -------------------------------------------------------------------------------------

// An OS call failed. `code` is the OS error number (errno or GetLastError), `what()` names the call
// and carries the system's own text for that number.
class OsError : public std::runtime_error
{
public:
    OsError(std::string_view call, int code);
    // An error with a message of the caller's own: what() is "<message> (<code>)".
    static OsError with_message(const std::string& message, int code);
    int code() const noexcept { return code_; }

private:
    struct Verbatim
    {
    };
    OsError(Verbatim, const std::string& text, int code);
    int code_;
};

// The system's text for an OS error number, UTF-8, without a trailing line break.
std::string error_text(int code);

// ---- Text, paths, environment and user facts -----------------------------------------------------

// The one way to make a path from UTF-8 text (wide on Windows) and back.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

// Line break of files the program writes: CR LF on Windows, LF elsewhere.
std::string_view line_break() noexcept;

// What separates the folders of PATH: ";" on Windows, ":" elsewhere.
std::string_view path_list_separator() noexcept;

// The process arguments as UTF-8, program name first. On Windows they come from the wide command
// line and argc/argv are ignored.
std::vector<std::string> arguments(int argc, char** argv);

// Value of an environment variable, or nullopt when it is unset. An empty value is returned as "".
std::optional<std::string> env(std::string_view name);

// Sets (a value) or removes (nullopt) a variable of this process's environment, for the C
// runtime's readers too. Throws OsError.
void set_env(std::string_view name, const std::optional<std::string>& value);

long process_id() noexcept;

// True while a process of that id runs (one of another user counts too); one that has ended but
// was not yet reaped by its parent does not. Never throws.
bool process_running(long pid) noexcept;

// Full path of the running executable with links resolved. Throws OsError.
std::filesystem::path executable_path();

// The user's home folder (Windows: the profile folder; POSIX: $HOME, else the password database).
// Throws OsError when there is none.
std::filesystem::path user_home();

// The user's local application-data folder (Windows: FOLDERID_LocalAppData; POSIX: $XDG_DATA_HOME,
// else ~/.local/share). Throws OsError when there is none.
std::filesystem::path local_app_data();

// ---- Program search and code pages -------------------------------------------------------------

// The program that starting `name` (a bare name, no folder) would run: the first match in the
// folders of PATH, in order. POSIX: an executable regular file of that name. Windows: the name with
// each extension of PATHEXT (the name itself first when it already ends in one of them), files
// only. Empty PATH entries (the current folder) are skipped. nullopt when nothing matches; never throws.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// Korean code page 949 (Unified Hangul Code) as UTF-8; every byte that starts no valid character
// becomes U+FFFD. Throws OsError only when the system has no converter for the code page.
std::string decode_cp949(std::string_view bytes);

// ---- Network settings -------------------------------------------------------------------------------

// The user's system proxy for the given scheme ("http" or "https") as a proxy URL, or nullopt for a
// direct connection. Windows: the Internet Options of the user (WinHTTP's reading of them).
// POSIX: always nullopt, since the HTTP client reads the environment's proxy variables itself.
std::optional<std::string> system_proxy(std::string_view scheme);

// ---- Time ------------------------------------------------------------------------------------------

// A calendar time with its parts, month 1..12, millisecond 0..999.
struct CivilTime
{
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// The local calendar time of a point in time, by the system's time-zone rules.
CivilTime local_civil_time(std::chrono::system_clock::time_point when);

// ---- Files -----------------------------------------------------------------------------------------

// Moves `from` over `to` in one step, replacing an existing `to` (same folder expected), and makes
// the move itself durable: POSIX flushes the folder after the rename, Windows moves with
// MOVEFILE_WRITE_THROUGH. Throws std::filesystem::filesystem_error.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// A new file written in pieces and then forced onto the disk, for the temporary file of a replace.
// POSIX: created with mode 0600. Every failure is a std::filesystem::filesystem_error with the
// system's own code (ENOSPC / ERROR_DISK_FULL when the disk is full). The destructor only closes.
class DurableFile
{
public:
    // Creates the file, or truncates one that is there.
    explicit DurableFile(const std::filesystem::path& path);
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;
    ~DurableFile();

    void write(std::string_view bytes);
    // Flushes the content to the disk (fsync / FlushFileBuffers) and closes the file.
    void commit();

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    void close() noexcept;
    std::filesystem::path path_;
    std::intptr_t handle_;
};

// Whether a failure is the disk (or the user's quota) being full: ENOSPC, EDQUOT, ERROR_DISK_FULL,
// ERROR_HANDLE_DISK_FULL.
bool is_disk_full(const std::error_code& code) noexcept;

// Creates the folder and its missing ancestors; POSIX: each one made here with mode 0700. Throws
// std::filesystem::filesystem_error.
void create_private_folders(const std::filesystem::path& folder);

// POSIX: files and folders that this process creates are the user's alone (umask 077); Windows:
// nothing, the profile's folders are private already. Called once at start.
void make_new_files_private() noexcept;

// Copies `from` to `to`, replacing an existing `to` (mingw's std::filesystem::copy_file fails
// when the target exists, overwrite_existing or not). Throws std::filesystem::filesystem_error.
void copy_over(const std::filesystem::path& from, const std::filesystem::path& to);

// The whole content of a file, or nullopt when it cannot be opened or read or is larger than `cap`
// bytes. Windows: opened sharing read, write and delete, so that a writer replacing the file (or the
// moment its replace still holds the new file for delete) never makes the read fail. Never throws
// but std::bad_alloc.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::uintmax_t cap);

// The last `max_bytes` bytes of a file (all of it when smaller) and the file's size when opened,
// or nullopt when it cannot be opened or read. Opened for sharing like read_whole_file, so that a
// writer appending to the file or rotating it is never stopped by the read. Never throws but
// std::bad_alloc.
struct FileTail
{
    std::string bytes;
    std::uintmax_t size = 0;
};
std::optional<FileTail> read_file_tail(const std::filesystem::path& path, std::uintmax_t max_bytes);

// Appends `bytes` to the file with one write, creating the file when missing (POSIX: mode 0600);
// the file is closed before returning, and flushed to the disk first when `durable`. Throws
// std::filesystem::filesystem_error.
void append_to_file(const std::filesystem::path& path, std::string_view bytes, bool durable = false);

// Forces what has been written to the file onto the disk (fsync / FlushFileBuffers), so that a
// rename after it never exposes a file whose content is still only in the cache. Throws
// std::filesystem::filesystem_error.
void flush_to_disk(const std::filesystem::path& path);

// A non-blocking exclusive lock on byte 0 of a file, held through an open handle of its own.
// Locks conflict between handles, in this process and others; the OS drops a lock when its
// process ends. Move-only; the destructor releases.
class ByteLock
{
public:
    ByteLock() noexcept = default;
    ByteLock(ByteLock&& other) noexcept;
    ByteLock& operator=(ByteLock&& other) noexcept;
    ByteLock(const ByteLock&) = delete;
    ByteLock& operator=(const ByteLock&) = delete;
    ~ByteLock();

    // Opens the file for reading and appending (created when missing, never truncated, shared for
    // reading and writing) and locks byte 0 without waiting. Returns an unheld lock when another
    // handle holds the byte. Throws std::filesystem::filesystem_error when the file cannot be opened.
    static ByteLock try_acquire(const std::filesystem::path& path);

    bool held() const noexcept { return handle_ != invalid_handle; }

    // Unlocks and closes; failures are ignored. Safe to call when not held.
    void release() noexcept;

private:
    static constexpr std::intptr_t invalid_handle = -1;
    explicit ByteLock(std::intptr_t handle) noexcept : handle_(handle) {}
    std::intptr_t handle_ = invalid_handle;
};

// ---- Named mutexes ---------------------------------------------------------------------------------

// A handle on a named mutex of the user's logon session. The mutex exists while any handle on it is
// open, in any process. The program never waits on or owns one: only existence matters.
class NamedMutex
{
public:
    NamedMutex() noexcept = default;
    NamedMutex(NamedMutex&& other) noexcept;
    NamedMutex& operator=(NamedMutex&& other) noexcept;
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;
    ~NamedMutex();

    struct Created;

    // Creates the mutex or opens the existing one (Windows: CreateMutexW without initial owner).
    // Never throws: a failure gives an empty handle.
    static Created create(std::string_view name) noexcept;

    bool valid() const noexcept { return handle_ != invalid_handle; }

private:
    static constexpr std::intptr_t invalid_handle = -1;
    explicit NamedMutex(std::intptr_t handle) noexcept : handle_(handle) {}
    void close() noexcept;
    std::intptr_t handle_ = invalid_handle;
    std::filesystem::path file_; // POSIX: the lock file, which its last holder removes
};

struct NamedMutex::Created
{
    NamedMutex handle;            // empty when no handle could be had
    bool already_existed = false; // a mutex of that name existed before this call
};

// True when a mutex of that name exists in the logon session (Windows: OpenMutexW with SYNCHRONIZE).
// Never throws; any failure counts as absent.
bool named_mutex_exists(std::string_view name) noexcept;

// ---- Credential sealing ------------------------------------------------------------------------------

// Seals bytes so that only this user account can unseal them. Windows: CryptProtectData with the
// entropy, the description and CRYPTPROTECT_UI_FORBIDDEN. POSIX: AES-256-GCM under a per-user key
// file (mode 0600, created on first use) in $XDG_CONFIG_HOME or ~/.config, outside the program's
// home folder, with the entropy as associated data. Raises OsError "윈도우 DPAPI 실패 (<code>)".
std::string seal(std::string_view bytes, std::string_view entropy, std::string_view description);

// Opens what seal() sealed with the same entropy, for the same user. Raises OsError as seal().
std::string unseal(std::string_view sealed, std::string_view entropy);

// seal() and then unseal() of the bytes, as a self-check proves them, without writing anything:
// POSIX seals under the user's key when there is one and under a key of this call only when there
// is none yet. Raises OsError as seal().
struct SealTrial
{
    std::string sealed;
    std::string opened;
};
SealTrial seal_trial(std::string_view bytes, std::string_view entropy, std::string_view description);

// ---- Standard output -------------------------------------------------------------------------------

// Gives the process usable standard streams: when it has no standard output, the file `out_file`
// (appended to, created when missing) when given and openable, else the null device; standard
// error falls back to standard output. Both are switched to UTF-8 where the OS has such a switch.
// Never throws.
void setup_output(const std::optional<std::filesystem::path>& out_file) noexcept;

// Writes bytes to standard output / standard error at once (no buffering). Failures are ignored.
void write_stdout(std::string_view bytes) noexcept;
void write_stderr(std::string_view bytes) noexcept;

// ---- Interrupts --------------------------------------------------------------------------------------

// Runs `handler` on a thread of its own each time the user interrupts the process or it is asked to
// end (POSIX: SIGINT and SIGTERM; Windows: CTRL_C_EVENT and CTRL_BREAK_EVENT). When the handler
// gives true it has taken the interrupt (asked the work in progress to end) and the process goes
// on; when it gives false the process ends at once with exit code 1. Call once, from the main
// thread, before any other thread starts. Never throws.
void on_interrupt(bool (*handler)() noexcept) noexcept;

// ---- Child processes -------------------------------------------------------------------------------

// Where a child's standard stream goes.
enum class StreamMode {
    capture,     // into a pipe that the parent drains
    null_device, // discarded
    closed,      // the child starts without that stream
    inherit,     // the parent's own
};

struct ChildOptions
{
    // Changes to the parent's environment: a value sets the variable, nullopt removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::optional<std::filesystem::path> working_dir;
    StreamMode stdout_mode = StreamMode::capture;
    StreamMode stderr_mode = StreamMode::capture;
    bool no_window = false;         // Windows CREATE_NO_WINDOW; ignored elsewhere
    bool new_process_group = false; // Windows CREATE_NEW_PROCESS_GROUP; ignored elsewhere
};

struct ChildResult
{
    int exit_code = -1;  // the process's exit code; -1 when it ended by a signal
    bool killed = false; // ended by a signal (POSIX) or by kill()
    std::string out;     // captured standard output
    std::string err;     // captured standard error
};

// A started child process. Captured streams are drained on threads of their own, so a child never
// blocks on a full pipe. Move-only; the destructor kills a child still running and reaps it.
class Child
{
public:
    Child() noexcept;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // Starts `program` (a path; no search) with `args` (not including the program). Standard input
    // is the null device. Throws OsError when the process cannot be started.
    static Child start(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const ChildOptions& options = {});

    long pid() const noexcept;

    // Ends the child at once (SIGKILL / TerminateProcess). No effect when it has ended.
    void kill() noexcept;

    // Sends the child an interrupt, as Ctrl+C would (SIGINT). Windows: not supported, returns false.
    bool interrupt() noexcept;
    // Asks the child to end, as a service manager would (SIGTERM). Windows: not supported, returns false.
    bool terminate() noexcept;

    // Waits for the end and for the captured streams to close.
    ChildResult wait();

    // Like wait(), but gives nullopt when the child is still running after `limit`.
    std::optional<ChildResult> wait_for(std::chrono::milliseconds limit);

    // Everything the child has written to a captured standard output so far.
    std::string output_so_far() const;

private:
    struct State;
    // Defined beside the backend's State, so that the members both backends share need not know it.
    struct StateDeleter
    {
        void operator()(State* state) const noexcept;
    };
    std::unique_ptr<State, StateDeleter> state_;
};

// The command that runs an installer of the program silently, as the update helper does: on
// Windows the installer itself with NSIS's silent switch "/S"; on POSIX, where the tests' installers
// are shell scripts, "/bin/sh <installer> /S".
struct Command
{
    std::filesystem::path program;
    std::vector<std::string> args;
};
Command silent_installer_command(const std::filesystem::path& installer);

} // namespace platform
